#include "platform/http_plain.hpp"

// Beast's parser and Boost.URL are seen by this file only (the server has
// its own), so their compile cost is paid once.
#define BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_TS_EXECUTORS
#define BOOST_BEAST_NO_DEPRECATED

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// Boost.URL's compiled part, built into this translation unit (and only
// here) rather than linked from a library.
#include <boost/url/src.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolvo::platform::detail {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// A cap on idle sockets across all targets together; give closes any socket beyond it.
constexpr std::size_t kMaxIdleConnections = 8;
// Size of the stack buffer exchange reads into on each recv.
constexpr std::size_t kReadChunk = 16 * 1024;
// As much as libcurl accepts in the header of one answer.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// A stop request is looked at this often while a socket is waited on.
constexpr int kCancelPollMs = 100;

// Error causes read like Go's, e.g. "connect: connection refused".
std::string lowerErrno(int err) { return toLower(std::strerror(err)); }

// A variable set to the empty string counts as unset.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The proxy variables libcurl would use for an http:// URL.
bool proxyConfigured() {
  return envSet("http_proxy") || envSet("all_proxy") || envSet("ALL_PROXY");
}

bool isLoopbackHost(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return equalsIgnoreCase(u.host_name(), "localhost");
    default:
      return false;
  }
}

}  // namespace

// Returns nullopt for every URL the socket path does not handle, so the caller sends it through
// libcurl. That covers unparsable URLs, schemes other than http, URLs with userinfo, hosts that
// are neither an IP address nor a name, an empty host, a proxy set for a non-loopback host, and a
// port that does not fit.
std::optional<PlainTarget> plainTarget(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http || u.has_userinfo()) return std::nullopt;
  PlainTarget t;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      // The address text is kept as Boost.URL encodes it and passed to getaddrinfo.
      t.host = std::string(u.encoded_host_address());
      break;
    case urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return std::nullopt;
  }
  if (t.host.empty() || (proxyConfigured() && !isLoopbackHost(u))) return std::nullopt;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (u.port_number() == 0 && t.port != "80") return std::nullopt;  // out of range
  // The Host field keeps the port exactly as the URL wrote it, e.g. "h:8080".
  t.hostField = std::string(u.encoded_host_and_port());
  // An empty path becomes "/"; the query is kept and any fragment is dropped.
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

namespace {

// Sole owner of one descriptor: destruction and move-assignment close it, moving leaves the source
// at -1, and release() hands it on unclosed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Wait { Ready, TimedOut, Canceled };

// Waits until `fd` is ready for `events`, the deadline passes or a stop is
// requested. A poll error counts as ready: the next call on the socket says
// what went wrong.
Wait waitFor(int fd, short events, const std::optional<Clock::time_point>& deadline,
             const std::stop_token& cancel) {
  // The deadline is rounded up to whole milliseconds, so a 0.3 ms remainder still polls for 1 ms
  // instead of returning TimedOut early. The wait is capped at 1,000,000 ms to fit poll's int, and
  // the loop then polls again.
  for (;;) {
    if (cancel.stop_requested()) return Wait::Canceled;
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1'000'000));
    }
    // With a stop token that can fire, each poll lasts at most kCancelPollMs, so a stop is seen
    // within about that long even with no deadline.
    if (cancel.stop_possible()) {
      timeoutMs = timeoutMs < 0 ? kCancelPollMs : std::min(timeoutMs, kCancelPollMs);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // A zero return means poll's own timeout ran out: loop to recheck the stop token and the
    // deadline. EINTR also restarts.
    if (r > 0 || (r < 0 && errno != EINTR)) return Wait::Ready;
  }
}

// How one exchange ended when it gave no answer.
struct Failure {
  std::string cause;
  // Nothing came back and the request may never have been seen: on a
  // kept-alive connection the peer most likely closed it while idle.
  bool nothingReceived = false;
};

template <class T>
using Try = std::expected<T, Failure>;

