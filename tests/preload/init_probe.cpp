// Preloaded (LD_PRELOAD) into a program under test: for each call of a
// libcurl or OpenSSL initialiser, appends "<function> <caller>" to the file
// named by TOLVO_INIT_PROBE_LOG, then forwards the call to the real function.
// A program that opens libcurl at run time reaches its functions through
// dlsym, past this probe, so opening libcurl is logged as well, as
// "dlopen <library> <caller>".
// The caller is the base name of the object holding the return address (the
// dynamic loader itself for a library's load-time constructor that jumps
// straight into the function). Shows whether a command pays for TLS and
// libcurl set-up, and who asked for it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void append(char* line, std::size_t& n, std::size_t cap, const char* text) {
  for (; *text != '\0' && n < cap; ++text) line[n++] = *text;
}

[[gnu::noinline]] void record(const char* name, void* returnAddress) {
  const char* path = std::getenv("TOLVO_INIT_PROBE_LOG");
  if (path == nullptr) return;
  const char* caller = "?";
  Dl_info info;
  if (::dladdr(returnAddress, &info) != 0 && info.dli_fname != nullptr) {
    caller =
        std::strrchr(info.dli_fname, '/') ? std::strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
  }
  char line[512];
  std::size_t n = 0;
  append(line, n, sizeof line - 1, name);
  append(line, n, sizeof line - 1, " ");
  append(line, n, sizeof line - 1, caller);
  line[n++] = '\n';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line, n);
  ::close(fd);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void* dlopen(const char* file, int flags) {
  if (file != nullptr && std::strstr(file, "libcurl") != nullptr) {
    const char* base = std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file;
    char name[256] = "dlopen ";
    std::size_t n = std::strlen(name);
    append(name, n, sizeof name - 1, base);
    name[n] = '\0';
    record(name, __builtin_return_address(0));
  }
  auto real = next<void* (*)(const char*, int)>("dlopen");
  return real != nullptr ? real(file, flags) : nullptr;
}

int curl_global_init(long flags) {
  record("curl_global_init", __builtin_return_address(0));
  auto real = next<int (*)(long)>("curl_global_init");
  return real != nullptr ? real(flags) : 0;
}

void* curl_easy_init() {
  record("curl_easy_init", __builtin_return_address(0));
  auto real = next<void* (*)()>("curl_easy_init");
  return real != nullptr ? real() : nullptr;
}

int OPENSSL_init_ssl(std::uint64_t opts, const void* settings) {
  record("OPENSSL_init_ssl", __builtin_return_address(0));
  auto real = next<int (*)(std::uint64_t, const void*)>("OPENSSL_init_ssl");
  return real != nullptr ? real(opts, settings) : 1;
}

void* SSL_CTX_new(const void* method) {
  record("SSL_CTX_new", __builtin_return_address(0));
  auto real = next<void* (*)(const void*)>("SSL_CTX_new");
  return real != nullptr ? real(method) : nullptr;
}

}  // extern "C"
