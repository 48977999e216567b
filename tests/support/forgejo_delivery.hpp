// Webhook deliveries as the forge sends them: signed with the hook's secret
// by OpenSSL's HMAC (not the program's own, so a fault in either shows), as
// JSON or as a form, under Forgejo's or Gitea's header names; and payloads
// shaped like the forge's, with only the members the dispatcher reads and a
// few it does not.
//
//   ForgejoDelivery d{.event = "issue_comment",
//                     .payload = issueCommentPayload("marrick/tolvo", 7, "Bug", "alice",
//                                                    "/claude fix it")};
//   auto r = sendForgejoDelivery(dispatcherURL, d, "hook-secret");
#pragma once

#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::testing {

// The lower-case hex HMAC-SHA256 of `json` under `secret`, as the forge
// writes it in its signature header.
std::string forgeSignature(std::string_view secret, std::string_view json);

struct ForgejoDelivery {
  enum class Encoding { Json, Form };
  enum class Headers { Forgejo, Gitea };

  std::string event{};    // the event type header
  std::string payload{};  // the JSON the forge signs
  std::string id{};       // the delivery id header; none when empty
  Encoding encoding = Encoding::Json;
  Headers headers = Headers::Forgejo;  // X-Forgejo-* or X-Gitea-* only
  // Sent in place of the right signature; an empty one sends no signature
  // header at all.
  std::optional<std::string> signature{};
};

// The body and headers of the delivery, signed with `secret`.
platform::HttpRequest forgejoDeliveryRequest(const std::string& url, const ForgejoDelivery& d,
                                             std::string_view secret);

// POSTs the delivery to `baseURL` + "/forgejo/webhook".
platform::Result<platform::HttpResponse> sendForgejoDelivery(const std::string& baseURL,
                                                             const ForgejoDelivery& d,
                                                             std::string_view secret);

// A comment on an issue (issue_comment) or on a pull request
// (pull_request_comment, the same shape).
std::string issueCommentPayload(const std::string& repo, std::int64_t issue,
                                const std::string& title, const std::string& commenter,
                                const std::string& body, const std::string& action = "created");

// A pull request event; "closed" with merged or not.
std::string pullRequestPayload(const std::string& repo, std::int64_t number, bool merged,
                               const std::string& sender, const std::string& action = "closed");

// A submitted review (pull_request_review_approved, _rejected or _comment,
// action "reviewed"): the pull request event with the reviewer as sender
// and, in "review", the event type and the summary alone.
std::string reviewPayload(const std::string& repo, std::int64_t number, const std::string& type,
                          const std::string& reviewer, const std::string& summary,
                          const std::string& action = "reviewed");

// An issue event (issue_label, issue_assign) with the issue's current labels
// and assignees.
struct IssueFields {
  std::string repo = "marrick/tolvo";
  std::int64_t number = 0;
  std::string title{};
  std::string body{};
  std::vector<std::string> labels{};
  std::vector<std::string> assignees{};
};
std::string issuePayload(const std::string& action, const IssueFields& issue,
                         const std::string& sender);

}  // namespace tolvo::testing
