/*
 * Builds the agent command group under the given root and attaches six subcommands to it: wakeup,
 * register, deregister, slot-info, done and opened-pr. Each is described only through
 * platform::Command descriptor fields: usage, summary, an optional long description and, for one,
 * an argument rule. Every subcommand hands its run to the same notImplementedYet function.
 */
#include "agent.hpp"

#include "not_implemented.hpp"

namespace tolvo {

void registerAgentCommands(platform::Command& root) {
  // root.add returns a reference to the new child; keeping it lets the subcommands below attach
  // under agent rather than beside it on root.
  platform::Command& agent =
      root.add({.usage = "agent",
                .summary = "Agent session utilities (relay registration, wakeup listener)"});
  // The long description's examples use --all, --issue, --branch, --events, --workflows and
  // --dispatcher-url. It also states that the event filters only narrow WAKEUP output, while
  // /pending keeps queuing every event.
  agent.add({
      .usage = "wakeup",
      .summary = "Start a local wakeup listener, register with the relay, and deregister on exit",
      .description =
          "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
          "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
          "\n"
          "When run from inside a tolvo-slot-N worktree, --slot, --port, and --log-file are\n"
          "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
          "\n"
          "  tolvo agent wakeup --all\n"
          "\n"
          "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
          "that file to receive notifications in the active Claude Code session:\n"
          "\n"
          "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
          "\n"
          "Use --events to restrict which event types produce WAKEUP output. Use\n"
          "--workflows to further restrict action_run events to specific workflow\n"
          "filenames (e.g. ci.yml). All events are still queued in /pending regardless\n"
          "of the filter, so session recovery is unaffected.\n"
          "\n"
          "Examples:\n"
          "  tolvo agent wakeup --all\n"
          "  tolvo agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
          "  tolvo agent wakeup --issue 144\n"
          "  tolvo agent wakeup --branch feat/my-feature\n"
          "  tolvo agent wakeup --all --events dispatch,action_run\n"
          "  tolvo agent wakeup --all --workflows ci.yml",
      .run = notImplementedYet,
  });
  // register and deregister carry only a one-line summary and no long description.
  agent.add({
      .usage = "register",
      .summary = "Register a wakeup URL with the relay (one-shot)",
      .run = notImplementedYet,
  });
  agent.add({
      .usage = "deregister",
      .summary = "Deregister a wakeup URL from the relay (one-shot)",
      .run = notImplementedYet,
  });
  // The help promises exactly two key=value lines, slot= and port=, which is the form the eval
  // example depends on to set shell variables.
  agent.add({
      .usage = "slot-info",
      .summary = "Print the slot name and wakeup listener port for the current worktree",
      .description =
          "Derives the slot name and wakeup listener port from the current working\n"
          "directory path. Slot directories follow the naming convention tolvo-slot-N,\n"
          "where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.\n"
          "\n"
          "Prints two lines:\n"
          "  slot=slot-N\n"
          "  port=NNNNN\n"
          "\n"
          "Use this at the start of a session to discover your slot's identity without\n"
          "consulting the documentation:\n"
          "\n"
          "  eval $(tolvo agent slot-info)   # sets $slot and $port in your shell\n"
          "  curl -s http://127.0.0.1:$port/pending | jq .\n"
          "  tolvo agent wakeup --all &",
      .run = notImplementedYet,
  });
  // The slot is said to come from the worktree path, so done declares no operand for it.
  agent.add({
      .usage = "done",
      .summary = "Signal the dispatcher that this slot has finished its assigned work",
      .description = "Marks this slot as free in the dispatcher, making it available for the next\n"
                     "assignment. Auto-detects the slot name from the current worktree path.\n"
                     "\n"
                     "Call this when the agent has finished its assigned work:\n"
                     "\n"
                     "  tolvo agent done\n"
                     "  tolvo agent done --dispatcher-url http://127.0.0.1:18081",
      .run = notImplementedYet,
  });
  // ArgRule::exactly(1) limits the command line to the single <pr> operand that usage shows.
  agent.add({
      .usage = "opened-pr <pr>",
      .summary = "Tell the dispatcher which PR this slot just opened",
      .description = "Records the PR number that this slot opened, so that follow-up /claude\n"
                     "comments on that PR are routed back to this slot rather than an arbitrary\n"
                     "free slot. Call this immediately after tea pr create or tolvo pr create.\n"
                     "\n"
                     "  tolvo agent opened-pr 180\n"
                     "  tolvo agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081",
      .args = platform::ArgRule::exactly(1),
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
