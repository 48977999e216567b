// The search command through the built binary, against a fake Typesense on
// 127.0.0.1 over plain HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using Env = std::vector<std::pair<std::string, std::string>>;

// The three search paths, one per collection; whenever several are asked, the tests expect them in
// this order (issues, media, books).
constexpr const char* kIssues = "/collections/forgejo_issues/documents/search";
constexpr const char* kMedia = "/collections/jellyfin_media/documents/search";
constexpr const char* kBooks = "/collections/audiobookshelf_items/documents/search";
// A well-formed empty answer: a collection that gets it prints nothing, and when every asked
// collection gets it the whole output is "No results.".
constexpr const char* kNothing = R"({"found": 0, "hits": []})";

class SearchTest : public ::testing::Test {
 protected:
  // Runs `tolvo search` with the fake as the site's Typesense host and the key
  // in TYPESENSE_API_KEY; `env` adds to or replaces those.
  RunResult search(const std::vector<std::string>& args, const Env& env = {},
                   const std::string& home = "") {
    // The site host points at the fake and the key is fixed; the `env` entries are appended after
    // these defaults.
    RunOptions options;
    options.env = {{"TOLVO_SITE_TYPESENSE_HOST", typesense_.hostPort()},
                   {"TYPESENSE_API_KEY", "ts-key"}};
    for (const auto& entry : env) options.env.push_back(entry);
    options.home = home;
    // The subcommand always goes first, so callers pass only the query and the flags.
    std::vector<std::string> full{"search"};
    full.insert(full.end(), args.begin(), args.end());
    return runTolvo(full, options);
  }
  // Keeps only the paths of the requests recorded by the fake, in the order requests() returns
  // them, so a case can compare which collections were asked without looking at queries or
  // headers.
  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> paths;
    for (const auto& request : typesense_.requests()) paths.push_back(request.path);
    return paths;
  }

  // One fake per test, shared by every search call in it; tests that loop over cases clear its
  // recorded requests between runs.
  FakeHttpServer typesense_;
};

// Every printer form, headings counting all matches, entries in the order
// received, and the exact request per collection.
TEST_F(SearchTest, EachCollectionGetsAHeadingAndItsOwnEntries) {
  // The second hit has an empty url and an extra "highlights" field: the expected output shows no
  // url line for it, and the extra field changes nothing.
  typesense_.on("GET", kIssues, {.body = R"({"found": 12, "hits": [
      {"document": {"repo": "marrick/tolvo", "kind": "pr", "title": "Relay retries",
                    "state": "open", "url": "https://forge.example/marrick/tolvo/pulls/7"}},
      {"document": {"repo": "marrick/infra", "kind": "issue", "title": "Disk full",
                    "state": "closed", "url": ""}, "highlights": []}]})"});
  // The years trace the printer's rule: 1999.7 prints as (1999), 0 prints no year, the string
  // "2001" prints no year, 2003 prints as is. A numeric kind with a null title prints as "[] "
  // with a trailing space.
  typesense_.on("GET", kMedia, {.body = R"({"found": 5, "hits": [
      {"document": {"kind": "movie", "title": "The Matrix", "year": 1999.7,
                    "url": "https://media.example/items/1"}},
      {"document": {"kind": "series", "title": "Zero", "year": 0}},
      {"document": {"kind": "movie", "title": "Text Year", "year": "2001"}},
      {"document": {"kind": "movie", "title": "Whole Year", "year": 2003}},
      {"document": {"kind": 4, "title": null}}]})"});
  // An empty author drops the " — author" part, so the podcast line is the title alone.
  typesense_.on("GET", kBooks, {.body = R"({"found": 2, "hits": [
      {"document": {"kind": "book", "title": "Dune", "author": "Frank Herbert",
                    "url": "https://abs.example/item/9"}},
      {"document": {"kind": "podcast", "title": "Untitled Talk", "author": ""}}]})"});

  // The query holds a space, '&' and '+', so the test can check that each is percent-encoded
  // rather than sent raw.
  RunResult r = search({"dune & co+more"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Headings count "found" (12, 5, 2), not the number of hits received (2, 5, 2).
  EXPECT_EQ(r.out,
            "## Forgejo issues/PRs (12 result(s))\n\n"
            "  [marrick/tolvo/pr] Relay retries (open)\n"
            "  https://forge.example/marrick/tolvo/pulls/7\n\n"
            "  [marrick/infra/issue] Disk full (closed)\n\n"
            "## Jellyfin media (5 result(s))\n\n"
            "  [movie] The Matrix (1999)\n"
            "  https://media.example/items/1\n\n"
            "  [series] Zero\n\n"
            "  [movie] Text Year\n\n"
            "  [movie] Whole Year (2003)\n\n"
            "  [] \n\n"
            "## AudiobookShelf (2 result(s))\n\n"
            "  [book] Dune — Frank Herbert\n"
            "  https://abs.example/item/9\n\n"
            "  [podcast] Untitled Talk\n\n");

  auto sent = typesense_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // Parameters arrive sorted by name (per_page, q, query_by), with the comma in query_by sent as
  // %2C; each collection searches its own fields.
  const char* const wantQuery[] = {
      "per_page=10&q=dune%20%26%20co%2Bmore&query_by=title%2Cbody",
      "per_page=10&q=dune%20%26%20co%2Bmore&query_by=title%2Coverview",
      "per_page=10&q=dune%20%26%20co%2Bmore&query_by=title%2Cauthor%2Cdescription",
  };
  const char* const wantPath[] = {kIssues, kMedia, kBooks};
  // Index i pairs the i-th request with the i-th expected path, so this also checks that the
  // collections are asked in order.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].path, wantPath[i]);
    EXPECT_EQ(sent[i].query, wantQuery[i]);
    EXPECT_EQ(sent[i].header("X-TYPESENSE-API-KEY"), "ts-key");
  }
}

