// The slot flags, the slot token file and the dispatcher's own address.
#include "dispatcher/slot_flags.hpp"

#include "dispatcher/claude_command.hpp"

#include "platform/files.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace tolvo {

namespace {

// Splits name=value at the first "="; nullopt when either side is empty.
std::optional<std::pair<std::string, std::string>> splitPair(std::string_view value) {
  // Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c"; "=x", "x=" and a text
  // with no "=" give nullopt.
  auto eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return std::nullopt;
  return std::pair{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

// Sets the string member chosen by `field` on each named slot, applying values in the order given,
// so a name repeated in `values` ends with its last value. The first bad value returns at once,
// and members set by the values before it stay set.
Status applySlotField(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                      std::string_view flag, std::string_view what,
                      std::string SlotConfig::*field) {
  // A name given twice in --slot leaves the later entry in the slot table, so
  // that is the one a per-slot value must reach.
  std::map<std::string, SlotConfig*, std::less<>> byName;
  for (auto& slot : slots) byName[slot.name] = &slot;
  for (const auto& value : values) {
    auto pair = splitPair(value);
    if (!pair) {
      return platform::failf("invalid {} {}: expected name={}", flag, platform::quote(value), what);
    }
    auto it = byName.find(pair->first);
    if (it == byName.end()) {
      return platform::failf("{} {}: no --slot named {}", flag, platform::quote(value),
                             platform::quote(pair->first));
    }
    it->second->*field = pair->second;
  }
  return {};
}

// Only the character set is checked, not how labels or groups are arranged. A bracketed host may
// hold hex digits, ":" and "." between the brackets, and "[]" fails the length test. Any other
// host may hold letters, digits, "-" and ".".
bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
  });
}

bool validPort(std::string_view port) {
  // At most five digits keeps std::stoi within int. The range then refuses "0" and "65536", while
  // leading zeros pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

// ---- slot flags --------------------------------------------------------------

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  slots.reserve(values.size());
  for (const auto& value : values) {
    auto pair = splitPair(value);
    if (!pair)
      return platform::failf("invalid --slot {}: expected name=URL", platform::quote(value));
    // kind is left out of the initializer, so it keeps its default member value,
    // kDefaultAgentKind. A name repeated across --slot values stays twice in the vector.
    slots.push_back(
        SlotConfig{.name = pair->first, .url = pair->second, .token = {}, .matrixRoomID = {}});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applySlotField(slots, values, "--slot-token", "token", &SlotConfig::token);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots,
                            const std::vector<std::string>& values) {
  return applySlotField(slots, values, "--slot-matrix-room", "roomID", &SlotConfig::matrixRoomID);
}

namespace {

constexpr std::string_view kKindRule = "1 to 32 of a-z, 0-9, \"_\" and \"-\"";

}  // namespace

// Every kind is checked before any slot changes, so a bad kind leaves the slots as they were. A
// value with no "=" skips this check and is refused by applySlotField instead.
Status applySlotKinds(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    const auto eq = value.find('=');
    if (eq != std::string::npos && !isAgentKind(std::string_view(value).substr(eq + 1))) {
      return platform::failf("invalid --slot-kind {}: a kind is {}", platform::quote(value),
                             kKindRule);
    }
  }
  return applySlotField(slots, values, "--slot-kind", "KIND", &SlotConfig::kind);
}

Result<std::vector<std::string>> parseTriggerWords(const std::vector<std::string>& values) {
  std::vector<std::string> words;
  for (const auto& value : values) {
    if (!isAgentKind(value)) {
      return platform::failf("invalid --trigger {}: a word is {}", platform::quote(value),
                             kKindRule);
    }
    // A linear search keeps each first occurrence in place: ["b", "a", "b"] gives ["b", "a"].
    if (std::find(words.begin(), words.end(), value) == words.end()) words.push_back(value);
  }
  if (words.empty()) words.emplace_back(kDefaultAgentKind);
  return words;
}

Result<KindedValue> parseKindedValue(std::string_view flag, std::string_view text) {
  KindedValue out;
  // "x=y=z" gives value "x=y" and kind "z". With no "=", substr(0, npos) takes the whole text and
  // the default kind stays, so an empty text returns an empty value without error.
  const auto eq = text.rfind('=');
  out.value = std::string(text.substr(0, eq));
  if (eq == std::string_view::npos) return out;
  out.kind = std::string(text.substr(eq + 1));
  if (out.value.empty() || !isAgentKind(out.kind)) {
    return platform::failf("invalid --{} {}: expected VALUE or VALUE=KIND, a kind being {}", flag,
                           platform::quote(text), kKindRule);
  }
  return out;
}

// ---- slot token file ---------------------------------------------------------

