/*
 * Unit tests for the JSON helpers in platform/json.hpp: quoting with standard and Go escaping,
 * compact and indented dumps, parsing that reports errors as results, a nesting limit, lenient
 * handling of invalid UTF-8, and typed member reads. Much of the file checks FlatObjectReader, a
 * reader of single-level objects, against parse(). readFlat turns the reader's output into a Json
 * tree. Fixed accepted and declined lists pin down what it reads. A generated test builds objects
 * from pieces labelled flat or not, edits each one at random, and requires that whatever the
 * reader still reads equals what parse() produces.
 */
#include "platform/json.hpp"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

using ::testing::HasSubstr;

// Each case holds one input and its expected output under both escapings. Go escaping also escapes
// the HTML characters and the two line separators. Invalid bytes become a replacement character,
// written raw in standard output and as an escape in Go output.
TEST(Json, EscapingStandardAndGo) {
  struct Case {
    std::string in;
    const char* standard;
    const char* go;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028sep\u2029", "\"line\u2028sep\u2029\"", R"("line\u2028sep\u2029")"},
      {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\"",
       "\"caf\u00e9 \u2014 \U0001F600\""},
      {"bad\xff\xfe", "\"bad\uFFFD\uFFFD\"", R"("bad\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    // Streaming the input names the failing case in the test output.
    EXPECT_EQ(quoteJSON(c.in), c.standard) << c.in;
    EXPECT_EQ(quoteJSON(c.in, Escaping::Go), c.go) << c.in;
  }
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
  // The key and the value each end in a cut-off multi-byte sequence. The expected text shows one
  // replacement character per leftover byte, so the value's two bytes give two, and dump still
  // returns normally.
  Json j = {{"k\xc3", "v\xe2\x82"}};
  EXPECT_EQ(dump(j), "{\"k\uFFFD\":\"v\uFFFD\uFFFD\"}");
}

TEST(Json, CompactAndIndentedForms) {
  // OrderedJson keeps insertion order, so both dumps list keys as assigned. Empty containers print
  // as {} and [] even in the indented form.
  OrderedJson j = OrderedJson::object();
  j["slots"] = OrderedJson::object();
  j["slots"]["a"] = {{"status", "free"}, {"n", 1}};
  j["empty_obj"] = OrderedJson::object();
  j["empty_arr"] = OrderedJson::array();
  j["queue"] = nullptr;
  j["list"] = {1, true, 1.5, "x"};
  EXPECT_EQ(dump(j),
            R"({"slots":{"a":{"status":"free","n":1}},"empty_obj":{},"empty_arr":[],"queue":null,)"
            R"("list":[1,true,1.5,"x"]})");
  EXPECT_EQ(dumpIndented(j), R"({
  "slots": {
    "a": {
      "status": "free",
      "n": 1
    }
  },
  "empty_obj": {},
  "empty_arr": [],
  "queue": null,
  "list": [
    1,
    true,
    1.5,
    "x"
  ]
})");
  // Json keeps keys sorted at every level.
  Json sorted = {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}};
  EXPECT_EQ(dump(sorted), R"({"a":{"c":2,"d":1},"b":1})");
}

TEST(Json, ParseResults) {
  // Surrounding spaces and a trailing newline are accepted around the single value.
  auto ok = parse(" {\"a\": [1, 2]} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);

  // The bad inputs are: empty text, an unclosed object, trailing content, a trailing comma, a
  // truncated literal and single quotes. Each must fail with a message that does not carry the
  // underlying library's exception prefix.
  for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "nul", "{'a':1}"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("[json.exception"))) << bad;
  }

  // Only the first value counts for parseFirst.
  auto first = parseFirst("{\"a\":1} trailing junk");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  // Whitespace alone holds no first value, so parseFirst fails too.
  EXPECT_FALSE(parseFirst("   "));

  // Invalid UTF-8 inside a string reads as U+FFFD instead of failing.
  auto lenient = parse(
      "{\"t\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)["t"], "a\uFFFDb");

  // Order-keeping parse.
  auto ordered = parseOrdered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  // dump keeps the order parseOrdered read, not sorted order.
  EXPECT_EQ(dump(*ordered), R"({"z":1,"a":2})");
}

