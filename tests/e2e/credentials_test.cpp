// The credentials store and the token chains, driven through a small
// program so that each case has its own HOME, environment and working
// directory, and so that several processes can save at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

// The helper program is built beside the tests, and its directory is fixed at compile time.
const std::string kTool = std::string(TOLVO_TEST_PROGRAMS_DIR) + "/credentials_tool";

// A HOME of its own, run from a directory that is no slot, TOLVO_SLOT unset
// unless a case sets it.
class CredentialsTest : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions options;
    options.home = home_.path();
    options.workDir = work_.path();
    // The environment is exactly what the caller gives, with no defaults, which is how TOLVO_SLOT
    // stays unset.
    options.env = std::move(env);
    return runProgram(kTool, args, options);
  }
  std::string credentialsFile() const { return home_.file(".config/tolvo/credentials.json"); }
  // Returns the permission bits, including setuid, setgid and sticky. It returns -1 when stat
  // fails, so a missing file can never equal 0600 or 0700.
  static int mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  // Fresh directories for each test, so no test sees another's files.
  TempDir home_{"tolvo-home"};
  TempDir work_{"tolvo-work"};
};

TEST_F(CredentialsTest, FirstSaveCreatesPrivateDirectoryAndFile) {
  // save takes the slot, the forge token, the username, the Matrix token and the mxid. Empty
  // arguments leave their members out of the written object.
  RunResult r = tool({"save", "tolvo-slot-2", "ft2", "bot-2", "", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(home_.read(".config/tolvo/credentials.json"),
            "{\n  \"tolvo-slot-2\": {\n    \"forgejo_token\": \"ft2\",\n"
            "    \"forgejo_username\": \"bot-2\"\n  }\n}\n");
  EXPECT_EQ(mode(home_.file(".config/tolvo")), 0700);
  EXPECT_EQ(mode(credentialsFile()), 0600);
}

TEST_F(CredentialsTest, SaveMergesIntoSlotAndKeepsOtherSlots) {
  home_.write(".config/tolvo/credentials.json",
              R"({"tolvo-slot-3": {"forgejo_token": "old", "matrix_token": "mt3",
                 "matrix_mxid": "@s3:example", "extra": "dropped"},
                 "kube-slot-1": {"matrix_token": "k1"}, "tolvo-dispatcher": null})");
  ::chmod(credentialsFile().c_str(), 0640);
  // Empty arguments keep the slot's existing Matrix members, while the unknown "extra" member is
  // dropped. The null slot is written back as {} and slots come out sorted by name. Members keep a
  // fixed order: matrix_token precedes matrix_mxid, which alphabetical order would reverse.
  RunResult r = tool({"save", "tolvo-slot-3", "new", "bot-3", "", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(home_.read(".config/tolvo/credentials.json"),
            "{\n"
            "  \"kube-slot-1\": {\n    \"matrix_token\": \"k1\"\n  },\n"
            "  \"tolvo-dispatcher\": {},\n"
            "  \"tolvo-slot-3\": {\n"
            "    \"forgejo_token\": \"new\",\n    \"forgejo_username\": \"bot-3\",\n"
            "    \"matrix_token\": \"mt3\",\n    \"matrix_mxid\": \"@s3:example\"\n  }\n"
            "}\n");
  EXPECT_EQ(mode(credentialsFile()), 0640);  // an existing file keeps its mode

  RunResult other = tool({"save", "tolvo-slot-3", "", "", "mt3b", ""});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  // load-slot prints "found" or "missing", then the forge token, username, Matrix token and mxid
  // joined by '|'. Only the Matrix token changed in the second save.
  EXPECT_EQ(tool({"load-slot", "tolvo-slot-3"}).out, "found new|bot-3|mt3b|@s3:example\n");
  EXPECT_EQ(tool({"load-slot", "kube-slot-1"}).out, "found ||k1|\n");
  EXPECT_EQ(tool({"load-slot", "kube-slot-9"}).out, "missing |||\n");
}

TEST_F(CredentialsTest, SaveOverNullOrTrailingTextKeepsGoing) {
  // A file holding null is treated as an empty object.
  home_.write(".config/tolvo/credentials.json", "null");
  ASSERT_EQ(tool({"save", "s", "t", "", "", ""}).exitCode, 0);
  EXPECT_EQ(home_.read(".config/tolvo/credentials.json"),
            "{\n  \"s\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");

  // Only the first JSON value is read.
  home_.write(".config/tolvo/credentials.json", R"({"a": {"matrix_token": "m"}} trailing junk)");
  // The first value parses and the trailing text is never read.
  EXPECT_EQ(tool({"load-slot", "a"}).out, "found ||m|\n");
}

TEST_F(CredentialsTest, MalformedFileFailsAndIsLeftByteForByte) {
  struct Case {
    const char* content;
    const char* reason;
  };
  const Case cases[] = {
      {"{\"s\": {\"forgejo_token\": tru",
       "parse error at line 1, column 28: syntax error while parsing value - invalid literal; "
       "last read: '\"forgejo_token\": tru'"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {R"({"s": {"forgejo_token": 7}})",
       "slot s: json: cannot unmarshal number 7 into member \"forgejo_token\" of type string"},
      {R"(["s"])", "cannot read credentials from a JSON array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    home_.write(".config/tolvo/credentials.json", c.content);
    // Both a save and a load fail with "parsing <path>: reason", and the file is left exactly as
    // it was. A member of the wrong type is reported with its slot's name, and a top-level array
    // is refused outright.
    RunResult r = tool({"save", "s", "t", "u", "m", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "parsing " + credentialsFile() + ": " + c.reason + "\n");
    EXPECT_EQ(home_.read(".config/tolvo/credentials.json"), c.content);
    EXPECT_EQ(tool({"load-slot", "s"}).err, r.err);
  }
}

TEST_F(CredentialsTest, CredentialsPathVariableIsUsedAsGiven) {
  const std::string elsewhere = work_.file("nested/creds.json");
  // The variable's path is used even when its directory does not exist yet. The save creates it
  // and leaves the default file absent.
  RunResult saved =
      tool({"save", "x", "", "", "mx", "@x:e"}, {{"TOLVO_CREDENTIALS_PATH", elsewhere}});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(
      work_.read("nested/creds.json"),
      "{\n  \"x\": {\n    \"matrix_token\": \"mx\",\n    \"matrix_mxid\": \"@x:e\"\n  }\n}\n");
  EXPECT_FALSE(::access(credentialsFile().c_str(), F_OK) == 0);
  EXPECT_EQ(tool({"load-slot", "x"}, {{"TOLVO_CREDENTIALS_PATH", elsewhere}}).out,
            "found ||mx|@x:e\n");
  // An empty variable counts as unset, so the default path is read, and it holds nothing.
  EXPECT_EQ(tool({"load-slot", "x"}, {{"TOLVO_CREDENTIALS_PATH", ""}}).out, "missing |||\n");
}

TEST_F(CredentialsTest, SaveThroughASymlinkKeepsTheLink) {
  work_.write("real/creds.json", R"({"a": {"forgejo_token": "x"}})");
  home_.write(".config/tolvo/.keep", "");
  // credentialsFile() becomes a symlink to a file under work_. The .keep write above exists only
  // to create its directory.
  std::filesystem::create_symlink(work_.file("real/creds.json"), credentialsFile());
  RunResult r = tool({"save", "b", "y", "", "", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The link survives the save, and its target receives the merged content.
  EXPECT_TRUE(std::filesystem::is_symlink(credentialsFile()));
  EXPECT_EQ(work_.read("real/creds.json"),
            "{\n  \"a\": {\n    \"forgejo_token\": \"x\"\n  },\n"
            "  \"b\": {\n    \"forgejo_token\": \"y\"\n  }\n}\n");
}

TEST_F(CredentialsTest, ConcurrentSavesFromTwoProcessesAllSurvive) {
  constexpr int kRounds = 200;
  RunOptions options;
  options.home = home_.path();
  options.workDir = work_.path();
  // Two processes each save 200 distinct slots at the same time, so a read-modify-write done
  // without the lock would lose slots.
  Background a(kTool, {"save-rounds", "a", std::to_string(kRounds)}, options);
  Background b(kTool, {"save-rounds", "b", std::to_string(kRounds)}, options);
  auto endA = a.wait(60s);
  auto endB = b.wait(60s);
  ASSERT_TRUE(endA && endB);
  ASSERT_EQ(endA->exitCode, 0) << a.err();
  ASSERT_EQ(endB->exitCode, 0) << b.err();
  const std::string content = home_.read(".config/tolvo/credentials.json");
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string slot = std::string(prefix) + "-" + std::to_string(i);
      EXPECT_THAT(content, HasSubstr("\"" + slot + "\": {\n    \"forgejo_token\": \"tok-" + slot))
          << "lost update";
    }
  }
  // No temporary sibling is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_.file(".config/tolvo"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // After both finish, only the file and its lock remain in the directory.
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.json.lock"}));
}

// Each chain in each order of its sources. The tea configuration always
// knows forge.example; the credentials file knows the slot tolvo-slot-5.
TEST_F(CredentialsTest, TokenChainsPickTheFirstSourceThatHasOne) {
  // The login picked for forge.example has a URL with port 3000, while callers name the host
  // alone. The other login never matches.
  home_.write(".config/tea/config.yml",
              "logins:\n"
              "  - name: other\n    url: https://other.example\n    token: other-tok\n"
              "  - name: forge\n    url: https://forge.example:3000\n    token: tea-tok\n");
  home_.write(".config/tolvo/credentials.json",
              R"({"tolvo-slot-5": {"forgejo_token": "slot-ft", "matrix_token": "slot-mt"},
                 "tolvo-slot-6": {"forgejo_username": "no-token"}})");
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    const char* want;
  };
  // The forge chain is FORGEJO_TOKEN, then the slot's forgejo_token, then the tea login.
  // resolve-token skips the slot. The Matrix chain is MATRIX_TOKEN, then the slot's matrix_token,
  // then MATRIX_BOT_TOKEN. An empty variable or a slot without the member moves on to the next
  // source.
  const Case cases[] = {
      {"env beats slot",
       {"resolve-forgejo", "forge.example"},
       {{"FORGEJO_TOKEN", "env-ft"}, {"TOLVO_SLOT", "tolvo-slot-5"}},
       "env-ft"},
      {"slot beats tea",
       {"resolve-forgejo", "forge.example"},
       {{"TOLVO_SLOT", "tolvo-slot-5"}},
       "slot-ft"},
      {"empty env var does not count",
       {"resolve-forgejo", "forge.example"},
       {{"FORGEJO_TOKEN", ""}, {"TOLVO_SLOT", "tolvo-slot-5"}},
       "slot-ft"},
      {"slot without token falls to tea",
       {"resolve-forgejo", "forge.example"},
       {{"TOLVO_SLOT", "tolvo-slot-6"}},
       "tea-tok"},
      {"unknown slot falls to tea",
       {"resolve-forgejo", "forge.example"},
       {{"TOLVO_SLOT", "tolvo-slot-9"}},
       "tea-tok"},
      {"resolveToken skips the credentials file",
       {"resolve-token", "forge.example"},
       {{"TOLVO_SLOT", "tolvo-slot-5"}},
       "tea-tok"},
      {"resolveToken env first", {"resolve-token", "forge.example"}, {{"FORGEJO_TOKEN", "e"}}, "e"},
      {"matrix env first",
       {"resolve-matrix"},
       {{"MATRIX_TOKEN", "env-mt"}, {"TOLVO_SLOT", "tolvo-slot-5"}, {"MATRIX_BOT_TOKEN", "bot"}},
       "env-mt"},
      {"matrix slot before bot",
       {"resolve-matrix"},
       {{"TOLVO_SLOT", "tolvo-slot-5"}, {"MATRIX_BOT_TOKEN", "bot"}},
       "slot-mt"},
      {"matrix bot last",
       {"resolve-matrix"},
       {{"TOLVO_SLOT", "tolvo-slot-6"}, {"MATRIX_BOT_TOKEN", "bot"}},
       "bot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = tool(c.args, c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.want) + "\n");
  }
}

TEST_F(CredentialsTest, TokenChainsWorkFromTheWorktreeDirectory) {
  home_.write(".config/tolvo/credentials.json",
              R"({"tolvo-slot-5": {"forgejo_token": "slot-ft"}})");
  work_.write("tolvo-slot-5/src/.keep", "");
  RunOptions options;
  options.home = home_.path();
  // TOLVO_SLOT is unset and the host name is fixed to "workstation", which names no slot in the
  // file. The slot found here therefore comes from the tolvo-slot-5 directory in the working path.
  options.workDir = work_.file("tolvo-slot-5/src");
  useHostName(options, "workstation");
  RunResult r = runProgram(kTool, {"resolve-forgejo", "forge.example"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot-ft\n");
}

TEST_F(CredentialsTest, ChainsWithNothingToFindNameTheWaysToSupplyOne) {
  // The file cannot be parsed, so the slot gives nothing even though TOLVO_SLOT names it.
  home_.write(".config/tolvo/credentials.json", "{ not json");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"resolve-token", "forge.example"}, "no token found; set FORGEJO_TOKEN or configure tea\n"},
      {{"resolve-forgejo", "forge.example"},
       "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', or "
       "configure tea\n"},
      {{"resolve-matrix"},
       "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
       "MATRIX_BOT_TOKEN\n"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args[0]);
    // A malformed credentials file is passed over silently.
    RunResult r = tool(args, {{"TOLVO_SLOT", "tolvo-slot-5"}});
    EXPECT_EQ(r.exitCode, 1);
    // The chain fails with exit 1, and stderr holds only the message naming the ways to supply a
    // token.
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace
}  // namespace tolvo::testing
