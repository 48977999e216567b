// Who may ask the dispatcher for work, and how it names itself: the forge
// write-access check, the slot token file and the advertised base URL.
#include "dispatcher/dispatcher.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/netif.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

#include <cctype>
#include <filesystem>
#include <set>

namespace tolvo {

namespace {

// Forgejo's permission levels that may push, and so may ask for an agent.
const std::set<std::string, std::less<>> kWriteLevels = {"write", "admin", "owner"};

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
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

// ---- slot token file ---------------------------------------------------------

Status applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path) {
  namespace fs = std::filesystem;
  const std::string where = "--slot-token-file " + platform::quote(path);
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return platform::failf("{}: {}", where, ec.message());
  if (!fs::is_regular_file(status)) return platform::failf("{}: not a regular file", where);
  constexpr auto kOthers = fs::perms::group_read | fs::perms::others_read;
  if ((status.permissions() & kOthers) != fs::perms::none) {
    return platform::failf(
        "{}: readable by group or others (mode {:04o}); it holds tokens, so chmod 600 it", where,
        static_cast<unsigned>(status.permissions() & fs::perms::mask));
  }
  auto content = platform::readFile(path);
  if (!content) return platform::fail(platform::wrap(where, content.error()));

  std::map<std::string, SlotConfig*, std::less<>> byName;
  for (auto& slot : slots) byName[slot.name] = &slot;
  std::size_t lineNo = 0;
  std::string_view rest = *content;
  while (!rest.empty()) {
    ++lineNo;
    auto end = rest.find('\n');
    std::string_view line = platform::trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? line : line.substr(0, eq);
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

Result<std::string> checkAdvertiseURL(std::string_view url) {
  auto refuse = [&] {
    return platform::failf(
        "invalid --advertise-url {}: expected http(s)://host[:port] with no path, query or "
        "fragment",
        platform::quote(url));
  };
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return refuse();
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return refuse();
  std::string_view host = rest;
  std::string_view port;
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
  return fmt::format("http://{}:{}", *ip, port);
}

// ---- write access ------------------------------------------------------------

Result<std::string> ForgejoPermissions::permission(const std::string& repo,
                                                   const std::string& user) {
  auto path = repoPath(repo, {"collaborators", user, "permission"});
  if (!path) return std::unexpected(path.error());
  if (user.empty()) return platform::fail("the comment names no user");
  auto resp = forge_->send({.path = std::move(*path), .status = StatusRule::NotJudged});
  if (!resp) return std::unexpected(resp.error());
  // Forgejo answers 404 for a user it does not know: no rights at all.
  if (resp->status == 404) return std::string("none");
  if (auto judged = ForgejoClient::judge(*resp, StatusRule::FailFrom300); !judged) {
    if (resp->status != 403) return std::unexpected(judged.error());
    return platform::failf(
        "{} (the dispatcher's token needs administrator rights on the repository to read "
        "collaborator permissions)",
        judged.error().message());
  }
  auto doc = platform::parse(resp->body);
  if (!doc) return platform::fail(platform::wrap("parsing response", doc.error()));
  auto level = platform::readString(*doc, "permission");
  if (!level || level->empty()) return platform::fail("parsing response: no \"permission\" member");
  return *level;
}

WriteAccessGate::WriteAccessGate(std::shared_ptr<ForgePermissions> forge, Clock clock,
                                 std::chrono::seconds window)
    : forge_(std::move(forge)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      window_(window) {}

Result<WriteAccessGate::Verdict> WriteAccessGate::check(const std::string& repo,
                                                        const std::string& user) {
  auto key = std::pair{repo, user};
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      if (clock_() - it->second.at < window_) return it->second.verdict;
      cache_.erase(it);
    }
  }
  // Asked without the lock: a slow forge must not hold up other users' checks.
  auto level = forge_->permission(repo, user);
  if (!level) return std::unexpected(level.error());
  Verdict verdict{.allowed = kWriteLevels.contains(*level), .permission = *level};
  std::lock_guard lock(mu_);
  cache_[key] = Cached{verdict, clock_()};
  return verdict;
}

bool Dispatcher::mayAsk(const WakeupEvent& evt) {
  if (!writeAccess_) return true;
  auto verdict = writeAccess_->check(evt.repo, evt.user);
  if (!verdict) {
    logf("dispatcher: write-access check failed for user={} repo={} issue={}, request refused: {}",
         platform::quote(evt.user), evt.repo, evt.issue, verdict.error().message());
    return false;
  }
  if (verdict->allowed) return true;
  logf("dispatcher: refused request from user={} repo={} issue={}: permission {}",
       platform::quote(evt.user), evt.repo, evt.issue, platform::quote(verdict->permission));
  comment(
      *commenter_, evt,
      fmt::format("@{}, only collaborators with write access can ask for an agent here.", evt.user),
      "dispatcher: post refusal comment failed: {}");
  return false;
}

}  // namespace tolvo