TEST(Json, ParseRefusesPathologicalNesting) {
  // 20000 levels must be refused with this exact message while 100 levels pass, so the limit lies
  // somewhere between the two.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("\"" + std::string(20000, '[') + "\""));
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

// What the flat reader yields, as a tree, for comparing with parse(): a
// repeated key keeps its last value, as parse() does. nullopt when it
// declines.
std::optional<Json> readFlat(std::string_view text) {
  // next() moves to one member per call. key(), kind() and the value accessors then describe that
  // member.
  FlatObjectReader r(text);
  Json out = Json::object();
  while (r.next()) {
    // operator[] inserts or overwrites, so a repeated key ends with its last value.
    Json& v = out[std::string(r.key())];
    switch (r.kind()) {
      case FlatObjectReader::Kind::Null:
        v = nullptr;
        break;
      case FlatObjectReader::Kind::String:
        v = std::string(r.text());
        break;
      case FlatObjectReader::Kind::Integer:
        v = r.integer();
        break;
      case FlatObjectReader::Kind::Boolean:
        v = r.boolean();
        break;
    }
  }
  // complete() tells a clean end from a decline, so members read before a decline are thrown away
  // and the whole result is nullopt.
  if (!r.complete()) return std::nullopt;
  return out;
}

TEST(Json, FlatObjectReaderReadsWhatParseReads) {
  // These cover whitespace around braces, every simple escape, surrogate pairs, raw multi-byte
  // text and DEL, 18-digit integers, the three literals, repeated keys and an empty key.
  const std::string accepted[] = {
      "{}",
      " \t\r\n{ } \n",
      R"({"event":"issue_comment","repo":"o/r","issue":42,"title":"T","user":"ana","comment":"ok"})",
      R"({"c":"q\"b\\s\/ \b\f\n\r\t end"})",
      R"({"c":"\u00e9\u20AC\ud83d\ude00 \u0000 x"})",
      "{\"c\":\"é€😀\x7f\"}",
      R"({"a":0,"b":-0,"c":-12,"d":999999999999999999,"e":-999999999999999999})",
      R"({"t":true,"f":false,"n":null})",
      "{ \"a\" : 1 ,\n\"b\"\t:\"x\" , \"c\":null}",
      R"({"a":"first","a":"last","b":1,"b":null})",
      R"({"":"empty key","k":""})",
  };
  for (const std::string& text : accepted) {
    auto tree = parse(text);
    ASSERT_TRUE(tree) << text;
    auto flat = readFlat(text);
    ASSERT_TRUE(flat) << "declined: " << text;
    // The trees are compared whole, so escape decoding and repeated-key handling must match
    // parse() exactly.
    EXPECT_EQ(*flat, *tree) << text;
  }
  // The values themselves, where a mistake in both readers would pass above.
  auto escapes = readFlat(R"({"c":"\u00e9\ud83d\ude00\n","n":-7})");
  ASSERT_TRUE(escapes);
  EXPECT_EQ((*escapes)["c"], "é😀\n");
  EXPECT_EQ((*escapes)["n"], -7);

  // Declined: not flat, or not JSON at all. parse() decides these.
  const std::string declined[] = {
      "",
      "null",
      "[1]",
      "\"x\"",
      "{",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":1} x)",
      R"({"a":1}{})",
      R"({"a":{}})",
      R"({"a":[1]})",
      R"({"a":1.5})",
      R"({"a":1e3})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":1234567890123456789})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":nul})",
      R"({"a\u0062":1})",
      "{\"a\":\"\x01\"}",
      R"({"a":"\q"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud83d"})",
      R"({"a":"\ude00"})",
      R"({"a":"\ud83dx"})",
      R"({"a":"\ud83d\u0041"})",
      "{\"a\":\"\xff\"}",
      "\xEF\xBB\xBF{}",
      "{'a':1}",
      R"({"a":"x)",
      R"({"a":"x\)",
  };
  // The declined inputs are valid JSON that is not flat, or not JSON at all. They include an
  // escaped key, 19-digit integers, raw control bytes, lone surrogates and a byte-order mark, and
  // each must give nullopt.
  for (const std::string& text : declined) {
    EXPECT_FALSE(readFlat(text)) << "read: " << text;
  }
}

// Generated objects, each built from pieces known to be read or declined, so
// that the reader's answer is checked both ways: it reads every object whose
// pieces are all flat, with parse()'s values, and declines every other one.
// Strings put their one special byte or escape at every offset of a plain
// run, so that the run's end is found wherever it falls.
struct FlatPiece {
  // The JSON source of a key or value, written exactly as it appears in the object.
  std::string text;
  // Whether the reader must accept this piece.
  bool flat;
};

