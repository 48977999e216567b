// `tolvo agent wakeup`: the per-slot wakeup listener. It receives events
// from the relay and the dispatcher (and chat messages from its own Matrix
// sync), writes one WAKEUP line per event to the log the session watches,
// keeps events for /pending, routes them into the running session, answers
// the dispatcher's identity check, tells when the session last showed any
// activity and streams the session's thoughts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/slot.hpp"
#include "platform/errors.hpp"

namespace tolvo {

namespace platform {
class Command;
}
struct WakeupEnvelope;

// What the command line gave; `*Given` tells a flag given on the command
// line (even with its default value) from one left at its default.
struct WakeupOptions {
  std::string relay;
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
  int port = 19999;
  bool portGiven = false;
  std::string slot;
  bool slotGiven = false;
  std::string logFile;
  bool logFileGiven = false;
  std::string logMaxSize = "64MiB";  // as parseByteSize reads it
  int connectionsPerAddress = 32;
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
  std::chrono::milliseconds relayRefresh = std::chrono::hours(12);
};

// What the listener runs with, settled from the options (and the slot the
// environment names) before anything is opened, bound or sent.
struct WakeupConfig {
  std::string relay;
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::string slot;  // empty when neither given nor detected
  int port = 0;
  std::string logPath;  // empty: WAKEUP lines stay on standard output
  // The size the log file is rotated at (0: never); standard output is
  // never rotated.
  std::uint64_t logMaxBytes = 0;
  // Connections one peer address may hold open at once.
  std::size_t connectionsPerAddress = 32;
  // Empty: "http://<LAN address>:<port>/wakeup", looked up once serving has
  // found the port free.
  std::string url;
  // Unset when the flag was empty; a flag of only commas and blanks gives
  // an empty set, which filters nothing but is still announced.
  std::optional<std::set<std::string>> events;
  std::optional<std::set<std::string>> workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
  std::chrono::milliseconds relayRefresh{};

  friend bool operator==(const WakeupConfig&, const WakeupConfig&) = default;
};

// Pure. `detected` is the slot the environment names (currentSlotInfo()),
// used for the slot and the port where the command line leaves them open.
platform::Result<WakeupConfig> wakeupConfig(const WakeupOptions& options,
                                            const std::optional<SlotInfo>& detected);

// Serves until SIGINT or SIGTERM (success) or until its start or its
// serving fails. A listener of the same slot already answering on the port
// makes it return success at once.
platform::Status serveWakeupListener(const WakeupConfig& config);

// wakeupConfig with the environment's slot, then serveWakeupListener.
platform::Status runWakeupListener(const WakeupOptions& options);

// Adds the `wakeup` leaf to the `agent` group.
void addWakeupCommand(platform::Command& agent);

// The line an event is announced by: "WAKEUP " and the body, each C0
// control but tab and each DEL written as a space, then a line feed. One
// event is one line whatever its body holds: a line break inside it would let
// a sender write lines that read as events of their own, and an escape or a
// backspace would let it rewrite on a terminal what the lines show. Valid
// JSON holds C0 controls only as white space between its tokens, so it keeps
// its shape (a DEL inside one of its strings reads as a space). Bytes from
// 0x80 up are left alone: every byte of a UTF-8 character lies there, so no
// character is ever cut in half, and a C1 control, encoded or raw, stays.
std::string wakeupLine(std::string_view body);

// A comma-separated filter flag as a set: pieces trimmed, blanks dropped.
std::set<std::string> parseFilter(std::string_view flagValue);
// The members in ascending byte order joined by ",".
std::string sortedKeys(const std::set<std::string>& set);

// Whether an event is announced (WAKEUP line, routing) under the filters;
// an empty filter lets everything through, and an event without a workflow
// name is never stopped by the workflow filter.
bool passesFilters(const WakeupEnvelope& event, const std::set<std::string>& events,
                   const std::set<std::string>& workflows);

}  // namespace tolvo
