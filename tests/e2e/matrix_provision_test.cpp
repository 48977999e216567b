// matrix provision through the built binary, with a fake kubectl first on
// PATH standing in for mas-cli inside the MAS deployment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fake_program.hpp"
#include "support/harness.hpp"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Argv = std::vector<std::string>;

// Builds the argument list the binary is expected to pass to kubectl: an exec into the deployment
// in namespace ns, then the manage subcommand. args go last, so each test spells out only the
// subcommand and its operands.
Argv mas(const std::string& ns, Argv args) {
  Argv argv = {"exec", "-n",      ns,      "deployment/matrix-matrix-authentication-service",
               "--",   "mas-cli", "manage"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Expected register call: --yes and --no-admin always come before the display name, and the user
// name comes last.
Argv registerUser(const std::string& ns, const std::string& display, const std::string& user) {
  return mas(ns, {"register-user", "--yes", "--no-admin", "--display-name", display, user});
}

Argv issueToken(const std::string& ns, const std::string& user) {
  return mas(ns, {"issue-compatibility-token", user});
}

// What mas-cli prints around a token: log lines on both streams.
FakeReply tokenReply(const std::string& token) {
  // Puts the token inside a timestamped log line on stdout and an unrelated warning on stderr. The
  // binary must therefore pick the token out of surrounding text, and the first test expects none
  // of the stderr noise to be printed.
  return {.out =
              "2025-01-01T00:00:00Z INFO mas_cli::commands::manage: Compatibility token "
              "issued: " +
              token + " compat_session.id=01J\n",
          .err = "2025-01-01T00:00:00Z WARN mas_storage: pool nearly full\n"};
}

// A register call that fails with exit code 1 and this message. The first test expects that slot
// to show CREATED "no" and still get a token, so this failure counts as an existing account, not
// as an error.
const FakeReply kAlreadyExists = {.out = "", .err = "Error: User already exists\n", .exitCode = 1};

// Keeps only the argument lists of the recorded calls, in call order, so a whole run can be
// compared with one vector equality.
std::vector<Argv> argvs(const FakeProgram& program) {
  std::vector<Argv> out;
  for (const auto& call : program.calls()) out.push_back(call.argv);
  return out;
}

// Each test gets a fresh home directory and a fresh fake kubectl, so call counts start at zero and
// no credentials file exists until a test writes one.
class MatrixProvisionTest : public ::testing::Test {
 protected:
  // Prefixes the subcommand, puts the fake first on PATH and sets the site's Matrix domain to
  // chat.example.org. That domain becomes the server part of every MXID unless --homeserver is
  // given. Extra env pairs are added after these two, which is how the missing-kubectl test
  // supplies its own PATH.
  RunResult provision(const Argv& flags,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    Argv args = {"matrix", "provision"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunOptions options;
    options.home = home_.path();
    options.env = {{"PATH", kubectl_.pathWithFakeFirst()},
                   {"TOLVO_SITE_MATRIX_DOMAIN", "chat.example.org"}};
    for (auto& e : env) options.env.push_back(std::move(e));
    return runTolvo(args, options);
  }
  // The first test expects this to be empty when --save was not given.
  std::string credentials() const { return home_.read(".config/tolvo/credentials.json"); }

  TempDir home_{"tolvo-home"};
  FakeProgram kubectl_{"kubectl"};
};

// Call numbers count from one across the run. Calls 1 and 2 are register and token for
// tolvo-slot-1, 3 and 4 for review, and 5 and 6 for the dispatcher. Registers 1 and 5 get no
// special reply, and the table expects both as created.
TEST_F(MatrixProvisionTest, SlotsThenTheDispatcherWithExactMasCalls) {
  kubectl_.setReplyForCall(2, tokenReply("mct_Slot1tok_AbC9"));
  kubectl_.setReplyForCall(3, kAlreadyExists);
  kubectl_.setReplyForCall(4, tokenReply("mct_Review_tok"));
  kubectl_.setReplyForCall(6, tokenReply("mct_Disp"));
  // The trailing positional words are expected to be accepted and ignored. --namespace replaces
  // the default namespace, which is matrix in the next test, in every exec.
  RunResult r = provision({"--operator", "qel", "--slot", "tolvo-slot-1", "--slot", "review",
                           "--dispatcher", "--namespace", "chat", "positional", "ignored"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(argvs(kubectl_),
            (std::vector<Argv>{
                registerUser("chat", "Claude QEL-1", "claude-qel-1"),
                issueToken("chat", "claude-qel-1"),
                registerUser("chat", "Claude (review)", "claude-qel-review"),
                issueToken("chat", "claude-qel-review"),
                registerUser("chat", "Claude QEL Dispatcher", "claude-qel-dispatcher"),
                issueToken("chat", "claude-qel-dispatcher"),
            }));
  // Each column is padded to 20 characters plus one space, so the 21-character dispatcher user
  // name pushes the rest of its row one character right. The rule under the header is 120 dashes.
  const std::string rule(120, '-');
  // clang-format off
  EXPECT_EQ(r.out,
      "SLOT                 USERNAME             CREATED  MXID                                          TOKEN\n" + rule + "\n"
      "tolvo-slot-1         claude-qel-1         yes      @claude-qel-1:chat.example.org                mct_Slot1tok_AbC9\n"
      "review               claude-qel-review    no       @claude-qel-review:chat.example.org           mct_Review_tok\n"
      "tolvo-dispatcher     claude-qel-dispatcher yes      @claude-qel-dispatcher:chat.example.org       mct_Disp\n");
  // clang-format on
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(credentials(), "");  // nothing is stored without --save
}

TEST_F(MatrixProvisionTest, NamesFollowAgentOperatorAndHomeserver) {
  // Every call, registers included, answers with the same token line, so each run creates its
  // account and gets token mct_T.
  kubectl_.setReply(tokenReply("mct_T"));
  struct Case {
    std::string slot;
    Argv flags;
    std::string display;
    std::string user;
    std::string mxid;
  };
  // Without --operator the user is the slot plus -bot, and the display name puts the slot in
  // parentheses. With an operator, a slot ending in a hyphen and digits becomes
  // agent-operator-digits, keeping a leading zero and the operator's case, while the display name
  // upper-cases the operator. review2 has no such hyphen, so it keeps the whole slot name.
  // --homeserver loses its scheme but keeps a trailing slash or a port in the MXID.
  const std::vector<Case> cases = {
      {"tolvo-slot-1",
       {},
       "Claude (tolvo-slot-1)",
       "tolvo-slot-1-bot",
       "@tolvo-slot-1-bot:chat.example.org"},
      {"kube-slot-05",
       {"--agent", "qwen", "--operator", "qel", "--homeserver", "https://matrix.example.org/"},
       "Qwen QEL-05",
       "qwen-qel-05",
       "@qwen-qel-05:matrix.example.org/"},
      {"s-3",
       {"--operator", "Qel", "--homeserver", "http://h.example:8448"},
       "Claude QEL-3",
       "claude-Qel-3",
       "@claude-Qel-3:h.example:8448"},
      {"review2",
       {"--operator", "qel"},
       "Claude (review2)",
       "claude-qel-review2",
       "@claude-qel-review2:chat.example.org"},
  };
  // The fake is shared by all cases, so its record keeps growing; call marks where this run's two
  // calls begin.
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Argv flags = c.flags;
    flags.insert(flags.end(), {"--slot", c.slot, "--format", "json"});
    RunResult r = provision(flags);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = argvs(kubectl_);
    // Each run must add exactly one register call and one token call to the running total.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(call + 2));
    EXPECT_EQ(calls[call], registerUser("matrix", c.display, c.user));
    EXPECT_EQ(calls[call + 1], issueToken("matrix", c.user));
    call += 2;
    // JSON output is a two-space-indented array with fields in the order slot, username, mxid,
    // token, created.
    EXPECT_EQ(r.out, "[\n  {\n    \"slot\": \"" + c.slot + "\",\n    \"username\": \"" + c.user +
                         "\",\n    \"mxid\": \"" + c.mxid +
                         "\",\n    \"token\": \"mct_T\",\n    \"created\": true\n  }\n]\n");
  }
}

TEST_F(MatrixProvisionTest, SaveMergesIntoTheCredentialsFileAndARerunReportsExistingAccounts) {
  // The file starts with Matrix fields for tolvo-slot-2 that must be replaced, other fields of
  // that slot that must stay, and a second slot that the run never touches.
  home_.write(".config/tolvo/credentials.json",
              R"({"tolvo-slot-2": {"forgejo_token": "ft2", "forgejo_username": "claude-qel-2",
                                   "matrix_token": "old", "matrix_mxid": "@old:x"},
                  "kube-slot-9": {"forgejo_token": "k9"}})");
  // Calls 1 and 3 are registers with no special reply, so both accounts are created; calls 2 and 4
  // return the tokens.
  kubectl_.setReplyForCall(2, tokenReply("mct_New2"));
  kubectl_.setReplyForCall(4, tokenReply("mct_Disp1"));
  RunResult first =
      provision({"--operator", "qel", "--slot", "tolvo-slot-2", "--dispatcher", "--save"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // Top-level keys come out sorted, with two-space indentation and a final newline. tolvo-slot-2
  // keeps its existing fields in order with both Matrix fields replaced, and the dispatcher gets
  // an entry holding only Matrix fields.
  EXPECT_EQ(credentials(),
            "{\n"
            "  \"kube-slot-9\": {\n    \"forgejo_token\": \"k9\"\n  },\n"
            "  \"tolvo-dispatcher\": {\n    \"matrix_token\": \"mct_Disp1\",\n"
            "    \"matrix_mxid\": \"@claude-qel-dispatcher:chat.example.org\"\n  },\n"
            "  \"tolvo-slot-2\": {\n    \"forgejo_token\": \"ft2\",\n"
            "    \"forgejo_username\": \"claude-qel-2\",\n    \"matrix_token\": \"mct_New2\",\n"
            "    \"matrix_mxid\": \"@claude-qel-2:chat.example.org\"\n  }\n"
            "}\n");

  // Again: both accounts exist, so each keeps its account and gets a new token.
  kubectl_.setReplyForCall(5, kAlreadyExists);
  // The same fake keeps counting from the first run, so the second run's calls are 5 to 8.
  kubectl_.setReplyForCall(6, tokenReply("mct_New2b"));
  kubectl_.setReplyForCall(7, kAlreadyExists);
  kubectl_.setReplyForCall(8, tokenReply("mct_Disp2"));
  RunResult again = provision({"--operator", "qel", "--slot", "tolvo-slot-2", "--dispatcher",
                               "--save", "--format", "json"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(
      again.out,
      "[\n"
      "  {\n    \"slot\": \"tolvo-slot-2\",\n    \"username\": \"claude-qel-2\",\n"
      "    \"mxid\": \"@claude-qel-2:chat.example.org\",\n    \"token\": \"mct_New2b\",\n"
      "    \"created\": false\n  },\n"
      "  {\n    \"slot\": \"tolvo-dispatcher\",\n    \"username\": \"claude-qel-dispatcher\",\n"
      "    \"mxid\": \"@claude-qel-dispatcher:chat.example.org\",\n"
      "    \"token\": \"mct_Disp2\",\n    \"created\": false\n  }\n"
      "]\n");
  // Substrings suffice here because the first run already pinned the layout; both forge tokens
  // surviving shows that a rerun merges instead of rewriting.
  EXPECT_THAT(credentials(), HasSubstr("\"matrix_token\": \"mct_New2b\""));
  EXPECT_THAT(credentials(), HasSubstr("\"matrix_token\": \"mct_Disp2\""));
  EXPECT_THAT(credentials(), HasSubstr("\"forgejo_token\": \"ft2\""));
  EXPECT_THAT(credentials(), HasSubstr("\"forgejo_token\": \"k9\""));
}

TEST_F(MatrixProvisionTest, ASaveThatFailsWarnsAndStillPrintsTheToken) {
  // A credentials file cut off in the middle of a value, which cannot be parsed.
  const std::string broken = R"({"tolvo-slot-1": {"matrix_token": )";
  home_.write(".config/tolvo/credentials.json", broken);
  kubectl_.setReply(tokenReply("mct_Kept"));
  RunResult r = provision({"--slot", "tolvo-slot-1", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The warning names the slot and the file's full path, followed by the parser's own message,
  // which is left unchecked.
  EXPECT_THAT(r.err, StartsWith("warning: could not save credentials for tolvo-slot-1: parsing " +
                                home_.file(".config/tolvo/credentials.json") + ": "));
  // The token must stay out of the warning yet still reach stdout. The run still exits 0, and the
  // broken file is left byte for byte as it was.
  EXPECT_THAT(r.err, Not(HasSubstr("mct_Kept")));
  EXPECT_THAT(r.out, HasSubstr(" mct_Kept\n"));
  EXPECT_EQ(credentials(), broken);
}

TEST_F(MatrixProvisionTest, FlagErrorsStopBeforeAnyKubectlCall) {
  struct Case {
    Argv flags;
    std::string message;
  };
  // --operator and --format do not count as a slot, --dispatcher alone lacks an operator, and an
  // empty --agent is refused even when a slot is given.
  const std::vector<Case> cases = {
      {{}, "at least one --slot or --dispatcher is required"},
      {{"--operator", "qel", "--format", "json"},
       "at least one --slot or --dispatcher is required"},
      {{"--dispatcher"}, "--dispatcher requires --operator"},
      {{"--slot", "tolvo-slot-1", "--agent", ""}, "--agent must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = provision(c.flags);
    EXPECT_EQ(r.exitCode, 1);
    // The message must appear both as the first line after "Error: " and as the last line, with
    // other output allowed in between.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.message + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.message + "\n"));
    EXPECT_EQ(r.out, "");
  }
  // The fake is shared by all four runs, so one empty check covers them all.
  EXPECT_TRUE(kubectl_.calls().empty());
}

TEST_F(MatrixProvisionTest, MasFailuresEndTheRunAndKeepEarlierSaves) {
  // An existing entry under a slot name with a space, a quote and a non-ASCII letter; the expected
  // file shows it kept and re-escaped as JSON.
  home_.write(".config/tolvo/credentials.json",
              R"({"b c\"ä": {"forgejo_token": "kept", "matrix_token": "kept-m"}})");
  struct Case {
    // Each case's replies override single calls on top of a default that returns mct_First for
    // every call; calls is how many kubectl calls the run makes before stopping.
    std::vector<std::pair<int, FakeReply>> replies;  // for calls 3 and 4
    std::string message;                             // after "slot b c\"ä: "
    std::size_t calls;
  };
  // The failing user is the slot name plus -bot, quoted, with its inner quote backslash-escaped as
  // the messages show.
  const std::string user = R"("b c\"ä-bot")";
  // Calls 1 and 2 provision tolvo-slot-1, call 3 registers the odd slot and call 4 issues its
  // token. A failing call's stdout and stderr are trimmed and appended after the exit status. Any
  // mct_ token in that output shows as mct_[redacted]. A zero exit whose output holds only
  // mat_NotCompat and a bare mct_ counts as no compatibility token.
  const std::vector<Case> cases = {
      {{{3, {.out = "  invalid username\n", .err = "  Error: bad localpart  \n", .exitCode = 1}}},
       "register " + user + ": register-user " + user +
           ": exit status 1\ninvalid username\n  Error: bad localpart",
       3},
      {{{4, {.out = "issued mct_Leak123 then\n", .err = "db gone\n", .exitCode = 3}}},
       "issue token for " + user + ": issue-compatibility-token " + user +
           ": exit status 3\nissued mct_[redacted] then\ndb gone",
       4},
      {{{4, {.out = "token: mat_NotCompat mct_\n", .err = "", .exitCode = 0}}},
       "issue token for " + user + ": issue-compatibility-token " + user +
           ": no compatibility token found in output\ntoken: mat_NotCompat mct_",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh fake per case restarts call numbering at one, while home_ is shared. Each case
    // rewrites the same tolvo-slot-1 entry, so the expected file is identical every time.
    FakeProgram kubectl("kubectl");
    kubectl.setReply(tokenReply("mct_First"));
    for (const auto& [call, reply] : c.replies) kubectl.setReplyForCall(call, reply);
    RunOptions options;
    options.home = home_.path();
    options.env = {{"PATH", kubectl.pathWithFakeFirst()},
                   {"TOLVO_SITE_MATRIX_DOMAIN", "chat.example.org"}};
    RunResult r = runTolvo({"matrix", "provision", "--slot", "tolvo-slot-1", "--slot", "b c\"ä",
                            "--slot", "never", "--save"},
                           options);
    const std::string message = "slot b c\"ä: " + c.message;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith("Error: " + message + "\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + message + "\n"));
    // The first slot's token was saved, yet it must not appear in the error.
    EXPECT_THAT(r.err, Not(HasSubstr("mct_First")));
    EXPECT_THAT(r.err, Not(HasSubstr("Leak123")));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(kubectl.calls().size(), c.calls);  // the third slot is never reached
    // tolvo-slot-1 was saved before the second slot failed, so saving happens slot by slot and a
    // later failure does not undo it.
    EXPECT_EQ(credentials(),
              "{\n"
              "  \"b c\\\"ä\": {\n    \"forgejo_token\": \"kept\",\n"
              "    \"matrix_token\": \"kept-m\"\n  },\n"
              "  \"tolvo-slot-1\": {\n    \"matrix_token\": \"mct_First\",\n"
              "    \"matrix_mxid\": \"@tolvo-slot-1-bot:chat.example.org\"\n  }\n"
              "}\n");
  }
}

TEST_F(MatrixProvisionTest, AMissingKubectlIsReported) {
  // An empty directory as the whole PATH leaves no kubectl to find. The first register call fails,
  // and the error wraps the exec failure under the slot and the quoted user.
  TempDir emptyPath{"tolvo-nopath"};
  RunResult r = provision({"--slot", "tolvo-slot-1"}, {{"PATH", emptyPath.path()}});
  const std::string message =
      "slot tolvo-slot-1: register \"tolvo-slot-1-bot\": register-user \"tolvo-slot-1-bot\": "
      "exec: \"kubectl\": executable file not found in $PATH\n";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("Error: " + message + "\n"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tolvo::testing
