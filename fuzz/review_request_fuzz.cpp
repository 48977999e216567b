// A submitted review as the forge tells it: the list of reviews and a
// review's comments (JSON that a forge, or whoever stands in for it,
// chooses), and the request text made of them. Input: the JSON answer to
// both questions, NUL, the summary, NUL, then per comment its path, line,
// hunk and text, each NUL-terminated.
#include "dispatcher/access.hpp"
#include "dispatcher/review_request.hpp"
#include "fuzz_input.hpp"

#include <memory>

namespace {

// Answers every request with the same body.
class OneAnswer final : public tolvo::platform::HttpClient {
 public:
  explicit OneAnswer(std::string body) : body_(std::move(body)) {}
  tolvo::platform::Result<tolvo::platform::HttpResponse> send(
      const tolvo::platform::HttpRequest& req) override {
    return tolvo::platform::HttpResponse{200, {}, body_, req.url};
  }

 private:
  std::string body_;
};

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  auto fields = fuzz::splitFields(fuzz::asText(data, size), 3);

  ForgejoPullRequests pulls(ForgejoClient::atBaseURL(
      "http://forge.invalid", "tok", std::make_shared<OneAnswer>(std::string(fields[0]))));
  if (auto reviews = pulls.reviews("o/r", 12)) {
    if (auto id = announcedReview(*reviews, "alice", fields[1]); id && *id < 1) {
      fuzz::violated("a review without an id");
    }
  }
  ReviewRequest review{.pullRequest = 12,
                       .reviewer = "alice",
                       .verdict = "commented",
                       .summary = std::string(fields[1])};
  if (auto comments = pulls.reviewComments("o/r", 12, 1)) {
    for (const auto& c : *comments) {
      if (c.line < 0 || c.oldLine < 0 || (c.line > 0 && c.oldLine > 0)) {
        fuzz::violated("a comment on two lines at once");
      }
    }
    review.comments = std::move(*comments);
  }

  // Comments of the fuzzer's own making, past the list's length if it likes.
  std::string_view rest = fields[2];
  while (!rest.empty()) {
    auto parts = fuzz::splitFields(rest, 5);
    review.comments.push_back({.path = std::string(parts[0]),
                               .line = static_cast<std::int64_t>(parts[1].size()),
                               .diffHunk = std::string(parts[2]),
                               .body = std::string(parts[3])});
    rest = parts[4];
  }
  (void)askingWord(review, {"claude", "qwen"});
  const ReviewIntent intent = reviewIntent(review);
  if (intent.text.size() > kMaxReviewIntentBytes) fuzz::violated("an intent past its limit");
  if (intent.text.size() < kMaxReviewIntentBytes / 2 && !intent.text.starts_with(intent.heading)) {
    fuzz::violated("an intent without its heading");
  }
  return 0;
}
