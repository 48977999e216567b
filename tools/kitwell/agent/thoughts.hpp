// The session thoughts stream: the slot's Claude Code session writes its
// activity as stream-json lines to a log file; /thoughts turns each line
// into a small record and sends it to the viewer as a server-sent event.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvo {

// Removes carriage returns and terminal escape sequences (CSI sequences
// whole, any other escape with the byte after it).
std::string stripANSI(std::string_view text);

// The record made of one session-log line, compact JSON with members in
// alphabetical order, or "" when the line yields none (unknown type, wrong
// member types, not an object, not JSON).
std::string formatThoughtEvent(std::string_view line);

// What tailThoughts needs of the viewer's connection. `write` sends bytes
// (a failed write is ignored: only `ended` stops the stream); `flush` pushes
// them out; `ended` turns true once the viewer has gone or the server stops.
struct ThoughtsSink {
  std::function<void(std::string_view)> write;
  std::function<void()> flush;
  std::function<bool()> ended;
};

// Streams the session log at `path` to the viewer until `sink.ended()`:
// waiting comments every 2 s while the log is absent, then ": connected",
// the whole history, and new lines as they arrive (woken by a file watch,
// and polled every 100 ms where the watch is missing or misses a change),
// with a keep-alive comment every 15 s. The timing is injectable for tests.
struct ThoughtsTiming {
  int waitMillis = 2000;
  int pollMillis = 100;
  int keepAliveMillis = 15000;
  bool useFileWatch = true;
  // Called after every pass that read the log, whether or not it found new
  // lines, so that a test can tell a pass happened instead of sleeping.
  std::function<void()> afterRead{};
};
void tailThoughts(const ThoughtsSink& sink, const std::string& path,
                  const ThoughtsTiming& timing = {});

}  // namespace tolvo
