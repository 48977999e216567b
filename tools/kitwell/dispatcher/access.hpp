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
#include <vector>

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

// A review of a pull request, as the forge lists it.
struct ForgeReview {
  std::int64_t id = 0;
  std::string user{};   // the reviewer's login
  std::string state{};  // "APPROVED", "REQUEST_CHANGES", "COMMENT", "PENDING", ...
  std::string body{};   // the summary
};

// A comment on a line of the diff, one of a review's.
struct ForgeReviewComment {
  std::string path{};
  // The line in the new version of the file; 0 when the comment is on a
  // removed line, which oldLine then names, or on neither.
  std::int64_t line = 0;
  std::int64_t oldLine = 0;
  std::string diffHunk{};  // the diff up to and including the line
  std::string body{};
  std::string user{};
};

// Where the forge is asked about a pull request.
class ForgePullRequests {
 public:
  virtual ~ForgePullRequests() = default;
  // The pull request's state as the forge names it ("open", "closed"); an
  // error when the forge could not say (a number it does not know included).
  virtual Result<std::string> state(const std::string& repo, std::int64_t number) = 0;
  // The pull request's reviews, oldest first; an error when the forge could
  // not say, or when there are more than kMaxReviewPages pages of them.
  virtual Result<std::vector<ForgeReview>> reviews(const std::string& repo,
                                                   std::int64_t number) = 0;
  // The comments of one review, as the forge orders them.
  virtual Result<std::vector<ForgeReviewComment>> reviewComments(const std::string& repo,
                                                                 std::int64_t number,
                                                                 std::int64_t reviewID) = 0;

  static constexpr int kReviewsPerPage = 50;
  static constexpr int kMaxReviewPages = 4;
};

// ForgePullRequests over the Forgejo API.
class ForgejoPullRequests final : public ForgePullRequests {
 public:
  explicit ForgejoPullRequests(std::shared_ptr<ForgejoClient> forge) : forge_(std::move(forge)) {}
  Result<std::string> state(const std::string& repo, std::int64_t number) override;
  Result<std::vector<ForgeReview>> reviews(const std::string& repo, std::int64_t number) override;
  Result<std::vector<ForgeReviewComment>> reviewComments(const std::string& repo,
                                                         std::int64_t number,
                                                         std::int64_t reviewID) override;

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
