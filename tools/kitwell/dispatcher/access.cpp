// Who may ask the dispatcher for work: the forge's permission answer and the
// gate that keeps it for a while.
#include "dispatcher/access.hpp"

#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <set>

namespace tolvo {

namespace {

// Forgejo's permission levels that may push, and so may ask for an agent.
const std::set<std::string, std::less<>> kWriteLevels = {"write", "admin", "owner"};

}  // namespace

// Fetches the pull request and returns its "state" member; an answer whose "state" is missing or
// empty fails rather than coming back as "".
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

namespace {

using platform::Json;

// The login of the object `member` of `parent`: "" when it is missing or
// null, as for a deleted account.
Result<std::string> loginOf(const Json& parent, std::string_view member) {
  auto user = platform::readObject(parent, member);
  if (!user) return std::unexpected(user.error());
  // A missing or null member reads as an empty login rather than an error, so a review by a
  // deleted account is still kept.
  if (*user == nullptr) return std::string();
  return platform::readString(**user, "login");
}

// The elements of a JSON list answer, each an object; null reads as none.
Result<std::vector<const Json*>> listOfObjects(const Json& doc, std::string_view what) {
  std::vector<const Json*> out;
  // A null answer counts as an empty list; any element that is not an object fails the whole list,
  // and the error names `what`.
  if (doc.is_null()) return out;
  if (!doc.is_array())
    return platform::failf("json: cannot unmarshal {} into a list", doc.type_name());
  for (const Json& item : doc) {
    if (!item.is_object()) {
      return platform::failf("json: cannot unmarshal {} into a {}", item.type_name(), what);
    }
    out.push_back(&item);
  }
  return out;
}

Result<ForgeReview> readReview(const Json& item) {
  platform::MemberReader r(item);
  // The fields are read in declaration order, and MemberReader's error is checked only after the
  // last of them. "user" is an object, so it is read on its own through loginOf.
  ForgeReview review{
      .id = r.integer("id"), .user = {}, .state = r.string("state"), .body = r.string("body")};
  if (!r.ok()) return std::unexpected(r.error());
  auto user = loginOf(item, "user");
  if (!user) return std::unexpected(user.error());
  review.user = std::move(*user);
  return review;
}

Result<ForgeReviewComment> readReviewComment(const Json& item) {
  platform::MemberReader r(item);
  ForgeReviewComment c;
  c.path = r.string("path");
  c.diffHunk = r.string("diff_hunk");
  c.body = r.string("body");
  // Forgejo names the line in the new version "position" and one in the old
  // "original_position"; "line" is read first for a forge that sends it.
  const std::int64_t line = r.integer("line");
  const std::int64_t position = r.integer("position");
  const std::int64_t original = r.integer("original_position");
  if (!r.ok()) return std::unexpected(r.error());
  c.line = line > 0 ? line : std::max<std::int64_t>(position, 0);
  if (c.line == 0) c.oldLine = std::max<std::int64_t>(original, 0);
  auto user = loginOf(item, "user");
  if (!user) return std::unexpected(user.error());
  c.user = std::move(*user);
  return c;
}

}  // namespace

Result<std::vector<ForgeReview>> ForgejoPullRequests::reviews(const std::string& repo,
                                                              std::int64_t number) {
  auto path = repoPath(repo, {"pulls", number, "reviews"});
  if (!path) return std::unexpected(path.error());
  std::vector<ForgeReview> out;
  // Each page asks for kReviewsPerPage items. Every review on a page is kept before the page
  // decides whether to stop, so the total-count comparison always includes the current page.
  for (int page = 1; page <= kMaxReviewPages; ++page) {
    auto resp = forge_->send(
        {.path = *path,
         .query = {{"page", std::to_string(page)}, {"limit", std::to_string(kReviewsPerPage)}}});
    if (!resp) return std::unexpected(resp.error());
    auto doc = platform::parse(resp->body);
    if (!doc) return platform::fail(platform::wrap("parsing response", doc.error()));
    auto items = listOfObjects(*doc, "review");
    if (!items) return platform::fail(platform::wrap("parsing response", items.error()));
    for (const Json* item : *items) {
      auto review = readReview(*item);
      if (!review) return platform::fail(platform::wrap("parsing response", review.error()));
      out.push_back(std::move(*review));
    }
    // An empty page ends the list even when the total count says more remain.
    if (items->empty()) return out;
    // With a total count, a first page of 3 reviews and a total of 3 ends after one request.
    // Without a total count, only a page shorter than the limit marks the last page.
    if (auto total = listTotalCount(*resp)) {
      if (out.size() >= *total) return out;
    } else if (items->size() < static_cast<std::size_t>(kReviewsPerPage)) {
      return out;
    }
  }
  // The newest review is on the last page: one not read cannot be told from
  // an older one by the same reviewer.
  return platform::failf("more than {} pages of reviews", kMaxReviewPages);
}

Result<std::vector<ForgeReviewComment>> ForgejoPullRequests::reviewComments(const std::string& repo,
                                                                            std::int64_t number,
                                                                            std::int64_t reviewID) {
  // The comments of one review are read with a single request, without the paging that reviews
  // uses.
  auto path = repoPath(repo, {"pulls", number, "reviews", reviewID, "comments"});
  if (!path) return std::unexpected(path.error());
  auto resp = forge_->send({.path = std::move(*path)});
  if (!resp) return std::unexpected(resp.error());
  auto doc = platform::parse(resp->body);
  if (!doc) return platform::fail(platform::wrap("parsing response", doc.error()));
  auto items = listOfObjects(*doc, "review comment");
  if (!items) return platform::fail(platform::wrap("parsing response", items.error()));
  std::vector<ForgeReviewComment> out;
  for (const Json* item : *items) {
    auto comment = readReviewComment(*item);
    if (!comment) return platform::fail(platform::wrap("parsing response", comment.error()));
    out.push_back(std::move(*comment));
  }
  return out;
}

Result<std::string> ForgejoPermissions::permission(const std::string& repo,
                                                   const std::string& user) {
  // The path is built before the user is checked, so a bad repository name is reported ahead of an
  // empty user.
  auto path = repoPath(repo, {"collaborators", user, "permission"});
  if (!path) return std::unexpected(path.error());
  if (user.empty()) return platform::fail("the comment names no user");
  // With NotJudged, send leaves the status unjudged here. That is what lets a 404 become the level
  // "none" instead of an error.
  auto resp = forge_->send({.path = std::move(*path), .status = StatusRule::NotJudged});
  if (!resp) return std::unexpected(resp.error());
  // Forgejo answers 404 for a user it does not know: no rights at all.
  if (resp->status == 404) return std::string("none");
  // Any other status from 300 up fails. A 403 keeps the judged message and adds a note about the
  // token's rights.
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
  // A missing or empty "permission" member fails instead of reading as a level.
  if (!level || level->empty()) return platform::fail("parsing response: no \"permission\" member");
  return *level;
}

// An empty clock falls back to the steady clock, so the cache window does not move when the wall
// clock is changed.
WriteAccessGate::WriteAccessGate(std::shared_ptr<ForgePermissions> forge, Clock clock,
                                 std::chrono::seconds window)
    : forge_(std::move(forge)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      window_(window) {}

Result<WriteAccessGate::Verdict> WriteAccessGate::check(const std::string& repo,
                                                        const std::string& user) {
  // Verdicts are kept per repository and user, so the same user can be allowed in one repository
  // and refused in another.
  auto key = std::pair{repo, user};
  {
    platform::MutexLock lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      // With a 60-second window, an entry stored at t=0 is still returned at t=59. At t=60 it is
      // erased and the forge is asked again.
      if (clock_() - it->second.at < window_) return it->second.verdict;
      cache_.erase(it);
    }
  }
  // Asked without the lock: a slow forge must not hold up other users' checks.
  auto level = forge_->permission(repo, user);
  // A failed lookup is not cached, so the next check asks again.
  if (!level) return std::unexpected(level.error());
  // Only "write", "admin" and "owner" allow. "none" from a 404, or any other level, is refused,
  // and that refusal is cached for the window like an allowance.
  Verdict verdict{.allowed = kWriteLevels.contains(*level), .permission = *level};
  platform::MutexLock lock(mu_);
  // The timestamp is taken after the answer arrives, so a slow forge does not shorten the entry's
  // life.
  cache_[key] = Cached{verdict, clock_()};
  return verdict;
}

}  // namespace tolvo