// The switches pick collections, always in the same order whatever the order
// of the flags; a collection without matches prints nothing.
TEST_F(SearchTest, SwitchesChooseCollectionsInAFixedOrder) {
  // Every path gets the empty answer, so each case checks only which collections were asked and
  // with what page size.
  typesense_.setDefault({.body = kNothing});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
    const char* perPage;
  };
  // Flags may come before or after the query, --per-page takes its value either as the next
  // argument or after '=', and 0 is passed through unchanged.
  const Case cases[] = {
      {{"q"}, {kIssues, kMedia, kBooks}, "10"},
      {{"--abs", "--forgejo", "q"}, {kIssues, kBooks}, "10"},
      {{"q", "--forgejo", "--abs", "--per-page", "3"}, {kIssues, kBooks}, "3"},
      {{"--jellyfin", "q"}, {kMedia}, "10"},
      {{"--abs", "--jellyfin", "--forgejo", "--per-page=0", "q"}, {kIssues, kMedia, kBooks}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Without this, paths asked by earlier cases would still be recorded and pathsAsked() would
    // hold them too.
    typesense_.clearRequests();
    RunResult r = search(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No results.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pathsAsked(), c.paths);
    for (const auto& request : typesense_.requests()) {
      // Only the prefix is checked, because query_by differs per collection.
      EXPECT_THAT(request.query, StartsWith(std::string("per_page=") + c.perPage + "&q=q&"));
    }
  }
}

