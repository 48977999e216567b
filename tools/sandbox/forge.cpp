#include "forge.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace tolvo::sandbox {

namespace {

bool segmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::string_view takeSegment(std::string_view& rest) {
  auto slash = rest.find('/');
  auto segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return segment;
}

}  // namespace

std::optional<IssueRef> parseCommentsPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/repos/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  auto rest = path.substr(kPrefix.size());
  auto owner = takeSegment(rest);
  auto name = takeSegment(rest);
  auto issues = takeSegment(rest);
  auto number = takeSegment(rest);
  auto comments = rest;
  auto validName = [](std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, segmentChar);
  };
  if (!validName(owner) || !validName(name) || issues != "issues" || comments != "comments") {
    return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || n < 1) {
    return std::nullopt;
  }
  return IssueRef{std::string(owner) + "/" + std::string(name), n};
}

std::string tokenFingerprint(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned int i = 0; i < 6 && i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string tokenFromAuthorization(std::string_view header) {
  for (std::string_view scheme : {"token ", "Bearer "}) {
    if (header.starts_with(scheme)) {
      auto token = header.substr(scheme.size());
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      return std::string(token);
    }
  }
  return {};
}

std::string commentJSON(const Comment& comment) {
  nlohmann::ordered_json out;
  out["id"] = comment.id;
  out["repo"] = comment.where.repo;
  out["issue"] = comment.where.issue;
  out["body"] = comment.body;
  out["token_fingerprint"] = comment.tokenFingerprint;
  out["created_at"] = comment.createdAt;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Comment CommentStore::add(const IssueRef& where, std::string body, std::string fingerprint) {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  platform::MutexLock lock(mu_);
  Comment comment{nextId_++, where, std::move(body), std::move(fingerprint),
                  fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now)};
  comments_[where].push_back(comment);
  return comment;
}

std::vector<Comment> CommentStore::list(const IssueRef& where) const {
  platform::MutexLock lock(mu_);
  auto it = comments_.find(where);
  return it == comments_.end() ? std::vector<Comment>() : it->second;
}

}  // namespace tolvo::sandbox
