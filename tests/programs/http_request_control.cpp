// Makes one HTTPS request through the HTTP client, to a loopback port
// nothing listens on: the control case for the preloaded initialiser probe on
// a program that opens libcurl only when it needs it (plain http:// requests
// never do).
#include "platform/http_client.hpp"

int main() {
  tolvo::platform::HttpRequest request;
  request.url = "https://127.0.0.1:1/";
  request.timeout = std::chrono::seconds(5);
  auto response = tolvo::platform::httpSend(request);
  // The request must fail to connect, not fail to load the library.
  return !response && response.error().message().find("connect") != std::string::npos ? 0 : 1;
}
