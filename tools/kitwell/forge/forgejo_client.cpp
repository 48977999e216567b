/*
 * Builds and sends every Forgejo API request of this tool: PathSegment escapes each piece once,
 * repoPath checks an owner/name and turns it into the repos/owner/name prefix, and
 * ForgejoClient::send joins base URL, "/api/v1", segments and query, adds the authorisation and
 * JSON headers, and hands the request to a shared HTTP client. The answer then goes through judge,
 * under the rule each request picks. The comment methods build on send: sendComment posts a body,
 * postCommentReadingID also reads the new comment's "id", and editComment patches an existing one.
 * withToken copies a client, keeping its base URL, repository and HTTP client.
 */
#include "forge/forgejo_client.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

std::string_view withoutTrailingSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// A fresh HTTP client per call, limited to kForgejoDefaultLimit; used by the three-argument
// constructor and by atBaseURL when given a null client.
std::shared_ptr<platform::HttpClient> ownClient() {
  return std::make_shared<platform::NetHttpClient>(kForgejoDefaultLimit);
}

// Standard Base64 with "=" padding, used only for the Basic authorisation value; each full group
// of three bytes becomes four digits, and the reserve is ceil(n/3)*4, so 5 bytes reserve 8
// characters.
std::string base64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  // One or two leftover bytes: one gives two digits and "==", two give three digits and one "=",
  // because only the first 8 or 16 of the 24 bits carry data.
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Builds "Basic " + base64("user:password"); the joined plain-text copy is overwritten with zero
// bytes before return, so only the encoded form leaves this function.
std::string basicAuthorization(const PasswordSignIn& signIn) {
  std::string credentials = signIn.user + ":" + signIn.password;
  std::string value = "Basic " + base64(credentials);
  std::fill(credentials.begin(), credentials.end(), '\0');
  return value;
}

}  // namespace

PathSegment::PathSegment(std::string_view text)
    : text_(text), escaped_(platform::percentEncode(text)) {}

// Uses pathEscape in place of percentEncode, so the escaped form can differ from the one the
// string_view constructor makes for the same text.
PathSegment PathSegment::fileName(std::string_view name) {
  return PathSegment(std::string(name), platform::pathEscape(name));
}

// A header that is not entirely digits reads as no count: "42" gives 42, while "", "42 ", "-1" or
// a value too large for size_t give nullopt, because from_chars must both succeed and consume the
// whole text.
std::optional<std::size_t> listTotalCount(const platform::HttpResponse& answer) {
  const std::string text = answer.header("X-Total-Count");
  std::size_t total = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return total;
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
  // Splits at the first slash, so "a/b/c" leaves "b/c" as the name, which isName rejects for its
  // slash; text with no slash fails at once.
  const std::size_t slash = repo.find('/');
  return slash != std::string_view::npos && isName(repo.substr(0, slash)) &&
         isName(repo.substr(slash + 1));
}

Result<ForgejoPath> repoPath(std::string_view repo, std::initializer_list<PathSegment> rest) {
  if (!isRepoReference(repo)) {
    return failf("repository {} is not owner/name", platform::quote(repo));
  }
  const std::size_t slash = repo.find('/');
  // Owner and name become PathSegments from string_view, so they are percent-escaped like any
  // other segment before reaching the URL.
  ForgejoPath path{"repos", repo.substr(0, slash), repo.substr(slash + 1)};
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token)
    : ForgejoClient(std::move(host), std::move(repo), std::move(token), ownClient()) {}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token,
                             std::shared_ptr<platform::HttpClient> http)
    : baseURL_("https://" + host),
      repo_(std::move(repo)),
      token_(std::move(token)),
      http_(std::move(http)) {}

// Takes the base URL as given, since atBaseURL has already stripped its trailing slashes, and
// substitutes a client of its own for a null http.
ForgejoClient::ForgejoClient(BaseURLTag, std::string baseURL, std::string repo, std::string token,
                             std::shared_ptr<platform::HttpClient> http)
    : baseURL_(std::move(baseURL)),
      repo_(std::move(repo)),
      token_(std::move(token)),
      http_(http ? std::move(http) : ownClient()) {}

std::shared_ptr<ForgejoClient> ForgejoClient::atBaseURL(
    std::string_view baseURL, std::string token, std::shared_ptr<platform::HttpClient> http) {
  return atBaseURL(baseURL, std::string(), std::move(token), std::move(http));
}

std::shared_ptr<ForgejoClient> ForgejoClient::atBaseURL(
    std::string_view baseURL, std::string repo, std::string token,
    std::shared_ptr<platform::HttpClient> http) {
  // Built with new because this constructor is private, which std::make_shared could not call.
  return std::shared_ptr<ForgejoClient>(
      new ForgejoClient(BaseURLTag{}, std::string(withoutTrailingSlashes(baseURL)), std::move(repo),
                        std::move(token), std::move(http)));
}

std::shared_ptr<ForgejoClient> ForgejoClient::withToken(std::string token) const {
  // The copied shared_ptr points at the same HTTP client object; only the token differs, and the
  // original client is left unchanged.
  auto copy = std::shared_ptr<ForgejoClient>(new ForgejoClient(*this));
  copy->token_ = std::move(token);
  return copy;
}

