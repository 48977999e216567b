/*
 * Builds the test side around a running dispatcher: fake relay and forge answers, fake slot
 * listeners that record their wakeups, and a DispatcherProcess that launches tolvo and talks to it
 * over loopback HTTP. The constructor installs the relay and forge answers; start() then picks a
 * free port, launches the process and polls /healthz, and the request helpers reach it through
 * call() on that port. The fake servers keep every request they receive, and the query helpers
 * filter those records by method and path instead of keeping counts of their own.
 */
#include "support/dispatcher_process.hpp"

#include "common/wakeup_protocol.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvo::testing {

std::unique_ptr<Background> startTolvo(const std::vector<std::string>& args,
                                       const RunOptions& options,
                                       const std::vector<std::string>& launcher) {
  // With a launcher, its first element becomes the program, and tolvo's path and args follow its
  // remaining arguments: {"prlimit","--nofile=64"} runs prlimit --nofile=64 <tolvo> args.
  if (launcher.empty()) return std::make_unique<Background>(args, options);
  std::vector<std::string> rest(launcher.begin() + 1, launcher.end());
  rest.push_back(tolvoPath());
  rest.insert(rest.end(), args.begin(), args.end());
  return std::make_unique<Background>(launcher.front(), rest, options);
}

std::string commentEventBody(std::int64_t issue, const std::string& text, const std::string& user) {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "marrick/tolvo";
  e.issue = issue;
  // The title is derived from the number, so issue 42 is titled "Issue 42".
  e.title = "Issue " + std::to_string(issue);
  e.user = user;
  e.comment = text;
  return encodeWakeupEvent(e);
}

void acceptRegistrations(FakeHttpServer& relay) {
  relay.on("POST", "/register", {.status = 201});
  relay.on("DELETE", "/register", {.status = 204});
}

void acceptComments(FakeHttpServer& forge) {
  // The counter sits behind a shared_ptr so the copied lambda keeps it alive after this function
  // returns, and it is atomic so concurrent calls of the handler each take a distinct id.
  auto ids = std::make_shared<std::atomic<std::int64_t>>(kFirstCommentID);
  forge.onRequest([ids](const RecordedRequest& r) -> std::optional<FakeAnswer> {
    if (r.method == "POST" && r.path.ends_with("/comments")) {
      // The doubled braces are fmt escapes, so the first comment's body is {"id":1001} and the
      // next is {"id":1002}.
      return FakeAnswer{.status = 201, .body = fmt::format(R"({{"id":{}}})", (*ids)++)};
    }
    if (r.method == "PATCH" && r.path.find("/issues/comments/") != std::string::npos) {
      return FakeAnswer{.status = 200, .body = "{}"};
    }
    // Returning nullopt leaves any other request to the server's default answer.
    return std::nullopt;
  });
}

