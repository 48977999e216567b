/*
 * Tests the wakeup messages used to wake slots: how the WakeupEvent record is encoded and decoded,
 * the queued-work record, and the exact JSON bytes of the dispatch, stop, local Matrix, identity
 * and broadcast payloads. The flat event decoder is compared with a reference path that parses a
 * JSON tree and reads the event from it. Both listed and randomly generated bodies are used, and
 * the two paths must agree on every event and every error message. The envelope and identity
 * readers are tolerant, and their tests check that only the unreadable members are lost.
 */
#include "common/wakeup_protocol.hpp"

#include <fmt/format.h>

#include <random>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo {
namespace {

using ::testing::HasSubstr;

// A forge comment event with every forge member set and the Matrix members left empty; several
// tests share it.
WakeupEvent forgeComment() {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "marrick/tolvo";
  e.issue = 42;
  e.title = "Parser breaks";
  e.user = "alice";
  e.comment = "/claude fix the parser";
  return e;
}

// Members are written in the record's declaration order, not sorted, and each empty optional
// member is left out.
TEST(WakeupEvent, EncodesInRecordOrderAndOmitsEmptyMembers) {
  WakeupEvent full = forgeComment();
  full.branch = "main";
  full.status = "merged";
  full.matrixRoomID = "!r:x";
  full.matrixSource = true;
  EXPECT_EQ(
      encodeWakeupEvent(full),
      R"({"event":"issue_comment","repo":"marrick/tolvo","issue":42,"title":"Parser breaks",)"
      R"("user":"alice","comment":"/claude fix the parser","branch":"main","status":"merged",)"
      R"("matrix_room_id":"!r:x","matrix_source":true})");

  // "repo" stays even when empty; zero issue, empty strings and false go.
  WakeupEvent bare;
  bare.event = "matrix_message";
  EXPECT_EQ(encodeWakeupEvent(bare), R"({"event":"matrix_message","repo":""})");
}

// Decoding the encoder's output must give back an equal event, and members the record lacks are
// skipped whatever their type.
TEST(WakeupEvent, DecodeRoundTripsAndIgnoresUnknownMembers) {
  const WakeupEvent e = forgeComment();
  auto back = decodeWakeupEvent(encodeWakeupEvent(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);

  auto relayed = decodeWakeupEvent(
      R"({"event":"action_run","repo":"a/b","workflow":"ci.yml","run_url":"http://x","extra":{"n":[1]}})");
  ASSERT_TRUE(relayed) << relayed.error().message();
  EXPECT_EQ(relayed->event, "action_run");
  EXPECT_EQ(relayed->issue, 0);
  EXPECT_EQ(relayed->title, "");
  EXPECT_FALSE(relayed->matrixSource);

  // A null member reads as missing, as does a null body.
  auto nulls = decodeWakeupEvent(R"({"event":"x","issue":null,"title":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->issue, 0);
  EXPECT_EQ(nulls->title, "");
  // A body of null decodes to a default event, not to an error.
  EXPECT_TRUE(decodeWakeupEvent("null"));
}

// A member of the wrong type fails the whole decode, and the error names that member in quotes.
// issue must be an integer in range, so 1.5, 1e2 and 2^64-1 are all refused.
TEST(WakeupEvent, DecodeRefusesWrongTypes) {
  struct Case {
    const char* body;
    const char* member;
  };
  const Case cases[] = {
      {R"({"issue":1.5})", "issue"},
      {R"({"issue":"12"})", "issue"},
      {R"({"issue":true})", "issue"},
      {R"({"issue":1e2})", "issue"},
      {R"({"issue":18446744073709551615})", "issue"},
      {R"({"event":7})", "event"},
      {R"({"repo":["a"]})", "repo"},
      {R"({"matrix_source":"true"})", "matrix_source"},
      {R"({"matrix_source":1})", "matrix_source"},
      {R"({"user":{}})", "user"},
  };
  for (const Case& c : cases) {
    auto r = decodeWakeupEvent(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(std::string("\"") + c.member + "\"")) << c.body;
  }
  // Bodies that are not objects, that are cut short or that are empty are refused as well.
  EXPECT_FALSE(decodeWakeupEvent("[1,2]"));
  EXPECT_FALSE(decodeWakeupEvent("\"text\""));
  EXPECT_FALSE(decodeWakeupEvent("{\"event\":"));
  EXPECT_FALSE(decodeWakeupEvent(""));
}

// The flat decoder's event, or its error, against the tree's.
::testing::AssertionResult decodesAsTheTree(const std::string& body) {
  // The reference result: parse a tree, failing with the parser's own error if that fails, then
  // read the event from the tree.
  auto fromTree = [&]() -> platform::Result<WakeupEvent> {
    auto tree = platform::parse(body);
    if (!tree) return platform::fail(tree.error());
    return wakeupEventFromJson(*tree);
  }();
  auto decoded = decodeWakeupEvent(body);
  // Both paths must succeed or both must fail.
  if (decoded.has_value() != fromTree.has_value()) {
    return ::testing::AssertionFailure()
           << body << ": decoded " << (decoded ? "an event" : decoded.error().message())
           << ", the tree " << (fromTree ? "an event" : fromTree.error().message());
  }
  // When both succeed, the events must be equal; when both fail, the messages must match word for
  // word.
  if (decoded && !(*decoded == *fromTree)) {
    return ::testing::AssertionFailure() << body << ": the events differ";
  }
  if (!decoded && decoded.error().message() != fromTree.error().message()) {
    return ::testing::AssertionFailure() << body << ": " << decoded.error().message() << " against "
                                         << fromTree.error().message();
  }
  return ::testing::AssertionSuccess();
}

// Events are read without a JSON tree where they are flat; the result, or
// the error, is always the tree's.
TEST(WakeupEvent, DecodeGivesWhatTheTreeGives) {
  // The rows cover repeated members with a good and a bad value in both orders, null members,
  // unknown members of several types, integers at and past the 64-bit limit, a byte-order mark, an
  // invalid byte, and bodies that are not objects.
  const std::string bodies[] = {
      R"({"event":"issue_comment","repo":"marrick/tolvo","issue":42,"title":"Parser","user":"ana","comment":"Looks good to me, thanks!"})",
      R"({"event":"matrix_message","repo":"","title":"t","user":"@b:x","comment":"fix \"it\"\n\u00e9","matrix_room_id":"!r:x","matrix_source":true})",
      R"({"event":"x","issue":-3,"matrix_source":false,"branch":"main","status":"closed"})",
      R"({"event":"x","issue":null,"title":null,"matrix_source":null})",
      R"({"event":"first","event":"last","issue":5,"issue":null})",
      R"({"event":"x","extra":7,"more":true,"none":null,"text":"y"})",
      R"({"event":"x","extra":{"n":[1]},"f":1.5})",
      R"({"event":"x","issue":1.5})",
      R"({"event":"x","issue":"12"})",
      R"({"issue":true})",
      R"({"issue":12345678901234567890})",
      R"({"issue":9223372036854775807})",
      R"({"title":7})",
      R"({"matrix_source":"yes"})",
      R"({"user":"ok","user":1})",
      R"({"user":1,"user":"ok"})",
      "\xEF\xBB\xBF{\"event\":\"bom\"}",
      "{\"comment\":\"bad \xff byte\"}",
      "null",
      "[1]",
      "{\"event\":",
      "",
  };
  for (const std::string& body : bodies) {
    EXPECT_TRUE(decodesAsTheTree(body));
  }
}

// Every member the event keeps, and some it does not, with values of every
// kind, repeated and in any order: the event, or the error, is the tree's.
TEST(WakeupEvent, DecodeGivesWhatTheTreeGivesOnGeneratedBodies) {
  // The keys mix the record's member names with near misses that differ by case, a trailing space
  // or an added suffix, and with intent, which the event does not keep.
  const std::string_view keys[] = {
      "event",  "repo",           "issue",         "title",    "user",  "comment", "branch",
      "status", "matrix_room_id", "matrix_source", "comments", "Issue", "user ",   "intent"};
  const std::string_view values[] = {R"("issue_comment")",
                                     R"("")",
                                     R"("Looks good to me, thanks!")",
                                     R"("fix \"it\"\n\u00e9\ud83d\ude00")",
                                     "\"caf\xc3\xa9\"",
                                     "\"bad \xff\"",
                                     "null",
                                     "0",
                                     "42",
                                     "-7",
                                     "999999999999999999",
                                     "9223372036854775807",
                                     "1.5",
                                     "true",
                                     "false",
                                     "[1]",
                                     R"({"a":1})"};
  // A fixed seed makes every run build the same 5000 bodies, so any failure can be reproduced.
  std::mt19937 random(7);
  const auto pick = [&](const auto& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random)];
  };
  for (int round = 0; round < 5000; ++round) {
    std::string body = "{";
    const int members = std::uniform_int_distribution<int>(0, 5)(random);
    for (int m = 0; m < members; ++m) {
      // Even rounds join members with a bare comma and odd rounds with a spaced comma and a line
      // feed, so white space between members is covered.
      if (m > 0) body += round % 2 == 0 ? "," : " ,\n";
      body += fmt::format(R"("{}":{})", pick(keys), pick(values));
    }
    body += "}";
    // ASSERT stops at the first mismatch, so a broken decoder does not flood the output with
    // failures.
    ASSERT_TRUE(decodesAsTheTree(body));
  }
}

