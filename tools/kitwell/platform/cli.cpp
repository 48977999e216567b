/*
 * A command-line framework. Commands form a tree in which each parent owns its children, and each
 * command carries flags that are either local or persistent. execute walks the words that name
 * subcommands, skipping flags and their values, to find the target command. It then fills an
 * Invocation with every flag that applies to that command, each set to its default, lets
 * FlagParser overwrite the ones given on the command line, checks the positional arguments and the
 * required flags, and runs the command's callback. The same tree renders help text, roff manual
 * pages, shell completion scripts and completion candidates. The standard commands are attached to
 * the root lazily, on the first execute that stops at the root.
 */
#include "platform/cli.hpp"

#include "platform/duration.hpp"
#include "platform/files.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <iostream>
#include <stdexcept>

namespace tolvo::platform {
namespace {

using std::chrono::nanoseconds;

// The flag texts users already know from Go tools ("invalid argument \"x\"
// for \"--port\" flag: strconv.ParseInt: ...") are built from these.

std::string quoteLetter(char c) { return fmt::format("'{}'", c); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseInt(s, 0, bits): optional sign, 0x/0o/0b or leading-0 octal
// prefixes, underscores between digits.
std::expected<std::int64_t, std::string> parseInteger(std::string_view text, int bits) {
  // The messages quote the whole `text`, with its sign and prefix, not just the digits that were
  // being read.
  auto syntax = [&] {
    return std::unexpected(
        fmt::format("strconv.ParseInt: parsing {}: invalid syntax", quote(text)));
  };
  auto range = [&] {
    return std::unexpected(
        fmt::format("strconv.ParseInt: parsing {}: value out of range", quote(text)));
  };
  // `s` shrinks as the sign and the prefix are consumed, while `text` stays whole for the
  // messages.
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  enum { KStart, KPrefix, KDigit, KUnderscore } prev = KStart;
  // Examples: "0x1F" gives base 16 with "1F" left; "017" gives base 8 with "17" left; "08" gives
  // base 8, and its 8 later fails as a syntax error; a lone "0" is too short to be a prefix, so it
  // parses as decimal 0.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // A leading-0 octal also counts as a prefix, so "0_7" is accepted just like "0x_1F".
    prev = KPrefix;
  }
  // This catches a bare prefix or sign, such as "0x" or "-".
  if (s.empty()) return syntax();
  // For bits=32, limit is 2147483648. A negative value may reach limit, while a positive value may
  // reach only limit-1. With bits=64 the shift is 1<<63, which still fits in uint64.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |min|
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      // Only between digits, or right after a base prefix.
      if (prev != KDigit && prev != KPrefix) return syntax();
      prev = KUnderscore;
      continue;
    }
    unsigned digit;
    if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    prev = KDigit;
    // On overflow the value is frozen, but scanning goes on, so a later bad character still
    // reports invalid syntax rather than out of range. For example, "99999999999999999999z" is a
    // syntax error.
    if (value > (UINT64_MAX - digit) / base) {
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  // A trailing underscore, as in "1_", leaves prev at KUnderscore and fails here.
  if (prev != KDigit) return syntax();
  if (overflow) return range();
  if (negative) {
    if (value > limit) return range();
    // 0 - value wraps in unsigned arithmetic, and the conversion to int64 yields the negative
    // number. "-9223372036854775808" with 64 bits gives INT64_MIN exactly.
    return static_cast<std::int64_t>(0 - value);
  }
  // Example: "2147483648" with bits=32 exceeds 2147483647 and is reported as out of range.
  if (value > limit - 1) return range();
  return static_cast<std::int64_t>(value);
}

// Only these twelve exact spellings are accepted. "yes", "TrUe" and "" all fail with invalid
// syntax.
std::expected<bool, std::string> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::unexpected(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", quote(s)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance kept in one row. `diagonal` holds the previous row's value at j-1 before it
// is overwritten. Example: "dnoe" against "done" takes two substitutions, so the result is 2.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string trimRight(std::string_view s) { return std::string(trimRightSpace(s)); }

const Flag* findLong(const std::vector<const Flag*>& flags, std::string_view name) {
  for (const Flag* f : flags) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

const Flag* findShort(const std::vector<const Flag*>& flags, char letter) {
  for (const Flag* f : flags) {
    if (f->shorthand() == letter) return f;
  }
  return nullptr;
}

// Whether `arg` is a flag that takes the next argument as its value.
bool consumesNext(std::string_view arg, const std::vector<const Flag*>& flags) {
  // A value joined with '=' is already inside this argument.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    const Flag* f = findLong(flags, arg.substr(2));
    // An unknown long flag is assumed to take a value, so the word after it is never mistaken for
    // a command.
    return f == nullptr || f->type() != FlagType::Bool;
  }
  // Only a lone letter such as "-n" is looked up. Longer clusters such as "-vn" reach the final
  // return false.
  if (arg.size() == 2 && arg[0] == '-') {
    const Flag* f = findShort(flags, arg[1]);
    return f == nullptr || f->type() != FlagType::Bool;
  }
  return false;
}

// Index of the first argument that is neither a flag nor a flag's value.
std::optional<std::size_t> firstWord(const std::vector<std::string>& args,
                                     const std::vector<const Flag*>& flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // After "--" every argument is positional, so no command word can follow.
    if (s == "--") return std::nullopt;
    // A lone "-" also lands here. consumesNext returns false for it, so it is skipped without its
    // neighbour.
    if (s.starts_with("-")) {
      if (consumesNext(s, flags)) ++i;
      continue;
    }
    if (!s.empty()) return i;
  }
  return std::nullopt;
}

std::string typeName(FlagType type) {
  switch (type) {
    case FlagType::Text:
      return "string";
    case FlagType::Bool:
      // Bool flags take no value, so help shows no type after their name.
      return "";
    case FlagType::Int:
      return "int";
    case FlagType::Int64:
      return "int64";
    case FlagType::Duration:
      return "duration";
    case FlagType::TextList:
      return "stringArray";
  }
  return "";
}

// This decides whether help appends "(default ...)". false, 0, a zero duration and empty texts or
// lists are left out.
bool isZero(const FlagValue& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::vector<std::string>>) {
          return x.empty();
        } else if constexpr (std::is_same_v<T, nanoseconds>) {
          return x.count() == 0;
        } else {
          return x == T{};
        }
      },
      v);
}

