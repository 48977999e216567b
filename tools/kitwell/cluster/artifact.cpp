/*
 * Reads content from standard input and stores it as one row of the artifacts table through a
 * filesystem mount. In that mount a table is a directory, each row is a directory named by the
 * artifact id, and each column is a file named "<column>.txt". runSave gathers the fields from
 * flags, environment and stdin. saveArtifact first calls ensureTable, which, when the table
 * directory is absent, requests the table by writing the DDL and then an empty .commit file under
 * .create/artifacts. It then creates the row directory and writes the column files one by one, and
 * any failed step stops the save with an error naming that step.
 */
#include "cluster/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Result;
using platform::Status;

// The default of --quillbase-mount.
constexpr const char* kDefaultMount = "/quillbase";

// The table the artifact browser reads; every column but the key has a
// default so rows whose columns arrive one by one are always valid.
constexpr std::string_view kCreateTableSQL =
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

// The id is not written as a column file; it becomes the name of the row directory.
struct Artifact {
  std::string id;
  std::string slot;
  std::string sessionId;
  std::string type;
  std::string title;
  std::string content;
  std::string createdAt;
  std::string tags;
};

// join("/mnt/", "x") and join("/mnt", "x") both give "/mnt/x"; the path is not otherwise
// normalised.
std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// An unset variable and one set to empty both give "".
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Precedence: a non-empty --slot as given (untrimmed), then TOLVO_SLOT, then SLOT_NAME. Each
// variable is trimmed and skipped when blank, and "unknown" is used when none yields a value.
std::string slotName(const std::string& flag) {
  if (!flag.empty()) return flag;
  for (const char* name : {"TOLVO_SLOT", "SLOT_NAME"}) {
    const std::string value = environment(name);
    if (auto trimmed = platform::trimSpace(value); !trimmed.empty()) return std::string(trimmed);
  }
  return "unknown";
}

// The form is "<milliseconds since the epoch>-<six lowercase hex digits>", where the suffix is the
// low 24 bits of one random_device draw, zero-padded, so low bits 0xabc give "000abc". Ids made
// within the same millisecond differ only in that suffix.
std::string newArtifactId() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::random_device random;
  return fmt::format("{}-{:06x}", millis, random() & 0xFFFFFFU);
}

// A plain mkdir with no parents, so an existing directory is an error; an id already in use fails
// here instead of writing into the old row.
Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    return failf("mkdir {}: {}", path, platform::errnoText(errno));
  }
  return {};
}

