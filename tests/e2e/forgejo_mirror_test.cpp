// forgejo mirror-repo through the built binary, against a fake HTTPS forge
// on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// The migrate endpoint every case here stubs and then checks. The binary must post the whole
// mirror request to this one path.
constexpr const char* kMigrate = "/api/v1/repos/migrate";

// Each test gets its own test CA and a TLS fake forge signed by it. Cases that need a different
// forge answer build their own server from the same CA.
class MirrorTest : public ::testing::Test {
 protected:
  // Builds the environment and prepends `forgejo mirror-repo`. SSL_CERT_FILE points at the test CA
  // so the binary accepts the fake forge's certificate. The host variable aims it at the fake, and
  // FORGEJO_TOKEN supplies "tok". Entries in `extra` replace same-named defaults because they are
  // assigned into the map; for example {"FORGEJO_TOKEN", ""} turns the token into an empty one.
  RunResult mirror(const Args& args,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::map<std::string, std::string> env = {{"SSL_CERT_FILE", ca_.caFile()},
                                              {"TOLVO_SITE_FORGEJO_HOST", forge_.hostPort()},
                                              {"FORGEJO_TOKEN", "tok"}};
    for (const auto& [name, value] : extra) env[name] = value;
    RunOptions o;
    // Coming from a map, the environment is passed sorted by name with each name once.
    o.env.assign(env.begin(), env.end());
    Args argv = {"forgejo", "mirror-repo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTolvo(argv, o);
  }

  TestCa ca_;
  // Declared after ca_ because members are built in declaration order and the server needs the CA
  // at construction.
  FakeHttpServer forge_{FakeHttpServer::Tls{ca_}};
};

// One canned 201 answer serves all three cases, so the "Mirrored:" line always shows its html_url
// whatever the arguments. The code-search line is expected to read "marrick/<repo_name>" even when
// --owner is "team".
TEST_F(MirrorTest, CreatesTheMirrorAndNamesItForCodeSearch) {
  forge_.on("POST", kMigrate, {.status = 201, .body = R"({"id": 5, "full_name": "team/project",
                         "html_url": "https://forge.test/team/project"})"});
  struct Case {
    Args args;
    std::string body;
    std::string lastLine;
  };
  // The first case shows the defaults: an interval of "8h0m0s" and private false. The second shows
  // --name being JSON-escaped in the body and backslash-escaped inside the quoted output. The
  // third shows that a clone URL ending in '/' gives an empty repo_name, so the last line ends in
  // "marrick/".
  const Case cases[] = {
      {{"https://github.com/org/project.git", "--owner", "team"},
       R"({"clone_addr":"https://github.com/org/project.git","repo_name":"project",)"
       R"("repo_owner":"team","mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "Add to sourcebot configmap: \"marrick/project\"\n"},
      {{"https://github.com/org/project.git", "--owner", "team", "--name", "my \"copy\"",
        "--private", "--mirror-interval", "30m"},
       R"({"clone_addr":"https://github.com/org/project.git","repo_name":"my \"copy\"",)"
       R"("repo_owner":"team","mirror":true,"mirror_interval":"30m","private":true})",
       "Add to sourcebot configmap: \"marrick/my \\\"copy\\\"\"\n"},
      {{"https://example.com/a/b/", "--owner", "marrick"},
       R"({"clone_addr":"https://example.com/a/b/","repo_name":"","repo_owner":"marrick",)"
       R"("mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "Add to sourcebot configmap: \"marrick/\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Clears the requests so each case sees only the request its own run made.
    forge_.clearRequests();
    RunResult r = mirror(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Mirrored: https://forge.test/team/project\n" + c.lastLine);
    EXPECT_EQ(r.err, "");
    const auto requests = forge_.requests();
    // Exactly one request, so no lookup comes before the migrate call.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kMigrate);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
  }
}

// Each case stands up a fresh forge with its own answer and points the binary at it through the
// host variable. Its requests are counted apart from forge_.
TEST_F(MirrorTest, ForgeAnswersThatFail) {
  const std::string url = "https://github.com/org/project.git";
  struct Case {
    FakeAnswer answer;
    std::string message;
  };
  // A 409 gives the same message with or without a body. A 422 body is trimmed of surrounding
  // whitespace. An empty 500 body leaves the message ending in ": ". A 201 with an unusable body
  // reports the parse failure: not JSON, no html_url, or html_url not a string.
  const Case cases[] = {
      {{.status = 409,
        .body = R"({"message": "The repository with the same name already exists."})"},
       "repository already exists on Forgejo"},
      {{.status = 409}, "repository already exists on Forgejo"},
      {{.status = 422, .body = "\n  invalid clone address \n"},
       "Forgejo returned HTTP 422: invalid clone address"},
      {{.status = 500}, "Forgejo returned HTTP 500: "},
      {{.status = 201, .body = "<html>"},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {{.status = 201, .body = R"({"full_name": "team/project"})"},
       "parsing response: json: answer has no \"html_url\" member"},
      {{.status = 201, .body = R"({"html_url": 7})"},
       "parsing response: json: cannot unmarshal number 7 into member \"html_url\" of type "
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHttpServer forge{FakeHttpServer::Tls{ca_}};
    forge.on("POST", kMigrate, c.answer);
    expectFailure(mirror({url, "--owner", "team"}, {{"TOLVO_SITE_FORGEJO_HOST", forge.hostPort()}}),
                  c.message);
    // Even when the run fails, the forge got exactly one request, so there are no retries.
    EXPECT_EQ(forge.requests().size(), 1u);
  }
}

// An empty token is reported before a missing --owner. With the token back, the owner check fails.
// Neither run reaches the forge.
TEST_F(MirrorTest, TokenThenOwnerAreCheckedBeforeAnyRequest) {
  expectFailure(mirror({"https://github.com/org/project.git"}, {{"FORGEJO_TOKEN", ""}}),
                "no token found; set FORGEJO_TOKEN or configure tea");
  expectFailure(mirror({"https://github.com/org/project.git", "--name", "p"}),
                "--owner is required");
  EXPECT_EQ(forge_.requests().size(), 0u);
}

TEST_F(MirrorTest, RefusedConnectionIsPassedOn) {
  // freePort supplies the port, and no server is started on it, so the connection is expected to
  // be refused. --host takes the place of the host from the environment.
  const std::string host = "127.0.0.1:" + std::to_string(freePort());
  RunResult r = mirror({"https://github.com/org/p.git", "--owner", "team", "--host", host});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: Post \"https://" + host + "/api/v1/repos/migrate\": "));
  // Only the first line of stderr has to name the refusal.
  EXPECT_THAT(r.err.substr(0, r.err.find('\n')), HasSubstr("connection refused"));
}

}  // namespace
}  // namespace tolvo::testing
