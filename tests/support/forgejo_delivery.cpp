/*
 * Builds and sends fake Forgejo or Gitea webhook deliveries for tests: JSON payloads for issue
 * comments, pull requests, reviews and issues, an HMAC-SHA256 signature of the raw payload, and a
 * POST request carrying them with event headers. forgejoDeliveryRequest picks the header prefix
 * and body encoding from the ForgejoDelivery, and sendForgejoDelivery posts to the base URL's
 * /forgejo/webhook path. Ids are fixed or derived from the number: 100 plus an issue number, 200
 * plus a pull request number.
 */
#include "support/forgejo_delivery.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace tolvo::testing {
namespace {

using platform::Json;

// Form encoding written out here rather than taken from the program, so
// that the test does not share the program's view of it.
std::string formEscape(std::string_view text) {
  // Unreserved characters pass through, a space becomes +, and every other byte becomes %XX in
  // upper case: "a b&c" gives "a+b%26c".
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading each byte as unsigned char keeps c >> 4 in 0..15 for bytes above 127.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Json repository(const std::string& fullName) {
  // The name is what follows the first slash, or the whole string when there is none: "o/r" gives
  // "r".
  const auto slash = fullName.find('/');
  return Json{{"id", 1},
              {"name", fullName.substr(slash == std::string::npos ? 0 : slash + 1)},
              {"full_name", fullName},
              {"private", false}};
}

Json user(const std::string& login) { return Json{{"id", 3}, {"login", login}}; }

}  // namespace

std::string forgeSignature(std::string_view secret, std::string_view json) {
  // The buffer fits any digest, and length reports how many bytes were written: 32 for SHA-256, so
  // 64 hex characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(json.data()), json.size(), mac.data(),
           &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

platform::HttpRequest forgejoDeliveryRequest(const std::string& url, const ForgejoDelivery& d,
                                             std::string_view secret) {
  const std::string prefix =
      d.headers == ForgejoDelivery::Headers::Forgejo ? "X-Forgejo-" : "X-Gitea-";
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  if (d.encoding == ForgejoDelivery::Encoding::Json) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = d.payload;
  } else {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The whole payload becomes one form field named payload.
    req.body = "payload=" + formEscape(d.payload);
  }
  // An empty event or id leaves out its header.
  if (!d.event.empty()) req.headers.emplace_back(prefix + "Event-Type", d.event);
  if (!d.id.empty()) req.headers.emplace_back(prefix + "Delivery", d.id);
  // A given signature overrides the computed one, and an empty one drops the header; the computed
  // one is over d.payload even when the body is form-encoded.
  const std::string signature = d.signature ? *d.signature : forgeSignature(secret, d.payload);
  if (!signature.empty()) req.headers.emplace_back(prefix + "Signature", signature);
  return req;
}

platform::Result<platform::HttpResponse> sendForgejoDelivery(const std::string& baseURL,
                                                             const ForgejoDelivery& d,
                                                             std::string_view secret) {
  return platform::httpSend(forgejoDeliveryRequest(baseURL + "/forgejo/webhook", d, secret));
}

std::string issueCommentPayload(const std::string& repo, std::int64_t issue,
                                const std::string& title, const std::string& commenter,
                                const std::string& body, const std::string& action) {
  // The sender is the commenter, the comment id is 555, and is_pull is false.
  Json doc{{"action", action},
           {"issue",
            {{"id", 100 + issue},
             {"number", issue},
             {"title", title},
             {"body", ""},
             {"user", user("reporter")},
             {"labels", Json::array()},
             {"state", "open"}}},
           {"comment", {{"id", 555}, {"body", body}, {"user", user(commenter)}}},
           {"repository", repository(repo)},
           {"sender", user(commenter)},
           {"is_pull", false}};
  return platform::dump(doc);
}

std::string pullRequestPayload(const std::string& repo, std::int64_t number, bool merged,
                               const std::string& sender, const std::string& action) {
  // state is "closed" only for the action "closed"; the title is "PR " plus the number.
  Json doc{{"action", action},
           {"number", number},
           {"pull_request",
            {{"id", 200 + number},
             {"number", number},
             {"title", "PR " + std::to_string(number)},
             {"state", action == "closed" ? "closed" : "open"},
             {"merged", merged}}},
           {"repository", repository(repo)},
           {"sender", user(sender)}};
  return platform::dump(doc);
}

std::string reviewPayload(const std::string& repo, std::int64_t number, const std::string& type,
                          const std::string& reviewer, const std::string& summary,
                          const std::string& action) {
  // The pull request's author is always tolvo-slot-1, and the review carries `type` and the
  // summary as its content.
  Json doc{{"action", action},
           {"number", number},
           {"pull_request",
            {{"id", 200 + number},
             {"number", number},
             {"title", "PR " + std::to_string(number)},
             {"state", "open"},
             {"merged", false},
             {"user", user("tolvo-slot-1")}}},
           {"repository", repository(repo)},
           {"sender", user(reviewer)},
           {"review", {{"type", type}, {"content", summary}}}};
  return platform::dump(doc);
}

std::string issuePayload(const std::string& action, const IssueFields& issue,
                         const std::string& sender) {
  Json labels = Json::array();
  // Every label gets id 9, and each assignee gets the same fixed user id.
  for (const auto& name : issue.labels) labels.push_back({{"id", 9}, {"name", name}});
  Json assignees = Json::array();
  for (const auto& login : issue.assignees) assignees.push_back(user(login));
  // The issue's state is "open" whatever the action.
  Json doc{{"action", action},
           {"number", issue.number},
           {"issue",
            {{"id", 100 + issue.number},
             {"number", issue.number},
             {"title", issue.title},
             {"body", issue.body},
             {"labels", labels},
             {"assignees", assignees},
             {"state", "open"}}},
           {"repository", repository(issue.repo)},
           {"sender", user(sender)}};
  return platform::dump(doc);
}

}  // namespace tolvo::testing
