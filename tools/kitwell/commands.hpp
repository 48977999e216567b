// The program's command tree, built whole or only as far as one command
// line needs it.
#pragma once

#include "platform/cli.hpp"

#include <span>
#include <string_view>

namespace tolvo {

// One function that adds commands under the root, and the names (aliases
// included) of the top-level commands it adds or adds to.
struct CommandGroup {
  std::span<const std::string_view> names;
  void (*add)(platform::Command& root);
};

// Every group, in the order the whole tree is built.
std::span<const CommandGroup> commandGroups();

// Adds to `root` the groups that `firstArg` (the first argument after the
// program name) can reach: those that add a top-level command of that name,
// in their usual order, or every group when it names none of them (a flag,
// "help", "completion", a typo, nothing). Every command line thus meets the
// same commands, help and errors as on the whole tree, and a command run
// many times a day does not pay for building the other forty.
void addCommands(platform::Command& root, std::string_view firstArg);

}  // namespace tolvo
