// dispatcher hook install through the built binary, against a fake forge on
// 127.0.0.1 that serves the repository's hook list page by page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/json.hpp"
#include "support/ports.hpp"

namespace tolvo::testing {
namespace {

using platform::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collection path for listing and creating; an update goes to this path plus "/" and the hook id.
constexpr const char* kHooks = "/api/v1/repos/o/r/hooks";
// The URL the install derives from the default --url base. A listed hook counts as the
// dispatcher's only when its config.url equals this exactly.
constexpr const char* kHookURL = "http://dispatcher.test:8080/forgejo/webhook";
// Bytes that JSON escapes, and that Go's encoder escapes differently, so an
// echo of the request in either spelling shows.
const std::string kSecret = R"(wh-"sec<ret>\&)";

// The events every create and update must send, in this order.
const Json kEvents =
    Json::array({"issue_comment", "issue_label", "issue_assign", "pull_request_only",
                 "pull_request_comment", "pull_request_review"});

// A listed hook as the forge returns it. Its events and active flag differ from what the install
// sends, so an update body shows they were replaced.
Json hook(int id, const std::string& url) {
  return {{"id", id},
          {"type", "forgejo"},
          {"config", {{"content_type", "json"}, {"url", url}}},
          {"events", {"push"}},
          {"active", false}};
}

// n hooks pointing elsewhere, ids from `first`.
Json others(int n, int first = 100) {
  // Example: others(3) gives ids 100 to 102 with URLs ending /hook/0 to /hook/2.
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back(hook(first + i, "https://ci.example.org/hook/" + std::to_string(i)));
  }
  return list;
}

// The value of `name` in a raw query string, nullopt when absent.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
  // Splits on '&' without percent-decoding and returns the first match. Since "=" is part of the
  // match, a name that only prefixes another, such as "pa", does not match "page=2". The loop runs
  // up to at == size, so an empty final pair is checked too.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

void expectNoSecret(const RunResult& r) {
  std::vector<std::string> spellings = {kSecret, "sec<ret"};
  for (auto escaping : {platform::Escaping::Standard, platform::Escaping::Go}) {
    std::string quoted = platform::quoteJSON(kSecret, escaping);
    spellings.push_back(quoted.substr(1, quoted.size() - 2));
  }
  spellings.push_back("sec\\u003cret");
  for (const std::string& spelling : spellings) {
    EXPECT_THAT(r.out, Not(HasSubstr(spelling)));
    EXPECT_THAT(r.err, Not(HasSubstr(spelling)));
  }
}

class HookInstallTest : public ::testing::Test {
 protected:
  // The secret file gets mode 0600, which the install accepts; wider modes are refused in the last
  // test. Each create is answered with hook id 7.
  void SetUp() override {
    dir_.write("secret", kSecret + "\n");
    std::filesystem::permissions(dir_.file("secret"), std::filesystem::perms(0600));
    forge_.on("POST", kHooks,
              {.status = 201, .body = R"({"id": 7, "type": "forgejo", "active": true})"});
  }

  // The hook list as these pages (page 1 first; past them an empty list),
  // with Forgejo's count of all hooks when given.
  void serveHooks(std::vector<Json> pages, std::optional<int> total = std::nullopt) {
    // The lambda copies pages and total, so the handler is independent of the caller's vector. A
    // missing page parameter means page 1, and any page past the list gets "[]".
    forge_.onRequest([pages, total](const RecordedRequest& req) -> std::optional<FakeAnswer> {
      if (req.method != "GET" || req.path != kHooks) return std::nullopt;
      std::size_t page = std::stoul(queryValue(req.query, "page").value_or("1"));
      FakeAnswer answer{.body = page >= 1 && page <= pages.size() ? pages[page - 1].dump() : "[]"};
      // X-Total-Count lets the install see that more hooks exist even when a page holds fewer than
      // it asked for.
      if (total) answer.headers.emplace_back("X-Total-Count", std::to_string(*total));
      return answer;
    });
  }

