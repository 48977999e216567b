// API keys of the cluster's search services, which each take theirs from one
// environment variable or one file under ~/.config/tolvo/.
#pragma once

#include <optional>
#include <string>

namespace tolvo {

// The value of envName when it is set and not empty; otherwise the content of
// $HOME/.config/tolvo/<fileName> without surrounding white space, when HOME is
// set and not empty, the file reads and what remains is not empty; otherwise
// nullopt. A file that cannot be read counts as no key: the caller's error
// names both places to put one.
std::optional<std::string> serviceKey(const char* envName, const char* fileName);

}  // namespace tolvo
