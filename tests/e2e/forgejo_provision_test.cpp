// `tolvo forgejo provision` through the built binary against a small HTTPS
// forge on 127.0.0.1 that keeps accounts, passwords and tokens the way
// Forgejo does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

namespace tolvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The only bearer token the fake forge accepts on admin endpoints.
constexpr const char* kAdminToken = "admin-tok";
// Prefix every routed path must start with; anything else gets a bare 404.
constexpr const char* kApi = "/api/v1/";

// Each byte goes to tolower as unsigned char, which keeps bytes above 127 non-negative as tolower
// requires.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// EVP_DecodeBlock writes at most three bytes per four characters, so a buffer as long as the input
// is enough. Its count includes the bytes the '=' padding decodes to. For example, "YQ==" yields n
// = 3 with padding 2, leaving "a".
std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // On invalid input the placeholder will not equal any "user:password" an assertion expects.
  if (n < 0) return "<not base64>";
  // The padding decodes to NULs that are no part of the text.
  const int padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n - padding));
  return out;
}

// Accounts are found by name without regard to case, as Forgejo does; the
// admin list ignores its search term and pages in alphabetical order, as
// Forgejo's does. Tokens are handed out as tok-1, tok-2, ... only to a
// basic-auth login with the account's current password.
class FakeForge {
 public:
  // Every request the server gets is routed through answer(). The lambda captures this, which is
  // why server_ is the last member.
  explicit FakeForge(const TestCa& ca) : server_(FakeHttpServer::Tls{ca}) {
    server_.onRequest([this](const RecordedRequest& r) { return answer(r); });
  }

  FakeHttpServer& server() { return server_; }
  std::string host() const { return server_.hostPort(); }

  // Stores the account with an empty password, so token requests for it are refused until a PATCH
  // sets one. Adding a name that differs only in case replaces the earlier entry.
  void addUser(const std::string& login) {
    std::lock_guard lock(mu_);
    users_[lower(login)] = {login, ""};
  }
  bool hasUser(const std::string& name) const {
    std::lock_guard lock(mu_);
    return users_.contains(lower(name));
  }
  // Keyed by the exact username, not lower-cased. A refusal is returned before the forge checks
  // whether the user exists.
  void refuseCreate(const std::string& name, FakeAnswer answer) {
    std::lock_guard lock(mu_);
    refusals_[name] = std::move(answer);
  }

 private:
  // `login` keeps the case the account was created with, while the map key is lower-case.
  // `password` stays empty until a create or PATCH supplies one.
  struct User {
    std::string login;
    std::string password;
  };