  // Runs the command with these flags in place of the defaults (an empty
  // value leaves the flag out); the secret is never in what it prints.
  RunResult install(const std::map<std::string, std::string>& flags = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    // Defaults; a flag given by the test replaces its default by name. The map orders the flags
    // alphabetically on the command line.
    std::map<std::string, std::string> all = {{"repo", "o/r"},
                                              {"url", "http://dispatcher.test:8080/"},
                                              {"webhook-secret-file", dir_.file("secret")},
                                              {"forgejo-url", forge_.url()},
                                              {"forgejo-token", "tok"}};
    for (const auto& [name, value] : flags) all[name] = value;
    std::vector<std::string> argv = {"dispatcher", "hook", "install"};
    for (const auto& [name, value] : all) {
      // An empty value drops the flag altogether, which is how the tests run without
      // --forgejo-token.
      if (value.empty()) continue;
      argv.push_back("--" + name);
      argv.push_back(value);
    }
    RunOptions o;
    o.env = std::move(env);
    RunResult r = runTolvo(argv, o);
    // Every run, whether it passes or fails, is checked for the secret in stdout and stderr.
    expectNoSecret(r);
    return r;
  }

  // The list was asked for page by page, with the token, up to `pages`.
  void expectListed(std::size_t pages, const std::string& token = "tok") {
    // Exactly `pages` list requests, numbered from 1, each asking 50 per page and carrying the
    // token.
    auto lists = forge_.requests("GET", kHooks);
    ASSERT_EQ(lists.size(), pages);
    for (std::size_t i = 0; i < lists.size(); ++i) {
      EXPECT_EQ(queryValue(lists[i].query, "page"), std::to_string(i + 1));
      EXPECT_EQ(queryValue(lists[i].query, "limit"), "50");
      EXPECT_EQ(lists[i].header("Authorization"), "token " + token);
    }
  }

  TempDir dir_;
  FakeHttpServer forge_;
};

TEST_F(HookInstallTest, CreatesTheHookWhenNoneHasItsURL) {
  struct Case {
    const char* name;
    std::vector<Json> pages;
    std::size_t listed;
  };
  // Near misses: a different path, a trailing slash, https instead of http, and a slack hook
  // without config. None of them matches, so a hook is created.
  Json near = Json::array({hook(3, "http://dispatcher.test:8080/wakeup"),
                           hook(4, std::string(kHookURL) + "/"),
                           hook(5, "https://dispatcher.test:8080/forgejo/webhook"),
                           {{"id", 6}, {"type", "slack"}}});
  // listed is the number of list requests expected. A page of 50 equals the limit asked, so page 2
  // is fetched; a shorter or empty page ends the list.
  const Case cases[] = {
      {"no hooks", {}, 1},
      {"null list", {Json()}, 1},
      {"hooks with near URLs", {near}, 1},
      {"a full page, then an empty one", {others(50)}, 2},
      {"a full page, then a short one", {others(50), near}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge_.clearRequests();
    serveHooks(c.pages);
    RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Id 7 comes from the create answer set in SetUp.
    EXPECT_EQ(r.out, std::string("Created webhook 7 on o/r → ") + kHookURL + "\n");
    EXPECT_EQ(r.err, "");
    expectListed(c.listed);

    auto posts = forge_.requests("POST", kHooks);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("Authorization"), "token tok");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    Json body = json(posts[0].body);
    EXPECT_EQ(body["type"], "forgejo");
    EXPECT_EQ(body["config"]["url"], kHookURL);
    EXPECT_EQ(body["config"]["content_type"], "json");
    EXPECT_EQ(body["config"]["secret"], kSecret);
    // config holds exactly url, content_type and secret, and the body holds exactly type, config,
    // events and active.
    EXPECT_EQ(body["config"].size(), 3u) << body["config"];
    EXPECT_EQ(body["events"], kEvents);
    EXPECT_EQ(body["active"], true);
    EXPECT_EQ(body.size(), 4u) << body;
    // Nothing beyond the list requests and one create.
    EXPECT_EQ(forge_.requests().size(), c.listed + 1);
  }
}

