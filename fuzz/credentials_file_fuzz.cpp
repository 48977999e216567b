// The credentials file, through the loader the commands use.
#include <cstdlib>

#include "common/credentials.hpp"
#include "fuzz_input.hpp"

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  // The directory, path and environment variable are statics, so they are set up once per process
  // and each input only rewrites the same file.
  static const fuzz::ScratchDir kDir;
  static const std::string kPath = (kDir.path() / "credentials.json").string();
  static const bool kPointed = setenv("TOLVO_CREDENTIALS_PATH", kPath.c_str(), 1) == 0;
  if (!kPointed) fuzz::violated("setenv");
  kDir.write(kPath, fuzz::asText(data, size));
  auto all = loadAllCredentials();
  // Taking the first slot the full load found, loading that slot alone must succeed and give an
  // equal record.
  if (all && !all->empty()) {
    auto one = loadSlotCredentials(all->begin()->first);
    if (!one || !one->second || !(one->first == all->begin()->second)) {
      fuzz::violated("a loaded slot is not found again");
    }
  }
  return 0;
}
