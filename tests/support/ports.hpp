// Ports for test servers.
#pragma once

namespace tolvo::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, released). Another process may take it before the test binds it;
// tests that start a server on it should fail clearly rather than retry.
int freePort();

}  // namespace tolvo::testing
