#include "platform/http_server.hpp"

#include "platform/http_client.hpp"
#include "support/raw_http.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace tolvo::platform {
namespace {

using testing::chunkedRequest;
using testing::eventually;
using ::testing::HasSubstr;
using testing::RawConnection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stream that sends "first", waits for the test to let it go on, then
// sends "second" and stays open until the client or the server ends it.
struct SteppedStream {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> ended{0};

  HttpRoute route() {
    return {.handler = [this](const HttpServerRequest&) {
      HttpAnswer a;
      a.headers = {{"Cache-Control", "no-cache"}};
      a.stream = [this](HttpStream& s) {
        ++running;
        s.write("data: first\n\n");
        while (released.wait_for(10ms) != std::future_status::ready && s.open()) {
        }
        s.write("data: second\n\n");
        while (s.wait(1s)) s.write(": \n\n");
        ++ended;
      };
      return a;
    }};
  }
};

struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string body;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start() {
    auto bound = server_.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    serving_ = std::thread([this] {
      serveResult_ = server_.serve();
      served_ = true;
    });
  }
  void TearDown() override {
    server_.stopNow();
    if (serving_.joinable()) serving_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  // Sends each case (a small JSON body with methods that carry one) and
  // checks the status and body of the answer.
  void expectAnswers(std::initializer_list<RouteCase> cases) {
    for (const RouteCase& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      bool noBody = c.method == "GET" || c.method == "HEAD" || c.method == "OPTIONS";
      auto r = send(c.method, c.path, noBody ? "" : "{}");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
  Result<HttpResponse> send(std::string method, std::string_view path, std::string body = {}) {
    return httpSend(
        {.method = std::move(method), .url = url(path), .body = std::move(body), .timeout = 5s});
  }

  // Handlers may run until the server is destroyed: what they use is
  // declared before it, so it outlives them.
  SteppedStream events_;
  HttpServer server_;
  std::thread serving_;
  Status serveResult_;
  std::atomic<bool> served_{false};
};

HttpAnswer echoBody(const HttpServerRequest& r) {
  return {.contentType = "application/json",
          .body = r.method + " " + r.body + (r.bodyCut ? " (cut)" : "") + " q=" + r.query};
}

TEST_F(HttpServerTest, RoutesExactPathsOnly) {
  server_.route("/slots", {.methods = {"GET"}, .handler = echoBody});
  server_.route("/wakeup", {.methods = {"POST"}, .handler = echoBody});
  server_.route("/healthz", {.handler = echoBody});  // any method
  start();

  expectAnswers({
      {"GET", "/slots", 200, "GET  q="},
      {"GET", "/slots?x=1", 200, "GET  q=x=1"},
      // The path is matched decoded, the query handed over as it came.
      {"GET", "/sl%6Fts?a%20b", 200, "GET  q=a%20b"},
      {"GET", "/slots%2", 404, "404 page not found\n"},
      {"POST", "/slots", 405, "method not allowed\n"},
      {"HEAD", "/slots", 405, ""},
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/wakeup", 200, "POST {} q="},
      {"DELETE", "/healthz", 200, "DELETE {} q="},
      {"OPTIONS", "/healthz", 200, "OPTIONS  q="},
      {"GET", "/slots/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"POST", "/nowhere", 404, "404 page not found\n"},
  });
  // The handler's type, and the plain-text form of the refusals.
  auto ok = send("GET", "/slots");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->header("Content-Type"), "application/json");
  auto missing = send("GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=utf-8");
}

// The head of an answer byte for byte: the status line (with "Unknown" for
// a code without a reason phrase), the handler's own fields (one that could
// end the head early is dropped), the type, the length (none for 1xx, 204
// and 304) and the Connection field where the client needs one.
TEST_F(HttpServerTest, AnswerHeadsAreWrittenExactly) {
  auto plain = [](const HttpServerRequest&) { return HttpAnswer::text(200, "hi"); };
  server_.route("/plain", {.handler = plain});
  server_.route("/custom", {.handler = [](const HttpServerRequest&) {
                  return HttpAnswer{.status = 299,
                                    .contentType = "application/json",
                                    .body = "{}",
                                    .headers = {{"X-Tag", "a"}, {"X-Bad", "x\r\nInjected: y"}}};
                }});
  server_.route("/gone",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(204); }});
  server_.route("/nothing",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(200); }});
  start();
  const std::string plainHead =
      "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: 3\r\n";
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /plain HTTP/1.1\r\nHost: h\r\n\r\n", plainHead + "\r\nhi\n"},
      {"HEAD /plain HTTP/1.1\r\nHost: h\r\n\r\n", plainHead + "\r\n"},
      {"GET /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       plainHead + "Connection: close\r\n\r\nhi\n"},
      {"GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       plainHead + "Connection: keep-alive\r\n\r\nhi\n"},
      {"GET /plain HTTP/1.0\r\n\r\n", plainHead + "Connection: close\r\n\r\nhi\n"},
      {"GET /custom HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 299 Unknown\r\nX-Tag: a\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"GET /gone HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.send(c.request));
    EXPECT_TRUE(conn.readUntil(c.answer, 5s)) << conn.received();
    // Nothing more follows on a connection kept alive, and a closing one ends.
    conn.readUntilClosed(100ms);
    EXPECT_EQ(conn.received(), c.answer);
  }
}

