/*
 * Reads the relay's JSON request bodies and keeps the registrations it routes events by.
 * parseRegistration and parseEventRoute both go through parseObject and readScope, which share the
 * repo, issue and branch rules; parseHttpURL checks URLs and is also used by the webhook code and
 * loopbackURL. Registry holds registrations under a mutex, refuses duplicates, and answers
 * matching, which applies registrationMatches to each in turn; registrationJSON writes one back.
 */
#include "relay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace tolvo::sandbox {

using platform::fail;
using platform::failf;
using platform::Result;

namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Exactly one slash with non-empty sides: "a/b" passes, while "a/b/c" fails because '/' is not a
// name character.
bool validRepo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  auto owner = repo.substr(0, slash);
  auto name = repo.substr(slash + 1);
  return std::ranges::all_of(owner, nameChar) && std::ranges::all_of(name, nameChar);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only, so scheme matching does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Members that are absent or null read as missing, as every reader of these
// records treats them.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<nlohmann::json> parseObject(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return fail("body must be a JSON object");
  return value;
}

// A missing or null issue reads as 0, which registrationMatches treats as no issue; floats,
// negatives and values above INT64_MAX are refused.
Result<std::int64_t> readIssue(const nlohmann::json& object) {
  const auto* issue = member(object, "issue");
  if (issue == nullptr) return 0;
  if (issue->is_number_unsigned()) {
    auto value = issue->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  } else if (issue->is_number_integer() && issue->get<std::int64_t>() >= 0) {
    return issue->get<std::int64_t>();
  }
  return fail("\"issue\" must be a non-negative integer");
}

Result<std::string> readBranch(const nlohmann::json& object) {
  const auto* branch = member(object, "branch");
  if (branch == nullptr) return std::string();
  if (!branch->is_string()) return fail("\"branch\" must be a string");
  return branch->get<std::string>();
}

Result<std::string> readRepo(const nlohmann::json& object) {
  const auto* repo = member(object, "repo");
  if (repo == nullptr || !repo->is_string() || !validRepo(repo->get_ref<const std::string&>())) {
    return fail("\"repo\" must be a repository in owner/name form");
  }
  return repo->get<std::string>();
}

// The members both records share: "repo", "issue" and "branch".
template <class Record>
platform::Status readScope(const nlohmann::json& object, Record& out) {
  // All three are read before any is stored, so on an error out is left as it was.
  auto repo = readRepo(object);
  if (!repo) return fail(repo.error());
  auto issue = readIssue(object);
  if (!issue) return fail(issue.error());
  auto branch = readBranch(object);
  if (!branch) return fail(branch.error());
  out.repo = std::move(*repo);
  out.issue = *issue;
  out.branch = std::move(*branch);
  return {};
}

}  // namespace

Result<HttpURL> parseHttpURL(std::string_view url) {
  auto bad = [&] { return failf("{:?} is not an http or https URL", std::string(url)); };
  // Spaces, control characters and DEL anywhere are refused first, so the pieces below never
  // contain them.
  if (std::ranges::any_of(
          url, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
    return bad();
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  HttpURL out;
  // Scheme is matched case-insensitively, but the host is kept as written.
  out.scheme = lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return bad();
  auto rest = url.substr(sep + 3);
  auto authorityEnd = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authorityEnd);
  auto target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // Userinfo is refused outright, so a URL of the form "user@host" never passes.
  if (authority.find('@') != std::string_view::npos) return bad();

  std::string_view portText;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // Bracketed hosts keep their brackets, which is why loopbackHost compares "[::1]"; "[]" is
    // refused by close == 1.
    if (close == std::string_view::npos || close == 1) return bad();
    out.host = std::string(authority.substr(0, close + 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad();
      portText = after.substr(1);
      if (portText.empty()) return bad();
    }
  } else {
    // Only the first colon splits host from port; "a:1:2" leaves "1:2", which fails the port parse
    // below.
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return bad();
    }
  }
  if (out.host.empty()) return bad();
  if (portText.empty()) {
    out.port = out.scheme == "https" ? 443 : 80;
  } else {
    // Must parse completely and lie in 1..65535; "0", "65536" and "80x" are all refused.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), out.port);
    if (ec != std::errc() || end != portText.data() + portText.size() || out.port < 1 ||
        out.port > 65535) {
      return bad();
    }
  }
  auto fragment = target.find('#');
  target = target.substr(0, fragment);
  out.target = target.empty() ? "/" : std::string(target);
  if (!out.target.starts_with('/')) out.target.insert(0, "/");
  return out;
}

Result<std::string> loopbackURL(std::string_view url) {
  auto parsed = parseHttpURL(url);
  if (!parsed) return fail(parsed.error());
  return parsed->scheme + "://127.0.0.1:" + std::to_string(parsed->port) + parsed->target;
}

Result<Registration> parseRegistration(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  Registration out;
  // Scope is checked before url, so a body bad in both reports the scope error.
  if (auto scope = readScope(*object, out); !scope) return fail(scope.error());
  const auto* url = member(*object, "url");
  if (url == nullptr || !url->is_string() || !parseHttpURL(url->get_ref<const std::string&>())) {
    return fail("\"url\" must be an http or https URL");
  }
  out.url = url->get<std::string>();
  return out;
}

Result<EventRoute> parseEventRoute(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  EventRoute out;
  const auto* type = member(*object, "event");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>().empty()) {
    return fail("\"event\" must be a non-empty string");
  }
  out.type = type->get<std::string>();
  // Unlike a registration, the event type is read before the scope.
  if (auto scope = readScope(*object, out); !scope) return fail(scope.error());
  return out;
}

bool registrationMatches(const Registration& registration, const EventRoute& event) {
  if (registration.repo != event.repo) return false;
  // Repository must match first; after that an issue of 0 or an empty branch never matches on its
  // own.
  if (registration.wildcard()) return true;
  if (registration.issue != 0 && registration.issue == event.issue) return true;
  return !registration.branch.empty() && registration.branch == event.branch;
}

bool Registry::add(const Registration& registration) {
  platform::MutexLock lock(mu_);
  // Compared with the type's ==, so an identical repeat is refused and add returns false.
  if (std::ranges::find(registrations_, registration) != registrations_.end()) return false;
  registrations_.push_back(registration);
  return true;
}

bool Registry::remove(const Registration& registration) {
  platform::MutexLock lock(mu_);
  auto it = std::ranges::find(registrations_, registration);
  // Removes only the first equal entry, which add keeps unique.
  if (it == registrations_.end()) return false;
  registrations_.erase(it);
  return true;
}

std::vector<Registration> Registry::matching(const EventRoute& event) const {
  platform::MutexLock lock(mu_);
  std::vector<Registration> out;
  // Filtered under the lock and returned by value, so callers may use the result after another
  // thread changes the registry.
  for (const auto& registration : registrations_) {
    if (registrationMatches(registration, event)) out.push_back(registration);
  }
  return out;
}

std::vector<Registration> Registry::all() const {
  platform::MutexLock lock(mu_);
  return registrations_;
}

std::string registrationJSON(const Registration& registration) {
  nlohmann::ordered_json out;
  out["repo"] = registration.repo;
  // The 0 and empty defaults readScope gives are left out, so parseRegistration reads the output
  // back to the same fields.
  if (registration.issue != 0) out["issue"] = registration.issue;
  if (!registration.branch.empty()) out["branch"] = registration.branch;
  out["url"] = registration.url;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolvo::sandbox
