// A submitted review as a work request: which of the pull request's reviews
// the forge announced (its webhook names the reviewer and the summary, not
// the review), and the intent that carries the review's comments with their
// places, bounded so that it travels like any other request.
#pragma once

#include "dispatcher/access.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// One review, as the agent is told of it.
struct ReviewRequest {
  std::int64_t pullRequest = 0;
  std::string reviewer{};  // login
  std::string verdict{};   // "approved", "changes requested", "commented"
  std::string summary{};
  std::vector<ForgeReviewComment> comments{};  // the reviewer's own, in the forge's order
};

// The verdict a review event type stands for: "approved" for
// pull_request_review_approved, "changes requested" for
// pull_request_review_rejected, "commented" otherwise.
std::string_view reviewVerdict(std::string_view eventType);

// The id of the review the forge announced: the newest submitted review by
// `reviewer` whose summary is `summary`, else the newest submitted one by
// `reviewer` (two reviews sent close together are told apart by their
// summaries). Nothing when the reviewer has no submitted review.
std::optional<std::int64_t> announcedReview(const std::vector<ForgeReview>& reviews,
                                            std::string_view reviewer, std::string_view summary);

// The word of the first request command in the summary, else in the
// comments in their order, for any of the words; empty when none asks.
std::string askingWord(const ReviewRequest& review, const std::vector<std::string>& words);

// The request text for a review, and the line that stands for it in the
// comments that answer it.
struct ReviewIntent {
  std::string heading{};
  std::string text{};
};

// What fits in one intent: comments listed, bytes of each text (summary and
// comment) and of each hunk, and of the whole. The whole stays below what a
// 64 KiB event can carry, so it reaches a listener as any comment's does.
inline constexpr std::size_t kMaxReviewComments = 50;
inline constexpr std::size_t kMaxReviewTextBytes = 8 * 1024;
inline constexpr std::size_t kMaxHunkBytes = 1500;
inline constexpr std::size_t kMaxReviewIntentBytes = 60 * 1024;

// The heading, the summary, then each comment numbered with its file and
// line, the end of its diff hunk (lines marked "| ") and its text:
//
//   Review by @alice on pull request #12 (changes requested), 2 comments
//
//   Summary:
//   /claude please address these
//
//   1. src/parse.cpp, line 42
//      | @@ -40,3 +40,4 @@
//      |  int x = 1;
//      | +int y = 2;
//      Rename y to count.
//
// A hunk keeps its last lines, those next to the commented line. When the
// whole is too long, hunks are shortened, then left out, then the last
// comments are left out, each step said in the text.
ReviewIntent reviewIntent(const ReviewRequest& review);

}  // namespace tolvo
