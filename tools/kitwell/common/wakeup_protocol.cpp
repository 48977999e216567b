#include "common/wakeup_protocol.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvo {

using platform::Json;
using platform::OrderedJson;
using platform::Result;

OrderedJson toJson(const WakeupEvent& e) {
  OrderedJson j = OrderedJson::object();
  const auto putText = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  j["event"] = e.event;
  j["repo"] = e.repo;
  if (e.issue != 0) j["issue"] = e.issue;
  putText("title", e.title);
  putText("user", e.user);
  putText("comment", e.comment);
  putText("branch", e.branch);
  putText("status", e.status);
  putText("matrix_room_id", e.matrixRoomID);
  if (e.matrixSource) j["matrix_source"] = true;
  return j;
}

std::string encodeWakeupEvent(const WakeupEvent& event) { return platform::dump(toJson(event)); }

Result<WakeupEvent> wakeupEventFromJson(const Json& value) {
  platform::MemberReader r(value);
  WakeupEvent e;
  e.event = r.string("event");
  e.repo = r.string("repo");
  e.issue = r.integer("issue");
  e.title = r.string("title");
  e.user = r.string("user");
  e.comment = r.string("comment");
  e.branch = r.string("branch");
  e.status = r.string("status");
  e.matrixRoomID = r.string("matrix_room_id");
  e.matrixSource = r.boolean("matrix_source");
  if (!r.ok()) return platform::fail(r.error());
  return e;
}