// A 503 and a 200 that isn't JSON each fail their own collection, yet the run exits 0 and the
// books collection still prints.
TEST_F(SearchTest, FailedCollectionsWarnAndTheOthersStillPrint) {
  typesense_.on("GET", kIssues, {.status = 503, .body = "\n  not ready \n"});
  typesense_.on("GET", kMedia, {.status = 200, .body = "<html>proxy</html>"});
  typesense_.on(
      "GET", kBooks,
      {.body = R"({"found": 1, "hits": [{"document": {"kind": "book", "title": "Emma"}}]})"});
  RunResult r = search({"emma"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Warnings come in collection order, each prefixed with its label; the 503 body "\n  not ready
  // \n" appears trimmed to "not ready".
  EXPECT_EQ(r.err,
            "warn: Forgejo issues/PRs: Typesense returned HTTP 503: not ready\n"
            "warn: Jellyfin media: parsing response: parse error at line 1, column 1: syntax "
            "error while parsing value - invalid literal; last read: '<'\n");
  // One hit is printed, so "No results." does not appear.
  EXPECT_EQ(r.out, "## AudiobookShelf (1 result(s))\n\n  [book] Emma\n\n");
}

// Only 200 counts as success, and an answer of the wrong shape is a parsing
// failure; each becomes one warning and "No results." still follows.
TEST_F(SearchTest, EveryKindOfBadAnswerIsOneWarning) {
  // Each case pairs one fake answer with the exact warning text expected after the "warn: Jellyfin
  // media: " prefix.
  struct Case {
    FakeAnswer answer;
    std::string warning;
  };
  // 201 fails despite a valid body; a 404 with an empty body leaves the warning ending in ": "; a
  // string "found", a string "document" and a top-level array are each type errors.
  const Case cases[] = {
      {{.status = 201, .body = kNothing}, "Typesense returned HTTP 201: " + std::string(kNothing)},
      {{.status = 401,
        .body = R"({"message": "Forbidden - a valid `x-typesense-api-key` header must be sent."})"},
       R"(Typesense returned HTTP 401: {"message": "Forbidden - a valid `x-typesense-api-key` header must be sent."})"},
      {{.status = 404, .body = ""}, "Typesense returned HTTP 404: "},
      {{.status = 200, .body = ""},
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {{.status = 200, .body = R"({"found": "3"})"},
       "parsing response: json: cannot unmarshal string into member \"found\" of type integer"},
      {{.status = 200, .body = R"({"found": 1, "hits": [{"document": "text"}]})"},
       "parsing response: json: cannot unmarshal string into member \"document\" of type object"},
      {{.status = 200, .body = "[]"},
       "parsing response: json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // A fresh fake per case, whose only route is the media search; the env entry sends the command
    // to it instead of the fixture's fake.
    FakeHttpServer typesense;
    typesense.on("GET", kMedia, c.answer);
    RunResult r =
        search({"--jellyfin", "x"}, {{"TOLVO_SITE_TYPESENSE_HOST", typesense.hostPort()}});
    // Exit code 0 even though the only collection asked has failed.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "warn: Jellyfin media: " + c.warning + "\n");
    EXPECT_EQ(r.out, "No results.\n");
  }
}

TEST_F(SearchTest, UnreachableTypesenseWarnsPerCollectionAndSucceeds) {
  // The expected "connection refused" on this port makes each of the three requests fail.
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  RunResult r = search({"x"}, {{"TOLVO_SITE_TYPESENSE_HOST", closed}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No results.\n");
  // Each warning quotes the full request URL, query included, as "Get \"url\": " followed by the
  // connect error.
  const std::string base = "Get \"http://" + closed + "/collections/";
  EXPECT_EQ(r.err,
            "warn: Forgejo issues/PRs: " + base +
                "forgejo_issues/documents/search?per_page=10&q=x&query_by=title%2Cbody\": "
                "connect: connection refused\n"
                "warn: Jellyfin media: " +
                base +
                "jellyfin_media/documents/search?per_page=10&q=x&query_by=title%2Coverview\": "
                "connect: connection refused\n"
                "warn: AudiobookShelf: " +
                base +
                "audiobookshelf_items/documents/search?per_page=10&q=x&query_by=title%2Cauthor%"
                "2Cdescription\": connect: connection refused\n");
}

// The key: TYPESENSE_API_KEY, then the trimmed file; without one the command
// fails before it asks anything. The server: TYPESENSE_URL as written, then
// http:// and --host, whose default is the site's address without scheme.
TEST_F(SearchTest, KeyAndServerSources) {
  // Every request gets the empty answer, so only the path and key header matter below.
  typesense_.setDefault({.body = kNothing});
  TempDir home("tolvo-home");
  // The missing-key message is expected twice: after "Error: " on the first line of stderr and
  // again as its last line.
  const std::string missing =
      "no Typesense token found; set TYPESENSE_API_KEY or write token to "
      "~/.config/tolvo/typesense-token";
  // An empty TYPESENSE_API_KEY counts as unset; the command fails with exit 1 both with and
  // without HOME also blanked.
  for (const Env& env :
       {Env{{"TYPESENSE_API_KEY", ""}}, Env{{"TYPESENSE_API_KEY", ""}, {"HOME", ""}}}) {
    RunResult r = search({"x"}, env, home.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith("Error: " + missing + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + missing + "\n"));
    EXPECT_EQ(r.out, "");
  }
  // A token file holding only newlines trims to nothing, so there is still no key.
  home.write(".config/tolvo/typesense-token", "\n\n");
  EXPECT_EQ(search({"x"}, {{"TYPESENSE_API_KEY", ""}}, home.path()).exitCode, 1);
  // None of the failed runs sent a request, so the key check happens before any search.
  EXPECT_TRUE(typesense_.requests().empty());

  // Leading spaces and the trailing newline are trimmed, leaving "file-key".
  home.write(".config/tolvo/typesense-token", "  file-key\n");
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  struct Case {
    std::vector<std::string> args;
    Env env;
    const char* key;
  };
  const Case cases[] = {
      {{"--forgejo", "x"}, {{"TYPESENSE_API_KEY", ""}}, "file-key"},
      {{"--forgejo", "x"}, {}, "ts-key"},
      {{"--forgejo", "--host", closed, "x"}, {{"TYPESENSE_URL", typesense_.url()}}, "ts-key"},
      {{"--forgejo", "--host", typesense_.hostPort(), "x"},
       {{"TYPESENSE_URL", ""}, {"TOLVO_SITE_TYPESENSE_HOST", closed}},
       "ts-key"},
      {{"--forgejo", "x"}, {{"TOLVO_SITE_TYPESENSE_HOST", typesense_.url()}}, "ts-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    typesense_.clearRequests();
    RunResult r = search(c.args, c.env, home.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    auto sent = typesense_.requests();
    // --forgejo limits every case to exactly one request, on the issues path.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, kIssues);
    EXPECT_EQ(sent[0].header("X-TYPESENSE-API-KEY"), c.key);
  }
}

TEST_F(SearchTest, SilentCollectionTimesOutAfterFifteenSecondsAsAWarning) {
  // The answer waits 25s, longer than the 15s limit, so the command must give up before it
  // arrives.
  typesense_.on("GET", kIssues, {.body = kNothing, .delay = std::chrono::seconds(25)});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = search({"--forgejo", "slow"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No results.\n");
  EXPECT_EQ(r.err, "warn: Forgejo issues/PRs: Get \"" + typesense_.url() + kIssues +
                       "?per_page=10&q=slow&query_by=title%2Cbody\": timeout: no complete answer "
                       "within 15s\n");
  // Bounds of 14s and 24s show the run stopped near 15s rather than waiting out the 25s delay.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(24));
}

}  // namespace
}  // namespace tolvo::testing
