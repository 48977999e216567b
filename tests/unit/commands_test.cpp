#include "commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolvo {
namespace {

using Args = std::vector<std::string>;

void addWholeTree(platform::Command& root) {
  for (const CommandGroup& group : commandGroups()) group.add(root);
}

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

struct Outcome {
  bool ok;
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

Outcome run(platform::Command& root, const Args& args) {
  std::istringstream in;
  std::ostringstream out, err;
  bool ok = root.execute(args, {.in = &in, .out = &out, .err = &err}).has_value();
  return {ok, out.str(), err.str()};
}

// The table of names and summaries is what lets a command line build only
// its own part of the tree: a name missing there would leave its command
// unreachable that way, a wrong summary would show in the program's help.
TEST(CommandTree, EachGroupAddsExactlyTheTopLevelCommandsItNames) {
  for (const CommandGroup& group : commandGroups()) {
    std::map<std::string, std::string> named;
    for (const TopLevelCommand& c : group.commands) named[std::string(c.name)] = c.summary;
    SCOPED_TRACE(named.begin()->first);
    platform::Command root({.usage = "tolvo"});
    group.add(root);
    std::map<std::string, std::string> added;
    for (const platform::Command* c : root.subcommands()) added[c->name()] = c->spec().summary;
    EXPECT_EQ(added, named);
    EXPECT_EQ(topLevelNames(root).size(), named.size());  // no aliases the table lacks
  }
}

TEST(CommandTree, ACommandLineMeetsTheSameCommandsAsOnTheWholeTree) {
  platform::Command whole({.usage = "tolvo"});
  addWholeTree(whole);
  for (const platform::Command* top : whole.subcommands()) {
    SCOPED_TRACE(top->name());
    platform::Command part({.usage = "tolvo"});
    addCommands(part, {top->name(), "--help"});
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
  for (const Args& args : {Args{"--version"}, Args{"agnet"}, Args{"completion", "bash"},
                           Args{"help", "agent"}, Args{"-h", "agent"}}) {
    platform::Command all({.usage = "tolvo"});
    addCommands(all, args);
    EXPECT_EQ(topLevelNames(all), topLevelNames(whole)) << ::testing::PrintToString(args);
  }
}

// A command line that names a subcommand of a group able to add one alone
// meets that subcommand as on the whole tree (its help, its flags, its
// path); any other second word still brings the whole group.
TEST(CommandTree, ASubcommandBuiltAloneReadsAsOnTheWholeTree) {
  platform::Command whole({.usage = "tolvo"});
  addWholeTree(whole);
  std::set<std::string> alone;
  for (const CommandGroup& group : commandGroups()) {
    if (group.addOne == nullptr) continue;
    const std::string top(group.commands.front().name);
    alone.insert(top);
    SCOPED_TRACE(top);
    const platform::Command* wholeTop = nullptr;
    for (const platform::Command* c : whole.subcommands()) {
      if (c->name() == top) wholeTop = c;
    }
    ASSERT_NE(wholeTop, nullptr);
    for (const platform::Command* sub : wholeTop->subcommands()) {
      SCOPED_TRACE(sub->name());
      const Args args{top, sub->name(), "--help"};
      platform::Command part({.usage = "tolvo"});
      addCommands(part, args);
      ASSERT_EQ(part.subcommands().size(), 1u);
      const std::vector<const platform::Command*> built = part.subcommands()[0]->subcommands();
      ASSERT_EQ(built.size(), 1u);
      std::string want, got;
      dump(*sub, want);
      dump(*built[0], got);
      EXPECT_EQ(got, want);
      EXPECT_EQ(run(part, args), run(whole, args));
    }
    for (const Args& args : {Args{top, "--help"}, Args{top, "nosuch"}, Args{top, "-h", "x"}}) {
      platform::Command part({.usage = "tolvo"});
      addCommands(part, args);
      ASSERT_EQ(part.subcommands().size(), 1u);
      EXPECT_EQ(part.subcommands()[0]->subcommands().size(), wholeTop->subcommands().size())
          << ::testing::PrintToString(args);
    }
    platform::Command none({.usage = "tolvo"});
    EXPECT_FALSE(group.addOne(none, "nosuch"));
    EXPECT_TRUE(none.subcommands().empty());
  }
  EXPECT_TRUE(alone.contains("agent"));
}

// The program's own help is drawn from the table alone: it must read as it
// does on the whole tree.
TEST(CommandTree, ProgramHelpReadsAsOnTheWholeTree) {
  for (const Args& args : {Args{}, Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    platform::Command whole({.usage = "tolvo", .summary = "the program"});
    addWholeTree(whole);
    platform::Command part({.usage = "tolvo", .summary = "the program"});
    addCommands(part, args);
    Outcome want = run(whole, args);
    EXPECT_THAT(want.out, ::testing::HasSubstr("matrix-rooms"));
    EXPECT_EQ(run(part, args), want);
  }
}

}  // namespace
}  // namespace tolvo
