// The program's command tree, run through the built binary.
#include "support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The names under "Available Commands:" of a help text, in order.
std::vector<std::string> listedCommands(const std::string& help) {
  // Requires the help text to contain the header. The 20 skipped characters are "Available
  // Commands:" (19) plus its newline.
  std::vector<std::string> names;
  std::istringstream in(help.substr(help.find("Available Commands:\n") + 20));
  std::string line;
  // Entries are indented by two spaces, so the first unindented line, usually the blank line
  // ending the section, stops the loop.
  while (std::getline(in, line) && line.starts_with("  ")) {
    // The name runs from column 2 to the next space, e.g. "  list        List ..." gives "list".
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST(CommandTree, GroupsPrintHelpAndExitZero) {
  // The empty argv is the root itself. Each of these names a command that has children, so running
  // it without a subcommand prints help on stdout and exits 0.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{}, {"agent"}, {"ci", "workflow"}, {"completion", "tcsh"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    RunResult r = runTolvo(argv);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
  }
  RunResult root = runTolvo({});
  EXPECT_THAT(root.out, StartsWith("QARN tolvo monorepo toolkit\n\nUsage:\n  tolvo [command]\n"));
  // The root lists its children alphabetically, with help and completion among them.
  EXPECT_EQ(listedCommands(root.out),
            (std::vector<std::string>{"agent", "artifact", "ci", "codesearch", "comment",
                                      "completion", "dispatcher", "forgejo", "help", "issue",
                                      "keycloak", "logs", "matrix", "matrix-read", "matrix-rooms",
                                      "matrix-send", "pr", "search"}));
  EXPECT_THAT(runTolvo({"agent"}).out,
              StartsWith("Agent session utilities (relay registration, wakeup listener)\n\n"
                         "Usage:\n  tolvo agent [command]\n"));
}

// A mistyped subcommand fails as the root's unknown commands do, so that an
// agent that types `agent dnoe` does not take it for `agent done`.
TEST(CommandTree, AWordThatNamesNoSubcommandFails) {
  struct Case {
    std::vector<std::string> argv;
    std::string typed;
    std::string group;
    std::string suggestion;  // empty: none
  };
  const Case cases[] = {
      {{"agent", "dnoe"}, "dnoe", "tolvo agent", "done"},
      {{"pr", "mrege", "3"}, "mrege", "tolvo pr", "merge"},
      {{"issue", "lst"}, "lst", "tolvo issue", "list"},
      {{"ci", "workflow", "x"}, "x", "tolvo ci workflow", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    RunResult r = runTolvo(c.argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The "Did you mean this?" block appears only when a close name exists. "x" under ci workflow
    // has none.
    const std::string message =
        "unknown command \"" + c.typed + "\" for \"" + c.group + "\"" +
        (c.suggestion.empty() ? "" : "\n\nDid you mean this?\n\t" + c.suggestion + "\n");
    // The message is printed twice on stderr, once after "Error: " and once more after the usage
    // hint.
    EXPECT_EQ(r.err,
              "Error: " + message + "\nRun '" + c.group + " --help' for usage.\n" + message + "\n");
  }
}

TEST(CommandTree, SubcommandsOfEachGroup) {
  // Each group's children, compared exactly and in order. ci workflow and dispatcher hook are
  // groups nested one level down.
  const std::pair<std::vector<std::string>, std::vector<std::string>> groups[] = {
      {{"agent"}, {"deregister", "done", "opened-pr", "register", "slot-info", "wakeup"}},
      {{"artifact"}, {"save"}},
      {{"ci"}, {"logs", "status", "workflow"}},
      {{"ci", "workflow"}, {"list", "run"}},
      {{"codesearch"}, {"repos", "search"}},
      {{"dispatcher"}, {"broadcast", "hook", "run"}},
      {{"dispatcher", "hook"}, {"install"}},
      {{"forgejo"}, {"mirror-repo", "provision"}},
      {{"issue"}, {"list", "view"}},
      {{"keycloak"}, {"add-user"}},
      {{"matrix"}, {"provision"}},
      {{"pr"}, {"close", "create", "list", "merge", "view"}},
  };
  for (const auto& [path, children] : groups) {
    SCOPED_TRACE(::testing::PrintToString(path));
    RunResult r = runTolvo(path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listedCommands(r.out), children);
  }
}

TEST(CommandTree, UnknownCommandAtRoot) {
  RunResult r = runTolvo({"xyzzy"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"xyzzy\" for \"tolvo\"\n"
            "Run 'tolvo --help' for usage.\n"
            "unknown command \"xyzzy\" for \"tolvo\"\n");

  // Unlike "xyzzy", this typo is close enough to an existing name to get a suggestion.
  RunResult s = runTolvo({"bogus"});
  EXPECT_EQ(s.exitCode, 1);
  EXPECT_EQ(s.err,
            "Error: unknown command \"bogus\" for \"tolvo\"\n"
            "\n"
            "Did you mean this?\n"
            "\tlogs\n"
            "\n"
            "Run 'tolvo --help' for usage.\n"
            "unknown command \"bogus\" for \"tolvo\"\n"
            "\n"
            "Did you mean this?\n"
            "\tlogs\n"
            "\n");
}

TEST(CommandTree, ArgumentCountFailuresPrintUsage) {
  // One more argument than the two allowed. The usage text sits between the leading error and the
  // repeated message at the end.
  RunResult comment = runTolvo({"comment", "1", "2", "3"});
  EXPECT_EQ(comment.exitCode, 1);
  EXPECT_THAT(comment.err, StartsWith("Error: accepts between 1 and 2 arg(s), received 3\n"
                                      "Usage:\n  tolvo comment [repo] <issue> [flags]\n"));
  EXPECT_THAT(comment.err, ::testing::EndsWith("\n\naccepts between 1 and 2 arg(s), received 3\n"));

  RunResult view = runTolvo({"pr", "view"});
  EXPECT_EQ(view.exitCode, 1);
  EXPECT_THAT(view.err, StartsWith("Error: accepts 1 arg(s), received 0\n"
                                   "Usage:\n  tolvo pr view <number> [flags]\n"));
  // The Global Flags section shows the --host and --repo that pr view inherits from its group.
  EXPECT_THAT(view.err, HasSubstr("Global Flags:\n"
                                  "      --host string   Forgejo hostname (default \""));
  EXPECT_THAT(view.err, HasSubstr("      --repo string   repo in owner/name form (default: "
                                  "inferred from git remote)\n"));
  EXPECT_THAT(view.err, ::testing::EndsWith("\n\naccepts 1 arg(s), received 0\n"));

  // A command that takes no arguments reports an extra word as an unknown command, still followed
  // by its usage.
  RunResult rooms = runTolvo({"matrix-rooms", "extra"});
  EXPECT_EQ(rooms.exitCode, 1);
  EXPECT_THAT(rooms.err, StartsWith("Error: unknown command \"extra\" for \"tolvo matrix-rooms\"\n"
                                    "Usage:\n  tolvo matrix-rooms [flags]\n"));
  EXPECT_THAT(rooms.err,
              ::testing::EndsWith("\n\nunknown command \"extra\" for \"tolvo matrix-rooms\"\n"));
}

TEST(CommandTree, SiteHostIsTheDefaultOfGroupFlags) {
  RunOptions o;
  // The site variables become the default values shown for each group's --host flag.
  o.env = {{"TOLVO_SITE_FORGEJO_HOST", "forge.test"}, {"TOLVO_SITE_SOURCEBOT_HOST", "sb.test"}};
  EXPECT_THAT(runTolvo({"pr", "close", "--help"}, o).out,
              HasSubstr("--host string   Forgejo hostname (default \"forge.test\")"));
  EXPECT_THAT(runTolvo({"codesearch", "repos", "--help"}, o).out,
              HasSubstr("--host string   Sourcebot hostname (default \"sb.test\")"));
}

TEST(CommandTree, ListAliasesReachTheListCommands) {
  // Any request a list command makes goes to a closed loopback port.
  RunOptions o;
  // Port 1 on loopback has nothing listening. The 20 s timeout keeps a hang from stalling the
  // suite.
  o.env = {{"TOLVO_SITE_FORGEJO_HOST", "127.0.0.1:1"}};
  o.timeout = 20s;
  for (const char* group : {"issue", "pr"}) {
    SCOPED_TRACE(group);
    RunResult help = runTolvo({group, "ls", "--help"}, o);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr(std::string("Usage:\n  tolvo ") + group +
                                    " list [flags]\n\nAliases:\n  list, ls\n"));

    // Whether ls succeeds or fails, it must have reached the list command: it must not be unknown,
    // and on failure it prints list's own usage.
    RunResult r = runTolvo({group, "ls"}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_THAT(r.err, Not(HasSubstr("unknown command")));
    if (r.exitCode != 0) {
      EXPECT_THAT(r.err, HasSubstr(std::string("Usage:\n  tolvo ") + group + " list [flags]\n"));
    }
  }
}

TEST(CommandTree, CiStatusAndWorkflowLiveUnderCi) {
  RunResult ci = runTolvo({"ci", "--help"});
  EXPECT_THAT(listedCommands(ci.out), (std::vector<std::string>{"logs", "status", "workflow"}));
  for (const char* name : {"status", "workflow"}) {
    // status and workflow exist only under ci. At the root they are unknown commands.
    RunResult r = runTolvo({name});
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_THAT(r.err, StartsWith(std::string("Error: unknown command \"") + name));
  }
  RunResult help = runTolvo({"ci", "status", "--help"});
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  tolvo ci status <run-index> [flags]\n"));
}

TEST(CommandTree, CiStatusFailurePrintsNoUsage) {
  RunResult r = runTolvo({"ci", "status"});
  EXPECT_EQ(r.exitCode, 1);
  // Unlike pr view, an argument-count failure here prints the error twice with no usage block
  // between.
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\naccepts 1 arg(s), received 0\n");
  EXPECT_EQ(r.out, "");
}

TEST(CommandTree, HelpCommandAndFlagAgree) {
  RunResult byCommand = runTolvo({"help", "ci", "workflow", "run"});
  // The help command and the -h flag must produce identical stdout.
  RunResult byFlag = runTolvo({"ci", "workflow", "run", "-h"});
  EXPECT_EQ(byCommand.exitCode, 0);
  EXPECT_EQ(byCommand.out, byFlag.out);
  EXPECT_THAT(byCommand.out, StartsWith("Trigger a workflow_dispatch event for a workflow.\n"));
}

// Runs `script` in a non-interactive bash that has sourced tolvo's bash
// completion, with the binary first on PATH.
RunResult inBash(const std::string& script) {
  RunOptions o;
  std::string dir = std::filesystem::path(tolvoPath()).parent_path();
  // The binary's directory goes first on PATH, so the completion function's call back to tolvo
  // runs the build under test.
  o.env = {{"PATH", dir + ":" + std::getenv("PATH")}};
  // If sourcing the completion script fails, the script exits with 9, which completeInBash reports
  // as a non-zero exit.
  return runProgram("/bin/bash", {"-c", "source <(tolvo completion bash) || exit 9\n" + script}, o);
}

// Completes the command line `line` (the cursor at its end) the way bash does
// on TAB and prints one candidate per line.
std::string completeInBash(const std::string& line) {
  // Sets COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT as bash does on TAB. A trailing space
  // adds an empty current word. The completion function's name is taken from `complete -p tolvo`,
  // and it is called with the command, the current word and the previous word. `line` must contain
  // no single quote, since it is spliced inside one.
  RunResult r = inBash(R"(
line=')" + line + R"('
read -r -a COMP_WORDS <<< "$line"
[[ "$line" == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="$line"
COMP_POINT=${#line}
fn=$(complete -p tolvo | sed -E 's/.*-F ([^ ]+).*/\1/')
"$fn" tolvo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)");
  // EXPECT rather than ASSERT, so the caller still gets the output to compare.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Every example in every command's help uses only flags that command has: a
// user copying an example must not meet "unknown flag".
TEST(CommandTree, HelpExamplesNameOnlyExistingFlags) {
  // Matches flag definition lines, such as "  -h, --help" or "      --host string", in both Flags
  // and Global Flags, capturing the long name. Inherited flags therefore count as the command's
  // own.
  const std::regex flagLine(R"(^\s+(?:-\w, )?--([\w-]+))");
  // Matches "--name" at the start or after whitespace with a lowercase first letter, e.g. "--files
  // 0" yields "files".
  const std::regex flagWord(R"((?:^|\s)--([a-z][\w-]*))");
  int commands = 0;
  std::function<void(const std::vector<std::string>&)> walk =
      [&](const std::vector<std::string>& path) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        RunResult r = runTolvo(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ++commands;
        std::set<std::string> flags;
        std::vector<std::string> children;
        std::istringstream in(r.out);
        std::string line;
        enum { Other, Examples, Commands } section = Other;
        std::vector<std::string> examples;
        while (std::getline(in, line)) {
          // A header is a line whose first colon is its last character. A blank line keeps the
          // current section, so Examples may span blank lines.
          if (line == "Examples:")
            section = Examples;
          else if (line == "Available Commands:")
            section = Commands;
          else if (line.empty() || line.find(':') == line.size() - 1)
            section = line.empty() ? section : Other;
          else if (section == Examples)
            examples.push_back(line);
          else if (section == Commands) {
            // help and completion are not walked. completion's children are shell names that take
            // no flags of their own.
            std::string name = line.substr(2, line.find(' ', 2) - 2);
            if (name != "help" && name != "completion") children.push_back(name);
          }
          // A blank line closes Available Commands, so later indented lines are not taken for
          // child names.
          if (line.empty() && section == Commands) section = Other;
          std::smatch m;
          // Flag definitions are collected from every line of the help, whatever its section.
          if (std::regex_search(line, m, flagLine)) flags.insert(m[1]);
        }
        for (const std::string& example : examples) {
          // Only the tolvo part of a pipeline: other programs have flags of their own.
          std::string rest = example;
          // Splits on '|' and checks only pieces that mention tolvo. For "tolvo pr list --repo a/b
          // | grep --count x", --repo is checked and --count is not.
          for (std::size_t bar; (bar = rest.find('|')) != std::string::npos;) {
            std::string piece = rest.substr(0, bar);
            rest = rest.substr(bar + 1);
            if (piece.find("tolvo") == std::string::npos) continue;
            for (std::sregex_iterator it(piece.begin(), piece.end(), flagWord), end; it != end;
                 ++it)
              EXPECT_TRUE(flags.contains((*it)[1]))
                  << "tolvo " << ::testing::PrintToString(path) << ": " << example;
          }
          // What is left after the last '|', or the whole line when there is none.
          if (rest.find("tolvo") == std::string::npos) continue;
          for (std::sregex_iterator it(rest.begin(), rest.end(), flagWord), end; it != end; ++it)
            EXPECT_TRUE(flags.contains((*it)[1]))
                << ::testing::PrintToString(path) << ": " << example;
        }
        // Depth-first, so every nested command's help is checked too.
        for (const std::string& child : children) {
          std::vector<std::string> next = path;
          next.push_back(child);
          walk(next);
        }
      };
  walk({});
  // More than 30 visits shows the walk went past the top-level groups.
  EXPECT_GT(commands, 30);
}

TEST(CommandTree, BashCompletion) {
  EXPECT_EQ(completeInBash("tolvo dis"), "dispatcher\n");
  // "--" completes to flags, including the inherited --host and --repo.
  EXPECT_EQ(completeInBash("tolvo pr --"), "--help\n--host\n--repo\n");
  // The trailing space makes the current word empty, so every child of ci is offered.
  EXPECT_EQ(completeInBash("tolvo ci "), "logs\nstatus\nworkflow\n");
  EXPECT_EQ(completeInBash("tolvo pr l"), "list\n");
  EXPECT_EQ(completeInBash("tolvo matrix-r"), "matrix-read\nmatrix-rooms\n");
}

TEST(CommandTree, CompletionScriptsCallBackTheProgram) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    RunResult r = runTolvo({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << shell;
    // Each generated script calls the program back through the __complete command.
    EXPECT_THAT(r.out, HasSubstr("__complete")) << shell;
  }
  EXPECT_EQ(runTolvo({"completion", "tcsh"}).exitCode, 0);  // a group: help, exit 0
  // An empty last word lists every child, each as name, tab and description.
  RunResult r = runTolvo({"__complete", "ci", "workflow", ""});
  EXPECT_EQ(r.out,
            "list\tList all workflows in the repo\nrun\tDispatch a workflow_dispatch event\n");
}

}  // namespace
}  // namespace tolvo::testing
