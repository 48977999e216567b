#include "dispatcher.hpp"

#include "not_implemented.hpp"

namespace tolvo {

void registerDispatcherCommands(platform::Command& root) {
  platform::Command& dispatcher =
      root.add({.usage = "dispatcher",
                .summary = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"});
  dispatcher.add({
      .usage = "run",
      .summary = "Start the dispatcher: register with the relay and route events to slots",
      .description = "Registers a wildcard listener with the webhook relay for the given repo,\n"
                     "then routes incoming events to configured Claude agent slots.\n"
                     "\n"
                     "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
                     "  1. Finds a free slot whose wakeup listener is reachable.\n"
                     "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
                     "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
                     "\n"
                     "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
                     "\n"
                     "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
                     "\n"
                     "Examples:\n"
                     "  tolvo dispatcher run \\\n"
                     "    --repo marrick/tolvo \\\n"
                     "    --slot slot-1=http://127.0.0.1:19999 \\\n"
                     "    --slot slot-2=http://127.0.0.1:20000 \\\n"
                     "    --forgejo-token $TOKEN",
      .run = notImplementedYet,
  });
  dispatcher.add({
      .usage = "broadcast",
      .summary = "Send a message to all slot wakeup listeners via the local dispatcher",
      .description =
          "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
          "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
          "line to stdout, so any armed Monitor in that session sees it immediately.\n"
          "\n"
          "Example — ask all agents to restart their wakeup listener after a brew upgrade:\n"
          "  tolvo dispatcher broadcast --message \"Please restart your wakeup listener: brew "
          "reinstall tolvo-kitwell && tolvo agent wakeup ...\"",
      .run = notImplementedYet,
  });
}

}  // namespace tolvo
