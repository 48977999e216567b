#include "dispatcher/review_request.hpp"

#include "dispatcher/claude_command.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tolvo {

namespace {

// The text up to `limit` bytes, cut before a character that would not fit
// whole, with "…" where it was cut.
std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// The lines of a text, without the carriage returns of a form's line ends.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string withoutCarriageReturns(std::string_view text) {
  std::string out;
  for (const auto line : linesOf(text)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

constexpr std::string_view kIndent = "   ";
constexpr std::string_view kHunkMark = "   | ";

// The last lines of the hunk that fit in `budget` bytes (at least the last
// one, cut to fit), marked; nothing for a budget of 0.
std::string hunkTail(std::string_view hunk, std::size_t budget) {
  const auto lines = linesOf(platform::trimRightSpace(hunk));
  if (budget == 0 || lines.empty()) return {};
  std::size_t first = lines.size();
  std::size_t used = 0;
  while (first > 0 && used + lines[first - 1].size() + 1 <= budget) {
    used += lines[first - 1].size() + 1;
    --first;
  }
  std::string out;
  if (first == lines.size()) {
    // The commented line alone is longer than the budget.
    --first;
    if (first > 0) out += fmt::format("{}… ({} lines above left out)\n", kHunkMark, first);
    out += fmt::format("{}{}\n", kHunkMark, cutText(lines[first], budget));
    return out;
  }
  if (first > 0) out += fmt::format("{}… ({} lines above left out)\n", kHunkMark, first);
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += fmt::format("{}{}\n", kHunkMark, lines[i]);
  }
  return out;
}

std::string place(const ForgeReviewComment& c) {
  std::string out = c.path.empty() ? "(no file)" : c.path;
  if (c.line > 0) {
    out += fmt::format(", line {}", c.line);
  } else if (c.oldLine > 0) {
    out += fmt::format(", line {} of the old version", c.oldLine);
  }
  return out;
}

std::string commentPiece(std::size_t number, const ForgeReviewComment& c, std::size_t hunkBudget) {
  std::string out = fmt::format("\n{}. {}\n", number, place(c));
  out += hunkTail(c.diffHunk, hunkBudget);
  const auto body = platform::trimSpace(c.body);
  if (body.empty()) {
    out += fmt::format("{}(no text)\n", kIndent);
    return out;
  }
  const std::string text = cutText(body, kMaxReviewTextBytes);
  for (const auto line : linesOf(text)) {
    out += fmt::format("{}{}\n", kIndent, line);
  }
  return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string_view reviewVerdict(std::string_view eventType) {
  if (eventType == "pull_request_review_approved") return "approved";
  if (eventType == "pull_request_review_rejected") return "changes requested";
  return "commented";
}

std::optional<std::int64_t> announcedReview(const std::vector<ForgeReview>& reviews,
                                            std::string_view reviewer, std::string_view summary) {
  std::optional<std::int64_t> newest;
  std::optional<std::int64_t> newestSame;
  const auto wanted = platform::trimSpace(summary);
  for (const auto& r : reviews) {
    // A draft or a request for review is not what was submitted.
    if (r.user != reviewer || r.id < 1 || r.state == "PENDING" || r.state == "REQUEST_REVIEW") {
      continue;
    }
    // Ids grow with each review, whatever order the forge lists them in.
    if (!newest || r.id > *newest) newest = r.id;
    if (platform::trimSpace(r.body) == wanted && (!newestSame || r.id > *newestSame)) {
      newestSame = r.id;
    }
  }
  return newestSame ? newestSame : newest;
}

std::string askingWord(const ReviewRequest& review, const std::vector<std::string>& words) {
  AgentCommand cmd = parseAgentCommand(review.summary, words);
  for (const auto& c : review.comments) {
    if (cmd.found) break;
    cmd = parseAgentCommand(c.body, words);
  }
  return cmd.found ? cmd.word : std::string();
}

ReviewIntent reviewIntent(const ReviewRequest& review) {
  ReviewIntent out;
  out.heading = fmt::format("Review by @{} on pull request #{} ({})", review.reviewer,
                            review.pullRequest, review.verdict);
  if (!review.comments.empty()) {
    out.heading += ", " + plural(review.comments.size(), "comment", "comments");
  }
  const auto summary = platform::trimSpace(review.summary);
  const std::string head =
      fmt::format("{}\n\nSummary:\n{}\n", out.heading,
                  summary.empty() ? std::string("(none)")
                                  : withoutCarriageReturns(cutText(summary, kMaxReviewTextBytes)));
  const std::size_t listed = std::min(review.comments.size(), kMaxReviewComments);
  const std::string unlisted =
      listed < review.comments.size()
          ? fmt::format("\n({} not listed.)\n",
                        plural(review.comments.size() - listed, "more comment", "more comments"))
          : std::string();

  // Hunks are the bulkiest and the least needed: the file and line say where.
  constexpr std::array<std::size_t, 3> kHunkBudgets = {kMaxHunkBytes, kMaxHunkBytes / 5, 0};
  const std::string hunksNote = "\n(The diff hunks are left out to keep this request short.)\n";
  std::vector<std::string> pieces;
  for (const std::size_t budget : kHunkBudgets) {
    pieces.clear();
    std::size_t size = head.size() + unlisted.size();
    for (std::size_t i = 0; i < listed; ++i) {
      pieces.push_back(commentPiece(i + 1, review.comments[i], budget));
      size += pieces.back().size();
    }
    const std::string_view note =
        budget == 0 && listed > 0 ? std::string_view(hunksNote) : std::string_view();
    if (size + note.size() <= kMaxReviewIntentBytes) {
      out.text = head;
      for (const auto& p : pieces) out.text += p;
      out.text += unlisted;
      out.text += note;
      return out;
    }
  }

  // Without hunks it is still too long: as many whole comments as fit, in
  // order, and room for the line that counts the rest.
  constexpr std::size_t kCountRoom = 80;
  out.text = head;
  std::size_t shown = 0;
  while (shown < pieces.size() &&
         out.text.size() + pieces[shown].size() + hunksNote.size() + kCountRoom <=
             kMaxReviewIntentBytes) {
    out.text += pieces[shown++];
  }
  out.text += fmt::format("\n({} left out to keep this request short.)\n",
                          plural(review.comments.size() - shown, "more comment", "more comments"));
  out.text += hunksNote;
  // Only a heading far beyond any login's length gets here too long.
  if (out.text.size() > kMaxReviewIntentBytes) {
    out.text = cutText(out.text, kMaxReviewIntentBytes - std::string_view("…").size());
  }
  return out;
}

}  // namespace tolvo
