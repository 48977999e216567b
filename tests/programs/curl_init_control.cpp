// Calls libcurl's global initialiser and nothing else: the control case for
// the preloaded initialiser probe.
#include <curl/curl.h>

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  curl_global_cleanup();
  return 0;
}