  static FakeAnswer json(int status, const platform::Json& body) {
    return {
        .status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
  }

  // Routing order matters: the token endpoint is handled before the admin-token check because it
  // uses Basic auth. The mutex is held for the whole answer, since the test thread reads the same
  // state through hasUser.
  std::optional<FakeAnswer> answer(const RecordedRequest& r) {
    if (!r.path.starts_with(kApi)) return FakeAnswer{.status = 404};
    const std::string path = r.path.substr(std::string(kApi).size());
    std::lock_guard lock(mu_);
    // Tokens are the one endpoint the slot user calls as itself.
    if (r.method == "POST" && path.starts_with("users/") && path.ends_with("/tokens")) {
      // Strips "users/" (6 characters) and "/tokens" (7 characters). For example,
      // "users/claude-qel-1/tokens" gives "claude-qel-1".
      const std::string name = path.substr(6, path.size() - 6 - 7);
      const std::string auth = r.header("Authorization");
      if (!auth.starts_with("Basic ")) return FakeAnswer{.status = 401};
      const std::string login = decodeBase64(auth.substr(6));
      const auto colon = login.find(':');
      auto user = users_.find(lower(name));
      // Refused when there is no colon, the account is unknown, the login part differs from the
      // path name ignoring case, the password does not match, or no password was ever set.
      if (colon == std::string::npos || user == users_.end() ||
          lower(login.substr(0, colon)) != lower(name) ||
          login.substr(colon + 1) != user->second.password || user->second.password.empty()) {
        return json(401, {{"message", "unauthorized"}});
      }
      // One counter spans every account for the fake's lifetime. The first token issued is tok-1,
      // the next tok-2, and a second run against the same fake continues at tok-3.
      return json(201, {{"id", ++tokens_}, {"sha1", "tok-" + std::to_string(tokens_)}});
    }
    if (r.header("Authorization") != std::string("token ") + kAdminToken) {
      return json(401, {{"message", "token is required"}});
    }
    // Ignores any search query. Returns at most 50 entries in key order, that is, by lower-case
    // name. With agent-000 to agent-119 present, the page ends at agent-049, and any "claude-..."
    // account is never on it.
    if (r.method == "GET" && path == "admin/users") {
      platform::Json list = platform::Json::array();
      for (const auto& [key, user] : users_) {
        if (list.size() == 50) break;
        list.push_back({{"login", user.login}});
      }
      return json(200, list);
    }
    // A lookup by name, ignoring case, that returns the stored login with its original case.
    if (r.method == "GET" && path.starts_with("users/")) {
      auto user = users_.find(lower(path.substr(6)));
      if (user == users_.end()) return json(404, {{"message", "user does not exist"}});
      return json(200, {{"id", 1}, {"login", user->second.login}, {"email", "x@y"}});
    }
    // The refusal is checked before the duplicate check, so a refused name fails even if it is
    // new. The name is stored with the case it was sent in, together with the password from the
    // body.
    if (r.method == "POST" && path == "admin/users") {
      auto body = platform::parse(r.body);
      if (!body) return FakeAnswer{.status = 400};
      const std::string name = (*body)["username"].get<std::string>();
      if (auto refusal = refusals_.find(name); refusal != refusals_.end()) return refusal->second;
      if (users_.contains(lower(name))) return json(422, {{"message", "user already exists"}});
      users_[lower(name)] = {name, (*body)["password"].get<std::string>()};
      return json(201, {{"login", name}});
    }
    // 12 is the length of "admin/users/". Only the password is taken from the body.
    if (r.method == "PATCH" && path.starts_with("admin/users/")) {
      auto user = users_.find(lower(path.substr(12)));
      if (user == users_.end()) return FakeAnswer{.status = 404};
      auto body = platform::parse(r.body);
      if (!body) return FakeAnswer{.status = 400};
      user->second.password = (*body)["password"].get<std::string>();
      return json(200, {{"login", user->second.login}});
    }
    // Every collaborator grant succeeds with 204, and no state records it.
    if (r.method == "PUT" && path.starts_with("repos/") &&
        path.find("/collaborators/") != std::string::npos) {
      return FakeAnswer{.status = 204};
    }
    return FakeAnswer{.status = 404};
  }

  // Mutable so the const hasUser can lock it.
  mutable std::mutex mu_;
  std::map<std::string, User> users_;  // by lower-case name
  std::map<std::string, FakeAnswer> refusals_;
  // Incremented before each use, so the first token is tok-1.
  int tokens_ = 0;
  // Last, so that it stops answering before the state above is destroyed.
  FakeHttpServer server_;
};

// Passwords the forge was given, in the order it got them.
std::vector<std::string> passwordsSent(const FakeHttpServer& server) {
  std::vector<std::string> passwords;
  for (const RecordedRequest& r : server.requests()) {
    if ((r.method == "POST" && r.path == "/api/v1/admin/users") || r.method == "PATCH") {
      passwords.push_back(platform::parse(r.body).value()["password"].get<std::string>());
    }
  }
  return passwords;
}

// Joins the contents of every regular file under dir so one search covers all of them. Files that
// cannot be opened are skipped.
std::string everyFileBelow(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* f = std::fopen(entry.path().c_str(), "rb");
    if (f == nullptr) continue;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    std::fclose(f);
  }
  return all;
}

