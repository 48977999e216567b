// What a fake homeserver answers to /sync, for tests of the services that
// follow Matrix rooms.
//
//   hs.on("GET", "/_matrix/client/v3/sync",
//         {.status = 200,
//          .body = syncBody("s2", {{"!room:x", {matrixText("@alice:x", "!claude fix it")}}})});
#pragma once

#include "platform/json.hpp"

#include <map>
#include <string>
#include <vector>

namespace tolvo::testing {

// A plain-text m.room.message event from `sender`.
platform::Json matrixText(const std::string& sender, const std::string& body);

// The body of a /sync answer: `batch` as next_batch, and for each joined
// room (by id) the events of its timeline.
std::string syncBody(const std::string& batch,
                     const std::map<std::string, std::vector<platform::Json>>& joined);

}  // namespace tolvo::testing
