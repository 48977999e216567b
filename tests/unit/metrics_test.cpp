#include "platform/metrics.hpp"
#include "platform/html.hpp"
#include "support/exposition.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

using platform::MetricsRegistry;

TEST(Metrics, ExpositionParsesStrictlyAndEscapesLabelValues) {
  MetricsRegistry m;
  m.counter("t_requests_total", "Requests.\nBy route \\ status.", {});
  m.counter("t_outcomes_total", "Outcomes.", {{{"outcome", "a"}}, {{"outcome", "b"}}});
  double depth = 4;
  m.gauge("t_depth", "Depth.", [&] {
    return std::vector<MetricsRegistry::GaugeSample>{{{}, depth}};
  });
  const std::string nasty = "a\"b\\c\nd</script>";
  m.add("t_requests_total", {{"route", nasty}, {"status", "200"}}, 2);
  m.add("t_requests_total", {{"route", nasty}, {"status", "200"}});
  m.add("t_outcomes_total", {{"outcome", "b"}});
  m.add("t_unknown_total");  // ignored, not a new family

  const std::string text = m.render();
  EXPECT_NE(text.find(R"(t_requests_total{route="a\"b\\c\nd</script>",status="200"} 3)"),
            std::string::npos)
      << text;
  auto parsed = testing::parseExposition(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  EXPECT_EQ(parsed->value("t_requests_total", {{"route", nasty}, {"status", "200"}}), 3);
  EXPECT_EQ(parsed->value("t_outcomes_total", {{"outcome", "a"}}), 0);
  EXPECT_EQ(parsed->value("t_outcomes_total", {{"outcome", "b"}}), 1);
  EXPECT_EQ(parsed->value("t_depth"), 4);
  EXPECT_EQ(parsed->types.at("t_depth"), "gauge");
  EXPECT_EQ(parsed->help.at("t_requests_total"), "Requests.\nBy route \\ status.");
  EXPECT_EQ(parsed->types.count("t_unknown_total"), 0u);
  depth = 1;
  EXPECT_EQ(testing::parseExposition(m.render())->value("t_depth"), 1);
}

// Counts land on their own sample whichever way the labels are given and
// in whatever order the samples come, and the samples are shown in label
// order (the status is compared as text: "404" before "50").
TEST(Metrics, CountsAddUpPerSampleAndShowInLabelOrder) {
  MetricsRegistry m;
  m.counter("t_requests_total", "Requests.", {{{"route", "/b"}, {"status", "200"}}});
  const std::string route = "/a";
  for (int i = 0; i < 3; ++i) {
    m.add("t_requests_total", {{"route", route}, {"status", "200"}});
    m.add("t_requests_total", {{"route", "/a"}, {"status", "50"}});
    m.add("t_requests_total", {{"route", route}, {"status", "200"}});
  }
  m.add("t_requests_total", platform::MetricLabels{{"route", "/a"}, {"status", "200"}}, 10);
  m.add("t_requests_total", {{"route", "/a"}, {"status", "404"}}, 5);
  m.add("t_requests_total", {{"route", "/a"}, {"status", "200"}});
  EXPECT_EQ(m.render(),
            "# HELP t_requests_total Requests.\n# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",status=\"200\"} 17\n"
            "t_requests_total{route=\"/a\",status=\"404\"} 5\n"
            "t_requests_total{route=\"/a\",status=\"50\"} 3\n"
            "t_requests_total{route=\"/b\",status=\"200\"} 0\n");
}

TEST(Metrics, StrictReaderRefusesMalformedExpositions) {
  const char* bad[] = {
      "x_total 1\n",                                     // no TYPE
      "# TYPE x counter\nx 1\n",                         // counter not *_total
      "# TYPE x_total counter\nx_total{a=\"1} 1\n",      // unterminated value
      "# TYPE x_total counter\nx_total{a=\"\\t\"} 1\n",  // unknown escape
      "# TYPE x_total counter\nx_total 1\nx_total 2\n",  // sample twice
      "# TYPE x_total counter\nx_total one\n",           // bad value
      "# TYPE x_total counter\nx_total 1",               // no final line feed
      "# TYPE x_total counter\nx_total 1\n# TYPE x_total counter\n",
      "# TYPE h histogram\nh 1\n",                  // histogram sample without suffix
      "# TYPE h histogram\nh_bucket 1\n",           // bucket without le
      "# TYPE h histogram\nh_count{le=\"1\"} 1\n",  // le on the count
      "# TYPE h gauge\nh_bucket{le=\"1\"} 1\n",     // suffix of a family that is no histogram
  };
  for (const char* text : bad) EXPECT_FALSE(testing::parseExposition(text)) << text;
}

TEST(Metrics, HistogramBucketsAreCumulativeAndPassPromtool) {
  MetricsRegistry m;
  m.counter("t_requests_total", "Requests.", {{}});
  m.gauge("t_depth", "Depth.", [] { return std::vector<MetricsRegistry::GaugeSample>{{{}, 2}}; });
  m.histogram("t_wait_seconds", "Waits.", {60, 1, 5});  // sorted on declaration
  const std::string empty = m.render();
  auto zero = testing::parseCheckedExposition(empty);
  ASSERT_TRUE(zero) << zero.error().message() << "\n" << empty;
  EXPECT_EQ(zero->types.at("t_wait_seconds"), "histogram");
  EXPECT_EQ(zero->value("t_wait_seconds_bucket", {{"le", "+Inf"}}), 0);
  EXPECT_EQ(zero->value("t_wait_seconds_count"), 0);

  // A value on a bound counts in that bucket (le: less or equal).
  for (double v : {0.5, 1.0, 3.0, 5.0, 59.0, 3600.0}) m.observe("t_wait_seconds", v);
  m.observe("t_other_seconds", 1);  // undeclared: ignored
  const std::string text = m.render();
  EXPECT_NE(text.find("t_wait_seconds_bucket{le=\"1\"} 2\nt_wait_seconds_bucket{le=\"5\"} 4\n"
                      "t_wait_seconds_bucket{le=\"60\"} 5\nt_wait_seconds_bucket{le=\"+Inf\"} 6\n"
                      "t_wait_seconds_sum 3668.5\nt_wait_seconds_count 6\n"),
            std::string::npos)
      << text;
  auto parsed = testing::parseCheckedExposition(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  EXPECT_EQ(parsed->value("t_wait_seconds_sum"), 3668.5);
  EXPECT_EQ(parsed->types.count("t_other_seconds"), 0u);
}

TEST(Metrics, PromtoolRefusesWhatAScraperWouldFlag) {
  // The check has teeth: these are the mistakes it is there to catch.
  const char* bad[] = {
      "# HELP y Y.\n# TYPE y counter\ny 1\n",  // a counter not named *_total
      "# TYPE y_total counter\ny_total 1\n",   // no HELP
      "y_total{a=\"1} 1\n",                    // not the format at all
  };
  for (const char* text : bad) {
    auto st = testing::promtoolCheck(text);
    EXPECT_FALSE(st) << text;
    if (!st) {
      EXPECT_NE(st.error().message().find("promtool check metrics"), std::string::npos);
    }
  }
}

TEST(Html, EscapesEverythingThatCouldOpenMarkup) {
  EXPECT_EQ(platform::escapeHtml(R"(<script>alert('x')</script> & "q")"),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  EXPECT_EQ(platform::escapeHtml("plain · text"), "plain · text");
}

}  // namespace
}  // namespace tolvo
