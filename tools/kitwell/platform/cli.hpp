// The command tree: nested commands, typed flags, help, shell completion.
//
// A program builds one root Command, attaches subcommands and flags to it,
// then calls execute() once with the process arguments:
//
//   platform::Command root({.usage = "tolvo", .summary = "..."});
//   platform::Command& pr = root.add({.usage = "pr", .summary = "Manage pull requests"});
//   pr.addPersistentFlag(platform::Flag::text("host", site::forgejoHost(), "Forgejo hostname"));
//   pr.add({
//       .usage = "view <number>",
//       .summary = "View a pull request",
//       .args = platform::ArgRule::exactly(1),
//       .run = [](platform::Invocation& inv) -> platform::Status {
//         inv.out() << inv.flagText("host") << " " << inv.arg(0) << "\n";
//         return {};
//       },
//   }).addFlag(platform::Flag::boolean("comments", false, "show comments").withShorthand('c'));
//   platform::Status st = root.execute(args);   // args without argv[0]
//
// Commands:
// - The first word of `usage` is the command's name; the rest are argument
//   placeholders shown in help ("<x>" required, "[x]" optional).
// - A command without `run` is a group: reached without a valid subcommand it
//   prints its help and succeeds, whatever arguments follow. Only the root
//   rejects an unknown subcommand, with suggestions of close names.
// - `args` is checked before the handler runs (see ArgRule for the texts).
// - `silenceUsage` leaves the usage text out when the command fails.
// - `disableFlagParsing` hands every argument after the command path to the
//   handler untouched (no --help either).
// - Help lists subcommands alphabetically; hidden commands and flags are
//   never listed, suggested or completed.
//
// Flags:
// - Types: text, boolean, int, int64, duration (Go syntax: "1h30m", "1.5s",
//   "250ms"), repeatable text list (one value per occurrence, no splitting).
// - Forms: --name=value, --name value, -n value, -n=value, -nvalue; a bool
//   takes no value unless given with "=" (--verbose, --verbose=false);
//   one-letter bools combine (-ab); "--" ends flags, the rest are arguments.
//   Flags may stand anywhere after the command path.
// - A persistent flag is accepted by the command and every descendant; the
//   value is read by name from any of them.
// - Every command answers --help / -h (-h only if no flag of its own uses it).
// - Invocation::changed(name) tells whether a flag was given on the command
//   line, as opposed to holding its default.
// - Reading a flag that the command does not define, or with the wrong type,
//   is a programming error: it throws std::logic_error, which execute() turns
//   into a failure of the command.
//
// execute() on the root also adds the standard commands: `help [command]`,
// `completion bash|zsh|fish` (scripts that call back the hidden
// `__complete` command), `__complete`, and the hidden `__man <directory>`,
// which writes NAME.1 there for every command that help lists. They are
// added only when the command line does not lead below the root (the one
// place they are reached from), so a subcommand's run does not build them.
//
// Failure printing (all on the error stream):
//   unknown command at the root:  "Error: <msg>\n" "Run '<path> --help' for usage.\n"
//   any later failure:            "Error: <msg>\n" then the usage text and a blank line,
//                                 unless the command sets silenceUsage.
// execute() then returns the Error; the caller prints its message once more
// and exits 1. Help output goes to the output stream.
//
// Not thread-safe: build the tree and run it from one thread.
#pragma once

#include "platform/errors.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvo::platform {

class Command;
class Invocation;
struct FlagParser;

enum class FlagType { Text, Bool, Int, Int64, Duration, TextList };

// Value alternatives in FlagType order.
using FlagValue = std::variant<std::string, bool, int, std::int64_t, std::chrono::nanoseconds,
                               std::vector<std::string>>;

class Flag {
 public:
  static Flag text(std::string name, std::string defaultValue, std::string help);
  static Flag boolean(std::string name, bool defaultValue, std::string help);
  static Flag integer(std::string name, int defaultValue, std::string help);
  static Flag int64(std::string name, std::int64_t defaultValue, std::string help);
  static Flag duration(std::string name, std::chrono::nanoseconds defaultValue, std::string help);
  static Flag textList(std::string name, std::string help,
                       std::vector<std::string> defaultValue = {});

  Flag withShorthand(char letter) &&;
  // Fails the command with `required flag(s) "a", "b" not set` when absent.
  Flag markRequired() &&;
  Flag markHidden() &&;

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  FlagType type() const { return type_; }
  const FlagValue& defaultValue() const { return default_; }
  const std::string& help() const { return help_; }
  bool required() const { return required_; }
  bool hidden() const { return hidden_; }

 private:
  Flag(std::string name, FlagType type, FlagValue def, std::string help);

  std::string name_;
  char shorthand_ = 0;
  FlagType type_;
  FlagValue default_;
  std::string help_;
  bool required_ = false;
  bool hidden_ = false;
};

