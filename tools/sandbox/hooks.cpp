#include "hooks.hpp"

#include "relay.hpp"

#include "platform/url.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace tolvo::sandbox {

using platform::fail;
using platform::failf;
using platform::Result;
using platform::Status;

namespace {

// The hook types Forgejo's API creates; only the first two sign and send
// the plain payload, which is all the stand-in delivers.
constexpr std::array<std::string_view, 2> kDeliveredTypes = {"forgejo", "gitea"};

// Compact output (indent -1) that keeps non-ASCII as UTF-8; invalid UTF-8 in a string becomes a
// replacement character instead of throwing, so a stray byte in a comment body cannot abort a
// response.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses without exceptions: malformed JSON comes back discarded and is turned into the same error
// as valid JSON that is not an object, such as an array or a number.
Result<nlohmann::json> parseObject(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return fail("body must be a JSON object");
  return value;
}

// The members of "config", "events" and "active" that both a create and an
// edit may carry, applied to `hook` (which the caller throws away on error).
Status applySettings(const nlohmann::json& object, Hook& hook) {
  // A null "config", "events" or "active" counts as absent, so an edit sending null keeps the
  // current value.
  if (auto config = object.find("config"); config != object.end() && !config->is_null()) {
    if (!config->is_object()) return fail("\"config\" must be an object of strings");
    // Every value must be a string even for keys that are then ignored; only url, content_type and
    // secret are stored.
    for (const auto& [key, value] : config->items()) {
      if (!value.is_string()) return failf("config option {:?} must be a string", key);
      const auto& text = value.get_ref<const std::string&>();
      if (key == "url") {
        if (!parseHttpURL(text)) return fail("config option \"url\" must be an http or https URL");
        hook.url = text;
      } else if (key == "content_type") {
        if (text != "json" && text != "form") return fail("Invalid content type");
        hook.contentType = text;
      } else if (key == "secret") {
        hook.secret = text;
      }
    }
  }
  if (auto events = object.find("events"); events != object.end() && !events->is_null()) {
    if (!events->is_array()) return fail("\"events\" must be a list of strings");
    std::vector<std::string> names;
    for (const auto& e : *events) {
      if (!e.is_string()) return fail("\"events\" must be a list of strings");
      names.push_back(e.get<std::string>());
    }
    // The list replaces the old one whole, and duplicates are kept; an empty list is accepted here
    // and only parseHookCreate turns it into "push".
    hook.events = std::move(names);
  }
  if (auto active = object.find("active"); active != object.end() && !active->is_null()) {
    if (!active->is_boolean()) return fail("\"active\" must be true or false");
    hook.active = active->get<bool>();
  }
  return {};
}

// An exact, case-sensitive match against the hook's event names.
bool subscribes(const Hook& hook, std::string_view event) {
  return std::ranges::find(hook.events, event) != hook.events.end();
}

}  // namespace

std::optional<HooksPath> parseHooksPath(std::string_view path) {
  auto repo = parseRepoPath(path);
  if (!repo) return std::nullopt;
  // A bare "hooks" means the collection and is marked by id 0; HookStore::add starts ids at 1, so
  // 0 never names a stored hook.
  if (repo->rest == "hooks") return HooksPath{repo->repo, 0};
  constexpr std::string_view kHooks = "hooks/";
  if (!repo->rest.starts_with(kHooks)) return std::nullopt;
  auto id = parsePositive(repo->rest.substr(kHooks.size()));
  if (!id) return std::nullopt;
  return HooksPath{repo->repo, *id};
}

std::optional<IssueRef> parseIssuePath(std::string_view path) {
  auto repo = parseRepoPath(path);
  constexpr std::string_view kIssues = "issues/";
  if (!repo || !repo->rest.starts_with(kIssues)) return std::nullopt;
  auto number = parsePositive(repo->rest.substr(kIssues.size()));
  if (!number) return std::nullopt;
  return IssueRef{repo->repo, *number};
}

std::string hookJSON(const Hook& hook) {
  nlohmann::ordered_json out;
  out["id"] = hook.id;
  out["type"] = hook.type;
  // Always empty strings, so the answer has the members a Forgejo client expects; the secret is
  // never written here.
  out["branch_filter"] = "";
  out["config"] = {{"content_type", hook.contentType}, {"url", hook.url}};
  out["events"] = hook.events;
  out["authorization_header"] = "";
  out["active"] = hook.active;
  out["updated_at"] = hook.updatedAt;
  out["created_at"] = hook.createdAt;
  return dump(out);
}

Result<Hook> parseHookCreate(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  Hook hook;
  auto type = object->find("type");
  // Checked before config, so a body lacking both reports the type; a type outside kDeliveredTypes
  // is refused rather than stored and never delivered.
  if (type == object->end() || !type->is_string()) return fail("\"type\" is required");
  hook.type = type->get<std::string>();
  if (std::ranges::find(kDeliveredTypes, hook.type) == kDeliveredTypes.end()) {
    return failf("Invalid hook type {:?}", hook.type);
  }
  auto config = object->find("config");
  if (config == object->end() || !config->is_object()) return fail("\"config\" is required");
  // Presence only; applySettings then checks that url parses and content_type is "json" or "form".
  for (const char* required : {"url", "content_type"}) {
    if (!config->contains(required)) return failf("Missing config option: {}", required);
  }
  if (auto applied = applySettings(*object, hook); !applied) return fail(applied.error());
  // Missing "events" or an explicit [] both end up as {"push"}; "active" left out keeps Hook's
  // default of false.
  if (hook.events.empty()) hook.events = {"push"};
  return hook;
}

