/*
 * Returns each site setting from its environment variable when that is set, else from a default
 * string compiled in as a macro. No value is cached, so every call reads the environment anew.
 */
#include "common/site.hpp"

#include <cstdlib>

namespace tolvo::site {
namespace {

std::string setting(const char* envName, const char* builtIn) {
  // Only a null result means unset, so an empty variable replaces the default.
  if (const char* value = std::getenv(envName)) return value;
  return builtIn;
}

}  // namespace

std::string forgejoHost() { return setting("TOLVO_SITE_FORGEJO_HOST", TOLVO_DEFAULT_FORGEJO_HOST); }
// Follows TOLVO_SITE_FORGEJO_HOST; the URL has no override of its own.
std::string forgejoURL() { return "https://" + forgejoHost(); }
std::string matrixHomeserver() {
  return setting("TOLVO_SITE_MATRIX_HOMESERVER", TOLVO_DEFAULT_MATRIX_HOMESERVER);
}
std::string matrixDomain() {
  return setting("TOLVO_SITE_MATRIX_DOMAIN", TOLVO_DEFAULT_MATRIX_DOMAIN);
}
std::string relayURL() { return setting("TOLVO_SITE_RELAY_URL", TOLVO_DEFAULT_RELAY_URL); }
std::string sourcebotHost() {
  return setting("TOLVO_SITE_SOURCEBOT_HOST", TOLVO_DEFAULT_SOURCEBOT_HOST);
}
std::string emailDomain() { return setting("TOLVO_SITE_EMAIL_DOMAIN", TOLVO_DEFAULT_EMAIL_DOMAIN); }
std::string typesenseHost() {
  return setting("TOLVO_SITE_TYPESENSE_HOST", TOLVO_DEFAULT_TYPESENSE_HOST);
}
std::string lokiURL() { return setting("TOLVO_SITE_LOKI_URL", TOLVO_DEFAULT_LOKI_URL); }

}  // namespace tolvo::site