// A Matrix request gets an empty repo, no issue, a title that names the sender, and the Matrix
// source flag.
TEST(WakeupEvent, MatrixRequestHasNoRepositoryAndASenderTitle) {
  const WakeupEvent e = matrixRequestEvent("@bob:x", "!room:x", "fix it");
  EXPECT_EQ(
      encodeWakeupEvent(e),
      R"({"event":"matrix_message","repo":"","title":"Matrix message from @bob:x",)"
      R"("user":"@bob:x","comment":"fix it","matrix_room_id":"!room:x","matrix_source":true})");
}

// Queued work nests the encoded event under evt, so the event's omissions apply there too. A bad
// member inside evt, or an evt that is not an object, fails the whole record.
TEST(QueuedWork, RoundTripsAndKeepsEventOmissions) {
  QueuedWork w{matrixRequestEvent("@bob:x", "!room:x", "go"), "go"};
  const std::string text = platform::dump(toJson(w));
  EXPECT_EQ(text,
            R"({"evt":{"event":"matrix_message","repo":"","title":"Matrix message from @bob:x",)"
            R"("user":"@bob:x","comment":"go","matrix_room_id":"!room:x","matrix_source":true},)"
            R"("intent":"go"})");
  auto parsed = platform::parse(text);
  ASSERT_TRUE(parsed);
  auto back = queuedWorkFromJson(*parsed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, w);

  auto badEvt = platform::parse(R"({"evt":{"issue":"7"},"intent":"x"})");
  ASSERT_TRUE(badEvt);
  EXPECT_FALSE(queuedWorkFromJson(*badEvt));
  auto evtNotObject = platform::parse(R"({"evt":[],"intent":"x"})");
  ASSERT_TRUE(evtNotObject);
  EXPECT_FALSE(queuedWorkFromJson(*evtNotObject));
}

