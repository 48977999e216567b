// `tolvo keycloak add-user` through the built binary with a fake kubectl
// first on PATH. The recorded script is then run by a real bash in which
// kcadm.sh is a stub that prints its arguments, to show what the pod would
// hand to Keycloak.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fake_program.hpp"
#include "support/harness.hpp"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// runInPod defines a bash function whose name is this full path. Calls to the path in the recorded
// script reach the stub and never look for a file.
constexpr const char* kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";

class KeycloakTest : public ::testing::Test {
 protected:
  // Puts "keycloak add-user" before the caller's flags. It also replaces PATH with the given value
  // only, so the binary runs whichever kubectl that path yields.
  RunResult addUser(Args args, const std::string& path) {
    RunOptions options;
    options.env = {{"PATH", path}};
    args.insert(args.begin(), {"keycloak", "add-user"});
    return runTolvo(args, options);
  }
  // The default PATH puts the fake kubectl ahead of any real one.
  RunResult addUser(Args args) { return addUser(std::move(args), kubectl_.pathWithFakeFirst()); }

  // Runs the script as the pod's bash would, with the administrator password
  // in its environment. The stub prints one line per call: its arguments,
  // each in brackets; it fails the login when told to.
  RunResult runInPod(const std::string& script, bool loginFails = false) {
    // BASH_ENV makes the non-interactive bash source this file before running the -c script, so
    // the function exists when the script calls it. printf '[%s]' "$@" brackets each argument and
    // echo ends the line. The function returns 1 only for a config call with LOGIN_FAILS set.
    pod_.write("kcadm-stub.sh",
               std::string("function ") + kKcadm +
                   " {\n"
                   "  printf '[%s]' \"$@\"; echo\n"
                   "  if [ \"$1\" = config ] && [ -n \"$LOGIN_FAILS\" ]; then return 1; fi\n"
                   "}\n");
    RunOptions options;
    options.workDir = pod_.path();
    // The password holds a quote and a $. The pod output shows it arrives through
    // "$KEYCLOAK_ADMIN_PASSWORD" exactly as set, with no further expansion.
    options.env = {{"BASH_ENV", pod_.file("kcadm-stub.sh")},
                   {"KEYCLOAK_ADMIN_PASSWORD", "pod's $ecret"}};
    // LOGIN_FAILS is added only on request; without it the stub returns success for every call.
    if (loginFails) options.env.emplace_back("LOGIN_FAILS", "1");
    return runProgram("/bin/bash", {"-c", script}, options);
  }

  // kubectl_ records each call's argv. pod_ holds the stub and is the pod's working directory, so
  // any file the script creates, such as pwned, lands there.
  FakeProgram kubectl_{"kubectl"};
  TempDir pod_{"tolvo-pod"};
};