// Pads slot to 20, user to 30 and created to 8, each followed by one space. The token is left
// unpadded, and longer values are not cut. For example, "s1" becomes "s1" plus 18 spaces.
std::string tableRow(const std::string& slot, const std::string& user, const std::string& created,
                     const std::string& token) {
  auto pad = [](std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
  };
  return pad(slot, 20) + " " + pad(user, 30) + " " + pad(created, 8) + " " + token + "\n";
}

// Header columns start at 0, 21, 52 and 61, matching tableRow's widths. The rule under it is 90
// dashes.
const std::string kTableHead =
    "SLOT                 USERNAME                       CREATED  TOKEN\n" + std::string(90, '-') +
    "\n";

class ForgejoProvisionTest : public ::testing::Test {
 protected:
  // Runs with home_ as the home directory so the credentials file lands in the temp dir. The given
  // environment entries are added after the CA and host defaults, and the subcommand is prepended.
  RunResult provision(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions options;
    options.home = home_.path();
    options.env = {{"SSL_CERT_FILE", ca_.caFile()}, {"TOLVO_SITE_FORGEJO_HOST", forge_.host()}};
    for (auto& e : env) options.env.push_back(std::move(e));
    args.insert(args.begin(), {"forgejo", "provision"});
    return runTolvo(args, options);
  }
  std::string credentials() const { return home_.read(".config/tolvo/credentials.json"); }
  void writeCredentials(const std::string& text) const {
    home_.write(".config/tolvo/credentials.json", text);
  }
  // No password the forge was given may be seen anywhere the run left text.
  void expectPasswordsHidden(const RunResult& r) {
    const std::vector<std::string> passwords = passwordsSent(forge_.server());
    ASSERT_FALSE(passwords.empty());
    const std::string files = everyFileBelow(home_.path());
    for (const std::string& p : passwords) {
      EXPECT_THAT(p, MatchesRegex("[A-Za-z0-9]{32}"));
      EXPECT_EQ(r.out.find(p), std::string::npos);
      EXPECT_EQ(r.err.find(p), std::string::npos);
      EXPECT_EQ(files.find(p), std::string::npos);
    }
  }

  TestCa ca_;
  // Placed after ca_ so the CA exists when the forge is built.
  FakeForge forge_{ca_};
  TempDir home_{"tolvo-home"};
};

