#include "commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvo {
namespace {

std::set<std::string> topLevelNames(const platform::Command& root) {
  std::set<std::string> names;
  for (const platform::Command* c : root.subcommands()) {
    names.insert(c->name());
    for (const std::string& alias : c->spec().aliases) names.insert(alias);
  }
  return names;
}

// Every command's path and help under `c`, so two trees can be compared.
void dump(const platform::Command& c, std::string& out) {
  out += c.path() + "\n" + c.helpText() + "\n";
  for (const platform::Command* sub : c.subcommands()) dump(*sub, out);
}

// The table of names is what lets a command line build only its own part
// of the tree: a name missing there would leave its command unreachable
// that way, a wrong one would build the wrong part.
TEST(CommandTree, EachGroupAddsExactlyTheTopLevelCommandsItNames) {
  for (const CommandGroup& group : commandGroups()) {
    std::set<std::string> named(group.names.begin(), group.names.end());
    SCOPED_TRACE(::testing::PrintToString(named));
    platform::Command root({.usage = "tolvo"});
    group.add(root);
    EXPECT_EQ(topLevelNames(root), named);
  }
}

TEST(CommandTree, ACommandLineMeetsTheSameCommandsAsOnTheWholeTree) {
  platform::Command whole({.usage = "tolvo"});
  addCommands(whole, "");
  for (const platform::Command* top : whole.subcommands()) {
    SCOPED_TRACE(top->name());
    platform::Command part({.usage = "tolvo"});
    addCommands(part, top->name());
    const platform::Command* same = nullptr;
    for (const platform::Command* c : part.subcommands()) {
      if (c->name() == top->name()) same = c;
    }
    ASSERT_NE(same, nullptr);
    std::string want, got;
    dump(*top, want);
    dump(*same, got);
    EXPECT_EQ(got, want);
  }
  // Anything else builds the whole tree.
  for (const char* first : {"", "--help", "help", "completion", "agnet"}) {
    platform::Command all({.usage = "tolvo"});
    addCommands(all, first);
    EXPECT_EQ(topLevelNames(all), topLevelNames(whole)) << first;
  }
}

}  // namespace
}  // namespace tolvo
