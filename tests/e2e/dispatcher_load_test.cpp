// Ten thousand mixed events against the built dispatcher with four fast
// slots while the test frees slots at random: every work request must end
// delivered exactly once, still waiting in the queue, or replaced in the
// queue by a later request on its issue. Nothing lost, nothing doubled.
#include "dispatcher/dispatcher.hpp"
#include "platform/json.hpp"
#include "support/dispatcher_process.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace tolvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10000;
constexpr int kClients = 8;
constexpr int kIssues = 64;  // issue i is sent only by client i % kClients
constexpr unsigned kSeed = 20261216;

struct Sent {
  std::string json;
  std::string token;     // for a /claude work request, the text that names it
  bool work = false;     // a request a slot must get (or the queue keep)
  bool ignored = false;  // carries a token but must never reach a slot
  std::int64_t issue = 0;
};

// One client's events, on its own issues only, so that each issue's
// requests are sent (and handled) in the order listed.
std::vector<Sent> makeEvents(int client, int count, std::mt19937& rng) {
  std::vector<std::int64_t> issues;
  for (int i = 1; i <= kIssues; ++i) {
    if (i % kClients == client) issues.push_back(i);
  }
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> pick(0, issues.size() - 1);
  std::vector<Sent> out;
  for (int n = 0; n < count; ++n) {
    Sent s;
    s.issue = issues[pick(rng)];
    WakeupEvent e;
    e.repo = "marrick/tolvo";
    e.issue = s.issue;
    e.title = "Issue " + std::to_string(s.issue);
    e.user = "alice";
    e.event = "issue_comment";
    const std::string token = fmt::format("c{}n{}", client, n);
    int roll = percent(rng);
    if (roll < 45) {
      s.token = token;
      s.work = true;
      e.comment = "please\n/claude task " + token + "\nthanks";
    } else if (roll < 65) {
      e.comment = "a comment that asks for nothing " + token;
    } else if (roll < 72) {
      s.token = token;
      s.ignored = true;
      e.user = "forgejo-actions";
      e.comment = "/claude task " + token;
    } else if (roll < 76) {
      e.comment = "/claude stop";
    } else if (roll < 80) {
      e.event = "pull_request_closed";
      e.status = "closed";
    } else if (roll < 92) {
      e.event = "action_run";
      e.branch = "main";
      e.status = "success";
    } else {
      e.event = "push";
    }
    s.json = encodeWakeupEvent(e);
    out.push_back(std::move(s));
  }
  return out;
}

std::string tokenOf(const platform::Json& dispatch) {
  std::string intent = dispatch.value("intent", "");
  constexpr std::string_view kPrefix = "task ";
  return intent.starts_with(kPrefix) ? intent.substr(kPrefix.size()) : intent;
}

enum class Outcome { Assigned, FollowUp, Queued, Updated };

// The synchronous outcome of each work request, per issue, in log order.
std::map<std::int64_t, std::vector<Outcome>> outcomesFromLog(const std::string& log) {
  const RE2 assigned(R"(^\S+ \S+ dispatcher: assigned issue=(\d+) )");
  const RE2 followUp(R"(^\S+ \S+ dispatcher: routed (?:PR )?follow-up for issue=(\d+) )");
  const RE2 queued(R"(^\S+ \S+ dispatcher: queued issue=(\d+) )");
  const RE2 updated(R"(^\S+ \S+ dispatcher: updated queued intent for issue=(\d+) )");
  std::map<std::int64_t, std::vector<Outcome>> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::int64_t issue = 0;
    if (RE2::PartialMatch(line, assigned, &issue)) {
      out[issue].push_back(Outcome::Assigned);
    } else if (RE2::PartialMatch(line, followUp, &issue)) {
      out[issue].push_back(Outcome::FollowUp);
    } else if (RE2::PartialMatch(line, queued, &issue)) {
      out[issue].push_back(Outcome::Queued);
    } else if (RE2::PartialMatch(line, updated, &issue)) {
      out[issue].push_back(Outcome::Updated);
    }
  }
  return out;
}

