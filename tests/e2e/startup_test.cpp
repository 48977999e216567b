// Commands that make no request must not pay for libcurl or TLS set-up.
#include "support/harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvo::testing {
namespace {

// Runs `program` with the initialiser probe preloaded; returns what it logged.
std::string initialisersCalled(const std::string& program, const std::vector<std::string>& args,
                               RunResult* result = nullptr) {
  TempDir dir;
  RunOptions o;
  o.env = {{"LD_PRELOAD", TOLVO_TEST_PROGRAMS_DIR "/libinit_probe.so"},
           {"TOLVO_INIT_PROBE_LOG", dir.file("calls")},
           // Under AddressSanitizer the probe is loaded ahead of its runtime.
           {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"},
           {"TOLVO_SITE_FORGEJO_HOST", "127.0.0.1:1"}};
  RunResult r = runProgram(program, args, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("ERROR: ld.so"))) << r.err;
  if (result) *result = r;
  return dir.read("calls");
}

TEST(Startup, ProbeSeesLibcurlInitialisation) {
  EXPECT_THAT(initialisersCalled(TOLVO_TEST_PROGRAMS_DIR "/curl_init_control", {}),
              ::testing::HasSubstr("curl_global_init curl_init_control\n"));
}

// Our client opens libcurl on the first request and calls it through dlsym,
// so the probe sees the opening rather than the initialiser.
TEST(Startup, ProbeSeesLibcurlOpenedByARequest) {
  EXPECT_THAT(initialisersCalled(TOLVO_TEST_PROGRAMS_DIR "/http_request_control", {}),
              ::testing::HasSubstr("dlopen libcurl.so.4 http_request_control\n"));
}

TEST(Startup, CommandsWithoutRequestsInitialiseNoTls) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"--help"},
                                        {},
                                        {"bogus"},
                                        {"pr", "view"},
                                        {"pr", "view", "--help"},
                                        {"completion", "bash"},
                                        {"__complete", "pr", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    EXPECT_EQ(initialisersCalled(tolvoPath(), argv), "");
  }
}

// Plain http:// requests go over the client's own sockets: a command whose
// peers all speak plain HTTP never opens libcurl or the TLS libraries.
TEST(Startup, PlainHttpRequestsOpenNoLibcurl) {
  RunResult r;
  EXPECT_EQ(initialisersCalled(tolvoPath(),
                               {"agent", "register", "--relay", "http://127.0.0.1:1", "--issue",
                                "3", "--url", "http://127.0.0.1:2/wakeup"},
                               &r),
            "");
  // The request was made (and refused), not skipped.
  EXPECT_THAT(r.err, ::testing::HasSubstr("Post \"http://127.0.0.1:1/register\": connect: "
                                          "connection refused"));
}

// What the program links is loaded by every command before main: none of it
// may be a TLS or compression library (libcurl brings those when it is
// opened for a request).
TEST(Startup, ProgramLinksNoTlsOrCompressionLibrary) {
  RunResult r = runProgram("/usr/bin/ldd", {tolvoPath()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("libc.so"));  // the listing is there at all
  for (const char* lib : {"libssl", "libcrypto", "libz.", "libbrotli", "libcurl"}) {
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr(lib))) << r.out;
  }
}

// The C++ runtime may be linked into the binary (it starts faster) or loaded
// as libstdc++.so, never both: a shared C++ library in the link would load
// the shared copy beside the static one, and the two would each keep their
// own locales and iostreams.
TEST(Startup, OneCopyOfTheCxxRuntime) {
  RunResult loaded = runProgram("/usr/bin/ldd", {tolvoPath()});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  ASSERT_THAT(loaded.out, ::testing::HasSubstr("libc.so.6"));
  // std::locale::classic() is defined in the binary only when the runtime
  // is; main shows that the symbols could be read at all.
  RunResult symbols = runProgram(
      "/bin/sh",
      {"-c", "nm --defined-only \"$0\" | grep -E ' (main|_ZNSt6locale7classicEv)$'", tolvoPath()});
  ASSERT_THAT(symbols.out, ::testing::HasSubstr(" main\n")) << symbols.err;
  const bool linkedIn = symbols.out.find("_ZNSt6locale7classicEv") != std::string::npos;
  const bool loadedToo = loaded.out.find("libstdc++.so") != std::string::npos;
  EXPECT_FALSE(linkedIn && loadedToo) << loaded.out;
}

}  // namespace
}  // namespace tolvo::testing