namespace {

// The content of a file that holds secrets: refused when group or others
// may read it. Errors start with `where` and never quote the content.
Result<std::string> readOwnerOnlyFile(const std::string& where, const std::string& path,
                                      std::string_view holds) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // fs::status follows symbolic links, so a link is judged by the type and mode of its target. A
  // missing or inaccessible path fails here with the system's message.
  auto status = fs::status(path, ec);
  if (ec) return platform::failf("{}: {}", where, ec.message());
  if (!fs::is_regular_file(status)) return platform::failf("{}: not a regular file", where);
  // Only the read bits of group and others count, not their write or execute bits. The message
  // shows the permission bits in octal, e.g. 0644.
  constexpr auto kOthers = fs::perms::group_read | fs::perms::others_read;
  if ((status.permissions() & kOthers) != fs::perms::none) {
    return platform::failf(
        "{}: readable by group or others (mode {:04o}); it holds {}, so chmod 600 it", where,
        static_cast<unsigned>(status.permissions() & fs::perms::mask), holds);
  }
  auto content = platform::readFile(path);
  if (!content) return platform::fail(platform::wrap(where, content.error()));
  return std::move(*content);
}

}  // namespace

Result<std::string> readSecretFile(std::string_view flag, const std::string& path) {
  const std::string where = fmt::format("--{} {}", flag, platform::quote(path));
  auto content = readOwnerOnlyFile(where, path, "a secret");
  if (!content) return content;
  // The line-break check runs on the trimmed text, so whatever trimSpace strips from the ends
  // never counts as a second line.
  std::string secret(platform::trimSpace(*content));
  if (secret.empty()) return platform::failf("{}: empty", where);
  if (secret.find_first_of("\r\n") != std::string::npos) {
    return platform::failf("{}: more than one line", where);
  }
  return secret;
}

Status applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path) {
  const std::string where = "--slot-token-file " + platform::quote(path);
  auto content = readOwnerOnlyFile(where, path, "tokens");
  if (!content) return std::unexpected(content.error());

  std::map<std::string, SlotConfig*, std::less<>> byName;
  for (auto& slot : slots) byName[slot.name] = &slot;
  // lineNo counts every line from 1, blank and comment lines included, so it matches the line's
  // position in the file.
  std::size_t lineNo = 0;
  std::string_view rest = *content;
  while (!rest.empty()) {
    ++lineNo;
    auto end = rest.find('\n');
    std::string_view line = platform::trimSpace(rest.substr(0, end));
    // A final newline leaves rest empty and ends the loop without an extra line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : line.substr(0, eq);
    // Only the line's ends are trimmed, so "a = tok" names slot "a " and fails the lookup. The
    // token is everything after the first "=", so it may contain more of them.
    if (eq == std::string_view::npos || name.empty() || eq + 1 == line.size()) {
      return platform::failf("{}: line {}: expected name=token", where, lineNo);
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      return platform::failf("{}: line {}: no --slot named {}", where, lineNo,
                             platform::quote(name));
    }
    it->second->token = std::string(line.substr(eq + 1));
  }
  return {};
}

// ---- own address -------------------------------------------------------------

namespace {

// What follows "http://" or "https://"; nothing for any other scheme.
std::optional<std::string_view> afterHTTPScheme(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> checkSessionLinkBase(std::string_view url) {
  // It is written into comments as it is: nothing that markdown or a
  // reader's eye could take for something else.
  auto refuse = [&] {
    return platform::failf(
        "invalid --session-link-base {}: expected http(s)://host[:port][/path] with no query, "
        "fragment or user",
        platform::quote(url));
  };
  auto after = afterHTTPScheme(url);
  if (!after) return refuse();
  std::string_view rest = *after;
  // This set leaves out "?", "#" and "@", and that is what refuses a query, fragment or user.
  for (const char c : rest) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && std::string_view("-._~/:%").find(c) == std::string_view::npos) return refuse();
  }
  const std::size_t slash = rest.find('/');
  if (rest.substr(0, slash).empty() || rest.starts_with(':')) return refuse();
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

Result<std::string> checkAdvertiseURL(std::string_view url) {
  auto refuse = [&] {
    return platform::failf(
        "invalid --advertise-url {}: expected http(s)://host[:port] with no path, query or "
        "fragment",
        platform::quote(url));
  };
  auto after = afterHTTPScheme(url);
  if (!after) return refuse();
  std::string_view rest = *after;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return refuse();
  std::string_view host = rest;
  std::string_view port;
  // A port is split off only if the last ":" lies after any "]". In "[::1]" the ":" at 3 comes
  // before the "]" at 4, so the whole text is the host. In "[::1]:8080" the ":" at 5 comes after
  // it, so the port is "8080". rest.front() is read only when a ":" was found, so it is never read
  // on an empty rest.
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (rest.front() != '[' || colon > rest.rfind(']'))) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!validPort(port)) return refuse();
  }
  if (!validHostName(host)) return refuse();
  return std::string(url.substr(0, url.size() - (url.ends_with('/') ? 1 : 0)));
}

Result<std::string> dispatcherSelfURL(std::string_view advertiseURL, int port,
                                      const InterfaceLister& interfaces) {
  // Behind NAT, in a container or behind a Service the LAN address is not
  // where anyone reaches us, and a host with only loopback has none at all.
  if (!advertiseURL.empty()) return checkAdvertiseURL(advertiseURL);
  auto list = interfaces();
  if (!list) return platform::fail(platform::wrap("detecting LAN IP", list.error()));
  auto ip = platform::lanIP(*list);
  if (!ip) return platform::fail(platform::wrap("detecting LAN IP", ip.error()));
  // The port is written as given, with no range check.
  return fmt::format("http://{}:{}", *ip, port);
}

}  // namespace tolvo