// The kind member is written only when it is not claude, and a missing or empty kind reads back as
// claude. A kind that is not a string is refused.
TEST(QueuedWork, KindIsWrittenOnlyWhenNotTheDefault) {
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = "o/r";
  evt.issue = 3;
  const QueuedWork qwen{evt, "fix", "qwen"};
  const std::string text = platform::dump(toJson(qwen));
  EXPECT_EQ(text, R"({"evt":{"event":"issue_comment","repo":"o/r","issue":3},)"
                  R"("intent":"fix","kind":"qwen"})");
  auto back = queuedWorkFromJson(*platform::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, qwen);

  // The default kind leaves the record as it always was, and a record
  // without one (or with an empty one) reads as the default.
  EXPECT_EQ(platform::dump(toJson(QueuedWork{evt, "fix", "claude"})),
            R"({"evt":{"event":"issue_comment","repo":"o/r","issue":3},"intent":"fix"})");
  for (const char* old :
       {R"({"evt":{"issue":3},"intent":"x"})", R"({"evt":{"issue":3},"intent":"x","kind":""})"}) {
    auto read = queuedWorkFromJson(*platform::parse(old));
    ASSERT_TRUE(read) << old;
    EXPECT_EQ(read->kind, "claude") << old;
  }
  EXPECT_FALSE(queuedWorkFromJson(*platform::parse(R"({"evt":{},"intent":"x","kind":7})")));
}