std::string defaultText(const FlagValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return quote(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, nanoseconds>) {
          return formatDuration(x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // A list renders as [a,b], with no quotes around its items.
          return "[" + fmt::format("{}", fmt::join(x, ",")) + "]";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// How help shows a flag: the name of its value and the help text with the
// default appended.
struct FlagDescription {
  std::string valueName;
  std::string help;
};

FlagDescription describeFlag(const Flag& f) {
  // Example: the help "write to `dir`" gives the valueName "dir" and the help "write to dir". Only
  // the first backtick pair is used.
  FlagDescription d{typeName(f.type()), f.help()};
  // A `word` in backticks names the value in place of its type.
  if (auto open = d.help.find('`'); open != std::string::npos) {
    if (auto close = d.help.find('`', open + 1); close != std::string::npos) {
      d.valueName = d.help.substr(open + 1, close - open - 1);
      d.help = d.help.substr(0, open) + d.valueName + d.help.substr(close + 1);
    }
  }
  // The default is taken from the flag's declaration, not from any value given on the command
  // line.
  if (!isZero(f.defaultValue())) d.help += " (default " + defaultText(f.defaultValue()) + ")";
  return d;
}

// Takes its argument by value, so the caller's vector keeps its order and its hidden flags.
std::vector<const Flag*> visibleByName(std::vector<const Flag*> flags) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden(); });
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return flags;
}

// One aligned line per visible flag, sorted by name.
std::string flagUsages(const std::vector<const Flag*>& all) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Flag* f : visibleByName(all)) {
    // Flags without a letter are padded by six spaces so that their "--" lines up under the "--"
    // of "-p, --port".
    std::string left = f->shorthand() ? fmt::format("  -{}, --{}", f->shorthand(), f->name())
                                      : fmt::format("      --{}", f->name());
    auto [valueName, help] = describeFlag(*f);
    if (!valueName.empty()) left += " " + valueName;
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(help));
  }
  std::string out;
  for (auto& [left, help] : lines) {
    // Continuation lines of a help text start at width+3, under the first help column. With a
    // widest left part of 16 characters, help begins at column 19.
    std::string indent = "\n" + std::string(width + 3, ' ');
    std::string body;
    for (char c : help) {
      if (c == '\n') {
        body += indent;
      } else {
        body += c;
      }
    }
    out += left + std::string(width - left.size() + 3, ' ') + body + "\n";
  }
  // Removes the trailing newline of the last line.
  return trimRight(std::move(out));
}