// An answer larger than the socket takes at once goes out whole and in
// order while the client waits before reading, and the request that came
// behind it on the same connection is answered after it.
TEST_F(HttpServerTest, LargeAnswerArrivesWholeWhenTheSocketFills) {
  std::string big;
  for (int i = 0; big.size() < 8 * 1024 * 1024; ++i) big += fmt::format("{:07}\n", i);
  server_.route("/big",
                {.handler = [&big](const HttpServerRequest&) { return HttpAnswer{.body = big}; }});
  server_.route("/small",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(204); }});
  start();
  RawConnection conn(server_.port());
  ASSERT_TRUE(
      conn.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"
                "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the server fills the socket meanwhile
  ASSERT_TRUE(conn.readUntilClosed(10s));
  const std::string expected =
      fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
          "\r\n",
          big.size()) +
      big + "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(conn.received() == expected) << conn.received().size() << " bytes received";
}

// Handlers look fields up by name in any case, and see them sorted so:
// fields of one name stay in the order they came, however many there are.
TEST_F(HttpServerTest, HandlerSeesFieldsSortedByNameInAnyCase) {
  server_.route("/fields", {.handler = [](const HttpServerRequest& r) {
                  std::string seen;
                  for (const auto& [name, value] : r.headers) seen += name + "=" + value + " ";
                  return HttpAnswer::text(200, seen + "| " + r.header("X-B"));
                }});
  start();
  struct Case {
    std::string name;
    std::string fields;
    std::string seen;
  };
  std::string many;
  std::string manySorted;
  for (int i = 39; i >= 0; --i) many += fmt::format("f{:02}: {}\r\nF{:02}: {}\r\n", i, i, i, -i);
  for (int i = 0; i < 40; ++i) manySorted += fmt::format("f{:02}={} F{:02}={} ", i, i, i, -i);
  const Case cases[] = {
      {"a few", "x-b: 1\r\nHost: h\r\nX-a: 2\r\nx-B: 3\r\naccept: 4\r\n_: 5\r\nZ: 6\r\n",
       "_=5 accept=4 Connection=close Host=h X-a=2 x-b=1 x-B=3 Z=6 | 1"},
      {"eighty", "Host: h\r\n" + many + "X-B: last\r\n",
       "Connection=close " + manySorted + "Host=h X-B=last | last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.send("GET /fields HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n"));
    EXPECT_TRUE(conn.readUntilClosed(5s));
    EXPECT_THAT(conn.received(), HasSubstr("\r\n\r\n" + c.seen + "\n"));
  }
}

// A kept-alive connection reads each request's fields into the room the
// last one left: every request must see its own fields and no others, sorted,
// and only a request that asks for it gets "100 Continue".
TEST_F(HttpServerTest, EachRequestOnAConnectionSeesOnlyItsOwnFields) {
  server_.route("/fields", {.handler = [](const HttpServerRequest& r) {
                  std::string seen;
                  for (const auto& [name, value] : r.headers) seen += name + "=" + value + " ";
                  return HttpAnswer::text(200, seen + "| " + r.body);
                }});
  start();
  struct Step {
    std::string name;
    std::string sent;                // one request, or two sent at once
    std::vector<std::string> seens;  // what each request's handler saw
    bool continued;                  // "100 Continue" came first
  };
  auto post = [](const std::string& fields, const std::string& body) {
    return "POST /fields HTTP/1.1\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const Step steps[] = {
      {"names alike in their first eight bytes",
       post("Host: h\r\ncontent-TYPE: a\r\nX-Expect: 100-continue\r\nCONTENT-type: b\r\n"
            "Content-: c\r\nContent: d\r\nzz: e\r\n",
            "hi"),
       {"Content=d Content-=c Content-Length=2 content-TYPE=a CONTENT-type=b Host=h "
        "X-Expect=100-continue zz=e | hi"},
       false},
      // Values that outgrow the room the last request left, a little and a lot.
      {"fewer fields, longer values",
       "GET /fields HTTP/1.1\r\nHost: " + std::string(20, 'h') +
           "\r\nX-Long: " + std::string(300, 'x') + "\r\n\r\n",
       {"Host=" + std::string(20, 'h') + " X-Long=" + std::string(300, 'x') + " | "},
       false},
      {"asks to continue",
       post("EXPECT: 100-Continue\r\nHost: h\r\n", "ok"),
       {"Content-Length=2 EXPECT=100-Continue Host=h | ok"},
       true},
      {"does not ask again", post("Host: h\r\n", "no"), {"Content-Length=2 Host=h | no"}, false},
      {"two at once",
       "GET /fields HTTP/1.1\r\nB: 2\r\nA: 1\r\n\r\nGET /fields HTTP/1.1\r\nC: 3\r\n\r\n",
       {"A=1 B=2 | ", "C=3 | "},
       false},
  };
  RawConnection conn(server_.port());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::size_t before = conn.received().size();
    ASSERT_TRUE(conn.send(step.sent));
    std::string expected;
    for (const std::string& seen : step.seens) expected += seen + "\n";
    ASSERT_TRUE(conn.readUntil(step.seens.back() + "\n")) << conn.received();
    std::string answers = conn.received().substr(before);
    std::size_t continues = 0;
    for (std::size_t at = answers.find("100 Continue"); at != std::string::npos;
         at = answers.find("100 Continue", at + 1)) {
      ++continues;
    }
    EXPECT_EQ(continues, step.continued ? 1U : 0U) << answers;
    if (step.continued) {
      EXPECT_TRUE(answers.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"))
          << answers;
    }
    // The bodies of the 200 answers, one after the other.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    std::string bodies;
    for (std::size_t at = answers.find(ok); at != std::string::npos;) {
      std::size_t next = answers.find(ok, at + 1);
      std::size_t body = answers.find("\r\n\r\n", at) + 4;
      bodies += answers.substr(body, next == std::string::npos ? next : next - body);
      at = next;
    }
    EXPECT_EQ(bodies, expected);
  }
}

TEST_F(HttpServerTest, RouteSuppliesItsOwn405Text) {
  server_.route("/queue",
                {.methods = {"GET"}, .methodNotAllowedText = "only GET here", .handler = echoBody});
  start();
  auto r = send("PUT", "/queue", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "only GET here\n");
}

TEST_F(HttpServerTest, FallbackTakesOnlyPathsNoRouteNames) {
  server_.route("/slots", {.methods = {"GET"}, .handler = echoBody});
  server_.fallback({.methods = {"GET", "POST"}, .handler = [](const HttpServerRequest& r) {
                      return HttpAnswer::text(200, "fallback " + r.method + " " + r.path);
                    }});
  start();
  expectAnswers({
      {"GET", "/slots", 200, "GET  q="},
      {"POST", "/slots", 405, "method not allowed\n"},
      {"GET", "/api/v1/repos/a/b/issues/7/comments", 200,
       "fallback GET /api/v1/repos/a/b/issues/7/comments\n"},
      {"POST", "/", 200, "fallback POST /\n"},
      {"DELETE", "/x", 405, "method not allowed\n"},
  });
}

TEST_F(HttpServerTest, CutLimitKeepsTheFirstBytesOfAnyBody) {
  server_.route("/wakeup", {.methods = {"POST"}, .body = BodyLimit::cut(8), .handler = echoBody});
  start();

  auto whole = send("POST", "/wakeup", "12345678");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "POST 12345678 q=");
  auto longer = send("POST", "/wakeup", "123456789abcdef");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->body, "POST 12345678 (cut) q=");

  // Chunked, then a second request on the same connection: the dropped rest
  // must not be taken for the next request.
  RawConnection c(server_.port());
  c.send(chunkedRequest("POST", "/wakeup", {"1234", "5678", "9abc", "def"}));
  ASSERT_TRUE(c.readUntil("POST 12345678 (cut) q=")) << c.received();
  c.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readUntil("404 page not found")) << c.received();
}