// Dispatch payloads have sorted keys and always carry issue, even when it is 0. forgejo_token
// appears only when it is set, and matrix_bot_token only when there is both a room and a non-empty
// token. A Matrix request's own room replaces the slot room and adds matrix_source, and an empty
// intent becomes the no-instructions text.
TEST(DispatchPayload, ExactBytes) {
  const std::string url = "http://10.0.0.5:18081";
  struct Case {
    const char* name;
    WakeupEvent request;
    DispatchParams params;
    const char* want;
  };
  WakeupEvent matrixRequest = matrixRequestEvent("@bob:x", "!req:x", "hi");
  WakeupEvent zeroIssue = forgeComment();
  zeroIssue.issue = 0;
  // Each params row lists, in order, the intent, the dispatcher URL, the forge token, the slot
  // room and the bot token.
  const Case cases[] = {
      {"forge request, plain slot",
       forgeComment(),
       {"fix the parser", url, "", "", "bot"},
       R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","intent":"fix the parser",)"
       R"("issue":42,"repo":"marrick/tolvo","title":"Parser breaks","user":"alice"})"},
      {"slot token and slot room, no source flag",
       forgeComment(),
       {"fix", url, "tok-1", "!slot:x", "bot"},
       R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","forgejo_token":"tok-1",)"
       R"("intent":"fix","issue":42,"matrix_bot_token":"bot","matrix_room_id":"!slot:x",)"
       R"("repo":"marrick/tolvo","title":"Parser breaks","user":"alice"})"},
      {"matrix request wins over slot room",
       matrixRequest,
       {"hi", url, "", "!slot:x", "bot"},
       R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","intent":"hi","issue":0,)"
       R"("matrix_bot_token":"bot","matrix_room_id":"!req:x","matrix_source":true,"repo":"",)"
       R"("title":"Matrix message from @bob:x","user":"@bob:x"})"},
      {"matrix request without bot token",
       matrixRequest,
       {"hi", url, "", "", ""},
       R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch","intent":"hi","issue":0,)"
       R"("matrix_room_id":"!req:x","matrix_source":true,"repo":"",)"
       R"("title":"Matrix message from @bob:x","user":"@bob:x"})"},
      {"issue 0 and empty intent",
       zeroIssue,
       {"", url, "", "", "bot"},
       R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch",)"
       R"x("intent":"(no specific instructions)","issue":0,"repo":"marrick/tolvo",)x"
       R"("title":"Parser breaks","user":"alice"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildDispatchPayload(c.request, c.params), c.want) << c.name;
  }
  // The queued form of the zero-issue request has no "issue" at all.
  EXPECT_THAT(encodeWakeupEvent(zeroIssue), ::testing::Not(HasSubstr("issue\":")));
}

// Stop payloads always carry issue and repo, even when they are zero or empty, and the keys in
// these payloads are sorted.
TEST(Payloads, StopLocalMatrixAndIdentityExactBytes) {
  EXPECT_EQ(buildStopPayload("marrick/tolvo", 7),
            R"({"event":"stop","issue":7,"repo":"marrick/tolvo"})");
  EXPECT_EQ(buildStopPayload("", 0), R"({"event":"stop","issue":0,"repo":""})");
  EXPECT_EQ(buildLocalMatrixMessage("@a:x", "!r:x", "say \"hi\"\n"),
            R"({"comment":"say \"hi\"\n","event":"matrix_message","matrix_room_id":"!r:x",)"
            R"("matrix_source":true,"user":"@a:x"})");
  EXPECT_EQ(buildIdentityAnswer("tolvo-slot-3"), R"({"slot":"tolvo-slot-3","status":"ok"})");
  EXPECT_EQ(buildBroadcastCommandPayload("broadcast", ""), R"({"event":"broadcast","message":""})");
}

// An event member is added only when there is none, so a null one is kept. The body is written
// back with keys sorted at every level.
TEST(Payloads, BroadcastAddsEventOnlyWhenMissing) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"message":"hi"})", R"({"event":"broadcast","message":"hi"})"},
      {R"({"message":"hi","event":"restart"})", R"({"event":"restart","message":"hi"})"},
      {R"({"event":null,"z":1})", R"({"event":null,"z":1})"},
      {R"({"b":{"y":1,"x":2},"a":[3]})", R"({"a":[3],"b":{"x":2,"y":1},"event":"broadcast"})"},
  };
  for (const Case& c : cases) {
    auto r = buildBroadcastPayload(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(*r, c.want);
  }
  // Any body that is not a JSON object fails with the same message.
  for (const char* body : {"[1]", "\"hi\"", "null", "42", "{"}) {
    auto r = buildBroadcastPayload(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "invalid JSON") << body;
  }
}

