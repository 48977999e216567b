// Per-slot credentials and the token lookup chains.
//
// The credentials file maps slot names to their Forgejo and Matrix
// identities; the tea client's configuration is a fallback for Forgejo
// tokens. Nothing is cached: every call reads the environment and both files
// anew. Loads and lookups are safe from any thread; saves are serialised
// within the process and, through an advisory lock on a sibling file,
// across processes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.hpp"

namespace tolvo {

struct SlotCredentials {
  std::string forgejoToken;     // "forgejo_token"
  std::string forgejoUsername;  // "forgejo_username"
  std::string matrixToken;      // "matrix_token"
  std::string matrixMXID;       // "matrix_mxid"

  friend bool operator==(const SlotCredentials&, const SlotCredentials&) = default;
};

using CredentialsMap = std::map<std::string, SlotCredentials>;

// TOLVO_CREDENTIALS_PATH when set and not empty, else
// $HOME/.config/tolvo/credentials.json (relative when HOME is unknown).
std::string credentialsPath();

// A missing file is an empty map; malformed content is
// "parsing <path>: <reason>".
platform::Result<CredentialsMap> loadAllCredentials();

// The slot's record and whether the file has an entry for it.
platform::Result<std::pair<SlotCredentials, bool>> loadSlotCredentials(std::string_view slot);

// Merges the non-empty arguments into the slot's stored record and writes
// the whole file back atomically; other slots are kept as loaded. A load
// failure writes nothing.
platform::Status saveSlotCredentials(std::string_view slot, std::string_view forgejoToken,
                                     std::string_view forgejoUsername, std::string_view matrixToken,
                                     std::string_view matrixMXID);

// The token of the first tea login whose URL names host (port ignored), or
// "" when there is none or the configuration cannot be read. Never fails.
std::string tokenFromTeaConfig(std::string_view host);

// FORGEJO_TOKEN, then tea.
platform::Result<std::string> resolveToken(std::string_view host);
// FORGEJO_TOKEN, then the current slot's forgejo_token, then tea.
platform::Result<std::string> resolveForgejoToken(std::string_view host);
// MATRIX_TOKEN, then the current slot's matrix_token, then MATRIX_BOT_TOKEN.
platform::Result<std::string> resolveMatrixToken();

// The host name of a URL without port and IPv6 brackets, the way the tea
// logins are matched; "" when the URL has no authority or does not parse.
std::string urlHostname(std::string_view url);

}  // namespace tolvo