TEST_F(HttpServerTest, RefuseLimitAnswers413WithoutCallingTheHandler) {
  std::atomic<int> calls{0};
  server_.route("/wakeup", {.methods = {"POST"},
                            .body = BodyLimit::refuse(16),
                            .handler = [&](const HttpServerRequest& r) {
                              ++calls;
                              return echoBody(r);
                            }});
  start();

  auto atLimit = send("POST", "/wakeup", std::string(16, 'a'));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 200);
  EXPECT_EQ(calls, 1);

  auto over = send("POST", "/wakeup", std::string(17, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");

  RawConnection c(server_.port());
  c.send(chunkedRequest("POST", "/wakeup", {std::string(10, 'a'), std::string(10, 'b')}));
  ASSERT_TRUE(c.readUntil("request body too large")) << c.received();
  EXPECT_THAT(c.received(), HasSubstr("HTTP/1.1 413"));

  // Far beyond anything the server drains, chunked or without any framing
  // (read to the end of the stream): refused, and the server goes on.
  std::string huge(3 * 1024 * 1024, 'z');
  RawConnection big(server_.port());
  big.send(chunkedRequest("POST", "/wakeup", {huge}));
  EXPECT_TRUE(big.readUntil("HTTP/1.1 413")) << big.received().substr(0, 200);
  RawConnection unframed(server_.port());
  unframed.send("POST /wakeup HTTP/1.1\r\nHost: x\r\n\r\n" + huge);
  EXPECT_TRUE(unframed.readUntil("HTTP/1.1 413")) << unframed.received().substr(0, 200);
  EXPECT_EQ(calls, 1);
  auto after = send("POST", "/wakeup", "ok");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, RequestCutShortNeverReachesTheHandler) {
  std::atomic<int> calls{0};
  server_.route(
      "/wakeup",
      {.methods = {"POST"}, .body = BodyLimit::cut(8), .handler = [&](const HttpServerRequest& r) {
         ++calls;
         return echoBody(r);
       }});
  start();
  // Each client stops part way through its body and says it sends no more.
  // A handler would see a body that never arrived whole, so the server
  // closes without one and without an answer.
  const std::string head = "POST /wakeup HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"short of its length", head + "Content-Length: 40\r\n\r\n0123456789"},
      {"short of its length, past the cut",
       head + "Content-Length: 40\r\n\r\n" + std::string(20, 'a')},
      {"inside a chunk", chunked + "10\r\n01234"},
      {"before the last chunk", chunked + "4\r\nabcd\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawConnection c(server_.port());
    c.send(request);
    c.finishSending();
    EXPECT_TRUE(c.readUntilClosed(3s));
    EXPECT_EQ(c.received(), "");
  }
  EXPECT_EQ(calls, 0);

  // Where the end of the stream is the end of the body (no framing), the
  // same hang-up delivers it.
  RawConnection unframed(server_.port());
  unframed.send(head + "\r\n0123456789");
  unframed.finishSending();
  EXPECT_TRUE(unframed.readUntil("POST 01234567 (cut) q=")) << unframed.received();
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpServerTest, TakenPortIsAnErrorNamingTheCause) {
  start();
  HttpServer second;
  auto r = second.bind("127.0.0.1", server_.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp 127.0.0.1:" + std::to_string(server_.port()) +
                                     ": bind: address already in use");
}

TEST_F(HttpServerTest, HandlerSeesThePeerAddress) {
  server_.route("/pending", {.handler = [](const HttpServerRequest& r) {
                  return HttpAnswer::text(r.fromLoopback() ? 200 : 403, r.remoteAddr);
                }});
  start();
  auto r = send("GET", "/pending");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "127.0.0.1\n");
}

