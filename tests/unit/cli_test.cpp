/*
 * Tests the command-line layer by building small command trees, running argument vectors through
 * Command::execute with captured streams, and checking what the handlers saw and what was printed.
 * The areas covered are flag parsing, argument rules, error and usage text, suggestions, help,
 * completion candidates and man pages. Most tests build a fresh Tree for each case, so no case
 * sees the Seen record, captured output or added standard commands left behind by an earlier one.
 * Some tests build a bare Command root inline when the shared tree would get in the way.
 */
#include "platform/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.hpp"

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What a leaf saw when it ran.
struct Seen {
  // Set by every handler in Tree, so a test can tell a handler call apart from a help, group or
  // error path that returns before any handler runs.
  bool ran = false;
  // Positional words only, after flags and a "--" terminator are taken out; kept in the order they
  // were typed.
  std::vector<std::string> args;
  std::string name;
  bool verbose = false;
  bool all = false;
  int count = 0;
  std::int64_t big = 0;
  std::chrono::nanoseconds wait{};
  // Each repetition of the list flag appends one element, with no splitting on commas.
  std::vector<std::string> tags;
  // Holds inv.changed for the flag read into name, which is "host" in the pr view handler. It is
  // true whenever the flag was given on the command line, even with an empty value.
  bool nameChanged = false;
};

// A small tree: tolvo {run, logs, agent {start}, pr {view, list|ls}, secret(hidden)}.
struct Tree {
  // The root's usage word "tolvo" begins every usage line, every error hint and every man page
  // title that the tests compare.
  Command root{{.usage = "tolvo", .summary = "test tree"}};
  Seen seen;
  // Handlers and error reporting write here through the pointers that exec passes; tests compare
  // the whole captured text.
  std::ostringstream out;
  std::ostringstream err;
  // Preloaded so that a handler reading stdin has something to read.
  std::istringstream in{"input bytes"};

  // Handlers capture this, so a Tree must stay where it was built; a copy would keep writing into
  // the original's seen record.
  Tree() {
    Command& run = root.add({
        .usage = "run [items]",
        .summary = "Run things",
        .run = [this](Invocation& inv) -> Status {
          seen.ran = true;
          seen.args = inv.args();
          seen.name = inv.flagText("name");
          seen.verbose = inv.flagBool("verbose");
          seen.all = inv.flagBool("all");
          seen.count = inv.flagInt("count");
          seen.big = inv.flagInt64("big");
          seen.wait = inv.flagDuration("wait");
          seen.tags = inv.flagTextList("tag");
          seen.nameChanged = inv.changed("name");
          return {};
        },
    });
    // addFlag calls chain on the returned command. Every flag except big gets a shorthand, which
    // is why error messages show "--big" alone but "-c, --count".
    run.addFlag(Flag::text("name", "dflt", "a name").withShorthand('n'))
        .addFlag(Flag::boolean("verbose", false, "talk more").withShorthand('v'))
        .addFlag(Flag::boolean("all", false, "everything").withShorthand('a'))
        .addFlag(Flag::integer("count", 0, "how many").withShorthand('c'))
        .addFlag(Flag::int64("big", 0, "a large number"))
        .addFlag(Flag::duration("wait", 15s, "how long").withShorthand('w'))
        .addFlag(Flag::textList("tag", "a tag (repeatable)").withShorthand('t'));
    root.add({.usage = "logs", .summary = "Show logs", .run = ok()});
    // Having no run handler makes agent a group: on its own it prints help, and an unknown word
    // after it is an error.
    Command& agent = root.add({.usage = "agent", .summary = "Agent things"});
    agent.add({.usage = "start", .summary = "Start it", .run = ok()});
    Command& pr = root.add({.usage = "pr", .summary = "Pull requests"});
    // A persistent flag on pr is visible to view and list, is listed under Global Flags in their
    // help, and is not known to root-level commands such as logs.
    pr.addPersistentFlag(Flag::text("host", "forge.example", "Forgejo hostname"));
    pr.add({
        .usage = "view <number>",
        .summary = "View one",
        .args = ArgRule::exactly(1),
        .run = [this](Invocation& inv) -> Status {
          seen.ran = true;
          seen.args = inv.args();
          // Stores host in name so that the persistent-flag test can reuse the same Seen fields.
          seen.name = inv.flagText("host");
          seen.nameChanged = inv.changed("host");
          return {};
        },
    });
    // The alias ls routes to this leaf and is offered in completion only when the name itself does
    // not match.
    pr.add({.usage = "list", .summary = "List them", .aliases = {"ls"}, .run = ok()});
    // Hidden commands still run, but they are left out of help, suggestions, completion and man
    // pages.
    root.add({.usage = "secret", .summary = "Hidden", .hidden = true, .run = ok()});
  }

  // A handler that records only that it ran and its positionals, for commands whose flags are not
  // under test.
  Handler ok() {
    return [this](Invocation& inv) -> Status {
      seen.ran = true;
      seen.args = inv.args();
      return {};
    };
  }

  // Status converts to true on success; on failure error().message() holds the text that also
  // follows "Error: " on err.
  Status exec(const std::vector<std::string>& args) {
    return root.execute(args, {.in = &in, .out = &out, .err = &err});
  }
};