std::string identifier(std::string_view name) {
  std::string out;
  // Example: "my-tool" becomes "my_tool", which is usable as a shell function name.
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// ---- roff

std::vector<std::string_view> splitLines(std::string_view text) {
  // A trailing newline does not add an empty last line, but inner blank lines stay: "a\n\nb" gives
  // "a", "", "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Text as roff prints it verbatim: a backslash is roff's escape and '-' may
// become a hyphen that breaks a line or pastes as U+2010, so both are
// escaped; a line that starts with '.' or '\'' would be read as a request.
// `lineStart`: the text begins a line of the page.
std::string roffEscape(std::string_view text, bool lineStart = true) {
  std::string out;
  for (char c : text) {
    // `lineStart` is true only for the first character or for one right after a newline, so only
    // the dots and quotes in those positions get the zero-width \& in front.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A quoted argument of a roff request.
std::string roffArgument(std::string_view text) {
  std::string out = "\"";
  for (char c : roffEscape(text, false)) {
    out += c;
    // Inside a quoted roff argument a double quote is written twice, so a"b becomes "a""b".
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Help text as roff paragraphs: a blank line starts a new paragraph, and a
// run of indented lines (examples, mostly) keeps its lines and their
// indentation beyond the first line's.
std::string roffParagraphs(std::string_view text) {
  std::string out;
  bool verbatim = false;
  bool paragraphDue = false;
  std::size_t blockIndent = 0;
  for (std::string_view line : splitLines(trimRightSpace(text))) {
    const std::size_t indent = indentOf(line);
    // A line of only blanks closes any verbatim block. A .PP is then owed, but only if something
    // has already been written, so leading blank lines add no empty paragraph.
    if (indent == line.size()) {
      if (verbatim) out += ".fi\n.RE\n";
      verbatim = false;
      paragraphDue = !out.empty();
      continue;
    }
    if (paragraphDue) out += ".PP\n";
    paragraphDue = false;
    // The first indented line opens a block indented by 4 with filling off, and its own indent
    // becomes the block's baseline.
    if (indent > 0 && !verbatim) {
      out += ".RS 4\n.nf\n";
      verbatim = true;
      blockIndent = indent;
    } else if (indent == 0 && verbatim) {
      out += ".fi\n.RE\n";
      verbatim = false;
    }
    // Lines in the block lose only the baseline indent, so deeper lines keep their extra spaces. A
    // line less indented than the first loses all of its indentation.
    if (verbatim) line.remove_prefix(std::min(indent, blockIndent));
    out += roffEscape(line) + "\n";
  }
  // This closes a block that runs to the end of the text, keeping .RS/.RE balanced.
  if (verbatim) out += ".fi\n.RE\n";
  return out;
}

std::string roffOptions(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : visibleByName(flags)) {
    auto [valueName, help] = describeFlag(*f);
    // Each option becomes a tagged paragraph: the bold names and the italic value name form the
    // tag, and the help lines follow, joined by .br breaks.
    out += ".TP\n";
    if (f->shorthand())
      out += "\\fB" + roffEscape(fmt::format("-{}", f->shorthand()), false) + "\\fR, ";
    out += "\\fB" + roffEscape("--" + f->name(), false) + "\\fR";
    if (!valueName.empty()) out += " \\fI" + roffEscape(valueName, false) + "\\fR";
    out += "\n";
    std::string body;
    for (std::string_view line : splitLines(help)) {
      if (!body.empty()) body += ".br\n";
      body += roffEscape(line) + "\n";
    }
    // A flag with empty help still gets a body line, so the .TP has something to hang.
    out += body.empty() ? "\n" : body;
  }
  return out;
}

}  // namespace

// ---- Flag

Flag::Flag(std::string name, FlagType type, FlagValue def, std::string help)
    : name_(std::move(name)), type_(type), default_(std::move(def)), help_(std::move(help)) {}

Flag Flag::text(std::string name, std::string defaultValue, std::string help) {
  return Flag(std::move(name), FlagType::Text, std::move(defaultValue), std::move(help));
}
Flag Flag::boolean(std::string name, bool defaultValue, std::string help) {
  return Flag(std::move(name), FlagType::Bool, defaultValue, std::move(help));
}
Flag Flag::integer(std::string name, int defaultValue, std::string help) {
  return Flag(std::move(name), FlagType::Int, defaultValue, std::move(help));
}
Flag Flag::int64(std::string name, std::int64_t defaultValue, std::string help) {
  return Flag(std::move(name), FlagType::Int64, defaultValue, std::move(help));
}
Flag Flag::duration(std::string name, nanoseconds defaultValue, std::string help) {
  return Flag(std::move(name), FlagType::Duration, defaultValue, std::move(help));
}
// The help text comes before the default here, unlike in the other factories.
Flag Flag::textList(std::string name, std::string help, std::vector<std::string> defaultValue) {
  return Flag(std::move(name), FlagType::TextList, std::move(defaultValue), std::move(help));
}

// The modifiers take an rvalue, so they chain on a temporary:
// Flag::text(...).withShorthand('p').markRequired().
Flag Flag::withShorthand(char letter) && {
  shorthand_ = letter;
  return std::move(*this);
}
Flag Flag::markRequired() && {
  required_ = true;
  return std::move(*this);
}
Flag Flag::markHidden() && {
  hidden_ = true;
  return std::move(*this);
}

// ---- ArgRule

Status ArgRule::check(const std::vector<std::string>& args, std::string_view commandPath) const {
  // The checks run in this order, and the first that matches writes the message. With min==max==0,
  // two arguments give "accepts 0 arg(s), received 2". With min 1 and max 3, five arguments give
  // "accepts between 1 and 3 arg(s), received 5".
  const std::size_t n = args.size();
  if (none_) {
    // none_ treats a stray word as a mistyped subcommand, not as an argument count.
    if (n > 0) return failf("unknown command {} for {}", quote(args[0]), quote(commandPath));
    return {};
  }
  if (min_ == max_ && n != min_) return failf("accepts {} arg(s), received {}", min_, n);
  // SIZE_MAX as max_ means no upper bound.
  if (max_ == SIZE_MAX && n < min_) {
    return failf("requires at least {} arg(s), only received {}", min_, n);
  }
  if (min_ == 0 && n > max_) return failf("accepts at most {} arg(s), received {}", max_, n);
  if (n < min_ || n > max_) {
    return failf("accepts between {} and {} arg(s), received {}", min_, max_, n);
  }
  return {};
}

// ---- Invocation

const Invocation::Slot& Invocation::slot(std::string_view name, FlagType type) const {
  // Reading a flag under the wrong type, or a name that is not defined, is a programming error.
  // When the command's run throws it, execute turns it into a failure.
  for (const Slot& s : flags_) {
    if (s.flag->name() != name) continue;
    if (s.flag->type() != type) {
      throw std::logic_error(fmt::format("flag --{} read with the wrong type", name));
    }
    return s;
  }
  throw std::logic_error(fmt::format("flag --{} is not defined for {}", name, command_->path()));
}

const std::string& Invocation::flagText(std::string_view name) const {
  return std::get<std::string>(slot(name, FlagType::Text).value);
}
bool Invocation::flagBool(std::string_view name) const {
  return std::get<bool>(slot(name, FlagType::Bool).value);
}
int Invocation::flagInt(std::string_view name) const {
  return std::get<int>(slot(name, FlagType::Int).value);
}
std::int64_t Invocation::flagInt64(std::string_view name) const {
  return std::get<std::int64_t>(slot(name, FlagType::Int64).value);
}
nanoseconds Invocation::flagDuration(std::string_view name) const {
  return std::get<nanoseconds>(slot(name, FlagType::Duration).value);
}
const std::vector<std::string>& Invocation::flagTextList(std::string_view name) const {
  return std::get<std::vector<std::string>>(slot(name, FlagType::TextList).value);
}
// This is true only when setFlag succeeded for the flag during parsing. A flag that was given the
// same text as its default still reads as changed.
bool Invocation::changed(std::string_view name) const {
  for (const Slot& s : flags_) {
    if (s.flag->name() == name) return s.changed;
  }
  throw std::logic_error(fmt::format("flag --{} is not defined for {}", name, command_->path()));
}

namespace {

Status setFlag(Invocation::Slot& slot, std::string_view value) {
  const Flag& f = *slot.flag;
  // The result stays successful unless a parse below fails. On failure the slot keeps its previous
  // value and `changed`.
  std::expected<void, std::string> parsed;
  switch (f.type()) {
    case FlagType::Text:
      slot.value = std::string(value);
      break;
    case FlagType::Bool:
      if (auto b = parseBool(value)) {
        slot.value = *b;
      } else {
        parsed = std::unexpected(b.error());
      }
      break;
    case FlagType::Int:
      // The parse is range-checked against 32 bits, so the narrowing cast cannot lose digits.
      if (auto i = parseInteger(value, 32)) {
        slot.value = static_cast<int>(*i);
      } else {
        parsed = std::unexpected(i.error());
      }
      break;
    case FlagType::Int64:
      if (auto i = parseInteger(value, 64)) {
        slot.value = *i;
      } else {
        parsed = std::unexpected(i.error());
      }
      break;
    case FlagType::Duration:
      if (auto d = parseDuration(value)) {
        slot.value = *d;
      } else {
        parsed = std::unexpected(d.error().message());
      }
      break;
    case FlagType::TextList:
      // The first occurrence replaces the default; later ones add to it.
      if (!slot.changed) slot.value = std::vector<std::string>{};
      std::get<std::vector<std::string>>(slot.value).emplace_back(value);
      break;
  }
  if (!parsed) {
    // The error names the flag in the form its help uses, e.g. "-p, --port" when there is a
    // shorthand.
    std::string shown = f.shorthand() ? fmt::format("-{}, --{}", f.shorthand(), f.name())
                                      : fmt::format("--{}", f.name());
    return failf("invalid argument {} for {} flag: {}", quote(value), quote(shown), parsed.error());
  }
  slot.changed = true;
  return {};
}

}  // namespace

// Parses flags out of `args` into `inv`, leaving the positional arguments.
// Implemented as a free function with access through Command (a friend).
struct FlagParser {
  // Flags and positional arguments may be mixed in any order. Every non-flag word, including a
  // lone "-", goes to inv.args_ in sequence.
  static Status parse(Invocation& inv, const std::vector<std::string>& args) {
    auto byName = [&](std::string_view name) -> Invocation::Slot* {
      for (auto& s : inv.flags_) {
        if (s.flag->name() == name) return &s;
      }
      return nullptr;
    };
    auto byLetter = [&](char c) -> Invocation::Slot* {
      for (auto& s : inv.flags_) {
        if (s.flag->shorthand() == c) return &s;
      }
      return nullptr;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.size() < 2 || a[0] != '-') {
        inv.args_.push_back(a);
        continue;
      }
      if (a == "--") {
        inv.args_.insert(inv.args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
        break;
      }
      if (a[1] == '-') {
        std::string_view body = std::string_view(a).substr(2);
        // "---x" and "--=x" are rejected before any name lookup.
        if (body.empty() || body[0] == '-' || body[0] == '=') {
          return failf("bad flag syntax: {}", a);
        }
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        Invocation::Slot* s = byName(name);
        if (s == nullptr) return failf("unknown flag: --{}", name);
        std::string value;
        if (eq != std::string_view::npos) {
          value = body.substr(eq + 1);
        } else if (s->flag->type() == FlagType::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return failf("flag needs an argument: {}", a);
        }
        if (auto st = setFlag(*s, value); !st) return st;
        continue;
      }
      // One or more one-letter flags: -v, -vx, -n value, -nvalue, -n=value.
      std::string_view letters = std::string_view(a).substr(1);
      while (!letters.empty()) {
        char c = letters[0];
        Invocation::Slot* s = byLetter(c);
        if (s == nullptr)
          return failf("unknown shorthand flag: {} in -{}", quoteLetter(c), letters);
        std::string value;
        std::string_view rest = letters.substr(1);
        // Example: "-n=5" gives n the value "5", and "-v=false" sets v to false.
        if (letters.size() > 2 && letters[1] == '=') {
          value = letters.substr(2);
          rest = {};
        } else if (s->flag->type() == FlagType::Bool) {
          value = "true";
        } else if (letters.size() > 1) {
          value = letters.substr(1);
          rest = {};
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return failf("flag needs an argument: {} in -{}", quoteLetter(c), letters);
        }
        if (auto st = setFlag(*s, value); !st) return st;
        letters = rest;
      }
    }
    return {};
  }
};

// ---- Command

Command::Command(CommandSpec spec) : spec_(std::move(spec)) {}
// The destructor is defined out of line, where Command is complete, so the unique_ptr members of
// children can be destroyed.
Command::~Command() = default;

Command& Command::add(CommandSpec spec) {
  // Children are held through unique_ptr, so the returned reference and every parent_ pointer stay
  // valid as the vector grows.
  children_.push_back(std::make_unique<Command>(std::move(spec)));
  children_.back()->parent_ = this;
  return *children_.back();
}

Command& Command::addFlag(Flag flag) {
  flags_.push_back({std::move(flag), false});
  return *this;
}

// Persistent flags are visible to every descendant through inheritedFlags.
Command& Command::addPersistentFlag(Flag flag) {
  flags_.push_back({std::move(flag), true});
  return *this;
}

// This matches the whole usage string, e.g. "help [command]", unlike findSubcommand, which matches
// the first word or an alias.
Command* Command::findChild(std::string_view usage) {
  for (auto& c : children_) {
    if (c->spec_.usage == usage) return c.get();
  }
  return nullptr;
}

std::string Command::name() const {
  // "help [command]" gives "help", and a usage without a space is the whole name.
  auto end = spec_.usage.find(' ');
  return spec_.usage.substr(0, end);
}

// Example: "tolvo completion bash".
std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

std::vector<const Command*> Command::subcommands() const {
  std::vector<const Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (auto& e : p->flags_) {
      // The nearest ancestor is visited first, so on a name clash its flag wins over one defined
      // higher up.
      if (e.persistent && !findLong(out, e.flag.name())) out.push_back(&e.flag);
    }
  }
  // A command's own flag of the same name hides the inherited one.
  std::erase_if(out, [this](const Flag* f) {
    return std::any_of(flags_.begin(), flags_.end(),
                       [f](const FlagEntry& e) { return e.flag.name() == f->name(); });
  });
  return out;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (auto& e : flags_) out.push_back(&e.flag);
  // A help flag is synthesized only when the command declares none. It gets -h only if no local or
  // inherited flag already uses that letter.
  if (!findLong(out, "help")) {
    bool letterFree = !findShort(out, 'h') && !findShort(inheritedFlags(), 'h');
    Flag help = Flag::boolean("help", false, "help for " + name());
    if (letterFree) help = std::move(help).withShorthand('h');
    // The existing Flag object is reassigned rather than replaced, so pointers handed out by
    // earlier calls, such as those in Invocation slots, keep pointing at live storage.
    if (helpFlag_) {
      *helpFlag_ = std::move(help);
    } else {
      helpFlag_ = std::make_unique<Flag>(std::move(help));
    }
    out.push_back(helpFlag_.get());
  }
  return out;
}

std::vector<const Flag*> Command::allFlags() const {
  // Local flags come first. inheritedFlags has already dropped names defined locally, so each name
  // appears once.
  std::vector<const Flag*> out = localFlags();
  for (const Flag* f : inheritedFlags()) out.push_back(f);
  return out;
}

const Command* Command::findSubcommand(std::string_view word) const {
  for (auto& c : children_) {
    // Hidden commands are still found by name or alias. Hiding affects only help, man pages and
    // completion.
    if (c->name() == word) return c.get();
    for (auto& alias : c->spec_.aliases) {
      if (alias == word) return c.get();
    }
  }
  return nullptr;
}

std::pair<const Command*, std::vector<std::string>> Command::find(
    std::vector<std::string> args) const {
  const Command* current = this;
  while (true) {
    // Example: for ["--repo","x","pr","view","7"] with a value-taking --repo, the search skips the
    // flag and its value, descends into pr and then view, and stops at "7". The result is view
    // with ["--repo","x","7"].
    auto i = firstWord(args, current->allFlags());
    if (!i) break;
    const Command* next = current->findSubcommand(args[*i]);
    if (next == nullptr) break;
    // Only the subcommand words are removed, and the flags stay in place for FlagParser.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*i));
    current = next;
  }
  return {current, std::move(args)};
}

bool Command::hasAvailableSubcommands() const {
  return std::any_of(children_.begin(), children_.end(), [](auto& c) { return !c->spec_.hidden; });
}

std::string Command::usageText() const {
  std::string out = "Usage:";
  const bool runnable = static_cast<bool>(spec_.run);
  const bool groups = hasAvailableSubcommands();
  if (runnable) {
    // The full usage is used here, not the name alone, so argument placeholders such as
    // "<directory>" appear.
    std::string line = parent_ ? parent_->path() + " " + spec_.usage : spec_.usage;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  if (groups) out += "\n  " + path() + " [command]";
  if (!spec_.aliases.empty()) {
    out += "\n\nAliases:\n  " + name() + ", " + fmt::format("{}", fmt::join(spec_.aliases, ", "));
  }
  if (!spec_.examples.empty()) out += "\n\nExamples:\n" + spec_.examples;
  if (groups) {
    // Command names are padded to at least 11 columns, or to the longest name, so that the
    // summaries line up.
    std::size_t width = 11;
    auto subs = subcommands();
    std::erase_if(subs, [](const Command* c) { return c->spec_.hidden; });
    for (const Command* c : subs) width = std::max(width, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      out += fmt::format("\n  {:<{}} {}", c->name(), width, c->spec_.summary);
    }
  }
  if (std::string local = flagUsages(localFlags()); !local.empty()) out += "\n\nFlags:\n" + local;
  if (std::string inherited = flagUsages(inheritedFlags()); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + inherited;
  }
  if (groups) {
    out += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::manPageName() const {
  std::string out = path();
  // "tolvo pr view" becomes "tolvo-pr-view", which is also the page's file name in __man.
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

std::string Command::manPage(std::string_view source, std::string_view date) const {
  std::string title = manPageName();
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The title line carries the uppercased name, section 1, the date, the source and the manual's
  // heading. .nh turns off hyphenation and .ad l sets left-aligned text.
  std::string out =
      fmt::format(".TH {} 1 {} {} {}\n.nh\n.ad l\n", roffArgument(title), roffArgument(date),
                  roffArgument(source), roffArgument("User Commands"));

  out += ".SH NAME\n" + roffEscape(manPageName());
  if (!spec_.summary.empty()) out += " \\- " + roffEscape(spec_.summary, false);
  out += "\n";

  const bool groups = hasAvailableSubcommands();
  out += ".SH SYNOPSIS\n.nf\n";
  const std::string bold = "\\fB" + roffEscape(path(), false) + "\\fR";
  if (spec_.run) {
    // This keeps what follows the name, e.g. " <directory>", for the bold path to precede.
    std::string rest = spec_.usage.substr(name().size());
    if (rest.find("[flags]") == std::string::npos) rest += " [flags]";
    out += bold + roffEscape(rest, false) + "\n";
  }
  if (groups) out += bold + " [command]\n";
  out += ".fi\n";

  std::string description = spec_.description.empty() ? spec_.summary : spec_.description;
  if (!spec_.aliases.empty()) {
    description += fmt::format("\n\nAliases: {}.", fmt::join(spec_.aliases, ", "));
  }
  if (std::string text = roffParagraphs(description); !text.empty()) {
    out += ".SH DESCRIPTION\n" + text;
  }

  std::vector<const Command*> subs = subcommands();
  std::erase_if(subs, [](const Command* c) { return c->spec_.hidden; });
  if (!subs.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* c : subs) {
      out += ".TP\n\\fB" + roffEscape(c->name(), false) + "\\fR\n" + roffEscape(c->spec_.summary) +
             "\n";
    }
  }
  if (std::string local = roffOptions(localFlags()); !local.empty()) {
    out += ".SH OPTIONS\n" + local;
  }
  if (std::string inherited = roffOptions(inheritedFlags()); !inherited.empty()) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + inherited;
  }
  if (!spec_.examples.empty()) out += ".SH EXAMPLES\n" + roffParagraphs(spec_.examples);

  std::vector<std::string> related;
  // SEE ALSO lists the parent and the visible children, separated by commas, with the last one
  // ending its line.
  if (parent_ != nullptr) related.push_back(parent_->manPageName());
  for (const Command* c : subs) related.push_back(c->manPageName());
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < related.size(); ++i) {
      out += "\\fB" + roffEscape(related[i], false) + "\\fR(1)" +
             (i + 1 < related.size() ? ",\n" : "\n");
    }
  }
  return out;
}

std::string Command::helpText() const {
  // The description is preferred over the summary, and trailing blanks are removed before the
  // blank line that separates it from the usage.
  std::string head = trimRight(spec_.description.empty() ? spec_.summary : spec_.description);
  return (head.empty() ? std::string() : head + "\n\n") + usageText();
}

Status Command::execute(const std::vector<std::string>& argv, Streams streams) {
  std::istream& in = streams.in ? *streams.in : std::cin;
  std::ostream& out = streams.out ? *streams.out : std::cout;
  std::ostream& err = streams.err ? *streams.err : std::cerr;
  // The standard commands hang under the root and are reached only from it:
  // a command line that finds a command below the root never meets them, so
  // it does not pay for building them.
  auto found = find(argv);
  // A second find is needed after adding the standard commands, because the first could not have
  // matched them.
  if (found.first == this) {
    addStandardCommands();
    found = find(argv);
  }
  auto& [cmd, rest] = found;

  // A group given a word that names none of its commands is a typo, not a
  // request for its help: `agent dnoe` must not look like `agent done` went
  // well.
  if (!cmd->spec_.run && !cmd->children_.empty() && !cmd->spec_.helpForUnknownWords) {
    // A group that has no run of its own and is given a positional word fails here. The message is
    // printed directly, without the usage block that `failed` adds.
    if (auto i = firstWord(rest, cmd->allFlags())) {
      const std::string& typed = rest[*i];
      std::string message =
          fmt::format("unknown command {} for {}", quote(typed), quote(cmd->path()));
      std::string suggestions;
      for (const Command* c : cmd->subcommands()) {
        if (c->spec_.hidden || c->name() == "help") continue;
        // A command is suggested if, ignoring case, it is within two edits of the typed word or
        // starts with it. "dnoe" suggests "done" at distance 2.
        if (editDistance(lower(typed), lower(c->name())) <= 2 ||
            lower(c->name()).starts_with(lower(typed))) {
          suggestions += "\t" + c->name() + "\n";
        }
      }
      if (!suggestions.empty()) message += "\n\nDid you mean this?\n" + suggestions;
      err << "Error: " << message << "\n"
          << "Run '" << cmd->path() << " --help' for usage.\n";
      return fail(std::move(message));
    }
  }

  auto failed = [&](const Error& e) -> Status {
    err << "Error: " << e.message() << "\n";
    // The usage block is suppressed when either the target command or the command that execute was
    // called on sets silenceUsage.
    if (!cmd->spec_.silenceUsage && !spec_.silenceUsage) err << cmd->usageText() << "\n";
    return fail(e);
  };

  Invocation inv;
  inv.command_ = cmd;
  inv.in_ = &in;
  inv.out_ = &out;
  inv.err_ = &err;
  // Slots point into Flags owned by the tree, including helpFlag_, so the tree must outlive the
  // Invocation.
  for (const Flag* f : cmd->allFlags()) inv.flags_.push_back({f, f->defaultValue()});

  if (cmd->spec_.disableFlagParsing) {
    inv.args_ = rest;
  } else {
    if (auto st = FlagParser::parse(inv, rest); !st) return failed(st.error());
    // --help is only seen when flags are parsed. A command with disableFlagParsing receives
    // "--help" as a plain argument.
    if (inv.flagBool("help")) {
      out << cmd->helpText();
      return {};
    }
  }
  // A group without run prints its help and succeeds.
  if (!cmd->spec_.run) {
    out << cmd->helpText();
    return {};
  }
  // Argument counts are checked before required flags, so an argument error is the one reported
  // when both are wrong.
  if (auto st = cmd->spec_.args.check(inv.args_, cmd->path()); !st) return failed(st.error());

  std::vector<std::string> missing;
  for (const auto& s : inv.flags_) {
    if (s.flag->required() && !s.changed) missing.push_back(s.flag->name());
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    // Example: missing "repo" and "base" gives required flag(s) "base", "repo" not set.
    return failed(errorf("required flag(s) \"{}\" not set", fmt::join(missing, "\", \"")));
  }

  Status result;
  try {
    result = cmd->spec_.run(inv);
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  if (!result) return failed(result.error());
  return {};
}

// ---- standard commands and completion

void Command::addStandardCommands() {
  // A root without children gets no standard commands. The check for __complete keeps a second
  // execute from adding them twice.
  if (children_.empty() || findSubcommand("__complete") != nullptr) return;
  // The lambdas below capture this reference, so the root must outlive any call to them.
  Command& root = *this;

  add({
      .usage = "help [command]",
      .summary = "Help about any command",
      .description = "Help provides help for any command in the application.\nSimply type " +
                     name() + " help [path to command] for full details.",
      .run = [&root](Invocation& inv) -> Status {
        // find drops the subcommand words, so any words left over name no command.
        auto [target, rest] = root.find(inv.args());
        if (!rest.empty()) {
          inv.err() << "Unknown help topic " << quote(fmt::format("{}", fmt::join(inv.args(), " ")))
                    << "\n"
                    << root.usageText();
          // An unknown topic is reported on the error stream, but the command still succeeds.
          return {};
        }
        inv.out() << target->helpText();
        return {};
      },
  });

  Command& completion = add({
      .usage = "completion",
      .summary = "Generate the autocompletion script for the specified shell",
      .description = "Generate the autocompletion script for " + name() +
                     " for the specified shell.\nSee each sub-command's help for details on how "
                     "to use the generated script.",
      // An unknown shell name has always printed this help.
      .helpForUnknownWords = true,
  });
  const std::string program = name();
  // Each entry becomes one child of completion: a shell name and its loading instructions.
  const std::pair<const char*, std::string> shells[] = {
      {"bash", "To load completions in your current shell session:\n\n\tsource <(" + program +
                   " completion bash)\n\nTo load completions for every new session, write the "
                   "output to\n/etc/bash_completion.d/" +
                   program +
                   " or ~/.local/share/"
                   "bash-completion/completions/" +
                   program + "."},
      {"zsh",
       "To load completions in your current shell session (compinit must have run):\n\n"
       "\tsource <(" +
           program +
           " completion zsh)\n\nTo load completions for every new "
           "session, write the output to a file\nnamed _" +
           program +
           " in a directory of "
           "your $fpath."},
      {"fish", "To load completions in your current shell session:\n\n\t" + program +
                   " completion fish | source\n\nTo load completions for every new session, "
                   "write the output to\n~/.config/fish/completions/" +
                   program + ".fish."},
  };
  for (const auto& [shell, howTo] : shells) {
    std::string shellName = shell;
    completion.add({
        .usage = shellName,
        .summary = "Generate the autocompletion script for " + shellName,
        .description =
            "Generate the autocompletion script for the " + shellName + " shell.\n\n" + howTo,
        .args = ArgRule::none(),
        .run = [&root, shellName](Invocation& inv) -> Status {
          // The output is the script for this shell, built from the root's name.
          inv.out() << root.completionScript(shellName);
          return {};
        },
    });
  }

  add({
          .usage = "__man <directory>",
          .summary = "Write the manual page of every command into a directory",
          .args = ArgRule::exactly(1),
          .hidden = true,
          .run = [&root](Invocation& inv) -> Status {
            const std::string& dir = inv.arg(0);
            if (auto st = makeDirs(dir, 0755); !st) return st;
            AtomicWriteOptions pageFile;
            pageFile.mode = 0644;
            // Each page file gets mode 0644 even when a file with another mode already exists.
            pageFile.keepExistingMode = false;
            // A depth-first walk using an explicit stack. A hidden command is skipped together
            // with its whole subtree, since its children are never pushed.
            std::vector<const Command*> pending{&root};
            while (!pending.empty()) {
              const Command* c = pending.back();
              pending.pop_back();
              if (c->spec_.hidden) continue;
              std::string page = c->manPage(inv.flagText("source"), inv.flagText("date"));
              if (auto st = writeFileAtomic(dir + "/" + c->manPageName() + ".1", page, pageFile);
                  !st) {
                return st;
              }
              for (const Command* sub : c->subcommands()) pending.push_back(sub);
            }
            return {};
          },
      })
      .addFlag(Flag::text("source", name(), "the title line's source: the program and its version"))
      .addFlag(Flag::text("date", "", "the title line's date"));

  add({
      .usage = "__complete",
      .summary = "Print completion candidates for a partial command line",
      .hidden = true,
      .disableFlagParsing = true,
      .run = [&root](Invocation& inv) -> Status {
        // Flag parsing is off, so words such as "--re" reach here untouched. An empty line becomes
        // a single empty partial word, which lists the root's commands.
        std::vector<std::string> words = inv.args();
        if (words.empty()) words.emplace_back();
        for (const std::string& line : root.complete(words)) inv.out() << line << "\n";
        return {};
      },
  });
}

std::vector<std::string> Command::complete(const std::vector<std::string>& words) const {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& partial = words.back();
  // All words but the last are resolved to a command. The last is the partial word being
  // completed.
  auto [cmd, rest] = find(std::vector<std::string>(words.begin(), words.end() - 1));
  std::vector<const Flag*> flags = cmd->allFlags();
  // After "--" only positional words can follow, so nothing is offered.
  if (std::find(rest.begin(), rest.end(), "--") != rest.end()) return out;
  // The word is the value of the flag before it: nothing to offer.
  if (!rest.empty() && rest.back().starts_with("-") && rest.back() != "-" &&
      consumesNext(rest.back(), flags)) {
    return out;
  }
  if (partial.starts_with("-")) {
    // For a "--name=" word the value is being typed, and no candidates are produced.
    if (partial.find('=') != std::string::npos) return out;
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    for (const Flag* f : flags) {
      if (f->hidden()) continue;
      if (std::string l = "--" + f->name(); l.starts_with(partial))
        out.push_back(l + "\t" + f->help());
      // Shorthands are offered only for a bare "-", since a longer partial like "-v" already names
      // its letter.
      if (f->shorthand() && partial == "-")
        out.push_back(fmt::format("-{}\t{}", f->shorthand(), f->help()));
    }
    return out;
  }
  // A positional word already typed means the command path is complete, so no subcommands follow.
  if (firstWord(rest, flags)) return out;  // past the command path
  for (const Command* c : cmd->subcommands()) {
    if (c->spec_.hidden) continue;
    if (c->name().starts_with(partial)) {
      out.push_back(c->name() + "\t" + c->spec_.summary);
      continue;
    }
    // An alias is offered only when the name did not match, and at most one alias per command.
    for (const std::string& alias : c->spec_.aliases) {
      if (alias.starts_with(partial)) {
        out.push_back(alias + "\t" + c->spec_.summary);
        break;
      }
    }
  }
  return out;
}

std::string Command::completionScript(std::string_view shell) const {
  const std::string program = name();
  // Example: the program "my-tool" gives the shell function "_my_tool_complete".
  const std::string fn = "_" + identifier(program) + "_complete";
  // Doubled braces are literal braces in the format string. {0} is the program name and {1} the
  // function name.
  if (shell == "bash") {
    return fmt::format(R"(# bash completion for {0}
{1}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local -a words=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}")
    local out line
    out=$("${{COMP_WORDS[0]}}" __complete "${{words[@]}}" "$cur" 2>/dev/null) || return 0
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n "$line" ]] && COMPREPLY+=("${{line%%$'\t'*}}")
    done <<< "$out"
    return 0
}}
complete -o default -F {1} {0}
)",
                       program, fn);
  }
  // Colons in names are escaped because _describe splits each entry at the first colon. When there
  // are no candidates it falls back to file completion. The funcstack test runs the function
  // directly when the file is autoloaded, and otherwise registers it with compdef.
  if (shell == "zsh") {
    return fmt::format(R"(#compdef {0}
# zsh completion for {0}
{1}() {{
    local -a candidates
    local line name
    for line in "${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}"; do
        [[ -z "$line" ]] && continue
        name="${{line%%$'\t'*}}"
        candidates+=("${{name//:/\\:}}:${{line#*$'\t'}}")
    done
    if (( ${{#candidates}} )); then
        _describe '{0}' candidates
    else
        _files
    fi
}}
if [[ "${{funcstack[1]}}" == "{1}" ]]; then
    {1} "$@"
else
    compdef {1} {0}
fi
)",
                       program, fn);
  }
  // Any shell name other than bash and zsh gets this script. -f turns off file completion for the
  // program.
  return fmt::format(R"(# fish completion for {0}
function {1}
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] $current 2>/dev/null
end
complete -c {0} -f -a '({1})'
)",
                     program, fn);
}

}  // namespace tolvo::platform
