/*
 * Loads deploy files whole and parses a systemd unit into a map from each setting name to every
 * value it was given, reading one logical line at a time.
 */
#include "support/deploy_files.hpp"

#include <fstream>
#include <sstream>

namespace tolvo::testing {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::vector<std::string>> unitDirectives(const std::filesystem::path& unit) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(readText(unit));
  std::string line;
  std::string joined;
  while (std::getline(lines, line)) {
    // A comment marker counts only at the start of a logical line; a line beginning with # inside
    // a continuation is kept as part of the value.
    if (joined.empty() && (line.starts_with("#") || line.starts_with(";"))) continue;
    if (line.ends_with("\\")) {
      joined += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    joined += line;
    // Neither the name nor the value is trimmed, and a repeated name collects each value in order,
    // so two ExecStartPre= lines give a two-element vector.
    if (auto eq = joined.find('='); eq != std::string::npos && !joined.starts_with("[")) {
      out[joined.substr(0, eq)].push_back(joined.substr(eq + 1));
    }
    joined.clear();
  }
  // A continuation still open at end of file is dropped without being recorded.
  return out;
}

}  // namespace tolvo::testing
