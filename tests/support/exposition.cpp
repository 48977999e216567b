/*
 * Parses Prometheus text exposition one line at a time into type, help and sample maps, and stops
 * at the first line that breaks a rule, reporting that line's number and text. # TYPE and # HELP
 * lines fill the two maps, and other # lines are skipped. Every other line is a sample, which is
 * filed under a family that must already have a TYPE. The set of sampled families lets a TYPE that
 * comes after its samples be refused. parseCheckedExposition requires the external promtool to
 * accept the text before parsing it.
 */
#include "support/exposition.hpp"

#include "platform/process.hpp"

#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

namespace tolvo::testing {
namespace {

// Colons are allowed only when `colon` is set, as for metric names; label names never take one.
bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool isNameChar(char c, bool colon) { return isNameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a metric (colon allowed) or label name from the front of `s`.
std::string takeName(std::string_view& s, bool colon) {
  std::size_t n = 0;
  // An empty input or a bad first character gives an empty name and leaves `s` untouched, and
  // every caller treats that as failure.
  if (s.empty() || !isNameStart(s[0], colon)) return {};
  while (n < s.size() && isNameChar(s[n], colon)) ++n;
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

bool parseValue(std::string_view text, double& out) {
  // The three exact spellings come first; strtod's own "nan" or "inf" then fail the isfinite
  // check, as does an overflow such as "1e999".
  if (text == "NaN") return out = NAN, true;
  if (text == "+Inf") return out = INFINITY, true;
  if (text == "-Inf") return out = -INFINITY, true;
  std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed: "3x" stops strtod at x and fails, and an empty text fails
  // too.
  return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(out);
}

}  // namespace

double Exposition::value(const std::string& name,
                         const std::map<std::string, std::string>& labels) const {
  auto it = samples.find({name, labels});
  return it == samples.end() ? -1 : it->second;
}

platform::Result<Exposition> parseExposition(const std::string& text) {
  Exposition out;
  // With a final line feed required, every find below meets a '\n', so nl is never npos.
  if (text.empty() || text.back() != '\n') return platform::fail("not ended by a line feed");
  std::set<std::string> sampled;  // families that have had samples
  std::size_t lineNo = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    ++lineNo;
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    auto bad = [&](std::string_view why) {
      return platform::failf("line {}: {}: {}", lineNo, why, std::string(line));
    };
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Index 2 is the letter after "# ", which tells TYPE apart from HELP.
      const bool isType = line[2] == 'T';
      std::string_view s = line.substr(7);
      std::string name = takeName(s, true);
      // The name must be followed by a space, so "# TYPE x" with nothing after it fails here.
      if (name.empty() || !s.starts_with(' ')) return bad("bad metric name");
      s.remove_prefix(1);
      if (isType) {
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                          "summary", "untyped"};
        // The rest must be exactly one of the type names; a trailing space fails.
        if (!kTypes.contains(s)) return bad("unknown type");
        if (out.types.contains(name)) return bad("second TYPE");
        if (sampled.contains(name)) return bad("TYPE after samples");
        // "# TYPE reqs counter" is refused, while "# TYPE reqs_total counter" passes.
        if (s == "counter" && !name.ends_with("_total")) return bad("counter not named *_total");
        out.types[name] = std::string(s);
      } else {
        if (out.help.contains(name)) return bad("second HELP");
        std::string help;
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (s[i] != '\\') {
            help += s[i];
            continue;
          }
          if (++i >= s.size() || (s[i] != '\\' && s[i] != 'n')) return bad("bad escape in HELP");
          help += s[i] == 'n' ? '\n' : '\\';
        }
        out.help[name] = help;
      }
      continue;
    }
    if (line.starts_with('#')) continue;  // a comment
    std::string_view s = line;
    std::string name = takeName(s, true);
    if (name.empty()) return bad("bad metric name");
    std::map<std::string, std::string> labels;
    if (s.starts_with('{')) {
      s.remove_prefix(1);
      while (!s.starts_with('}')) {
        std::string label = takeName(s, false);
        if (label.empty() || !s.starts_with("=\"")) return bad("bad label");
        s.remove_prefix(2);
        std::string value;
        while (true) {
          if (s.empty()) return bad("unterminated label value");
          char c = s[0];
          s.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            // Label values accept \\, \" and \n only; the quote escape keeps a quote from ending
            // the value.
            if (s.empty() || (s[0] != '\\' && s[0] != '"' && s[0] != 'n')) {
              return bad("bad escape in label value");
            }
            value += s[0] == 'n' ? '\n' : s[0];
            s.remove_prefix(1);
            continue;
          }
          value += c;
        }
        if (!labels.emplace(label, value).second) return bad("label given twice");
        if (s.starts_with(','))
          s.remove_prefix(1);
        else if (!s.starts_with('}'))
          return bad("expected , or }");
      }
      // Drops the closing brace; "{}" never enters the loop and gives no labels.
      s.remove_prefix(1);
    }
    if (!s.starts_with(' ')) return bad("expected a space before the value");
    s.remove_prefix(1);
    // The value runs up to the next space; anything after it, such as a timestamp, is not read.
    std::string_view valueText = s.substr(0, s.find(' '));
    double v = 0;
    if (!parseValue(valueText, v)) return bad("bad value");
    std::string family = name;
    // With "# TYPE req histogram", req_sum is filed under req; without that TYPE, req_sum stays
    // its own family and needs its own TYPE.
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (!name.ends_with(suffix)) continue;
      std::string base = name.substr(0, name.size() - suffix.size());
      auto type = out.types.find(base);
      if (type != out.types.end() && type->second == "histogram") family = base;
    }
    if (!out.types.contains(family)) return bad("sample without # TYPE");
    if (out.types.at(family) == "histogram") {
      // A sample named exactly as the histogram, with none of the three suffixes, is refused.
      if (family == name) return bad("histogram sample without _bucket, _sum or _count");
      // le must appear on _bucket samples and on no others.
      if (name.ends_with("_bucket") != labels.contains("le")) return bad("le on the wrong sample");
    }
    // Recording the family makes a later TYPE for it fail with "TYPE after samples".
    sampled.insert(family);
    // The key is the name plus all its labels, so the same name with different labels is allowed.
    if (!out.samples.emplace(std::make_pair(name, labels), v).second) {
      return bad("sample given twice");
    }
  }
  return out;
}

platform::Status promtoolCheck(const std::string& text) {
  auto path = platform::lookPath("promtool");
  if (!path) {
    return platform::fail(
        "promtool not found: install Debian's prometheus package (scripts/setup does)");
  }
  platform::ProcessSpec spec;
  spec.argv = {*path, "check", "metrics"};
  spec.input = text;
  spec.out = platform::Sink::Capture;
  spec.err = platform::Sink::Capture;
  // Combining the streams puts promtool's complaints, from either one, into done.out for the
  // error.
  spec.combineOutput = true;
  auto done = platform::run(spec);
  if (done.ok()) return {};
  return platform::failf("promtool check metrics: {}: {}", done.status.error().message(), done.out);
}

platform::Result<Exposition> parseCheckedExposition(const std::string& text) {
  // Parsing runs only on text promtool has accepted, so promtool's message is reported first.
  if (auto checked = promtoolCheck(text); !checked) return std::unexpected(checked.error());
  return parseExposition(text);
}

}  // namespace tolvo::testing
