/*
 * Encodes a watch registration as JSON, sends it to the relay, and runs a background thread that
 * repeats a callback on a fixed period. relayRegister and relayDeregister differ only in the
 * method they hand to relayCall, which builds its body with encodeRegistration. addRelayFlags
 * declares the matching command-line flags, taking the relay URL and repository defaults from the
 * site settings.
 */
#include "common/relay_client.hpp"

#include <condition_variable>
#include <mutex>

#include "common/site.hpp"

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Result;
using platform::Status;

}  // namespace

// For repo "a/b", issue 7 and an empty branch the body is {"repo":"a/b","issue":7,"url":...}.
std::string encodeRegistration(const AgentRegistration& registration) {
  platform::OrderedJson body = platform::OrderedJson::object();
  body["repo"] = registration.repo;
  if (registration.issue != 0) body["issue"] = registration.issue;
  if (!registration.branch.empty()) body["branch"] = registration.branch;
  body["url"] = registration.url;
  return platform::dump(body, platform::Escaping::Go);
}

Status relayCall(std::string_view method, std::string_view requestURL, std::string_view repo,
                 std::int64_t issue, std::string_view branch, std::string_view wakeupURL) {
  platform::HttpRequest request;
  request.method = method;
  request.url = requestURL;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = encodeRegistration(
      AgentRegistration{std::string(repo), issue, std::string(branch), std::string(wakeupURL)});
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
  // Any status below 300 counts as success, 1xx included, and the body of a success is ignored.
  if (response->status < 300) return {};
  return failf("relay returned HTTP {}: {}", response->status, response->body);
}

Status relayRegister(std::string_view relayBase, std::string_view repo, std::int64_t issue,
                     std::string_view branch, std::string_view wakeupURL) {
  return relayCall("POST", std::string(relayBase) + "/register", repo, issue, branch, wakeupURL);
}

Status relayDeregister(std::string_view relayBase, std::string_view repo, std::int64_t issue,
                       std::string_view branch, std::string_view wakeupURL) {
  return relayCall("DELETE", std::string(relayBase) + "/register", repo, issue, branch, wakeupURL);
}

// The wait uses a local mutex and a condition variable that is never notified; the stop-token
// overload of wait_for wakes as soon as a stop is requested, so stop() or destruction ends the
// thread without waiting out the period.
RelayRefresher::RelayRefresher(std::function<void()> refresh, std::chrono::milliseconds every)
    : thread_([refresh = std::move(refresh), every](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is always false, so wait_for returns false both after a full period and on
        // a stop; the stop_requested check tells the two apart, and refresh runs only after a full
        // period.
        while (!cv.wait_for(lock, stop, every, [] { return false; }) && !stop.stop_requested()) {
          lock.unlock();
          refresh();
          lock.lock();
        }
      }) {}

void addRelayFlags(platform::Command& command) {
  using platform::Flag;
  // The site default is read when the flag is added, so an environment override in effect at that
  // moment becomes the default.
  command.addFlag(Flag::text("relay", site::relayURL(), "Relay base URL"));
  command.addFlag(Flag::text("repo", site::kDefaultRepo, "repo in owner/name form"));
  command.addFlag(Flag::integer(
      "issue", 0, "issue or PR number to watch (mutually exclusive with --branch/--all)"));
  command.addFlag(Flag::text(
      "branch", "", "branch to watch for CI events (mutually exclusive with --issue/--all)"));
  command.addFlag(Flag::boolean("all", false,
                                "wildcard: receive all repo events regardless of branch or issue"));
  command.addFlag(
      Flag::text("url", "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)"));
}

}  // namespace tolvo
