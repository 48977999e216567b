#include "common/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/harness.hpp"
#include "support/scoped_env.hpp"

namespace tolvo {
namespace {

TEST(UrlHostname, HostWithoutPortUserOrBrackets) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://forge.example", "forge.example"},
      {"https://forge.example:3000/", "forge.example"},
      {"http://user:pw@forge.example:8443/sub?x=1", "forge.example"},
      {"https://[::1]:3000", "::1"},
      {"https://Forge.Example", "Forge.Example"},
      {"forge.example", ""},              // no scheme: no host part
      {"forge.example:3000", ""},         // "forge.example" taken as a scheme
      {"https://forge.example:abc", ""},  // bad port: not a URL
      {"https://[::1", ""},
      {"://forge.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlHostname(c.url), c.want);
  }
}

// Points HOME at a temporary directory for one test.
class TeaConfigTest : public ::testing::Test {
 protected:
  void config(const std::string& yaml) { home_.write(".config/tea/config.yml", yaml); }

  testing::TempDir home_{"tolvo-tea"};
  testing::ScopedEnv homeVar_{"HOME", home_.path()};
};

TEST_F(TeaConfigTest, FirstLoginForTheHostWins) {
  config(
      "logins:\n"
      "  - {name: a, url: 'forge.example', token: bare-host}\n"
      "  - {name: b, url: 'https://forge.example:3000/', token: with-port}\n"
      "  - {name: c, url: 'https://forge.example', token: later}\n"
      "  - {name: d, url: 'https://empty.example', token: ''}\n"
      "  - {name: e, url: 'https://empty.example', token: second}\n"
      "  - {name: f, url: 'http://[::1]:8080', token: v6}\n"
      "  - {name: g, url: 'https://notoken.example'}\n");
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"forge.example", "with-port"},  // port stripped; the bare-host login never matches
      {"forge.example:3000", ""},      // a requested host with a port never matches
      {"Forge.Example", ""},           // case counts
      {"empty.example", ""},           // the first login ends the search, empty token or not
      {"::1", "v6"},
      {"notoken.example", ""},
      {"unknown.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tokenFromTeaConfig(c.host), c.want);
  }
}

TEST_F(TeaConfigTest, UnreadableOrMisshapenConfigurationGivesNothing) {
  EXPECT_EQ(tokenFromTeaConfig("forge.example"), "");  // no file
  for (const char* yaml : {"logins: [\n", "logins: {url: https://forge.example, token: t}\n",
                           "logins:\n  - {url: https://forge.example, token: [t]}\n",
                           "logins:\n  - {url: https://forge.example, token: t}\n  - oops\n"}) {
    SCOPED_TRACE(yaml);
    config(yaml);
    EXPECT_EQ(tokenFromTeaConfig("forge.example"), "");
  }
  config("other: 1\nlogins:\n  - {url: https://forge.example, token: t, user: x}\n");
  EXPECT_EQ(tokenFromTeaConfig("forge.example"), "t");  // other keys are ignored
}

}  // namespace
}  // namespace tolvo
