// The matrix group and its provision command: Matrix accounts and access
// tokens for agent slots and the dispatcher, made by running the MAS
// administration tool inside its deployment through `kubectl exec`.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli.hpp"
#include "platform/errors.hpp"

namespace tolvo {

// The credentials key of the dispatcher's own Matrix identity.
inline constexpr const char* kDispatcherCredentialsKey = "tolvo-dispatcher";

struct MatrixAccount {
  std::string key;  // slot name, or the dispatcher's key
  std::string username;
  std::string displayName;

  friend bool operator==(const MatrixAccount&, const MatrixAccount&) = default;
};

MatrixAccount matrixSlotAccount(std::string_view agent, std::string_view op, std::string_view slot);
MatrixAccount matrixDispatcherAccount(std::string_view agent, std::string_view op);

// The server name of Matrix IDs: the value without a leading "https://" and
// then without a leading "http://"; nothing else is changed.
std::string matrixDomainOf(std::string_view homeserver);

// The first compatibility access token in text ("mct_" and one or more ASCII
// letters, digits or underscores), or "" when there is none.
std::string findCompatibilityToken(std::string_view text);

// Registers the user. True when this call created it, false when MAS
// reports that it exists already.
platform::Result<bool> masRegisterUser(std::string_view ns, std::string_view username,
                                       std::string_view displayName);

// Issues a new compatibility access token for the user.
platform::Result<std::string> masIssueToken(std::string_view ns, std::string_view username);

void registerMatrixProvisionCommands(platform::Command& root);

}  // namespace tolvo
