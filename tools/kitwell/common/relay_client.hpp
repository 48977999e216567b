// The webhook relay client and the machine's LAN address.
//
// The relay POSTs a repository's forge events to every URL registered for
// it. Registering and removing a URL are the same request with POST or
// DELETE. Nothing here keeps state; every function may run from several
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/netif.hpp"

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

// The first IPv4 address, in the order given, of an interface that is up and
// not loopback, skipping loopback addresses; IPv4-mapped IPv6 addresses count
// as IPv4. Fails with "no non-loopback IPv4 address found".
platform::Result<std::string> lanIP(const std::vector<platform::NetworkInterface>& interfaces);

// lanIP over the machine's own interfaces.
platform::Result<std::string> lanIP();

}  // namespace tolvo
