// artifact save through the built binary, with a temporary directory standing
// in for the quillbase mount.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "support/expect.hpp"
#include "support/harness.hpp"

namespace tolvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The exact statement the command is expected to write into .create/artifacts/sql; TableCreator
// and the first test compare it byte for byte, so any change to spacing or newlines here must
// match the command's output. Apart from id, each column reappears as a <name>.txt file in a row
// directory.
constexpr const char* kCreateTableSQL =
    "CREATE TABLE IF NOT EXISTS artifacts (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  slot TEXT NOT NULL DEFAULT '',\n"
    "  session_id TEXT NOT NULL DEFAULT '',\n"
    "  type TEXT NOT NULL DEFAULT 'note',\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  content TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL DEFAULT '',\n"
    "  tags TEXT NOT NULL DEFAULT ''\n"
    ")";

// Wall-clock milliseconds since the epoch, the same scale as the numeric part of a saved id, so
// readings taken before and after a save bracket that number.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Permission bits of the path itself, including setuid, setgid and sticky, because lstat does not
// follow a symlink; -1 when the path cannot be stat'ed. Under the fixture's umask 022, a directory
// made with 0777 reads back as 0755.
int mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Uses lstat, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// File name -> content of every entry of a directory.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  // Only the direct entries are read, keyed by bare file name and sorted by the map.
  // directory_iterator throws if dir is missing, so callers make sure it exists.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    files[entry.path().filename()] = content.str();
  }
  return files;
}

// The id printed by a successful save ("artifact <id> saved"), or "".
std::string savedId(const RunResult& r) {
  // FullMatch must cover the whole of stdout, so any extra output leaves id empty. Example:
  // "artifact 1700000000000-0a1b2c saved\n" yields "1700000000000-0a1b2c", which is a decimal
  // number, a dash and six lowercase hex digits.
  std::string id;
  RE2::FullMatch(r.out, "artifact ([0-9]+-[0-9a-f]{6}) saved\n", &id);
  return id;
}

// The umask is pinned to 022 for each test and restored afterwards. The command inherits it, so
// the expected modes 0755 and 0644 do not depend on the runner's own umask.
class ArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  // The mount path is not created here. Each test creates as much of it as it needs, which lets
  // the missing-mount case happen.
  std::string mountPath() const { return mount_.file("qb"); }
  std::string table() const { return mountPath() + "/artifacts"; }

  // A mount whose artifacts table exists already.
  void createTable() const { std::filesystem::create_directories(table()); }

  // The mount flag comes first and the caller's flags follow it. The input becomes the command's
  // standard input, and the env pairs go to runTolvo through RunOptions.
  RunResult save(const std::vector<std::string>& flags, std::string input = "",
                 std::vector<std::pair<std::string, std::string>> env = {}) const {
    std::vector<std::string> args = {"artifact", "save", "--quillbase-mount", mountPath()};
    args.insert(args.end(), flags.begin(), flags.end());
    RunOptions options;
    options.stdinData = std::move(input);
    options.env = std::move(env);
    return runTolvo(args, options);
  }

  TempDir mount_{"tolvo-quillbase"};
  mode_t oldUmask_ = 0;
};

