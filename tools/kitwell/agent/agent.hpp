// The `agent` group: slot identity and the one-shot commands an agent
// session runs by hand (tell the dispatcher it is free or has opened a pull
// request, register or remove a wakeup URL at the relay). The long-running
// `agent wakeup` lives in agent/wakeup.
#pragma once

#include <string_view>

#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

void registerAgentCommands(platform::Command& root);
// The `agent` group with only its subcommand `name`; false, adding nothing,
// when it has none by that name.
bool registerAgentCommand(platform::Command& root, std::string_view name);

// POSTs {"slot": name} to dispatcherURL + "/slot/free". No time limit. A
// status of 300 or more fails with "HTTP <status>: <body as received>";
// transport failures are returned unchanged.
platform::Status notifyDispatcherDone(std::string_view dispatcherURL, std::string_view slot);

}  // namespace tolvo
