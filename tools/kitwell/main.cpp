// The entry point: build the command tree, run it on the process arguments,
// and turn a failure into exit status 1. The tree has already printed the
// failure; the message is printed once more as the last line.
#include "commands.hpp"
#include "platform/cli.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace tolvo;
  platform::Command root({.usage = "tolvo", .summary = "QARN tolvo monorepo toolkit"});
  const std::vector<std::string> args(argv + 1, argv + argc);
  addCommands(root, args);

  platform::Status status = root.execute(args);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
