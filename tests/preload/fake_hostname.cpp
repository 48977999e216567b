// Preloaded (LD_PRELOAD) into a program under test: gethostname() answers
// TOLVO_TEST_HOSTNAME when it is set, so tests of slot detection do not
// depend on the name of the machine they run on (a CI runner in a pod may
// well be called kube-slot-something).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int gethostname(char* name, size_t len) {  // NOLINT(readability-identifier-naming)
  if (const char* fake = std::getenv("TOLVO_TEST_HOSTNAME")) {
    const size_t n = std::strlen(fake);
    if (n + 1 > len) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, fake, n + 1);
    return 0;
  }
  using Real = int (*)(char*, size_t);
  static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "gethostname"));
  return real != nullptr ? real(name, len) : -1;
}
