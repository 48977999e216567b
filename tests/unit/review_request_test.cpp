// A submitted review as a work request: finding the review the forge
// announced, and the bounds of the intent built from it.
#include "dispatcher/review_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AnnouncedReview, TheNewestSubmittedReviewOfTheReviewerWithItsSummaryFirst) {
  // Listed out of order, as no forge promises an order.
  const std::vector<ForgeReview> reviews = {
      {.id = 11, .user = "alice", .state = "REQUEST_CHANGES", .body = "second"},
      {.id = 10, .user = "alice", .state = "COMMENT", .body = "first"},
      {.id = 12, .user = "bob", .state = "APPROVED", .body = "first"},
      {.id = 13, .user = "alice", .state = "PENDING", .body = "first"},
      {.id = 14, .user = "alice", .state = "REQUEST_REVIEW", .body = ""},
      {.id = 9, .user = "alice", .state = "COMMENT", .body = "first"},
  };
  struct Case {
    std::string reviewer;
    std::string summary;
    std::optional<std::int64_t> id;
  };
  // For alice, 14 (REQUEST_REVIEW) and 13 (PENDING) are passed over, so 11 is the newest that
  // counts; a summary equal to a body after trimming picks the newest such review ("first" gives
  // 10, not 9), and a summary that matches no body falls back to 11.
  const std::vector<Case> cases = {
      {"alice", "first", 10},      // an older review than 11, told apart by its summary
      {"alice", " second\n", 11},  // blanks around it are not the summary
      {"alice", "edited since", 11}, {"alice", "", 11},  // the pending draft's summary is "" too
      {"bob", "other", 12},          {"carol", "first", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reviewer + " " + c.summary);
    EXPECT_EQ(announcedReview(reviews, c.reviewer, c.summary), c.id);
  }
}

// askingWord returns the configured word of the first /word command found in the summary or
// comments, matched without regard to case ("/Claude" gives "claude"), or "" when there is none.
TEST(ReviewIntent, AsksForWorkWhenTheSummaryOrAnyCommentHoldsTheCommand) {
  const ForgeReviewComment plain{.path = "a.cpp", .line = 1, .body = "nit"};
  const ForgeReviewComment asking{.path = "b.cpp", .line = 2, .body = "Please /Claude fix this"};
  const ForgeReviewComment qwen{.path = "c.cpp", .line = 3, .body = "/qwen too"};
  const std::vector<std::string> claude{"claude"};
  EXPECT_EQ(askingWord({.summary = "Looks good", .comments = {plain}}, claude), "");
  EXPECT_EQ(askingWord({.summary = "/claude address these", .comments = {plain}}, claude),
            "claude");
  EXPECT_EQ(askingWord({.summary = "", .comments = {plain, asking}}, claude), "claude");
  // Another kind's word asks only where it is configured; the first command wins.
  EXPECT_EQ(askingWord({.summary = "", .comments = {qwen}}, claude), "");
  EXPECT_EQ(askingWord({.summary = "", .comments = {qwen, asking}}, {"claude", "qwen"}), "qwen");
}

// A blank summary shows as "(none)", an empty path as "(no file)" and an empty body as "(no
// text)"; an oldLine is named as a line of the old version, and hunk lines get a "   | " prefix
// and lose their \r.
TEST(ReviewIntent, EveryPlaceAndTextIsNamedEvenWhenMissing) {
  const ReviewRequest review{
      .pullRequest = 5,
      .reviewer = "erin",
      .verdict = std::string(reviewVerdict("pull_request_review_approved")),
      .summary = "  ",
      .comments = {{.path = "", .body = "/claude and the docs"},
                   {.path = "x.cpp", .oldLine = 4, .diffHunk = "@@ -4 +3 @@\r\n-gone\r\n"}}};
  const auto intent = reviewIntent(review);
  // The heading gives the comment count only when there are comments, as the heading with no
  // comments below shows.
  EXPECT_EQ(intent.heading, "Review by @erin on pull request #5 (approved), 2 comments");
  EXPECT_EQ(intent.text,
            "Review by @erin on pull request #5 (approved), 2 comments\n"
            "\n"
            "Summary:\n"
            "(none)\n"
            "\n"
            "1. (no file)\n"
            "   /claude and the docs\n"
            "\n"
            "2. x.cpp, line 4 of the old version\n"
            "   | @@ -4 +3 @@\n"
            "   | -gone\n"
            "   (no text)\n");
  EXPECT_EQ(reviewIntent({.pullRequest = 5, .reviewer = "erin", .verdict = "commented"}).heading,
            "Review by @erin on pull request #5 (commented)");
  // rejected is shown as "changes requested" and comment as "commented".
  EXPECT_EQ(reviewVerdict("pull_request_review_rejected"), "changes requested");
  EXPECT_EQ(reviewVerdict("pull_request_review_comment"), "commented");
}

