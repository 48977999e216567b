// A stand-in for an agent session: it reads the event pipe that the wakeup
// listener writes to and prints each stream-json user message it receives,
// the way a real session would take them in as user turns.
#pragma once

#include "platform/errors.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace tolvo::sandbox {

// The text an agent sees for one line of the pipe: the "content" of a
// stream-json user message, or the raw line marked as unexpected.
std::string sessionMessageText(std::string_view line);

// "session NAME received: " and the text, continuation lines indented by
// two blanks, ending in a line break.
std::string formatReceived(std::string_view name, std::string_view text);

// The lines a session appends to its stream-json session log for one
// received message (what the listener's /thoughts shows): the user turn and
// a short assistant note that marks the session as a stand-in.
std::string sessionLogLines(std::string_view text);

// Creates the pipe (mode 0600) unless it exists, holds it open and prints
// every message to `out` as it arrives, until the process is stopped. It
// opens the pipe for reading and writing so that it counts as a reader from
// the start and never sees end-of-file between writers. With a session log
// path, it starts that log with an init line and appends to it per message.
platform::Status runSession(const std::string& pipe, const std::string& name,
                            const std::string& sessionLog, std::FILE* out);

}  // namespace tolvo::sandbox
