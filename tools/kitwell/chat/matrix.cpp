/*
 * Runs the one-shot Matrix commands matrix-send, matrix-read and matrix-rooms. Each run function
 * resolves the token, builds a MatrixSyncClient on an HTTP client with no default limit, makes one
 * call through an exported request function and prints the result. The request functions all
 * follow the same steps: exchange with its own timeout, then successBody turns any status from 300
 * up into "Matrix returned HTTP …", then parseResponse reads the JSON, then one member is read.
 * Errors from parsing or reading are prefixed "parsing response". registerMatrixCommands attaches
 * the three commands, each with the --homeserver flag and help that ends with the token look-up
 * order.
 */
#include "chat/matrix.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace tolvo {
namespace {

using platform::ArgRule;
using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

// The room ID or alias is escaped as a single path segment before it goes into a path.
std::string roomPath(std::string_view room) {
  return "/_matrix/client/v3/rooms/" + matrixPathEscape(room);
}

// The body of an answer in the success range (below 300), or the refusal.
Result<std::string> successBody(Result<platform::HttpResponse> response) {
  if (!response) return fail(response.error());
  // Redirects count as refusals too; the body is trimmed of surrounding white space for the
  // message.
  if (response->status >= 300) {
    return failf("Matrix returned HTTP {}: {}", response->status,
                 platform::trimSpace(response->body));
  }
  return std::move(response->body);
}

// Only parse errors get the "parsing response" prefix; a document that parses is returned as it
// is.
Result<Json> parseResponse(const std::string& body) {
  auto doc = platform::parse(body);
  if (!doc) return fail(platform::wrap("parsing response", doc.error()));
  return doc;
}

// A message's body from its raw content. Content that is missing or cannot
// be read as a message gives nothing (the event is skipped); null reads as
// a message without a body.
std::optional<std::string> messageBody(const Json& event) {
  auto content = event.find("content");
  if (content == event.end()) return std::nullopt;
  // Content that is a string, number, array or boolean counts as unreadable, so the event is
  // skipped rather than failing the read.
  if (!content->is_object() && !content->is_null()) return std::nullopt;
  auto body = platform::readString(*content, "body");
  if (!body) return std::nullopt;
  return *body;
}

// sender, type and origin_server_ts are read from every event, message or not. If any one of them
// cannot be read, the whole event fails, and matrixReadMessages then fails as well. isMessage is
// set only after those reads succeed, so callers start it at false. A non-message still returns a
// MatrixMessage with an empty body, which the caller drops.
Result<MatrixMessage> readEvent(const Json& event, bool& isMessage) {
  platform::MemberReader r(event);
  MatrixMessage message;
  message.sender = r.string("sender");
  std::string type = r.string("type");
  message.originServerTs = r.integer("origin_server_ts");
  if (!r.ok()) return fail(r.error());
  isMessage = false;
  if (type != "m.room.message") return message;
  auto body = messageBody(event);
  if (!body) return message;
  message.body = std::move(*body);
  isMessage = true;
  return message;
}

// Timeouts come from kMatrixCommandTimeout and kMatrixRoomNameTimeout, passed to exchange.
std::shared_ptr<platform::HttpClient> commandHttpClient() {
  // No default limit: every request of these commands names its own.
  return std::make_shared<platform::NetHttpClient>();
}

// The token is resolved first, so a missing token fails before any request. The --homeserver text
// goes in as given; the constructor strips its trailing slashes.
Result<MatrixSyncClient> clientFor(const Invocation& inv) {
  auto token = resolveMatrixToken();
  if (!token) return fail(token.error());
  return MatrixSyncClient(inv.flagText("homeserver"), *token, commandHttpClient());
}

Result<std::string> messageText(const Invocation& inv) {
  const std::string& body = inv.flagText("body");
  // Without --stdin, --body is returned even when empty; runSend rejects the empty case.
  if (!inv.flagBool("stdin")) return body;
  if (!body.empty()) return fail("--body and --stdin are mutually exclusive");
  // Standard input is read to its end byte for byte, with no trimming. A trailing line break, as
  // from `git log`, is sent too.
  std::string text{std::istreambuf_iterator<char>(inv.in()), std::istreambuf_iterator<char>()};
  if (inv.in().bad()) return fail("reading stdin: " + platform::errnoText(errno));
  return text;
}

Status runSend(Invocation& inv) {
  auto body = messageText(inv);
  if (!body) return fail(body.error());
  if (body->empty()) return fail("message body is empty; use --body or --stdin");
  auto client = clientFor(inv);
  if (!client) return fail(client.error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The transaction ID is the nanoseconds since the epoch. Two sends in the same run of the
  // program therefore get different IDs unless the clock repeats.
  std::string txnID =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  auto eventID = matrixSendText(*client, inv.arg(0), *body, txnID);
  if (!eventID) return fail(eventID.error());
  inv.out() << *eventID << "\n";
  return {};
}

Status runRead(Invocation& inv) {
  auto client = clientFor(inv);
  if (!client) return fail(client.error());
  auto messages = matrixReadMessages(*client, inv.arg(0), inv.flagInt("limit"));
  if (!messages) return fail(messages.error());
  std::string out;
  // The output is built in full and written once, so a failed read prints nothing.
  for (const auto& message : *messages) out += formatMatrixMessage(message);
  inv.out() << out;
  return {};
}

Status runRooms(Invocation& inv) {
  auto client = clientFor(inv);
  if (!client) return fail(client.error());
  auto rooms = matrixJoinedRooms(*client);
  if (!rooms) return fail(rooms.error());
  std::string out;
  for (const auto& room : *rooms) {
    // Each room costs one more request. A failed or empty name look-up prints only the ID; for
    // example, "!a:s" with name "Ops" prints "!a:s  Ops".
    std::string name = matrixRoomName(*client, room);
    out += name.empty() ? room + "\n" : room + "  " + name + "\n";
  }
  inv.out() << out;
  return {};
}

constexpr const char* kTokenOrder =
    "The access token is looked up in this order:\n"
    "  1. the MATRIX_TOKEN environment variable\n"
    "  2. the current slot's matrix_token in ~/.config/tolvo/credentials.json\n"
    "     (written by 'tolvo matrix provision --save')\n"
    "  3. the MATRIX_BOT_TOKEN environment variable";

constexpr const char* kSendDescription =
    "Posts one plain-text message to a Matrix room and prints the new event ID.\n"
    "\n"
    "The room is given as an internal ID (\"!roomid:server\") or as an alias\n"
    "(\"#alias:server\"); an alias goes to the homeserver as it is, without a\n"
    "separate look-up. The text comes from --body, or with --stdin from standard\n"
    "input read to its end and sent unchanged.";

constexpr const char* kSendExamples =
    "  tolvo matrix-send '!AbCdEf:matrix.example.org' --body \"build is green\"\n"
    "  git log -1 --format=%s | tolvo matrix-send '#ops:matrix.example.org' --stdin";

constexpr const char* kReadDescription =
    "Prints a room's most recent messages, oldest first, one per line as\n"
    "\"[hh:mm:ss] sender: body\" with the time in the local time zone. Events that\n"
    "are no message (state changes, reactions, redactions, encrypted events) are\n"
    "left out, so fewer lines than --limit may appear.";

constexpr const char* kReadExamples =
    "  tolvo matrix-read '!AbCdEf:matrix.example.org'\n"
    "  tolvo matrix-read '#ops:matrix.example.org' --limit 10";

constexpr const char* kRoomsDescription =
    "Lists the rooms the current Matrix identity has joined, one per line: the\n"
    "room ID, followed by two blanks and the room's name when it has one.";

constexpr const char* kRoomsExamples =
    "  tolvo matrix-rooms\n"
    "  MATRIX_TOKEN=... tolvo matrix-rooms --homeserver https://matrix.example.org";

// Every messaging command's long help ends with where its token comes from.
std::string describe(const char* what) { return std::string(what) + "\n\n" + kTokenOrder; }

// Returns the command itself so that the caller can chain further addFlag calls.
platform::Command& withHomeserver(platform::Command& command) {
  return command.addFlag(
      Flag::text("homeserver", site::matrixHomeserver(), "Matrix homeserver base URL"));
}

}  // namespace

Result<std::string> matrixSendText(MatrixSyncClient& client, std::string_view room,
                                   std::string_view body, std::string_view txnID) {
  // OrderedJson keeps the members in the order written, so msgtype comes before body in the
  // request.
  platform::OrderedJson message = {{"msgtype", "m.text"}, {"body", body}};
  auto answer = successBody(
      client.exchange("PUT", roomPath(room) + "/send/m.room.message/" + std::string(txnID), {},
                      platform::dump(message), kMatrixCommandTimeout));
  if (!answer) return fail(answer.error());
  auto doc = parseResponse(*answer);
  if (!doc) return fail(doc.error());
  // Only the event_id member is read from the success answer; if it is missing or not a string,
  // the error is prefixed "parsing response".
  auto eventID = platform::readString(*doc, "event_id");
  if (!eventID) return fail(platform::wrap("parsing response", eventID.error()));
  return eventID;
}

Result<std::vector<MatrixMessage>> matrixReadMessages(MatrixSyncClient& client,
                                                      std::string_view room, int limit) {
  // dir=b asks for events backwards from the newest, so the server returns the last `limit`
  // events.
  auto answer = successBody(client.exchange("GET", roomPath(room) + "/messages",
                                            {{"dir", "b"}, {"limit", std::to_string(limit)}},
                                            std::nullopt, kMatrixCommandTimeout));
  if (!answer) return fail(answer.error());
  auto doc = parseResponse(*answer);
  if (!doc) return fail(doc.error());
  auto chunk = platform::readArray(*doc, "chunk");
  if (!chunk) return fail(platform::wrap("parsing response", chunk.error()));
  std::vector<MatrixMessage> messages;
  // An absent chunk gives an empty list, not an error.
  if (!*chunk) return messages;
  // The server answers newest first.
  for (auto it = (*chunk)->rbegin(); it != (*chunk)->rend(); ++it) {
    bool isMessage = false;
    auto message = readEvent(*it, isMessage);
    if (!message) return fail(platform::wrap("parsing response", message.error()));
    if (isMessage) messages.push_back(std::move(*message));
  }
  return messages;
}

Result<std::vector<std::string>> matrixJoinedRooms(MatrixSyncClient& client) {
  auto answer = successBody(client.exchange("GET", "/_matrix/client/v3/joined_rooms", {},
                                            std::nullopt, kMatrixCommandTimeout));
  if (!answer) return fail(answer.error());
  auto doc = parseResponse(*answer);
  if (!doc) return fail(doc.error());
  auto list = platform::readArray(*doc, "joined_rooms");
  if (!list) return fail(platform::wrap("parsing response", list.error()));
  std::vector<std::string> rooms;
  if (!*list) return rooms;
  for (const Json& room : **list) {
    // Any non-string entry fails the whole list; the error names the JSON type found.
    if (!room.is_string()) {
      return failf(
          "parsing response: json: cannot unmarshal {} into member \"joined_rooms\" of "
          "type []string",
          room.type_name());
    }
    rooms.push_back(room.get<std::string>());
  }
  return rooms;
}

std::string matrixRoomName(MatrixSyncClient& client, std::string_view room) {
  // The trailing slash leaves the state key empty, which is where a room's m.room.name event
  // lives.
  auto answer = client.exchange("GET", roomPath(room) + "/state/m.room.name/", {}, std::nullopt,
                                kMatrixRoomNameTimeout);
  // Any status other than 200 is treated as "no name", including the 404 for a room that never set
  // one.
  if (!answer || answer->status != 200) return {};
  auto doc = platform::parse(answer->body);
  if (!doc) return {};
  return platform::readString(*doc, "name").value_or("");
}

std::string formatMatrixMessage(const MatrixMessage& message) {
  std::int64_t ms = message.originServerTs;
  // Floor division, so times before the epoch get the right second: -1500 ms gives -1 - 1 = -2 s
  // (floor of -1.5), while 1500 ms gives 1 s.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("[{:02}:{:02}:{:02}] {}: {}\n", local.tm_hour, local.tm_min, local.tm_sec,
                     message.sender, message.body);
}

// The send command adds --body and --stdin, the read command adds --limit (50 by default), and
// rooms adds only --homeserver.
void registerMatrixCommands(platform::Command& root) {
  withHomeserver(root.add({
                     .usage = "matrix-send <room-id>",
                     .summary = "Send a message to a Matrix room",
                     .description = describe(kSendDescription),
                     .examples = kSendExamples,
                     .args = ArgRule::exactly(1),
                     .run = runSend,
                 }))
      .addFlag(Flag::text("body", "", "message body text"))
      .addFlag(Flag::boolean("stdin", false, "read message body from stdin"));
  withHomeserver(root.add({
                     .usage = "matrix-read <room-id>",
                     .summary = "Read recent messages from a Matrix room",
                     .description = describe(kReadDescription),
                     .examples = kReadExamples,
                     .args = ArgRule::exactly(1),
                     .run = runRead,
                 }))
      .addFlag(Flag::integer("limit", 50, "number of messages to fetch"));
  withHomeserver(root.add({
      .usage = "matrix-rooms",
      .summary = "List Matrix rooms the bot has joined",
      .description = describe(kRoomsDescription),
      .examples = kRoomsExamples,
      .args = ArgRule::none(),
      .run = runRooms,
  }));
}

}  // namespace tolvo
