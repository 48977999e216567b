// The acknowledgement comment that follows a request: one comment per
// request, edited in place as the request is picked up, opens a pull request
// and ends, so the requester reads the whole story in one place.
#pragma once

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvo {

// One comment being kept up to date.
struct ProgressComment {
  std::string repo;
  std::int64_t id = 0;
  // The slot whose identity posted it, so that every edit is made under the
  // same one; empty when the dispatcher posted it.
  std::string postedBy;
  std::string body;      // the whole text as last written
  platform::Time since;  // when the wait or the work it reports began

  friend bool operator==(const ProgressComment&, const ProgressComment&) = default;
};

// The comments of the busy slots and of the waiting requests.
struct ProgressComments {
  using IssueKey = std::pair<std::string, std::int64_t>;
  std::map<std::string, ProgressComment> bySlot;
  std::map<IssueKey, ProgressComment> byQueuedIssue;

  friend bool operator==(const ProgressComments&, const ProgressComments&) = default;
};

// {"slots": {name: record}, "queue": [record with "issue"]}; a record is
// {"repo", "comment_id", "posted_by", "body", "since"}.
platform::OrderedJson toJson(const ProgressComments& progress);
// A record that cannot be read is left out and named in `dropped`; anything
// but an object (or null) is an error.
platform::Result<ProgressComments> progressFromJson(const platform::Json& value,
                                                    std::vector<std::string>& dropped);

// The body with one more line.
std::string withStep(std::string_view body, std::string_view line);

// How long from `from` to `to`: "45s", "3m 12s", "2h 0m 5s"; every unit
// below the largest one is written, even when 0; never negative (a clock set
// back reads "0s").
std::string formatElapsed(const platform::Time& from, const platform::Time& to);

}  // namespace tolvo
