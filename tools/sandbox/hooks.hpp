// The forge stand-in's webhooks: the hooks API of a repository and the
// signed deliveries Forgejo makes to them.
//
// A hook's secret lives in memory only: the API never shows it and no log
// line names it. Deliveries are signed with libcrypto's HMAC, not with
// tolvo's own, so a test that lets the dispatcher check a delivery checks
// one implementation against the other.
#pragma once

#include "forge.hpp"

#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/mutex.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::sandbox {

// "/api/v1/repos/{owner}/{repo}/hooks" (id 0) or ".../hooks/{id}".
struct HooksPath {
  std::string repo;
  std::int64_t id = 0;
};
std::optional<HooksPath> parseHooksPath(std::string_view path);

// "/api/v1/repos/{owner}/{repo}/issues/{n}".
std::optional<IssueRef> parseIssuePath(std::string_view path);

// Members default to empty, so a caller names only what it sets.
struct Hook {
  std::int64_t id = 0;
  std::string repo{};
  std::string type{};
  std::string url{};
  std::string contentType{};  // "json" or "form"
  std::string secret{};
  std::vector<std::string> events{};
  bool active = false;
  std::string createdAt{};  // RFC 3339, UTC
  std::string updatedAt{};
};

// A hook as the API shows it: everything but the secret.
std::string hookJSON(const Hook& hook);

// The settings of a new hook from the body of a create request, with the
// defaults Forgejo gives what the body leaves out (no events: "push";
// inactive). The error text is meant for a 422 answer.
platform::Result<Hook> parseHookCreate(std::string_view body);

// Applies the body of an edit request: only the members it names change.
// On an error the hook is left as it was.
platform::Status applyHookEdit(std::string_view body, Hook& hook);

// The hooks of every repository, thread-safe.
class HookStore {
 public:
  // Gives `settings` its id and times and keeps it under `repo`.
  Hook add(const std::string& repo, Hook settings);
  std::vector<Hook> list(const std::string& repo) const;
  std::optional<Hook> find(const std::string& repo, std::int64_t id) const;
  // Nothing when there is no such hook; else the edited hook or why the edit
  // was refused.
  std::optional<platform::Result<Hook>> edit(const std::string& repo, std::int64_t id,
                                             std::string_view body);
  // The active hooks of `repo` that subscribe to `event`.
  std::vector<Hook> receiving(const std::string& repo, std::string_view event) const;

 private:
  mutable platform::Mutex mu_;
  std::int64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<std::string, std::vector<Hook>> hooks_ GUARDED_BY(mu_);
};

// The lower-case hex HMAC-SHA256 of `body` under `secret`, as
// X-Forgejo-Signature carries it.
std::string webhookSignature(std::string_view secret, std::string_view body);

// A fresh random delivery id in UUID form.
std::string newDeliveryID();

// The issue_comment payload of a newly created comment.
std::string issueCommentPayload(const Comment& comment, std::string_view issueTitle);

// The request Forgejo sends to `hook` for one event: the JSON payload as the
// body, or for a "form" hook in the form field "payload"; the signature
// covers the JSON either way. The URL is the hook's own.
platform::HttpRequest webhookRequest(const Hook& hook, std::string_view event,
                                     const std::string& payload, const std::string& deliveryID);

// Whether `url` names a host on this machine (127.0.0.0/8, localhost, [::1]).
bool loopbackHost(std::string_view url);

}  // namespace tolvo::sandbox