// Every listener reads "issue" as a 64-bit integer; anything else is refused
// here rather than sent to every slot.
TEST(Payloads, BroadcastIssueMustBeA64BitInteger) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {R"({"issue":7})", R"({"event":"broadcast","issue":7})"},
      {R"({"issue":0})", R"({"event":"broadcast","issue":0})"},
      {R"({"issue":-3})", R"({"event":"broadcast","issue":-3})"},
      {R"({"issue":null})", R"({"event":"broadcast","issue":null})"},
      {R"({"issue":9223372036854775807})", R"({"event":"broadcast","issue":9223372036854775807})"},
      {R"({"issue":-9223372036854775808})",
       R"({"event":"broadcast","issue":-9223372036854775808})"},
      {R"({"message":"no issue"})", R"({"event":"broadcast","message":"no issue"})"},
      {R"({"issue":"12"})", nullptr},
      {R"({"issue":""})", nullptr},
      {R"({"issue":1.5})", nullptr},
      {R"({"issue":12.0})", nullptr},
      {R"({"issue":1e3})", nullptr},
      {R"({"issue":9223372036854775808})", nullptr},
      {R"({"issue":18446744073709551615})", nullptr},
      {R"({"issue":18446744073709551616})", nullptr},
      {R"({"issue":-9223372036854775809})", nullptr},
      {R"({"issue":true})", nullptr},
      {R"({"issue":[1]})", nullptr},
      {R"({"issue":{"n":1}})", nullptr},
  };
  // Integers from -2^63 to 2^63-1, and null, pass through unchanged. Anything else is refused with
  // kBadBroadcastIssue, including 12.0 and 1e3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = buildBroadcastPayload(c.body);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), kBadBroadcastIssue);
    }
  }
}

// Every member the listener reads is filled from the body, the raw body is kept, and the unknown
// extra member is ignored.
TEST(WakeupEnvelope, ReadsEveryMemberTheListenerActsOn) {
  const std::string body =
      R"({"event":"dispatch","workflow":"ci.yml","repo":"o/r","issue":12,"title":"T",)"
      R"("user":"u","comment":"c","intent":"i","branch":"b","status":"s","run_url":"http://r",)"
      R"("matrix_room_id":"!m:x","slot_name":"slot-1","dispatcher_url":"http://d","extra":[1]})";
  WakeupEnvelope want;
  want.body = body;
  want.parsed = true;
  want.event = "dispatch";
  want.workflow = "ci.yml";
  want.repo = "o/r";
  want.issue = 12;
  want.title = "T";
  want.user = "u";
  want.comment = "c";
  want.intent = "i";
  want.branch = "b";
  want.status = "s";
  want.runURL = "http://r";
  want.matrixRoomID = "!m:x";
  want.slotName = "slot-1";
  want.dispatcherURL = "http://d";
  EXPECT_EQ(readWakeupEnvelope(body), want);
}

// Unlike decodeWakeupEvent, one unreadable member costs only itself.
TEST(WakeupEnvelope, ReadsEachMemberOnItsOwn) {
  struct Case {
    std::string body;
    bool parsed;
    std::string event, repo, comment;
    std::int64_t issue;
  };
  // A member of the wrong type is left at its default, and the others are still read. An invalid
  // byte comes back as the UTF-8 replacement character. Any valid JSON counts as parsed, even an
  // array or null, and only text that fails to parse leaves parsed false.
  const Case cases[] = {
      {R"({"event":"issue_comment","user":7,"issue":"12","comment":"c"})", true, "issue_comment",
       "", "c", 0},
      {R"({"event":null,"issue":1.5,"title":{"a":1}})", true, "", "", "", 0},
      {R"({"issue":-3,"repo":"o/r"})", true, "", "o/r", "", -3},
      {"{\"event\":\"x\xffy\"}", true, "x\xef\xbf\xbdy", "", "", 0},
      {R"(["dispatch"])", true, "", "", "", 0},
      {"null", true, "", "", "", 0},
      {"not json", false, "", "", "", 0},
      {R"({"event":"dispatch")", false, "", "", "", 0},
      {"", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    WakeupEnvelope want;
    want.body = c.body;
    want.parsed = c.parsed;
    want.event = c.event;
    want.repo = c.repo;
    want.comment = c.comment;
    want.issue = c.issue;
    EXPECT_EQ(readWakeupEnvelope(c.body), want) << c.body;
  }
}

// Any failure, from bad JSON to a missing or non-string slot, gives an empty name.
TEST(IdentityAnswer, ReadsSlotTolerantly) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"slot":"kube-slot-1","status":"ok"})", "kube-slot-1"},
      {"", ""},
      {"not json", ""},
      {R"({"status":"ok"})", ""},
      {R"({"slot":5})", ""},
      {R"(["tolvo-slot-1"])", ""},
      {"null", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(readIdentitySlot(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace tolvo
