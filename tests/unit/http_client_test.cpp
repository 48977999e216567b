#include "platform/http_client.hpp"

#include "support/fake_http_server.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace tolvo::platform {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every request (a head without a body) with the same bytes, so a
// test can send framings and failures an ordinary server would not: an
// interim answer, a body that runs until the close, an answer cut short.
class CannedServer {
 public:
  struct Script {
    std::string answer;
    bool closeAfterAnswer = false;
    // The second request on one connection is read and the connection closed
    // without an answer, as when the server drops a kept-alive connection
    // just as the client reuses it.
    bool dropSecondRequest = false;
  };

  explicit CannedServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(listener_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  struct Conn {
    std::string in;
    int requests = 0;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents != 0) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_[fd] = {};
          ++connections_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) readFrom(fds[i].fd);
      }
    }
  }

  void readFrom(int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    Conn& c = conns_[fd];
    if (n <= 0) return drop(fd);
    c.in.append(buf, static_cast<std::size_t>(n));
    for (auto end = c.in.find("\r\n\r\n"); end != std::string::npos; end = c.in.find("\r\n\r\n")) {
      c.in.erase(0, end + 4);
      ++requests_;
      if (++c.requests == 2 && script_.dropSecondRequest) return drop(fd);
      const std::string& a = script_.answer;
      if (::send(fd, a.data(), a.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(a.size()) ||
          script_.closeAfterAnswer) {
        return drop(fd);
      }
    }
  }

  void drop(int fd) {
    ::close(fd);
    conns_.erase(fd);
  }

  const Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::map<int, Conn> conns_;  // the serving thread's own
};

// Every way an answer can be framed, twice through one client: the second
// request shows whether the connection was left fit for reuse (or rightly
// not reused).
TEST(HttpClient, ReadsEveryFramingAndReusesOnlyCleanConnections) {
  struct Case {
    std::string name;
    std::string method;
    CannedServer::Script script;
    int wantStatus;
    std::string wantBody;
    int wantConnections;
  };
  const std::vector<Case> cases = {
      {"content-length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", 1},
      {"chunked",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
        "world\r\n0\r\n\r\n"},
       200,
       "hello world",
       1},
      {"until close", "GET", {"HTTP/1.1 200 OK\r\n\r\nto the end", true}, 200, "to the end", 2},
      {"interim answer first",
       "POST",
       {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
        "3\r\n\r\nnew"},
       201,
       "new",
       1},
      {"no content", "DELETE", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", 1},
      {"head", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, 200, "", 1},
      {"closed while idle",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
       200,
       "ok",
       2},
      {"connection: close",
       "GET",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
       200,
       "ok",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.script);
    NetHttpClient client(3s);
    for (int i = 0; i < 2; ++i) {
      auto r = client.send({.method = c.method, .url = server.url() + "/x"});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.wantStatus);
      EXPECT_EQ(r->body, c.wantBody);
      EXPECT_EQ(r->header("X-Interim"), "");
    }
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.connections(), c.wantConnections);
  }
}

// A kept-alive connection that the server drops as it is reused gives no
// answer at all: the request goes once more on a new connection. A first
// request that gets nothing is an error, never retried.
TEST(HttpClient, RetriesOnlyWhatAReusedConnectionLost) {
  CannedServer server(
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, /*dropSecondRequest=*/true});
  NetHttpClient client(3s);
  for (int i = 0; i < 2; ++i) {
    auto r = client.send({.url = server.url() + "/x"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 2);

  CannedServer silent({"", true});
  auto r = client.send({.url = silent.url() + "/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + silent.url() + "/x\": EOF: connection closed before an answer arrived");
  EXPECT_EQ(silent.requests(), 1);
}

TEST(HttpClient, BrokenAnswersAreErrors) {
  struct Case {
    std::string answer;
    std::string wantCause;
  };
  for (const Case& c :
       {Case{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "unexpected EOF"},
        Case{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "unexpected EOF"},
        Case{"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response: "}}) {
    SCOPED_TRACE(c.answer);
    CannedServer server({c.answer, true});
    auto r = httpSend({.url = server.url() + "/x", .timeout = 3s});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("Get \"" + server.url() + "/x\": " + c.wantCause));
  }
}

TEST(HttpClient, SendsExactlyWhatWasAskedAndReturnsTheWholeAnswer) {
  FakeHttpServer server;
  server.on("PATCH", "/api/v1/x",
            {.status = 422,
             .body = "nope",
             .headers = {{"Content-Type", "application/json"}, {"X-One", "1"}}});
  // Large enough that libcurl would otherwise wait for "100 Continue".
  std::string body(2 * 1024 * 1024, 'b');

  auto r = httpSend({.method = "PATCH",
                     .url = server.url() + "/api/v1/x?a=1&b=%20",
                     .headers = {{"Authorization", "token t0k"}},
                     .body = body});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("X-One"), "1");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].path, "/api/v1/x");
  EXPECT_EQ(seen[0].query, "a=1&b=%20");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Authorization"), "token t0k");
  // Nothing the caller did not ask for.
  EXPECT_EQ(seen[0].header("Accept"), "");
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[0].header("Expect"), "");
}

