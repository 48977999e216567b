// The Matrix messaging commands: matrix-send, matrix-read, matrix-rooms.
// Each is a one-shot call of the Client-Server API through a
// MatrixSyncClient; failures read "Matrix returned HTTP <status>: <body>"
// and a success body that is no JSON "parsing response: <reason>".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/matrix_client.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

// Each limit covers the whole exchange, reading the answer included.
inline constexpr std::chrono::seconds kMatrixCommandTimeout{15};
inline constexpr std::chrono::seconds kMatrixRoomNameTimeout{10};

struct MatrixMessage {
  std::string sender;
  std::int64_t originServerTs = 0;  // milliseconds since the Unix epoch
  std::string body;

  friend bool operator==(const MatrixMessage&, const MatrixMessage&) = default;
};

// Posts one m.text message under the transaction ID; gives the event ID.
platform::Result<std::string> matrixSendText(MatrixSyncClient& client, std::string_view room,
                                             std::string_view body, std::string_view txnID);

// The room's latest `limit` events, oldest first, keeping only messages whose
// content can be read.
platform::Result<std::vector<MatrixMessage>> matrixReadMessages(MatrixSyncClient& client,
                                                                std::string_view room, int limit);

platform::Result<std::vector<std::string>> matrixJoinedRooms(MatrixSyncClient& client);

// The room's name, or "" when it has none or the look-up fails in any way.
std::string matrixRoomName(MatrixSyncClient& client, std::string_view room);

// "[hh:mm:ss] sender: body\n", the time in the machine's local zone.
std::string formatMatrixMessage(const MatrixMessage& message);

void registerMatrixCommands(platform::Command& root);

}  // namespace tolvo