std::vector<FlatPiece> flatKeys() {
  std::vector<FlatPiece> keys = {
      {R"("event")", true}, {R"("comment")", true},
      {R"("a")", true},     {R"("")", true},
      {"\"é😀\"", true},    {R"("k\u0062")", false},
      {R"("k\"q")", false}, {"\"k\x01\"", false},
      {"\"k\xff\"", false}, {R"("trailing space ")", true},
  };
  // at takes 0, 3, ..., 18 and places a special in a run of 19 plain bytes. For example, at = 18
  // gives 18 bytes, the special, then 1 byte. A key holding an escaped backslash is declined, as
  // escaped keys are.
  for (std::size_t at = 0; at < 20; at += 3) {
    keys.push_back(
        {"\"" + std::string(at, 'k') + "\xc3\xa9" + std::string(19 - at, 'k') + "\"", true});
    keys.push_back(
        {"\"" + std::string(at, 'k') + "\\\\" + std::string(19 - at, 'k') + "\"", false});
  }
  return keys;
}

std::vector<FlatPiece> flatValues() {
  // Integers up to 18 digits are flat. Every 19-digit integer here is declined, even one that fits
  // a signed 64-bit value.
  std::vector<FlatPiece> values = {
      {R"("")", true},
      {R"("Looks good to me, thanks!")", true},
      {R"("q\"b\\s\/ \b\f\n\r\t end")", true},
      {R"("\u00e9\u20AC\ud83d\ude00 \u0000 x \uFFFF")", true},
      {"\"é€😀\x7f~ \"", true},
      {"0", true},
      {"-0", true},
      {"-12", true},
      {"999999999999999999", true},
      {"-999999999999999999", true},
      {"1234567890123456789", false},
      {"-1234567890123456789", false},
      {"9223372036854775807", false},
      {"1.5", false},
      {"-2e3", false},
      {"1E3", false},
      {"true", true},
      {"false", true},
      {"null", true},
      {"{}", false},
      {"[1]", false},
      {R"({"a":"b"})", false},
  };
  // One special piece inside a plain run of 24 bytes, at each offset.
  const FlatPiece specials[] = {
      {"\\\"", true},
      {"\\\\", true},
      {"\\n", true},
      {"\\u00e9", true},
      {"\\ud83d\\ude00", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\x7f", true},
      {"\x01", false},
      {"\x1f", false},
      {"\t", false},
      {"\xff", false},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\\q", false},
      {"\\u12g4", false},
      {"\\ud83d", false},
      {"\\ude00", false},
      {"\\ud83d\\u0041", false},
      {"\\x", false},
  };
  // Each special is placed at every offset 0 through 24, between at 'v' bytes and 24 - at 'w'
  // bytes. at = 0 puts it first, and at = 24 puts it just before the closing quote.
  for (const FlatPiece& special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      values.push_back(
          {"\"" + std::string(at, 'v') + special.text + std::string(24 - at, 'w') + "\"",
           special.flat});
    }
  }
  return values;
}

TEST(Json, FlatObjectReaderAgreesWithParseOnGeneratedObjects) {
  const std::vector<FlatPiece> keys = flatKeys();
  const std::vector<FlatPiece> values = flatValues();
  // The empty string appears twice, so no whitespace is picked more often than any single kind.
  const std::string spaces[] = {"", "", " ", "\n\t ", "\r\n"};
  // A fixed seed makes every run generate the same objects, so a failure can be reproduced.
  std::mt19937 random(20261216);
  // Returns a uniformly chosen element. It works on the arrays, the vectors and the string_view of
  // edit characters alike.
  const auto pick = [&](const auto& list) -> const auto& {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random)];
  };
  int readObjects = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = pick(spaces) + "{" + pick(spaces);
    bool flat = true;
    // Zero members yields the object {} with optional whitespace.
    const int members = std::uniform_int_distribution<int>(0, 6)(random);
    for (int m = 0; m < members; ++m) {
      const FlatPiece& key = pick(keys);
      const FlatPiece& value = pick(values);
      if (m > 0) text += "," + pick(spaces);
      text += key.text + pick(spaces) + ":" + pick(spaces) + value.text + pick(spaces);
      // An object is flat only if every key and value in it is.
      flat = flat && key.flat && value.flat;
    }
    text += "}" + pick(spaces);

    const auto flatRead = readFlat(text);
    // The reader must accept exactly the flat objects: reading a non-flat one or declining a flat
    // one both fail.
    ASSERT_EQ(flatRead.has_value(), flat) << text;
    if (flatRead) {
      ++readObjects;
      auto tree = parse(text);
      ASSERT_TRUE(tree) << text;
      ASSERT_EQ(*flatRead, *tree) << text;
    }

    // One edit anywhere, mostly making it no JSON at all: whatever the
    // reader still reads must be what parse() reads.
    std::string edited = text;
    // The text always contains at least "{}", so size() - 1 cannot underflow.
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, edited.size() - 1)(random);
    static constexpr std::string_view kEdits = "{}[],:\"\\ 0-1.eEtnu\x01\xff\xc3";
    // round % 3 cycles through deleting a byte, inserting one and replacing one.
    switch (round % 3) {
      case 0:
        edited.erase(at, 1);
        break;
      case 1:
        edited.insert(at, 1, pick(kEdits));
        break;
      default:
        edited[at] = pick(kEdits);
    }
    // Only one direction is checked here, since declining edited text is always allowed.
    if (const auto editedRead = readFlat(edited)) {
      auto tree = parse(edited);
      ASSERT_TRUE(tree) << edited;
      ASSERT_EQ(*editedRead, *tree) << edited;
    }
  }
  // The pieces are mostly flat, but an object of several members seldom is
  // entirely: both answers must have been given many times.
  EXPECT_GT(readObjects, 1000);
  // These bounds make sure both outcomes occurred often among the 20000 rounds.
  EXPECT_LT(readObjects, 19000);
}

