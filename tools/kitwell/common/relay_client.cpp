#include "common/relay_client.hpp"

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Result;
using platform::Status;

// The four bytes of an IPv4 address, or of an IPv4-mapped IPv6 address.
std::optional<std::vector<std::uint8_t>> asIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::vector<std::uint8_t>(ip.begin() + 12, ip.end());
}

}  // namespace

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
  request.body = encodeRegistration(AgentRegistration{
      std::string(repo), issue, std::string(branch), std::string(wakeupURL)});
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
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

Result<std::string> lanIP(const std::vector<platform::NetworkInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback || !iface.addressesListed) continue;
    for (const auto& address : iface.addresses) {
      // IPv6 addresses (::1 included) never qualify; a mapped 127.x is
      // loopback like its plain form.
      auto v4 = asIPv4(address.ip);
      if (!v4 || (*v4)[0] == 127) continue;
      return platform::formatIP(*v4);
    }
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() {
  auto interfaces = platform::listInterfaces();
  if (!interfaces) return fail(interfaces.error());
  return lanIP(*interfaces);
}

}  // namespace tolvo