// How many positional arguments a runnable command accepts.
class ArgRule {
 public:
  static ArgRule any() { return {0, SIZE_MAX, false}; }
  // Any argument fails with `unknown command "x" for "<path>"`.
  static ArgRule none() { return {0, 0, true}; }
  // "accepts N arg(s), received M"
  static ArgRule exactly(std::size_t n) { return {n, n, false}; }
  // "accepts between N and M arg(s), received K"
  static ArgRule between(std::size_t min, std::size_t max) { return {min, max, false}; }
  // "requires at least N arg(s), only received M"
  static ArgRule atLeast(std::size_t n) { return {n, SIZE_MAX, false}; }
  // "accepts at most N arg(s), received M"
  static ArgRule atMost(std::size_t n) { return {0, n, false}; }

  Status check(const std::vector<std::string>& args, std::string_view commandPath) const;

 private:
  ArgRule(std::size_t min, std::size_t max, bool none) : min_(min), max_(max), none_(none) {}
  std::size_t min_;
  std::size_t max_;
  bool none_;
};

using Handler = std::function<Status(Invocation&)>;

struct CommandSpec {
  // Every member has a default so that a designated initializer may name
  // only what it needs.
  std::string usage{};        // "name <required> [optional]"
  std::string summary{};      // one line, shown in lists
  std::string description{};  // long help; the summary stands in when empty
  std::string examples{};     // shown under "Examples:" as given (indent it yourself)
  std::vector<std::string> aliases{};
  ArgRule args = ArgRule::any();
  bool hidden = false;
  bool silenceUsage = false;
  bool disableFlagParsing = false;
  // A group: a word that names none of its commands prints its help (and
  // succeeds) instead of failing as unknown.
  bool helpForUnknownWords = false;
  Handler run{};  // empty: a group
};

// Where a run reads and writes; defaults are the process's standard streams.
struct Streams {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// What a handler gets: positional arguments, typed flag values, streams.
class Invocation {
 public:
  const std::vector<std::string>& args() const { return args_; }
  const std::string& arg(std::size_t i) const { return args_.at(i); }

  const std::string& flagText(std::string_view name) const;
  bool flagBool(std::string_view name) const;
  int flagInt(std::string_view name) const;
  std::int64_t flagInt64(std::string_view name) const;
  std::chrono::nanoseconds flagDuration(std::string_view name) const;
  const std::vector<std::string>& flagTextList(std::string_view name) const;
  // True when the flag was given on the command line.
  bool changed(std::string_view name) const;

  std::istream& in() const { return *in_; }
  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }
  const Command& command() const { return *command_; }

 private:
  friend class Command;
  friend struct FlagParser;

 public:
  struct Slot {
    const Flag* flag;
    FlagValue value;
    bool changed = false;
  };

 private:
  const Slot& slot(std::string_view name, FlagType type) const;

  const Command* command_ = nullptr;
  std::vector<std::string> args_;
  std::vector<Slot> flags_;
  std::istream* in_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Creates a subcommand and returns it (owned by this command).
  Command& add(CommandSpec spec);
  Command& addFlag(Flag flag);
  // A flag this command and all its descendants accept.
  Command& addPersistentFlag(Flag flag);

  // The direct subcommand whose usage string is exactly `usage`, if any.
  Command* findChild(std::string_view usage);

  const CommandSpec& spec() const { return spec_; }
  CommandSpec& spec() { return spec_; }
  std::string name() const;
  // Names from the root down, separated by blanks: "tolvo pr view".
  std::string path() const;
  const Command* parent() const { return parent_; }
  // Subcommands sorted by name, hidden ones included.
  std::vector<const Command*> subcommands() const;

  std::string helpText() const;
  std::string usageText() const;

  // Runs a command line (arguments after the program name) on this root.
  // Prints help and failures as described above; returns the failure.
  Status execute(const std::vector<std::string>& args, Streams streams = {});

  // Candidates for the last word of `words` (the word being typed, possibly
  // empty), one "candidate\tdescription" line each; the engine behind
  // `__complete`.
  std::vector<std::string> complete(const std::vector<std::string>& words) const;

  // The completion script for "bash", "zsh" or "fish".
  std::string completionScript(std::string_view shell) const;

  // The manual page of this command in man(7) roff, from the texts its help
  // shows: NAME, SYNOPSIS (the usage), DESCRIPTION, OPTIONS (each flag with
  // its help and default), EXAMPLES, SEE ALSO (parent and subcommands).
  // `source` and `date` fill the outer fields of the title line.
  std::string manPage(std::string_view source, std::string_view date) const;
  // The page's name: the command path with hyphens ("tolvo-pr-create").
  std::string manPageName() const;

 private:
  struct FlagEntry {
    Flag flag;
    bool persistent;
  };

  std::vector<const Flag*> localFlags() const;      // own flags and help
  std::vector<const Flag*> inheritedFlags() const;  // ancestors' persistent flags
  std::vector<const Flag*> allFlags() const;
  const Command* findSubcommand(std::string_view word) const;
  std::pair<const Command*, std::vector<std::string>> find(std::vector<std::string> args) const;
  bool hasAvailableSubcommands() const;
  void addStandardCommands();

  CommandSpec spec_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<FlagEntry> flags_;
  mutable std::unique_ptr<Flag> helpFlag_;  // stable address: invocations point at it
};

}  // namespace tolvo::platform
