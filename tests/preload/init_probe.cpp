// Preloaded (LD_PRELOAD) into a program under test: appends the name of each
// libcurl or OpenSSL initialiser that the program calls to the file named by
// TOLVO_INIT_PROBE_LOG, then forwards the call to the real function. Shows
// whether a command pays for TLS and libcurl set-up.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void record(const char* name) {
  const char* path = std::getenv("TOLVO_INIT_PROBE_LOG");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[128];
  std::size_t n = std::strlen(name);
  if (n > sizeof line - 1) n = sizeof line - 1;
  std::memcpy(line, name, n);
  line[n] = '\n';
  (void)!::write(fd, line, n + 1);
  ::close(fd);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int curl_global_init(long flags) {
  record("curl_global_init");
  auto real = next<int (*)(long)>("curl_global_init");
  return real != nullptr ? real(flags) : 0;
}

void* curl_easy_init() {
  record("curl_easy_init");
  auto real = next<void* (*)()>("curl_easy_init");
  return real != nullptr ? real() : nullptr;
}

int OPENSSL_init_ssl(std::uint64_t opts, const void* settings) {
  record("OPENSSL_init_ssl");
  auto real = next<int (*)(std::uint64_t, const void*)>("OPENSSL_init_ssl");
  return real != nullptr ? real(opts, settings) : 1;
}

void* SSL_CTX_new(const void* method) {
  record("SSL_CTX_new");
  auto real = next<void* (*)(const void*)>("SSL_CTX_new");
  return real != nullptr ? real(method) : nullptr;
}

}  // extern "C"