TEST_F(KeycloakTest, RunsOneBashScriptInTheWorkload) {
  // The defaults appear in the expected call: namespace authentication, workload
  // statefulset/keycloak, realm kube, and empty firstName and lastName.
  RunResult r = addUser({"--email", "someone@gmail.com"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "user someone@gmail.com created in realm kube\n");
  ASSERT_EQ(kubectl_.calls().size(), 1u);
  EXPECT_EQ(kubectl_.calls()[0].argv,
            (Args{"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c",
                  "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config "
                  "/tmp/kcadm.config --server http://localhost:8080 --realm master --user "
                  "keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\" && "
                  "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                  "-r 'kube' -s email='someone@gmail.com' -s username='someone@gmail.com' "
                  "-s enabled=true -s emailVerified=true -s firstName='' -s lastName=''"}));
  // The script is the last kubectl argument. Running it under bash shows exactly what kcadm.sh
  // receives.
  RunResult pod = runInPod(kubectl_.calls()[0].argv.back());
  EXPECT_EQ(pod.exitCode, 0) << pod.err;
  EXPECT_EQ(pod.out,
            "[config][credentials][--config][/tmp/kcadm.config][--server][http://localhost:8080]"
            "[--realm][master][--user][keycloak][--password][pod's $ecret]\n"
            "[create][users][--config][/tmp/kcadm.config][-r][kube][-s][email=someone@gmail.com]"
            "[-s][username=someone@gmail.com][-s][enabled=true][-s][emailVerified=true]"
            "[-s][firstName=][-s][lastName=]\n");
}

// Every value reaches kcadm.sh as written, however the shell would read it.
TEST_F(KeycloakTest, ValuesReachKeycloakUnchanged) {
  // Single quotes, $( ), backticks, a backslash, $HOME and a newline. Each would change meaning if
  // the script left it unquoted.
  const std::string email = "o'brien+$(touch pwned)@example.com";
  const std::string first = "O'Brien";
  const std::string last = "Zoë \"`touch pwned`\" \\ $HOME\nnext line";
  const std::string realm = "my realm's";
  RunResult r = addUser({"--email", email, "--first-name", first, "--last-name", last, "--realm",
                         realm, "--namespace", "auth", "--workload", "pod/keycloak-0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "user " + email + " created in realm " + realm + "\n");
  ASSERT_EQ(kubectl_.calls().size(), 1u);
  const Args argv = kubectl_.calls()[0].argv;
  // Seven fixed arguments plus the script.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(Args(argv.begin(), argv.end() - 1),
            (Args{"-n", "auth", "exec", "pod/keycloak-0", "--", "bash", "-c"}));
  // A quote inside a single-quoted word is written as '\'': close the quote, add an escaped quote,
  // reopen.
  EXPECT_THAT(argv.back(), HasSubstr("-s firstName='O'\\''Brien' "));

  RunResult pod = runInPod(argv.back());
  EXPECT_EQ(pod.exitCode, 0) << pod.err;
  EXPECT_THAT(pod.out, EndsWith("\n[create][users][--config][/tmp/kcadm.config][-r][" + realm +
                                "][-s][email=" + email + "][-s][username=" + email +
                                "][-s][enabled=true][-s][emailVerified=true][-s][firstName=" +
                                first + "][-s][lastName=" + last + "]\n"));
  // If the command substitution in the email had run, touch would have created pwned in the pod
  // directory.
  EXPECT_NE(::access(pod_.file("pwned").c_str(), F_OK), 0);

  // The user is created only after the login succeeded.
  RunResult refused = runInPod(argv.back(), true);
  // The stub's config call returns 1 and && skips the create, so bash exits 1 with only the login
  // line printed.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.out, StartsWith("[config]"));
  EXPECT_EQ(refused.out.find("[create]"), std::string::npos);
}

TEST_F(KeycloakTest, KubectlOutputPassesThroughAndFailuresEndTheCommand) {
  // Whatever kubectl prints passes through to tolvo's own streams, and tolvo's success line
  // follows on stdout.
  kubectl_.setReply({.out = "Logging into http://localhost:8080\n", .err = "kcadm: note\n"});
  RunResult ok = addUser({"--email", "a@b.c"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "Logging into http://localhost:8080\nuser a@b.c created in realm kube\n");
  EXPECT_EQ(ok.err, "kcadm: note\n");

  // When kubectl exits 1, its stderr comes first, then the error line. The same message also ends
  // stderr, so it appears twice.
  kubectl_.setReply({.out = "", .err = "User exists with same username\n", .exitCode = 1});
  RunResult exists = addUser({"--email", "a@b.c"});
  EXPECT_EQ(exists.exitCode, 1);
  EXPECT_EQ(exists.out, "");
  EXPECT_THAT(exists.err, StartsWith("User exists with same username\n"
                                     "Error: kubectl exec failed: exit status 1\n"));
  EXPECT_THAT(exists.err, EndsWith("\nkubectl exec failed: exit status 1\n"));

  // Without --email the command fails before calling kubectl, so the call count stays the same.
  const std::size_t callsBefore = kubectl_.calls().size();
  RunResult noEmail = addUser({"--first-name", "A"});
  EXPECT_EQ(noEmail.exitCode, 1);
  EXPECT_THAT(noEmail.err, StartsWith("Error: --email is required\n"));
  EXPECT_EQ(kubectl_.calls().size(), callsBefore);

  // PATH names only an empty directory, so the lookup of kubectl itself fails.
  TempDir empty{"tolvo-nopath"};
  RunResult missing = addUser({"--email", "a@b.c"}, empty.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err,
              EndsWith("\nkubectl exec failed: exec: \"kubectl\": executable file not found in "
                       "$PATH\n"));
}

}  // namespace
}  // namespace tolvo::testing