TEST(HttpServerRequest, FromLoopback) {
  for (auto [addr, loopback] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                                         {"127.200.3.4", true},
                                                                         {"::1", true},
                                                                         {"::ffff:127.0.0.1", true},
                                                                         {"10.0.0.1", false},
                                                                         {"192.168.1.127", false},
                                                                         {"::ffff:10.0.0.1", false},
                                                                         {"fe80::1", false},
                                                                         {"", false},
                                                                         {"localhost", false}}) {
    HttpServerRequest r;
    r.remoteAddr = addr;
    EXPECT_EQ(r.fromLoopback(), loopback) << addr;
  }
}

TEST_F(HttpServerTest, ExceptionInHandlerIs500WithoutItsText) {
  server_.route("/boom", {.handler = [](const HttpServerRequest&) -> HttpAnswer {
                  throw std::runtime_error("secret\r\nX-Leak: yes");
                }});
  start();
  RawConnection c(server_.port());
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readUntil("internal server error\n")) << c.received();
  EXPECT_THAT(c.received(), HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(c.received(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(HttpServerTest, StreamReachesTheClientPieceByPiece) {
  server_.route("/thoughts", events_.route());
  server_.route("/healthz",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(); }});
  start();

  RawConnection c(server_.port());
  c.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readUntil("data: first\n\n")) << c.received();
  EXPECT_THAT(c.received(), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(c.received(), HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(c.received(), HasSubstr("Cache-Control: no-cache"));
  EXPECT_THAT(c.received(), ::testing::Not(HasSubstr("second")));

  // Other requests are served while the stream is open.
  auto health = send("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  events_.release.set_value();
  EXPECT_TRUE(c.readUntil("data: second\n\n")) << c.received();
}

// The body of a chunked answer, or "" (and a failure) when its framing is
// broken.
std::string dechunk(std::string_view raw) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return {};
  std::string body;
  std::size_t at = headEnd + 4;
  while (true) {
    const auto lineEnd = raw.find("\r\n", at);
    if (lineEnd == std::string_view::npos) {
      ADD_FAILURE() << "unterminated chunk size line";
      return {};
    }
    const std::size_t size = std::stoul(std::string(raw.substr(at, lineEnd - at)), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) return body;
    if (raw.size() < at + size + 2 || raw.substr(at + size, 2) != "\r\n") {
      ADD_FAILURE() << "short chunk";
      return {};
    }
    body.append(raw.substr(at, size));
    at += size + 2;
  }
}

// The stream's thread sends each piece itself once the head is out; a piece
// the socket cannot take at once goes on through the loop. A client that
// reads late fills the socket, and gets every byte in order all the same.
TEST_F(HttpServerTest, StreamPiecesArriveWholeAndInOrderWhenTheSocketFills) {
  constexpr int kPieces = 256;
  const auto piece = [](int i) {
    return fmt::format("{:05}", i) + std::string(64 * 1024, 'a' + i % 26);
  };
  std::atomic<int> written{0};
  server_.route("/big", {.handler = [&](const HttpServerRequest&) {
                  HttpAnswer a;
                  a.stream = [&](HttpStream& s) {
                    for (int i = 0; i < kPieces && s.write(piece(i)); ++i) ++written;
                  };
                  return a;
                }});
  start();

  RawConnection c(server_.port());
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Not read yet: the writer runs until the socket is full.
  ASSERT_TRUE(eventually([&] { return written > 0; }, 3s));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(written, kPieces) << "16 MiB went out without the client reading";
  ASSERT_TRUE(c.readUntilClosed(20s));
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected += piece(i);
  const std::string body = dechunk(c.received());
  EXPECT_EQ(body.size(), expected.size());
  EXPECT_TRUE(body == expected) << "pieces lost, repeated or out of order";
  EXPECT_EQ(written, kPieces);
}

// Each piece is one chunk whose size line is written in hex: sizes on both
// sides of every digit boundary the pieces reach.
TEST_F(HttpServerTest, StreamPiecesAreFramedForEverySize) {
  const std::vector<std::size_t> sizes = {1, 9, 10, 15, 16, 17, 255, 256, 4095, 4096, 65535, 65536};
  const auto piece = [](std::size_t n, std::size_t i) { return std::string(n, 'a' + i % 26); };
  server_.route("/sized", {.handler = [&](const HttpServerRequest&) {
                  HttpAnswer a;
                  a.stream = [&](HttpStream& s) {
                    for (std::size_t i = 0; i < sizes.size() && s.write(piece(sizes[i], i)); ++i) {
                    }
                  };
                  return a;
                }});
  start();

  RawConnection c(server_.port());
  c.send("GET /sized HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readUntilClosed(10s));
  const std::string raw = c.received();
  std::string expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    expected += piece(sizes[i], i);
    const std::string framed = fmt::format("\r\n{:x}\r\n{}\r\n", sizes[i], piece(sizes[i], i));
    EXPECT_NE(raw.find(framed), std::string::npos) << "piece of " << sizes[i];
  }
  EXPECT_TRUE(dechunk(raw) == expected);
}

TEST_F(HttpServerTest, ManyOpenStreamsDoNotStarveShortRequests) {
  server_.route("/thoughts", events_.route());
  server_.route("/healthz",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(); }});
  start();

  std::vector<std::unique_ptr<RawConnection>> viewers;
  for (int i = 0; i < 12; ++i) {
    viewers.push_back(std::make_unique<RawConnection>(server_.port()));
    viewers.back()->send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& v : viewers) ASSERT_TRUE(v->readUntil("data: first")) << v->received();
  EXPECT_EQ(events_.running, 12);

  for (int i = 0; i < 5; ++i) {
    // A starved request would run into its 5-second limit.
    auto r = send("GET", "/healthz");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  events_.release.set_value();
}

TEST_F(HttpServerTest, ClientGoingAwayEndsTheStream) {
  server_.route("/thoughts", events_.route());
  start();
  {
    RawConnection c(server_.port());
    c.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.readUntil("data: first"));
  }
  events_.release.set_value();
  EXPECT_TRUE(eventually([&] { return events_.ended == 1; }, 3s));
}

