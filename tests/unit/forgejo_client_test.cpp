#include "forge/forgejo_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/fake_http_server.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace tolvo {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ForgejoAPIURL, ExactlyOneSlashAroundApiRoot) {
  for (const char* base : {"https://f.example", "https://f.example/", "https://f.example///"}) {
    for (const char* path : {"repos/o/r", "/repos/o/r"}) {
      SCOPED_TRACE(std::string(base) + " + " + path);
      EXPECT_EQ(forgejoAPIURL(base, path), "https://f.example/api/v1/repos/o/r");
    }
  }
  // Only one leading slash of the path is dropped.
  EXPECT_EQ(forgejoAPIURL("https://f.example", "//x"), "https://f.example/api/v1//x");
}

TEST(ForgejoRequests, GetSendsTokenAndJudgesTheStatus) {
  FakeHttpServer forge;
  forge.on("GET", "/api/v1/repos/o/r", {.status = 200, .body = R"({"id":1})"});
  forge.on("GET", "/api/v1/repos/o/missing", {.status = 404, .body = "\n  not found \n"});
  auto body = forgejoGet(forge.url() + "//", "/repos/o/r", "sekrit");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, R"({"id":1})");
  auto sent = forge.requests("GET", "/api/v1/repos/o/r");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "token sekrit");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "");

  auto missing = forgejoGet(forge.url(), "repos/o/missing", "t");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Forgejo returned HTTP 404: not found");
}

TEST(ForgejoRequests, PostAndPatchLeaveTheStatusToTheCaller) {
  FakeHttpServer forge;
  forge.on("POST", "/api/v1/repos/o/r/pulls", {.status = 422, .body = "already exists"});
  forge.on("PATCH", "/api/v1/repos/o/r/pulls/3", {.status = 201, .body = "{}"});
  auto posted = forgejoPost(forge.url() + "/", "/repos/o/r/pulls", "t", R"({"title":"x"})");
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->status, 422);
  EXPECT_EQ(posted->body, "already exists");
  auto patched = forgejoPatch(forge.url(), "repos/o/r/pulls/3", "t", R"({"state":"closed"})");
  ASSERT_TRUE(patched.has_value()) << patched.error().message();
  EXPECT_EQ(patched->status, 201);
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/api/v1/repos/o/r/pulls", R"({"title":"x"})"},
        std::tuple{"PATCH", "/api/v1/repos/o/r/pulls/3", R"({"state":"closed"})"}}) {
    SCOPED_TRACE(method);
    auto sent = forge.requests(method, path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, body);
    EXPECT_EQ(sent[0].header("Authorization"), "token t");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
  }
}

TEST(ForgejoRequests, TransportFailureIsReturnedUnchanged) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto body = forgejoGet(base, "version", "t");
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().message(), StartsWith("Get \"" + base + "/api/v1/version\": "));
  EXPECT_THAT(body.error().message(), HasSubstr("connection refused"));
}

TEST(PostCommentTo, PostsTheBodyAndReturnsTheNewId) {
  FakeHttpServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments",
           {.status = 201, .body = R"({"id": 9001, "body": "x"})"});
  auto id = postCommentTo(forge.url() + "///", "o/r", 42, "fixed <b> & \"quoted\"\n", "tk");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, 9001);
  auto sent = forge.requests("POST", "/api/v1/repos/o/r/issues/42/comments");
  ASSERT_EQ(sent.size(), 1u);
  auto decoded = platform::parse(sent[0].body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (platform::Json{{"body", "fixed <b> & \"quoted\"\n"}}));
  EXPECT_EQ(sent[0].header("Authorization"), "token tk");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST(PostCommentTo, FailingStatusAndUnreadableAnswer) {
  FakeHttpServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/1/comments", {.status = 403, .body = " forbidden\n"});
  forge.on("POST", "/api/v1/repos/o/r/issues/2/comments", {.status = 201, .body = "<html>"});
  auto denied = postCommentTo(forge.url(), "o/r", 1, "x", "t");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "Forgejo returned HTTP 403: forbidden");
  auto garbled = postCommentTo(forge.url(), "o/r", 2, "x", "t");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_THAT(garbled.error().message(), StartsWith("parsing response: "));
}

// The CI commands' client speaks HTTPS only; the test CA is trusted through
// SSL_CERT_FILE.
class ForgejoClientTest : public ::testing::Test {
 protected:
  testing::TestCa ca_;
  testing::ScopedEnv certFile_{"SSL_CERT_FILE", ca_.caFile()};
  FakeHttpServer forge_{FakeHttpServer::Tls{ca_}};
};

TEST_F(ForgejoClientTest, GetDecodesAnyStatusBelow400) {
  forge_.on("GET", "/api/v1/repos/o/r/actions/tasks", {.status = 200, .body = R"({"total":2})"});
  forge_.on("GET", "/api/v1/moved", {.status = 302, .body = R"([1])"});  // no Location
  ForgejoClient client(forge_.hostPort(), "o/r", "tok");
  auto tasks = client.get("repos/o/r/actions/tasks");
  ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
  EXPECT_EQ((*tasks)["total"], 2);
  EXPECT_EQ(forge_.requests().at(0).header("Authorization"), "token tok");
  EXPECT_EQ(forge_.requests().at(0).header("Accept"), "application/json");
  auto moved = client.get("moved");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, platform::Json::array({1}));
}

TEST_F(ForgejoClientTest, GetFailuresKeepTheBodyAsReceived) {
  forge_.on("GET", "/api/v1/gone", {.status = 404, .body = " not here\n"});
  forge_.on("GET", "/api/v1/garbled", {.status = 200, .body = "{"});
  ForgejoClient client(forge_.hostPort(), "o/r", "tok");
  auto gone = client.get("gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "HTTP 404:  not here\n");
  auto garbled = client.get("garbled");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_THAT(garbled.error().message(), HasSubstr("unexpected end of input"));

  ::unsetenv("SSL_CERT_FILE");  // without the test CA the server is not trusted
  ForgejoClient untrusting(forge_.hostPort(), "o/r", "tok");
  EXPECT_FALSE(untrusting.get("gone").has_value());
}

}  // namespace
}  // namespace tolvo
