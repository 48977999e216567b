// Who may ask the dispatcher for work and how it names itself: the forge
// permission query, its cache, the slot token file and the advertised URL.
#include "dispatcher/access.hpp"
#include "dispatcher/slot_flags.hpp"

#include "platform/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The forge behind one fake HTTP client: one canned answer for every request.
class CannedForge final : public platform::HttpClient {
 public:
  // Records the request and counts it before answering. A set transportError fails the call;
  // otherwise every request gets the same status and body.
  Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    last = req;
    ++calls;
    if (!transportError.empty()) return platform::fail(transportError);
    return platform::HttpResponse{status, {}, body, req.url};
  }
  platform::HttpRequest last;
  int calls = 0;
  int status = 200;
  std::string body;
  std::string transportError;
};

TEST(ForgejoPermissions, AnswersMapToLevelsOrErrors) {
  auto http = std::make_shared<CannedForge>();
  // The base URL ends in a slash, yet the URLs expected below hold no doubled slash.
  ForgejoPermissions perms(ForgejoClient::atBaseURL("https://forge.example/", "admin-tok", http));

  http->body = R"({"permission":"write","role_name":"write"})";
  auto level = perms.permission("marrick/tolvo", "alice");
  ASSERT_TRUE(level) << level.error().message();
  EXPECT_EQ(*level, "write");
  EXPECT_EQ(http->last.method, "GET");
  EXPECT_EQ(http->last.url,
            "https://forge.example/api/v1/repos/marrick/tolvo/collaborators/alice/permission");
  // The admin token is sent as "token <value>" in the Authorization header.
  EXPECT_EQ(platform::headerValue(http->last.headers, "Authorization"), "token admin-tok");

  // A user name is one path segment, whatever it holds.
  ASSERT_TRUE(perms.permission("marrick/tolvo", "../../admin/users?x=1#y"));
  // '/', '?', '=' and '#' are all percent-encoded, so the name cannot leave its path segment or
  // add a query.
  EXPECT_EQ(http->last.url,
            "https://forge.example/api/v1/repos/marrick/tolvo/collaborators/"
            "..%2F..%2Fadmin%2Fusers%3Fx%3D1%23y/permission");

  // A 404 is read as the level "none", not as an error.
  http->status = 404;
  http->body = R"({"message":"user does not exist"})";
  level = perms.permission("marrick/tolvo", "ghost");
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, "none");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string transport;
    std::string error;
  };
  // The 403 message adds a hint about administrator rights. A body's surrounding blanks and
  // trailing newline are trimmed in the message. Parse errors are matched by prefix only, so the
  // parser's own detail is not pinned.
  const Case cases[] = {
      {"not an administrator", 403, "{\"message\":\"forbidden\"}\n", "",
       "Forgejo returned HTTP 403: {\"message\":\"forbidden\"} (the dispatcher's token needs "
       "administrator rights on the repository to read collaborator permissions)"},
      {"server error", 500, " boom\n", "", "Forgejo returned HTTP 500: boom"},
      {"transport", 200, "", "Get \"x\": timeout: no answer within 10s",
       "Get \"x\": timeout: no answer within 10s"},
      {"not JSON", 200, "<html>", "", "parsing response: "},
      {"no level", 200, "{}", "", "parsing response: no \"permission\" member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http->status = c.status;
    http->body = c.body;
    http->transportError = c.transport;
    auto got = perms.permission("marrick/tolvo", "alice");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
  }

  // Nothing is asked about a repository or user that cannot be named.
  http->transportError.clear();
  // A repository must be exactly owner/name and the user non-empty; anything else is refused
  // before a request, so the call count stays unchanged.
  const int before = http->calls;
  EXPECT_FALSE(perms.permission("marrick", "alice"));
  EXPECT_FALSE(perms.permission("a/b/c", "alice"));
  EXPECT_FALSE(perms.permission("marrick/tolvo", ""));
  EXPECT_EQ(http->calls, before);
}

