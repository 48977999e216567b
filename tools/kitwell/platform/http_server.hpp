// An HTTP/1.1 server for exact paths, on an event loop (Asio, with Beast's
// request parser).
//
// Connections are read and written by the loop, one at a time under a
// strand, so an idle kept-alive connection holds no thread. Handlers run on
// the loop's threads outside that strand: a quick one costs no thread
// switch, and when every loop thread has sat in the same handler for a few
// milliseconds another one is started, so a handler that blocks holds up
// only its own connection (and, once handlers have taken every turn that
// HttpServerLimits allows, the requests waiting for one). Stream handlers
// get threads of their own. A route may also answer at once, in the turn
// that read the request, what needs no handler (HttpQuickHandler).
// Routing is exact on the path (the query is not part of it): an unknown
// path answers 404 "404 page not found\n"; a known path with a method its
// route does not accept answers 405 with the route's text. Methods outside
// GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS are refused with 400 before
// routing.
//
// Usage: add routes, bind() (an Error names a taken port), then serve() in
// the thread that owns the server; stopNow() or stopGraceful() from another
// thread make serve() return.
//
// Process-wide side effect: constructing the server sets SIGPIPE to ignored
// for the whole process, so a write to a closed socket or pipe fails with
// EPIPE instead of killing the process (the rest of the program relies on
// it). Child processes must be started with SIGPIPE reset to its default.
// It also fixes malloc's mmap threshold (256 KiB), so that the memory of
// large bodies goes back to the system once they are freed.
#pragma once

#include "platform/errors.hpp"
#include "platform/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::platform {

// What a route does with a request body.
struct BodyLimit {
  enum class Mode {
    Cut,     // keep the first `bytes`, read and drop the rest
    Refuse,  // answer 413 "request body too large\n" when the body is longer
  };
  Mode mode = Mode::Refuse;
  std::size_t bytes = 16 * 1024 * 1024;

  static BodyLimit cut(std::size_t bytes) { return {Mode::Cut, bytes}; }
  static BodyLimit refuse(std::size_t bytes) { return {Mode::Refuse, bytes}; }
};

struct HttpServerRequest {
  std::string method{};
  std::string path{};     // without the query
  std::string query{};    // raw text after "?", empty when none
  HttpHeaders headers{};  // sorted by name
  // Always whole (or cut to its route's limit): a request whose body ends
  // early, is malformed or is refused never reaches a handler.
  std::string body{};
  bool bodyCut = false;      // the body was longer than a Cut limit
  std::string remoteAddr{};  // the peer's IP address as text
  int remotePort = 0;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // True when the peer is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x).
  bool fromLoopback() const;
};

// A stream the handler writes to piece by piece; see HttpAnswer::stream.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Sends one piece at once (one chunk on the wire). False when the client
  // is gone, a write failed or the server is stopping; the stream should end.
  virtual bool write(std::string_view data) = 0;
  // False once the client has gone away or the server is stopping.
  virtual bool open() const = 0;
  // Sleeps up to `d`, returning early (false) when the stream is no longer
  // open; true when the full time passed with the stream open.
  virtual bool wait(std::chrono::milliseconds d) = 0;
};

struct HttpAnswer {
  int status = 200;
  // Sent as Content-Type. Empty means "text/plain; charset=utf-8" for a
  // non-empty body, none for an empty one, "text/event-stream" for a stream.
  std::string contentType{};
  std::string body{};
  HttpHeaders headers{};  // further header fields
  // When set, the answer is streamed: status and headers go out at once
  // (chunked, with "Connection: close"), `body` is ignored, and the function
  // runs on a thread of its own until it returns; then the connection
  // closes.
  std::function<void(HttpStream&)> stream{};

  // A plain-text answer: text/plain; charset=utf-8 with `text` followed by a
  // line break (the form of the refusals).
  static HttpAnswer text(int status, std::string_view text);
  static HttpAnswer empty(int status = 200);
};