TEST_F(HookInstallTest, UpdatesTheHookWithItsURL) {
  struct Case {
    const char* name;
    std::vector<Json> pages;
    std::optional<int> total;
    std::size_t listed;
  };
  // The matching hook 42 sits second, among ids 100 to 102.
  Json among = others(3);
  among.insert(among.begin() + 1, hook(42, kHookURL));
  Json afterFull = others(2, 200);
  afterFull.push_back(hook(42, kHookURL));
  // A forge whose own page limit (30) is below the one asked for.
  Json capped = others(1, 300);
  capped.push_back(hook(42, kHookURL));
  const Case cases[] = {
      {"among others on the first page", {among}, std::nullopt, 1},
      {"on the second page after a full one", {others(50), afterFull}, std::nullopt, 2},
      {"on the second page after a short one, by the total", {others(30), capped}, 32, 2},
      {"the first of two with the URL",
       {Json::array({hook(42, kHookURL), hook(43, kHookURL)})},
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge_.clearRequests();
    serveHooks(c.pages, c.total);
    RunResult r = install();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Updated webhook 42 on o/r → ") + kHookURL + "\n");
    EXPECT_EQ(r.err, "");
    expectListed(c.listed);

    EXPECT_TRUE(forge_.requests("POST", kHooks).empty());
    auto patches = forge_.requests("PATCH", std::string(kHooks) + "/42");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].header("Authorization"), "token tok");
    Json body = json(patches[0].body);
    // An update leaves type out and sends exactly config, events and active.
    EXPECT_FALSE(body.contains("type")) << body;
    EXPECT_EQ(body["config"],
              (Json{{"url", kHookURL}, {"content_type", "json"}, {"secret", kSecret}}));
    EXPECT_EQ(body["events"], kEvents);
    EXPECT_EQ(body["active"], true);
    EXPECT_EQ(body.size(), 3u) << body;
    EXPECT_EQ(forge_.requests().size(), c.listed + 1);
  }
}

// Without the flag, the token comes from FORGEJO_TOKEN. With neither, the run exits 1 before any
// request.
TEST_F(HookInstallTest, TokenAsTheDispatcherFindsIt) {
  serveHooks({});
  RunResult fromEnv = install({{"forgejo-token", ""}}, {{"FORGEJO_TOKEN", "env-tok"}});
  ASSERT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
  expectListed(1, "env-tok");
  EXPECT_EQ(forge_.requests("POST", kHooks).at(0).header("Authorization"), "token env-tok");

  forge_.clearRequests();
  RunResult none = install({{"forgejo-token", ""}});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, StartsWith("Error: no Forgejo token: "));
  EXPECT_TRUE(forge_.requests().empty());
}

// A 403 from the list, the create or the update gets the advice on administrator rights appended
// to the forge's message.
TEST_F(HookInstallTest, ForbiddenAtAnyStepAsksForAdministratorRights) {
  const std::string forbidden = R"({"message":"forbidden"})";
  const std::string advice =
      " (the token needs administrator rights on the repository o/r to manage its webhooks)";
  struct Case {
    std::vector<Json> pages;
    const char* method;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {{}, "GET", kHooks, "listing webhooks: Forgejo returned HTTP 403: " + forbidden + advice},
      {{}, "POST", kHooks, "creating webhook: Forgejo returned HTTP 403: " + forbidden + advice},
      {{Json::array({hook(42, kHookURL)})},
       "PATCH",
       std::string(kHooks) + "/42",
       "updating webhook 42: Forgejo returned HTTP 403: " + forbidden + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeHttpServer forge;
    // The case's method and path answer 403. The handler below serves GETs the case's first page
    // or an empty list, so the run can reach the create or update step.
    forge.on(c.method, c.path, {.status = 403, .body = forbidden});
    forge.onRequest([&c](const RecordedRequest& req) -> std::optional<FakeAnswer> {
      if (req.method != "GET") return std::nullopt;
      return FakeAnswer{.body = c.pages.empty() ? "[]" : c.pages[0].dump()};
    });
    expectFailure(install({{"forgejo-url", forge.url()}}), c.message);
    // Nothing is tried after the refusal.
    auto requests = forge.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().path, c.path);
  }
}