std::vector<RecordedRequest> commentEditsTo(const FakeHttpServer& forge) {
  std::vector<RecordedRequest> out;
  for (const auto& r : forge.requests()) {
    // Every PATCH counts, whatever its path, not only the comment edits acceptComments answers.
    if (r.method == "PATCH") out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> commentsTo(const FakeHttpServer& forge) {
  std::vector<RecordedRequest> out;
  for (const auto& r : forge.requests()) {
    // Only POSTs whose path ends in /comments count, the same test acceptComments uses to answer
    // 201.
    if (r.method == "POST" && r.path.ends_with("/comments")) out.push_back(r);
  }
  return out;
}

std::string reviewsPath(const std::string& repo, std::int64_t number) {
  // For repo "o/r" and number 7 this is /api/v1/repos/o/r/pulls/7/reviews; reviewCommentsPath with
  // id 5 appends /5/comments.
  return fmt::format("/api/v1/repos/{}/pulls/{}/reviews", repo, number);
}

std::string reviewCommentsPath(const std::string& repo, std::int64_t number, std::int64_t id) {
  return fmt::format("{}/{}/comments", reviewsPath(repo, number), id);
}

void serveReviews(FakeHttpServer& forge, const std::string& repo, std::int64_t number,
                  const std::vector<FakeReview>& reviews) {
  using platform::Json;
  // Every user object carries the same id, so only the login tells users apart.
  auto user = [](const std::string& login) { return Json{{"id", 3}, {"login", login}}; };
  Json list = Json::array();
  for (const auto& r : reviews) {
    // comments_count is the size of the list served for this review's comments, so the two always
    // agree.
    list.push_back({{"id", r.id},
                    {"user", user(r.user)},
                    {"state", r.state},
                    {"body", r.body},
                    {"commit_id", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"},
                    {"comments_count", r.comments.size()},
                    {"submitted_at", "2026-12-16T15:00:00Z"}});
    Json comments = Json::array();
    for (std::size_t i = 0; i < r.comments.size(); ++i) {
      const auto& c = r.comments[i];
      // Comment ids are derived from the review id: review 7's comments get 700, 701, 702. They
      // stay distinct while review ids differ and each review has fewer than 100 comments.
      comments.push_back({{"id", r.id * 100 + static_cast<std::int64_t>(i)},
                          {"body", c.body},
                          {"user", user(c.user)},
                          {"pull_request_review_id", r.id},
                          {"path", c.path},
                          {"diff_hunk", c.diffHunk},
                          {"position", c.position},
                          {"original_position", c.originalPosition},
                          {"commit_id", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"}});
    }
    forge.on("GET", reviewCommentsPath(repo, number, r.id),
             {.status = 200, .body = platform::dump(comments)});
  }
  // X-Total-Count equals the number of reviews in the body, so the list reads as one complete
  // page.
  forge.on("GET", reviewsPath(repo, number),
           {.status = 200,
            .body = platform::dump(list),
            .headers = {{"X-Total-Count", std::to_string(reviews.size())}}});
}

SlotListener::SlotListener(std::string name, SlotListenerOptions options) : name_(std::move(name)) {
  // The identity is the slot field of the /healthz answer; answersAs replaces the listener's own
  // name there.
  const std::string& identity = options.answersAs.empty() ? name_ : options.answersAs;
  server_.on("GET", "/healthz",
             {.status = 200,
              .body = platform::dump(platform::Json{{"slot", identity}, {"status", "ok"}})});
  server_.on("POST", "/wakeup", {.status = 200, .delay = options.wakeupDelay});
}

std::vector<platform::Json> SlotListener::dispatches() const {
  std::vector<platform::Json> out;
  for (const auto& r : server_.requests("POST", "/wakeup")) {
    auto doc = platform::parse(r.body);
    // A body that does not parse, or whose event is not "dispatch", is skipped without failing the
    // test, unlike received().
    if (doc && doc->is_object() && doc->value("event", "") == "dispatch") out.push_back(*doc);
  }
  return out;
}

bool SlotListener::waitForDispatches(std::size_t n, std::chrono::milliseconds timeout) const {
  // Each poll parses every recorded wakeup body again, until n dispatches are seen or the timeout
  // passes.
  return eventually([&] { return dispatches().size() >= n; }, timeout);
}

std::vector<platform::Json> SlotListener::received() const {
  std::vector<platform::Json> out;
  for (const auto& r : server_.requests("POST", "/wakeup")) out.push_back(json(r.body));
  return out;
}

bool SlotListener::waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  // Counts raw requests without parsing them, so it can succeed on bodies that received() would
  // then fail on.
  return server_.waitForRequests(n, "POST", "/wakeup", timeout);
}

DispatcherProcess::DispatcherProcess() {
  // The relay and forge answers are set here so they are in place before start() launches the
  // process.
  acceptRegistrations(relay_);
  acceptComments(forge_);
}

std::vector<std::string> DispatcherProcess::args(int port,
                                                 const std::vector<std::string>& slotFlags,
                                                 const std::vector<std::string>& extra) const {
  std::vector<std::string> out = {"dispatcher",         "run",          "--port",
                                  std::to_string(port), "--relay",      relay_.url(),
                                  "--forgejo-url",      forge_.url(),   "--forgejo-token",
                                  "forge-secret",       "--state-file", stateFile()};
  for (const auto& s : slotFlags) out.insert(out.end(), {"--slot", s});
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool DispatcherProcess::start(const std::vector<std::string>& slotFlags,
                              const std::vector<std::string>& extra, RunOptions options,
                              const std::vector<std::string>& launcher) {
  // port_ is set before the launch so that call() reaches the new process.
  port_ = freePort();
  process_ = startTolvo(args(port_, slotFlags, extra), options, launcher);
  // Start-up is checked in two stages: the listening line within 10s, then /healthz polled with 1s
  // per attempt; either failure records the process's stderr.
  if (!process_->waitForOutput("dispatcher: listening on :", 10s)) {
    ADD_FAILURE() << "the dispatcher did not start:\n" << process_->err();
    return false;
  }
  bool up = eventually([&] {
    auto r = call("GET", "/healthz", "", 1s);
    return r && r->status == 200;
  });
  if (!up) ADD_FAILURE() << "the dispatcher does not answer /healthz:\n" << process_->err();
  return up;
}

platform::Result<platform::HttpResponse> DispatcherProcess::call(
    const std::string& method, const std::string& path, const std::string& body,
    std::chrono::milliseconds timeout) const {
  platform::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // Content-Type is sent only with a non-empty body.
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = timeout;
  return platform::httpSend(req);
}

int DispatcherProcess::post(const std::string& path, const std::string& body) const {
  auto r = call("POST", path, body);
  // A request that got no answer gives 0, which no HTTP status uses.
  return r ? r->status : 0;
}

int DispatcherProcess::comment(std::int64_t issue, const std::string& text,
                               const std::string& user) const {
  return post("/wakeup", commentEventBody(issue, text, user));
}

platform::Json DispatcherProcess::getJson(const std::string& path) const {
  auto r = call("GET", path);
  // A failed request or a non-200 status records a test failure and returns null Json, so the
  // caller carries on with an empty document; a body that does not parse also gives null Json,
  // without a failure.
  if (!r || r->status != 200) {
    ADD_FAILURE() << "GET " << path << " failed";
    return {};
  }
  auto doc = platform::parse(r->body);
  return doc ? *doc : platform::Json();
}

platform::Json DispatcherProcess::slots() const {
  platform::Json doc = getJson("/slots");
  // When the answer is not an object, the result is null Json.
  return doc.is_object() ? doc["slots"] : platform::Json();
}

platform::Json DispatcherProcess::queue() const { return getJson("/queue"); }

std::vector<RecordedRequest> DispatcherProcess::comments() const { return commentsTo(forge_); }

}  // namespace tolvo::testing
