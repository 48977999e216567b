// The slots as the operator names them on the command line, and the address
// the dispatcher gives for itself: parsing and checking only, before anything
// is served.
#pragma once

#include "common/wakeup_protocol.hpp"
#include "platform/errors.hpp"
#include "platform/netif.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo {

using platform::Result;
using platform::Status;

// The static description of one slot, fixed at start-up.
struct SlotConfig {
  std::string name;
  std::string url;                      // base URL of the slot's listener; paths are appended as is
  std::string token;                    // the slot's own Forgejo token, empty when none
  std::string matrixRoomID;             // default Matrix reply room, empty when none
  std::string kind{kDefaultAgentKind};  // the kind of agent it runs

  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

// Turns --slot values (name=URL) into slot configurations, in the order given.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// Fill Token / MatrixRoomID from name=value flags; a name no --slot gave fails.
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// --slot-kind name=KIND: each KIND as isAgentKind has it.
Status applySlotKinds(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// The --trigger words, each once, in the order given; the default kind
// alone when none is given.
Result<std::vector<std::string>> parseTriggerWords(const std::vector<std::string>& values);

// A "VALUE[=KIND]" flag (--dispatch-label, --dispatch-assignee): the value
// and its kind, the default kind when none is named. Split at the last "=",
// so the value may hold one. Empty stays empty: the flag is off.
struct KindedValue {
  std::string value;
  std::string kind{kDefaultAgentKind};
  friend bool operator==(const KindedValue&, const KindedValue&) = default;
};
Result<KindedValue> parseKindedValue(std::string_view flag, std::string_view text);

// Reads name=token lines from a file that only its owner may read ("#"
// starts a comment line, blank lines are skipped) and fills Token like
// --slot-token does. A file readable by group or others is refused, and no
// error ever quotes a line, since the line holds a token.
Status applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path);

// The one-line secret in a file that only its owner may read (--<flag>
// PATH), surrounding blanks trimmed. Refused when group or others may read
// it, when it is empty or when it has more than one line; no error quotes
// the content.
Result<std::string> readSecretFile(std::string_view flag, const std::string& path);

// The dispatcher's own base URL as the relay and the agents reach it:
// "http(s)://host[:port]" with no path, query or fragment (one trailing "/"
// is dropped). Anything else is refused.
Result<std::string> checkAdvertiseURL(std::string_view url);

// The base of the session links in pick-up comments: "http(s)://host" and
// an optional path, each byte a letter, a digit or one of "-._~/:%"; no
// query, fragment or user. Trailing "/" are dropped.
Result<std::string> checkSessionLinkBase(std::string_view url);

// The dispatcher's own base URL: the advertised one when given (the
// interfaces are then never listed), else "http://<LAN address>:<port>".
using InterfaceLister = std::function<Result<std::vector<platform::NetworkInterface>>()>;
Result<std::string> dispatcherSelfURL(std::string_view advertiseURL, int port,
                                      const InterfaceLister& interfaces);

}  // namespace tolvo
