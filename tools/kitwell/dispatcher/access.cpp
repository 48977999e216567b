// Who may ask the dispatcher for work: the forge's permission answer and the
// gate that keeps it for a while.
#include "dispatcher/access.hpp"

#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

#include <set>

namespace tolvo {

namespace {

// Forgejo's permission levels that may push, and so may ask for an agent.
const std::set<std::string, std::less<>> kWriteLevels = {"write", "admin", "owner"};

}  // namespace

Result<std::string> ForgejoPullRequests::state(const std::string& repo, std::int64_t number) {
  auto path = repoPath(repo, {"pulls", std::to_string(number)});
  if (!path) return std::unexpected(path.error());
  auto resp = forge_->send({.path = std::move(*path)});
  if (!resp) return std::unexpected(resp.error());
  auto doc = platform::parse(resp->body);
  if (!doc) return platform::fail(platform::wrap("parsing response", doc.error()));
  auto state = platform::readString(*doc, "state");
  if (!state || state->empty()) return platform::fail("parsing response: no \"state\" member");
  return *state;
}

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
    platform::MutexLock lock(mu_);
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
  platform::MutexLock lock(mu_);
  cache_[key] = Cached{verdict, clock_()};
  return verdict;
}

}  // namespace tolvo
