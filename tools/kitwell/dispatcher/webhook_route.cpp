// POST /forgejo/webhook: the forge's own signed deliveries, answered as the
// forge expects (2xx for anything it need not send again) and handed to the
// same paths as relayed events, with their origin.
#include "dispatcher/dispatcher.hpp"

#include "platform/quote.hpp"

namespace tolvo {

using platform::HttpAnswer;
using platform::HttpServerRequest;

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
    case Kind::Trigger:
      logf("dispatcher: webhook: {} on issue={} repo={} by user={}", d.eventType, d.evt.issue,
           platform::quote(d.evt.repo), platform::quote(d.evt.user));
      return answerFor(handleTrigger(d.evt, d.intent, d.agentKind));
  }
  return HttpAnswer::empty(200);
}

}  // namespace tolvo
