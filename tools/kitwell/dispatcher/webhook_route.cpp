// POST /forgejo/webhook: the forge's own signed deliveries, answered as the
// forge expects (2xx for anything it need not send again) and handed to the
// same paths as relayed events, with their origin; and the submitted reviews
// that only this route receives.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/review_request.hpp"

#include "platform/quote.hpp"

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;
using platform::MutexLock;

HttpAnswer Dispatcher::handleForgejoWebhook(const HttpServerRequest& req) {
  const WebhookDelivery d = webhook_->read(req);
  using Kind = WebhookDelivery::Kind;
  switch (d.kind) {
    case Kind::BadSignature:
      // Neither the body nor the headers: nothing of an unsigned request is
      // worth a line, and the signature must not be handed to a log reader.
      logf("dispatcher: webhook: invalid signature from {}, delivery refused", req.remoteAddr);
      return HttpAnswer::text(401, "invalid signature");
    case Kind::Repeated:
      logf("dispatcher: webhook: delivery {} already handled, not acted on again",
           platform::quote(d.deliveryID));
      return HttpAnswer::empty(200);
    case Kind::Ignored:
      logf("dispatcher: webhook: ignoring {} delivery {}: {}", platform::quote(d.eventType),
           platform::quote(d.deliveryID), d.reason);
      return HttpAnswer::empty(200);
    case Kind::Malformed:
      logf("dispatcher: webhook: malformed {} delivery {}: {}", platform::quote(d.eventType),
           platform::quote(d.deliveryID), d.reason);
      return HttpAnswer::text(400, "invalid payload: " + d.reason);
    case Kind::Comment:
    case Kind::PullRequestClosed:
      return answerFor(handleEvent(d.evt, EventOrigin::SignedWebhook));
    case Kind::Review:
      logf("dispatcher: webhook: {} on PR#{} repo={} by user={}", d.eventType, d.evt.issue,
           platform::quote(d.evt.repo), platform::quote(d.evt.user));
      return answerFor(handleReview(d.evt, d.eventType));
    case Kind::Trigger:
      logf("dispatcher: webhook: {} on issue={} repo={} by user={}", d.eventType, d.evt.issue,
           platform::quote(d.evt.repo), platform::quote(d.evt.user));
      return answerFor(handleTrigger(d.evt, d.intent, d.agentKind));
  }
  return HttpAnswer::empty(200);
}

Dispatcher::Handled Dispatcher::handleReview(const WakeupEvent& evt, std::string_view eventType) {
  if (!serves(evt)) return Handled::Done;
  bool onIt = false;
  if (pulls_ && !fromIgnoredCommenter(evt)) {
    MutexLock lock(mu_);
    for (const auto& [name, s] : table_.slots()) {
      // Assigned through its pull request, a slot no longer keeps it as
      // opened: it is then the one busy with it.
      onIt = onIt || s.openedPR == evt.issue ||
             (s.status == SlotStatus::Busy && s.assignedRepo == evt.repo &&
              s.assignedIssue == evt.issue);
    }
  }
  if (!onIt) return handleIssueComment(evt);

  // Asked without the lock: the forge may be slow.
  auto review = [&]() -> Result<ReviewRequest> {
    auto reviews = pulls_->reviews(evt.repo, evt.issue);
    if (!reviews) return std::unexpected(platform::wrap("listing reviews", reviews.error()));
    auto id = announcedReview(*reviews, evt.user, evt.comment);
    if (!id) return platform::failf("no submitted review by {}", platform::quote(evt.user));
    auto comments = pulls_->reviewComments(evt.repo, evt.issue, *id);
    if (!comments) {
      return std::unexpected(
          platform::wrap(fmt::format("reading the comments of review {}", *id), comments.error()));
    }
    ReviewRequest r{.pullRequest = evt.issue,
                    .reviewer = evt.user,
                    .verdict = std::string(reviewVerdict(eventType)),
                    .summary = evt.comment,
                    .comments = {}};
    // Replies by others can join a review's threads later; only the
    // reviewer's own comments are theirs to ask with.
    for (auto& c : *comments) {
      if (c.user == evt.user) r.comments.push_back(std::move(c));
    }
    return r;
  }();
  if (!review) {
    logf("dispatcher: review on PR#{} repo={} by user={}: {}; its summary is read as a comment",
         evt.issue, evt.repo, platform::quote(evt.user), review.error().message());
    return handleIssueComment(evt);
  }
  // A stop in the summary is a stop, however many comments come with it.
  if (commandIn(evt.comment).stop) return handleIssueComment(evt);
  const std::string word = askingWord(*review, triggerWords_);
  if (word.empty()) return Handled::Done;
  const ReviewIntent intent = reviewIntent(*review);
  if (!mayAsk(evt)) {
    finishUntaken(evt, intent.text, false, "", "refused");
    return Handled::Done;
  }
  logf("dispatcher: review on PR#{} repo={} by user={}: a request with {} comments", evt.issue,
       evt.repo, platform::quote(evt.user), review->comments.size());
  return dispatchRequest(intent.text, evt, Repeat::FollowUp, word, intent.heading);
}

}  // namespace tolvo
