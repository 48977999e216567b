#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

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
  EXPECT_EQ(percentEncode(std::string_view("a\0b", 3), "\0"), "a%00b");
}

}  // namespace
}  // namespace tolvo::platform
