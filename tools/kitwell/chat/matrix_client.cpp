/*
 * Provides the Matrix client and the sync loop built on it. MatrixSyncClient joins its trimmed
 * homeserver base, a path and sorted query parameters into one request with a bearer token.
 * exchange returns the raw answer; doRequest turns a status from 300 up into an error.
 * MatrixSyncer::run finds its own user ID if none was given and does one initial sync whose
 * timeline is not delivered. It then long-polls sync with each answer's next_batch, accepting
 * invites before delivering messages. rooms_ is shared with addRoom callers on other threads under
 * mu_, while allowedSenders_ and logf must be set before run starts.
 */
#include "chat/matrix_client.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace tolvo {
namespace {

using platform::Error;
using platform::fail;
using platform::Json;

// The body of a plain-text message, or empty when the event is anything else.
std::string textMessageBody(const std::string& rawContent) {
  // The content is the raw JSON kept by parseMatrixSyncResponse, and is "null" when the event had
  // none. Such content, or content that does not parse, is not an object and gives "".
  auto content = platform::parse(rawContent);
  if (!content || !content->is_object()) return {};
  platform::MemberReader r(*content);
  std::string msgtype = r.string("msgtype");
  std::string body = r.string("body");
  // msgtype and body must both read as strings; any event other than m.text yields "", and so does
  // an m.text with an empty body. deliver skips every one of these.
  if (!r.ok() || msgtype != "m.text") return {};
  return body;
}

}  // namespace

std::string matrixPathEscape(std::string_view segment) {
  return platform::percentEncode(segment, "$&+:=@");
}

platform::Result<MatrixSyncResponse> parseMatrixSyncResponse(std::string_view body) {
  auto doc = platform::parse(body);
  if (!doc) return fail(doc.error());
  MatrixSyncResponse out;
  platform::MemberReader top(*doc);
  out.nextBatch = top.string("next_batch");
  const Json* rooms = top.object("rooms");
  if (!top.ok()) return fail(top.error());
  // A sync answer without rooms is valid: only nextBatch is set.
  if (!rooms) return out;
  platform::MemberReader roomsReader(*rooms);
  const Json* join = roomsReader.object("join");
  const Json* invite = roomsReader.object("invite");
  if (!roomsReader.ok()) return fail(roomsReader.error());
  if (join) {
    for (const auto& [roomID, room] : join->items()) {
      // Every joined room gets an entry, even one with no timeline or no events. run relies on
      // this to record the rooms of the initial sync.
      auto& events = out.join[roomID];
      platform::MemberReader roomReader(room);
      const Json* timeline = roomReader.object("timeline");
      if (!roomReader.ok()) return fail(roomReader.error());
      if (!timeline) continue;
      platform::MemberReader timelineReader(*timeline);
      const Json* list = timelineReader.array("events");
      if (!timelineReader.ok()) return fail(timelineReader.error());
      if (!list) continue;
      for (const Json& e : *list) {
        platform::MemberReader eventReader(e);
        // Content defaults to the text "null"; when present, it is serialised again rather than
        // decoded now.
        MatrixRoomEvent event{eventReader.string("type"), eventReader.string("sender"), "null"};
        if (!eventReader.ok()) return fail(eventReader.error());
        if (auto c = e.find("content"); c != e.end()) event.content = platform::dump(*c);
        events.push_back(std::move(event));
      }
    }
  }
  if (invite) {
    // Only the room IDs of invites are kept; what each invite holds is not read.
    for (const auto& item : invite->items()) out.invite.push_back(item.key());
  }
  return out;
}

MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token,
                                   std::shared_ptr<platform::HttpClient> http)
    : homeserver_(std::move(homeserver)), token_(std::move(token)), http_(std::move(http)) {
  while (!homeserver_.empty() && homeserver_.back() == '/') homeserver_.pop_back();
  if (!http_) http_ = std::make_shared<platform::NetHttpClient>(kRequestTimeout);
}

std::unique_ptr<MatrixSyncClient> newMatrixSyncClient(std::string homeserver, std::string token) {
  return std::make_unique<MatrixSyncClient>(std::move(homeserver), std::move(token));
}

platform::Result<platform::HttpResponse> MatrixSyncClient::exchange(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& query, const std::optional<std::string>& body,
    std::optional<std::chrono::milliseconds> timeout, std::stop_token cancel) {
  platform::HttpRequest req;
  req.method = method;
  req.url = homeserver_ + path;
  // For example, {since: "s1", timeout: "8000"} becomes "?since=s1&timeout=8000" after escaping
  // each name and value.
  if (!query.empty()) {
    req.url += '?';
    bool first = true;
    for (const auto& [name, value] : query) {  // std::map keeps them sorted by name
      if (!first) req.url += '&';
      first = false;
      req.url += platform::queryEscape(name) + "=" + platform::queryEscape(value);
    }
  }
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    // Content-Type is sent only with a body, so GET requests carry the Authorization header alone.
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  return http_->send(req);
}

platform::Result<std::string> MatrixSyncClient::doRequest(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& query, const std::optional<std::string>& body,
    std::stop_token cancel) {
  // No timeout is passed here, so the HTTP client's own limit applies.
  auto resp = exchange(method, path, query, body, std::nullopt, std::move(cancel));
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return platform::failf("Matrix {} {}: HTTP {}: {}", method, path, resp->status,
                           platform::trimSpace(resp->body));
  }
  return std::move(resp->body);
}

