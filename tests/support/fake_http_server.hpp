// A scripted HTTP or HTTPS server on 127.0.0.1 for tests. It records every
// request and answers from a script: per method and path a list of answers
// used in order (the last one repeats), else a callback, else the default
// answer (200 with an empty body).
//
//   FakeHttpServer relay;
//   relay.on("POST", "/register", {.status = 201});
//   relay.on("DELETE", "/register", {.status = 404, .body = "gone\n"});
//   ... run the code under test against relay.url() ...
//   ASSERT_TRUE(relay.waitForRequests(1, "POST", "/register"));
//   EXPECT_EQ(relay.requests("POST", "/register").at(0).body, R"({"repo":"o/r"})");
//
// HTTPS: FakeHttpServer forge(FakeHttpServer::Tls{ca}); the client trusts it
// with SSL_CERT_FILE=ca.caFile().
//
// Thread-safe; answers may be changed while requests arrive.
#pragma once

#include "platform/http_client.hpp"
#include "support/test_ca.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::testing {

struct RecordedRequest {
  std::string method{};
  std::string path{};               // decoded, without the query
  std::string query{};              // raw text after "?"
  std::string target{};             // the request target as sent, escapes and query kept
  platform::HttpHeaders headers{};  // sorted by name
  std::string body{};
  std::string remoteAddr{};

  std::string header(std::string_view name) const { return platform::headerValue(headers, name); }
};

struct FakeAnswer {
  int status = 200;
  std::string body{};
  platform::HttpHeaders headers{};
  // Waited before answering (cut short when the server shuts down).
  std::chrono::milliseconds delay{0};
};

class FakeHttpServer {
 public:
  struct Tls {
    const TestCa& ca;
  };
  using Callback = std::function<std::optional<FakeAnswer>(const RecordedRequest&)>;

  FakeHttpServer();                  // plain HTTP
  explicit FakeHttpServer(Tls tls);  // HTTPS with the CA's server certificate
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  // "127.0.0.1:PORT", the form of a bare host setting.
  std::string hostPort() const;

  // Adds an answer for `method` ("*" for any) on exactly `path`.
  void on(std::string method, std::string path, FakeAnswer answer);
  // Asked when no scripted answer fits; nullopt falls through to the default.
  void onRequest(Callback callback);
  void setDefault(FakeAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests (of that method and path, when given)
  // have arrived or `timeout` passes; true when they have. A request counts
  // on arrival, before its answer (and any delay).
  bool waitForRequests(std::size_t n, std::string_view method = {}, std::string_view path = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();

 private:
  struct Impl;
  void start();
  FakeAnswer answerFor(const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;                                          // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::vector<FakeAnswer>> script_;  // mu_
  std::map<std::pair<std::string, std::string>, std::size_t> used_;                // mu_
  Callback callback_;                                                              // mu_
  FakeAnswer default_;                                                             // mu_
  bool stopping_ = false;                                                          // mu_
};

}  // namespace tolvo::testing
