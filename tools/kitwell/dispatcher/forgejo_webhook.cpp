#include "dispatcher/forgejo_webhook.hpp"

#include "platform/hmac.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace tolvo {

using platform::HttpServerRequest;
using platform::Json;
using Kind = WebhookDelivery::Kind;

namespace {

// Forgejo sends both spellings of every header; older Gitea only its own.
std::string forgeHeader(const HttpServerRequest& req, std::string_view forgejo,
                        std::string_view gitea) {
  std::string value = req.header(forgejo);
  return value.empty() ? req.header(gitea) : value;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType) {
  std::string type(platform::trimSpace(contentType.substr(0, contentType.find(';'))));
  std::ranges::transform(type, type.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return type;
}

// The JSON text the forge signed: the body itself, or the form's payload
// field. Nothing for any other encoding, since there is nothing whose
// signature could be checked.
std::optional<std::string> signedText(const HttpServerRequest& req) {
  const std::string type = mediaType(req.header("Content-Type"));
  if (type == "application/json") return req.body;
  if (type == "application/x-www-form-urlencoded") return platform::formValue(req.body, "payload");
  return std::nullopt;
}

WebhookDelivery ignored(WebhookDelivery d, std::string reason) {
  d.kind = Kind::Ignored;
  d.reason = std::move(reason);
  return d;
}

WebhookDelivery malformed(WebhookDelivery d, std::string reason) {
  d.kind = Kind::Malformed;
  d.reason = std::move(reason);
  return d;
}

// The parts of a payload every mapped event names: the repository, the
// issue or pull request, and who acted.
struct Subject {
  std::string repo;
  std::int64_t number = 0;
  std::string title;
  std::string body;
  const Json* issue = nullptr;  // the "issue" object, when the event has one
};

// Reads repository.full_name and the number, title and body of the object
// `member` ("issue" or "pull_request"). A member of the wrong type, or a
// mapped event without a repository or a positive number, is an error.
platform::Result<Subject> readSubject(const Json& doc, std::string_view member,
                                      std::int64_t fallbackNumber = 0) {
  platform::MemberReader top(doc);
  Subject s;
  const Json* repository = top.object("repository");
  const Json* item = top.object(member);
  if (!top.ok()) return platform::fail(top.error());
  if (repository != nullptr) {
    platform::MemberReader r(*repository);
    s.repo = r.string("full_name");
    if (!r.ok()) return platform::fail(r.error());
  }
  if (item != nullptr) {
    platform::MemberReader r(*item);
    s.number = r.integer("number");
    s.title = r.string("title");
    s.body = r.string("body");
    if (!r.ok()) return platform::fail(r.error());
  }
  if (s.number == 0) s.number = fallbackNumber;
  if (s.repo.empty()) return platform::fail("no repository.full_name");
  if (s.number < 1) return platform::failf("no positive {}.number", member);
  s.issue = item;
  return s;
}

// The delivery as the event it carries: its kind and event name, the
// subject's repository, number and title, and who acted.
WebhookDelivery carrying(WebhookDelivery d, Kind kind, std::string event, const Subject& subject,
                         std::string user) {
  d.kind = kind;
  d.evt.event = std::move(event);
  d.evt.repo = subject.repo;
  d.evt.issue = subject.number;
  d.evt.title = subject.title;
  d.evt.user = std::move(user);
  return d;
}

// The "login" of the object `member` of `parent`; "" when it is missing.
platform::Result<std::string> readLogin(const Json& parent, std::string_view member) {
  auto object = platform::readObject(parent, member);
  if (!object) return platform::fail(object.error());
  if (*object == nullptr) return std::string();
  return platform::readString(**object, "login");
}

// Whether one element of the array `member` of `issue` has `field` equal to
// `wanted`. Every element must be an object with a string there.
platform::Result<bool> listHas(const Json* issue, std::string_view member, std::string_view field,
                               std::string_view wanted) {
  if (issue == nullptr) return false;
  auto list = platform::readArray(*issue, member);
  if (!list) return platform::fail(list.error());
  if (*list == nullptr) return false;
  bool found = false;
  for (const Json& entry : **list) {
    if (!entry.is_object()) return platform::failf("an element of {} is not an object", member);
    auto value = platform::readString(entry, field);
    if (!value) return platform::fail(value.error());
    found = found || *value == wanted;
  }
  return found;
}

WebhookDelivery readComment(WebhookDelivery d, const Json& doc) {
  auto subject = readSubject(doc, "issue");
  if (!subject) return malformed(std::move(d), subject.error().message());
  auto comment = platform::readObject(doc, "comment");
  if (!comment) return malformed(std::move(d), comment.error().message());
  if (*comment == nullptr) return malformed(std::move(d), "no comment");
  auto body = platform::readString(**comment, "body");
  if (!body) return malformed(std::move(d), body.error().message());
  auto login = readLogin(**comment, "user");
  if (!login) return malformed(std::move(d), login.error().message());
  if (login->empty()) return malformed(std::move(d), "no comment.user.login");
  d = carrying(std::move(d), Kind::Comment, std::string(kEventIssueComment), *subject,
               std::move(*login));
  d.evt.comment = std::move(*body);
  return d;
}

WebhookDelivery readPullRequestClosed(WebhookDelivery d, const Json& doc) {
  auto number = platform::readInt(doc, "number");
  if (!number) return malformed(std::move(d), number.error().message());
  auto subject = readSubject(doc, "pull_request", *number);
  if (!subject) return malformed(std::move(d), subject.error().message());
  if (subject->issue == nullptr) return malformed(std::move(d), "no pull_request");
  auto merged = platform::readBool(*subject->issue, "merged");
  if (!merged) return malformed(std::move(d), merged.error().message());
  auto sender = readLogin(doc, "sender");
  if (!sender) return malformed(std::move(d), sender.error().message());
  d = carrying(std::move(d), Kind::PullRequestClosed, std::string(kEventPullRequestClosed),
               *subject, std::move(*sender));
  d.evt.status = *merged ? "merged" : "closed";
  return d;
}

// A submitted review: Forgejo sends the pull request event with the
// reviewer as sender and, in "review", only the summary.
WebhookDelivery readReview(WebhookDelivery d, const Json& doc) {
  auto number = platform::readInt(doc, "number");
  if (!number) return malformed(std::move(d), number.error().message());
  auto subject = readSubject(doc, "pull_request", *number);
  if (!subject) return malformed(std::move(d), subject.error().message());
  auto review = platform::readObject(doc, "review");
  if (!review) return malformed(std::move(d), review.error().message());
  if (*review == nullptr) return malformed(std::move(d), "no review");
  auto content = platform::readString(**review, "content");
  if (!content) return malformed(std::move(d), content.error().message());
  auto sender = readLogin(doc, "sender");
  if (!sender) return malformed(std::move(d), sender.error().message());
  // Both the write-access check and finding the review need the reviewer.
  if (sender->empty()) return malformed(std::move(d), "no sender.login");
  d = carrying(std::move(d), Kind::Review, std::string(kEventIssueComment), *subject,
               std::move(*sender));
  d.evt.comment = std::move(*content);
  return d;
}

// A label or assignee trigger: the issue is wanted when the list `member`
// of the issue holds `wanted` in `field`.
WebhookDelivery readTrigger(WebhookDelivery d, const Json& doc, std::string_view member,
                            std::string_view field, std::string_view wanted) {
  auto subject = readSubject(doc, "issue");
  if (!subject) return malformed(std::move(d), subject.error().message());
  auto has = listHas(subject->issue, member, field, wanted);
  if (!has) return malformed(std::move(d), has.error().message());
  auto sender = readLogin(doc, "sender");
  if (!sender) return malformed(std::move(d), sender.error().message());
  if (!*has) {
    return ignored(std::move(d),
                   fmt::format("issue.{} does not hold {}", member, platform::quote(wanted)));
  }
  // The write-access check needs someone to ask about.
  if (sender->empty()) return malformed(std::move(d), "no sender.login");
  std::string event = d.eventType;
  d = carrying(std::move(d), Kind::Trigger, std::move(event), *subject, std::move(*sender));
  d.intent = std::move(subject->title);
  // A body of blanks alone would only leave a trailing blank paragraph.
  if (auto body = platform::trimSpace(subject->body); !body.empty()) {
    d.intent += "\n\n";
    d.intent += body;
  }
  return d;
}

}  // namespace

ForgejoWebhook::ForgejoWebhook(std::string secret, WebhookTriggers triggers)
    : secret_(std::move(secret)), triggers_(std::move(triggers)) {}

WebhookDelivery ForgejoWebhook::read(const HttpServerRequest& req) {
  WebhookDelivery d;
  d.eventType = forgeHeader(req, "X-Forgejo-Event-Type", "X-Gitea-Event-Type");
  d.deliveryID = forgeHeader(req, "X-Forgejo-Delivery", "X-Gitea-Delivery");

  // An empty secret would make every signature a guessable constant; the
  // flag's reader never gives one, and this refuses it all the same.
  const auto text = signedText(req);
  const std::string signature = forgeHeader(req, "X-Forgejo-Signature", "X-Gitea-Signature");
  if (secret_.empty() || !text || signature.empty() ||
      !platform::secretEquals(signature, platform::hmacSha256Hex(secret_, *text))) {
    d.kind = Kind::BadSignature;
    return d;
  }

  if (!d.deliveryID.empty()) {
    platform::MutexLock lock(mu_);
    if (seen_.contains(d.deliveryID)) {
      d.kind = Kind::Repeated;
      return d;
    }
    seen_.insert(d.deliveryID);
    seenOrder_.push_back(d.deliveryID);
    if (seenOrder_.size() > kRememberedDeliveries) {
      seen_.erase(seenOrder_.front());
      seenOrder_.pop_front();
    }
  }

  const bool comment = d.eventType == "issue_comment" || d.eventType == "pull_request_comment";
  const bool review = d.eventType == "pull_request_review_comment" ||
                      d.eventType == "pull_request_review_approved" ||
                      d.eventType == "pull_request_review_rejected";
  const bool known = comment || review || d.eventType == "pull_request" ||
                     d.eventType == "issue_label" || d.eventType == "issue_assign";
  if (!known) return ignored(std::move(d), "not an event the dispatcher acts on");

  auto doc = platform::parse(*text);
  if (!doc) return malformed(std::move(d), doc.error().message());
  if (!doc->is_object()) return malformed(std::move(d), "the payload is not a JSON object");
  auto action = platform::readString(*doc, "action");
  if (!action) return malformed(std::move(d), action.error().message());
  const std::string actionText = "action " + platform::quote(*action);

  // Older forges announce a review of comments as pull_request_comment,
  // with the review's payload.
  if (review || (d.eventType == "pull_request_comment" && *action == "reviewed")) {
    if (*action != "reviewed") return ignored(std::move(d), actionText);
    return readReview(std::move(d), *doc);
  }
  if (comment) {
    if (*action != "created") return ignored(std::move(d), actionText);
    return readComment(std::move(d), *doc);
  }
  if (d.eventType == "pull_request") {
    if (*action != "closed") return ignored(std::move(d), actionText);
    return readPullRequestClosed(std::move(d), *doc);
  }
  if (d.eventType == "issue_label") {
    if (*action != "label_updated") return ignored(std::move(d), actionText);
    if (triggers_.label.empty()) return ignored(std::move(d), "no --dispatch-label");
    d.agentKind = triggers_.labelKind;
    return readTrigger(std::move(d), *doc, "labels", "name", triggers_.label);
  }
  if (*action != "assigned") return ignored(std::move(d), actionText);
  if (triggers_.assignee.empty()) return ignored(std::move(d), "no --dispatch-assignee");
  d.agentKind = triggers_.assigneeKind;
  return readTrigger(std::move(d), *doc, "assignees", "login", triggers_.assignee);
}

}  // namespace tolvo
