// Outgoing HTTP requests. Plain http:// requests that no proxy applies to go
// over the client's own sockets; https://, proxied and other requests go
// through libcurl, which is loaded on the first of them.
//
// One request is a method, a URL, header fields, a body and an optional limit
// on the whole exchange (connecting, redirects and reading the answer
// included). The answer is the status, the header fields and the whole body
// of the last response. Transport failures come back as an Error whose text
// names the cause, e.g.
//   Get "http://127.0.0.1:9/healthz": connection refused
//   Post "http://127.0.0.1:9/wakeup": timeout: no answer within 5s
// Nothing is retried. Redirects are followed the way Go's default client
// does it: at most 10, 301/302/303 turn into a GET without body (HEAD stays
// HEAD), 307/308 repeat method and body, credentials (Authorization, Cookie)
// are dropped when the redirect leaves the host, and a 3xx without Location
// is returned as the answer.
//
// TLS trusts SSL_CERT_FILE / SSL_CERT_DIR when they are set, else the system
// store. Loopback addresses never go through a proxy.
#pragma once

#include "platform/errors.hpp"
#include "platform/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::platform {

// Header fields in order; names keep the case they were given or received in.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the field `name` (compared without regard to case), or
// empty when there is none.
std::string headerValue(const HttpHeaders& headers, std::string_view name);

// Members default to empty, so callers name only what they set.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  std::string body{};
  // Limit on the whole exchange. When unset the client's own limit applies
  // (none for httpSend).
  std::optional<std::chrono::milliseconds> timeout{};
  // A stop request ends the exchange early (within about a second) with
  // "<Op> \"<url>\": context canceled", so a long poll need not be waited out.
  std::stop_token cancel{};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers{};
  std::string body{};
  std::string url{};  // the URL that gave this answer, after redirects

  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// Loads and initialises libcurl and the TLS library once per process; later
// calls do nothing. Requests that need libcurl call it themselves, from any
// thread (the library is built thread-safe), so a process that makes no such
// request never maps it. A library that fails to load is reported by each
// request that needs it.
void initHttpClient();

// The narrow seam the modules depend on, so tests can put a fake in its place.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Thread-safe: any number of threads may send through one client at once.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

namespace detail {
class PlainConnections;
}

// The real client. It carries a default limit for requests that set none and
// keeps a few idle connections for reuse between requests.
class NetHttpClient final : public HttpClient {
 public:
  explicit NetHttpClient(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  ~NetHttpClient() override;
  NetHttpClient(const NetHttpClient&) = delete;
  NetHttpClient& operator=(const NetHttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request) override;

  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

 private:
  void* acquireHandle();
  void releaseHandle(void* handle);

  const std::optional<std::chrono::milliseconds> timeout_;
  const std::unique_ptr<detail::PlainConnections> plain_;
  Mutex idleMu_;
  std::vector<void*> idle_ GUARDED_BY(idleMu_);  // CURL easy handles with open connections
};

// A single request on a fresh connection, limited only by request.timeout.
Result<HttpResponse> httpSend(const HttpRequest& request);

}  // namespace tolvo::platform