TEST_F(HookInstallTest, OtherFailuresPassTheForgesErrorOnWithoutTheSecret) {
  // A forge that quotes what it was sent, as it was sent or re-encoded the
  // way Go writes JSON.
  struct Echo {
    Json list;
    int status;
    platform::Escaping escaping;
    std::string start;
  };
  const Echo echoes[] = {
      {Json::array(), 422, platform::Escaping::Standard,
       "Error: creating webhook: Forgejo returned HTTP 422: {"},
      {Json::array({hook(42, kHookURL)}), 500, platform::Escaping::Go,
       "Error: updating webhook 42: Forgejo returned HTTP 500: {"},
  };
  for (const Echo& e : echoes) {
    SCOPED_TRACE(e.start);
    FakeHttpServer forge;
    forge.onRequest([&e](const RecordedRequest& req) -> std::optional<FakeAnswer> {
      if (req.method == "GET") return FakeAnswer{.body = e.list.dump()};
      return FakeAnswer{.status = e.status, .body = platform::dump(json(req.body), e.escaping)};
    });
    RunResult r = install({{"forgejo-url", forge.url()}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith(e.start));
    EXPECT_THAT(r.err, HasSubstr(R"("secret":"***")"));
  }

  struct Case {
    FakeAnswer list;
    std::string message;
  };
  // An unreadable list: an error status, a body that is not JSON, and a string id. Each run must
  // stop after the one list request.
  const Case cases[] = {
      {{.status = 404, .body = "not found\n"},
       "listing webhooks: Forgejo returned HTTP 404: not found"},
      {{.status = 200, .body = "<html>"},
       "listing webhooks: parsing response: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'"},
      {{.status = 200, .body = R"([{"id": "42", "config": {"url": "x"}}])"},
       "listing webhooks: parsing response: json: cannot unmarshal string into member "
       "\"id\" of type integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHttpServer forge;
    forge.on("GET", kHooks, c.list);
    RunResult r = install({{"forgejo-url", forge.url()}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\n"));
    // An unreadable list must not end in a second hook.
    EXPECT_EQ(forge.requests().size(), 1u);
  }

  {
    // Every page is full, so the install stops after 20 pages and refuses to create a hook.
    SCOPED_TRACE("a list without end");
    FakeHttpServer forge;
    forge.on("GET", kHooks, {.body = others(50).dump()});
    RunResult r = install({{"forgejo-url", forge.url()}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith("Error: listing webhooks: the repository has more than 20 pages "
                                  "of webhooks; not adding another\n"));
    EXPECT_EQ(forge.requests("GET", kHooks).size(), 20u);
    EXPECT_EQ(forge.requests().size(), 20u);
  }

  // A port from freePort with no server started on it. The connection error quotes the full first
  // list URL, page 1 and limit 50.
  const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
  RunResult refused = install({{"forgejo-url", closed}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, StartsWith("Error: listing webhooks: Get \"" + closed + kHooks +
                                      "?page=1&limit=50\": "));
}

TEST_F(HookInstallTest, BadFlagsAndExposedSecretsAreRefusedBeforeAnyRequest) {
  // shared (0640) and public (0604) fail the mode check. empty has mode 0600 but only whitespace,
  // so it fails on content.
  dir_.write("shared", kSecret + "\n");
  std::filesystem::permissions(dir_.file("shared"), std::filesystem::perms(0640));
  dir_.write("public", kSecret + "\n");
  std::filesystem::permissions(dir_.file("public"), std::filesystem::perms(0604));
  dir_.write("empty", " \n");
  std::filesystem::permissions(dir_.file("empty"), std::filesystem::perms(0600));
  // Shared ending of every invalid --url message; the base URL may carry no path, query or
  // fragment.
  const std::string urlRule =
      ": expected the dispatcher's base URL, http(s)://host[:port] with no path, query or "
      "fragment";
  struct Case {
    std::map<std::string, std::string> flags;
    std::string message;
  };
  const Case cases[] = {
      {{{"repo", "o/r#"}}, R"(repository "o/r#" is not owner/name)"},
      {{{"repo", "o/r/hooks"}}, R"(repository "o/r/hooks" is not owner/name)"},
      {{{"repo", "../o"}}, R"(repository "../o" is not owner/name)"},
      {{{"repo", "o"}}, R"(repository "o" is not owner/name)"},
      {{{"url", "dispatcher.test:8080"}}, R"(invalid --url "dispatcher.test:8080")" + urlRule},
      {{{"url", "ftp://dispatcher.test"}}, R"(invalid --url "ftp://dispatcher.test")" + urlRule},
      {{{"url", "http://dispatcher.test/forgejo/webhook"}},
       R"(invalid --url "http://dispatcher.test/forgejo/webhook")" + urlRule},
      {{{"url", "http://dispatcher.test?x=1"}},
       R"(invalid --url "http://dispatcher.test?x=1")" + urlRule},
      {{{"webhook-secret-file", dir_.file("shared")}},
       "--webhook-secret-file \"" + dir_.file("shared") +
           "\": readable by group or others (mode 0640); it holds a secret, so chmod 600 it"},
      {{{"webhook-secret-file", dir_.file("public")}},
       "--webhook-secret-file \"" + dir_.file("public") +
           "\": readable by group or others (mode 0604); it holds a secret, so chmod 600 it"},
      {{{"webhook-secret-file", dir_.file("empty")}},
       "--webhook-secret-file \"" + dir_.file("empty") + "\": empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(install(c.flags), c.message);
  }
  // None of these runs sent a request to the forge.
  EXPECT_TRUE(forge_.requests().empty());
}

}  // namespace
}  // namespace tolvo::testing
