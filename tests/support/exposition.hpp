// A strict reader of the Prometheus text exposition format (0.0.4), for
// tests of /metrics: it refuses what a scraper would refuse, and what this
// code base promises beyond that (every sample under a # TYPE, counters
// named *_total). A histogram's _bucket, _sum and _count samples belong to
// the family its # TYPE names.
//
//   auto m = parseExposition(body);
//   ASSERT_TRUE(m) << m.error().message();
//   EXPECT_EQ(m->value("tolvo_x_total", {{"route", "/slots"}}), 3);
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace tolvo::testing {

struct Exposition {
  std::map<std::string, std::string> types;  // family name -> counter, gauge, ...
  std::map<std::string, std::string> help;   // family name -> unescaped text
  // Sample key (name, then labels sorted by name) -> value.
  std::map<std::pair<std::string, std::map<std::string, std::string>>, double> samples;

  // The sample's value, or -1 when there is no such sample.
  double value(const std::string& name,
               const std::map<std::string, std::string>& labels = {}) const;
};

platform::Result<Exposition> parseExposition(const std::string& text);

// Runs `promtool check metrics` on the text: an error with promtool's words
// when it finds fault, or when promtool is not installed (scripts/setup
// installs it), so that a missing tool never passes for a clean exposition.
platform::Status promtoolCheck(const std::string& text);

// parseExposition of a text that promtool also accepts.
platform::Result<Exposition> parseCheckedExposition(const std::string& text);

}  // namespace tolvo::testing