// Each case runs on a fresh Tree and must succeed and reach the handler before its check runs.
TEST(Cli, FlagForms) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const Seen&)> check;
  };
  const Case cases[] = {
      {{"run"},
       [](const Seen& s) {
         // With no flags given, the declared defaults apply and changed stays false.
         EXPECT_EQ(s.name, "dflt");
         EXPECT_FALSE(s.nameChanged);
         EXPECT_EQ(s.wait, 15s);
         EXPECT_THAT(s.tags, IsEmpty());
       }},
      {{"run", "--name=x"}, [](const Seen& s) { EXPECT_EQ(s.name, "x"); }},
      {{"run", "--name", "x"}, [](const Seen& s) { EXPECT_EQ(s.name, "x"); }},
      {{"run", "-n", "x"}, [](const Seen& s) { EXPECT_EQ(s.name, "x"); }},
      {{"run", "-n=x"}, [](const Seen& s) { EXPECT_EQ(s.name, "x"); }},
      {{"run", "-nx"}, [](const Seen& s) { EXPECT_EQ(s.name, "x"); }},
      {{"run", "--name="}, [](const Seen& s) { EXPECT_TRUE(s.nameChanged && s.name.empty()); }},
      {{"run", "--name", "--verbose"},
       [](const Seen& s) {
         // A text flag takes the next word even when that word starts with dashes, so verbose is
         // never set here.
         EXPECT_EQ(s.name, "--verbose");
         EXPECT_FALSE(s.verbose);
       }},
      {{"run", "--verbose"}, [](const Seen& s) { EXPECT_TRUE(s.verbose); }},
      {{"run", "--verbose=false"}, [](const Seen& s) { EXPECT_FALSE(s.verbose); }},
      {{"run", "--verbose", "false"},
       [](const Seen& s) {
         // A boolean flag takes a value only after '='. A separate "false" becomes a positional
         // argument and leaves the flag true.
         EXPECT_TRUE(s.verbose);
         EXPECT_THAT(s.args, ElementsAre("false"));
       }},
      {{"run", "-va"}, [](const Seen& s) { EXPECT_TRUE(s.verbose && s.all); }},
      {{"run", "-van", "x"},
       [](const Seen& s) {
         // In a shorthand cluster, v and a are booleans set in place; n comes last, so it takes
         // the next word as its value.
         EXPECT_TRUE(s.verbose && s.all);
         EXPECT_EQ(s.name, "x");
       }},
      {{"run", "-v=false"}, [](const Seen& s) { EXPECT_FALSE(s.verbose); }},
      {{"run", "--count", "-5"}, [](const Seen& s) { EXPECT_EQ(s.count, -5); }},
      {{"run", "-c", "0x10"}, [](const Seen& s) { EXPECT_EQ(s.count, 16); }},
      {{"run", "-c", "1_000"}, [](const Seen& s) { EXPECT_EQ(s.count, 1000); }},
      {{"run", "--big", "9223372036854775807"}, [](const Seen& s) { EXPECT_EQ(s.big, INT64_MAX); }},
      {{"run", "--big", "-9223372036854775808"},
       [](const Seen& s) { EXPECT_EQ(s.big, INT64_MIN); }},
      {{"run", "--wait", "1h30m"}, [](const Seen& s) { EXPECT_EQ(s.wait, 90min); }},
      {{"run", "--wait", "1.5s"}, [](const Seen& s) { EXPECT_EQ(s.wait, 1500ms); }},
      {{"run", "-w", "250ms"}, [](const Seen& s) { EXPECT_EQ(s.wait, 250ms); }},
      {{"run", "-w", "-2m"}, [](const Seen& s) { EXPECT_EQ(s.wait, -2min); }},
      {{"run", "-w", "0"}, [](const Seen& s) { EXPECT_EQ(s.wait, 0s); }},
      {{"run", "--tag", "a,b", "-t", "c"},
       [](const Seen& s) { EXPECT_THAT(s.tags, ElementsAre("a,b", "c")); }},
      {{"run", "x", "--name", "n", "y"},
       [](const Seen& s) {
         // Flags may sit between positionals, and the positionals keep their typed order.
         EXPECT_THAT(s.args, ElementsAre("x", "y"));
         EXPECT_EQ(s.name, "n");
       }},
      {{"run", "a", "--", "--name", "-v"},
       [](const Seen& s) {
         // After "--" every word is positional, so name keeps its default.
         EXPECT_THAT(s.args, ElementsAre("a", "--name", "-v"));
         EXPECT_EQ(s.name, "dflt");
       }},
      {{"run", "-", ""}, [](const Seen& s) { EXPECT_THAT(s.args, ElementsAre("-", "")); }},
      // A flag before the command path takes its value with it.
      {{"--name", "x", "run", "y"},
       [](const Seen& s) {
         // A flag word ahead of the command path is carried to the leaf together with its value,
         // and it does not stop "run" from being read as the path.
         EXPECT_EQ(s.name, "x");
         EXPECT_THAT(s.args, ElementsAre("y"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Tree t;
    // On failure the captured err is streamed out, so the cause appears in the test log.
    ASSERT_TRUE(t.exec(c.argv)) << t.err.str();
    ASSERT_TRUE(t.seen.ran);
    c.check(t.seen);
  }
}

// Each bad argument vector must fail before the handler runs, with an exact message followed by
// the usage of run rather than of root.
TEST(Cli, FlagErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // The expected wording is fixed and compared verbatim, parser prefix included. "09" is refused,
  // not read as 9. Both int64 bounds parse but one past the maximum is out of range. A bare "5"
  // needs a unit, and an empty value is an invalid duration.
  const Case cases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "-vz"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "--name"}, "flag needs an argument: --name"},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "-vn"}, "flag needs an argument: 'n' in -n"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"run", "--count", "abc"},
       R"(invalid argument "abc" for "-c, --count" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"run", "--count", "3000000000"},
       R"(invalid argument "3000000000" for "-c, --count" flag: strconv.ParseInt: parsing "3000000000": value out of range)"},
      {{"run", "--count", "09"},
       R"(invalid argument "09" for "-c, --count" flag: strconv.ParseInt: parsing "09": invalid syntax)"},
      {{"run", "--big", "1_"},
       R"(invalid argument "1_" for "--big" flag: strconv.ParseInt: parsing "1_": invalid syntax)"},
      {{"run", "--big", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "--big" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"run", "--verbose=maybe"},
       R"(invalid argument "maybe" for "-v, --verbose" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"run", "--wait", "5"},
       R"(invalid argument "5" for "-w, --wait" flag: time: missing unit in duration "5")"},
      {{"run", "--wait", "5d"},
       R"(invalid argument "5d" for "-w, --wait" flag: time: unknown unit "d" in duration "5d")"},
      {{"run", "--wait", "x"},
       R"(invalid argument "x" for "-w, --wait" flag: time: invalid duration "x")"},
      {{"run", "--wait", ""},
       R"(invalid argument "" for "-w, --wait" flag: time: invalid duration "")"},
      {{"run", "--wait", "."},
       R"(invalid argument "." for "-w, --wait" flag: time: invalid duration ".")"},
      {{"run", "--wait", "3000000h"},
       R"(invalid argument "3000000h" for "-w, --wait" flag: time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Tree t;
    Status st = t.exec(c.argv);
    ASSERT_FALSE(st);
    EXPECT_FALSE(t.seen.ran);
    EXPECT_EQ(st.error().message(), c.message);
    // The message comes first, then the Usage block of the command whose flags failed.
    EXPECT_THAT(t.err.str(),
                StartsWith("Error: " + c.message + "\nUsage:\n  tolvo run [items] [flags]\n"));
    // The usage dump ends with a blank line.
    EXPECT_THAT(t.err.str(), ::testing::EndsWith("\n\n"));
    // Errors never write to out.
    EXPECT_EQ(t.out.str(), "");
  }
}