TEST_F(HttpServerTest, StopNowWithAnOpenStreamReturnsPromptly) {
  server_.route("/thoughts", events_.route());
  server_.route("/healthz",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(); }});
  start();
  // An idle kept-alive connection must not hold the stop up either.
  RawConnection idle(server_.port());
  idle.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readUntil("Content-Length: 0"));
  RawConnection c(server_.port());
  c.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readUntil("data: first"));
  events_.release.set_value();
  ASSERT_TRUE(c.readUntil("data: second"));

  auto started = Clock::now();
  server_.stopNow();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE(eventually([&] { return served_.load(); }, 3s));
  EXPECT_TRUE(serveResult_) << serveResult_.error().message();
  EXPECT_TRUE(eventually([&] { return events_.ended == 1; }, 3s));
  EXPECT_TRUE(c.readUntilClosed(2s));
  EXPECT_TRUE(idle.readUntilClosed(2s));
  // The port is free again at once.
  HttpServer next;
  EXPECT_TRUE(next.bind("127.0.0.1", server_.port()));
}

TEST_F(HttpServerTest, GracefulStopWaitsForRequestsInFlightUpToTheDeadline) {
  // Shared with the handlers, which may outlive this function on a failure.
  struct State {
    std::atomic<int> entered{0};
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
  };
  auto state = std::make_shared<State>();
  server_.route("/quick", {.handler = [state](const HttpServerRequest&) {
                  ++state->entered;
                  std::this_thread::sleep_for(300ms);
                  return HttpAnswer::text(200, "done");
                }});
  server_.route("/stuck", {.handler = [state](const HttpServerRequest&) {
                  ++state->entered;
                  state->unblocked.wait_for(20s);
                  return HttpAnswer::text(200, "released");
                }});
  start();

  auto quick = std::async(std::launch::async, [&] { return send("GET", "/quick"); });
  auto stuck = std::async(std::launch::async,
                          [&] { return httpSend({.url = url("/stuck"), .timeout = 30s}); });
  ASSERT_TRUE(eventually([&] { return state->entered == 2; }, 10s));

  // The quick request finishes within the grace period; the stuck one is
  // still running when the grace period ends, and the stop gives up on it.
  auto started = Clock::now();
  EXPECT_FALSE(server_.stopGraceful(1s));
  EXPECT_GE(Clock::now() - started, 900ms);
  auto q = quick.get();
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->body, "done\n");
  // New connections are refused once stopping began.
  EXPECT_FALSE(send("GET", "/quick"));

  state->unblock.set_value();
  auto s = stuck.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->body, "released\n");
}

TEST_F(HttpServerTest, GracefulStopReturnsAsSoonAsRequestsFinish) {
  std::atomic<int> entered{0};
  server_.route("/slow", {.handler = [&](const HttpServerRequest&) {
                  ++entered;
                  std::this_thread::sleep_for(200ms);
                  return HttpAnswer::empty();
                }});
  start();
  // Idle kept-alive connections are closed, not waited for.
  RawConnection idle(server_.port());
  idle.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readUntil("Content-Length: 0"));
  entered = 0;
  auto inFlight = std::async(std::launch::async, [&] { return send("GET", "/slow"); });
  ASSERT_TRUE(eventually([&] { return entered == 1; }, 3s));
  auto started = Clock::now();
  EXPECT_TRUE(server_.stopGraceful(10s));
  EXPECT_LT(Clock::now() - started, 3s);  // idle ones would hold it up for 5s
  EXPECT_TRUE(idle.readUntilClosed(1s));
  auto r = inFlight.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

std::string requestWithHeaders(std::size_t count, std::size_t valueBytes) {
  std::string r = "GET /a HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t i = 1; i < count; ++i) {
    r += fmt::format("X-Filler-{}: {}\r\n", i, std::string(valueBytes, 'v'));
  }
  return r + "Connection: close\r\n\r\n";
}

