// The webhook relay client.
//
// The relay POSTs a repository's forge events to every URL registered for
// it. Registering and removing a URL are the same request with POST or
// DELETE. Nothing here keeps state; every function may run from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

// The body of every relay call. issue 0 and an empty branch are left out;
// without both the registration is a wildcard for the whole repository.
struct AgentRegistration {
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::string url;
};

// Members in the order repo, issue, branch, url.
std::string encodeRegistration(const AgentRegistration& registration);

// Sends the registration to requestURL with the given method ("POST" or
// "DELETE"). No time limit, no retry. A status of 300 or more fails with
// "relay returned HTTP <status>: <body as received>"; transport failures are
// returned unchanged.
platform::Status relayCall(std::string_view method, std::string_view requestURL,
                           std::string_view repo, std::int64_t issue, std::string_view branch,
                           std::string_view wakeupURL);

// relayCall with POST or DELETE to relayBase + "/register" (a base ending in
// "/" gives a double slash; nothing trims it).
platform::Status relayRegister(std::string_view relayBase, std::string_view repo,
                               std::int64_t issue, std::string_view branch,
                               std::string_view wakeupURL);
platform::Status relayDeregister(std::string_view relayBase, std::string_view repo,
                                 std::int64_t issue, std::string_view branch,
                                 std::string_view wakeupURL);

// How often a service renews its registration: the relay forgets a URL that
// is not renewed.
inline constexpr std::chrono::hours kRelayRefresh{12};

// Calls refresh every kRelayRefresh in a thread of its own until stopped or
// destroyed; a stop ends the wait at once. The services log refresh's outcome
// themselves, each in its own words.
class RelayRefresher {
 public:
  explicit RelayRefresher(std::function<void()> refresh,
                          std::chrono::milliseconds every = kRelayRefresh);
  RelayRefresher(const RelayRefresher&) = delete;
  RelayRefresher& operator=(const RelayRefresher&) = delete;

  void stop() { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

// --relay, --repo, --issue, --branch, --all, --url, in this order: the flags
// of `agent wakeup`, `agent register` and `agent deregister`.
void addRelayFlags(platform::Command& command);

}  // namespace tolvo
