/*
 * Tables of inputs and expected results cover three things: reading agent commands out of comment
 * and chat text, the word rule that agent kinds and trigger words share, and the slot flags. Forge
 * comments may hold the command anywhere after a slash and may ask to stop, while chat messages
 * must open with a bang. parseSlotFlags turns --slot values into an ordered list of slot configs.
 * applySlotTokens, applySlotMatrixRooms and applySlotKinds then change that list in place by slot
 * name, each failing with an exact message when a value is malformed or names no slot.
 */
#include "dispatcher/claude_command.hpp"
#include "dispatcher/slot_flags.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(ParseClaudeCommand, Table) {
  struct Case {
    const char* body;
    bool found;
    bool stop;
    const char* text;
  };
  // Matching is case-insensitive and the text after the word needs no space, so "/claudefoo"
  // yields "foo". The text is the rest of the line, or the next line when that is blank. A lone
  // stop or cancel there, in any case, sets stop with no text, while "stop now" and "stopper" are
  // plain text. Only the first command counts.
  const Case cases[] = {
      {"/claude fix the parser", true, false, "fix the parser"},
      {"please /claude fix it", true, false, "fix it"},
      {"see /claudefoo", true, false, "foo"},
      {"/CLAUDE Fix The Parser", true, false, "Fix The Parser"},
      {"/claude", true, false, ""},
      {"  /claude   \n", true, false, ""},
      {"/claude fix the parser\nand also\n/claude stop", true, false, "fix the parser"},
      {"/claude   \r\n  second line only", true, false, "second line only"},
      {"/claude stop", true, true, ""},
      {"/Claude CANCEL", true, true, ""},
      {"/claude\nstop", true, true, ""},
      {"/claude  Stop  \nmore text", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude stopper", true, false, "stopper"},
      {"claude fix it", false, false, ""},
      {"/clau de fix", false, false, ""},
      {"", false, false, ""},
      {"x /claude é ünïcode", true, false, "é ünïcode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseClaudeCommand(c.body);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(ParseMatrixClaudeCommand, Table) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
  };
  // Unlike the forge form, the bang must open the message after leading whitespace only; nullopt
  // means no command, while an empty string is a command with no text.
  const Case cases[] = {
      {"!claude fix the parser", "fix the parser"},
      {"  !CLAUDE   deploy \n", "deploy"},
      {"!claude", ""},
      {"!claudexyz", "xyz"},
      {"please !claude fix", std::nullopt},
      {"!clau", std::nullopt},
      {"/claude fix", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMatrixClaudeCommand(c.body), c.text) << c.body;
  }
}

// Several words: the first command in the text wins, the longer word where
// two start at the same place, and each word stops like the default one.
TEST(ParseAgentCommand, WordsTable) {
  // "qwen" is a prefix of "qwen-coder", which exercises the longer-word rule.
  const std::vector<std::string> words = {"claude", "qwen", "qwen-coder"};
  struct Case {
    const char* body;
    bool found;
    bool stop;
    const char* word;
    const char* text;
  };
  // "/qwen-coderish" matches the longer word and leaves "ish x", while "/qwen-other" matches only
  // "qwen". The earliest command in the text wins, and its text ends at the end of its line.
  const Case cases[] = {
      {"/qwen fix the parser", true, false, "qwen", "fix the parser"},
      {"/QWEN Fix It", true, false, "qwen", "Fix It"},
      {"/qwen-coder refactor", true, false, "qwen-coder", "refactor"},
      {"/qwen-coderish x", true, false, "qwen-coder", "ish x"},
      {"/qwen-other x", true, false, "qwen", "-other x"},
      {"first /qwen a\nthen /claude b", true, false, "qwen", "a"},
      {"first /claude b then /qwen a", true, false, "claude", "b then /qwen a"},
      {"see a/b path, then /qwen go", true, false, "qwen", "go"},
      {"/qwen stop", true, true, "qwen", ""},
      {"/qwen-coder CANCEL", true, true, "qwen-coder", ""},
      {"/claude stop", true, true, "claude", ""},
      {"/gemini fix it", false, false, "", ""},
      {"/qwe fix", false, false, "", ""},
      {"qwen fix", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseAgentCommand(c.body, words);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.word, c.word);
    EXPECT_EQ(got.text, c.text);
  }
  // Only the words given count: the default one is not implied.
  EXPECT_FALSE(parseAgentCommand("/claude fix", {"qwen"}).found);
}

TEST(ParseMatrixAgentCommand, WordsTable) {
  const std::vector<std::string> words = {"claude", "qwen", "qwen-coder"};
  struct Case {
    const char* body;
    std::optional<ChatCommand> command;
  };
  // The word matches in any case and comes back in the list's spelling, "qwen-coder" for
  // "QWEN-Coder".
  const Case cases[] = {
      {"!qwen fix the parser", ChatCommand{"qwen", "fix the parser"}},
      {"  !QWEN-Coder  go \n", ChatCommand{"qwen-coder", "go"}},
      {"!claude", ChatCommand{"claude", ""}},
      {"!gemini fix", std::nullopt},
      {"please !qwen fix", std::nullopt},
      {"/qwen fix", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMatrixAgentCommand(c.body, words), c.command) << c.body;
  }
}

TEST(AgentKinds, WordRuleAndFlags) {
  // A kind is 1 to 32 characters of a-z, 0-9, "_" and "-". The 32-character string passes, while
  // the 33-character one and any capital, space, punctuation or non-ASCII letter fail.
  for (const char* good : {"claude", "qwen", "a", "x_1-y", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(isAgentKind(good)) << good;
  }
  for (const char* bad :
       {"", "Qwen", "qwen coder", "qwen!", "abcdefghijklmnopqrstuvwxyz0123456", "é"}) {
    EXPECT_FALSE(isAgentKind(bad)) << bad;
  }

  // No words given means the default word alone; duplicates are dropped keeping first-seen order;
  // a single bad word fails the whole list.
  auto words = parseTriggerWords({});
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, std::vector<std::string>{"claude"});
  words = parseTriggerWords({"qwen", "claude", "qwen"});
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"qwen", "claude"}));
  words = parseTriggerWords({"claude", "Qwen"});
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message(),
            "invalid --trigger \"Qwen\": a word is 1 to 32 of a-z, 0-9, \"_\" and \"-\"");

  // Slots start with the default kind, and a kind value picks its slot by name.
  auto slots = parseSlotFlags({"a=http://1", "b=http://2"});
  ASSERT_TRUE(slots);
  ASSERT_TRUE(applySlotKinds(*slots, {"b=qwen"}));
  EXPECT_EQ((*slots)[0].kind, "claude");
  EXPECT_EQ((*slots)[1].kind, "qwen");
  struct Bad {
    const char* value;
    const char* error;
  };
  // An unknown slot name is reported without the "invalid" prefix that malformed values get.
  for (const Bad& c : {
           Bad{"c=qwen", "--slot-kind \"c=qwen\": no --slot named \"c\""},
           Bad{"a", "invalid --slot-kind \"a\": expected name=KIND"},
           Bad{"a=", "invalid --slot-kind \"a=\": a kind is 1 to 32 of a-z, 0-9, \"_\" and \"-\""},
           Bad{"a=Big Model",
               "invalid --slot-kind \"a=Big Model\": a kind is 1 to 32 of a-z, 0-9, \"_\" and "
               "\"-\""},
       }) {
    auto st = applySlotKinds(*slots, {c.value});
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(AgentKinds, KindedFlagValues) {
  struct Case {
    const char* text;
    std::optional<KindedValue> want;  // nothing: refused
  };
  // The value is split at the last "=", so "a=b=qwen" is value "a=b" with kind qwen. A value with
  // no "=" takes the default kind, even an empty one, but an empty value or kind beside an "=" is
  // refused.
  const Case cases[] = {
      {"agent", KindedValue{"agent", "claude"}},
      {"agent=qwen", KindedValue{"agent", "qwen"}},
      {"a=b=qwen", KindedValue{"a=b", "qwen"}},
      {"", KindedValue{"", "claude"}},
      {"agent=", std::nullopt},
      {"=qwen", std::nullopt},
      {"agent=Qwen", std::nullopt},
  };
  for (const auto& c : cases) {
    // The flag name given here is quoted in the error message.
    auto got = parseKindedValue("dispatch-label", c.text);
    if (!c.want) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(),
                fmt::format("invalid --dispatch-label \"{}\": expected VALUE or VALUE=KIND, a "
                            "kind being 1 to 32 of a-z, 0-9, \"_\" and \"-\"",
                            c.text));
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
}

TEST(SlotFlags, ParseKeepsOrderAndSplitsAtFirstEquals) {
  // The URL keeps its own "=" since only the first one splits, and a repeated name is kept as a
  // separate entry in input order.
  auto slots = parseSlotFlags({"a=http://127.0.0.1:1", "b=http://h/x?y=z", "a=http://again"});
  ASSERT_TRUE(slots) << slots.error().message();
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0], (SlotConfig{"a", "http://127.0.0.1:1", "", ""}));
  EXPECT_EQ((*slots)[1], (SlotConfig{"b", "http://h/x?y=z", "", ""}));
  EXPECT_EQ((*slots)[2].url, "http://again");
}

