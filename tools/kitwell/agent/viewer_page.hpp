// The listener's viewer page: the slot's session thoughts (/thoughts) as a
// readable transcript, self-contained (no outside scripts, fonts or styles).
#pragma once

#include <string>
#include <string_view>

namespace tolvo {

std::string renderViewerPage(std::string_view slotName);

}  // namespace tolvo
