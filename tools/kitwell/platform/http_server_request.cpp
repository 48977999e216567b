// Reading a request within its limits: the parser that keeps the head as our
// own types and counts its fields, the sink that holds a body to its route's
// limit, and the connection's reading side up to handing the whole request
// to a handler.
#include "platform/http_server_impl.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace tolvo::platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// One read may wait this long; a kept-alive connection waits this long for
// its next request.
constexpr auto kReadTimeout = 30s;
constexpr auto kKeepAliveTimeout = 5s;
// Requests on one connection before it is closed, as other servers do, so
// that no client holds a connection for ever.
constexpr std::size_t kKeepAliveMaxCount = 1000;
constexpr std::size_t kTargetMaxBytes = 8192;
constexpr std::size_t kReadChunk = 16 * 1024;

// ASCII only, as the C library's tolower folds without a locale, and
// without a call per byte.
char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foldCase(x) == foldCase(y);
         });
}

bool lessIgnoringCase(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(foldCase(a[i]));
    auto y = static_cast<unsigned char>(foldCase(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The first eight bytes of a field name, folded to lower case, as a number
// that orders as lessIgnoringCase() orders the names whenever two differ
// (a name that ends early is padded with zeros, which no name holds).
std::uint64_t sortKey(std::string_view name) {
  std::uint64_t x = 0;
  std::memcpy(&x, name.data(), std::min<std::size_t>(name.size(), 8));
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x80 * kOnes;
  if ((x & kHigh) == 0) {
    // Every byte is ASCII (as a name's always is): A-Z gain 0x20, eight
    // bytes at a time; no byte carries into the next.
    std::uint64_t fromA = x + (0x80 - 'A') * kOnes;
    std::uint64_t pastZ = x + (0x80 - 'Z' - 1) * kOnes;
    x |= (fromA & ~pastZ & kHigh) >> 2;
  } else {
    auto* bytes = reinterpret_cast<unsigned char*>(&x);
    for (std::size_t i = 0; i < 8; ++i)
      bytes[i] = static_cast<unsigned char>(foldCase(static_cast<char>(bytes[i])));
  }
  if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
  return x;
}

// Overwrites `to` with `text`: into the room it has, without the general
// replace that assign() goes through. The size handed to the callback may be
// the grown capacity rather than the size asked for (libstdc++ 12), so the
// text's own size is what counts.
void copyInto(std::string& to, std::string_view text) {
  to.resize_and_overwrite(text.size(), [text](char* out, std::size_t) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
  });
}

}  // namespace

void HttpServer::Impl::FieldStore::add(std::string_view name, std::string_view value,
                                       bool expect100) {
  // Room for a usual request's fields at once, not grown two by two.
  if (fields_.capacity() == 0) fields_.reserve(12);
  if (count_ < fields_.size()) {
    copyInto(fields_[count_].first, name);
    copyInto(fields_[count_].second, value);
  } else {
    fields_.emplace_back(name, value);
  }
  std::uint64_t key = sortKey(name);
  if (count_ < keys_.size()) {
    keys_[count_] = key;
  } else {
    keys_.push_back(key);
  }
  ++count_;
  if (expect100) expectsContinue_ = true;
}

// Fields of the same name keep the order they came in. A request has a
// handful: their places are sorted by key (the names themselves are looked
// at only when two keys are equal), then each field is swapped once into
// its place, so no string is copied and nothing is allocated.
HttpHeaders HttpServer::Impl::FieldStore::take() {
  fields_.resize(count_);
  HttpHeaders out = std::move(fields_);
  fields_.clear();
  std::size_t n = count_;
  count_ = 0;
  if (n > 32) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return lessIgnoringCase(a.first, b.first);
    });
    return out;
  }
  auto less = [&](std::uint8_t a, std::uint8_t b) {
    if (keys_[a] != keys_[b]) return keys_[a] < keys_[b];
    // Equal keys: the names agree in their first eight bytes, and when one
    // is longer neither is shorter than that.
    std::string_view x = out[a].first;
    std::string_view y = out[b].first;
    return (x.size() > 8 || y.size() > 8) && lessIgnoringCase(x.substr(8), y.substr(8));
  };
  // order[i]: the field that belongs at place i.
  std::array<std::uint8_t, 32> order;
  bool sorted = true;
  for (std::size_t i = 0; i < n; ++i) {
    auto field = static_cast<std::uint8_t>(i);
    std::size_t j = i;
    for (; j > 0 && less(field, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = field;
    if (j != i) sorted = false;
  }
  if (sorted) return out;
  std::array<bool, 32> placed{};
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    // Follows the cycle from place i: each swap brings one field home.
    std::size_t j = i;
    while (order[j] != i) {
      std::swap(out[j], out[order[j]]);
      placed[j] = true;
      j = order[j];
    }
    placed[j] = true;
  }
  return out;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Routes are matched on the decoded path; a "%" not followed by two hex
// digits stays as it is, and "+" is not a space in a path.
void decodePath(std::string_view in, std::string& out) {
  out.clear();
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);  // nearly every path: nothing to decode
    return;
  }
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hexDigit(in[i + 1]);
      int lo = hexDigit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
}