// Calls ArgRule::check directly with a command path and no tree; an empty expected message means
// the rule must accept.
TEST(Cli, ArgumentRules) {
  struct Case {
    ArgRule rule;
    std::size_t count;
    std::string message;  // empty: accepted
  };
  // none() with arguments reports its first argument as an unknown command of the given path. That
  // is why the generated words start at "a0".
  const Case cases[] = {
      {ArgRule::any(), 0, ""},
      {ArgRule::any(), 7, ""},
      {ArgRule::none(), 0, ""},
      {ArgRule::none(), 2, R"(unknown command "a0" for "tolvo x")"},
      {ArgRule::exactly(1), 1, ""},
      {ArgRule::exactly(1), 0, "accepts 1 arg(s), received 0"},
      {ArgRule::exactly(1), 2, "accepts 1 arg(s), received 2"},
      {ArgRule::between(1, 2), 1, ""},
      {ArgRule::between(1, 2), 2, ""},
      {ArgRule::between(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {ArgRule::between(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {ArgRule::atLeast(2), 1, "requires at least 2 arg(s), only received 1"},
      {ArgRule::atLeast(2), 9, ""},
      {ArgRule::atMost(1), 2, "accepts at most 1 arg(s), received 2"},
      {ArgRule::atMost(1), 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // Builds count placeholder words a0, a1, and so on, so 2 yields {"a0", "a1"}.
    for (std::size_t i = 0; i < c.count; ++i) args.push_back("a" + std::to_string(i));
    Status st = c.rule.check(args, "tolvo x");
    SCOPED_TRACE(c.count);
    if (c.message.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

// An argument-rule failure on pr view prints the full help of view: its own -h flag under Flags
// and the inherited host under Global Flags.
TEST(Cli, ArgumentRuleFailurePrintsUsageOfThatCommand) {
  Tree t;
  Status st = t.exec({"pr", "view"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(t.err.str(),
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  tolvo pr view <number> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for view\n"
            "\n"
            "Global Flags:\n"
            "      --host string   Forgejo hostname (default \"forge.example\")\n"
            "\n");
}

// Each typed word is followed by an unknown flag. The unknown command is the error reported, so
// the command is resolved before flags are checked.
TEST(Cli, UnknownCommandAtRootSuggestsCloseNames) {
  struct Case {
    std::string typed;
    std::vector<std::string> suggestions;
  };
  // Suggestions come from a case-insensitive prefix match or a small edit distance. "bogus"
  // reaches "logs" by two edits, and "ag" gets agent by prefix and pr by distance.
  const Case cases[] = {
      {"bogus", {"logs"}},
      {"xyzzy", {}},
      {"LOG", {"logs"}},        // prefix and distance, ignoring case
      {"ag", {"agent", "pr"}},  // prefix; distance
      {"agnet", {"agent"}},     // distance 2
      {"secre", {}},            // hidden commands are never offered
      {"hel", {}},              // nor is help
      {"p", {"pr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Tree t;
    Status st = t.exec({c.typed, "--whatever"});
    ASSERT_FALSE(st);
    // Suggestions follow a blank line and a question, one tab-indented name per line.
    std::string message = "unknown command \"" + c.typed + "\" for \"tolvo\"";
    if (!c.suggestions.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const auto& s : c.suggestions) message += "\t" + s + "\n";
    }
    EXPECT_EQ(st.error().message(), message);
    // An unknown command prints only a hint to run help, not a usage block.
    EXPECT_EQ(t.err.str(), "Error: " + message + "\nRun 'tolvo --help' for usage.\n");
    EXPECT_EQ(t.out.str(), "");
  }
}

// The root with no words and the group agent alone both succeed and print help to out.
TEST(Cli, GroupsPrintHelpAloneAndRefuseAWordThatNamesNoCommand) {
  for (std::vector<std::string> argv : {std::vector<std::string>{}, {"agent"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Tree t;
    ASSERT_TRUE(t.exec(argv)) << t.err.str();
    EXPECT_EQ(t.err.str(), "");
    EXPECT_THAT(t.out.str(), HasSubstr("Available Commands:"));
  }
  Tree t;
  ASSERT_TRUE(t.exec({"agent"}));
  // Group help starts with the summary, and its usage ends in "[command]" instead of "[flags]".
  EXPECT_THAT(t.out.str(), StartsWith("Agent things\n\nUsage:\n  tolvo agent [command]\n"));

  // A typo of a subcommand must not read as that command having run.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"agent", "bogus"}, {"agent", "bogus", "more"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Tree typo;
    auto st = typo.exec(argv);
    ASSERT_FALSE(st);
    // The error names the first unknown word against the group's path; later words are not
    // reported.
    EXPECT_EQ(st.error().message(), R"(unknown command "bogus" for "tolvo agent")");
    EXPECT_EQ(typo.err.str(),
              "Error: unknown command \"bogus\" for \"tolvo agent\"\n"
              "Run 'tolvo agent --help' for usage.\n");
    EXPECT_EQ(typo.out.str(), "");
  }
}

// The inherited host flag resolves the same way whether it comes before the subcommand, after it
// with '=', or after the positional.
TEST(Cli, ChildFlagsResolveBeforeOrAfterTheSubcommand) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"pr", "--host", "h1", "view", "7"},
                                        {"pr", "view", "--host=h1", "7"},
                                        {"pr", "view", "7", "--host", "h1"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Tree t;
    ASSERT_TRUE(t.exec(argv)) << t.err.str();
    EXPECT_EQ(t.seen.name, "h1");
    EXPECT_TRUE(t.seen.nameChanged);
    EXPECT_THAT(t.seen.args, ElementsAre("7"));
  }
  Tree t;
  ASSERT_TRUE(t.exec({"pr", "view", "7"}));
  // With host absent, the handler sees the persistent flag's default, and changed is false.
  EXPECT_EQ(t.seen.name, "forge.example");
  EXPECT_FALSE(t.seen.nameChanged);

  // An alias reaches the same leaf; the persistent flag is not a root flag.
  Tree u;
  // The alias reaches list, which also accepts pr's persistent flag.
  ASSERT_TRUE(u.exec({"pr", "ls", "--host", "x"})) << u.err.str();
  EXPECT_TRUE(u.seen.ran);
  Tree v;
  // logs is not under pr, so host is an unknown flag there.
  EXPECT_FALSE(v.exec({"logs", "--host", "x"}));
  EXPECT_THAT(v.err.str(), StartsWith("Error: unknown flag: --host\n"));
}

// out and err are reused across the three executes because only the returned Status is checked.
TEST(Cli, RequiredFlagsAreNamedInOrder) {
  Command root({.usage = "tolvo"});
  bool ran = false;
  root.add({.usage = "make",
            .run = [&](Invocation&) -> Status {
              ran = true;
              return {};
            }})
      .addFlag(Flag::text("title", "", "title").markRequired())
      .addFlag(Flag::textList("label", "labels").markRequired())
      .addFlag(Flag::boolean("draft", false, "draft"));
  std::ostringstream out, err;
  Status st = root.execute({"make", "--draft"}, {.out = &out, .err = &err});
  ASSERT_FALSE(st);
  // Missing required flags are named sorted, label before title, not in declaration order.
  EXPECT_EQ(st.error().message(), R"(required flag(s) "label", "title" not set)");
  EXPECT_FALSE(ran);

  st = root.execute({"make", "--title", "t"}, {.out = &out, .err = &err});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(required flag(s) "label" not set)");

  // Given empty still counts as given.
  ASSERT_TRUE(root.execute({"make", "--title=", "--label", "x"}, {.out = &out, .err = &err}));
  EXPECT_TRUE(ran);
}

TEST(Cli, HelpIsTheSameEverywhereAndListsSubcommandsAlphabetically) {
  Tree t;
  ASSERT_TRUE(t.exec({"--help"}));
  const std::string rootHelp = t.out.str();
  // The root listing adds the standard completion and help commands, drops hidden secret, sorts
  // names and pads them to one column.
  EXPECT_EQ(rootHelp,
            "test tree\n"
            "\n"
            "Usage:\n"
            "  tolvo [command]\n"
            "\n"
            "Available Commands:\n"
            "  agent       Agent things\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  logs        Show logs\n"
            "  pr          Pull requests\n"
            "  run         Run things\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tolvo\n"
            "\n"
            "Use \"tolvo [command] --help\" for more information about a command.\n");
  // No words, "-h" and "help" all print exactly the same root help.
  for (std::vector<std::string> argv : {std::vector<std::string>{}, {"-h"}, {"help"}}) {
    Tree u;
    ASSERT_TRUE(u.exec(argv));
    EXPECT_EQ(u.out.str(), rootHelp);
  }

  Tree w;
  ASSERT_TRUE(w.exec({"help", "run"}));
  // Flags are sorted and padded to the widest name-and-type. Defaults appear only for values that
  // are not zero or empty, so count, big and the booleans show none.
  EXPECT_EQ(w.out.str(),
            "Run things\n"
            "\n"
            "Usage:\n"
            "  tolvo run [items] [flags]\n"
            "\n"
            "Flags:\n"
            "  -a, --all               everything\n"
            "      --big int64         a large number\n"
            "  -c, --count int         how many\n"
            "  -h, --help              help for run\n"
            "  -n, --name string       a name (default \"dflt\")\n"
            "  -t, --tag stringArray   a tag (repeatable)\n"
            "  -v, --verbose           talk more\n"
            "  -w, --wait duration     how long (default 15s)\n");
  Tree x;
  // A help flag after a positional still prints help, and the handler is not called.
  ASSERT_TRUE(x.exec({"run", "a", "-h"}));
  EXPECT_EQ(x.out.str(), w.out.str());
  EXPECT_FALSE(x.seen.ran);

  Tree y;
  ASSERT_TRUE(y.exec({"pr", "ls", "--help"}));
  // Help reached through an alias shows the real name in usage and lists both names.
  EXPECT_THAT(y.out.str(), HasSubstr("Usage:\n  tolvo pr list [flags]\n\nAliases:\n  list, ls\n"));
  EXPECT_THAT(y.out.str(), HasSubstr("Global Flags:\n      --host string"));

  Tree z;
  ASSERT_TRUE(z.exec({"help", "nonsense"}));
  // An unknown help topic still succeeds, writing a notice and usage to err.
  EXPECT_THAT(z.err.str(), StartsWith("Unknown help topic \"nonsense\"\nUsage:"));
}

TEST(Cli, DefaultsShownInGoForm) {
  Command root({.usage = "tolvo"});
  root.add({.usage = "x", .run = [](Invocation&) -> Status { return {}; }})
      .addFlag(Flag::duration("a", 1h, "A"))
      .addFlag(Flag::duration("b", 1500ms, "B"))
      .addFlag(Flag::duration("c", 250us, "C"))
      .addFlag(Flag::duration("d", -90s, "D"))
      .addFlag(Flag::boolean("e", true, "E"))
      .addFlag(Flag::integer("f", 18081, "F"))
      .addFlag(Flag::textList("g", "G", {"a", "b"}))
      .addFlag(Flag::text("h", "say \"hi\"", "H `path` here"))
      .addFlag(Flag::text("i", "", "I").markHidden());
  std::ostringstream out, err;
  ASSERT_TRUE(root.execute({"x", "--help"}, {.out = &out, .err = &err}));
  // Durations print as hours, minutes and seconds: 1h gives 1h0m0s and -90s gives -1m30s.
  // Sub-millisecond values use the micro sign. A backticked word in help becomes the value name,
  // the text default is quoted with its quotes escaped, and hidden flag i is absent.
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  tolvo x [flags]\n"
            "\n"
            "Flags:\n"
            "      --a duration      A (default 1h0m0s)\n"
            "      --b duration      B (default 1.5s)\n"
            "      --c duration      C (default 250\u00b5s)\n"
            "      --d duration      D (default -1m30s)\n"
            "      --e               E (default true)\n"
            "      --f int           F (default 18081)\n"
            "      --g stringArray   G (default [a,b])\n"
            "      --h path          H path here (default \"say \\\"hi\\\"\")\n"
            "  -h, --help            help for x\n");
}

// With silenceUsage set, argument errors, handler failures and flag errors on that command print
// only the "Error:" line.
TEST(Cli, SilenceUsageLeavesOnlyTheMessage) {
  Command root({.usage = "tolvo"});
  Command& ci = root.add({.usage = "ci"});
  ci.add({.usage = "status <run-index>",
          .args = ArgRule::exactly(1),
          .silenceUsage = true,
          .run = [](Invocation&) -> Status { return fail("run failed"); }});
  for (auto [argv, message] : {std::pair<std::vector<std::string>, std::string>{
                                   {"ci", "status"}, "accepts 1 arg(s), received 0"},
                               {{"ci", "status", "5"}, "run failed"},
                               {{"ci", "status", "--x"}, "unknown flag: --x"}}) {
    std::ostringstream out, err;
    Status st = root.execute(argv, {.out = &out, .err = &err});
    ASSERT_FALSE(st);
    EXPECT_EQ(err.str(), "Error: " + message + "\n");
  }
}

// A returned failure, a thrown exception, reading an undeclared flag and reading a flag with the
// wrong type all turn into a failed Status. Each is followed by the usage of the failing command.
TEST(Cli, HandlerFailuresAndProgrammingErrorsBecomeErrors) {
  Command root({.usage = "tolvo"});
  root.add({.usage = "fails", .run = [](Invocation&) -> Status { return fail("boom"); }});
  root.add({.usage = "throws",
            .run = [](Invocation&) -> Status { throw std::runtime_error("exploded"); }});
  root.add({.usage = "misreads", .run = [](Invocation& inv) -> Status {
              (void)inv.flagText("nope");
              return {};
            }});
  root.add({.usage = "mistypes", .run = [](Invocation& inv) -> Status {
              (void)inv.flagInt("help");
              return {};
            }});
  const std::pair<const char*, const char*> cases[] = {
      {"fails", "boom"},
      {"throws", "exploded"},
      {"misreads", "flag --nope is not defined for tolvo misreads"},
      {"mistypes", "flag --help read with the wrong type"},
  };
  for (auto [name, message] : cases) {
    std::ostringstream out, err;
    Status st = root.execute({name}, {.out = &out, .err = &err});
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), message);
    EXPECT_THAT(err.str(),
                StartsWith(std::string("Error: ") + message + "\nUsage:\n  tolvo " + name));
  }
}

// The handler's in, out and err are the streams passed to execute.
TEST(Cli, HandlerGetsStreams) {
  Command root({.usage = "tolvo"});
  root.add({.usage = "echo", .run = [](Invocation& inv) -> Status {
              std::string s;
              std::getline(inv.in(), s);
              inv.out() << "out:" << s;
              inv.err() << "err:" << s;
              return {};
            }});
  std::istringstream in("hello\n");
  std::ostringstream out, err;
  ASSERT_TRUE(root.execute({"echo"}, {.in = &in, .out = &out, .err = &err}));
  EXPECT_EQ(out.str(), "out:hello");
  EXPECT_EQ(err.str(), "err:hello");
}

// With flag parsing disabled, every word, including --help and "--", reaches the handler as a
// positional.
TEST(Cli, DisabledFlagParsingPassesEverythingThrough) {
  Command root({.usage = "tolvo"});
  std::vector<std::string> got;
  root.add({.usage = "raw", .disableFlagParsing = true, .run = [&](Invocation& inv) -> Status {
              got = inv.args();
              return {};
            }});
  ASSERT_TRUE(root.execute({"raw", "--help", "-x", "--", "y"}));
  EXPECT_THAT(got, ElementsAre("--help", "-x", "--", "y"));
}

// A command's own -h shorthand wins over the help shorthand; --help still works and is then listed
// with no shorthand.
TEST(Cli, HelpShorthandYieldsToACommandsOwnFlag) {
  Command root({.usage = "tolvo"});
  std::string host;
  root.add({.usage = "get",
            .run = [&](Invocation& inv) -> Status {
              host = inv.flagText("host");
              return {};
            }})
      .addFlag(Flag::text("host", "", "host").withShorthand('h'));
  std::ostringstream out, err;
  ASSERT_TRUE(root.execute({"get", "-h", "example"}, {.out = &out, .err = &err}));
  EXPECT_EQ(host, "example");
  ASSERT_TRUE(root.execute({"get", "--help"}, {.out = &out, .err = &err}));
  EXPECT_THAT(out.str(), HasSubstr("      --help          help for get"));
}

// findChild compares the whole usage string, so "status" alone does not find "status <run-index>".
TEST(Cli, FindChildMatchesTheWholeUsageString) {
  Command root({.usage = "tolvo"});
  Command& ci = root.add({.usage = "ci"});
  root.add({.usage = "status <run-index>"});
  EXPECT_EQ(root.findChild("ci"), &ci);
  EXPECT_EQ(root.findChild("status"), nullptr);
  EXPECT_NE(root.findChild("status <run-index>"), nullptr);
}

// complete treats the last word as the partial one and returns "name\tdescription" lines. After a
// flag that takes a value, and after "--", it offers nothing. Unknown commands yield nothing, and
// hidden commands are never offered.
TEST(Cli, CompletionCandidates) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> names;  // candidates without descriptions
  };
  const Case cases[] = {
      {{""}, {"agent", "completion", "help", "logs", "pr", "run"}},
      {{"a"}, {"agent"}},
      {{"s"}, {}},  // hidden
      {{"pr", ""}, {"list", "view"}},
      {{"pr", "l"}, {"list"}},
      {{"pr", "ls"}, {"ls"}},  // an alias is offered when the name does not match
      {{"pr", "--"}, {"--help", "--host"}},
      {{"pr", "--host", "x", "v"}, {"view"}},
      {{"pr", "--host", ""}, {}},  // the flag's value
      {{"pr", "view", ""}, {}},
      {{"pr", "view", "-"}, {"--help", "-h", "--host"}},
      {{"run", "--wa"}, {"--wait"}},
      {{"run", "x", "--", "-"}, {}},
      {{"agent", "st"}, {"start"}},
      {{"nothing", ""}, {}},
  };
  Tree t;
  // Running help first adds the standard commands, which is why completion and help appear among
  // the root candidates.
  ASSERT_TRUE(t.exec({"--help"}));  // adds the standard commands
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::vector<std::string> names;
    for (const std::string& line : t.root.complete(c.words)) {
      auto tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      names.push_back(line.substr(0, tab));
    }
    EXPECT_EQ(names, c.names);
  }
  EXPECT_THAT(t.root.complete({"pr", "l"}), ElementsAre("list\tList them"));

  Tree u;
  // The __complete command prints the same lines to out, one per line.
  ASSERT_TRUE(u.exec({"__complete", "pr", "--h"}));
  EXPECT_EQ(u.out.str(), "--help\thelp for pr\n--host\tForgejo hostname\n");
}

TEST(Cli, ManPagesOfALeafAndOfAGroup) {
  Tree t;
  ASSERT_TRUE(t.exec({"--help"}));  // adds the standard commands
  Command& pr = *t.root.findChild("pr");

  // The page title is the upper-cased command path joined by escaped hyphens, followed by section
  // 1, the date argument and the source argument.
  const std::string list = pr.findChild("list")->manPage("tolvo 9.9", "2026-01-02");
  EXPECT_THAT(list, StartsWith(".TH \"TOLVO\\-PR\\-LIST\" 1 \"2026\\-01\\-02\" \"tolvo 9.9\" "
                               "\"User Commands\"\n"));
  // A leaf without a description reuses its summary and adds an aliases sentence. Inherited flags
  // get their own section.
  EXPECT_THAT(list, HasSubstr(".SH NAME\ntolvo\\-pr\\-list \\- List them\n"
                              ".SH SYNOPSIS\n.nf\n\\fBtolvo pr list\\fR [flags]\n.fi\n"
                              ".SH DESCRIPTION\nList them\n.PP\nAliases: ls.\n"
                              ".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for list\n"
                              ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n"
                              ".TP\n\\fB\\-\\-host\\fR \\fIstring\\fR\n"
                              "Forgejo hostname (default \"forge.example\")\n"));
  EXPECT_THAT(list, ::testing::EndsWith(".SH SEE ALSO\n\\fBtolvo\\-pr\\fR(1)\n"));
  // Only groups get a COMMANDS section.
  EXPECT_EQ(list.find(".SH COMMANDS"), std::string::npos);

  const std::string group = pr.manPage("tolvo 9.9", "2026-01-02");
  EXPECT_THAT(group, HasSubstr(".SH SYNOPSIS\n.nf\n\\fBtolvo pr\\fR [command]\n.fi\n"));
  EXPECT_THAT(group, HasSubstr(".SH COMMANDS\n.TP\n\\fBlist\\fR\nList them\n"
                               ".TP\n\\fBview\\fR\nView one\n"));
  // A group's SEE ALSO lists its parent and then its children, comma-separated.
  EXPECT_THAT(group, ::testing::EndsWith(".SH SEE ALSO\n\\fBtolvo\\fR(1),\n"
                                         "\\fBtolvo\\-pr\\-list\\fR(1),\n"
                                         "\\fBtolvo\\-pr\\-view\\fR(1)\n"));
  // A persistent flag is the group's own option, not an inherited one.
  EXPECT_THAT(group, HasSubstr(".SH OPTIONS\n.TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for pr\n"
                               ".TP\n\\fB\\-\\-host\\fR"));

  // An empty date is accepted, and the synopsis keeps the argument placeholder outside the bold
  // command path.
  const std::string run = t.root.findChild("run [items]")->manPage("tolvo", "");
  EXPECT_THAT(run, HasSubstr("\\fBtolvo run\\fR [items] [flags]\n"));
  EXPECT_THAT(run, HasSubstr(".TP\n\\fB\\-w\\fR, \\fB\\-\\-wait\\fR \\fIduration\\fR\n"
                             "how long (default 15s)\n"));
  // Sorted by name, as in help.
  std::size_t last = 0;
  for (const char* name : {"all", "big", "count", "help", "name", "tag", "verbose", "wait"}) {
    const std::size_t at = run.find(std::string("\\fB\\-\\-") + name + "\\fR");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }

  const std::string rootPage = t.root.manPage("tolvo", "");
  EXPECT_THAT(rootPage, HasSubstr("\\fBtolvo\\-run\\fR(1)"));
  // The root page leaves out the hidden command and the internal completion command.
  EXPECT_EQ(rootPage.find("secret"), std::string::npos);
  EXPECT_EQ(rootPage.find("complete"), std::string::npos);
}

// Whatever the texts hold, no line of the page becomes a roff request or
// escape of its own: each line starting with '.' is one the writer emits,
// and what is left of a line once the writer's escapes are taken out holds
// no backslash and no bare hyphen.
TEST(Cli, ManPageTextsNeverTurnIntoRoff) {
  // The texts below put roff-like requests, backslashes, hyphens and quotes into every field the
  // man page writer takes: usage, summary, description, examples, alias, flag help, default and
  // value name.
  Command root({.usage = "tolvo", .summary = "test tree"});
  Command& odd = root.add({
      .usage = "odd-one <a-b>",
      .summary = "does -x \\ things",
      .description = ".TH fake\n"
                     "'br fake\n"
                     "text with \\fB and --flag. .SH mid-line\n"
                     "\n"
                     "  .indented request\n"
                     "    'deeper\n"
                     "\n"
                     "after",
      .examples = "  .nf\n  tolvo odd-one --x=\"\\\\\"",
      .aliases = {"o-1"},
      .run = [](Invocation&) -> Status { return {}; },
  });
  odd.addFlag(Flag::text("dash-y", "-\\-", ".SH injected\n'second line \\n").withShorthand('d'))
      .addFlag(Flag::textList("list", "`.value` to use", {".a", "'b"}));
  std::ostringstream out, err;
  ASSERT_TRUE(root.execute({"--help"}, {.out = &out, .err = &err}));

  // The quotes in the source argument test the quoting of the title fields.
  const std::string page = odd.manPage("tolvo-1.0 \"q\"", "2026-01-02");
  const std::set<std::string> requests = {".TH", ".SH", ".TP", ".PP", ".RS", ".RE",
                                          ".nf", ".fi", ".br", ".nh", ".ad"};
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    // No line may start with an apostrophe, because roff would read it as a request.
    EXPECT_FALSE(line.starts_with("'"));
    if (line.starts_with(".")) {
      // A line starting with '.' must be one of the writer's own requests, taken from the word
      // before the first space.
      EXPECT_TRUE(requests.contains(line.substr(0, line.find(' '))));
    }
    std::string rest = line;
    // Strips each escape the writer is allowed to emit before the test looks for stray backslashes
    // and hyphens.
    for (const char* escape : {"\\-", "\\e", "\\&", "\\fB", "\\fI", "\\fR"}) {
      for (auto at = rest.find(escape); at != std::string::npos; at = rest.find(escape)) {
        rest.erase(at, std::string_view(escape).size());
      }
    }
    // Request lines are skipped because their arguments may hold hyphens the writer produced.
    if (!line.starts_with(".")) {
      EXPECT_EQ(rest.find('\\'), std::string::npos);
      EXPECT_EQ(rest.find('-'), std::string::npos);
    }
  }
  // Leading '.' and '\'' get a "\&" prefix, backslashes become "\e" and hyphens become "\-". An
  // indented run of description lines becomes an indented no-fill block with its common indent
  // removed. A newline in flag help becomes ".br", and quotes inside a title field are doubled.
  const std::pair<const char*, const char*> kept[] = {
      {".TH fake", "\n\\&.TH fake\n"},
      {"'br fake", "\n\\&'br fake\n"},
      {"mid-line text", "\ntext with \\efB and \\-\\-flag. .SH mid\\-line\n"},
      {"indented block", ".RS 4\n.nf\n\\&.indented request\n  'deeper\n.fi\n.RE\n.PP\nafter\n"},
      {"examples", ".SH EXAMPLES\n.RS 4\n.nf\n\\&.nf\ntolvo odd\\-one \\-\\-x=\"\\e\\e\"\n"},
      {"flag help",
       "\\fB\\-d\\fR, \\fB\\-\\-dash\\-y\\fR \\fIstring\\fR\n"
       "\\&.SH injected\n.br\n\\&'second line \\en (default \"\\-\\e\\e\\-\")\n"},
      {"value name", "\\fB\\-\\-list\\fR \\fI.value\\fR\n\\&.value to use (default [.a,'b])\n"},
      {"title", ".TH \"TOLVO\\-ODD\\-ONE\" 1 \"2026\\-01\\-02\" \"tolvo\\-1.0 \"\"q\"\"\" "},
      {"name", "\ntolvo\\-odd\\-one \\- does \\-x \\e things\n"},
      {"synopsis", "\n\\fBtolvo odd\\-one\\fR <a\\-b> [flags]\n"},
      {"alias", "\nAliases: o\\-1.\n"},
  };
  for (const auto& [what, roff] : kept) EXPECT_THAT(page, HasSubstr(roff)) << what;
}

TEST(Cli, ManCommandWritesAPageForEveryListedCommand) {
  Tree t;
  testing::TempDir dir("cli-man");
  // __man writes one page per listed command into the given directory, with the source and date
  // taken from its flags.
  ASSERT_TRUE(t.exec({"__man", dir.file("man1"), "--source", "tolvo 9.9", "--date", "2026-01-02"}))
      << t.err.str();
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("man1"))) {
    names.insert(entry.path().filename().string());
  }
  // File names are the command path joined by hyphens plus ".1". The standard completion and help
  // commands are included; the hidden command and internal commands are not.
  EXPECT_EQ(names, (std::set<std::string>{"tolvo.1", "tolvo-agent.1", "tolvo-agent-start.1",
                                          "tolvo-completion.1", "tolvo-completion-bash.1",
                                          "tolvo-completion-fish.1", "tolvo-completion-zsh.1",
                                          "tolvo-help.1", "tolvo-logs.1", "tolvo-pr.1",
                                          "tolvo-pr-list.1", "tolvo-pr-view.1", "tolvo-run.1"}));
  // Each written file holds exactly what manPage returns for that command with the same source and
  // date.
  EXPECT_EQ(dir.read("man1/tolvo-pr-view.1"),
            t.root.findChild("pr")->findChild("view <number>")->manPage("tolvo 9.9", "2026-01-02"));
  EXPECT_THAT(dir.read("man1/tolvo-agent-start.1"),
              StartsWith(".TH \"TOLVO\\-AGENT\\-START\" 1 \"2026\\-01\\-02\" \"tolvo 9.9\""));

  Tree u;
  dir.write("plain-file", "x");
  // A target under a regular file cannot be made into a directory, so the command fails and its
  // error names the path.
  EXPECT_FALSE(u.exec({"__man", dir.file("plain-file/man1")}));
  EXPECT_THAT(u.err.str(), HasSubstr("plain-file"));
}

}  // namespace
}  // namespace tolvo::platform