namespace {

// The string member of e that key names, or nullptr. Sorted by length first:
// most keys are then told apart by one comparison.
std::string* textMember(WakeupEvent& e, std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "repo" ? &e.repo : key == "user" ? &e.user : nullptr;
    case 5:
      return key == "event" ? &e.event : key == "title" ? &e.title : nullptr;
    case 6:
      return key == "branch" ? &e.branch : key == "status" ? &e.status : nullptr;
    case 7:
      return key == "comment" ? &e.comment : nullptr;
    case 14:
      return key == "matrix_room_id" ? &e.matrixRoomID : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

// Most events end as soon as they are read (a comment with no command), so
// a tree would be most of their cost.
bool decodeFlatWakeupEvent(std::string_view body, WakeupEvent& e) {
  using Kind = platform::FlatObjectReader::Kind;
  platform::FlatObjectReader r(body);
  while (r.next()) {
    const std::string_view key = r.key();
    const Kind kind = r.kind();
    if (std::string* text = textMember(e, key)) {
      if (kind == Kind::String) {
        // Appending to the empty member skips the checks of a replacement.
        const std::string_view value = r.text();
        if (text->empty()) {
          text->append(value.data(), value.size());
        } else {
          text->assign(value);
        }
      } else if (kind == Kind::Null) {
        text->clear();
      } else {
        return false;
      }
    } else if (key == "issue") {
      if (kind != Kind::Integer && kind != Kind::Null) return false;
      e.issue = kind == Kind::Integer ? r.integer() : 0;
    } else if (key == "matrix_source") {
      if (kind != Kind::Boolean && kind != Kind::Null) return false;
      e.matrixSource = kind == Kind::Boolean && r.boolean();
    }
    // Any other member is not one of ours, of whatever type.
  }
  return r.complete();
}

namespace {

Result<WakeupEvent> decodeTree(std::string_view body) {
  auto parsed = platform::parse(body);
  if (!parsed) return platform::fail(parsed.error());
  return wakeupEventFromJson(*parsed);
}

}  // namespace

Result<WakeupEvent> decodeWakeupEvent(std::string_view body) {
  // One object, returned as it is on every path, so that the event read on
  // the flat path is never moved.
  Result<WakeupEvent> event(std::in_place);
  if (!decodeFlatWakeupEvent(body, *event)) event = decodeTree(body);
  return event;
}

namespace {

// Moved out of the document, which the caller discards: a body's largest
// member (a comment) is then never copied.
std::string takeString(Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

WakeupEnvelope readWakeupEnvelope(std::string_view body) {
  WakeupEnvelope e;
  e.body = body;
  auto doc = platform::parse(body);
  if (!doc) return e;
  e.parsed = true;
  if (!doc->is_object()) return e;
  e.event = takeString(*doc, "event");
  e.workflow = takeString(*doc, "workflow");
  e.repo = takeString(*doc, "repo");
  e.issue = platform::readInt(*doc, "issue").value_or(0);
  e.title = takeString(*doc, "title");
  e.user = takeString(*doc, "user");
  e.comment = takeString(*doc, "comment");
  e.intent = takeString(*doc, "intent");
  e.branch = takeString(*doc, "branch");
  e.status = takeString(*doc, "status");
  e.runURL = takeString(*doc, "run_url");
  e.matrixRoomID = takeString(*doc, "matrix_room_id");
  e.slotName = takeString(*doc, "slot_name");
  e.dispatcherURL = takeString(*doc, "dispatcher_url");
  return e;
}

WakeupEvent matrixRequestEvent(std::string_view sender, std::string_view roomID,
                               std::string_view text) {
  WakeupEvent e;
  e.event = kEventMatrixMessage;
  e.title = fmt::format("Matrix message from {}", sender);
  e.user = sender;
  e.comment = text;
  e.matrixRoomID = roomID;
  e.matrixSource = true;
  return e;
}

OrderedJson toJson(const QueuedWork& work) {
  OrderedJson j = OrderedJson::object();
  j["evt"] = toJson(work.evt);
  j["intent"] = work.intent;
  if (work.kind != kDefaultAgentKind) j["kind"] = work.kind;
  return j;
}

Result<QueuedWork> queuedWorkFromJson(const Json& value) {
  platform::MemberReader r(value);
  QueuedWork w;
  const Json* evt = r.object("evt");
  w.intent = r.string("intent");
  if (auto kind = r.string("kind"); !kind.empty()) w.kind = std::move(kind);
  if (!r.ok()) return platform::fail(r.error());
  if (evt != nullptr) {
    auto e = wakeupEventFromJson(*evt);
    if (!e) return platform::fail(e.error());
    w.evt = std::move(*e);
  }
  return w;
}

std::string buildDispatchPayload(const WakeupEvent& request, const DispatchParams& params) {
  // Json keeps its members sorted, which is the order this payload is sent in.
  Json j = Json::object();
  j["event"] = kEventDispatch;
  j["repo"] = request.repo;
  j["issue"] = request.issue;
  j["title"] = request.title;
  j["user"] = request.user;
  j["intent"] = params.intent.empty() ? std::string(kNoSpecificInstructions) : params.intent;
  j["dispatcher_url"] = params.dispatcherURL;
  if (!params.slotToken.empty()) j["forgejo_token"] = params.slotToken;
  const bool roomFromRequest = !request.matrixRoomID.empty();
  const std::string& room = roomFromRequest ? request.matrixRoomID : params.slotMatrixRoom;
  if (!room.empty()) {
    j["matrix_room_id"] = room;
    if (roomFromRequest) j["matrix_source"] = true;
    if (!params.matrixBotToken.empty()) j["matrix_bot_token"] = params.matrixBotToken;
  }
  return platform::dump(j);
}

std::string buildStopPayload(std::string_view repo, std::int64_t issue) {
  Json j = Json::object();
  j["event"] = kEventStop;
  j["issue"] = issue;
  j["repo"] = repo;
  return platform::dump(j);
}

Result<std::string> buildBroadcastPayload(std::string_view body) {
  auto parsed = platform::parse(body);
  if (!parsed || !parsed->is_object()) return platform::fail("invalid JSON");
  // Every listener reads the issue as a 64-bit integer: one it cannot read
  // that way would reach each of them as some other issue, or as none.
  if (!platform::readInt(*parsed, "issue")) return platform::fail(std::string(kBadBroadcastIssue));
  if (!parsed->contains("event")) (*parsed)["event"] = kEventBroadcast;
  return platform::dump(*parsed);
}

std::string buildBroadcastCommandPayload(std::string_view event, std::string_view message) {
  Json j = Json::object();
  j["event"] = event;
  j["message"] = message;
  return platform::dump(j);
}

std::string buildLocalMatrixMessage(std::string_view sender, std::string_view roomID,
                                    std::string_view body) {
  Json j = Json::object();
  j["comment"] = body;
  j["event"] = kEventMatrixMessage;
  j["matrix_room_id"] = roomID;
  j["matrix_source"] = true;
  j["user"] = sender;
  return platform::dump(j);
}

std::string buildIdentityAnswer(std::string_view slotName) {
  OrderedJson j = OrderedJson::object();
  j["slot"] = slotName;
  j["status"] = "ok";
  return platform::dump(j);
}

std::string readIdentitySlot(std::string_view body) {
  auto parsed = platform::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  return platform::readString(*parsed, "slot").value_or("");
}

}  // namespace tolvo