TEST(DispatcherLoadSoak, TenThousandMixedEventsLoseAndDoubleNothing) {
  std::vector<std::unique_ptr<SlotListener>> slots;
  std::vector<std::string> flags;
  for (const char* name : {"s1", "s2", "s3", "s4"}) {
    slots.push_back(std::make_unique<SlotListener>(name));
    flags.push_back(slots.back()->flag());
  }
  DispatcherProcess d;
  ASSERT_TRUE(d.start(flags));

  std::mt19937 rng(kSeed);
  std::vector<std::vector<Sent>> perClient;
  for (int c = 0; c < kClients; ++c) perClient.push_back(makeEvents(c, kEvents / kClients, rng));

  const auto started = Clock::now();
  std::atomic<bool> sending{true};
  std::atomic<int> refused{0};
  std::atomic<int> frees{0};
  std::thread freer([&] {
    std::mt19937 local(kSeed + 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> slot(0, 3);
    std::uniform_int_distribution<int> issue(1, kIssues);
    while (sending) {
      const std::string name = slots[slot(local)]->name();
      if (percent(local) < 10) {
        d.post("/slot/opened-pr",
               R"({"slot":")" + name + R"(","pr":)" + std::to_string(issue(local)) + "}");
      } else if (d.post("/slot/free", R"({"slot":")" + name + R"("})") == 200) {
        ++frees;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (const auto& s : perClient[c]) {
        if (d.post("/wakeup", s.json) != 200) ++refused;
      }
    });
  }
  for (auto& t : clients) t.join();
  sending = false;
  freer.join();
  const auto sent = Clock::now();

  // Settled: nothing more reaches a slot and the queue stands still.
  auto delivered = [&] {
    std::size_t n = 0;
    for (const auto& s : slots) n += s->dispatches().size();
    return n;
  };
  std::size_t lastDelivered = 0;
  std::string lastQueue;
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t nowDelivered = delivered();
        std::string nowQueue = platform::dump(d.queue());
        bool still = nowDelivered == lastDelivered && nowQueue == lastQueue;
        lastDelivered = nowDelivered;
        lastQueue = nowQueue;
        if (!still) std::this_thread::sleep_for(300ms);
        return still;
      },
      30s));
  EXPECT_EQ(refused.load(), 0);

  std::map<std::string, int> received;
  for (const auto& s : slots) {
    for (const auto& dispatch : s->dispatches()) ++received[tokenOf(dispatch)];
  }
  std::map<std::string, std::int64_t> queuedTokens;
  std::map<std::int64_t, int> queuedPerIssue;
  const platform::Json finalQueue = platform::parse(lastQueue).value();
  for (const auto& w : finalQueue) {
    std::int64_t issue = w["evt"]["issue"].get<std::int64_t>();
    queuedTokens[tokenOf(w)] = issue;
    ++queuedPerIssue[issue];
  }
  for (const auto& [issue, n] : queuedPerIssue) EXPECT_EQ(n, 1) << "issue " << issue;

  // The state file holds the same queue.
  auto saved = decodeState(d.readState());
  ASSERT_TRUE(saved) << d.readState();
  std::set<std::string> savedTokens;
  for (const auto& w : saved->queue)
    savedTokens.insert(tokenOf(platform::Json{{"intent", w.intent}}));
  std::set<std::string> liveTokens;
  for (const auto& [token, issue] : queuedTokens) liveTokens.insert(token);
  EXPECT_EQ(savedTokens, liveTokens);

  // Each issue's work requests, in the order sent, against the outcomes the
  // log gives for it in the same order.
  std::map<std::int64_t, std::vector<std::string>> requests;
  std::set<std::string> sentTokens;
  int workRequests = 0, ignoredDelivered = 0;
  for (const auto& list : perClient) {
    for (const auto& s : list) {
      if (s.work) {
        requests[s.issue].push_back(s.token);
        sentTokens.insert(s.token);
        ++workRequests;
      }
      if (s.ignored && received.contains(s.token)) ++ignoredDelivered;
    }
  }
  auto outcomes = outcomesFromLog(d.process().err());
  int deliveredOnce = 0, stillQueued = 0, superseded = 0, lost = 0, doubled = 0;
  for (const auto& [issue, tokens] : requests) {
    const auto& outs = outcomes[issue];
    ASSERT_EQ(outs.size(), tokens.size()) << "issue " << issue << ": the log's outcomes do not "
                                          << "pair with the requests sent";
    // An update replaces the issue's waiting request, which is the one most
    // recently queued or updated (a request handed to a slot meanwhile
    // leaves the waiting one where it is).
    std::set<std::size_t> replaced;
    std::optional<std::size_t> waiting;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (outs[i] == Outcome::Updated) {
        EXPECT_TRUE(waiting) << tokens[i] << " updated a queue entry that was never there";
        if (waiting) replaced.insert(*waiting);
      }
      if (outs[i] == Outcome::Queued || outs[i] == Outcome::Updated) waiting = i;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const int got = received.contains(tokens[i]) ? received[tokens[i]] : 0;
      if (got > 1) {
        ++doubled;
        ADD_FAILURE() << tokens[i] << " reached slots " << got << " times";
      } else if (got == 1) {
        ++deliveredOnce;
        EXPECT_FALSE(queuedTokens.contains(tokens[i])) << tokens[i] << " delivered and queued";
        EXPECT_FALSE(replaced.contains(i)) << tokens[i] << " delivered after it was replaced";
      } else if (queuedTokens.contains(tokens[i])) {
        ++stillQueued;
      } else if (replaced.contains(i)) {
        ++superseded;
      } else {
        ++lost;
        ADD_FAILURE() << tokens[i] << " (issue " << issue << ") was lost";
      }
    }
  }
  int unknown = 0;
  for (const auto& [token, n] : received) {
    if (!sentTokens.contains(token)) ++unknown;
  }

  const double secondsSending = std::chrono::duration<double>(sent - started).count();
  const double secondsTotal = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "dispatcher load: events=%d work_requests=%d delivered=%d queued=%d superseded=%d lost=%d "
      "doubled=%d slot_frees=%d sending=%.1fs total=%.1fs\n",
      kEvents, workRequests, deliveredOnce, stillQueued, superseded, lost, doubled, frees.load(),
      secondsSending, secondsTotal);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(ignoredDelivered, 0);
  EXPECT_EQ(deliveredOnce + stillQueued + superseded, workRequests);
  // The run exercised every path: deliveries, waits, replacements.
  EXPECT_GT(deliveredOnce, 0);
  EXPECT_GT(superseded, 0);

  ASSERT_TRUE(d.process().signal(SIGTERM));
  auto end = d.process().wait(10s);
  ASSERT_TRUE(end) << "still running 10 s after SIGTERM";
  EXPECT_EQ(end->exitCode, 0);
}

}  // namespace
}  // namespace tolvo::testing