// Usernames come from operator and slot: "tolvo-slot-1" becomes "claude-qel-1" and "review"
// becomes "claude-qel-review". Each slot goes through lookup, create, a password PATCH, a token
// request and one grant per repo. A second run skips creation, sets a new password and gets tok-3
// and tok-4.
TEST_F(ForgejoProvisionTest, FirstRunCreatesAccountsSecondRunReusesThem) {
  const std::vector<std::string> args = {"--admin-token",  kAdminToken,     "--operator", "qel",
                                         "--slot",         "tolvo-slot-1",  "--slot",     "review",
                                         "--repo",         "marrick/tolvo", "--repo",     "o/r",
                                         "--email-domain", "bots.example"};
  RunResult first = provision(args);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, kTableHead + tableRow("tolvo-slot-1", "claude-qel-1", "yes", "tok-1") +
                           tableRow("review", "claude-qel-review", "yes", "tok-2"));
  EXPECT_EQ(first.err, "");

  std::vector<std::string> seen;
  for (const RecordedRequest& r : forge_.server().requests())
    seen.push_back(r.method + " " + r.path);
  EXPECT_THAT(seen, ElementsAre("GET /api/v1/users/claude-qel-1", "POST /api/v1/admin/users",
                                "PATCH /api/v1/admin/users/claude-qel-1",
                                "POST /api/v1/users/claude-qel-1/tokens",
                                "PUT /api/v1/repos/marrick/tolvo/collaborators/claude-qel-1",
                                "PUT /api/v1/repos/o/r/collaborators/claude-qel-1",
                                "GET /api/v1/users/claude-qel-review", "POST /api/v1/admin/users",
                                "PATCH /api/v1/admin/users/claude-qel-review",
                                "POST /api/v1/users/claude-qel-review/tokens",
                                "PUT /api/v1/repos/marrick/tolvo/collaborators/claude-qel-review",
                                "PUT /api/v1/repos/o/r/collaborators/claude-qel-review"));

  const std::vector<RecordedRequest> all = forge_.server().requests();
  for (const RecordedRequest& r : all) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The token request carries Basic auth as the slot user, so the admin token is not expected
    // there.
    if (!r.path.ends_with("/tokens")) {
      EXPECT_EQ(r.header("Authorization"), "token admin-tok");
    }
  }
  // all[1] is the first slot's create and all[2] its password PATCH.
  const platform::Json create = platform::parse(all[1].body).value();
  const std::string createPassword = create["password"].get<std::string>();
  EXPECT_EQ(create, platform::Json({{"username", "claude-qel-1"},
                                    {"email", "claude-qel-1@bots.example"},
                                    {"password", createPassword},
                                    {"must_change_password", false},
                                    {"send_notify", false},
                                    {"source_id", 0},
                                    {"login_name", "claude-qel-1"}}));
  const platform::Json patch = platform::parse(all[2].body).value();
  const std::string setPassword = patch["password"].get<std::string>();
  EXPECT_EQ(patch,
            platform::Json(
                {{"login_name", "claude-qel-1"}, {"source_id", 0}, {"password", setPassword}}));
  // The password is set again after creation, and the token is taken with that later password.
  EXPECT_NE(setPassword, createPassword);
  // The token is asked for as the slot user, with the password just set.
  const std::string auth = all[3].header("Authorization");
  ASSERT_THAT(auth, StartsWith("Basic "));
  EXPECT_EQ(decodeBase64(auth.substr(6)), "claude-qel-1:" + setPassword);
  const platform::Json tokenRequest = platform::parse(all[3].body).value();
  // The token name must hold at least ten digits after the prefix.
  EXPECT_THAT(tokenRequest["name"].get<std::string>(), MatchesRegex("tolvo-slot-[0-9]{10,}"));
  EXPECT_EQ(tokenRequest["scopes"],
            platform::Json({"write:repository", "write:issue", "read:user"}));
  EXPECT_EQ(all[4].body, R"({"permission":"write"})");
  expectPasswordsHidden(first);
  EXPECT_EQ(credentials(), "");  // nothing saved without --save

  // Clears the requests so the second run's requests are judged alone. The accounts and the token
  // counter carry over.
  forge_.server().clearRequests();
  RunResult second = provision(args);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, kTableHead + tableRow("tolvo-slot-1", "claude-qel-1", "no", "tok-3") +
                            tableRow("review", "claude-qel-review", "no", "tok-4"));
  EXPECT_TRUE(forge_.server().requests("POST", "/api/v1/admin/users").empty());
  const auto reset = forge_.server().requests("PATCH", "/api/v1/admin/users/claude-qel-1");
  ASSERT_EQ(reset.size(), 1u);
  const std::string newPassword =
      platform::parse(reset[0].body).value()["password"].get<std::string>();
  // Every run sets a fresh password before asking for a token.
  EXPECT_NE(newPassword, setPassword);
  EXPECT_EQ(decodeBase64(forge_.server()
                             .requests("POST", "/api/v1/users/claude-qel-1/tokens")
                             .at(0)
                             .header("Authorization")
                             .substr(6)),
            "claude-qel-1:" + newPassword);
  expectPasswordsHidden(second);
}