// mkdir -p below the mount, never of the mount itself: a mount point that is
// missing means quillbase is not mounted, and creating it would only hide
// that.
Status makeDirsBelow(const std::string& mount, std::string_view relative) {
  // Walks relative one component at a time, each created under the last: mount "/quillbase" with
  // ".create/artifacts" makes "/quillbase/.create" and then "/quillbase/.create/artifacts". An
  // existing directory is accepted, and an existing non-directory is reported as ENOTDIR.
  std::string path = mount;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    path = join(path, relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    // errno is saved first because the stat below may overwrite it.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return failf("mkdir {}: {}", path, platform::errnoText(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Creates or truncates the file and writes all of data. The close is
// checked too: the mount may only act on a file once it is closed.
Status writeWholeFile(const std::string& path, std::string_view data) {
  // The 0644 mode applies only when the file is created and is subject to the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failf("open {}: {}", path, platform::errnoText(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried, and a partial write only advances data, so the loop ends
    // once every byte is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which could change errno.
      const int err = errno;
      ::close(fd);
      return failf("write {}: {}", path, platform::errnoText(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return failf("close {}: {}", path, platform::errnoText(errno));
  return {};
}

// An existing artifacts directory under the mount is taken as the table existing, and then nothing
// is written. Otherwise the sql file is complete and closed before the empty .commit file is
// created, and saveArtifact creates the row right after this returns, with no wait in between.
Status ensureTable(const std::string& mount) {
  struct stat st {};
  if (::stat(join(mount, "artifacts").c_str(), &st) == 0) return {};
  if (auto made = makeDirsBelow(mount, ".create/artifacts"); !made) {
    return fail(platform::wrap("mkdir .create/artifacts", made.error()));
  }
  const std::string request = join(mount, ".create/artifacts");
  if (auto written = writeWholeFile(join(request, "sql"), kCreateTableSQL); !written) {
    return fail(platform::wrap("writing DDL", written.error()));
  }
  if (auto committed = writeWholeFile(join(request, ".commit"), ""); !committed) {
    return fail(platform::wrap("committing DDL", committed.error()));
  }
  return {};
}

Status saveArtifact(const std::string& mount, const Artifact& artifact) {
  // The table check comes first so that the row directory has its table directory as a parent.
  if (auto table = ensureTable(mount); !table) return table;
  const std::string row = join(join(mount, "artifacts"), artifact.id);
  if (auto made = makeDir(row); !made) {
    return fail(platform::wrap("creating artifact row", made.error()));
  }
  // Pointers into artifact avoid copying the content. Files are written in this order, and a
  // failure leaves the files already written in place.
  const std::pair<const char*, const std::string*> columns[] = {
      {"slot.txt", &artifact.slot},       {"session_id.txt", &artifact.sessionId},
      {"type.txt", &artifact.type},       {"title.txt", &artifact.title},
      {"content.txt", &artifact.content}, {"created_at.txt", &artifact.createdAt},
      {"tags.txt", &artifact.tags},
  };
  for (const auto& [file, value] : columns) {
    if (auto written = writeWholeFile(join(row, file), *value); !written) {
      return fail(platform::wrap(fmt::format("writing column {}", file), written.error()));
    }
  }
  return {};
}

Status runSave(Invocation& inv) {
  Artifact artifact;
  artifact.slot = slotName(inv.flagText("slot"));
  artifact.sessionId = inv.flagText("session");
  // --session wins, and CLAUDE_SESSION_ID fills in only when the flag is empty.
  if (artifact.sessionId.empty()) artifact.sessionId = environment("CLAUDE_SESSION_ID");
  artifact.type = inv.flagText("type");
  artifact.title = inv.flagText("title");
  artifact.tags = inv.flagText("tags");

  auto input = platform::readInput(inv.in());
  if (!input) return fail(platform::wrap("reading stdin", input.error()));
  std::string_view content = *input;
  while (content.ends_with('\n')) content.remove_suffix(1);
  artifact.content = content;

  // Both are taken once the input is complete, so they date the artifact,
  // not the start of a long pipe.
  artifact.id = newArtifactId();
  artifact.createdAt =
      platform::formatRFC3339(platform::Time::utc(std::chrono::system_clock::now()));

  // On failure the error is returned and the success line is not printed.
  if (auto saved = saveArtifact(inv.flagText("quillbase-mount"), artifact); !saved) return saved;
  inv.out() << "artifact " << artifact.id << " saved\n";
  return {};
}

constexpr const char* kSaveDescription =
    "Save an artifact whose content is read from standard input.\n"
    "\n"
    "The artifact becomes a row of the artifacts table, written through the\n"
    "quillbase FUSE mount (at /quillbase, or --quillbase-mount). The artifact\n"
    "browser reads the same PostgreSQL database and shows it there.\n"
    "\n"
    "Examples:\n"
    "  echo \"Parser rewrite: split lexer and grammar\" | tolvo artifact save --title \"Plan\" "
    "--type plan\n"
    "  go test ./... 2>&1 | tolvo artifact save --title \"Test run\" --type data --tags ci,tests";

}  // namespace

// --title is marked required, --type defaults to "note", and the mount path defaults to
// kDefaultMount.
void registerArtifactCommands(platform::Command& root) {
  platform::Command& artifact =
      root.add({.usage = "artifact", .summary = "Manage agent artifacts stored in quillbase"});
  artifact
      .add({
          .usage = "save",
          .summary = "Save an artifact (reads content from stdin)",
          .description = kSaveDescription,
          .run = runSave,
      })
      .addFlag(Flag::text("title", "", "Artifact title (required)").markRequired())
      .addFlag(Flag::text("type", "note", "Artifact type: note, code, analysis, plan, data"))
      .addFlag(Flag::text("tags", "", "Comma-separated tags"))
      .addFlag(Flag::text("slot", "", "Slot name (default: $TOLVO_SLOT or $SLOT_NAME)"))
      .addFlag(Flag::text("session", "", "Session ID (default: $CLAUDE_SESSION_ID)"))
      .addFlag(Flag::text("quillbase-mount", kDefaultMount, "Path to quillbase FUSE mount"));
}

}  // namespace tolvo