using HttpHandler = std::function<HttpAnswer(const HttpServerRequest&)>;
// A first look at a request on the server's own thread, in the turn that
// read it: an answer goes out at once, with no handler turn and no thread
// switch; nullopt hands the request on to the route's handler as it is.
// Every connection waits while it runs, so it must only compute: no
// blocking call, no lock that a handler may hold while it waits, no log
// line. It suits what a route answers without touching anything, such as
// an event that asks for nothing. A stream answer from it is not taken:
// the request goes to the handler.
using HttpQuickHandler = std::function<std::optional<HttpAnswer>(const HttpServerRequest&)>;

// What one client may hold of the server. Past a header limit the request is
// answered 431, past the request time 408, and a connection beyond either
// connection cap is answered 503 and closed; each such connection is closed
// after the answer.
struct HttpServerLimits {
  std::size_t headerBytes = 64 * 1024;  // request line and header fields
  std::size_t headerLines = 100;        // header fields, the request line not counted
  // From the first byte of a request to the last byte of its body.
  std::chrono::milliseconds requestTime = std::chrono::seconds(60);
  std::size_t connections = 256;  // open at once, streams included
  // Open at once from one peer address. Below `connections`, so that one
  // client cannot take them all and a client elsewhere is still served.
  std::size_t connectionsPerAddress = 32;
  // Handlers running at once, each on a thread of its own while it blocks.
  // Beyond it a request waits for a handler to end (it is never refused for
  // it), except that a route with no handler running may always start one:
  // routes whose handlers block cannot hold up another route, such as a
  // quick /healthz. So at most this many plus one per route run at once.
  std::size_t handlerThreads = 64;
  // Bytes of request bodies held at once across all connections, from the
  // end of a request's head until its handler returns. A body is counted at
  // what it can take in memory: its length up to its route's limit, or the
  // whole limit when its length is not given. One that does not fit waits
  // without being read for `bodyWait`, then is answered 503 "server busy"
  // and closed. A body larger than the whole budget goes alone.
  std::size_t bodyBytes = 64 * 1024 * 1024;
  std::chrono::milliseconds bodyWait = std::chrono::seconds(2);
};

struct HttpRoute {
  // Methods the route accepts; empty accepts every method.
  std::vector<std::string> methods{};
  // Sent with 405 to any other method ("method not allowed" by default).
  std::string methodNotAllowedText = "method not allowed";
  BodyLimit body{};
  HttpHandler handler{};
  // Optional; see HttpQuickHandler.
  HttpQuickHandler quick{};
};

class HttpServer {
 public:
  HttpServer();
  // Stops at once and waits for every thread that runs a handler. Handlers
  // may run until then (stopNow() does not wait for them), so whatever they
  // use must outlive the server; serve() must have returned.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds or replaces the route for exactly `path`. Only before serve().
  void route(std::string path, HttpRoute route);
  // Handles every path that no route names exactly, in place of the 404
  // (for paths that carry names or numbers, such as a REST resource). Only
  // before serve().
  void fallback(HttpRoute route);
  // Told of every routed request once its status is known, before the
  // answer is written: the route's path ("other" for the fallback and for
  // unknown paths) and the status. Only before serve().
  void observe(std::function<void(std::string_view route, int status)> observer);
  // Only before serve().
  void setLimits(HttpServerLimits limits);

  // Binds host:port (port 0 picks a free one). The error names the cause,
  // e.g. "listen tcp 0.0.0.0:18081: bind: address already in use".
  Status bind(const std::string& host, int port);
  // The bound port (useful after binding port 0); 0 before bind().
  int port() const;

  // Accepts connections until stopNow() or stopGraceful(); returns success
  // after a stop, an Error when serving could not start or failed.
  Status serve();

  // Closes the listener and every connection, requests in progress
  // included, tells every open stream to end, and does not wait for
  // handlers still running.
  void stopNow();
  // Closes the listener and the idle connections, tells streams to end (they
  // never end by themselves), and waits until the requests in progress have
  // been answered or the grace period is over; true when all ended in time.
  bool stopGraceful(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::platform
