// matrix-send, matrix-read and matrix-rooms through the built binary against
// a fake homeserver on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/clock.hpp"
#include "support/expect.hpp"
#include "support/fake_http_server.hpp"
#include "support/harness.hpp"
#include "support/ports.hpp"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A distinct value, so the failure tests can check that the token never appears in error text.
constexpr const char* kToken = "syt_secret_token_41";

// Every run is pinned to one slot so the token chain never depends on the
// machine's host name or the working directory.
class MatrixTest : public ::testing::Test {
 protected:
  // Passing env replaces the default MATRIX_TOKEN entirely, so {} runs with no token at all. The
  // homeserver comes from the site variable that points at the fake. A test's pairs go after the
  // fixture's own, which is how one test swaps TOLVO_SLOT.
  RunResult tolvo(const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> env = {{"MATRIX_TOKEN", kToken}},
                  std::optional<std::string> stdinData = std::nullopt) {
    RunOptions options;
    options.home = home_.path();
    options.env = {{"TOLVO_SITE_MATRIX_HOMESERVER", hs_.url()}, {"TOLVO_SLOT", "tolvo-slot-7"}};
    for (auto& e : env) options.env.push_back(std::move(e));
    options.stdinData = std::move(stdinData);
    return runTolvo(args, options);
  }

  TempDir home_{"tolvo-home"};
  FakeHttpServer hs_;
};

