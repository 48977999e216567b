// The site settings: addresses of the site's own services that many flags
// take as defaults. Each has a build-time default (CMake cache variable of
// the same name) and a run-time override from the environment variable
// TOLVO_SITE_<NAME>; an override set to any value, even empty, acts exactly
// as if the site value were that text.
#pragma once

#include <string>

namespace tolvo::site {

std::string forgejoHost();       // bare host name
std::string forgejoURL();        // "https://" + forgejoHost()
std::string matrixHomeserver();  // HTTPS base URL
std::string matrixDomain();      // bare server name used in Matrix IDs
std::string relayURL();          // HTTPS base URL of the webhook relay
std::string sourcebotHost();     // bare host name
std::string emailDomain();       // mail domain
std::string typesenseHost();     // in-cluster Typesense base URL
std::string lokiURL();           // in-cluster Loki base URL

// The repository most flags default to.
inline constexpr const char* kDefaultRepo = "marrick/tolvo";

}  // namespace tolvo::site
