/*
 * Tests the platform file helpers in a fresh temporary directory for each test. AtomicFile::create
 * opens a temporary, or the one named in options.tempPath. write and writePieces fill that
 * temporary, and only commit renames it over the target; dropping a writer uncommitted, or after a
 * failed commit, removes the temporary. writeFileAtomic runs the whole sequence in one call,
 * giving a new file options.mode and keeping an existing file's mode unless keepExistingMode is
 * false. makeDirs, readFile, readFileIfExists and parentDir are checked for their results and
 * exact error texts.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace tolvo::platform {
namespace {

namespace fs = std::filesystem;

// Fills AtomicWriteOptions in one expression; keepExistingMode defaults to true, and tests that
// name no temporary pass an empty tempPath.
AtomicWriteOptions options(mode_t mode, bool keepExistingMode = true, std::string tempPath = "") {
  AtomicWriteOptions o;
  o.mode = mode;
  o.keepExistingMode = keepExistingMode;
  o.tempPath = std::move(tempPath);
  return o;
}

class FilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return temp_.file(name); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
    // result compares directly with 0600.
    return st.st_mode & 07777;
  }
  // Names in the directory, to see that no temporary is left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Sorted so the comparison does not depend on the order in which the directory lists its
    // entries.
    for (const auto& e : fs::directory_iterator(temp_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir temp_{"tolvo-files"};
};

TEST_F(FilesTest, AtomicWriteCreatesWithModeAndKeepsExistingMode) {
  const std::string file = path("credentials.json");
  // A new file gets the requested 0600.
  ASSERT_TRUE(writeFileAtomic(file, "first", options(0600)));
  EXPECT_EQ(readFile(file).value(), "first");
  EXPECT_EQ(modeOf(file), 0600);

  ::chmod(file.c_str(), 0640);
  // The file already exists at 0640, so the 0600 request is ignored and the existing mode is kept.
  ASSERT_TRUE(writeFileAtomic(file, "second", options(0600)));
  EXPECT_EQ(readFile(file).value(), "second");
  EXPECT_EQ(modeOf(file), 0640);

  // With keepExistingMode false, the requested mode wins over the existing 0640.
  ASSERT_TRUE(writeFileAtomic(file, "third", options(0600, false)));
  EXPECT_EQ(modeOf(file), 0600);
  // Only the target is left after three writes, so no temporary remained from any of them.
  EXPECT_EQ(entries(), std::vector<std::string>{"credentials.json"});
}

TEST_F(FilesTest, FailedOrAbandonedWriteLeavesOldFileWhole) {
  const std::string file = path("state.json");
  ASSERT_TRUE(writeFileAtomic(file, "old content"));
  {
    // This writer leaves scope without commit: the target must still hold the old text and its
    // temporary must be gone.
    auto writer = AtomicFile::create(file);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("new content, never committed"));
    EXPECT_EQ(readFile(file).value(), "old content");
  }
  EXPECT_EQ(readFile(file).value(), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});

  // A rename that fails (a directory in the way) reports it and cleans up.
  const std::string blocked = path("blocked");
  // A directory with an entry inside stands where the target should go, so renaming the temporary
  // over it fails.
  fs::create_directories(fs::path(blocked) / "inside");
  auto writer = AtomicFile::create(blocked, options(0600, true, blocked + ".tmp"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write("x"));
  Status committed = writer->commit();
  ASSERT_FALSE(committed);
  EXPECT_THAT(committed.error().message(),
              ::testing::StartsWith("rename " + blocked + ".tmp " + blocked + ": "));
  // The failure carries ErrorKind::Rename and a message naming both the temporary and the target.
  EXPECT_EQ(committed.error().kind(), ErrorKind::Rename);
  // Reassigning destroys the failed writer, and only after that is the .tmp file checked to be
  // gone.
  writer = AtomicFile::create(path("other"));  // drops the failed writer
  EXPECT_FALSE(fs::exists(blocked + ".tmp"));

  // No directory to put the temporary in.
  Status missingDir = writeFileAtomic(path("no/such/dir/file"), "x");
  ASSERT_FALSE(missingDir);
  EXPECT_THAT(missingDir.error().message(), ::testing::HasSubstr("no such file or directory"));
  // Failing to create the temporary is an Other error, which keeps it apart from a failed rename.
  EXPECT_EQ(missingDir.error().kind(), ErrorKind::Other);
}

// Text kept in many places goes out gathered into runs: none may be lost,
// repeated or reordered at a run's edge, whether a piece fits a run or not,
// and empty ones take no room.
TEST_F(FilesTest, PiecesAreWrittenInOrder) {
  std::vector<std::string> many;
  // That makes 3 * IOV_MAX + 7 pieces, enough to fill several batches of IOV_MAX. Every fifth
  // piece is empty; the rest are 1 to 300 copies of a letter cycling through the alphabet, so i =
  // 1 gives "bb".
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
    many.push_back(i % 5 == 0 ? "" : std::string(1 + i % 300, static_cast<char>('a' + i % 26)));
  }
  // IOV_MAX empty pieces fill a whole batch with nothing before the one real piece arrives.
  std::vector<std::string> emptyFirst(IOV_MAX, "");
  emptyFirst.push_back("after a batch of nothing");
  // In the last case, kPieceRun + 1 makes the middle piece one byte too long to fit a run.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"none", {}},
      {"one", {"{}"}},
      {"only empty ones", {"", "", ""}},
      {"empty ones among them", {"", "a", "", "bc", ""}},
      {"more than a batch holds", many},
      {"a batch's worth of empty ones first", emptyFirst},
      {"a piece longer than a run between short ones",
       {"a", std::string(AtomicFile::kPieceRun + 1, 'L'), "b"}},
  };
  std::string scratch;  // kept from call to call, as a caller that writes often keeps it
  for (const auto& [name, texts] : cases) {
    const std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string whole;
    for (const auto& text : texts) whole += text;
    const std::string file = path("pieces.json");
    auto writer = AtomicFile::create(file);
    ASSERT_TRUE(writer) << name;
    ASSERT_TRUE(writer->writePieces(pieces, scratch)) << name;
    // Writing after writePieces shows that it leaves the file positioned right after what it
    // wrote.
    ASSERT_TRUE(writer->write("|end")) << name;
    ASSERT_TRUE(writer->commit()) << name;
    // Compared whole, but only where they part is shown: the texts are long.
    const std::string got = readFile(file).value();
    const std::string want = whole + "|end";
    // differ.first marks the first unequal byte, or the end of got when one text is a prefix of
    // the other.
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << name << ": " << got.size() << " bytes against " << want.size()
                             << ", first difference at byte " << (differ.first - got.begin());
  }
}

TEST_F(FilesTest, NamedTemporaryIsRenamedAway) {
  const std::string file = path("tolvo-dispatcher-state.json");
  // Asks for 0644 with a named .tmp temporary. The check below demands owner read and write and
  // forbids owner execute and every group or other write or execute bit, while group and other
  // read may go either way.
  ASSERT_TRUE(writeFileAtomic(file, "{}", options(0644, true, file + ".tmp")));
  EXPECT_EQ(readFile(file).value(), "{}");
  EXPECT_EQ(modeOf(file) & 0600, 0600);
  EXPECT_EQ(modeOf(file) & 0133, 0u);  // never more than asked for
  // Only the target remains, so the named temporary did not stay behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"tolvo-dispatcher-state.json"});
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndKeepsExistingModes) {
  ::mkdir(path("existing").c_str(), 0755);
  const std::string deep = path("existing/a/b");
  // existing keeps its 0755 while a and b are made at 0700, and a second call on a path that is
  // already there also succeeds.
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_EQ(modeOf(path("existing")), 0755);
  EXPECT_EQ(modeOf(path("existing/a")), 0700);
  EXPECT_EQ(modeOf(deep), 0700);
  EXPECT_TRUE(makeDirs(deep, 0700));  // already there

  ASSERT_TRUE(writeFileAtomic(path("file"), "x"));
  // The error names the first component that is not a directory, here the regular file.
  Status blocked = makeDirs(path("file/sub"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(FilesTest, ReadingMissingFiles) {
  auto missing = readFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("nope") + ": no such file or directory");
  // readFileIfExists turns a missing file into success with an empty optional, while an empty file
  // gives a present empty string.
  auto maybe = readFileIfExists(path("nope"));
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(maybe->has_value());
  ASSERT_TRUE(writeFileAtomic(path("yes"), ""));
  EXPECT_EQ(readFileIfExists(path("yes")).value(), std::optional<std::string>(""));
  // Using a file as a directory is a real failure, not a missing file.
  EXPECT_FALSE(readFileIfExists(path("yes/x")));  // a file used as a directory
}

TEST(Files, ParentDir) {
  // A bare name gives ".", the root stays "/", a doubled slash counts as one, and a trailing slash
  // is dropped before the parent is taken.
  const std::pair<const char*, const char*> cases[] = {{"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"},
                                                       {"/a//b", "/a"},  {"/", "/"}, {"a/", "a"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(parentDir(in), want) << in;
}

}  // namespace
}  // namespace tolvo::platform