// The forge behind one fake HTTP client, answering by URL (404 for any
// other), recording every URL asked for.
class PagedForge final : public platform::HttpClient {
 public:
  // A URL with no answer set gets 404 "not found"; asked keeps every URL in request order.
  Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    asked.push_back(req.url);
    auto it = answers.find(req.url);
    if (it == answers.end()) return platform::HttpResponse{404, {}, "not found", req.url};
    return it->second;
  }
  void answer(const std::string& url, std::string body, platform::HttpHeaders headers = {}) {
    answers[url] = platform::HttpResponse{200, std::move(headers), std::move(body), url};
  }
  std::map<std::string, platform::HttpResponse> answers;
  std::vector<std::string> asked;
};

constexpr const char* kReviews =
    "https://forge.example/api/v1/repos/marrick/tolvo/pulls/12/reviews";

// A page of `n` reviews by alice, ids from `first`.
std::string reviewPage(int first, int n) {
  // Ids run from first to first+n-1, all by alice; n of 0 gives an empty array.
  platform::Json page = platform::Json::array();
  for (int id = first; id < first + n; ++id) {
    page.push_back(
        {{"id", id}, {"user", {{"login", "alice"}}}, {"state", "COMMENT"}, {"body", ""}});
  }
  return platform::dump(page);
}

TEST(ForgejoPullRequests, ReviewsAreReadPageByPageToTheEnd) {
  // Pages are numbered from 1 and always asked for with limit=50.
  const std::string page1 = std::string(kReviews) + "?page=1&limit=50";
  const std::string page2 = std::string(kReviews) + "?page=2&limit=50";
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, platform::HttpHeaders>> answers;
    std::size_t reviews;  // read in all
    std::size_t asked;    // pages asked for
  };
  // 3 reviews is fewer than 50, so one request ends the list. Exactly 50 asks for page 2, which is
  // empty: 50 read, 2 asked. With X-Total-Count 31 and 30 on page 1, the count is not yet reached,
  // so page 2 is read for the last one.
  const std::vector<Case> cases = {
      {"a short page ends the list", {{page1, reviewPage(1, 3), {}}}, 3, 1},
      {"a full page asks for the next",
       {{page1, reviewPage(1, 50), {}}, {page2, reviewPage(51, 0), {}}},
       50,
       2},
      // A forge that sends at most 30 a page: the count says there are more.
      {"the forge's count wins over the page size",
       {{page1, reviewPage(1, 30), {{"X-Total-Count", "31"}}},
        {page2, reviewPage(31, 1), {{"X-Total-Count", "31"}}}},
       31,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<PagedForge>();
    for (const auto& [url, body, headers] : c.answers) http->answer(url, body, headers);
    ForgejoPullRequests pulls(ForgejoClient::atBaseURL("https://forge.example", "tok", http));
    auto got = pulls.reviews("marrick/tolvo", 12);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.reviews);
    EXPECT_EQ(http->asked.size(), c.asked);
    // The last review's user confirms the final page was parsed and not just counted.
    EXPECT_EQ(got->back().user, "alice");
  }

  // Past the last page read the newest review could hide: not a list to pick from.
  auto http = std::make_shared<PagedForge>();
  // Every page is full, so reading never ends on its own. The expected error and four requests
  // show that after the fourth full page the call fails, without asking for a fifth or returning
  // what it has.
  for (int page = 1; page <= ForgePullRequests::kMaxReviewPages + 1; ++page) {
    http->answer(fmt::format("{}?page={}&limit=50", kReviews, page), reviewPage(page * 50, 50));
  }
  ForgejoPullRequests pulls(ForgejoClient::atBaseURL("https://forge.example", "tok", http));
  auto many = pulls.reviews("marrick/tolvo", 12);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "more than 4 pages of reviews");
  EXPECT_EQ(http->asked.size(), 4u);
}