TEST(SlotFlags, Errors) {
  struct Case {
    std::vector<std::string> slot, token, room;
    const char* error;
  };
  const Case cases[] = {
      {{"noequals"}, {}, {}, "invalid --slot \"noequals\": expected name=URL"},
      {{"=http://x"}, {}, {}, "invalid --slot \"=http://x\": expected name=URL"},
      {{"a="}, {}, {}, "invalid --slot \"a=\": expected name=URL"},
      {{"a=u"}, {"a"}, {}, "invalid --slot-token \"a\": expected name=token"},
      {{"a=u"}, {"a="}, {}, "invalid --slot-token \"a=\": expected name=token"},
      {{"a=u"}, {"b=t"}, {}, "--slot-token \"b=t\": no --slot named \"b\""},
      {{"a=u"}, {}, {"=!r"}, "invalid --slot-matrix-room \"=!r\": expected name=roomID"},
      {{"a=u"}, {}, {"c=!r:x"}, "--slot-matrix-room \"c=!r:x\": no --slot named \"c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto slots = parseSlotFlags(c.slot);
    // A parse failure is carried into the Status unchanged. Tokens are applied only after a good
    // parse and rooms only after good tokens, so each case fails at exactly one stage.
    Status st = slots ? applySlotTokens(*slots, c.token) : Status(std::unexpected(slots.error()));
    if (st) st = applySlotMatrixRooms(*slots, c.room);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(SlotFlags, ApplyTokensAndRooms) {
  auto slots = parseSlotFlags({"a=http://1", "b=http://2", "a=http://3"});
  ASSERT_TRUE(slots);
  // The token keeps the "=" signs after the first; both "a" tokens land on the later "a" slot, and
  // the second one wins.
  ASSERT_TRUE(applySlotTokens(*slots, {"b=tok=with=equals", "a=first", "a=second"}));
  ASSERT_TRUE(applySlotMatrixRooms(*slots, {"b=!room:x"}));
  EXPECT_EQ((*slots)[1].token, "tok=with=equals");
  EXPECT_EQ((*slots)[1].matrixRoomID, "!room:x");
  // The later duplicate is the one that ends up in the slot table.
  EXPECT_EQ((*slots)[2].token, "second");
  // The earlier "a" entry gets no token at all.
  EXPECT_EQ((*slots)[0].token, "");
}

}  // namespace
}  // namespace tolvo