bool knownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// Methods whose body, without Content-Length or chunked framing, runs to
// the end of the stream, as HTTP/1.0 clients send it. A DELETE without
// framing has no body (clients send it so).
bool bodyToEndOfStream(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

HttpServer::Impl::RequestParser::RequestParser(const HttpServerLimits& limits, FieldStore& fields)
    : maxFields_(limits.headerLines), fields_(fields), sink_(nullptr) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.headerBytes, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);  // the sink keeps the route's limit
}

void HttpServer::Impl::RequestParser::on_request_impl(http::verb, StringView methodText,
                                                      StringView targetText, int v, ErrorCode&) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = v;
}

void HttpServer::Impl::RequestParser::on_response_impl(int, StringView, int, ErrorCode& ec) {
  ec = http::error::bad_version;
}

void HttpServer::Impl::RequestParser::on_field_impl(http::field f, StringView name,
                                                    StringView value, ErrorCode& ec) {
  if (fields_.size() >= maxFields_) {
    ec = http::error::header_limit;
    return;
  }
  std::string_view text(value.data(), value.size());
  // Beast has already told the field by its name, in any case.
  bool expect100 = f == http::field::expect && equalsIgnoringCase(text, "100-continue");
  fields_.add({name.data(), name.size()}, text, expect100);
}

void HttpServer::Impl::RequestParser::on_header_impl(ErrorCode&) {}

void HttpServer::Impl::RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                                        ErrorCode&) {}

std::size_t HttpServer::Impl::RequestParser::on_body_impl(StringView body, ErrorCode& ec) {
  return take(body, ec);
}

void HttpServer::Impl::RequestParser::on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) {}

std::size_t HttpServer::Impl::RequestParser::on_chunk_body_impl(std::uint64_t, StringView body,
                                                                ErrorCode& ec) {
  return take(body, ec);
}

void HttpServer::Impl::RequestParser::on_finish_impl(ErrorCode&) {}

std::size_t HttpServer::Impl::RequestParser::take(StringView body, ErrorCode& ec) {
  if (sink_) {
    sink_->add({body.data(), body.size()});
    if (sink_->gaveUp) ec = http::error::body_limit;
  }
  return body.size();
}

void HttpServer::Impl::Connection::beginRequest() {
  phase_ = Phase::Waiting;
  fields_.clear();
  parser_.emplace(server_.limits, fields_);
  sink_ = BodySink{};
  bodyWant_ = 0;
  bodyHold_.reset();
  bodyToEnd_ = false;
  sendContinue_ = false;
  routed_ = nullptr;
  routeName_ = {};
  pending_.reset();
  head_ = false;
  headerSeen_ = false;
  headBytes_ = 0;
  // One clock read serves every deadline this turn sets.
  auto now = Clock::now();
  idleDeadline_ = now + kKeepAliveTimeout;
  if (buffer_.size() > 0) {
    started(now);
    parse();
  } else {
    readMore();
  }
}

void HttpServer::Impl::Connection::started(Clock::time_point now) {
  phase_ = Phase::Head;
  requestDeadline_ = now + server_.limits.requestTime;
  readDeadline_ = now + kReadTimeout;
}

void HttpServer::Impl::Connection::readMore() {
  reading_ = true;
  auto space = buffer_.prepare(kReadChunk);
  socket_.async_read_some(
      space,
      asio::bind_executor(server_.strand, [self = shared_from_this()](ErrorCode ec, std::size_t n) {
        self->reading_ = false;
        self->onRead(ec, n);
      }));
}

void HttpServer::Impl::Connection::onRead(ErrorCode ec, std::size_t n) {
  switch (phase_) {
    case Phase::Closed:
      return;
    case Phase::Refusing:
    case Phase::Lingering:
    case Phase::Streaming:
      // Whatever comes now is dropped; the end of the stream closes.
      drained_ += n;
      if (ec || drained_ > kDrainBytes) {
        close();
        return;
      }
      buffer_.clear();
      readMore();
      return;
    case Phase::Handling:
    case Phase::Writing:
      return;  // not reading then
    default:
      break;
  }
  if (ec) {
    // Only a body that runs to the end of the stream ends well so; any other
    // request cut short closes without reaching its handler.
    if (phase_ == Phase::ToEnd && ec == asio::error::eof) {
      complete();
      return;
    }
    close();
    return;
  }
  buffer_.commit(n);
  auto now = Clock::now();
  if (phase_ == Phase::Waiting) {
    if (server_.stopping) {
      close();
      return;
    }
    started(now);
  }
  readDeadline_ = now + kReadTimeout;
  parse();
}