std::unexpected<Failure> failure(std::string cause, bool nothingReceived = false) {
  return std::unexpected<Failure>(Failure{std::move(cause), nothingReceived});
}

std::unexpected<Failure> failure(Failure f) { return std::unexpected<Failure>(std::move(f)); }

// With a 5000 ms limit this gives "timeout: no complete answer within 5s". With no limit known it
// gives just "timeout".
std::string waitCause(Wait w, std::optional<std::chrono::milliseconds> limit) {
  if (w == Wait::Canceled) return "context canceled";
  return limit ? "timeout: no complete answer within " + formatLimit(*limit) : "timeout";
}

Try<Fd> connectTo(const PlainTarget& t, const std::optional<Clock::time_point>& deadline,
                  const std::stop_token& cancel, std::optional<std::chrono::milliseconds> limit) {
  // The port must be numeric (AI_NUMERICSERV), and both address families are tried. Addresses are
  // attempted in resolver order and the first that connects is used. Only the last address's error
  // is reported, but a timeout or stop during any connect ends the attempt at once.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found);
  if (gai != 0) {
    if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL) {
      return failure(fmt::format("lookup {}: no such host", toLower(t.host)));
    }
    return failure(fmt::format("lookup {}: {}", toLower(t.host), toLower(::gai_strerror(gai))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, ::freeaddrinfo);
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // On a non-blocking socket EINPROGRESS means the connect is still under way; once the socket
      // is writable, SO_ERROR holds its outcome.
      if (errno != EINPROGRESS) {
        lastErr = errno;
        continue;
      }
      Wait w = waitFor(fd.get(), POLLOUT, deadline, cancel);
      if (w != Wait::Ready) return failure(waitCause(w, limit));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        lastErr = err;
        continue;
      }
    }
    return fd;
  }
  return failure("connect: " + lowerErrno(lastErr));
}

// Rejects CR, LF and NUL, any of which could end the field line early and start another.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Token characters per RFC 9110: letters, digits and the listed symbols. The empty string is not a
// token.
bool validToken(std::string_view v) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// Writes the request line, then Host unless the caller set one, then the fields in their given
// order. A Content-Length is added when hopSendsBody holds and none was given, so a POST with an
// empty body gets "Content-Length: 0". A HEAD never carries body bytes, and an empty value is
// written as "Name:".
Result<std::string> requestBytes(const Hop& hop, const PlainTarget& t) {
  if (!validToken(hop.method)) return failf("invalid method \"{}\"", hop.method);
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", hop.method, t.path);
  if (!hasHeader(hop.headers, "Host")) out += "Host: " + t.hostField + "\r\n";
  for (const auto& [name, value] : hop.headers) {
    if (!validToken(name)) return failf("invalid header field name \"{}\"", name);
    if (!validFieldValue(value)) return failf("invalid header field value for \"{}\"", name);
    out += name;
    out += value.empty() ? ":\r\n" : ": " + value + "\r\n";
  }
  if (hopSendsBody(hop) && !hasHeader(hop.headers, "Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", hop.body.size());
  }
  out += "\r\n";
  if (hop.method != "HEAD") out += hop.body;
  return out;
}

struct Answer {
  HttpResponse response;
  bool keepAlive = false;
};

using Parser = http::response_parser<http::string_body>;

// Eager parsing lets one put() get through header and body together. skip(true) stops a HEAD
// answer from waiting for the body its Content-Length announces.
std::unique_ptr<Parser> newParser(bool head) {
  auto p = std::make_unique<Parser>();
  p->header_limit(kHeaderLimit);
  p->body_limit(boost::none);  // the caller asked for the whole body
  p->eager(true);
  if (head) p->skip(true);
  return p;
}