TEST(Json, StrictMemberReads) {
  auto doc = parse(R"({"s":"x","i":-7,"u":9007199254740993,"b":true,"n":null,"f":1.0,
                       "o":{"k":1},"a":[1],"si":"12","big":9223372036854775808})");
  ASSERT_TRUE(doc);
  const Json& j = *doc;
  EXPECT_EQ(readString(j, "s").value(), "x");
  // A missing member and a null member both read as the zero value without error: empty string, 0,
  // false or nullptr.
  EXPECT_EQ(readString(j, "missing").value(), "");
  EXPECT_EQ(readString(j, "n").value(), "");
  EXPECT_EQ(readInt(j, "i").value(), -7);
  // This large integer must come back exactly.
  EXPECT_EQ(readInt(j, "u").value(), 9007199254740993);
  EXPECT_EQ(readInt(j, "n").value(), 0);
  EXPECT_EQ(readBool(j, "b").value(), true);
  EXPECT_EQ(readBool(j, "missing").value(), false);
  ASSERT_NE(readObject(j, "o").value(), nullptr);
  EXPECT_EQ(readObject(j, "missing").value(), nullptr);
  ASSERT_NE(readArray(j, "a").value(), nullptr);

  // Turns a result into its error message, or a marker when it succeeded, so an unexpected success
  // shows up in the failure output.
  const auto errorOf = [](const auto& result) {
    return result ? std::string("(no error)") : result.error().message();
  };
  // Even an integral float is refused. Messages echo the number's text for numbers but give only
  // the type name for strings and booleans.
  EXPECT_EQ(errorOf(readInt(j, "f")),
            "json: cannot unmarshal number 1.0 into member \"f\" of type integer");
  EXPECT_EQ(errorOf(readInt(j, "si")),
            "json: cannot unmarshal string into member \"si\" of type integer");
  EXPECT_EQ(errorOf(readInt(j, "b")),
            "json: cannot unmarshal bool into member \"b\" of type integer");
  // This value is one past the largest signed 64-bit integer, so it is refused instead of
  // wrapping.
  EXPECT_EQ(
      errorOf(readInt(j, "big")),
      "json: cannot unmarshal number 9223372036854775808 into member \"big\" of type integer");
  EXPECT_EQ(errorOf(readString(j, "i")),
            "json: cannot unmarshal number -7 into member \"i\" of type string");
  EXPECT_EQ(errorOf(readBool(j, "s")),
            "json: cannot unmarshal string into member \"s\" of type boolean");
  EXPECT_EQ(errorOf(readObject(j, "a")),
            "json: cannot unmarshal array into member \"a\" of type object");
  EXPECT_EQ(errorOf(readArray(j, "o")),
            "json: cannot unmarshal object into member \"o\" of type array");
  // Reading a member of something that is not an object.
  EXPECT_FALSE(readString(Json::array(), "s"));
  // A null document reads like an empty object, giving the default, whereas an array document is
  // an error.
  EXPECT_EQ(readString(Json(), "s").value(), "");
}

TEST(Json, MemberReaderKeepsFirstFailure) {
  auto doc = parse(R"({"a":"x","b":"not int","c":1.5,"d":true})");
  ASSERT_TRUE(doc);
  MemberReader r(*doc);
  EXPECT_EQ(r.string("a"), "x");
  // A failed read returns the zero value and reading goes on. The later failure on "c" does not
  // replace the first one, which names "b".
  EXPECT_EQ(r.integer("b"), 0);
  EXPECT_EQ(r.integer("c"), 0);
  EXPECT_TRUE(r.boolean("d"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("\"b\""));
  // status() reports the same stored failure as ok().
  EXPECT_FALSE(r.status());
}

}  // namespace
}  // namespace tolvo::platform