void HttpServer::Impl::Connection::parse() {
  if (phase_ == Phase::ToEnd) {
    takeToEnd();
    return;
  }
  for (;;) {
    if (headerSeen_ && parser_->is_done()) {
      complete();
      return;
    }
    if (buffer_.size() == 0) {
      readMore();
      return;
    }
    ErrorCode ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!headerSeen_) {
      // Beast checks its limit only on the part of the head it has not
      // taken yet; the whole head is counted here.
      headBytes_ += used;
      std::size_t unparsed = ec == http::error::need_more ? buffer_.size() : 0;
      if (headBytes_ + unparsed > server_.limits.headerBytes) {
        refuse(431, "request header fields too large\n");
        return;
      }
    }
    if (ec == http::error::need_more) {
      readMore();
      return;
    }
    if (ec) {
      parseFailed(ec);
      return;
    }
    if (!headerSeen_ && parser_->is_header_done()) {
      headerSeen_ = true;
      if (!headerDone()) return;
      if (phase_ == Phase::ToEnd) {
        takeToEnd();
        return;
      }
      continue;
    }
    if (used == 0 && !parser_->is_done()) {
      readMore();
      return;
    }
  }
}

void HttpServer::Impl::Connection::parseFailed(ErrorCode ec) {
  if (ec == http::error::header_limit) {
    refuse(431, "request header fields too large\n");
  } else if (sink_.gaveUp) {
    gaveUp();
  } else {
    refuse(400, "bad request\n");
  }
}

// The head is in: route it, and decide what becomes of the body.
bool HttpServer::Impl::Connection::headerDone() {
  const std::string& method = parser_->method;
  if (!knownMethod(method)) {
    refuse(400, "bad request\n");
    return false;
  }
  if (parser_->target.size() > kTargetMaxBytes) {
    refuse(414, "request target too long\n");
    return false;
  }
  std::string_view target = parser_->target;
  auto q = target.find('?');
  decodePath(target.substr(0, q), path_);
  if (q == std::string_view::npos) {
    query_.clear();
  } else {
    query_.assign(target.substr(q + 1));
  }
  head_ = method == "HEAD";
  keepAlive_ = parser_->keep_alive() && ++served_ < kKeepAliveMaxCount;

  // A connection mostly asks for the same path again: the route it found
  // last is compared before the table is hashed.
  if (!lastRoute_ || lastRoute_->first != path_) {
    auto found = server_.routes.find(path_);
    lastRoute_ = found == server_.routes.end() ? nullptr : &*found;
  }
  if (lastRoute_) {
    routed_ = &lastRoute_->second;
    routeName_ = lastRoute_->first;
  } else {
    routeName_ = "other";
    if (server_.fallbackRoute) routed_ = &*server_.fallbackRoute;
  }
  BodyLimit limit = BodyLimit::cut(0);
  if (!routed_) {
    pending_ = HttpAnswer::text(404, "404 page not found");
  } else if (!routed_->methods.empty() &&
             std::find(routed_->methods.begin(), routed_->methods.end(), method) ==
                 routed_->methods.end()) {
    pending_ = HttpAnswer::text(405, routed_->methodNotAllowedText);
  } else {
    limit = routed_->body;
  }
  sink_.limit = limit;
  parser_->setSink(&sink_);

  auto length = parser_->content_length();
  if (limit.mode == BodyLimit::Mode::Refuse && length && *length > limit.bytes + kDrainBytes) {
    // Not worth reading: refused at once.
    server_.observed(routeName_, 413);
    refuse(413, "request body too large\n");
    return false;
  }
  bool hasBody = parser_->chunked() || (length && *length > 0);
  sendContinue_ = hasBody && fields_.expectsContinue();
  bodyToEnd_ = !parser_->chunked() && !length && bodyToEndOfStream(method);
  if (bodyToEnd_) keepAlive_ = false;
  parser_->eager(true);
  // What the body can take in memory is held of the budget before a byte
  // of it is read; a body that is only drained holds nothing.
  if (limit.mode == BodyLimit::Mode::Refuse && length && *length > limit.bytes) {
    sink_.discard = true;
  } else if (length) {
    bodyWant_ = static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit.bytes));
  } else if (hasBody || bodyToEnd_) {
    bodyWant_ = limit.bytes;
  }
  if (bodyWant_ != 0) {
    bodyHold_ = server_.takeBody(bodyWant_);
    if (!bodyHold_.held()) {
      phase_ = Phase::BodyWait;
      bodyWaitDeadline_ = Clock::now() + server_.limits.bodyWait;
      server_.waitForBody(shared_from_this());
      return false;
    }
    if (length) sink_.body.reserve(bodyWant_);
  }
  beginBody();
  return true;
}