// Sends the request and reads one answer (after any interim 1xx ones).
Try<Answer> exchange(int fd, const std::string& request, bool head,
                     const std::optional<Clock::time_point>& deadline,
                     const std::stop_token& cancel,
                     std::optional<std::chrono::milliseconds> limit) {
  // A peer may answer and close before it has read the whole request (a
  // refused body, say): a failed write still looks for that answer.
  int writeErr = 0;
  // Writes until done, waiting for writability on EAGAIN. A zero-byte send is treated as EPIPE.
  // Any other error stops writing but still goes on to read.
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait w = waitFor(fd, POLLOUT, deadline, cancel); w != Wait::Ready) {
        return failure(waitCause(w, limit));
      }
    } else {
      writeErr = n < 0 ? errno : EPIPE;
      break;
    }
  }

  auto parser = newParser(head);
  std::string buffered;
  bool received = false;
  char chunk[kReadChunk];
  // nothingReceived is set when not a byte came back, which lets plainHop retry on a new
  // connection.
  auto ioFailure = [&](int err, bool reading) {
    Failure f;
    f.nothingReceived = !received;
    if (err == ECONNRESET || err == EPIPE) {
      f.cause = "connection reset by peer";
    } else {
      f.cause = fmt::format("{}: {}", reading ? "read" : "write", lowerErrno(err));
    }
    return f;
  };
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait w = waitFor(fd, POLLIN, deadline, cancel); w != Wait::Ready) {
        return failure(waitCause(w, limit));
      }
      continue;
    }
    if (n < 0) {
      int err = errno;
      // With a failed write and nothing read, the write error is the more telling cause.
      if (writeErr != 0 && !received) return failure(ioFailure(writeErr, false));
      return failure(ioFailure(err, true));
    }
    if (n == 0) {
      if (!received) {
        if (writeErr != 0) return failure(ioFailure(writeErr, false));
        // Marked nothingReceived, so on a reused connection plainHop tries again.
        return failure("EOF: connection closed before an answer arrived", true);
      }
      ErrorCode ec;
      // Completes a body that ends with the connection; it fails if the answer was cut short.
      parser->put_eof(ec);
      if (ec) return failure("unexpected EOF");
      break;
    }
    received = true;
    buffered.append(chunk, static_cast<std::size_t>(n));
    bool done = false;
    // Bytes the parser does not take stay in buffered for the next put, and need_more waits for
    // the next recv.
    while (!buffered.empty() && !done) {
      ErrorCode ec;
      std::size_t used = parser->put(boost::asio::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return failure("malformed HTTP response: " + ec.message());
      if (!parser->is_done()) continue;
      int status = parser->get().result_int();
      // An interim 1xx answer is dropped and a new parser reads the bytes after it. A 101 is
      // returned as the answer.
      if (status >= 100 && status < 200 && status != 101) {
        parser = newParser(head);  // an interim answer: the real one follows
        continue;
      }
      done = true;
    }
    if (done) break;
  }

  Answer answer;
  auto& msg = parser->get();
  answer.response.status = msg.result_int();
  for (const auto& field : msg) {
    answer.response.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
  }
  answer.response.body = std::move(msg.body());
  // Reuse needs all of these: the write finished, no bytes followed the answer, and the answer
  // allows keep-alive without a body that ends at EOF.
  answer.keepAlive =
      writeErr == 0 && buffered.empty() && parser->keep_alive() && !parser->need_eof();
  return answer;
}

}  // namespace

std::string toLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// POST, PUT and PATCH always count as sending a body, even an empty one; other methods count only
// when a body is present.
bool hopSendsBody(const Hop& hop) {
  return !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
}