TEST_F(MatrixTest, SendPutsOneTextMessageUnderTheEscapedRoom) {
  hs_.setDefault({.body = R"({"event_id":"$ev1:example.org"})"});
  struct Case {
    std::string room;
    std::string escaped;
  };
  // The room goes into the path percent-encoded. A leading ! or # becomes %21 or %23, and space,
  // slash, quote, question mark and percent are escaped. ä goes as its two UTF-8 bytes. Letters,
  // digits, -_.~ and $&+:=@ pass unchanged, as the last case shows.
  const Case cases[] = {
      {"!abc:example.org", "%21abc:example.org"},
      {"#ops:example.org", "%23ops:example.org"},  // an alias goes in the same place, no look-up
      {"!a b/\"c\"?ä%:x", "%21a%20b%2F%22c%22%3F%C3%A4%25:x"},
      {"az-AZ_09.~$&+:=@", "az-AZ_09.~$&+:=@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    hs_.clearRequests();
    // The transaction ID is expected to be the send time in nanoseconds, so it must lie between
    // clock readings taken just before and just after the run.
    const std::int64_t before = nowNanos();
    RunResult r = tolvo({"matrix-send", c.room, "--body", "build <ok> & \"green\" ✓"});
    const std::int64_t after = nowNanos();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "$ev1:example.org\n");
    auto sent = hs_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    const std::string prefix = "/_matrix/client/v3/rooms/" + c.escaped + "/send/m.room.message/";
    ASSERT_THAT(sent[0].target, StartsWith(prefix));
    const std::string txn = sent[0].target.substr(prefix.size());
    ASSERT_THAT(txn, ::testing::MatchesRegex("[0-9]+"));
    EXPECT_GE(std::stoll(txn), before);
    EXPECT_LE(std::stoll(txn), after);
    // The JSON body escapes only the quotes; <, >, & and the check mark go through as they are.
    EXPECT_EQ(sent[0].body, R"({"msgtype":"m.text","body":"build <ok> & \"green\" ✓"})");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }

  // Trailing slashes of the base URL are dropped; the flag beats the site value.
  hs_.clearRequests();
  RunResult r = tolvo({"matrix-send", "!r:x", "--body", "hi", "--homeserver", hs_.url() + "//"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(hs_.requests().size(), 1u);
  EXPECT_THAT(hs_.requests()[0].target, StartsWith("/_matrix/client/v3/rooms/%21r:x/send/"));
}

TEST_F(MatrixTest, SendTakesTheBodyFromStdinUnchanged) {
  hs_.setDefault({.body = R"({"event_id":"$e"})"});
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string body;  // as JSON
  };
  // A lone newline counts as a body, and an empty --body next to --stdin is not a second body.
  // Stdin is sent with its trailing newline kept.
  const std::vector<Case> cases = {
      {{"--stdin"}, "\n", R"("\n")"},
      {{"--stdin", "--body", ""}, "two\nlines\n", R"("two\nlines\n")"},
  };
  for (const auto& c : cases) {
    hs_.clearRequests();
    std::vector<std::string> args = {"matrix-send", "!r:x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tolvo(args, {{"MATRIX_TOKEN", kToken}}, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(hs_.requests().size(), 1u);
    EXPECT_EQ(hs_.requests()[0].body, R"({"msgtype":"m.text","body":)" + c.body + "}");
  }
}

TEST_F(MatrixTest, SendRefusesAMissingOrDoubleBodyBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;
  };
  // The first case gives both a body and stdin. The other three have nothing to send: no flags, an
  // empty --body, or --stdin with empty input.
  const std::vector<Case> cases = {
      {{"--stdin", "--body", "x"}, "y", "--body and --stdin are mutually exclusive"},
      {{}, std::nullopt, "message body is empty; use --body or --stdin"},
      {{"--body", ""}, std::nullopt, "message body is empty; use --body or --stdin"},
      {{"--stdin"}, "", "message body is empty; use --body or --stdin"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"matrix-send", "!r:x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // Without any token, too: the body is checked first.
    expectFailure(tolvo(args, {}, c.input), c.message);
  }
  // Argument-count errors, also raised before any request.
  expectFailure(tolvo({"matrix-send"}), "accepts 1 arg(s), received 0");
  expectFailure(tolvo({"matrix-read", "a", "b"}), "accepts 1 arg(s), received 2");
  // None of the runs above may have reached the server.
  EXPECT_TRUE(hs_.requests().empty());
}

TEST_F(MatrixTest, TokenComesFromTheEnvironmentThenTheSlotThenTheBot) {
  hs_.setDefault({.body = R"({"joined_rooms":[]})"});
  home_.write(".config/tolvo/credentials.json",
              R"({"tolvo-slot-7": {"matrix_token": "slot-token"}})");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string bearer;
  };
  // A non-empty MATRIX_TOKEN wins. An empty one falls through to the credentials entry of the
  // pinned slot tolvo-slot-7. Switching to tolvo-slot-8, which has no entry, falls through to
  // MATRIX_BOT_TOKEN.
  const std::vector<Case> cases = {
      {{{"MATRIX_TOKEN", "env-token"}, {"MATRIX_BOT_TOKEN", "bot"}}, "env-token"},
      {{{"MATRIX_TOKEN", ""}, {"MATRIX_BOT_TOKEN", "bot"}}, "slot-token"},
      {{{"TOLVO_SLOT", "tolvo-slot-8"}, {"MATRIX_BOT_TOKEN", "bot"}}, "bot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer);
    hs_.clearRequests();
    RunResult r = tolvo({"matrix-rooms"}, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(hs_.requests().size(), 1u);
    EXPECT_EQ(hs_.requests()[0].header("Authorization"), "Bearer " + c.bearer);
  }

  hs_.clearRequests();
  const std::string none =
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN";
  // With slot 8 and no token variables at all, every command fails the same way before sending
  // anything.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"matrix-send", "!r:x", "--body", "hi"}, {"matrix-read", "!r:x"}, {"matrix-rooms"}}) {
    expectFailure(tolvo(args, {{"TOLVO_SLOT", "tolvo-slot-8"}}), none);
  }
  EXPECT_TRUE(hs_.requests().empty());
}

// The output reverses the chunk to oldest first. It keeps only m.room.message events whose content
// is an object and whose body is a string or absent: the emote, the notice (printed with an empty
// body) and the two-line text with its newline. Other event types, string content, a numeric body
// and a missing content are dropped.
TEST_F(MatrixTest, ReadPrintsMessagesOldestFirstInLocalTime) {
  // Newest first, as the server sends them with dir=b.
  hs_.on("GET", "/_matrix/client/v3/rooms/!r:x/messages", {.body = R"({"start":"t1","chunk":[
    {"type":"m.room.message","sender":"@c:x","origin_server_ts":7200000,
     "content":{"msgtype":"m.text","body":"multi\nline"}},
    {"type":"m.room.message","sender":"@b:x","origin_server_ts":3661000,
     "content":{"msgtype":"m.notice"}},
    {"type":"m.room.message","sender":"@z:x","origin_server_ts":5,"content":"not an object"},
    {"type":"m.room.message","sender":"@z:x","origin_server_ts":5,"content":{"body":12}},
    {"type":"m.room.message","sender":"@z:x","origin_server_ts":5},
    {"type":"m.reaction","sender":"@z:x","origin_server_ts":5,"content":{"body":"👍"}},
    {"type":"m.room.encrypted","sender":"@z:x","origin_server_ts":5,"content":{}},
    {"type":"m.room.name","sender":"@z:x","origin_server_ts":5,"state_key":"",
     "content":{"name":"Ops"}},
    {"type":"m.room.message","sender":"@a:x","origin_server_ts":999,
     "content":{"msgtype":"m.emote","body":"waves"}}]})"});
  // A zone five and a half hours east of UTC.
  RunResult r = tolvo({"matrix-read", "!r:x"}, {{"MATRIX_TOKEN", kToken}, {"TZ", "XST-5:30"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Times are origin_server_ts in milliseconds plus five and a half hours. 999 ms gives 05:30:00,
  // 3661000 ms (1h 1m 1s) gives 06:31:01, and 7200000 ms (2h) gives 07:30:00.
  EXPECT_EQ(r.out,
            "[05:30:00] @a:x: waves\n"
            "[06:31:01] @b:x: \n"
            "[07:30:00] @c:x: multi\nline\n");
  auto sent = hs_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // Without flags the read asks for newest-first order and a limit of 50.
  EXPECT_EQ(sent[0].target, "/_matrix/client/v3/rooms/%21r:x/messages?dir=b&limit=50");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kToken);

  // The limit goes out as given, unchecked; a chunk without messages prints nothing.
  hs_.setDefault({.body = R"({"chunk":[{"type":"m.room.member","sender":"@a:x",
                               "origin_server_ts":1,"content":{"membership":"join"}}]})"});
  // A negative limit still goes out as written, and a member event yields no line and no error.
  for (const std::string limit : {"3", "-1"}) {
    hs_.clearRequests();
    RunResult limited = tolvo({"matrix-read", "#room:x", "--limit", limit});
    ASSERT_EQ(limited.exitCode, 0) << limited.err;
    EXPECT_EQ(limited.out, "");
    ASSERT_EQ(hs_.requests().size(), 1u);
    EXPECT_EQ(hs_.requests()[0].target,
              "/_matrix/client/v3/rooms/%23room:x/messages?dir=b&limit=" + limit);
  }
}

TEST_F(MatrixTest, RoomsPrintsNamesWhereTheLookupGivesOne) {
  // Only room a's answer counts as a name. A 404, a non-JSON body, status 201, a numeric name and
  // an empty name each leave the room printed as its bare ID. A name follows its ID after two
  // spaces, unescaped.
  hs_.on("GET", "/_matrix/client/v3/joined_rooms",
         {.body = R"({"joined_rooms":["!a:x","!b:x","!c:x","!d:x","!e:x","!f:x"]})"});
  const std::string state = "/state/m.room.name/";
  hs_.on("GET", "/_matrix/client/v3/rooms/!a:x" + state, {.body = R"({"name":"Ops & CI"})"});
  hs_.on("GET", "/_matrix/client/v3/rooms/!b:x" + state,
         {.status = 404, .body = R"({"errcode":"M_NOT_FOUND"})"});
  hs_.on("GET", "/_matrix/client/v3/rooms/!c:x" + state, {.body = "<html>"});
  hs_.on("GET", "/_matrix/client/v3/rooms/!d:x" + state,
         {.status = 201, .body = R"({"name":"D"})"});
  hs_.on("GET", "/_matrix/client/v3/rooms/!e:x" + state, {.body = R"({"name":5})"});
  hs_.on("GET", "/_matrix/client/v3/rooms/!f:x" + state, {.body = R"({"name":""})"});
  RunResult r = tolvo({"matrix-rooms"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "!a:x  Ops & CI\n!b:x\n!c:x\n!d:x\n!e:x\n!f:x\n");
  auto sent = hs_.requests();
  // One joined_rooms request, then one state request per room in list order, each with the same
  // bearer token.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].target, "/_matrix/client/v3/joined_rooms");
  const char* rooms[] = {"a", "b", "c", "d", "e", "f"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sent[i + 1].target,
              std::string("/_matrix/client/v3/rooms/%21") + rooms[i] + ":x" + state);
    EXPECT_EQ(sent[i + 1].header("Authorization"), std::string("Bearer ") + kToken);
  }
}

TEST_F(MatrixTest, ARoomNameLookupThatHangsIsGivenUpAfterTenSeconds) {
  hs_.on("GET", "/_matrix/client/v3/joined_rooms",
         {.body = R"({"joined_rooms":["!slow:x","!b:x"]})"});
  // This answer is held back well past the cutoff. The expected output lists the slow room without
  // a name, still names room B, and writes nothing to stderr.
  hs_.on("GET", "/_matrix/client/v3/rooms/!slow:x/state/m.room.name/",
         {.body = R"({"name":"late"})", .delay = std::chrono::seconds(25)});
  hs_.on("GET", "/_matrix/client/v3/rooms/!b:x/state/m.room.name/", {.body = R"({"name":"B"})"});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = tolvo({"matrix-rooms"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "!slow:x\n!b:x  B\n");
  EXPECT_EQ(r.err, "");
  // The 9.5-second floor leaves timer slack around the ten-second cutoff; the 20-second ceiling
  // shows the 25-second answer was not awaited.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(MatrixTest, RefusalsBadAnswersAndDeadServersFailEachCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"matrix-send", "!r:x", "--body", "hi"}, {"matrix-read", "!r:x"}, {"matrix-rooms"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    // The error quotes the body with its surrounding newlines and spaces trimmed.
    hs_.setDefault({.status = 403, .body = "\n {\"errcode\":\"M_FORBIDDEN\"} \n"});
    expectFailure(tolvo(args), R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN"})");

    hs_.setDefault({.status = 200, .body = "<html>gateway</html>"});
    RunResult notJSON = tolvo(args);
    EXPECT_EQ(notJSON.exitCode, 1);
    EXPECT_THAT(notJSON.err, StartsWith("Error: parsing response: "));
    EXPECT_EQ(notJSON.out, "");

    // A member of the wrong type is no answer either.
    hs_.setDefault(
        {.status = 200,
         .body = R"({"event_id":7,"chunk":[{"origin_server_ts":"1"}],"joined_rooms":7})"});
    // One body gives each command its own wrong type: a numeric event_id for send, a string
    // timestamp for read, and a numeric joined_rooms for rooms.
    RunResult wrongType = tolvo(args);
    EXPECT_EQ(wrongType.exitCode, 1);
    EXPECT_THAT(wrongType.err, StartsWith("Error: parsing response: "));

    EXPECT_THAT(notJSON.err + wrongType.err, Not(HasSubstr(kToken)));
  }

  // Nothing listens on a port that was just free.
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  // Each command must report the refused connection, naming the base URL with the client API path,
  // and keep the token out of the message.
  for (const auto& args : commands) {
    std::vector<std::string> withDead = args;
    withDead.insert(withDead.end(), {"--homeserver", dead});
    RunResult r = tolvo(withDead);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("connection refused"));
    EXPECT_THAT(r.err, HasSubstr(dead + "/_matrix/client/v3/"));
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tolvo::testing
