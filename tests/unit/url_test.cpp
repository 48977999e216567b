/*
 * Checks the three percent encoders against one another, the decoder's round trip and its
 * refusals, and how formValue picks a pair out of form text.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

// Letters, digits and -_.~ pass through all three encoders. pathEscape also keeps + & = $ , : ;
// and @, and queryEscape writes a space as +.
TEST(URL, EncodersKeepOnlyWhatTheirPlaceAllows) {
  struct Case {
    const char* in;
    const char* strict;  // percentEncode without exceptions
    const char* path;    // pathEscape
    const char* query;   // queryEscape
  };
  const Case cases[] = {
      {"open", "open", "open", "open"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"a+b", "a%2Bb", "a+b", "a%2Bb"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"&c=d", "%26c%3Dd", "&c=d", "%26c%3Dd"},
      {"$,:;@", "%24%2C%3A%3B%40", "$,:;@", "%24%2C%3A%3B%40"},
      {"..", "..", "..", ".."},
      {"%", "%25", "%25", "%25"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncode(c.in), c.strict) << c.in;
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
  }
  // Matrix keeps its own few characters in room and event paths.
  EXPECT_EQ(percentEncode("!room:x.org,y;$@", "$&+:=@"), "%21room:x.org%2Cy%3B$@");
  // The NUL byte in the input is treated as data and is still encoded.
  EXPECT_EQ(percentEncode(std::string_view("a\0b", 3), "\0"), "a%00b");
}

// A true second argument makes + decode to a space; with false the + stays. Hex digits are read in
// either case.
TEST(UrlTest, DecodesWhatTheEncodersWriteAndRefusesBrokenEscapes) {
  for (const char* text : {"open", "a b+c", "a/b?c#d&e=f", "%", "\xC3\xA9\x01"}) {
    EXPECT_EQ(percentDecode(percentEncode(text), false), text) << text;
    EXPECT_EQ(percentDecode(queryEscape(text), true), text) << text;
  }
  EXPECT_EQ(percentDecode("a+b%2b", false), "a+b+");
  EXPECT_EQ(percentDecode("%4a%4A", false), "JJ");
  // A % that is not followed by two hex digits makes the whole decode fail.
  for (const char* broken : {"%", "%4", "a%zz", "%%41"}) {
    EXPECT_EQ(percentDecode(broken, true), std::nullopt) << broken;
  }
}

// Only an exactly matching decoded name counts, and the first such pair wins. A name with no =
// gives an empty value, and a bad escape in the value gives no value at all.
TEST(UrlTest, FormValueFindsTheFirstPairOfTheName) {
  EXPECT_EQ(formValue("payload=%7B%22a%22%3A1%7D", "payload"), R"({"a":1})");
  EXPECT_EQ(formValue("x=1&key=a+b%26c&key=second", "key"), "a b&c");
  EXPECT_EQ(formValue("k%65y=v", "key"), "v");  // names are compared decoded
  EXPECT_EQ(formValue("key", "key"), "");
  EXPECT_EQ(formValue("keys=1&akey=2", "key"), std::nullopt);
  EXPECT_EQ(formValue("", "key"), std::nullopt);
  EXPECT_EQ(formValue("key=%G0", "key"), std::nullopt);
}

}  // namespace
}  // namespace tolvo::platform
