// Checks on how a one-shot command ends, shared by the end-to-end tests.
#pragma once

#include "support/harness.hpp"

#include <string>

namespace tolvo::testing {

// Whether a failed command prints its usage between the two copies of the
// error: argument and flag errors do, errors found while the command runs
// (a timeout, say) may not.
enum class Usage { Shown, NotShown };

// A failed command exits 1 with nothing on standard output. On standard
// error it prints "Error: <message>", then (Shown) its usage, starting
// "Usage:", then <message> once more; NotShown: the two lines and nothing
// else.
void expectFailure(const RunResult& r, const std::string& message, Usage usage = Usage::Shown);

}  // namespace tolvo::testing