platform::Result<MatrixSyncResponse> MatrixSyncClient::sync(std::stop_token cancel,
                                                            const std::string& since) {
  // The server holds the poll up to 8 s, well inside the default 30 s request limit. The first
  // call has no since, so it returns the full current state.
  std::map<std::string, std::string> query{{"timeout", "8000"}};
  if (!since.empty()) query["since"] = since;
  auto body = doRequest("GET", "/_matrix/client/v3/sync", query, std::nullopt, std::move(cancel));
  if (!body) return fail(body.error());
  auto parsed = parseMatrixSyncResponse(*body);
  if (!parsed) return fail(platform::wrap("parsing sync response", parsed.error()));
  return parsed;
}

platform::Status MatrixSyncClient::joinRoom(const std::string& roomIdOrAlias) {
  // The empty JSON object is sent as the request body.
  auto body = doRequest("POST", "/_matrix/client/v3/join/" + matrixPathEscape(roomIdOrAlias), {},
                        std::string("{}"));
  if (!body) return fail(body.error());
  return {};
}

platform::Result<std::string> MatrixSyncClient::whoami() {
  auto body = doRequest("GET", "/_matrix/client/v3/account/whoami");
  if (!body) return fail(body.error());
  auto doc = platform::parse(*body);
  if (!doc) return fail(doc.error());
  // An answer without a user_id string is an error.
  return platform::readString(*doc, "user_id");
}

MatrixSyncer::MatrixSyncer(std::unique_ptr<MatrixSyncClient> client, std::string mxid,
                           bool watchAll, MessageFn onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)) {}

std::unique_ptr<MatrixSyncer> newMatrixSyncer(std::unique_ptr<MatrixSyncClient> client,
                                              std::string mxid, bool watchAll,
                                              MatrixSyncer::MessageFn onMessage) {
  return std::make_unique<MatrixSyncer>(std::move(client), std::move(mxid), watchAll,
                                        std::move(onMessage));
}

void MatrixSyncer::setAllowedSenders(const std::vector<std::string>& senders) {
  // Duplicates collapse. This is not locked, so it must not be called while run reads the list.
  allowedSenders_ = std::set<std::string>(senders.begin(), senders.end());
}

void MatrixSyncer::addRoom(const std::string& roomID) {
  if (roomID.empty()) return;
  platform::MutexLock lock(mu_);
  rooms_.insert(roomID);
}

bool MatrixSyncer::shouldProcess(const std::string& roomID) {
  // watchAll_ is const, so this check needs no lock.
  if (watchAll_) return true;
  platform::MutexLock lock(mu_);
  return rooms_.contains(roomID);
}

bool MatrixSyncer::senderAllowed(const std::string& userID) const {
  return allowedSenders_.empty() || allowedSenders_.contains(userID);
}

void MatrixSyncer::acceptInvites(const std::vector<std::string>& invited, const char* what) {
  for (const auto& room : invited) {
    logf(fmt::format("matrix sync: {} {}", what, room));
    // A failed join is only logged and the room is not added. The invite may appear again in a
    // later sync answer.
    if (auto joined = client_->joinRoom(room); !joined) {
      logf(fmt::format("matrix sync: join {} failed: {}", room, joined.error().message()));
      continue;
    }
    addRoom(room);
  }
}

void MatrixSyncer::deliver(const MatrixSyncResponse& answer) {
  // Checks run in this order: room watched, m.room.message type, not the account's own message,
  // sender allowed (logged when dropped), and a non-empty text body.
  for (const auto& [room, events] : answer.join) {
    if (!shouldProcess(room)) continue;
    for (const auto& event : events) {
      if (event.type != "m.room.message" || event.sender == mxid_) continue;
      if (!senderAllowed(event.sender)) {
        logf(fmt::format("matrix sync: dropping message from unlisted sender {}", event.sender));
        continue;
      }
      std::string body = textMessageBody(event.content);
      if (body.empty()) continue;
      onMessage_(room, event.sender, body);
    }
  }
}

platform::Status MatrixSyncer::run(std::stop_token stop) {
  // When no ID was given, one whoami request fills it in. This happens before the first sync, so
  // the loop can skip the account's own messages.
  if (mxid_.empty()) {
    auto who = client_->whoami();
    if (!who) return fail(platform::wrap("whoami", who.error()));
    mxid_ = *who;
  }
  logf(fmt::format("matrix sync: running as {}", mxid_));

  // The initial sync's timeline is never delivered, so older messages do not reach the callback;
  // only its rooms and invites are used.
  auto initial = client_->sync(stop, "");
  if (!initial) {
    // A failure caused by the stop request counts as a normal end.
    if (stop.stop_requested()) return {};
    return fail(platform::wrap("initial sync", initial.error()));
  }
  std::string since = initial->nextBatch;
  if (!watchAll_) {
    for (const auto& [room, events] : initial->join) addRoom(room);
  }
  acceptInvites(initial->invite, "accepting pending invite to");
  logf("matrix sync: initial sync complete, entering loop");

  std::mutex waitMu;
  // Nothing notifies this variable; the wait ends only after retryDelay or on a stop request.
  std::condition_variable_any waitCv;
  while (!stop.stop_requested()) {
    auto answer = client_->sync(stop, since);
    if (!answer) {
      if (stop.stop_requested()) return {};
      logf(fmt::format("matrix sync: sync error: {} — retrying in 5s", answer.error().message()));
      std::unique_lock lock(waitMu);
      // The predicate is always false, so wait_for returns false; the stop_requested check is what
      // ends the loop on a stop.
      if (waitCv.wait_for(lock, stop, retryDelay, [] { return false; }) || stop.stop_requested()) {
        return {};
      }
      continue;
    }
    // since advances only on a successful answer, so after a failure the next sync resumes from
    // the same point.
    since = answer->nextBatch;
    acceptInvites(answer->invite, "accepting invite to");
    deliver(*answer);
  }
  return {};
}

}  // namespace tolvo