platform::Status ForgejoClient::judge(const HttpResponse& answer, StatusRule rule) {
  switch (rule) {
    case StatusRule::FailFrom300:
      if (answer.status >= 300) {
        return failf("Forgejo returned HTTP {}: {}", answer.status,
                     platform::trimSpace(answer.body));
      }
      return {};
    case StatusRule::FailFrom400:
      if (answer.status >= 400) return failf("HTTP {}: {}", answer.status, answer.body);
      return {};
    case StatusRule::NotJudged:
      return {};
  }
  // Reached only for a StatusRule value outside the three enumerators, such as one made by a cast.
  return fail("unknown status rule");
}

Result<HttpResponse> ForgejoClient::send(const ForgejoRequest& request) const {
  if (request.path.empty()) return fail("empty Forgejo API path");
  HttpRequest out;
  out.method = request.method;
  out.url = baseURL_ + "/api/v1";
  for (const PathSegment& segment : request.path) {
    // Escaping keeps any text one segment, but these would still move the
    // request to another endpoint.
    if (segment.text().empty() || segment.text() == "." || segment.text() == "..") {
      return failf("invalid path segment {}", platform::quote(segment.text()));
    }
    out.url += '/';
    out.url += segment.escaped();
  }
  // The first pair opens the query with "?" and later ones join with "&":
  // {{"state","open"},{"page","2"}} appends "?state=open&page=2".
  for (std::size_t i = 0; i < request.query.size(); ++i) {
    const auto& [name, value] = request.query[i];
    out.url += i == 0 ? '?' : '&';
    out.url += platform::queryEscape(name);
    out.url += '=';
    out.url += platform::queryEscape(value);
  }
  // A request's signIn replaces the token for that request alone; otherwise every request carries
  // the client's token.
  out.headers = {
      {"Authorization", request.signIn ? basicAuthorization(*request.signIn) : "token " + token_},
      {"Accept", "application/json"}};
  // Content-Type is added whenever a body is set, even an empty one, so a request without a body
  // sends just the two headers above.
  if (request.body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = *request.body;
  }
  out.timeout = request.limit;
  auto answer = http_->send(out);
  // A transport failure comes back with its error untouched; only a received answer is judged by
  // the request's status rule.
  if (!answer) return fail(answer.error());
  if (auto judged = judge(*answer, request.status); !judged) return fail(judged.error());
  return answer;
}

Result<HttpResponse> ForgejoClient::sendToRepo(ForgejoRequest request,
                                               std::initializer_list<PathSegment> rest) const {
  auto path = repoPath(repo_, rest);
  if (!path) return fail(path.error());
  request.path = std::move(*path);
  return send(request);
}

Result<HttpResponse> ForgejoClient::sendComment(std::string_view repo, std::int64_t number,
                                                std::string_view body) const {
  // Path repos/<owner>/<name>/issues/<number>/comments; the number becomes its own segment through
  // the integral PathSegment constructor.
  auto path = repoPath(repo, {"issues", number, "comments"});
  if (!path) return fail(path.error());
  platform::OrderedJson payload = {{"body", body}};
  return send({.method = "POST",
               .path = std::move(*path),
               .body = platform::dump(payload, platform::Escaping::Go)});
}

Result<std::int64_t> ForgejoClient::postCommentReadingID(std::string_view repo, std::int64_t number,
                                                         std::string_view body) const {
  auto response = sendComment(repo, number, body);
  if (!response) return fail(response.error());
  // Only "id" is read from the answer; a body that does not parse, or from which readInt cannot
  // read "id", fails with "parsing response: ..." even though the forge accepted the comment.
  auto parsed = platform::parse(response->body);
  if (!parsed) return fail(platform::wrap("parsing response", parsed.error()));
  auto id = platform::readInt(*parsed, "id");
  if (!id) return fail(platform::wrap("parsing response", id.error()));
  return *id;
}

platform::Status ForgejoClient::postComment(const std::string& repo, std::int64_t issue,
                                            const std::string& body) {
  // The answer body is discarded; success is decided by send alone, under the default FailFrom300
  // rule.
  auto response = sendComment(repo, issue, body);
  if (!response) return fail(response.error());
  return {};
}

Result<std::int64_t> ForgejoClient::postEditableComment(const std::string& repo, std::int64_t issue,
                                                        const std::string& body) {
  return postCommentReadingID(repo, issue, body);
}

platform::Status ForgejoClient::editComment(const std::string& repo, std::int64_t commentID,
                                            const std::string& body) {
  // Comments are addressed by id under issues/comments, with no issue number in the path.
  auto path = repoPath(repo, {"issues", "comments", commentID});
  if (!path) return fail(path.error());
  platform::OrderedJson payload = {{"body", body}};
  auto response = send({.method = "PATCH",
                        .path = std::move(*path),
                        .body = platform::dump(payload, platform::Escaping::Go)});
  if (!response) return fail(response.error());
  return {};
}

}  // namespace tolvo
