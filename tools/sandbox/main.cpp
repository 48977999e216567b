// tolvo-sandbox: loopback stand-ins for the services the main job needs, so
// that it can be shown and tested on one machine.
//
//   tolvo-sandbox serve [--port N] [--deliver-to-loopback] [--delivery-timeout SECONDS]
//                       [--forge-user LOGIN=TOKEN]...
//   tolvo-sandbox session --pipe PATH [--name NAME] [--session-log PATH]
//   tolvo-sandbox free-ports N
#include "service.hpp"
#include "session.hpp"

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/line_logger.hpp"
#include "platform/signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolvo::platform::Result;
using tolvo::platform::Status;

// Printed to stdout for help and to stderr, with exit status 2, when no command or an unknown one
// is given.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvo-sandbox serve [--port N] [--deliver-to-loopback] [--delivery-timeout SECONDS]\n"
    "                      [--forge-user LOGIN=TOKEN]...\n"
    "      relay (/register, /events) and forge (comments, issue titles, webhooks) on\n"
    "      127.0.0.1; port 0 picks a free one. A new comment goes, signed, to the\n"
    "      repository's webhooks, posted by the login of its token (--forge-user,\n"
    "      repeatable; else the token's fingerprint)\n"
    "  tolvo-sandbox session --pipe PATH [--name NAME] [--session-log PATH]\n"
    "      stand-in agent session: prints what arrives on the event pipe and\n"
    "      records it as stream-json in the session log (what /thoughts shows)\n"
    "  tolvo-sandbox free-ports N\n"
    "      prints N currently free TCP ports, one a line\n";

// One parse result serves every command; a flag missing from values reads as an empty string
// through operator[].
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;                 // the last value of each flag
  std::map<std::string, std::vector<std::string>> repeated;  // every value, in order
  std::map<std::string, bool> switches;
};

// Flags in "--name value" or "--name=value" form; `switchNames` take no value.
Result<Args> parseArgs(int argc, char** argv, const std::vector<std::string>& valueNames,
                       const std::vector<std::string>& switchNames) {
  Args out;
  auto known = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // argv here starts after the command name, so index 0 is already the first flag or operand.
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Anything not starting with "--", including "-x" or a lone "-", counts as positional.
    if (!arg.starts_with("--")) {
      out.positional.push_back(arg);
      continue;
    }
    auto name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A switch given as "--name=value" falls through and, not being a value flag, is rejected as
    // unknown.
    if (known(switchNames, name) && !value) {
      out.switches[name] = true;
    } else if (known(valueNames, name)) {
      if (!value) {
        if (i + 1 >= argc) return tolvo::platform::failf("flag needs an argument: --{}", name);
        // The next word is taken even if it starts with "--", so "--port --x" sets port to "--x"
        // and parseInt then refuses it.
        value = argv[++i];
      }
      out.values[name] = *value;
      out.repeated[name].push_back(*value);
    } else {
      return tolvo::platform::failf("unknown flag: --{}", name);
    }
  }
  return out;
}

Result<int> parseInt(const std::string& text, const char* what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars refuses a leading '+' and reports overflow, so "+5", "80x", "" and "99999999999"
  // all fail; the sign check rejects negatives.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return tolvo::platform::failf("invalid {} {:?}", what, text);
  }
  return value;
}

void logLine(const std::string& text) {
  // Built on the first call and shared by every later one, including calls from the delivery
  // thread and the signal handler.
  static tolvo::platform::LineLogger logger(2, /*datePrefix=*/true);
  logger.log("sandbox: " + text);
}

