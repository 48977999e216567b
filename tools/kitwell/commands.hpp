// The program's command tree, built whole or only as far as one command
// line needs it.
#pragma once

#include "platform/cli.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// A top-level command as the program's own help lists it.
struct TopLevelCommand {
  std::string_view name;
  std::string_view summary;
};

// One function that adds commands under the root, and the top-level
// commands it adds or adds to.
struct CommandGroup {
  std::span<const TopLevelCommand> commands;
  void (*add)(platform::Command& root);
  // Adds the group's one top-level command with only its subcommand `name`;
  // false, adding nothing, when it has none by that name. Null where the
  // group is always built whole.
  bool (*addOne)(platform::Command& root, std::string_view name) = nullptr;
};

// Every group, in the order the whole tree is built.
std::span<const CommandGroup> commandGroups();

// Adds to `root` what the command line `args` (the arguments after the
// program name) can reach. Help for the program itself (no argument,
// "--help", "-h", "help") lists the top-level commands only: those are
// added without their subcommands. A first argument that names a top-level
// command brings the groups that add it, in their usual order; when the
// second argument names one of that command's subcommands and its group can
// add one alone, only that subcommand is added below it. Anything else
// (a flag, "completion", a typo) builds the whole tree. Every command line
// thus meets the same commands, help and errors as on the whole tree, and a
// command run many times a day does not pay for building the other forty.
void addCommands(platform::Command& root, const std::vector<std::string>& args);

}  // namespace tolvo
