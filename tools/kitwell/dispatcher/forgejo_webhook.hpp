// Deliveries of the forge's own webhooks: the signature over each, the
// delivery ids already acted on, and what each event means to the
// dispatcher. Forgejo signs a delivery with the HMAC-SHA256 of its raw JSON
// body under the hook's secret; Gitea names the same headers X-Gitea-*.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "platform/http_server.hpp"
#include "platform/mutex.hpp"

#include <cstddef>
#include <deque>
#include <set>
#include <string>

namespace tolvo {

// What turns an issue into a work request without a comment; empty: off.
struct WebhookTriggers {
  std::string label;     // the issue carries this label
  std::string assignee;  // the issue is assigned to this login
  // The kind of agent each asks for.
  std::string labelKind{kDefaultAgentKind};
  std::string assigneeKind{kDefaultAgentKind};
};

// One delivery, read.
struct WebhookDelivery {
  enum class Kind {
    BadSignature,       // missing or wrong: answer 401, do nothing
    Repeated,           // a delivery id seen among the last ones: answer 200, do nothing
    Ignored,            // signed, but nothing to do (reason says why): answer 200
    Malformed,          // signed, but not the JSON its event promises: answer 400
    Comment,            // evt is an issue_comment event
    PullRequestClosed,  // evt is a pull_request_closed event, status "merged" or "closed"
    Trigger,            // a label or assignee trigger: evt names the issue, intent the work
    // A review submitted on a pull request: evt is the issue_comment event
    // its summary would be (evt.user the reviewer); the review itself is the
    // forge's to tell.
    Review,
  };
  Kind kind = Kind::Ignored;
  WakeupEvent evt{};
  // Trigger: the title, a blank line and its body; evt.user is the
  // login that labelled or assigned it.
  std::string intent{};
  std::string agentKind{};   // Trigger: the kind of agent it asks for
  std::string reason{};      // Ignored, Malformed: for the log line
  std::string eventType{};   // as the headers named it
  std::string deliveryID{};  // as the headers named it, empty when none
};

// Thread-safe.
class ForgejoWebhook {
 public:
  // How many delivery ids are remembered to refuse a redelivery.
  static constexpr std::size_t kRememberedDeliveries = 1000;

  ForgejoWebhook(std::string secret, WebhookTriggers triggers);

  // Checks the signature, then reads the event. A delivery id is remembered
  // only once its signature has been checked.
  WebhookDelivery read(const platform::HttpServerRequest& req) EXCLUDES(mu_);

  const WebhookTriggers& triggers() const { return triggers_; }

 private:
  const std::string secret_;
  const WebhookTriggers triggers_;
  platform::Mutex mu_;
  std::deque<std::string> seenOrder_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> seen_ GUARDED_BY(mu_);
};

}  // namespace tolvo
