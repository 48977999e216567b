/*
 * Checks the kubectl wrappers by putting a fake kubectl first on PATH, choosing the reply it
 * gives, and reading back the argv of each call it received. Each wrapper is tested twice: once on
 * success, comparing output and argument order, and once on failure, where the exit status or the
 * start error must appear in the returned message. The fixture's members are built in declaration
 * order, so the fake program exists before PATH is pointed at it.
 */
#include "common/kubectl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_program.hpp"
#include "support/scoped_env.hpp"

namespace tolvo {
namespace {

using Args = std::vector<std::string>;

// Puts a fake kubectl first on PATH for one test.
class KubectlTest : public ::testing::Test {
 protected:
  testing::FakeProgram kubectl_{"kubectl"};
  testing::ScopedEnv path_{"PATH", kubectl_.pathWithFakeFirst()};
};

TEST_F(KubectlTest, CatFileCapturesStandardOutputOnly) {
  kubectl_.setReply({.out = "line 1\nline 2\n", .err = "noise\n", .exitCode = 0});
  // The expected argv puts exec before -n, prefixes the workload with deployment/, and passes the
  // container with -c.
  auto out = kubectlCatFile("forgejo", "forgejo", "app", "/data/log/a.log.zst");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "line 1\nline 2\n");
  ASSERT_EQ(kubectl_.calls().size(), 1u);
  EXPECT_EQ(kubectl_.calls()[0].argv, (Args{"exec", "-n", "forgejo", "deployment/forgejo", "-c",
                                            "app", "--", "cat", "/data/log/a.log.zst"}));

  // The message is built from the path and the exit status only, so the fake's stderr text does
  // not appear in it.
  kubectl_.setReply({.out = "", .err = "no such file\n", .exitCode = 1});
  auto failed = kubectlCatFile("ns", "d", "c", "/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "kubectl exec cat /x: exit status 1");
}

TEST_F(KubectlTest, MASCommandReturnsBothStreamsAndTheExit) {
  kubectl_.setReply({.out = "created\n", .err = "", .exitCode = 0});
  // The workload name comes from the namespace, and the caller's arguments follow mas-cli manage.
  KubectlOutput ok = kubectlMAS("matrix", {"register-user", "--yes", "bot"});
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.combined, "created\n");
  EXPECT_EQ(kubectl_.calls().at(0).argv,
            (Args{"exec", "-n", "matrix", "deployment/matrix-matrix-authentication-service", "--",
                  "mas-cli", "manage", "register-user", "--yes", "bot"}));

  kubectl_.setReply({.out = "", .err = "User already exists\n", .exitCode = 2});
  KubectlOutput failed = kubectlMAS("matrix", {"register-user"});
  ASSERT_FALSE(failed.status.has_value());
  // Unlike the other wrappers, the status message carries no command prefix, only the exit status.
  EXPECT_EQ(failed.status.error().message(), "exit status 2");
  // On failure, combined still carries what the command wrote, here its stderr.
  EXPECT_EQ(failed.combined, "User already exists\n");
}

TEST_F(KubectlTest, ScriptPutsNamespaceBeforeExecAndPassesScriptWhole) {
  const std::string script = "set -e\necho \"$HOME\" 'x y'\n";
  ASSERT_TRUE(kubectlScript("keycloak", "statefulset/keycloak", script).has_value());
  EXPECT_EQ(kubectl_.calls().at(0).argv,
            (Args{"-n", "keycloak", "exec", "statefulset/keycloak", "--", "bash", "-c", script}));

  kubectl_.setReply({.out = "", .err = "", .exitCode = 1});
  auto failed = kubectlScript("keycloak", "statefulset/keycloak", "false");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "kubectl exec failed: exit status 1");
}

// A plain test with no fixture, so no fake is on PATH; the scope restores PATH before the
// assertions run.
TEST(KubectlMissing, StartFailureIsReported) {
  platform::Status failed;
  {
    testing::ScopedEnv path("PATH", "/nonexistent-dir");
    failed = kubectlScript("ns", "w", "true");
  }
  ASSERT_FALSE(failed.has_value());
  // A start failure gets the same prefix as a non-zero exit, followed by the start error's text.
  EXPECT_EQ(failed.error().message(),
            "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tolvo
