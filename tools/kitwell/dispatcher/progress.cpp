// The progress comments' records and texts.
#include "dispatcher/progress.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tolvo {

using platform::Json;
using platform::OrderedJson;

namespace {

// The issue number is not written here; toJson adds it only to queued records, whose key holds it.
OrderedJson recordJson(const ProgressComment& c) {
  OrderedJson out = OrderedJson::object();
  out["repo"] = c.repo;
  out["comment_id"] = c.id;
  out["posted_by"] = c.postedBy;
  out["body"] = c.body;
  out["since"] = platform::formatRFC3339Nano(c.since);
  return out;
}

// Every member is read before r.ok() is checked, so one report covers the first problem. The issue
// is read only when a pointer is given, as for queued records. An id of 0 or below is refused even
// when the member is present.
platform::Result<ProgressComment> recordFromJson(const Json& value, std::int64_t* issue) {
  if (!value.is_object()) return platform::fail("not an object");
  platform::MemberReader r(value);
  ProgressComment c;
  c.repo = r.string("repo");
  c.id = r.integer("comment_id");
  c.postedBy = r.string("posted_by");
  c.body = r.string("body");
  const std::string since = r.string("since");
  if (issue != nullptr) *issue = r.integer("issue");
  if (!r.ok()) return platform::fail(r.error());
  if (c.id <= 0) return platform::fail("no comment id");
  auto t = platform::parseRFC3339(since);
  if (!t) return platform::fail(t.error());
  c.since = *t;
  return c;
}

}  // namespace

// Both maps iterate in key order, so slots come out sorted by name and queued records by repo and
// then issue.
OrderedJson toJson(const ProgressComments& progress) {
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, c] : progress.bySlot) slots[name] = recordJson(c);
  OrderedJson queue = OrderedJson::array();
  for (const auto& [key, c] : progress.byQueuedIssue) {
    OrderedJson record = recordJson(c);
    record["issue"] = key.second;
    queue.push_back(std::move(record));
  }
  OrderedJson out = OrderedJson::object();
  out["slots"] = std::move(slots);
  out["queue"] = std::move(queue);
  return out;
}

platform::Result<ProgressComments> progressFromJson(const Json& value,
                                                    std::vector<std::string>& dropped) {
  // Null is taken as no progress at all, so a state without this member decodes to empty maps.
  if (!value.is_object() && !value.is_null()) {
    return platform::fail("cannot decode " + std::string(value.type_name()) + " into progress");
  }
  ProgressComments out;
  platform::MemberReader root(value);
  const Json* slots = root.object("slots");
  const Json* queue = root.array("queue");
  // A wrongly typed "slots" or "queue" fails the whole decode, while bad records inside them are
  // only dropped and named.
  if (!root.ok()) return platform::fail(root.error());
  if (slots != nullptr) {
    for (const auto& [name, record] : slots->items()) {
      auto c = recordFromJson(record, nullptr);
      if (!c) {
        dropped.push_back(
            fmt::format("progress comment of slot \"{}\": {}", name, c.error().message()));
        continue;
      }
      out.bySlot[name] = std::move(*c);
    }
  }
  if (queue != nullptr) {
    // The index is raised before decoding, so messages count from 1: the third record is "queued
    // item 3", whether or not earlier ones were dropped.
    std::size_t index = 0;
    for (const auto& record : *queue) {
      ++index;
      std::int64_t issue = 0;
      auto c = recordFromJson(record, &issue);
      if (!c) {
        dropped.push_back(
            fmt::format("progress comment of queued item {}: {}", index, c.error().message()));
        continue;
      }
      // When two records share repo and issue, the later one replaces the earlier.
      ProgressComments::IssueKey key{c->repo, issue};
      out.byQueuedIssue[key] = std::move(*c);
    }
  }
  return out;
}

std::string withStep(std::string_view body, std::string_view line) {
  return fmt::format("{}\n{}", body, line);
}

std::string formatElapsed(const platform::Time& from, const platform::Time& to) {
  using std::chrono::duration_cast;
  const auto elapsed = to.since(from);
  // A zero or negative span becomes 0, and fractions of a second are truncated. Example: 3725.9 s
  // gives total 3725, so 1 hour, 3725/60%60 = 2 minutes and 5 seconds, written "1h 2m 5s".
  const std::int64_t total =
      elapsed.count() <= 0 ? 0 : duration_cast<std::chrono::seconds>(elapsed).count();
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total / 60 % 60;
  const std::int64_t seconds = total % 60;
  if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

}  // namespace tolvo
