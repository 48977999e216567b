/*
 * Sends HTTP requests and follows redirects itself. run() builds the first Hop from the request,
 * works out the time left of the overall limit before each hop, hands the hop to a sender, and
 * builds the next hop from a 301, 302, 303, 307 or 308 answer that has a Location. Hops whose URL
 * detail::plainTarget accepts go to detail::plainHop. All others go through libcurl, which is
 * dlopen'ed once per process and bound into a CurlApi table. performHop sets up a reset easy
 * handle for one exchange and collects headers and body into an Exchange through callbacks.
 * NetHttpClient keeps up to eight idle handles under a mutex, while httpSend creates and frees a
 * handle for each hop.
 */
#include "platform/http_client.hpp"

#include "platform/http_plain.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tolvo::platform {
namespace {

using detail::displayUrl;
using detail::equalsIgnoreCase;
using detail::formatLimit;
using detail::hasHeader;
using detail::Hop;
using detail::opName;
using detail::toLower;

// libcurl pulls in dozens of libraries (TLS, Kerberos, LDAP, SSH, HTTP/2);
// loading it only when a request is made keeps commands that make none
// almost as cheap to start as any small program. The headers still supply
// the types and constants; the functions come from the library at run time.
struct CurlApi {
  // Each pointer has the signature of the libcurl function of the matching name and is filled by
  // bind() from dlsym.
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  // Declared variadic in the header: called through the same variadic type,
  // each argument of the type the option expects.
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  void (*easyReset)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*urlCleanup)(CURLU*);
  void (*free)(void*);
};

// Once error is set, api may be only partly bound; callers check error before touching api.
struct CurlLoad {
  CurlApi api{};
  std::string error;  // empty once loaded
};

template <class Fn>
bool bind(void* lib, const char* name, Fn& fn, std::string& error) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    const char* why = ::dlerror();
    error = fmt::format("loading libcurl: {}", why ? why : fmt::format("{}: not found", name));
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

// Loads libcurl and runs its global initialiser, once per process. Never
// unloaded: handles and TLS state live until exit.
const CurlLoad& curlLoad() {
  // Function-local statics plus call_once let concurrent first requests wait for a single load,
  // and every later call returns the stored result, including a stored failure.
  static CurlLoad load;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW resolves every libcurl symbol at load, so a broken library fails here and not
    // partway through a request. RTLD_LOCAL keeps its symbols out of the global namespace.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      load.error = fmt::format("loading libcurl: {}", why ? why : "libcurl.so.4: not found");
      return;
    }
    CurlApi& a = load.api;
    std::string& e = load.error;
    // The && chain stops at the first missing symbol, leaving that symbol's message in error.
    bool ok = bind(lib, "curl_global_init", a.globalInit, e) &&
              bind(lib, "curl_easy_init", a.easyInit, e) &&
              bind(lib, "curl_easy_setopt", a.easySetopt, e) &&
              bind(lib, "curl_easy_perform", a.easyPerform, e) &&
              bind(lib, "curl_easy_getinfo", a.easyGetinfo, e) &&
              bind(lib, "curl_easy_cleanup", a.easyCleanup, e) &&
              bind(lib, "curl_easy_reset", a.easyReset, e) &&
              bind(lib, "curl_easy_strerror", a.easyStrerror, e) &&
              bind(lib, "curl_slist_append", a.slistAppend, e) &&
              bind(lib, "curl_slist_free_all", a.slistFreeAll, e) &&
              bind(lib, "curl_url", a.url, e) && bind(lib, "curl_url_set", a.urlSet, e) &&
              bind(lib, "curl_url_get", a.urlGet, e) &&
              bind(lib, "curl_url_cleanup", a.urlCleanup, e) && bind(lib, "curl_free", a.free, e);
    if (!ok) return;
    // The global initialiser runs only after every symbol has bound.
    a.globalInit(CURL_GLOBAL_DEFAULT);
  });
  return load;
}

// Only valid once curlLoad() has succeeded: every path below starts from a
// request that checked it.
const CurlApi& curl() { return curlLoad().api; }

using Clock = std::chrono::steady_clock;

// Ten redirects are followed; an eleventh redirect answer is turned into an error by run().
constexpr int kMaxRedirects = 10;
// Handles released while eight are already idle are cleaned up instead of kept.
constexpr std::size_t kMaxIdleHandles = 8;

