#include "forge/forgejo_client.hpp"

#include <chrono>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::HttpRequest;
using platform::Result;

constexpr std::chrono::seconds kForgejoTimeout{15};

std::string_view withoutTrailingSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string authorization(std::string_view token) { return "token " + std::string(token); }

HttpRequest forgejoRequest(std::string method, std::string url, std::string_view token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", authorization(token)}, {"Accept", "application/json"}};
  return request;
}

Result<ForgejoAnswer> sendWithBody(std::string method, std::string_view baseURL,
                                   std::string_view path, std::string_view token,
                                   std::string_view jsonBody) {
  HttpRequest request = forgejoRequest(std::move(method), forgejoAPIURL(baseURL, path), token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = jsonBody;
  request.timeout = kForgejoTimeout;
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
  return ForgejoAnswer{std::move(response->body), response->status};
}

}  // namespace

std::string forgejoAPIURL(std::string_view baseURL, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string url(withoutTrailingSlashes(baseURL));
  url += "/api/v1/";
  url += path;
  return url;
}

Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path,
                               std::string_view token) {
  HttpRequest request = forgejoRequest("GET", forgejoAPIURL(baseURL, path), token);
  request.timeout = kForgejoTimeout;
  auto response = platform::httpSend(request);
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return failf("Forgejo returned HTTP {}: {}", response->status,
                 platform::trimSpace(response->body));
  }
  return std::move(response->body);
}

Result<ForgejoAnswer> forgejoPost(std::string_view baseURL, std::string_view path,
                                  std::string_view token, std::string_view jsonBody) {
  return sendWithBody("POST", baseURL, path, token, jsonBody);
}

Result<ForgejoAnswer> forgejoPatch(std::string_view baseURL, std::string_view path,
                                   std::string_view token, std::string_view jsonBody) {
  return sendWithBody("PATCH", baseURL, path, token, jsonBody);
}

HttpRequest newPostRequest(std::string_view url, std::string_view token,
                           std::string_view jsonBody) {
  HttpRequest request = forgejoRequest("POST", std::string(url), token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = jsonBody;
  return request;
}

Result<std::int64_t> postCommentTo(std::string_view baseURL, std::string_view repo,
                                   std::int64_t number, std::string_view body,
                                   std::string_view token) {
  auto client = ForgejoClient::atBaseURL(baseURL, std::string(token),
                                         std::make_shared<platform::NetHttpClient>());
  return client->postCommentReadingID(repo, number, body);
}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token)
    : ForgejoClient(std::move(host), std::move(repo), std::move(token),
                    std::make_shared<platform::NetHttpClient>()) {}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token,
                             std::shared_ptr<platform::HttpClient> http)
    : baseURL_("https://" + host),
      host_(std::move(host)),
      repo_(std::move(repo)),
      token_(std::move(token)),
      http_(std::move(http)) {}

ForgejoClient::ForgejoClient(BaseURLTag, std::string baseURL, std::string token,
                             std::shared_ptr<platform::HttpClient> http)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), http_(std::move(http)) {}

std::shared_ptr<ForgejoClient> ForgejoClient::atBaseURL(
    std::string_view baseURL, std::string token, std::shared_ptr<platform::HttpClient> http) {
  return std::shared_ptr<ForgejoClient>(
      new ForgejoClient(BaseURLTag{}, std::string(withoutTrailingSlashes(baseURL)),
                        std::move(token), std::move(http)));
}

std::shared_ptr<ForgejoClient> ForgejoClient::withToken(std::string token) const {
  auto copy = std::shared_ptr<ForgejoClient>(new ForgejoClient(*this));
  copy->token_ = std::move(token);
  return copy;
}

Result<platform::Json> ForgejoClient::get(std::string_view path) const {
  HttpRequest request = forgejoRequest("GET", baseURL_ + "/api/v1/" + std::string(path), token_);
  auto response = http_->send(request);
  if (!response) return fail(response.error());
  if (response->status >= 400) return failf("HTTP {}: {}", response->status, response->body);
  return platform::parse(response->body);
}

Result<platform::HttpResponse> ForgejoClient::sendComment(std::string_view repo,
                                                          std::int64_t number,
                                                          std::string_view body) const {
  // The repository goes into the path as it is: it is "owner/name".
  std::string url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", baseURL_, repo, number);
  platform::OrderedJson payload = {{"body", body}};
  HttpRequest request =
      newPostRequest(url, token_, platform::dump(payload, platform::Escaping::Go));
  auto response = http_->send(request);
  if (!response) return fail(response.error());
  if (response->status >= 300) {
    return failf("Forgejo returned HTTP {}: {}", response->status,
                 platform::trimSpace(response->body));
  }
  return response;
}

Result<std::int64_t> ForgejoClient::postCommentReadingID(std::string_view repo, std::int64_t number,
                                                         std::string_view body) const {
  auto response = sendComment(repo, number, body);
  if (!response) return fail(response.error());
  auto parsed = platform::parse(response->body);
  if (!parsed) return fail(platform::wrap("parsing response", parsed.error()));
  auto id = platform::readInt(*parsed, "id");
  if (!id) return fail(platform::wrap("parsing response", id.error()));
  return *id;
}

platform::Status ForgejoClient::postComment(const std::string& repo, std::int64_t issue,
                                            const std::string& body) {
  auto response = sendComment(repo, issue, body);
  if (!response) return fail(response.error());
  return {};
}

bool isRepoReference(std::string_view repo) {
  auto isName = [](std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.'))
        return false;
    }
    return true;
  };
  const std::size_t slash = repo.find('/');
  return slash != std::string_view::npos && isName(repo.substr(0, slash)) &&
         isName(repo.substr(slash + 1));
}

}  // namespace tolvo