void HttpServer::Impl::Connection::beginBody() {
  if (sendContinue_) {
    queueWrite("HTTP/1.1 100 Continue\r\n\r\n", {}, [self = shared_from_this()](bool ok) {
      if (!ok) self->close();
    });
  }
  phase_ = bodyToEnd_ ? Phase::ToEnd : Phase::Body;
}

// The budget has room for the body that waits: read it now.
bool HttpServer::Impl::Connection::readBody() {
  if (phase_ != Phase::BodyWait) return true;
  bodyHold_ = server_.takeBody(bodyWant_);
  if (!bodyHold_.held()) return false;
  if (!bodyToEnd_ && !parser_->chunked()) sink_.body.reserve(bodyWant_);
  beginBody();
  // The time it waited does not count against the request.
  readDeadline_ = Clock::now() + kReadTimeout;
  parse();
  return true;
}

void HttpServer::Impl::Connection::takeToEnd() {
  auto data = buffer_.data();
  sink_.add({static_cast<const char*>(data.data()), data.size()});
  buffer_.consume(data.size());
  if (sink_.gaveUp) {
    gaveUp();
    return;
  }
  readMore();
}

// More came than the route's limit and what is drained: a refused body is
// answered 413, a cut one goes to the handler; either way the rest is not
// read and the connection closes after the answer.
void HttpServer::Impl::Connection::gaveUp() {
  keepAlive_ = false;
  if (!pending_ && sink_.limit.mode == BodyLimit::Mode::Refuse) {
    server_.observed(routeName_, 413);
    refuse(413, "request body too large\n");
    return;
  }
  complete();
}

// The whole request is in.
void HttpServer::Impl::Connection::complete() {
  if (pending_) {
    bodyHold_.reset();
    HttpAnswer a = std::move(*pending_);
    pending_.reset();
    server_.observed(routeName_, a.status);
    writeAnswer(std::move(a));
    return;
  }
  if (sink_.over && sink_.limit.mode == BodyLimit::Mode::Refuse) {
    bodyHold_.reset();
    server_.observed(routeName_, 413);
    writeAnswer(HttpAnswer::text(413, "request body too large"));
    return;
  }
  HttpServerRequest req;
  req.method = std::move(parser_->method);
  req.path = std::move(path_);
  req.query = std::move(query_);
  req.headers = fields_.take();
  req.body = std::move(sink_.body);
  req.bodyCut = sink_.over;
  req.remoteAddr = remoteAddr_;
  req.remotePort = remotePort_;
  if (routed_->quick && answeredAtOnce(req)) return;
  auto handed = std::make_shared<HandedRequest>(server_);
  handed->req = std::move(req);
  handed->hold = std::move(bodyHold_);
  phase_ = Phase::Handling;
  // Off the strand, on whichever runner is free (this one, usually), once
  // the route has a turn. The body's share of the budget goes with the
  // request and is given back when the handler is done with it.
  server_.runInTurn(routed_, [self = shared_from_this(), route = routed_, name = routeName_,
                              handed = std::move(handed)]() mutable {
    std::shared_ptr<Flight> flight(handed, &handed->flight);
    self->server_.runHandler(self, *route, name, handed->req, std::move(flight));
    handed->hold.reset();
    // A stream keeps its flight, and with it this allocation, for as long
    // as it runs; the request itself is not kept that long.
    if (handed.use_count() > 1) handed->req = HttpServerRequest{};
  });
}

// The route's first look, on the strand, before the request becomes a
// flight: what it answers holds no handler turn and no thread.
bool HttpServer::Impl::Connection::answeredAtOnce(HttpServerRequest& req) {
  std::optional<HttpAnswer> a;
  try {
    a = routed_->quick(req);
  } catch (...) {
    a = HttpAnswer::text(500, "internal server error");
  }
  if (!a || a->stream) return false;
  bodyHold_.reset();
  // Back before the answer, which may start the next request.
  giveBackFields(std::move(req.headers));
  server_.observed(routeName_, a->status);
  writeAnswer(std::move(*a));
  return true;
}

}  // namespace tolvo::platform