// Whether text is well-formed UTF-8, so that a cut never splits a character.
bool wellFormed(std::string_view text) {
  // Accepts only one- to three-byte sequences, which is enough for the é and … in these texts; a
  // four-byte lead byte returns false.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // For example 0xC3 >> 5 is 6, so é is two bytes, and 0xE2 >> 4 is 0xE, so … is three.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// n lines of `width` bytes, numbered, the last one "+commented".
std::string hunk(std::size_t n, std::size_t width) {
  // n-1 padded lines and the final "+commented" after the header, with no line feed at the end.
  std::string out = "@@ -1 +1 @@\n";
  for (std::size_t i = 1; i < n; ++i)
    out += fmt::format("{:<{}}\n", fmt::format(" line {}", i), width);
  return out + "+commented";
}

ReviewRequest manyComments(std::size_t n, const std::string& hunkText, const std::string& body) {
  ReviewRequest r{
      .pullRequest = 12, .reviewer = "alice", .verdict = "commented", .summary = "/claude go"};
  for (std::size_t i = 1; i <= n; ++i) {
    r.comments.push_back({.path = fmt::format("f{}.cpp", i),
                          .line = static_cast<std::int64_t>(i),
                          .diffHunk = hunkText,
                          .body = fmt::format("c{} {}", i, body)});
  }
  return r;
}

// Every intent must stay within kMaxReviewIntentBytes, be well-formed UTF-8 and keep the summary;
// the cases show hunks shortened to their last lines first, then left out, then the last comments
// left out.
TEST(ReviewIntent, ALongReviewLosesHunksFirstThenItsLastComments) {
  std::string wide;
  // Each é is two bytes, so each comment body is over 1,400 bytes.
  for (int i = 0; i < 700; ++i) wide += "é";  // 1,400 bytes
  struct Case {
    const char* name;
    ReviewRequest review;
    std::size_t placesShown;           // of the first comments, in order
    std::vector<std::string> present;  // in the text
    std::vector<std::string> absent;   // not in the text
  };
  const std::vector<Case> cases = {
      {"one long hunk keeps its last lines",
       manyComments(1, hunk(100, 40), "fix"),
       1,
       {"   | … (64 lines above left out)\n", "   | +commented\n   c1 fix\n"},
       {" line 30 "}},
      {"many hunks are shortened",
       manyComments(45, hunk(100, 40), "fix"),
       45,
       {"   | +commented\n", "lines above left out"},
       {"left out to keep this request short"}},
      {"long texts: hunks, then the last comments, are left out",
       manyComments(50, hunk(100, 40), wide),
       42,
       {"(8 more comments left out to keep this request short.)\n",
        "(The diff hunks are left out to keep this request short.)\n"},
       {"   | ", "f43.cpp"}},
      {"past the list's length",
       manyComments(kMaxReviewComments + 3, "@@ -1 +1 @@\n+x", "fix"),
       kMaxReviewComments,
       {"(3 more comments not listed.)\n"},
       {fmt::format("f{}.cpp", kMaxReviewComments + 1)}},
      {"one huge comment is cut",
       manyComments(1, "", std::string(3 * kMaxReviewTextBytes, 'y')),
       1,
       {"yyy…\n"},
       {std::string(kMaxReviewTextBytes, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto intent = reviewIntent(c.review);
    EXPECT_LE(intent.text.size(), kMaxReviewIntentBytes);
    EXPECT_TRUE(wellFormed(intent.text));
    EXPECT_THAT(intent.text, HasSubstr("Summary:\n/claude go\n"));
    for (std::size_t i = 1; i <= c.placesShown; ++i) {
      EXPECT_THAT(intent.text, HasSubstr(fmt::format("\n{}. f{}.cpp, line {}\n", i, i, i)));
    }
    for (const auto& text : c.present) EXPECT_THAT(intent.text, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(intent.text, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace tolvo