Status applyHookEdit(std::string_view body, Hook& hook) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  // Edits go to a copy so that a later invalid member, say a bad "active" after a good "url",
  // leaves the stored hook untouched.
  Hook edited = hook;
  if (auto applied = applySettings(*object, edited); !applied) return applied;
  hook = std::move(edited);
  return {};
}

Hook HookStore::add(const std::string& repo, Hook settings) {
  settings.repo = repo;
  // Creation and update times start equal; the clock is read before taking the lock, and only the
  // id needs the lock.
  settings.createdAt = settings.updatedAt = nowRFC3339();
  platform::MutexLock lock(mu_);
  // Ids count up across all repositories, so two repositories never share one.
  settings.id = nextId_++;
  hooks_[repo].push_back(settings);
  return settings;
}

std::vector<Hook> HookStore::list(const std::string& repo) const {
  platform::MutexLock lock(mu_);
  auto it = hooks_.find(repo);
  return it == hooks_.end() ? std::vector<Hook>() : it->second;
}

std::optional<Hook> HookStore::find(const std::string& repo, std::int64_t id) const {
  // Scans the copy list returned, so the lock is held only while copying.
  for (auto& hook : list(repo)) {
    if (hook.id == id) return hook;
  }
  return std::nullopt;
}

std::optional<Result<Hook>> HookStore::edit(const std::string& repo, std::int64_t id,
                                            std::string_view body) {
  // Taken before the lock and applied only when the edit succeeds, so a refused edit leaves
  // updatedAt alone.
  auto updatedAt = nowRFC3339();
  platform::MutexLock lock(mu_);
  auto it = hooks_.find(repo);
  if (it == hooks_.end()) return std::nullopt;
  auto hook = std::ranges::find(it->second, id, &Hook::id);
  if (hook == it->second.end()) return std::nullopt;
  // Applied in place under the lock; applyHookEdit leaves *hook unchanged on error, so no partial
  // edit is ever stored.
  if (auto applied = applyHookEdit(body, *hook); !applied) {
    return Result<Hook>(std::unexpected(applied.error()));
  }
  hook->updatedAt = std::move(updatedAt);
  return Result<Hook>(*hook);
}

std::vector<Hook> HookStore::receiving(const std::string& repo, std::string_view event) const {
  std::vector<Hook> out;
  for (auto& hook : list(repo)) {
    // Moving is harmless because list returned copies, not the stored hooks.
    if (hook.active && subscribes(hook, event)) out.push_back(std::move(hook));
  }
  return out;
}

std::string webhookSignature(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty secret still yields a digest, keyed with the empty key; length comes back as 32 bytes
  // for SHA-256, giving 64 hex characters.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string newDeliveryID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Uniqueness is all a delivery id needs; the time is unique enough here.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Repeats the eight low-to-high bytes of the clock count twice to fill all sixteen.
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups of a UUID.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string issueCommentPayload(const Comment& comment, std::string_view issueTitle) {
  const auto& repo = comment.where.repo;
  const auto slash = repo.find('/');
  nlohmann::ordered_json user = {{"login", comment.login}, {"username", comment.login}};
  nlohmann::ordered_json out;
  out["action"] = "created";
  out["issue"] = {{"number", comment.where.issue},
                  {"title", issueTitle},
                  {"body", ""},
                  {"state", "open"},
                  {"labels", nlohmann::json::array()},
                  {"assignees", nlohmann::json::array()}};
  out["comment"] = {{"id", comment.id},
                    {"body", comment.body},
                    {"user", user},
                    {"created_at", comment.createdAt}};
  // For "alice/tools", name is "tools" and owner "alice"; validRepo on the relay side requires
  // exactly this one slash.
  out["repository"] = {{"name", repo.substr(slash + 1)},
                       {"full_name", repo},
                       {"owner", {{"login", repo.substr(0, slash)}}}};
  out["sender"] = user;
  out["is_pull"] = false;
  return dump(out);
}

platform::HttpRequest webhookRequest(const Hook& hook, std::string_view event,
                                     const std::string& payload, const std::string& deliveryID) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = hook.url;
  const bool form = hook.contentType == "form";
  // Form hooks get the JSON URL-escaped in a "payload" field; the signature below is still
  // computed over the raw JSON, not the body sent.
  request.body = form ? "payload=" + platform::queryEscape(payload) : payload;
  request.headers = {
      {"Content-Type", form ? "application/x-www-form-urlencoded" : "application/json"},
      {"X-Forgejo-Delivery", deliveryID},
      {"X-Forgejo-Event", std::string(event)},
      {"X-Forgejo-Event-Type", std::string(event)},
      {"X-Forgejo-Signature", webhookSignature(hook.secret, payload)},
  };
  return request;
}

bool loopbackHost(std::string_view url) {
  auto parsed = parseHttpURL(url);
  if (!parsed) return false;
  const auto& host = parsed->host;
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 2;  // "127" and the one after its dot
  for (std::size_t i = 4; i < host.size(); ++i) {
    if (host[i] == '.') {
      if (host[i - 1] == '.') return false;
      ++parts;
    } else if (host[i] < '0' || host[i] > '9') {
      return false;
    }
  }
  return parts == 4 && !host.ends_with('.');
}

}  // namespace tolvo::sandbox