TEST(ForgejoPullRequests, ReviewCommentsKeepTheirPlaceOrFailWhole) {
  const std::string url = std::string(kReviews) + "/43/comments";
  auto http = std::make_shared<PagedForge>();
  ForgejoPullRequests pulls(ForgejoClient::atBaseURL("https://forge.example", "tok", http));
  http->answer(url, R"([
    {"id":1,"path":"a.cpp","position":7,"original_position":0,"diff_hunk":"@@ x","body":"new",
     "user":{"login":"alice"}},
    {"id":2,"path":"b.cpp","position":0,"original_position":3,"body":"old","user":{"login":"alice"}},
    {"id":3,"path":"c.cpp","line":9,"position":2,"body":"line wins","user":null}])");
  auto got = pulls.reviewComments("marrick/tolvo", 12, 43);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].path, "a.cpp");
  EXPECT_EQ((*got)[0].diffHunk, "@@ x");
  EXPECT_EQ((*got)[0].user, "alice");
  const std::vector<std::pair<std::int64_t, std::int64_t>> places = {
      {(*got)[0].line, (*got)[0].oldLine},
      {(*got)[1].line, (*got)[1].oldLine},
      {(*got)[2].line, (*got)[2].oldLine}};
  EXPECT_EQ(places, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 0}, {0, 3}, {9, 0}}));
  EXPECT_EQ((*got)[2].user, "");

  // A non-array, an array of non-objects, a position as a string, a user as a string and HTML each
  // fail the whole list rather than skipping an entry.
  for (const std::string body : {R"({"id":1})", R"([1])", R"([{"position":"7"}])",
                                 R"([{"body":"x","user":"alice"}])", "<html>"}) {
    SCOPED_TRACE(body);
    http->answer(url, body);
    auto bad = pulls.reviewComments("marrick/tolvo", 12, 43);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("parsing response: "));
  }
  // Any other review's comments are another path.
  EXPECT_FALSE(pulls.reviewComments("marrick/tolvo", 12, 44));
  // Review 44 has no answer set, so the fake returns 404 and the call fails; the last URL shows
  // the path used.
  EXPECT_EQ(http->asked.back(), std::string(kReviews) + "/44/comments");
}

// A forge whose answers the test sets per user, counting questions.
class ScriptedPermissions final : public ForgePermissions {
 public:
  // Counts each question under the key "repo user" while holding the lock. When failing is set it
  // returns a fixed error; otherwise it returns levels[user], which is empty for a user never set.
  Result<std::string> permission(const std::string& repo, const std::string& user) override {
    std::lock_guard lock(mu);
    ++asked[repo + " " + user];
    if (failing) return platform::fail("Forgejo returned HTTP 500: boom");
    return levels[user];
  }
  std::mutex mu;
  std::map<std::string, std::string> levels;
  std::map<std::string, int> asked;
  bool failing = false;
};

// write, admin and owner pass; read, none and an unknown level do not. Either way the verdict
// carries the forge's level text.
TEST(WriteAccessGate, OnlyWritersPassAndAnswersAreKeptForTheWindow) {
  auto forge = std::make_shared<ScriptedPermissions>();
  forge->levels = {{"w", "write"}, {"a", "admin"}, {"o", "owner"},
                   {"r", "read"},  {"n", "none"},  {"x", "something-new"}};
  // The clock lambda captures now by reference, so each now += below moves the time the gate sees.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  WriteAccessGate gate(forge, [&] { return now; });

  for (const auto& [user, allowed] : std::map<std::string, bool>{
           {"w", true}, {"a", true}, {"o", true}, {"r", false}, {"n", false}, {"x", false}}) {
    auto v = gate.check("o/r", user);
    ASSERT_TRUE(v) << user;
    EXPECT_EQ(v->allowed, allowed) << user;
    EXPECT_EQ(v->permission, forge->levels[user]);
  }

  // Within the window the forge is not asked again, even after a change there.
  forge->levels["r"] = "write";
  now += std::chrono::seconds(59);
  EXPECT_FALSE(gate.check("o/r", "r")->allowed);
  EXPECT_EQ(forge->asked["o/r r"], 1);
  // Another repository is another question.
  EXPECT_TRUE(gate.check("o/other", "r")->allowed);

  now += std::chrono::seconds(1);
  EXPECT_TRUE(gate.check("o/r", "r")->allowed);
  EXPECT_EQ(forge->asked["o/r r"], 2);

  // Failures are never kept: the next request asks again.
  forge->failing = true;
  // The answer for w, stored at the start, is now 121 seconds old. A failing call is not stored,
  // so the next check asks again: three questions for "o/r w" in all.
  now += std::chrono::seconds(61);
  auto failed = gate.check("o/r", "w");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Forgejo returned HTTP 500: boom");
  forge->failing = false;
  EXPECT_TRUE(gate.check("o/r", "w")->allowed);
  EXPECT_EQ(forge->asked["o/r w"], 3);
}