TEST_F(HttpServerTest, HeadersPastTheirLimitsAre431) {
  server_.route("/a",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::text(200, "a"); }});
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // Host plus the fillers make `count` fields; Connection is one more.
  const Case cases[] = {
      {"99 fields", requestWithHeaders(99, 10), "HTTP/1.1 200"},
      {"101 fields", requestWithHeaders(101, 10), "HTTP/1.1 431"},
      {"100,000 fields", requestWithHeaders(100000, 10), "HTTP/1.1 431"},
      {"60 KiB in 10 fields", requestWithHeaders(10, 6000), "HTTP/1.1 200"},
      {"80 KiB in 10 fields", requestWithHeaders(10, 8000), "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_.port());
    conn.send(c.request);  // may fail part way once the server has answered
    EXPECT_TRUE(conn.readUntilClosed(5s));
    EXPECT_THAT(conn.received(), ::testing::StartsWith(c.status));
  }
  auto after = send("GET", "/a");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, RequestSentTooSlowlyIs408) {
  std::atomic<int> handled{0};
  server_.route("/a", {.handler = [&](const HttpServerRequest& r) {
                  ++handled;
                  return HttpAnswer::text(200, r.body);
                }});
  server_.setLimits({.requestTime = 1s});
  start();
  // Each read is prompt (well inside the read time limit); only the whole
  // request is too slow. One request trickles its head, one its body.
  const std::string heads[] = {"GET /a HTTP/1.1\r\nHost: x\r\n",
                               "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"};
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    RawConnection conn(server_.port());
    auto begun = Clock::now();
    conn.send(head);
    for (int i = 0; i < 15 && !conn.readUntil("\r\n\r\n", 200ms); ++i) conn.send("X");
    EXPECT_TRUE(conn.readUntilClosed(3s));
    EXPECT_THAT(conn.received(), ::testing::StartsWith("HTTP/1.1 408"));
    EXPECT_LT(Clock::now() - begun, 2500ms);
  }
  // A prompt request on a fresh connection is served as before.
  auto r = send("POST", "/a", "hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello\n");
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAre503UntilOneCloses) {
  server_.route("/a",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::text(200, "a"); }});
  server_.setLimits({.connections = 2});
  start();
  auto first = std::make_unique<RawConnection>(server_.port());
  RawConnection second(server_.port());
  // Both hold a thread: a request half sent on each.
  first->send("GET /a HTTP/1.1\r\n");
  second.send("GET /a HTTP/1.1\r\n");
  RawConnection third(server_.port());
  third.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(third.readUntilClosed(3s));
  EXPECT_THAT(third.received(), ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(third.received(), HasSubstr("too many connections\n"));

  first.reset();
  EXPECT_TRUE(eventually(
      [&] {
        auto r = send("GET", "/a");
        return r && r->status == 200;
      },
      3s));
}

TEST_F(HttpServerTest, OneAddressCannotTakeEveryConnection) {
  server_.route("/a",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::text(200, "a"); }});
  server_.setLimits({.connections = 8, .connectionsPerAddress = 2});
  start();
  // 127.0.0.1 holds its two with requests half sent.
  auto first = std::make_unique<RawConnection>(server_.port());
  RawConnection second(server_.port());
  first->send("GET /a HTTP/1.1\r\n");
  second.send("GET /a HTTP/1.1\r\n");
  for (int i = 0; i < 3; ++i) {
    RawConnection more(server_.port());
    more.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(more.readUntilClosed(3s));
    EXPECT_THAT(more.received(), ::testing::StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(more.received(), HasSubstr("too many connections from your address\n"));
  }
  // Another address is served meanwhile, twice over on its own connections.
  RawConnection other(server_.port(), "127.0.0.2");
  RawConnection otherToo(server_.port(), "127.0.0.2");
  for (RawConnection* c : {&other, &otherToo}) {
    c->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c->readUntil("\r\n\r\na\n")) << c->received();
    EXPECT_THAT(c->received(), ::testing::StartsWith("HTTP/1.1 200"));
  }
  // A connection that closes gives its address room again; the refused
  // ones never held any.
  first.reset();
  EXPECT_TRUE(eventually(
      [&] {
        auto r = send("GET", "/a");
        return r && r->status == 200;
      },
      3s));
}

TEST_F(HttpServerTest, HandlersBeyondTheThreadLimitWaitTheirTurn) {
  struct Slow {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  } slow;
  server_.route("/slow", {.handler = [&slow](const HttpServerRequest&) {
                  int now = ++slow.running;
                  int seen = slow.most;
                  while (now > seen && !slow.most.compare_exchange_weak(seen, now)) {
                  }
                  ++slow.entered;
                  slow.released.wait_for(10s);
                  --slow.running;
                  return HttpAnswer::text(200, "slow");
                }});
  server_.route("/healthz",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(); }});
  server_.setLimits({.handlerThreads = 2});
  start();

  std::vector<std::unique_ptr<RawConnection>> blocked;
  for (int i = 0; i < 5; ++i) {
    blocked.push_back(std::make_unique<RawConnection>(server_.port()));
    blocked.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return slow.entered == 2; }, 3s));
  // The others wait, unanswered, while a route with nothing running is
  // still served at once.
  for (int i = 0; i < 5; ++i) {
    auto begun = Clock::now();
    auto r = send("GET", "/healthz");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - begun, 500ms);
  }
  EXPECT_EQ(slow.entered, 2);
  EXPECT_FALSE(blocked.back()->readUntil("HTTP/1.1", 100ms)) << blocked.back()->received();

  // None is refused or lost: each gets its turn once the first ones end.
  slow.release.set_value();
  for (auto& c : blocked) EXPECT_TRUE(c->readUntil("slow\n")) << c->received();
  EXPECT_EQ(slow.entered, 5);
  EXPECT_EQ(slow.most, 2);
}

