// scripts/demo, run as a user runs it but on the binaries already built:
// every step of the story is checked in the services' own outputs, and
// nothing it started may outlive it.
#include "platform/files.hpp"
#include "sandbox/forge.hpp"
#include "support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tolvo {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string fileText(const std::string& path) { return platform::readFile(path).value_or(""); }

// The forge comments as the stand-in logged them, alice's included:
// "#issue fingerprint body".
std::vector<std::string> forgeComments(const std::string& log) {
  static const std::regex kLine(
      R"(forge: comment #\d+ on demo/widgets#(\d+) by token (sha256:[0-9a-f]+): "(.*)\"$)");
  std::vector<std::string> out;
  for (const auto& l : linesWith(log, "forge: comment #")) {
    std::smatch m;
    if (std::regex_search(l, m, kLine))
      out.push_back("#" + m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  return out;
}

// The edits of comments as the stand-in logged them: "#issue fingerprint
// body", the body's line breaks as "\n".
std::vector<std::string> forgeEdits(const std::string& log) {
  static const std::regex kLine(
      R"(forge: comment #\d+ on demo/widgets#(\d+) edited by token (sha256:[0-9a-f]+): "(.*)\"$)");
  std::vector<std::string> out;
  for (const auto& l : linesWith(log, " edited by token ")) {
    std::smatch m;
    if (std::regex_search(l, m, kLine))
      out.push_back("#" + m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  return out;
}

TEST(Demo, TellsTheWholeStoryAndLeavesNothingRunning) {
  testing::TempDir dir("demo-test");
  const std::string work = dir.file("work");
  testing::RunOptions options;
  options.env = {{"TOLVO_BIN", TOLVO_BINARY},
                 {"TOLVO_SANDBOX_BIN", TOLVO_SANDBOX_BINARY},
                 {"TOLVO_DEMO_DIR", work},
                 {"TOLVO_DEMO_TIMEOUT", "30"}};
  options.timeout = 240s;
  auto done = testing::runProgram(std::string(TOLVO_SOURCE_DIR) + "/scripts/demo", {}, options);
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;

  // Which slot takes the first request is the dispatcher's free choice.
  const auto sandboxLog = fileText(work + "/sandbox.log");
  auto comments = forgeComments(sandboxLog);
  ASSERT_EQ(comments.size(), 10u) << sandboxLog;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(comments[1], m, std::regex(R"(\*\*(demo-slot-[12])\*\*)")))
      << comments[1];
  const std::string first = m[1].str();
  const std::string other = first == "demo-slot-1" ? "demo-slot-2" : "demo-slot-1";
  const auto asFirst = sandbox::tokenFingerprint(first + "-token");
  const auto asOther = sandbox::tokenFingerprint(other + "-token");
  const auto asDispatcher = sandbox::tokenFingerprint("demo-dispatcher-token");
  const auto asAlice = sandbox::tokenFingerprint("demo-alice-token");
  EXPECT_THAT(
      comments,
      ElementsAre(
          "#42 " + asAlice + " /claude fix the parser",
          "#42 " + asFirst + " Picked up by **" + first +
              "** — I'll get started on: fix the parser",
          "#42 " + asAlice + " /claude also add a regression test",
          "#42 " + asFirst + " **" + first +
              "** received your follow-up: also add a regression test",
          "#43 " + asAlice + " /claude update the README",
          "#43 " + asOther + " Picked up by **" + other +
              "** — I'll get started on: update the README",
          "#44 " + asAlice + " /claude bump the version",
          "#44 " + asDispatcher +
              " All slots are currently busy — your request has been queued and will be picked up "
              "when one becomes available.",
          "#43 " + asAlice + " /claude stop",
          "#43 " + asDispatcher + " Stopping work on this issue."));
  EXPECT_THAT(sandboxLog, Not(HasSubstr("demo-dispatcher-token")));

  // Each acknowledgement grew in place, edited by whoever posted it: #42's
  // pull request and end, #44's pick-up from the queue, #43's stop.
  auto edits = forgeEdits(sandboxLog);
  ASSERT_EQ(edits.size(), 4u) << sandboxLog;
  const std::string firstAck =
      "#42 " + asFirst + " Picked up by **" + first + "** — I'll get started on: fix the parser";
  EXPECT_EQ(edits[0], firstAck + "\\nOpened #57");
  // The slot's "done" and the drain's pick-up race; the stop comes last.
  std::sort(edits.begin() + 1, edits.begin() + 3);
  EXPECT_THAT(edits[1], ::testing::StartsWith(firstAck + "\\nOpened #57\\nDone after "));
  EXPECT_THAT(edits[2], ::testing::StartsWith(
                            "#44 " + asDispatcher +
                            " All slots are currently busy — your request "
                            "has been queued and will be picked up when one becomes available."
                            "\\nPicked up by **" +
                            first + "** after "));
  EXPECT_EQ(edits[3],
            "#43 " + asOther + " Picked up by **" + other +
                "** — I'll get started on: update the README\\nStopped (asked by @alice)");
  EXPECT_THAT(done.out, HasSubstr("│ Opened #57"));
  EXPECT_THAT(done.out, HasSubstr("│ Stopped (asked by @alice)"));

  // The comments reached the dispatcher as the forge's signed webhooks, not
  // through the relay: the hook was installed once, every one of alice's
  // comments was delivered and taken, and the secret, kept in a file only
  // its owner reads, shows nowhere.
  EXPECT_THAT(done.out, ContainsRegex(R"(Created webhook 1 on demo/widgets → )"
                                      R"(http://127\.0\.0\.1:[0-9]+/forgejo/webhook)"));
  EXPECT_THAT(done.out, HasSubstr("signs each one and delivers it to the dispatcher"));
  EXPECT_THAT(sandboxLog,
              HasSubstr("forge: hook #1 created on demo/widgets by token " + asDispatcher));
  EXPECT_THAT(linesWith(sandboxLog, "relay: event "), ::testing::IsEmpty());
  const auto delivered = linesWith(sandboxLog, "forge: hook #1 issue_comment of comment #");
  // The last, the dispatcher's own "Stopping work", may meet it stopping.
  ASSERT_GE(delivered.size(), 9u) << sandboxLog;
  for (std::size_t i = 0; i < 9; ++i) EXPECT_THAT(delivered[i], HasSubstr(": HTTP 200 "));
  const std::string secretFile = work + "/webhook-secret";
  const auto secret = fileText(secretFile);
  ASSERT_GE(secret.size(), 32u);
  EXPECT_EQ(std::filesystem::status(secretFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& text : {sandboxLog, fileText(work + "/dispatcher.log"), done.out, done.err})
    EXPECT_THAT(text, Not(HasSubstr(secret)));

  // The listeners' WAKEUP lines: only the dispatcher's payloads (the demo
  // filters out the raw comments), addressed to loopback deliveries.
  auto wakeups = [&](const std::string& slot) {
    return linesWith(fileText(work + "/wakeup-" + slot + ".log"), "WAKEUP ");
  };
  auto firstWakeups = wakeups(first);
  ASSERT_EQ(firstWakeups.size(), 3u);
  EXPECT_THAT(firstWakeups[0], HasSubstr(R"("event":"dispatch")"));
  EXPECT_THAT(firstWakeups[0], HasSubstr(R"("intent":"fix the parser","issue":42)"));
  // The title and the commenter came in the forge's signed payload.
  EXPECT_THAT(firstWakeups[0],
              HasSubstr(R"("title":"Parser chokes on empty input","user":"alice")"));
  // The dispatcher advertises its loopback address, not the machine's LAN one.
  EXPECT_THAT(firstWakeups[0], HasSubstr(R"("dispatcher_url":"http://127.0.0.1:)"));
  EXPECT_THAT(firstWakeups[1], HasSubstr(R"("intent":"also add a regression test")"));
  EXPECT_THAT(firstWakeups[2], HasSubstr(R"("intent":"bump the version","issue":44)"));
  auto otherWakeups = wakeups(other);
  ASSERT_EQ(otherWakeups.size(), 2u);
  EXPECT_THAT(otherWakeups[0], HasSubstr(R"("intent":"update the README","issue":43)"));
  EXPECT_EQ(otherWakeups[1], R"(WAKEUP {"event":"stop","issue":43,"repo":"demo/widgets"})");

  // What each stand-in session received through its pipe.
  auto received = [&](const std::string& slot) {
    return linesWith(fileText(work + "/session-" + slot + ".log"), " received: ");
  };
  EXPECT_THAT(received(first),
              ElementsAre("session " + first + " received: [Dispatch] fix the parser",
                          "session " + first + " received: [Dispatch] also add a regression test",
                          "session " + first + " received: [Dispatch] bump the version"));
  EXPECT_THAT(received(other),
              ElementsAre("session " + other + " received: [Dispatch] update the README",
                          "session " + other + " received: [Wakeup event: stop]"));

  // The queue, as the dispatcher showed it and logged it.
  EXPECT_THAT(done.out, HasSubstr(R"("intent":"bump the version")"));
  EXPECT_THAT(done.out, HasSubstr("dispatcher queue: []"));
  const auto dispatcherLog = fileText(work + "/dispatcher.log");
  EXPECT_THAT(dispatcherLog,
              HasSubstr("dispatcher: queued issue=44 repo=demo/widgets (queue len=1)"));
  EXPECT_THAT(
      dispatcherLog,
      HasSubstr("dispatcher: queue drain: assigned issue=44 repo=demo/widgets to slot=" + first));
  EXPECT_THAT(done.out, HasSubstr("slot " + first + " marked free"));
  // Every service deregistered on the way out.
  EXPECT_EQ(linesWith(sandboxLog, "relay: deregistered").size(), 3u) << sandboxLog;

  // Nothing the demo started is still running: neither a process it
  // recorded nor any process whose command line names its directory.
  std::ifstream pids(work + "/pids");
  int recorded = 0;
  for (std::string name; pids >> name;) {
    pid_t pid = 0;
    pids >> pid;
    ++recorded;
    EXPECT_FALSE(::kill(pid, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(pid)))
        << name;
  }
  EXPECT_EQ(recorded, 6);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto cmdline = fileText(entry.path().string() + "/cmdline");
    EXPECT_EQ(cmdline.find(work), std::string::npos) << entry.path() << " still runs";
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/claude-demo-slot-1.log"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/claude-demo-slot-2.log"));
}

// The packages `scripts/setup --demo` installs, from its own list.
std::vector<std::string> setupList(const std::vector<std::string>& args) {
  auto r = testing::runProgram(std::string(TOLVO_SOURCE_DIR) + "/scripts/setup", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string p; in >> p;) out.push_back(p);
  return out;
}

std::string onPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

TEST(DemoSetup, TheDemosPackagesAreEnoughToConfigureItsBuild) {
  // A fresh machine has only what `scripts/setup --demo` installs, and the
  // demo configures without the tests. Here every package is installed, so
  // pkg-config is shown only the modules the demo's packages ship: a library
  // the program comes to need beyond them fails the demo's configure here,
  // as it would there. (Boost and nettle are found without pkg-config.)
  const auto demo = setupList({"--list", "--demo"});
  ASSERT_FALSE(demo.empty());
  const auto all = setupList({"--list"});
  for (const auto& p : demo) {
    EXPECT_NE(std::find(all.begin(), all.end(), p), all.end())
        << p << ": plain setup must install what the demo does";
  }
  const std::string dpkg = onPath("dpkg-query");
  const std::string cmake = onPath("cmake");
  ASSERT_FALSE(dpkg.empty() || cmake.empty());

  // The .pc files of the demo's packages, each package's under its name.
  testing::TempDir dir("demo-setup");
  std::map<std::string, std::vector<std::string>> modules;
  for (const auto& p : demo) {
    auto files = testing::runProgram(dpkg, {"--listfiles", p});
    ASSERT_EQ(files.exitCode, 0) << p << " is not installed: " << files.err;
    std::istringstream in(files.out);
    for (std::string f; std::getline(in, f);) {
      if (f.ends_with(".pc")) modules[p].push_back(f);
    }
  }
  ASSERT_TRUE(modules.contains("libcurl4-openssl-dev"));

  auto configure = [&](const std::string& without) {
    const std::string name = without.empty() ? "all" : without;
    const std::string pcDir = dir.file(name + "/pkgconfig");
    std::filesystem::create_directories(pcDir);
    for (const auto& [package, files] : modules) {
      if (package == without) continue;
      for (const auto& f : files) {
        std::filesystem::path link =
            std::filesystem::path(pcDir) / std::filesystem::path(f).filename();
        if (!std::filesystem::exists(link)) std::filesystem::create_symlink(f, link);
      }
    }
    testing::RunOptions options;
    options.env = {{"PKG_CONFIG_LIBDIR", pcDir}, {"PKG_CONFIG_PATH", ""}};
    options.timeout = 180s;
    return testing::runProgram(cmake,
                               {"-S", TOLVO_SOURCE_DIR, "-B", dir.file(name + "/build"), "-G",
                                "Ninja", "-DTOLVO_TESTS=OFF"},
                               options);
  };
  auto configured = configure("");
  EXPECT_EQ(configured.exitCode, 0) << configured.out << configured.err;
  // And the restriction bites: without libcurl's headers package it fails.
  auto withoutCurl = configure("libcurl4-openssl-dev");
  EXPECT_NE(withoutCurl.exitCode, 0);
  EXPECT_THAT(withoutCurl.out + withoutCurl.err, HasSubstr("libcurl"));
}

}  // namespace
}  // namespace tolvo
