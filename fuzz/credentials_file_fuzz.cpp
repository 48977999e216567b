// The credentials file, through the loader the commands use.
#include <cstdlib>

#include "common/credentials.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  static const fuzz::ScratchDir dir;
  static const std::string path = (dir.path() / "credentials.json").string();
  static const bool pointed = setenv("TOLVO_CREDENTIALS_PATH", path.c_str(), 1) == 0;
  if (!pointed) fuzz::violated("setenv");
  dir.write(path, fuzz::asText(data, size));
  auto all = loadAllCredentials();
  if (all && !all->empty()) {
    auto one = loadSlotCredentials(all->begin()->first);
    if (!one || !one->second || !(one->first == all->begin()->second)) {
      fuzz::violated("a loaded slot is not found again");
    }
  }
  return 0;
}
