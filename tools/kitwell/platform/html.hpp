// Text placed into HTML, element content and quoted attribute values alike.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::platform {

// Escapes &, <, >, " and ' so the text can never open a tag, end an
// attribute or start an entity.
std::string escapeHtml(std::string_view text);

}  // namespace tolvo::platform