// The account sits beyond the first 50 of the admin list and its login
// differs in case; --save merges into a file with other slots and members.
TEST_F(ForgejoProvisionTest, FindsAnExistingAccountOnABigForgeAndSavesByMerging) {
  // "agent-..." sorts before "claude-...", so the existing account is the 121st name, beyond the
  // 50-entry admin page; a direct lookup is what finds it. Its stored login is "Claude-Qel-3", yet
  // the output shows "claude-qel-3". "tolvo-slot-04" keeps its leading zero, giving
  // "claude-qel-04".
  for (int i = 0; i < 120; ++i) forge_.addUser(fmt::format("agent-{:03}", i));
  forge_.addUser("Claude-Qel-3");
  // Holds a slot the run does not touch and slot-3 members that are not Forgejo fields. Both must
  // survive the merge.
  writeCredentials(R"({"kube-slot-1": {"matrix_token": "mk1"},
                       "tolvo-slot-3": {"forgejo_token": "old", "forgejo_username": "old-user",
                                        "matrix_token": "m3", "matrix_mxid": "@c3:hs"}})");
  const std::vector<std::string> slots = {"--operator",   "qel",    "--slot",
                                          "tolvo-slot-3", "--slot", "tolvo-slot-04"};
  std::vector<std::string> args = slots;
  args.insert(args.end(), {"--format", "json", "--save"});
  // The admin token comes from FORGEJO_TOKEN here instead of --admin-token.
  RunResult r = provision(args, {{"FORGEJO_TOKEN", kAdminToken}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n    \"Slot\": \"tolvo-slot-3\",\n    \"Username\": \"claude-qel-3\",\n"
            "    \"Token\": \"tok-1\",\n    \"Created\": false\n  },\n"
            "  {\n    \"Slot\": \"tolvo-slot-04\",\n    \"Username\": \"claude-qel-04\",\n"
            "    \"Token\": \"tok-2\",\n    \"Created\": true\n  }\n"
            "]\n");
  auto created = forge_.server().requests("POST", "/api/v1/admin/users");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0].body, HasSubstr(R"("username":"claude-qel-04")"));
  // Keys end up sorted. kube-slot-1 is unchanged. tolvo-slot-3's Forgejo fields are replaced while
  // its matrix fields are kept, and tolvo-slot-04 is added.
  EXPECT_EQ(credentials(),
            "{\n"
            "  \"kube-slot-1\": {\n    \"matrix_token\": \"mk1\"\n  },\n"
            "  \"tolvo-slot-04\": {\n    \"forgejo_token\": \"tok-2\",\n"
            "    \"forgejo_username\": \"claude-qel-04\"\n  },\n"
            "  \"tolvo-slot-3\": {\n    \"forgejo_token\": \"tok-1\",\n"
            "    \"forgejo_username\": \"claude-qel-3\",\n    \"matrix_token\": \"m3\",\n"
            "    \"matrix_mxid\": \"@c3:hs\"\n  }\n"
            "}\n");
  expectPasswordsHidden(r);

  // The other formats; anything unknown prints the table.
  args = slots;
  args.insert(args.end(), {"--format", "shell"});
  EXPECT_EQ(provision(args, {{"FORGEJO_TOKEN", kAdminToken}}).out,
            "--slot-token tolvo-slot-3=tok-3\n--slot-token tolvo-slot-04=tok-4\n");
  args = slots;
  args.insert(args.end(), {"--format", "yaml"});
  EXPECT_EQ(provision(args, {{"FORGEJO_TOKEN", kAdminToken}}).out,
            kTableHead + tableRow("tolvo-slot-3", "claude-qel-3", "no", "tok-5") +
                tableRow("tolvo-slot-04", "claude-qel-04", "no", "tok-6"));
}

