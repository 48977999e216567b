// What the issue, comment and pr commands share: the repository and number
// they act on, the host their token is looked up for, standard input as a
// body, the comment record, and the Markdown-like text they print.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"

namespace tolvo {

// `given` when it is not empty, else the repository of the git remote origin
// of the working directory; a failure of the latter is
// "--repo not set and could not infer from git remote: <reason>". Either way
// the result has passed checkRepoForm.
platform::Result<std::string> chooseRepo(std::string_view given);

// Checked as soon as it is chosen, so that a bad name costs no request: only
// the names Forgejo itself accepts pass (isRepoReference): "owner/name", each part of ASCII
// letters, digits, "-",
// "_" and ".", neither part "." nor "..". Otherwise
// `repo must be in owner/name form, got "<repo>"`.
platform::Status checkRepoForm(std::string_view repo);

// A whole decimal integer with an optional sign that is at least 1.
std::optional<std::int64_t> parsePositiveNumber(std::string_view text);

// The issue or pull request that "[repo] <issue>" arguments name: with two
// arguments the first is the repository and wins over `repoFlag`. The
// repository is chosen (chooseRepo) before the number is checked; a bad
// number is `issue must be a positive integer, got "<arg>"`.
struct IssueTarget {
  std::string repo;
  std::int64_t number = 0;
};
platform::Result<IssueTarget> issueTarget(const std::vector<std::string>& args,
                                          std::string_view repoFlag);

// The host name a token is looked up for: host without its port. Tea logins
// are matched on their host name alone, so a forge served on its own port
// finds its login only this way.
std::string tokenHost(std::string_view host);

// A comment on an issue or pull request, as Forgejo answers it.
struct IssueComment {
  std::int64_t id = 0;
  std::string body;
  std::string login;  // "user" -> "login"
  platform::Time createdAt;
};

// Record decoding. A member that is missing or null reads as empty, one of
// the wrong type fails; a record without its identity (an issue or pull
// request number, a comment id) fails too, since no answer about a real one
// lacks it.
platform::Result<IssueComment> decodeIssueComment(const platform::Json& object);
// The login of the record's "user".
platform::Result<std::string> decodeLogin(const platform::Json& object);
// An RFC 3339 member; missing, null or empty is the zero time.
platform::Result<platform::Time> decodeTime(const platform::Json& object, std::string_view key);

// A JSON list of records (null is an empty list), each decoded by `decode`.
template <class Decode>
auto decodeList(const platform::Json& list, Decode decode)
    -> platform::Result<std::vector<typename decltype(decode(list))::value_type>> {
  using Record = typename decltype(decode(list))::value_type;
  std::vector<Record> records;
  if (list.is_null()) return records;
  if (!list.is_array()) {
    return platform::failf("json: cannot unmarshal {} into a list", list.type_name());
  }
  records.reserve(list.size());
  for (const auto& item : list) {
    auto record = decode(item);
    if (!record) return platform::fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM" in the offset the time carries.
std::string formatDate(const platform::Time& t);
std::string formatDateTime(const platform::Time& t);

// The body and a line break, or "_(no body)_" and a line break for an empty
// body.
std::string renderBody(std::string_view body);

// Per comment: an empty line, "---", the author in bold with the date and
// time, an empty line and the body.
std::string renderComments(const std::vector<IssueComment>& comments);

}  // namespace tolvo