TEST(HttpClient, MethodsWithAndWithoutBody) {
  FakeHttpServer server;
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"GET", ""}, Case{"DELETE", R"({"repo":"o/r"})"}, Case{"POST", ""},
                        Case{"PUT", "x"}, Case{"HEAD", ""}}) {
    SCOPED_TRACE(c.method);
    server.clearRequests();
    auto r = httpSend({.method = c.method, .url = server.url() + "/m", .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST(HttpClient, TimeLimitEndsTheRequestWithATimeoutError) {
  FakeHttpServer server;
  server.on("GET", "/slow", {.body = "late", .delay = 3s});

  auto started = Clock::now();
  auto r = httpSend({.url = server.url() + "/slow", .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - started, 2500ms);  // well before the answer
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + server.url() + "/slow\": timeout"));

  // A client's own limit applies to requests without one; a request's own wins.
  NetHttpClient client(200ms);
  auto limited = client.send({.url = server.url() + "/slow"});
  ASSERT_FALSE(limited);
  EXPECT_THAT(limited.error().message(), HasSubstr("timeout"));
  server.on("GET", "/quick", {.body = "ok", .delay = 400ms});
  auto own = client.send({.url = server.url() + "/quick", .timeout = 3s});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->body, "ok");
}

TEST(HttpClient, StopRequestEndsAnExchangeInFlight) {
  FakeHttpServer server;
  server.on("GET", "/poll", {.body = "late", .delay = 10s});
  std::stop_source stop;
  std::thread stopper([&] {
    ASSERT_TRUE(server.waitForRequests(1, "GET", "/poll"));
    stop.request_stop();
  });
  auto started = Clock::now();
  auto r = httpSend({.url = server.url() + "/poll", .cancel = stop.get_token()});
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - started, 2500ms);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "/poll\": context canceled");

  // Already stopped: nothing is sent.
  auto again = httpSend({.url = server.url() + "/poll", .cancel = stop.get_token()});
  ASSERT_FALSE(again);
  EXPECT_EQ(server.requests("GET", "/poll").size(), 1u);
}

