// Reading the files under deploy/ as the tools that use them read them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolvo::testing {

// The whole file, or "" when it cannot be read.
std::string readText(const std::filesystem::path& path);

// A systemd unit's settings, name -> each value given, in order: comment
// lines skipped, continuation lines joined with a space, section headers
// dropped.
std::map<std::string, std::vector<std::string>> unitDirectives(const std::filesystem::path& unit);

}  // namespace tolvo::testing
