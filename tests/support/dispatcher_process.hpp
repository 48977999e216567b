// The built dispatcher as a test talks to it: a fake relay and forge, fake
// slot listeners, and the process itself on a free port with a state file in
// a temporary directory. Everything is on 127.0.0.1; the dispatcher's own
// LAN-derived URL is only ever recorded, never connected to.
//
//   SlotListener a("a");
//   DispatcherProcess d;
//   ASSERT_TRUE(d.start({a.flag()}));
//   EXPECT_EQ(d.comment(42, "/claude fix it"), 200);
//   ASSERT_TRUE(a.waitForDispatches(1));
//
// Not thread-safe for start(); the request helpers may be called from
// several threads at once.
#pragma once

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::testing {

// Starts tolvo with `args` in the background; under `launcher` (a program and
// its first arguments, such as a wrapper that sets a resource limit) when
// one is given.
std::unique_ptr<Background> startTolvo(const std::vector<std::string>& args,
                                       const RunOptions& options,
                                       const std::vector<std::string>& launcher = {});

// The JSON body of an issue_comment event on marrick/tolvo, as the relay
// forwards it.
std::string commentEventBody(std::int64_t issue, const std::string& text, const std::string& user);

struct SlotListenerOptions {
  // Answers each POST /wakeup after this, as a slot that is slow to take
  // its work.
  std::chrono::milliseconds wakeupDelay{0};
  // The slot name given at the identity check instead of its own, as a
  // listener that now stands at another slot's address.
  std::string answersAs{};
};

// The relay as the dispatcher needs it: registration accepted (201), and
// its removal (204).
void acceptRegistrations(FakeHttpServer& relay);
// Every acknowledgement comment accepted (201, with ids counting up from
// kFirstCommentID) and every edit of one (200); other requests get the
// server's default answer.
inline constexpr std::int64_t kFirstCommentID = 1001;
void acceptComments(FakeHttpServer& forge);
// Every PATCH the forge received, in order.
std::vector<RecordedRequest> commentEditsTo(const FakeHttpServer& forge);
// The acknowledgement comments the forge received, in order of arrival.
std::vector<RecordedRequest> commentsTo(const FakeHttpServer& forge);

// A pull request's reviews as the forge's API tells them. serveReviews
// answers GET /api/v1/repos/{repo}/pulls/{n}/reviews with the list (oldest
// first, one page) and …/reviews/{id}/comments with each review's comments,
// in Forgejo's members (a line as "position", or "original_position" on the
// old side); any other review path gets the server's default answer, which
// is not a list.
struct FakeReviewComment {
  std::string path{};
  std::int64_t position = 0;
  std::int64_t originalPosition = 0;
  std::string diffHunk{};
  std::string body{};
  std::string user{};
};
struct FakeReview {
  std::int64_t id = 0;
  std::string user{};
  std::string state = "COMMENT";
  std::string body{};
  std::vector<FakeReviewComment> comments{};
};
void serveReviews(FakeHttpServer& forge, const std::string& repo, std::int64_t number,
                  const std::vector<FakeReview>& reviews);
// The path serveReviews answers for the list, and for a review's comments.
std::string reviewsPath(const std::string& repo, std::int64_t number);
std::string reviewCommentsPath(const std::string& repo, std::int64_t number, std::int64_t id);

// A slot's wakeup listener: answers the identity check with its name and
// records what it is sent.
class SlotListener {
 public:
  explicit SlotListener(std::string name, SlotListenerOptions options = {});

  const std::string& name() const { return name_; }
  std::string flag() const { return name_ + "=" + server_.url(); }
  FakeHttpServer& server() { return server_; }

  // The dispatch payloads received, in order of arrival.
  std::vector<platform::Json> dispatches() const;
  bool waitForDispatches(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  // Every POST /wakeup body received, dispatch or not, in order of arrival;
  // a body that is not JSON fails the test.
  std::vector<platform::Json> received() const;
  bool waitForReceived(std::size_t n, std::chrono::milliseconds timeout = 10s) const;

 private:
  std::string name_;
  FakeHttpServer server_;
};

class DispatcherProcess {
 public:
  DispatcherProcess();

  // Starts `dispatcher run` with the slots and extra flags, and waits until
  // it answers /healthz; false (with the log in the failure) when it does
  // not. `launcher`, when set, is put in front of the tolvo command line
  // (a program and its arguments, as for `bash -c '...; exec "$@"' tolvo`).
  bool start(const std::vector<std::string>& slotFlags, const std::vector<std::string>& extra = {},
             RunOptions options = {}, const std::vector<std::string>& launcher = {});
  // The command line start() would run, without the launcher.
  std::vector<std::string> args(int port, const std::vector<std::string>& slotFlags,
                                const std::vector<std::string>& extra = {}) const;

  Background& process() { return *process_; }
  int port() const { return port_; }
  FakeHttpServer& relay() { return relay_; }
  FakeHttpServer& forge() { return forge_; }
  std::string stateFile() const { return dir_.file("state.json"); }
  std::string readState() const { return dir_.read("state.json"); }

  platform::Result<platform::HttpResponse> call(const std::string& method, const std::string& path,
                                                const std::string& body = "",
                                                std::chrono::milliseconds timeout = 30s) const;
  // The status of a POST, 0 when no answer came.
  int post(const std::string& path, const std::string& body) const;
  // POSTs an issue_comment event for marrick/tolvo to /wakeup.
  int comment(std::int64_t issue, const std::string& text, const std::string& user = "alice") const;
  platform::Json slots() const;  // the "slots" object of /slots
  platform::Json queue() const;  // /queue
  // The acknowledgement comments the forge received.
  std::vector<RecordedRequest> comments() const;

 private:
  // The JSON answer of GET `path` (a failure of the test when there is none).
  platform::Json getJson(const std::string& path) const;

  FakeHttpServer relay_;
  FakeHttpServer forge_;
  TempDir dir_{"dispatcher-process"};
  std::unique_ptr<Background> process_;
  int port_ = 0;
};

}  // namespace tolvo::testing
