// Writing one message into a named pipe that may have no reader.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolvo::platform {

// Opens path for writing without blocking and without creating it, so a pipe
// that no process reads fails at once (`open <path>: no such device or
// address`), as does a missing path. Then switches to blocking mode and writes
// the whole message with one write call (more only if the kernel takes it in
// parts), so messages up to the pipe's atomic size never interleave with
// another writer's. The write waits while the pipe is full: the caller bounds
// the wait, typically by calling this from a task of its own.
Status writeFifoMessage(const std::string& path, std::string_view message);

}  // namespace tolvo::platform