Status serve(int argc, char** argv) {
  auto args =
      parseArgs(argc, argv, {"port", "delivery-timeout", "forge-user"}, {"deliver-to-loopback"});
  if (!args) return std::unexpected(args.error());
  int port = 0;
  if (args->values.contains("port")) {
    auto p = parseInt(args->values["port"], "port");
    if (!p) return std::unexpected(p.error());
    port = *p;
  }
  tolvo::sandbox::ServiceOptions options;
  // operator[] gives false when the switch was not passed.
  options.deliverToLoopback = args->switches["deliver-to-loopback"];
  if (args->values.contains("delivery-timeout")) {
    auto seconds = parseInt(args->values["delivery-timeout"], "delivery timeout");
    // Zero is refused here although parseInt allows it, since a zero time limit would fail every
    // delivery.
    if (!seconds || *seconds == 0)
      return tolvo::platform::fail("--delivery-timeout must be a positive number of seconds");
    options.deliveryTimeout = std::chrono::seconds(*seconds);
  }
  for (const auto& user : args->repeated["forge-user"]) {
    auto parsed = tolvo::sandbox::parseForgeUser(user);
    if (!parsed) return std::unexpected(parsed.error());
    // Keys on the second part of each parsed pair, so a repeated flag with the same second part
    // overrides the earlier one.
    options.forgeLogins[parsed->second] = parsed->first;
  }

  // Set up before the client is constructed, which needs it.
  tolvo::platform::initHttpClient();
  tolvo::platform::NetHttpClient client;
  tolvo::sandbox::Service service(options, client, logLine);
  tolvo::platform::HttpServer server;
  service.addRoutes(server);
  // Routes are added before binding; with port 0 the chosen port is known only after bind, which
  // is why the log line reads server.port().
  if (auto bound = server.bind("127.0.0.1", port); !bound) return bound;

  // Declared after server, so it is destroyed first and its lambda's reference to server never
  // outlives server.
  auto watcher = tolvo::platform::SignalWatcher::start([&](int) {
    logLine("stopping");
    server.stopNow();
  });
  if (!watcher) return std::unexpected(watcher.error());
  logLine(fmt::format(
      "listening on http://127.0.0.1:{} (deliveries {}, time limit {} s, {} forge user(s))",
      server.port(), options.deliverToLoopback ? "to 127.0.0.1" : "to the registered hosts",
      std::chrono::duration_cast<std::chrono::seconds>(options.deliveryTimeout).count(),
      options.forgeLogins.size()));
  // Blocks until stopNow is called from the signal handler or serving fails.
  return server.serve();
}

Status session(int argc, char** argv) {
  auto args = parseArgs(argc, argv, {"pipe", "name", "session-log"}, {});
  if (!args) return std::unexpected(args.error());
  // An absent flag reads as empty, so "--pipe=" is refused the same as no --pipe.
  if (args->values["pipe"].empty()) return tolvo::platform::fail("--pipe is required");
  // A missing --session-log is passed on as an empty string.
  auto name = args->values.contains("name") ? args->values["name"] : std::string("agent");
  return tolvo::sandbox::runSession(args->values["pipe"], name, args->values["session-log"],
                                    stdout);
}

Status freePorts(int argc, char** argv) {
  auto args = parseArgs(argc, argv, {}, {});
  if (!args) return std::unexpected(args.error());
  if (args->positional.size() != 1)
    return tolvo::platform::fail("free-ports takes one argument, the count");
  auto count = parseInt(args->positional[0], "count");
  // A failed parse and an out-of-range count give the same message.
  if (!count || *count < 1 || *count > 64)
    return tolvo::platform::fail("count must be between 1 and 64");
  // All bound at once, so the ports are distinct; on all interfaces, as the
  // services that take them listen there.
  std::vector<std::unique_ptr<tolvo::platform::HttpServer>> holders;
  std::string out;
  for (int i = 0; i < *count; ++i) {
    holders.push_back(std::make_unique<tolvo::platform::HttpServer>());
    // Each server stays in holders until the function returns, so no port is released and handed
    // out again while the next is bound.
    if (auto bound = holders.back()->bind("0.0.0.0", 0); !bound) return bound;
    out += std::to_string(holders.back()->port()) + "\n";
  }
  // Written only after all ports are bound, so a failure prints nothing and the caller never gets
  // a partial list.
  std::fputs(out.c_str(), stdout);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Help is checked only in the command position; "serve --help" reaches parseArgs and fails as an
  // unknown flag.
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
      std::string(argv[1]) == "help") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    // Exit status 2 for no command or an unknown one, 1 for a command that failed, 0 otherwise.
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1];
  Status result;
  if (command == "serve") {
    // Each command sees its arguments without the program name and the command word.
    result = serve(argc - 2, argv + 2);
  } else if (command == "session") {
    result = session(argc - 2, argv + 2);
  } else if (command == "free-ports") {
    result = freePorts(argc - 2, argv + 2);
  } else {
    std::fprintf(stderr, "tolvo-sandbox: unknown command %s\n%s", command.c_str(), kUsage);
    return 2;
  }
  if (!result) {
    std::fprintf(stderr, "tolvo-sandbox %s: %s\n", command.c_str(),
                 result.error().message().c_str());
    return 1;
  }
  return 0;
}
