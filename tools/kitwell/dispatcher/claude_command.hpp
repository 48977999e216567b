// What a forge comment or a chat message asks of the dispatcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

// What a comment body asks of the dispatcher.
struct ClaudeCommand {
  bool found = false;  // the body holds a "/claude" command at all
  bool stop = false;   // "/claude stop" or "/claude cancel"
  std::string text;    // the request text of a work request; may be empty
};
ClaudeCommand parseClaudeCommand(std::string_view body);
// The request text of a chat message that starts with "!claude" (any case),
// trimmed; nothing when the message is not a request.
std::optional<std::string> parseMatrixClaudeCommand(std::string_view body);

}  // namespace tolvo
