// Who may ask the dispatcher for work: the forge's answer on a user's
// permission in a repository, and the gate that keeps those answers a while.
#pragma once

#include "forge/forgejo_client.hpp"
#include "platform/errors.hpp"
#include "platform/mutex.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tolvo {

using platform::Result;

// Where the forge is asked what a user may do in a repository.
class ForgePermissions {
 public:
  virtual ~ForgePermissions() = default;
  // The user's permission level as the forge names it ("none", "read",
  // "write", "admin", "owner"); a user the forge does not know is "none".
  // An error when the forge could not say.
  virtual Result<std::string> permission(const std::string& repo, const std::string& user) = 0;
};

// ForgePermissions over the Forgejo API, with the client's identity and time
// limit. Its token must belong to an administrator of the repository (or of
// the site): Forgejo refuses everyone else with 403.
class ForgejoPermissions final : public ForgePermissions {
 public:
  explicit ForgejoPermissions(std::shared_ptr<ForgejoClient> forge) : forge_(std::move(forge)) {}
  Result<std::string> permission(const std::string& repo, const std::string& user) override;

 private:
  std::shared_ptr<ForgejoClient> forge_;
};

// Where the forge is asked about a pull request.
class ForgePullRequests {
 public:
  virtual ~ForgePullRequests() = default;
  // The pull request's state as the forge names it ("open", "closed"); an
  // error when the forge could not say (a number it does not know included).
  virtual Result<std::string> state(const std::string& repo, std::int64_t number) = 0;
};

// ForgePullRequests over the Forgejo API.
class ForgejoPullRequests final : public ForgePullRequests {
 public:
  explicit ForgejoPullRequests(std::shared_ptr<ForgejoClient> forge) : forge_(std::move(forge)) {}
  Result<std::string> state(const std::string& repo, std::int64_t number) override;

 private:
  std::shared_ptr<ForgejoClient> forge_;
};

// Whether a forge user may ask for an agent: write, admin and owner may.
// Answers are kept per (repository, user) for the cache window, so a burst
// of comments costs one question; failures are never kept. Thread-safe.
class WriteAccessGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kCacheWindow{60};

  struct Verdict {
    bool allowed = false;
    std::string permission;  // as the forge named it
  };

  explicit WriteAccessGate(std::shared_ptr<ForgePermissions> forge, Clock clock = {},
                           std::chrono::seconds window = kCacheWindow);
  // An error when the forge could not say; the caller then refuses.
  Result<Verdict> check(const std::string& repo, const std::string& user) EXCLUDES(mu_);

 private:
  struct Cached {
    Verdict verdict;
    std::chrono::steady_clock::time_point at;
  };
  const std::shared_ptr<ForgePermissions> forge_;
  const Clock clock_;
  const std::chrono::seconds window_;
  platform::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Cached> cache_ GUARDED_BY(mu_);
};

}  // namespace tolvo