// Plays the mount's part in creating the table: once the statement has been
// written whole, the table appears, and only then is the commit file taken
// (a named pipe, so the command waits in its open until then).
class TableCreator {
 public:
  // The request directory is made before the thread starts so the FIFO has a place to live. If
  // mkfifo fails, the thread's later open fails and run() returns without reading.
  explicit TableCreator(std::string mount) : mount_(std::move(mount)) {
    std::filesystem::create_directories(request());
    if (::mkfifo(commit().c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << commit();
    thread_ = std::thread([this] { run(); });
  }
  ~TableCreator() { finish(); }
  TableCreator(const TableCreator&) = delete;
  TableCreator& operator=(const TableCreator&) = delete;

  // Waits for the helper to end; a reader still blocked in open because the
  // command never came is released first.
  void finish() {
    // Calling this a second time does nothing, so the explicit call in a test and the one in the
    // destructor can both happen.
    if (!thread_.joinable()) return;
    // A non-blocking write-end open lets a reader that is blocked in open complete, and the close
    // that follows gives it end of file at once. When no reader is waiting, the open fails and
    // there is nothing to close.
    const int fd = ::open(commit().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    thread_.join();
  }

  // Read after finish(): whether the statement was complete before the
  // commit file was opened, and what was written into the commit file.
  bool statementBeforeCommit() const { return statementBeforeCommit_; }
  // Reading these flags only after finish() has joined the thread keeps the reads from racing with
  // run().
  const std::string& commitContent() const { return commitContent_; }

 private:
  std::string request() const { return mount_ + "/.create/artifacts"; }
  std::string commit() const { return request() + "/.commit"; }

  // Polls every 5 ms for up to 20 s. A missing or partly written sql file reads as something other
  // than the statement, so statementBeforeCommit_ becomes true only once the whole text is
  // present. The table directory is created after either a match or a timeout. The blocking open
  // then waits until the command opens the commit file for writing.
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(request() + "/sql", std::ios::binary);
      std::stringstream sql;
      sql << in.rdbuf();
      if (sql.str() == kCreateTableSQL) {
        statementBeforeCommit_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::filesystem::create_directories(mount_ + "/artifacts");
    const int fd = ::open(commit().c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[256];
    // Reading stops at end of file, when the writer closes, or on an error.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) commitContent_.append(buf, n);
    ::close(fd);
  }

  std::string mount_;
  bool statementBeforeCommit_ = false;
  std::string commitContent_ = "";
  std::thread thread_;
};

// The TableCreator lives in its own scope so its thread has ended before the files are inspected.
// The before and after readings bound the id's timestamp.
TEST_F(ArtifactTest, FirstSaveCreatesTheTableThenWritesTheRow) {
  std::string id;
  const std::int64_t before = nowMillis();
  {
    TableCreator mount(mountPath());
    RunResult r = save({"--title", "Parser plan", "--type", "plan", "--tags", "parser, lexer",
                        "--slot", "tolvo-slot-4", "--session", "sess-1"},
                       "step one\n  step two \n\n\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    id = savedId(r);
    // finish() runs before the next ASSERT so both flags are final when read. Otherwise an early
    // return would leave the destructor to join.
    mount.finish();
    ASSERT_NE(id, "") << r.out;
    EXPECT_TRUE(mount.statementBeforeCommit());
    // The command opens and closes the commit file without writing any bytes.
    EXPECT_EQ(mount.commitContent(), "");
  }
  const std::int64_t after = nowMillis();

  const std::string request = mountPath() + "/.create/artifacts";
  std::ifstream sql(request + "/sql", std::ios::binary);
  std::stringstream statement;
  statement << sql.rdbuf();
  EXPECT_EQ(statement.str(), kCreateTableSQL);
  // The mode checks cover the request file and both levels of directories the command creates.
  EXPECT_EQ(mode(request + "/sql"), 0644);
  EXPECT_EQ(mode(mountPath() + "/.create"), 0755);
  EXPECT_EQ(mode(request), 0755);

  std::int64_t millis = 0;
  // RE2 parses the first group straight into the int64.
  ASSERT_TRUE(RE2::FullMatch(id, "([0-9]+)-[0-9a-f]{6}", &millis));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);

  // The row is a directory named by the id.
  const std::string row = table() + "/" + id;
  EXPECT_EQ(mode(row), 0755);
  auto columns = filesIn(row);
  // created_at is copied from the result so the map comparison needs the key but not its value. If
  // the file were missing, operator[] would insert "", and the timestamp match below would then
  // fail.
  const std::string createdAt = columns["created_at.txt"];
  // The trailing "\n\n\n" of the input is dropped, while the inner newline and the spaces around
  // "step two" are kept.
  EXPECT_EQ(columns, (std::map<std::string, std::string>{{"slot.txt", "tolvo-slot-4"},
                                                         {"session_id.txt", "sess-1"},
                                                         {"type.txt", "plan"},
                                                         {"title.txt", "Parser plan"},
                                                         {"content.txt", "step one\n  step two "},
                                                         {"created_at.txt", createdAt},
                                                         {"tags.txt", "parser, lexer"}}));
  for (const auto& [file, content] : columns) EXPECT_EQ(mode(row + "/" + file), 0644) << file;

  // Whole seconds in UTC, taken just after the id.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The timestamp must have this exact shape; any fractional seconds or offset make the match
  // fail.
  ASSERT_TRUE(RE2::FullMatch(createdAt, "(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)Z",
                             &year, &month, &day, &hour, &minute, &second))
      << createdAt;
  // The chrono calendar types turn the parsed fields into seconds since the epoch.
  const auto stamp = std::chrono::sys_days(std::chrono::year(year) / month / day) +
                     std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second);
  const std::int64_t stampSeconds = stamp.time_since_epoch().count();
  // The timestamp may fall in the same second as the id but not earlier. For example, an id of
  // 1700000000999 ms allows a stamp of 1700000000.
  EXPECT_GE(stampSeconds, millis / 1000);
  EXPECT_LE(stampSeconds, after / 1000);
}

// Each case lists its expected column files without created_at, which is erased before the
// comparison.
TEST_F(ArtifactTest, LaterSavesAddRowsOnlyAndFillDefaults) {
  createTable();
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    std::map<std::string, std::string> columns;
  };
  // The third case shows TOLVO_SLOT winning over SLOT_NAME after trimming, a type kept with its
  // space, and inner blank lines kept. In the second case only the trailing "\n" characters go and
  // the "\r" stays; in the fourth, non-UTF-8 bytes pass through unchanged.
  const std::vector<Case> cases = {
      // Nothing but the title: slot unknown, empty session, type note.
      {{"--title", "t"},
       "",
       {},
       {{"slot.txt", "unknown"},
        {"session_id.txt", ""},
        {"type.txt", "note"},
        {"title.txt", "t"},
        {"content.txt", ""},
        {"tags.txt", ""}}},
      // A blank slot variable counts as unset; the next one is trimmed.
      {{"--title", ""},
       "\r\n\n",
       {{"TOLVO_SLOT", " \t "}, {"SLOT_NAME", " kube-slot-2\n"}, {"CLAUDE_SESSION_ID", " s 1 "}},
       {{"slot.txt", "kube-slot-2"},
        {"session_id.txt", " s 1 "},
        {"type.txt", "note"},
        {"title.txt", ""},
        {"content.txt", "\r"},
        {"tags.txt", ""}}},
      {{"--title", "x", "--type", "any thing"},
       "a\n\nb",
       {{"TOLVO_SLOT", " tolvo-slot-1 "}, {"SLOT_NAME", "other"}},
       {{"slot.txt", "tolvo-slot-1"},
        {"session_id.txt", ""},
        {"type.txt", "any thing"},
        {"title.txt", "x"},
        {"content.txt", "a\n\nb"},
        {"tags.txt", ""}}},
      // Flags win over the environment and are kept as given.
      {{"--title", "x", "--slot", " mine ", "--session", "flag-session", "--tags", "a,,b "},
       "caf\xc3\xa9 \xff\n",
       {{"TOLVO_SLOT", "env-slot"}, {"CLAUDE_SESSION_ID", "env-session"}},
       {{"slot.txt", " mine "},
        {"session_id.txt", "flag-session"},
        {"type.txt", "note"},
        {"title.txt", "x"},
        {"content.txt", "caf\xc3\xa9 \xff"},
        {"tags.txt", "a,,b "}}},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    // Each case expects a different slot, so the trace tells failing cases apart.
    SCOPED_TRACE(c.columns.at("slot.txt"));
    RunResult r = save(c.flags, c.input, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string id = savedId(r);
    ASSERT_NE(id, "") << r.out;
    ids.insert(id);
    auto columns = filesIn(table() + "/" + id);
    columns.erase("created_at.txt");
    EXPECT_EQ(columns, c.columns);
  }
  // Every save got a distinct id.
  EXPECT_EQ(ids.size(), cases.size());
  // The table gains exactly one entry per save.
  EXPECT_EQ(filesIn(table()).size(), cases.size());
  // With the table already present, the command makes no create request.
  EXPECT_FALSE(exists(mountPath() + "/.create"));
}

// The writer waits 0.4 s before sending input. An id of at least before+400 ms shows the id is
// taken after standard input ends rather than at startup.
TEST_F(ArtifactTest, IdIsTakenOnceTheInputHasEnded) {
  createTable();
  const std::int64_t before = nowMillis();
  RunResult r =
      runProgram("/bin/sh", {"-c",
                             "(sleep 0.4; printf 'late\\n') | \"$0\" artifact save --title t "
                             "--quillbase-mount \"$1\"",
                             tolvoPath(), mountPath()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string id = savedId(r);
  std::int64_t millis = 0;
  ASSERT_TRUE(RE2::FullMatch(id, "([0-9]+)-[0-9a-f]{6}", &millis)) << r.out;
  EXPECT_GE(millis, before + 400);
  // The trailing newline of "late\n" is trimmed.
  EXPECT_EQ(filesIn(table() + "/" + id).at("content.txt"), "late");
}

TEST_F(ArtifactTest, FailuresAndWhatTheyLeaveBehind) {
  // The mount exists but holds no table, and no helper is running.
  std::filesystem::create_directories(mountPath());

  RunResult noTitle = save({"--type", "plan"}, "text");
  EXPECT_EQ(noTitle.exitCode, 1);
  // Only the first and last lines of stderr are checked; whatever lies between them is not.
  EXPECT_THAT(noTitle.err, StartsWith("Error: required flag(s) \"title\" not set\n"));
  EXPECT_THAT(noTitle.err, EndsWith("\nrequired flag(s) \"title\" not set\n"));

  // Standard input that cannot be read is reported before the mount is
  // touched.
  RunResult unreadable = runProgram(
      "/bin/sh", {"-c", "exec \"$0\" artifact save --title t --quillbase-mount \"$1\" < /",
                  tolvoPath(), mountPath()});
  // Standard input is the root directory, so reading it fails. exec makes the shell's exit status
  // the command's own.
  expectFailure(unreadable, "reading stdin: read /dev/stdin: is a directory");

  // Neither failure so far created anything in the mount.
  EXPECT_TRUE(filesIn(mountPath()).empty());

  // A mount point that is missing is not made: quillbase is not mounted.
  const std::string missing = mount_.file("absent");
  // runTolvo is called directly because save() always passes mountPath().
  RunResult r = runTolvo({"artifact", "save", "--title", "t", "--quillbase-mount", missing});
  expectFailure(
      r, "mkdir .create/artifacts: mkdir " + missing + "/.create: no such file or directory");
  EXPECT_FALSE(exists(missing));

  // Without the mount's help the table never appears, so the row has no
  // place to go.
  r = save({"--title", "t"});
  EXPECT_EQ(r.exitCode, 1);
  // Here .commit is an ordinary file, so opening it does not wait, and the row mkdir fails because
  // nothing made the table directory.
  EXPECT_TRUE(RE2::PartialMatch(r.err, "\ncreating artifact row: mkdir " + RE2::QuoteMeta(table()) +
                                           "/[0-9]+-[0-9a-f]{6}: no such file or directory\n$"))
      << r.err;
  // The request is left behind: the statement plus the empty commit file.
  EXPECT_EQ(filesIn(mountPath() + "/.create/artifacts"),
            (std::map<std::string, std::string>{{"sql", kCreateTableSQL}, {".commit", ""}}));
}

// Writes that fail part way: a file size limit of 0 (with SIGXFSZ ignored)
// makes every non-empty write fail, and a directory where the commit file
// belongs makes its open fail.
TEST_F(ArtifactTest, WriteFailuresNameTheirStep) {
  // With XFSZ ignored, a write past the zero limit fails with "file too large" instead of killing
  // the process. Reading from /dev/null gives empty content.
  auto saveLimited = [&] {
    return runProgram("/bin/sh", {"-c",
                                  "trap '' XFSZ; ulimit -f 0; exec \"$0\" artifact save --title t "
                                  "--quillbase-mount \"$1\" </dev/null",
                                  tolvoPath(), mountPath()});
  };
  const std::string request = mountPath() + "/.create/artifacts";
  std::filesystem::create_directories(mountPath());
  // With no table yet, the first write the command attempts is the statement file.
  expectFailure(saveLimited(), "writing DDL: write " + request + "/sql: file too large");

  std::filesystem::remove_all(request);
  // ulimit is not used here, so the sql write succeeds and opening the commit path fails.
  std::filesystem::create_directories(request + "/.commit");
  expectFailure(save({"--title", "t"}),
                "committing DDL: open " + request + "/.commit: is a directory");

  // The first column that fails ends the run; the row keeps what was written.
  std::filesystem::remove_all(mountPath() + "/.create");
  createTable();
  // The table exists and .create is gone, so the DDL step is skipped and the first column write
  // hits the limit.
  RunResult r = saveLimited();
  EXPECT_EQ(r.exitCode, 1);
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(r.err,
                                "\nwriting column slot.txt: write " + RE2::QuoteMeta(table()) +
                                    "/([0-9]+-[0-9a-f]{6})/slot.txt: file too large\n$",
                                &id))
      << r.err;
  // The column file was opened but stayed empty, and no later column was started.
  EXPECT_EQ(filesIn(table() + "/" + id), (std::map<std::string, std::string>{{"slot.txt", ""}}));
  EXPECT_FALSE(exists(mountPath() + "/.create"));
}

// A read-only mount. Permission bits do not stop root, so as root the command
// runs as the unprivileged user "nobody" instead.
class ReadOnlyMountTest : public ArtifactTest {
 protected:
  // A non-root user is already blocked by permission bits. Only root needs setpriv, and without it
  // the test is skipped.
  void SetUp() override {
    ArtifactTest::SetUp();
    if (::geteuid() != 0) return;
    if (::access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "running as root and " << kSetpriv
                   << " is missing, so a read-only directory cannot be shown";
    }
    // nobody must reach the mount through the temporary directory.
    ::chmod(mount_.path().c_str(), 0755);
  }

  // As root the command runs through setpriv with real and effective uid and gid 65534 and no
  // supplementary groups. The working directory is "/" so that user can reach it.
  RunResult saveUnprivileged(const std::vector<std::string>& flags) const {
    std::vector<std::string> args = {"artifact", "save", "--quillbase-mount", mountPath()};
    args.insert(args.end(), flags.begin(), flags.end());
    if (::geteuid() != 0) return runTolvo(args);
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", "--", tolvoPath()});
    RunOptions options;
    options.workDir = "/";
    return runProgram(kSetpriv, args, options);
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
};

TEST_F(ReadOnlyMountTest, NothingCanBeCreated) {
  std::filesystem::create_directories(mountPath());
  ::chmod(mountPath().c_str(), 0555);
  expectFailure(saveUnprivileged({"--title", "t"}),
                "mkdir .create/artifacts: mkdir " + mountPath() + "/.create: permission denied");

  ::chmod(mountPath().c_str(), 0755);
  // The table is created by the test process before it is made read-only, so only the row mkdir is
  // denied.
  createTable();
  ::chmod(table().c_str(), 0555);
  RunResult r = saveUnprivileged({"--title", "t"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(RE2::PartialMatch(r.err, "\ncreating artifact row: mkdir " + RE2::QuoteMeta(table()) +
                                           "/[0-9]+-[0-9a-f]{6}: permission denied\n$"))
      << r.err;
  // The refused row leaves no partial directory.
  EXPECT_TRUE(filesIn(table()).empty());
  // Because the table already existed, no create request was made.
  EXPECT_FALSE(exists(mountPath() + "/.create"));
}

}  // namespace
}  // namespace tolvo::testing