// A single trailing slash is dropped and a bracketed IPv6 host is kept. A missing scheme, an
// uppercase or other scheme, any path (even "//"), a query, a fragment or user info is refused. So
// is an empty, zero, out-of-range or non-numeric port, a blank in the host or an unclosed bracket.
// Every refusal uses one message with the input quoted.
TEST(AdvertiseURL, OnlyABareBaseURLIsTaken) {
  const std::pair<const char*, const char*> good[] = {
      {"http://127.0.0.1:18081", "http://127.0.0.1:18081"},
      {"https://dispatcher.tolvo.svc.cluster.local", "https://dispatcher.tolvo.svc.cluster.local"},
      {"http://dispatcher:8080/", "http://dispatcher:8080"},
      {"http://[fd00::1]:18081", "http://[fd00::1]:18081"},
  };
  for (const auto& [in, out] : good) {
    auto got = checkAdvertiseURL(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, out);
  }
  for (const char* bad :
       {"", "127.0.0.1:18081", "ftp://host", "http://", "http://host/wakeup", "http://host?x=1",
        "http://host#f", "http://user@host", "http://host:", "http://host:0", "http://host:70000",
        "http://host:80a", "http://ho st", "http://host//", "http://[fd00::1", "HTTP://host"}) {
    auto got = checkAdvertiseURL(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              fmt::format("invalid --advertise-url \"{}\": expected http(s)://host[:port] with no "
                          "path, query or fragment",
                          bad));
  }
}

// Unlike the advertise URL, a path is allowed here; trailing slashes are trimmed, while percent
// escapes and '~' stay. ')', '<', '>', '[', a newline, an empty host, a query, a fragment, user
// info, and any scheme other than lowercase http or https are refused.
TEST(SessionLinkBase, OnlyAPlainBaseURLGoesIntoComments) {
  const std::pair<const char*, const char*> good[] = {
      {"https://tolvo.example.org/sessions", "https://tolvo.example.org/sessions"},
      {"https://tolvo.example.org/sessions//", "https://tolvo.example.org/sessions"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://proxy.example.org/a/~b/c%20d", "https://proxy.example.org/a/~b/c%20d"},
  };
  for (const auto& [in, out] : good) {
    auto got = checkSessionLinkBase(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, out);
  }
  for (const char* bad : {"", "tolvo.example.org", "ftp://host", "http://", "https:///path",
                          "https://:80", "http://host?x=1", "http://host#f", "http://user@host",
                          "http://ho st", "http://host/a)b", "http://host/<x>", "http://host/a\nb",
                          "http://host/[x]", "javascript:alert(1)", "HTTP://host"}) {
    auto got = checkSessionLinkBase(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), HasSubstr("invalid --session-link-base")) << bad;
  }
}