// An unparsable credentials file only produces a warning naming the file. The exit code is still
// 0, the table is printed, and the file keeps its text.
TEST_F(ForgejoProvisionTest, SaveFailureWarnsAndTheRunGoesOn) {
  writeCredentials("{ not json");
  RunResult r = provision({"--admin-token", kAdminToken, "--slot", "s1", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kTableHead + tableRow("s1", "s1-bot", "yes", "tok-1"));
  EXPECT_THAT(r.err, StartsWith("warning: could not save credentials for s1: parsing " +
                                home_.file(".config/tolvo/credentials.json") + ": "));
  EXPECT_EQ(credentials(), "{ not json");
}

// A failure in the second slot ends the run: nothing is printed, the first
// slot keeps what it got (saved), and the second slot's stored entry is left
// as it was.
TEST_F(ForgejoProvisionTest, AFailingStepEndsTheRunWithItsMessage) {
  const std::string before =
      R"({"tolvo-slot-2": {"forgejo_token": "keep", "forgejo_username": "u2"}})";
  // Taken from the platform parser itself, so these expectations follow its wording for "<html>".
  const std::string badJSON = platform::parse("<html>").error().message();
  struct Case {
    const char* what;
    std::function<void(FakeForge&)> setup;
    std::string message;
  };
  const std::string u = "\"claude-qel-2\"";
  // Messages nest the step's context twice, as in "creating user X: create user X: HTTP 422:
  // body". A trailing newline or surrounding spaces in the body are trimmed.
  const Case cases[] = {
      {"lookup refused",
       [](FakeForge& f) {
         f.server().on("GET", "/api/v1/users/claude-qel-2", {.status = 500, .body = "boom"});
       },
       "checking user " + u + ": GET users/claude-qel-2 returned HTTP 500"},
      {"lookup not JSON",
       [](FakeForge& f) { f.server().on("GET", "/api/v1/users/claude-qel-2", {.body = "<html>"}); },
       "checking user " + u + ": parse user: " + badJSON},
      {"lookup a list",
       [](FakeForge& f) {
         f.server().on("GET", "/api/v1/users/claude-qel-2",
                       {.body = R"([{"login":"claude-qel-2"}])"});
       },
       "checking user " + u + ": parse user: the answer is not a JSON object"},
      {"lookup without login",
       [](FakeForge& f) {
         f.server().on("GET", "/api/v1/users/claude-qel-2", {.body = R"({"login":7})"});
       },
       "checking user " + u + ": parse user: the answer has no text \"login\""},
      {"create refused",
       [](FakeForge& f) {
         f.refuseCreate("claude-qel-2",
                        {.status = 422, .body = "{\"message\":\"name is reserved\"}\n"});
       },
       "creating user " + u + ": create user " + u +
           ": HTTP 422: {\"message\":\"name is reserved\"}"},
      {"password refused",
       [](FakeForge& f) {
         f.server().on("PATCH", "/api/v1/admin/users/claude-qel-2",
                       {.status = 500, .body = " db down\n"});
       },
       "setting password for " + u + ": set password for " + u + ": HTTP 500: db down"},
      {"token refused",
       [](FakeForge& f) {
         f.server().on(
             "POST", "/api/v1/users/claude-qel-2/tokens",
             {.status = 400, .body = R"({"message":"access token name has been used already"})"});
       },
       "generating token for " + u + ": generate token for " + u +
           ": HTTP 400: {\"message\":\"access token name has been used already\"}"},
      {"token without sha1",
       [](FakeForge& f) {
         f.server().on("POST", "/api/v1/users/claude-qel-2/tokens",
                       {.status = 201, .body = R"({"id":9})"});
       },
       "generating token for " + u + ": generate token for " + u + ": response missing sha1 field"},
      {"token not JSON",
       [](FakeForge& f) {
         f.server().on("POST", "/api/v1/users/claude-qel-2/tokens",
                       {.status = 201, .body = "<html>"});
       },
       "generating token for " + u + ": parse token response: " + badJSON},
      {"grant refused",
       [](FakeForge& f) {
         f.server().on("PUT", "/api/v1/repos/o/r/collaborators/claude-qel-2",
                       {.status = 403, .body = "forbidden\n"});
       },
       "granting " + u + " access to o/r: add collaborator " + u + " to o/r: HTTP 403: forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh forge per case starts the token counter over and holds no accounts, so slot 1 always
    // ends with tok-1.
    FakeForge forge(ca_);
    c.setup(forge);
    // Rewritten each time because the previous case's run saved slot 1.
    writeCredentials(before);
    RunOptions options;
    options.home = home_.path();
    options.env = {{"SSL_CERT_FILE", ca_.caFile()}, {"FORGEJO_TOKEN", kAdminToken}};
    RunResult r =
        runTolvo({"forgejo", "provision", "--host", forge.host(), "--operator", "qel", "--slot",
                  "tolvo-slot-1", "--slot", "tolvo-slot-2", "--repo", "o/r", "--save"},
                 options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The message must be both the first line after "Error: " and the last line of stderr.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.message + "\n"));
    // Slot 1's result was saved before slot 2 failed. Slot 2 keeps its "keep" entry.
    EXPECT_EQ(credentials(),
              "{\n  \"tolvo-slot-1\": {\n    \"forgejo_token\": \"tok-1\",\n"
              "    \"forgejo_username\": \"claude-qel-1\"\n  },\n"
              "  \"tolvo-slot-2\": {\n    \"forgejo_token\": \"keep\",\n"
              "    \"forgejo_username\": \"u2\"\n  }\n}\n");
  }
}

TEST_F(ForgejoProvisionTest, BadInputIsRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The missing-token message wraps the token lookup's own message in the flag hint. A --repo
  // without '/' is rejected even after a valid one.
  const Case cases[] = {
      {{"--admin-token", kAdminToken}, "at least one --slot is required"},
      {{"--slot", "s1"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token "
       "or FORGEJO_TOKEN, or configure tea)"},
      {{"--admin-token", kAdminToken, "--slot", "s1", "--repo", "o/r", "--repo", "noslash"},
       "--repo \"noslash\" must be in owner/repo format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = provision(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.message + "\n"));
  }
  // None of the refused inputs sent a request.
  EXPECT_TRUE(forge_.server().requests().empty());

  // A forge that is not there: the transport error comes through unchanged.
  const int closed = freePort();
  RunResult r = provision({"--admin-token", kAdminToken, "--slot", "s1", "--host",
                           "127.0.0.1:" + std::to_string(closed)});
  EXPECT_EQ(r.exitCode, 1);
  // Without --operator, slot "s1" maps to "s1-bot". The transport error appears inside the
  // lookup's context.
  EXPECT_THAT(r.err, HasSubstr("Error: checking user \"s1-bot\": Get \"https://127.0.0.1:" +
                               std::to_string(closed) +
                               "/api/v1/users/s1-bot\": connect: connection refused\n"));
}

// Slot names reach the forge as one path segment whatever they hold, and
// the forge's refusal of such a name is the error.
TEST_F(ForgejoProvisionTest, UnusualSlotNamesStayOnePathSegment) {
  // Each pair is a slot and the quoted username as it appears in errors, with inner quotes
  // backslash-escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"it's \"x\"", "\"it's \\\"x\\\"-bot\""},
      {"zoë", "\"zoë-bot\""},
      {"a/b?c#d e", "\"a/b?c#d e-bot\""},
  };
  for (const auto& [slot, quoted] : cases) {
    SCOPED_TRACE(slot);
    forge_.server().clearRequests();
    // Refusing the create stops the run right after the lookup and create. The refusal is keyed by
    // the exact name.
    forge_.refuseCreate(slot + "-bot", {.status = 422, .body = "invalid username"});
    RunResult r = provision({"--admin-token", kAdminToken, "--slot", slot, "--save"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string message =
        "creating user " + quoted + ": create user " + quoted + ": HTTP 422: invalid username";
    EXPECT_THAT(r.err, EndsWith("\n" + message + "\n"));
    // A single GET, the lookup. Its recorded path holds the whole name and the query is empty, so
    // '?', '#', '/' and the space did not split it.
    const auto lookups = forge_.server().requests("GET", "");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].path, "/api/v1/users/" + slot + "-bot");
    EXPECT_EQ(lookups[0].query, "");
    EXPECT_EQ(platform::parse(forge_.server().requests("POST", "/api/v1/admin/users").at(0).body)
                  .value()["username"],
              slot + "-bot");
    // The run failed before anything was saved, so no credentials were written.
    EXPECT_EQ(credentials(), "");
  }
}

}  // namespace
}  // namespace tolvo::testing