// A route's quick look answers in the turn that read the request: even
// while its handler holds the only turn, on a kept-alive connection with
// the next request already sent, counted by the observer like any answer.
// What it passes on reaches the handler whole; a stream answer from it is
// not taken, and an exception is a 500.
TEST_F(HttpServerTest, QuickHandlerAnswersAtOnceOrHandsTheRequestOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled{0};
  std::mutex seenMu;
  std::vector<std::string> seen;
  HttpRoute route{.methods = {"POST"}};
  route.quick = [](const HttpServerRequest& r) -> std::optional<HttpAnswer> {
    if (r.body == "nothing") return HttpAnswer::text(202, "quick " + r.query);
    if (r.body == "boom") throw std::runtime_error("secret");
    if (r.body == "stream") {
      HttpAnswer a;
      a.stream = [](HttpStream& s) { s.write("data: never\n\n"); };
      return a;
    }
    return std::nullopt;
  };
  route.handler = [&](const HttpServerRequest& r) {
    ++handled;
    if (r.body == "slow") released.wait_for(10s);
    return HttpAnswer::text(
        200, r.method + " " + r.path + " " + r.query + " " + r.header("X-Tag") + " " + r.body);
  };
  server_.route("/event", std::move(route));
  server_.observe([&](std::string_view name, int status) {
    std::lock_guard lock(seenMu);
    seen.push_back(fmt::format("{} {}", name, status));
  });
  server_.setLimits({.handlerThreads = 1});
  start();

  auto post = [](std::string_view query, std::string_view body) {
    return fmt::format(
        "POST /event{} HTTP/1.1\r\nHost: x\r\nX-Tag: t\r\nContent-Length: {}\r\n\r\n{}", query,
        body.size(), body);
  };
  RawConnection slow(server_.port());
  slow.send(post("", "slow"));
  ASSERT_TRUE(eventually([&] { return handled == 1; }, 3s));
  RawConnection waiting(server_.port());
  waiting.send(post("?w=1", "hand on"));

  RawConnection quick(server_.port());
  auto begun = Clock::now();
  quick.send(post("?n=1", "nothing") + post("?n=2", "nothing"));
  ASSERT_TRUE(quick.readUntil("quick n=2\n", 2s)) << quick.received();
  EXPECT_LT(Clock::now() - begun, 500ms);
  EXPECT_THAT(quick.received(), HasSubstr("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_THAT(quick.received(), HasSubstr("quick n=1\n"));
  quick.send(post("", "boom"));
  ASSERT_TRUE(quick.readUntil("internal server error\n", 2s)) << quick.received();
  EXPECT_THAT(quick.received(), ::testing::Not(HasSubstr("secret")));
  // Neither the quick answers nor the 500 took a turn: the handlers that
  // ran are the slow one alone, and the one passed on still waits.
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(waiting.readUntil("HTTP/1.1", 100ms)) << waiting.received();

  release.set_value();
  EXPECT_TRUE(slow.readUntil("POST /event  t slow\n")) << slow.received();
  EXPECT_TRUE(waiting.readUntil("POST /event w=1 t hand on\n")) << waiting.received();
  RawConnection streamed(server_.port());
  streamed.send(post("?s=1", "stream"));
  EXPECT_TRUE(streamed.readUntil("POST /event s=1 t stream\n")) << streamed.received();
  EXPECT_THAT(streamed.received(), ::testing::Not(HasSubstr("never")));
  EXPECT_EQ(handled, 3);

  std::lock_guard lock(seenMu);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("/event 202", "/event 202", "/event 500",
                                                    "/event 200", "/event 200", "/event 200"));
}

TEST_F(HttpServerTest, BodiesBeyondTheBudgetWaitForRoomOr503) {
  struct Held {
    std::atomic<int> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto held = std::make_shared<std::atomic<std::shared_ptr<Held>>>(std::make_shared<Held>());
  server_.route("/upload", {.body = BodyLimit::refuse(2 * 1024 * 1024),
                            .handler = [held](const HttpServerRequest& r) {
                              std::shared_ptr<Held> h = held->load();
                              ++h->entered;
                              h->released.wait_for(10s);
                              return HttpAnswer::text(200, std::to_string(r.body.size()));
                            }});
  server_.setLimits({.bodyBytes = 1024 * 1024, .bodyWait = 1500ms});
  start();
  auto post = [](std::size_t bytes) {
    return fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", bytes,
                       std::string(bytes, 'b'));
  };
  constexpr std::size_t kBody = 700 * 1024;

  // The second body fits once the first handler lets go of its request.
  {
    auto h = std::make_shared<Held>();
    held->store(h);
    RawConnection a(server_.port());
    RawConnection b(server_.port());
    a.send(post(kBody));
    ASSERT_TRUE(eventually([&] { return h->entered == 1; }, 3s));
    std::thread sender([&] { b.send(post(kBody)); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h->entered, 1);  // not read, so not handled
    h->release.set_value();
    EXPECT_TRUE(a.readUntil("\r\n\r\n716800\n")) << a.received();
    EXPECT_TRUE(b.readUntil("\r\n\r\n716800\n")) << b.received();
    sender.join();
  }
  // No room comes in time: 503, and the handler never sees it.
  {
    auto h = std::make_shared<Held>();
    held->store(h);
    RawConnection a(server_.port());
    RawConnection b(server_.port());
    a.send(post(kBody));
    ASSERT_TRUE(eventually([&] { return h->entered == 1; }, 3s));
    auto begun = Clock::now();
    std::thread sender([&] { b.send(post(kBody)); });
    EXPECT_TRUE(b.readUntil("server busy\n", 5s)) << b.received();
    EXPECT_THAT(b.received(), ::testing::StartsWith("HTTP/1.1 503"));
    EXPECT_GE(Clock::now() - begun, 1s);
    EXPECT_EQ(h->entered, 1);
    h->release.set_value();
    EXPECT_TRUE(a.readUntil("716800\n")) << a.received();
    b.close();
    sender.join();
  }
  // A body larger than the whole budget is served when it is alone.
  {
    auto h = std::make_shared<Held>();
    h->release.set_value();
    held->store(h);
    RawConnection c(server_.port());
    c.send(post(1536 * 1024));
    EXPECT_TRUE(c.readUntil("\r\n\r\n1572864\n")) << c.received();
  }
}

// Threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

TEST_F(HttpServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  // More handlers block at once than the server keeps threads for at first.
  struct State {
    std::atomic<int> entered{0};
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
  };
  auto state = std::make_shared<std::atomic<std::shared_ptr<State>>>(std::make_shared<State>());
  server_.route("/slow", {.handler = [state](const HttpServerRequest&) {
                  std::shared_ptr<State> s = state->load();
                  ++s->entered;
                  s->unblocked.wait_for(5s);
                  return HttpAnswer::text(200, "slow");
                }});
  server_.route("/quick", {.handler = [](const HttpServerRequest& r) {
                  return HttpAnswer::text(200, r.query);
                }});
  start();

  // Right after start, and again after the server has been idle long enough
  // for the thread that watches handlers to slow down.
  for (auto idle : {0ms, 1300ms}) {
    SCOPED_TRACE(idle.count());
    auto current = std::make_shared<State>();
    state->store(current);
    std::this_thread::sleep_for(idle);

    // A connection that asked for something quick first, then stays open.
    RawConnection kept(server_.port());
    kept.send("GET /quick?first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(kept.readUntil("first\n"));

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 8; ++i) {
      slow.push_back(std::make_unique<RawConnection>(server_.port()));
      slow.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return current->entered == 8; }, 3s));

    // New connections, and the kept one, are answered while all eight block.
    for (int i = 0; i < 3; ++i) {
      auto begun = Clock::now();
      auto r = httpSend({.url = url("/quick?new"), .timeout = 2s});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "new\n");
      EXPECT_LT(Clock::now() - begun, 500ms);
    }
    auto begun = Clock::now();
    kept.send("GET /quick?second HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(kept.readUntil("second\n", 2s)) << kept.received();
    EXPECT_LT(Clock::now() - begun, 500ms);

    current->unblock.set_value();
    for (auto& c : slow) EXPECT_TRUE(c->readUntil("slow\n")) << c->received();
  }
}