TEST(HttpClient, ConnectionRefusedNamesTheCause) {
  int port = testing::freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slot/free";
  auto r = httpSend({.method = "POST", .url = url, .body = "{}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + url + "\": connect: connection refused");
}

TEST(HttpClient, PasswordInUrlIsMaskedInErrors) {
  int port = testing::freePort();
  auto r = httpSend({.url = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(r.error().message(), HasSubstr("user:xxxxx@"));
}

TEST(HttpClient, FollowsRedirectsTheWayGoDoes) {
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    std::string wantBody;
  };
  for (const Case& c :
       {Case{301, "POST", "GET", ""}, Case{302, "POST", "GET", ""}, Case{303, "PUT", "GET", ""},
        Case{302, "HEAD", "HEAD", ""}, Case{307, "POST", "POST", "payload"},
        Case{308, "DELETE", "DELETE", "payload"}}) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    FakeHttpServer s;
    s.on("*", "/from", {.status = c.status, .headers = {{"Location", "/to"}}});
    s.on("*", "/to", {.body = "landed"});
    auto r =
        httpSend({.method = c.method,
                  .url = s.url() + "/from",
                  .headers = {{"Authorization", "token t"}, {"Content-Type", "application/json"}},
                  .body = "payload"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, s.url() + "/to");
    auto to = s.requests("", "/to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].method, c.wantMethod);
    EXPECT_EQ(to[0].body, c.wantBody);
    EXPECT_EQ(to[0].header("Authorization"), "token t");  // same host keeps credentials
  }
}

// Relative forms resolve against the URL that answered; blanks and raw
// UTF-8 in a Location are sent on encoded, as browsers and libcurl do.
TEST(HttpClient, RedirectLocationsResolveAgainstTheAnsweringUrl) {
  struct Case {
    std::string location;
    std::string wantPath;
  };
  for (const Case& c : {Case{"next", "/a/next"}, Case{"../up", "/up"}, Case{"./c?q=1", "/a/c?q=1"},
                        Case{"/to here", "/to%20here"}, Case{"/caf\xc3\xa9", "/caf%C3%A9"}}) {
    SCOPED_TRACE(c.location);
    FakeHttpServer s;
    s.on("GET", "/a/b", {.status = 302, .headers = {{"Location", c.location}}});
    s.setDefault({.body = "landed"});
    auto r = httpSend({.url = s.url() + "/a/b"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(r->url, s.url() + c.wantPath);
  }
}

TEST(HttpClient, RedirectToAnotherHostDropsCredentials) {
  FakeHttpServer server;
  server.on(
      "GET", "/from",
      {.status = 302,
       .headers = {{"Location", "http://localhost:" + std::to_string(server.port()) + "/to"}}});
  auto r = httpSend({.url = server.url() + "/from",
                     .headers = {{"Authorization", "token t"}, {"X-Api-Key", "k"}}});
  ASSERT_TRUE(r) << r.error().message();
  auto to = server.requests("GET", "/to");
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].header("Authorization"), "");
  EXPECT_EQ(to[0].header("X-Api-Key"), "k");
}

TEST(HttpClient, RedirectLimitAndUnfollowedRedirects) {
  FakeHttpServer server;
  for (int i = 0; i < 11; ++i) {
    server.on("GET", "/r" + std::to_string(i),
              {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  server.on("GET", "/r11", {.body = "end"});

  auto ten = httpSend({.url = server.url() + "/r1"});  // r1 .. r11: ten redirects
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");

  auto eleven = httpSend({.url = server.url() + "/r0"});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(),
            "Get \"" + server.url() + "/r11\": stopped after 10 redirects");

  // A 3xx without Location, or one that is not a redirect, is the answer.
  server.on("GET", "/bare", {.status = 302, .body = "no location"});
  server.on("GET", "/notmod", {.status = 304, .headers = {{"Location", "/r11"}}});
  auto bare = httpSend({.url = server.url() + "/bare"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->body, "no location");
  auto notmod = httpSend({.url = server.url() + "/notmod"});
  ASSERT_TRUE(notmod);
  EXPECT_EQ(notmod->status, 304);
}

TEST(HttpClient, HttpsTrustsTheCaFromSslCertFile) {
  testing::TestCa ca;
  FakeHttpServer server(FakeHttpServer::Tls{ca});
  server.on("GET", "/api/v1/version", {.body = R"({"version":"1"})"});
  std::string url = server.url() + "/api/v1/version";

  {
    // An unrelated CA: the server's certificate must not verify.
    testing::TestCa other;
    ScopedEnv env("SSL_CERT_FILE", other.caFile());
    auto r = httpSend({.url = url});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "\": tls: "));
  }
  {
    ScopedEnv env("SSL_CERT_FILE", ca.caFile());
    auto r = httpSend({.url = url});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, R"({"version":"1"})");
  }
  {
    // A directory of hashed certificates works the same way.
    testing::TestCa other;
    ScopedEnv file("SSL_CERT_FILE", other.caFile());
    ScopedEnv dir("SSL_CERT_DIR", ca.hashedDir());
    auto r = httpSend({.url = url});
    ASSERT_TRUE(r) << r.error().message();
  }
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  FakeHttpServer server;
  server.onRequest([](const testing::RecordedRequest& r) {
    return std::optional<FakeAnswer>({.body = r.query});
  });
  NetHttpClient client(5s);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string q = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.send({.url = server.url() + "/echo?" + q});
        if (r && r->body == q) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 200);
  EXPECT_EQ(server.requests().size(), 200u);
}

}  // namespace
}  // namespace tolvo::platform
