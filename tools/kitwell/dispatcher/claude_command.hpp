// What a forge comment or a chat message asks of the dispatcher: "/WORD ..."
// in a comment and "!WORD ..." in chat, where each configured WORD names the
// kind of agent asked for ("claude" unless the operator says otherwise).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

// Whether the text can name a kind of agent, and so be its command word: 1
// to 32 of a-z, 0-9, "_" and "-".
bool isAgentKind(std::string_view text);

// What a comment body asks of the dispatcher.
struct AgentCommand {
  bool found = false;  // the body holds a "/WORD" command at all
  bool stop = false;   // "/WORD stop" or "/WORD cancel"
  std::string text;    // the request text of a work request; may be empty
  std::string word;    // the word that asked, as configured; empty when not found
};
// The first "/WORD" in the body for any of the words (lower case, as
// isAgentKind has them), matched without regard to case; where two words
// match at the same place, the longer one.
AgentCommand parseAgentCommand(std::string_view body, const std::vector<std::string>& words);
// parseAgentCommand with "claude" alone.
AgentCommand parseClaudeCommand(std::string_view body);

// A chat message that starts with "!WORD" (any case) for one of the words
// (the longest that matches): the word and the request text, trimmed.
struct ChatCommand {
  std::string word;
  std::string text;
  friend bool operator==(const ChatCommand&, const ChatCommand&) = default;
};
std::optional<ChatCommand> parseMatrixAgentCommand(std::string_view body,
                                                   const std::vector<std::string>& words);
// The request text of a chat message that starts with "!claude" (any case),
// trimmed; nothing when the message is not a request.
std::optional<std::string> parseMatrixClaudeCommand(std::string_view body);

}  // namespace tolvo
