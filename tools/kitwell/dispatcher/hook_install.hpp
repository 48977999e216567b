// `tolvo dispatcher hook install`: points a repository's Forgejo webhook at
// the dispatcher's route for signed deliveries, creating the hook or bringing
// the one already there up to date, so that running it again changes nothing
// but the secret.
#pragma once

#include "forge/forgejo_client.hpp"
#include "platform/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

namespace platform {
class Command;
}

// Where the dispatcher takes Forgejo's own deliveries, below its base URL.
inline constexpr std::string_view kForgejoWebhookPath = "/forgejo/webhook";

struct InstalledHook {
  bool created = false;              // false: an existing hook was updated
  std::optional<std::int64_t> id{};  // unset when the forge's answer named none
};

// Creates or updates the webhook of forge.repo() whose URL is hookURL, with
// the dispatcher's events, JSON deliveries and the secret. Hooks are matched
// by URL only, so a hook pointing elsewhere is never touched. No error
// carries the secret, even when the forge echoes what it was sent.
platform::Result<InstalledHook> installWebhook(const ForgejoClient& forge,
                                               const std::string& hookURL,
                                               const std::string& secret);

// Attaches the "hook" group and its "install" command to the dispatcher group.
void registerDispatcherHookCommands(platform::Command& dispatcher);

}  // namespace tolvo