// Trailing CR and LF are stripped as well, because the header lines libcurl passes to onHeader end
// in "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Credentials follow a redirect only to the same host or one of its
// subdomains, as in Go's client.
bool keepCredentials(const std::string& fromUrl, const std::string& toUrl) {
  std::string from = detail::urlHost(fromUrl);
  std::string to = detail::urlHost(toUrl);
  if (from.empty() || to.empty()) return false;
  if (from == to) return true;
  // Subdomains pass only when a dot sits just before the match: from "example.com",
  // "api.example.com" keeps credentials, but "badexample.com" does not.
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

// Names match without regard to case. These fields are dropped from a redirect to another host.
bool isCredentialHeader(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Www-Authenticate") ||
         equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Cookie2");
}

// Loopback never goes through a proxy; the user's no_proxy list still counts.
std::string noProxyList() {
  std::string list = getenvOrEmpty("no_proxy");
  if (list.empty()) list = getenvOrEmpty("NO_PROXY");
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

struct Exchange {
  HttpHeaders headers;
  std::string body;
};

// Returning fewer bytes than were passed would make libcurl abort the transfer, so the whole chunk
// is always accepted.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// Called once for each header line, including status lines and the blank line that ends a block;
// lines without a colon add nothing.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Interim answers (1xx) come first; only the last block of fields counts.
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Owns a curl_slist and frees it in the destructor. If append fails it returns null and the
// earlier list stays valid, so list_ is only replaced on success.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl().slistFreeAll(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void add(const std::string& line) {
    if (curl_slist* next = curl().slistAppend(list_, line.c_str())) list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Turns a libcurl failure into an "op \"url\": cause" error, using the handle's error buffer text
// (detail) when libcurl filled it and curl_easy_strerror otherwise.
Error transportError(const Hop& hop, CURLcode code, const char* detail, CURL* h,
                     std::optional<std::chrono::milliseconds> limit) {
  std::string cause;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      cause = limit ? "timeout: no complete answer within " + formatLimit(*limit) : "timeout";
      break;
    case CURLE_COULDNT_CONNECT: {
      // CURLINFO_OS_ERRNO holds the errno of the failed connect. A refused connection becomes
      // "connect: connection refused".
      long osErrno = 0;
      curl().easyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      cause = osErrno != 0 ? "connect: " + toLower(std::strerror(static_cast<int>(osErrno)))
                           : std::string("connect: ") + (*detail ? detail : "failed");
      break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = fmt::format("lookup {}: no such host", detail::urlHost(hop.url));
      break;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      auto colon = hop.url.find(':');
      std::string scheme = colon == std::string::npos ? "" : toLower(hop.url.substr(0, colon));
      cause = fmt::format("unsupported protocol scheme \"{}\"", scheme);
      break;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      cause = std::string("tls: ") + (*detail ? detail : curl().easyStrerror(code));
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      cause = "context canceled";
      break;
    case CURLE_GOT_NOTHING:
      cause = "EOF: connection closed before an answer arrived";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      cause = *detail ? detail : curl().easyStrerror(code);
      // Any send or receive failure whose text mentions a reset is reported in the one fixed
      // wording.
      if (cause.find("reset") != std::string::npos) cause = "connection reset by peer";
      break;
    default:
      cause = *detail ? detail : curl().easyStrerror(code);
  }
  return errorf("{} \"{}\": {}", opName(hop.method), displayUrl(hop.url), cause);
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which transportError
// reports as "context canceled".
int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(cancel)->stop_requested() ? 1 : 0;
}

// Runs one exchange on `h` (no redirect handling). `remaining` is what is
// left of the overall limit, if any.
Result<HttpResponse> performHop(CURL* h, const Hop& hop,
                                std::optional<std::chrono::milliseconds> remaining,
                                std::optional<std::chrono::milliseconds> limit,
                                const std::stop_token& cancel) {
  // A pooled handle still carries options from its last exchange; resetting first makes each hop
  // start from libcurl's defaults.
  curl().easyReset(h);
  if (cancel.stop_requested()) {
    return failf("{} \"{}\": context canceled", opName(hop.method), displayUrl(hop.url));
  }
  Exchange ex;
  // errbuf and ex outlive easyPerform below, and the callbacks and error buffer point into them
  // only for this call.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl().easySetopt(h, CURLOPT_URL, hop.url.c_str());
  // NOSIGNAL stops libcurl from using signals for timeouts, which would interfere with other
  // threads.
  curl().easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Limits the protocols libcurl will speak to http and https.
  curl().easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to run(), which decides which headers and body carry over.
  curl().easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl().easySetopt(h, CURLOPT_WRITEDATA, &ex);
  curl().easySetopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easySetopt(h, CURLOPT_HEADERDATA, &ex);
  // The progress callback is installed only when a stop can actually be requested; NOPROGRESS 0 is
  // what enables it.
  if (cancel.stop_possible()) {
    curl().easySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().easySetopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl().easySetopt(h, CURLOPT_XFERINFODATA, &cancel);
  }
  std::string noProxy = noProxyList();
  curl().easySetopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (remaining) {
    // Clamped to at least 1 ms, because a CURLOPT_TIMEOUT_MS of 0 would mean no limit at all.
    curl().easySetopt(h, CURLOPT_TIMEOUT_MS,
                      static_cast<long>(std::max<long long>(1, remaining->count())));
  }
  // libcurl reads neither variable itself; Go's client and the curl tool do.
  std::string caFile = getenvOrEmpty("SSL_CERT_FILE");
  std::string caDir = getenvOrEmpty("SSL_CERT_DIR");
  if (!caFile.empty()) curl().easySetopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl().easySetopt(h, CURLOPT_CAPATH, caDir.c_str());

  const bool isHead = hop.method == "HEAD";
  const bool sendsBody = detail::hopSendsBody(hop);
  if (isHead) {
    // NOBODY makes libcurl send HEAD and not wait for a body.
    curl().easySetopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl().easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    // The size is set before the data pointer, so bodies containing zero bytes are sent whole. The
    // data stays in hop, which outlives the exchange.
    curl().easySetopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    // CUSTOMREQUEST changes only the verb, so PUT or PATCH still sends the body set up for POST.
    if (hop.method != "POST") curl().easySetopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl().easySetopt(h, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl().easySetopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // The list must outlive easyPerform, because libcurl reads it during the transfer.
  HeaderList list;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is how libcurl sends a field with an empty value.
    list.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds these on its own; send only what the caller asked for, and
  // never wait for "100 Continue".
  if (!hasHeader(hop.headers, "Accept")) list.add("Accept:");
  if (sendsBody && !hasHeader(hop.headers, "Content-Type")) list.add("Content-Type:");
  list.add("Expect:");
  curl().easySetopt(h, CURLOPT_HTTPHEADER, list.get());

  CURLcode code = curl().easyPerform(h);
  // The error text from errbuf is passed along to give the libcurl detail behind the code.
  if (code != CURLE_OK) return fail(transportError(hop, code, errbuf, h, limit));

  long status = 0;
  curl().easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);

  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(ex.headers);
  response.body = std::move(ex.body);
  // Records the URL this answer came from, which after redirects differs from the request's URL.
  response.url = hop.url;
  return response;
}

// Follows redirects; `sendHop(hop, remaining)` runs each exchange.
template <class SendHop>
Result<HttpResponse> run(const HttpRequest& request, std::optional<std::chrono::milliseconds> limit,
                         SendHop&& sendHop) {
  // The deadline is fixed once, so the limit covers all hops together.
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;

  // An empty method is sent as GET.
  Hop hop{request.method.empty() ? "GET" : request.method, request.url, request.headers,
          request.body};
  for (int redirects = 0;; ++redirects) {
    std::optional<std::chrono::milliseconds> remaining;
    if (deadline) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // With a 5 s limit and hops that have already taken 5.2 s, remaining is negative, so the
      // timeout is reported without sending anything.
      if (remaining->count() <= 0) {
        return failf("{} \"{}\": timeout: no complete answer within {}", opName(hop.method),
                     displayUrl(hop.url), formatLimit(*limit));
      }
    }
    auto response = sendHop(hop, remaining);
    if (!response) return response;

    int status = response->status;
    bool redirectStatus =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location header is returned to the caller as an ordinary answer.
    if (!redirectStatus || response->header("Location").empty()) return response;
    // Resolves a relative Location against the current URL; an empty result means the header could
    // not be parsed.
    std::string location = detail::resolveLocation(hop.url, response->header("Location"));
    if (location.empty()) {
      return failf("{} \"{}\": failed to parse Location header \"{}\"", opName(hop.method),
                   displayUrl(hop.url), response->header("Location"));
    }

    Hop next{hop.method, location, {}, {}};
    // 307 and 308 keep the method and body. 301, 302 and 303 turn any method other than GET or
    // HEAD into a GET with no body, so a POST answered by 303 becomes a GET of the Location.
    bool keepBody = status == 307 || status == 308;
    if (!keepBody && hop.method != "GET" && hop.method != "HEAD") next.method = "GET";
    if (keepBody) next.body = hop.body;
    // Credential headers are judged against the current hop, and once dropped they are never
    // restored, because each hop copies only its predecessor's headers.
    bool credentials = keepCredentials(hop.url, next.url);
    for (const auto& field : hop.headers) {
      if (!credentials && isCredentialHeader(field.first)) continue;
      // Content headers are dropped together with the body, so they never describe a body that is
      // not sent.
      if (!keepBody && (equalsIgnoreCase(field.first, "Content-Type") ||
                        equalsIgnoreCase(field.first, "Content-Length")))
        continue;
      next.headers.push_back(field);
    }
    // Checked after the next hop is built, so the error names the hop that would have been sent.
    if (redirects + 1 > kMaxRedirects) {
      return failf("{} \"{}\": stopped after {} redirects", opName(next.method),
                   displayUrl(next.url), kMaxRedirects);
    }
    hop = std::move(next);
  }
}

}  // namespace

// Returns the first match regardless of case; a missing field and an empty value both give "".
std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

// Loads libcurl eagerly; any failure is stored and reported by the first request that needs it.
void initHttpClient() { (void)curlLoad(); }

NetHttpClient::NetHttpClient(std::optional<std::chrono::milliseconds> timeout)
    : timeout_(timeout), plain_(std::make_unique<detail::PlainConnections>()) {}

NetHttpClient::~NetHttpClient() {
  for (void* h : idle_) curl().easyCleanup(static_cast<CURL*>(h));
}

// The idle list is used as a stack. A new handle is created outside the lock, and easyInit may
// return null, which send() reports.
void* NetHttpClient::acquireHandle() {
  {
    MutexLock lock(idleMu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl().easyInit();
}

// Past the cap the handle is cleaned up after the lock is released, so cleanup never holds up
// other threads.
void NetHttpClient::releaseHandle(void* handle) {
  {
    MutexLock lock(idleMu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl().easyCleanup(static_cast<CURL*>(handle));
}

// Plain http:// hops go over the client's own connections; everything else
// loads libcurl on first use.
Result<HttpResponse> NetHttpClient::send(const HttpRequest& request) {
  // A timeout on the request overrides the client's default for this send.
  const auto limit = request.timeout ? request.timeout : timeout_;
  return run(request, limit, [&](const Hop& hop, auto remaining) -> Result<HttpResponse> {
    if (auto target = detail::plainTarget(hop.url)) {
      return detail::plainHop(plain_.get(), *target, hop, remaining, limit, request.cancel);
    }
    // libcurl is loaded only when a hop needs it; a load failure fails that hop with the stored
    // message.
    if (const auto& load = curlLoad(); !load.error.empty()) return fail(load.error);
    void* h = acquireHandle();
    if (!h) return fail("initialising HTTP client failed");
    auto response = performHop(static_cast<CURL*>(h), hop, remaining, limit, request.cancel);
    // The handle goes back to the pool even when the hop failed; performHop resets it before its
    // next use.
    releaseHandle(h);
    return response;
  });
}

// The same flow without a pool: plain hops get no shared connections (nullptr), and each libcurl
// hop uses a handle that is freed right after it.
Result<HttpResponse> httpSend(const HttpRequest& request) {
  return run(request, request.timeout, [&](const Hop& hop, auto remaining) -> Result<HttpResponse> {
    if (auto target = detail::plainTarget(hop.url)) {
      return detail::plainHop(nullptr, *target, hop, remaining, request.timeout, request.cancel);
    }
    if (const auto& load = curlLoad(); !load.error.empty()) return fail(load.error);
    CURL* h = curl().easyInit();
    if (!h) return fail("initialising HTTP client failed");
    auto response = performHop(h, hop, remaining, request.timeout, request.cancel);
    curl().easyCleanup(h);
    return response;
  });
}

}  // namespace tolvo::platform
