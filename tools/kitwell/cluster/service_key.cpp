/*
 * Finds a service's API key, first in an environment variable and then in a file under
 * $HOME/.config/tolvo/. search uses this with TYPESENSE_API_KEY and typesense-token.
 */
#include "cluster/service_key.hpp"

#include <cstdlib>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace tolvo {

std::optional<std::string> serviceKey(const char* envName, const char* fileName) {
  if (const char* value = std::getenv(envName); value != nullptr && *value != '\0') return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  auto content = platform::readFile(std::string(home) + "/.config/tolvo/" + fileName);
  if (!content) return std::nullopt;
  // Trimming removes the trailing newline that an echo into the file leaves behind.
  std::string key(platform::trimSpace(*content));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace tolvo
