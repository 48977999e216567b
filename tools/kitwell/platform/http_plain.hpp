// The client's own plain-HTTP path and the URL handling both paths share.
// Internal to http_client.cpp: callers use platform/http_client.hpp.
//
// Requests to http:// URLs that no proxy applies to go over a socket of our
// own with Beast's response parser, so a process whose peers all speak plain
// HTTP (a listener registering with an in-cluster relay, a search in the
// cluster's log store, every test) never maps libcurl and the TLS and
// Kerberos libraries it drags in. Anything else goes through libcurl.
#pragma once

#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::platform::detail {

// One exchange without redirects, as both paths run it.
struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
};

std::string toLower(std::string s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool hasHeader(const HttpHeaders& headers, std::string_view name);

// Whether a request with this method sends a body (and so Content-Length).
bool hopSendsBody(const Hop& hop);

// "Get", "Post", ...: how errors name the operation, the way Go's client does.
std::string opName(std::string_view method);

// The URL as errors may show it: a password in it is masked.
std::string displayUrl(const std::string& url);

// The host of an absolute URL, lower-cased and without brackets or port;
// empty when the URL does not parse.
std::string urlHost(const std::string& url);

// The URL a Location value points to from `base`; empty when either does
// not parse.
std::string resolveLocation(const std::string& base, std::string_view location);

// Where a plain request goes and what its first line and Host field say.
struct PlainTarget {
  std::string host;       // for getaddrinfo: a name or a bare address
  std::string port;       // digits
  std::string hostField;  // host and port as written in the URL
  std::string path;       // origin form: path and query
  std::string key() const { return host + " " + port; }
};

// Where `url` goes over the plain path, or nullopt when it does not: the
// plain path takes scheme http with no user name or password in the URL and
// no proxy to go through (none set, or a loopback host).
std::optional<PlainTarget> plainTarget(const std::string& url);

std::string formatLimit(std::chrono::milliseconds limit);

// Idle kept-alive connections of one client, by host and port.
class PlainConnections {
 public:
  PlainConnections() = default;
  ~PlainConnections();
  PlainConnections(const PlainConnections&) = delete;
  PlainConnections& operator=(const PlainConnections&) = delete;

  // An idle connection to `key` that the peer has not closed, or -1.
  int take(const std::string& key);
  // Keeps `fd` for the next request to `key`, or closes it when enough are kept.
  void give(const std::string& key, int fd);

 private:
  struct Idle {
    std::string key;
    int fd;
  };
  Mutex mu_;
  std::vector<Idle> idle_ GUARDED_BY(mu_);
};

// Runs one exchange over the plain path to `target` (hop.url's).
// `pool` may be null: the connection is then used once. `remaining` is what
// is left of the overall `limit`. Errors come formatted as the client
// reports them.
Result<HttpResponse> plainHop(PlainConnections* pool, const PlainTarget& target, const Hop& hop,
                              std::optional<std::chrono::milliseconds> remaining,
                              std::optional<std::chrono::milliseconds> limit,
                              const std::stop_token& cancel);

}  // namespace tolvo::platform::detail