TEST_F(HttpServerTest, StreamWaitEndsWhenTheClientGoesAway) {
  std::atomic<bool> waiting{false};
  std::atomic<int> waitResult{-1};
  server_.route("/thoughts", {.handler = [&](const HttpServerRequest&) {
                  HttpAnswer a;
                  a.stream = [&](HttpStream& s) {
                    s.write(": connected\n\n");
                    waiting = true;
                    waitResult = s.wait(30s) ? 1 : 0;  // nothing written meanwhile
                  };
                  return a;
                }});
  start();
  RawConnection c(server_.port());
  c.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.readUntil(": connected\n\n")) << c.received();
  ASSERT_TRUE(eventually([&] { return waiting.load(); }, 3s));
  auto closed = Clock::now();
  c.close();
  ASSERT_TRUE(eventually([&] { return waitResult != -1; }, 3s));
  EXPECT_EQ(waitResult, 0);
  EXPECT_LT(Clock::now() - closed, 1s);
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionsHoldNoThreads) {
  server_.route("/healthz",
                {.handler = [](const HttpServerRequest&) { return HttpAnswer::empty(); }});
  // All 200 come from this one address.
  server_.setLimits({.connectionsPerAddress = 256});
  start();
  // Warm up: the first requests start what the server keeps.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send("GET", "/healthz"));
  std::size_t before = threadCount();

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_.port()));
    idle.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) ASSERT_TRUE(c->readUntil("Content-Length: 0")) << c->received();
  // All 200 are open and idle now; a new one is still answered.
  auto r = send("GET", "/healthz");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_LE(threadCount(), before + 8);
}

// Descriptors of this process bound to local port `port`, each with whether
// it is closed on exec.
std::vector<bool> socketsOnPort(int port) {
  std::vector<bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

TEST_F(HttpServerTest, ListeningAndAcceptedSocketsCloseOnExec) {
  std::vector<bool> seen;
  server_.route("/a", {.handler = [&](const HttpServerRequest&) {
                  seen = socketsOnPort(server_.port());
                  return HttpAnswer::text(200, "a");
                }});
  start();
  auto r = send("GET", "/a");
  ASSERT_TRUE(r) << r.error().message();
  // The listening socket and the connection being answered.
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace tolvo::platform
