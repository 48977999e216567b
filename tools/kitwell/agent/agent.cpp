/*
 * Implements the agent command group: handlers for five subcommands plus the table that registers
 * them, with wakeup added by addWakeupCommand. Dispatcher commands resolve a slot name from --slot
 * or worktree detection, build a small JSON body and POST it with postJSON. Any status of 300 or
 * more counts as failure. register and deregister share one handler that checks relay flags and
 * calls the relay client. kAgentCommands maps each name to its add function, so
 * registerAgentCommands builds all of them and registerAgentCommand builds only the one named.
 */
#include "agent/agent.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "agent/wakeup.hpp"
#include "common/relay_client.hpp"
#include "common/site.hpp"
#include "common/slot.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"

namespace tolvo {
namespace {

using platform::ArgRule;
using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Result;
using platform::Status;

constexpr const char* kDefaultDispatcherURL = "http://127.0.0.1:18081";

// Returns the response whatever its status; only transport failures become errors, so each caller
// checks status itself.
Result<platform::HttpResponse> postJSON(std::string url, const platform::OrderedJson& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = platform::dump(body, platform::Escaping::Go);
  return platform::httpSend(request);
}

// Shared by done and opened-pr. The empty --slot default is what sends slotName to detection.
void addDispatcherFlags(platform::Command& command) {
  command.addFlag(Flag::text("slot", "", "slot name (default: auto-detected from worktree path)"));
  command.addFlag(Flag::text("dispatcher-url", kDefaultDispatcherURL, "dispatcher base URL"));
}

// --slot when not empty, else the slot this process runs in.
Result<std::string> slotName(const Invocation& inv) {
  // An explicitly empty --slot is handled the same as an absent one.
  if (const std::string& slot = inv.flagText("slot"); !slot.empty()) return slot;
  auto info = currentSlotInfo();
  if (!info) {
    // The detection error is kept, wrapped under a message pointing to --slot.
    return fail(platform::wrap("--slot not set and could not auto-detect from path", info.error()));
  }
  return info->name;
}

// A positive decimal integer, all of the text; anything else is refused.
Result<std::int64_t> parsePR(const std::string& text) {
  std::int64_t pr = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;  // as a Go Atoi accepts
  // from_chars accepts a leading minus, so "-3" parses and is then refused by pr < 1. A number too
  // large for int64 sets ec to result_out_of_range.
  auto [end, ec] = std::from_chars(first, last, pr);
  // Traced: "180" gives 180 and "+7" gives 7. "0" fails pr < 1. "12x" stops at x, so end != last.
  // For "" and "+", first == last.
  if (ec != std::errc() || end != last || first == last || pr < 1) {
    return failf("pr must be a positive integer, got {}", platform::quote(text));
  }
  return pr;
}

// Uses detection only; --slot plays no part, and detection's error is returned unchanged.
Status runSlotInfo(Invocation& inv) {
  auto info = currentSlotInfo();
  if (!info) return fail(info.error());
  // Formatted in one piece: the stream's own number output would first set up
  // the locale's numeric caches, a cost every session start would pay.
  inv.out() << fmt::format("slot={}\nport={}\n", info->name, info->port);
  return {};
}

// The confirmation prints only after the dispatcher accepted the request, so any failure leaves
// stdout empty.
Status runDone(Invocation& inv) {
  auto slot = slotName(inv);
  if (!slot) return fail(slot.error());
  if (auto notified = notifyDispatcherDone(inv.flagText("dispatcher-url"), *slot); !notified) {
    return fail(platform::wrap("notifying dispatcher", notified.error()));
  }
  inv.out() << "slot " << *slot << " marked free\n";
  return {};
}

Status runOpenedPR(Invocation& inv) {
  auto slot = slotName(inv);
  if (!slot) return fail(slot.error());
  auto pr = parsePR(inv.arg(0));
  if (!pr) return fail(pr.error());
  // The body is {"pr": <number>, "slot": <name>}, with the PR sent as a JSON number.
  platform::OrderedJson body = platform::OrderedJson::object();
  body["pr"] = *pr;
  body["slot"] = *slot;
  auto response = postJSON(inv.flagText("dispatcher-url") + "/slot/opened-pr", body);
  if (!response) return fail(platform::wrap("notifying dispatcher", response.error()));
  // 3xx answers fail too, and the error carries the dispatcher's response body as received.
  if (response->status >= 300) return failf("HTTP {}: {}", response->status, response->body);
  inv.out() << "slot " << *slot << " recorded opened PR #" << *pr << "\n";
  return {};
}

// register and deregister differ only in the relay call and their words.
Status runRelayOneShot(Invocation& inv, bool remove) {
  const std::string& relay = inv.flagText("relay");
  const std::string& repo = inv.flagText("repo");
  const std::int64_t issue = inv.flagInt("issue");
  const std::string& branch = inv.flagText("branch");
  const std::string& url = inv.flagText("url");
  // --all does not count here: these commands never make a wildcard
  // registration.
  if (issue == 0 && branch.empty()) return fail("one of --issue or --branch is required");
  // The error names the command through remove, the same flag that picks the relay call below.
  if (url.empty()) return failf("--url is required for {}", remove ? "deregister" : "register");
  Status sent = remove ? relayDeregister(relay, repo, issue, branch, url)
                       : relayRegister(relay, repo, issue, branch, url);
  if (!sent) return fail(platform::wrap(remove ? "deregistering" : "registering", sent.error()));
  inv.out() << (remove ? "deregistered" : "registered") << ": relay=" << relay << " repo=" << repo
            << " url=" << url << "\n";
  return {};
}

constexpr const char* kSlotInfoDescription =
    "Derives the slot name and wakeup listener port from the current working\n"
    "directory path. Slot directories follow the naming convention tolvo-slot-N,\n"
    "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
    "\n"
    "Prints two lines:\n"
    "  slot=slot-N\n"
    "  port=NNNNN\n"
    "\n"
    "Use this at the start of a session to discover your slot's identity without\n"
    "consulting the documentation:\n"
    "\n"
    "  eval $(tolvo agent slot-info)   # sets $slot and $port in your shell\n"
    "  curl -s http://127.0.0.1:$port/pending | jq .\n"
    "  tolvo agent wakeup --all &";

constexpr const char* kDoneDescription =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  tolvo agent done\n"
    "  tolvo agent done --dispatcher-url http://127.0.0.1:18081";

constexpr const char* kOpenedPRDescription =
    "Records the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than an arbitrary\n"
    "free slot. Call this immediately after tea pr create or tolvo pr create.\n"
    "\n"
    "  tolvo agent opened-pr 180\n"
    "  tolvo agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";

}  // namespace

// Defined outside the anonymous namespace, so it can be called from beyond this file. It posts
// {"slot": ...} to dispatcherURL with /slot/free appended as-is.
Status notifyDispatcherDone(std::string_view dispatcherURL, std::string_view slot) {
  platform::OrderedJson body = {{"slot", slot}};
  auto response = postJSON(std::string(dispatcherURL) + "/slot/free", body);
  // Transport errors pass through unwrapped; runDone adds the "notifying dispatcher" context.
  if (!response) return fail(response.error());
  if (response->status >= 300) return failf("HTTP {}: {}", response->status, response->body);
  return {};
}

namespace {

// Both registration paths call this, and each call adds a new agent group to root.
platform::Command& addAgentGroup(platform::Command& root) {
  return root.add({.usage = "agent",
                   .summary = "Agent session utilities (relay registration, wakeup listener)"});
}

// add returns the new subcommand, so addRelayFlags puts the relay flags on register itself rather
// than on the group.
void addRegisterCommand(platform::Command& agent) {
  addRelayFlags(agent.add({
      .usage = "register",
      .summary = "Register a wakeup URL with the relay (one-shot)",
      .run = [](Invocation& inv) { return runRelayOneShot(inv, false); },
  }));
}

void addDeregisterCommand(platform::Command& agent) {
  addRelayFlags(agent.add({
      .usage = "deregister",
      .summary = "Deregister a wakeup URL from the relay (one-shot)",
      .run = [](Invocation& inv) { return runRelayOneShot(inv, true); },
  }));
}

void addSlotInfoCommand(platform::Command& agent) {
  agent.add({
      .usage = "slot-info",
      .summary = "Print the slot name and wakeup listener port for the current worktree",
      .description = kSlotInfoDescription,
      .run = runSlotInfo,
  });
}

void addDoneCommand(platform::Command& agent) {
  addDispatcherFlags(agent.add({
      .usage = "done",
      .summary = "Signal the dispatcher that this slot has finished its assigned work",
      .description = kDoneDescription,
      .run = runDone,
  }));
}

void addOpenedPRCommand(platform::Command& agent) {
  addDispatcherFlags(agent.add({
      .usage = "opened-pr <pr>",
      .summary = "Tell the dispatcher which PR this slot just opened",
      .description = kOpenedPRDescription,
      .args = ArgRule::exactly(1),
      .run = runOpenedPR,
  }));
}

// name is compared against the requested subcommand; add attaches that subcommand to a given
// group.
struct AgentCommand {
  std::string_view name;
  void (*add)(platform::Command& agent);
};

// Each subcommand by name, so that a command line naming one builds only it.
constexpr AgentCommand kAgentCommands[] = {
    {"wakeup", addWakeupCommand},
    {"register", addRegisterCommand},
    {"deregister", addDeregisterCommand},
    {"slot-info", addSlotInfoCommand},
    {"done", addDoneCommand},
    {"opened-pr", addOpenedPRCommand},
};

}  // namespace

// Builds one group and adds every kAgentCommands entry to it, in table order.
void registerAgentCommands(platform::Command& root) {
  platform::Command& agent = addAgentGroup(root);
  for (const AgentCommand& c : kAgentCommands) c.add(agent);
}

// An unknown name returns false before addAgentGroup runs, leaving root untouched. A match builds
// the group with just that subcommand.
bool registerAgentCommand(platform::Command& root, std::string_view name) {
  for (const AgentCommand& c : kAgentCommands) {
    if (c.name == name) {
      c.add(addAgentGroup(root));
      return true;
    }
  }
  return false;
}

}  // namespace tolvo