// A given advertise URL is returned as it is, and the interface lister is never called. With none
// given, the first non-loopback IPv4 address is used with the given port; loopback alone is an
// error.
TEST(AdvertiseURL, SelfURLNeedsNoLANAddressWhenAdvertised) {
  platform::NetworkInterface lo;
  lo.name = "lo";
  lo.up = true;
  lo.loopback = true;
  lo.addresses = {{{127, 0, 0, 1}, 8}};
  int listed = 0;
  InterfaceLister loopbackOnly = [&]() -> Result<std::vector<platform::NetworkInterface>> {
    ++listed;
    return std::vector<platform::NetworkInterface>{lo};
  };

  auto self = dispatcherSelfURL("http://127.0.0.1:5000", 18081, loopbackOnly);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(*self, "http://127.0.0.1:5000");
  EXPECT_EQ(listed, 0);

  auto none = dispatcherSelfURL("", 18081, loopbackOnly);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "detecting LAN IP: no non-loopback IPv4 address found");

  platform::NetworkInterface eth;
  eth.name = "eth0";
  eth.up = true;
  eth.addresses = {{{10, 1, 2, 3}, 24}};
  auto lan = dispatcherSelfURL("", 18081, [&]() -> Result<std::vector<platform::NetworkInterface>> {
    return std::vector<platform::NetworkInterface>{lo, eth};
  });
  ASSERT_TRUE(lan);
  EXPECT_EQ(*lan, "http://10.1.2.3:18081");

  // A path in the advertise URL makes the call fail, whatever the interfaces are.
  EXPECT_FALSE(dispatcherSelfURL("http://host/path", 18081, loopbackOnly));
}

class SlotTokenFile : public ::testing::Test {
 protected:
  // The file is written first and its mode set afterwards, so every case controls the exact
  // permission bits.
  std::string write(const std::string& text, std::filesystem::perms mode) {
    std::string path = dir_ / "tokens";
    EXPECT_TRUE(platform::writeFileAtomic(path, text));
    std::filesystem::permissions(path, mode);
    return path;
  }
  std::vector<SlotConfig> slots() {
    // Two slots, a and b; a token line must name one of them.
    return {{"a", "http://127.0.0.1:1", "", ""}, {"b", "http://127.0.0.1:2", "", ""}};
  }
  // The directory name joins the run's random seed and the test name, so tests do not share files;
  // TearDown removes it.
  std::filesystem::path dir_ = [] {
    auto d =
        std::filesystem::temp_directory_path() /
        ("slot-token-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(d);
    return d;
  }();
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(SlotTokenFile, LinesFillTokensAndFlagsWin) {
  using std::filesystem::perms;
  // Comment and blank lines are skipped and blanks around a line are trimmed. A line splits at its
  // first '=', so the token keeps any later '=' signs, and "#b=ignored" counts as a comment.
  auto path = write("# slot tokens\n\n  a=tok=with=equals  \n#b=ignored\nb=tok-b\n",
                    perms::owner_read | perms::owner_write);
  auto cfg = slots();
  ASSERT_TRUE(applySlotTokenFile(cfg, path));
  EXPECT_EQ(cfg[0].token, "tok=with=equals");
  EXPECT_EQ(cfg[1].token, "tok-b");
  // Tokens given by flag are applied after the file and replace b's token from it.
  ASSERT_TRUE(applySlotTokens(cfg, {"b=from-flag"}));
  EXPECT_EQ(cfg[1].token, "from-flag");
}

TEST_F(SlotTokenFile, RefusalsNeverQuoteATokenLine) {
  using std::filesystem::perms;
  struct Case {
    const char* text;
    perms mode;
    const char* error;
  };
  const Case cases[] = {
      {"a=secret-1\n", perms::owner_read | perms::group_read,
       "readable by group or others (mode 0440); it holds tokens, so chmod 600 it"},
      {"a=secret-1\n", perms::owner_read | perms::others_read,
       "readable by group or others (mode 0404); it holds tokens, so chmod 600 it"},
      {"a=secret-1\nsecret-2\n", perms::owner_read, "line 2: expected name=token"},
      {"=secret-1\n", perms::owner_read, "line 1: expected name=token"},
      {"a=\n", perms::owner_read, "line 1: expected name=token"},
      {"# x\nc=secret-1\n", perms::owner_read, "line 2: no --slot named \"c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto path = write(c.text, c.mode);
    auto cfg = slots();
    auto st = applySlotTokenFile(cfg, path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "--slot-token-file \"" + path + "\": " + c.error);
    EXPECT_THAT(st.error().message(), Not(HasSubstr("secret")));
  }
  auto cfg = slots();
  // A missing file fails with the system's error text.
  auto missing = applySlotTokenFile(cfg, (dir_ / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace tolvo
