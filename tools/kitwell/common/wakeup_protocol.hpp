// The JSON objects that travel between the webhook relay, the dispatcher and
// the slots' wakeup listeners: the common event record, the payloads the
// dispatcher builds for slots, the listener's own Matrix message, the queued
// request, the identity answer of a listener's /healthz, and the envelope a
// listener reads each received event into.
//
// Readers ignore members they do not know and read missing (or null) members
// as "", 0 or false; the record decoders are strict about types (see
// platform/json.hpp), so an "issue" of 1.5 or "12" is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace tolvo {

// Event types.
inline constexpr std::string_view kEventIssueComment = "issue_comment";
inline constexpr std::string_view kEventPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view kEventActionRun = "action_run";
inline constexpr std::string_view kEventMatrixMessage = "matrix_message";
inline constexpr std::string_view kEventDispatch = "dispatch";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventBroadcast = "broadcast";

// The kind of agent a slot runs, and a request asks for, unless told
// otherwise; also the word that asks for it.
inline constexpr std::string_view kDefaultAgentKind = "claude";

// Stands in for an empty request text in a dispatch payload.
inline constexpr std::string_view kNoSpecificInstructions = "(no specific instructions)";

struct WakeupEvent {
  std::string event;
  std::string repo;
  std::int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrixRoomID;
  bool matrixSource = false;

  friend bool operator==(const WakeupEvent&, const WakeupEvent&) = default;
};

// Members in record order: "event" and "repo" always; "issue" unless 0;
// "matrix_source" only when true; every other string unless empty.
platform::OrderedJson toJson(const WakeupEvent& event);
// Compact form of toJson.
std::string encodeWakeupEvent(const WakeupEvent& event);
// Strict: the value must be an object (or null, an empty event) and every
// known member of its type. Errors name the member.
platform::Result<WakeupEvent> wakeupEventFromJson(const platform::Json& value);
// Parses then decodes; a body that is not JSON is the parser's error.
platform::Result<WakeupEvent> decodeWakeupEvent(std::string_view body);
// Reads the event as the flat object it nearly always is into e (an empty
// event), without a JSON tree. False where the general path must decide
// (wakeupEventFromJson on the parsed body), leaving e partly filled: the
// text is not one flat object, or a known member has a type that path
// reports as an error. Where it is true, e is what that path reads.
bool decodeFlatWakeupEvent(std::string_view body, WakeupEvent& e);

// The request that the dispatcher's own Matrix intake builds for one chat
// message: no repository, no issue, title "Matrix message from <sender>".
WakeupEvent matrixRequestEvent(std::string_view sender, std::string_view roomID,
                               std::string_view text);

// A request waiting for a free slot.
struct QueuedWork {
  WakeupEvent evt;
  std::string intent;
  std::string kind{kDefaultAgentKind};  // of the agent it waits for

  friend bool operator==(const QueuedWork&, const QueuedWork&) = default;
};

// {"evt": <WakeupEvent as above>, "intent": ..., "kind": ...}, "kind" only
// when it is not the default; a missing "kind" reads as the default.
platform::OrderedJson toJson(const QueuedWork& work);
platform::Result<QueuedWork> queuedWorkFromJson(const platform::Json& value);

// What goes into a dispatch payload besides the request itself.
struct DispatchParams {
  std::string intent;          // request text; empty becomes kNoSpecificInstructions
  std::string dispatcherURL;   // "http://<lan address>:<port>", no trailing slash
  std::string slotToken;       // the slot's own forge token, empty when none
  std::string slotMatrixRoom;  // the slot's configured reply room, empty when none
  std::string matrixBotToken;  // the dispatcher's Matrix bot token, empty when none
};

// The dispatch payload, compact with its members in alphabetical order:
// "event" "dispatch", "repo", "issue" (also 0), "title", "user", "intent" and
// "dispatcher_url" always; "forgejo_token" when the slot has one; the
// request's room, else the slot's, as "matrix_room_id"; "matrix_source" true
// only when the room came from the request; "matrix_bot_token" only with a
// room and a bot token.
std::string buildDispatchPayload(const WakeupEvent& request, const DispatchParams& params);

// {"event":"stop","issue":N,"repo":"..."}.
std::string buildStopPayload(std::string_view repo, std::int64_t issue);

// Why a broadcast whose "issue" is not a 64-bit integer (a string, a
// fraction, a number past the range) is refused.
inline constexpr std::string_view kBadBroadcastIssue =
    "invalid issue: want an integer from -9223372036854775808 to 9223372036854775807";

// The body a caller POSTed to /broadcast, with "event" "broadcast" added when
// it has no "event" member, re-encoded compactly with members in alphabetical
// order (nested objects too). Error unless the body is a JSON object whose
// "issue", if any (null counts as none), is a 64-bit integer; the error's
// text is the answer the caller gets: "invalid JSON" or kBadBroadcastIssue.
platform::Result<std::string> buildBroadcastPayload(std::string_view body);

// What `dispatcher broadcast` sends: {"event":...,"message":...}.
std::string buildBroadcastCommandPayload(std::string_view event, std::string_view message);

// One event as a listener received it, read once where it arrives. `body`
// views the bytes as they came (the WAKEUP line, /pending and the
// on-dispatch command's input carry them unchanged), so what holds them must
// outlive the envelope. The members are those the listener acts on, each
// read on its own: one of the wrong type stays empty without costing the
// others, and a body that is not a JSON object leaves them all empty (where
// decodeWakeupEvent refuses the whole record).
struct WakeupEnvelope {
  std::string_view body;
  // The body is one JSON value, invalid UTF-8 in its strings read as U+FFFD.
  bool parsed = false;
  std::string event;
  std::string workflow;
  std::string repo;
  std::int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string intent;
  std::string branch;
  std::string status;
  std::string runURL;
  std::string matrixRoomID;
  std::string slotName;
  std::string dispatcherURL;

  friend bool operator==(const WakeupEnvelope&, const WakeupEnvelope&) = default;
};

// Parses the body once and reads every member above from it.
WakeupEnvelope readWakeupEnvelope(std::string_view body);

// The message a listener's own Matrix sync hands to the listener:
// {"comment":...,"event":"matrix_message","matrix_room_id":...,
//  "matrix_source":true,"user":...}.
std::string buildLocalMatrixMessage(std::string_view sender, std::string_view roomID,
                                    std::string_view body);

// The identity answer {"slot":"<name>","status":"ok"}, without a line break.
std::string buildIdentityAnswer(std::string_view slotName);

// The "slot" member of an identity answer; empty when the body is not a JSON
// object, has no "slot" or a "slot" that is not a string (the dispatcher
// accepts all of those as a match).
std::string readIdentitySlot(std::string_view body);

}  // namespace tolvo