// "GET" gives "Get" and "post" gives "Post", the verb that opens each error text.
std::string opName(std::string_view method) {
  std::string op = toLower(std::string(method));
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// 5000 ms gives "5s", 1500 ms gives "1500ms" and 0 gives "0s".
std::string formatLimit(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string displayUrl(const std::string& url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  urls::url masked(*parsed);
  masked.set_password("xxxxx");
  return std::string(masked.buffer());
}

// Returns the lowercased host name or address text, or empty when the URL does not parse.
std::string urlHost(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return {};
  if (parsed->host_type() == urls::host_type::name) return toLower(parsed->host_name());
  return toLower(std::string(parsed->encoded_host_address()));
}

// An empty result means the Location cannot be used. Example: "/a b" is sent as "/a%20b" and
// resolved against the base.
std::string resolveLocation(const std::string& base, std::string_view location) {
  // Servers do send blanks and raw UTF-8 in Location; browsers, libcurl and
  // Go's client send them on encoded. Control characters make it unusable.
  std::string encoded;
  for (char c : location) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return {};
    if (b >= 0x80 || std::string_view(" \"<>\\^`{|}").find(c) != std::string_view::npos) {
      encoded += fmt::format("%{:02X}", b);
    } else {
      encoded += c;
    }
  }
  auto from = urls::parse_uri(base);
  auto ref = urls::parse_uri_reference(encoded);
  if (!from || !ref) return {};
  urls::url to;
  if (!urls::resolve(*from, *ref, to)) return {};
  return std::string(to.buffer());
}

PlainConnections::~PlainConnections() {
  for (const Idle& i : idle_) ::close(i.fd);
}

// Searches from the back, so the most recently returned socket for the key is taken first. The
// lock is released before the zero-timeout poll. Dead sockets are closed and the search goes on;
// -1 means none is left.
int PlainConnections::take(const std::string& key) {
  for (;;) {
    int fd = -1;
    {
      MutexLock lock(mu_);
      auto it =
          std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.key == key; });
      if (it == idle_.rend()) return -1;
      fd = it->fd;
      idle_.erase(std::next(it).base());
    }
    // Readable while idle means closed by the peer (or stray bytes): unusable.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
  }
}

// Keeps the socket unless the pool already holds kMaxIdleConnections, in which case it is closed
// outside the lock.
void PlainConnections::give(const std::string& key, int fd) {
  {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleConnections) {
      idle_.push_back({key, fd});
      return;
    }
  }
  ::close(fd);
}

// Sends one hop and returns its answer with url set to hop.url. Every failure text has the form
// "<Op> \"<url>\": <cause>", with any password masked.
Result<HttpResponse> plainHop(PlainConnections* pool, const PlainTarget& target, const Hop& hop,
                              std::optional<std::chrono::milliseconds> remaining,
                              std::optional<std::chrono::milliseconds> limit,
                              const std::stop_token& cancel) {
  auto failed = [&](const std::string& cause) {
    return failf("{} \"{}\": {}", opName(hop.method), displayUrl(hop.url), cause);
  };
  if (cancel.stop_requested()) return failed("context canceled");
  auto request = requestBytes(hop, target);
  if (!request) return failed(request.error().message());
  std::optional<Clock::time_point> deadline;
  // Only remaining sets the deadline; limit only supplies the figure shown in a timeout message.
  if (remaining) deadline = Clock::now() + *remaining;

  // A kept-alive connection the peer has closed in the meantime fails
  // before anything comes back; the request then goes once more on a new
  // connection, as libcurl and Go's client do.
  for (bool reuse = pool != nullptr;; reuse = false) {
    // At most two passes: the first may use a pooled socket, and the second always opens a new
    // one.
    Fd fd(reuse ? pool->take(target.key()) : -1);
    const bool reused = static_cast<bool>(fd);
    if (!fd) {
      auto connected = connectTo(target, deadline, cancel, limit);
      if (!connected) return failed(connected.error().cause);
      fd = std::move(*connected);
    }
    auto answer = exchange(fd.get(), *request, hop.method == "HEAD", deadline, cancel, limit);
    if (!answer) {
      // The retry happens only when a reused socket gave nothing back; a failure on a new
      // connection is reported as it is.
      if (reused && answer.error().nothingReceived) continue;
      return failed(answer.error().cause);
    }
    // A socket that can't be kept stays owned by fd and is closed on return.
    if (pool != nullptr && answer->keepAlive) pool->give(target.key(), fd.release());
    answer->response.url = hop.url;
    return std::move(answer->response);
  }
}

}  // namespace tolvo::platform::detail
