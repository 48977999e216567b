// Drives the credentials store and the token chains from a child process,
// so tests can run several at once and give each its own environment.
//
//   credentials_tool save SLOT FORGEJO_TOKEN FORGEJO_USER MATRIX_TOKEN MATRIX_MXID
//   credentials_tool save-rounds PREFIX N   saves slots PREFIX-0 .. PREFIX-(N-1)
//   credentials_tool load-slot SLOT         prints "found" or "missing", then the values
//   credentials_tool resolve-token HOST | resolve-forgejo HOST | resolve-matrix
//
// Results go to standard output; a failure prints its message on standard
// error and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "common/credentials.hpp"

namespace {

int failWith(const tolvo::platform::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

int printResult(const tolvo::platform::Result<std::string>& token) {
  if (!token) return failWith(token.error());
  std::printf("%s\n", token->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "save") {
    auto saved = saveSlotCredentials(args[1], args[2], args[3], args[4], args[5]);
    return saved ? 0 : failWith(saved.error());
  }
  if (args.size() == 3 && args[0] == "save-rounds") {
    int rounds = std::stoi(args[2]);
    for (int i = 0; i < rounds; ++i) {
      std::string slot = args[1] + "-" + std::to_string(i);
      auto saved = saveSlotCredentials(slot, "tok-" + slot, "", "", "");
      if (!saved) return failWith(saved.error());
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "load-slot") {
    auto loaded = loadSlotCredentials(args[1]);
    if (!loaded) return failWith(loaded.error());
    const auto& [creds, found] = *loaded;
    std::printf("%s %s|%s|%s|%s\n", found ? "found" : "missing", creds.forgejoToken.c_str(),
                creds.forgejoUsername.c_str(), creds.matrixToken.c_str(), creds.matrixMXID.c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == "resolve-token") return printResult(resolveToken(args[1]));
  if (args.size() == 2 && args[0] == "resolve-forgejo") {
    return printResult(resolveForgejoToken(args[1]));
  }
  if (args.size() == 1 && args[0] == "resolve-matrix") return printResult(resolveMatrixToken());
  std::fprintf(stderr, "usage: credentials_tool save|save-rounds|load-slot|resolve-* ...\n");
  return 2;
}
