/*
 * Builds Matrix client JSON for fake homeserver answers: single text events, and /sync bodies that
 * nest each joined room's timeline events under rooms.join.
 */
#include "support/fake_matrix.hpp"

namespace tolvo::testing {

platform::Json matrixText(const std::string& sender, const std::string& body) {
  return platform::Json{{"type", "m.room.message"},
                        {"sender", sender},
                        {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

std::string syncBody(const std::string& batch,
                     const std::map<std::string, std::vector<platform::Json>>& joined) {
  // An explicit empty object keeps join an object when no room is given.
  platform::Json rooms = platform::Json::object();
  for (const auto& [room, events] : joined) {
    rooms[room] = {{"timeline", {{"events", platform::Json(events)}}}};
  }
  return platform::dump(platform::Json{{"next_batch", batch}, {"rooms", {{"join", rooms}}}});
}

}  // namespace tolvo::testing
