// What deploy/ promises about the program at run time: the systemd units'
// sandboxes, as systemd rates and checks them and as the dispatcher behaves
// inside its own, and the container's run-time packages against what the
// built binary loads and runs.
#include "support/deploy_files.hpp"
#include "support/dispatcher_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/forgejo_delivery.hpp"
#include "support/harness.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = TOLVO_SOURCE_DIR;
const fs::path kUnits = kSource / "deploy" / "systemd";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A program on PATH, as a path; empty when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// A program the test needs; a failure naming it when it is missing.
std::string tool(const std::string& name) {
  std::string path = onPath(name);
  if (path.empty()) ADD_FAILURE() << name << " is not installed (scripts/setup installs it)";
  return path;
}

// ---- systemd's view of the units ---------------------------------------------

// The overall exposure `systemd-analyze security` gives the unit (0 to 10),
// and the lines of the settings it holds against it.
struct Exposure {
  double score = -1;
  std::string exposed;
};

Exposure exposureOf(const fs::path& unit) {
  RunResult r = runProgram(tool("systemd-analyze"), {"security", "--offline=yes", unit.string()});
  Exposure e;
  static const std::regex kOverall(R"(Overall exposure level for \S+: (\d+\.\d))");
  std::smatch m;
  if (std::regex_search(r.out, m, kOverall)) e.score = std::stod(m[1].str());
  for (const auto& line : linesOf(r.out)) {
    if (line.starts_with("✗")) e.exposed += line + "\n";
  }
  if (e.score < 0) ADD_FAILURE() << "no overall exposure in:\n" << r.out << r.err;
  return e;
}

TEST(DeploySandbox, UnitsAreRatedWithinTheirExposure) {
  // The dispatcher needs only its state directory, the network and its
  // credentials; the listener shares its session's files and may start it,
  // and stays within systemd's own "OK" band (below 5).
  const struct {
    const char* unit;
    double most;
  } cases[] = {{"tolvo-dispatcher.service", 2.5}, {"tolvo-wakeup@.service", 4.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    Exposure e = exposureOf(kUnits / c.unit);
    EXPECT_GE(e.score, 0);
    EXPECT_LE(e.score, c.most) << "still exposed:\n" << e.exposed;
  }
}

// The unit as systemd would load it, with ExecStart's program replaced by the
// built binary (systemd checks that the program exists and can run).
fs::path unitAgainstBuiltBinary(const fs::path& unit, const TempDir& dir) {
  std::string text = readText(unit);
  static const std::regex kExec(R"((^|\n)ExecStart=(\S+))");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, kExec)) << "no ExecStart in " << unit;
  if (!m.empty()) {
    const auto at = static_cast<std::size_t>(m.position(2));
    text.replace(at, static_cast<std::size_t>(m.length(2)), tolvoPath());
  }
  fs::path copy = fs::path(dir.path()) / unit.filename();
  dir.write(unit.filename().string(), text);
  return copy;
}

TEST(DeploySandbox, SystemdLoadsEveryUnitWithoutAWord) {
  TempDir dir("units");
  // verify also opens each Documentation= page: give it the built binary's.
  const fs::path man = fs::path(dir.path()) / "man";
  RunResult pages = runProgram(tolvoPath(), {"__man", (man / "man1").string()});
  ASSERT_EQ(pages.exitCode, 0) << pages.err;
  RunOptions withPages;
  withPages.env = {{"MANPATH", man.string()}};
  int units = 0;
  for (const auto& entry : fs::directory_iterator(kUnits)) {
    if (entry.path().extension() != ".service") continue;
    ++units;
    SCOPED_TRACE(entry.path().filename().string());
    // verify exits 0 on an unknown or misspelt setting and only says so:
    // anything it says is a fault.
    RunResult r =
        runProgram(tool("systemd-analyze"),
                   {"verify", unitAgainstBuiltBinary(entry.path(), dir).string()}, withPages);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_GT(units, 0);
}

TEST(DeploySandbox, VerifyingReportsAMisspeltSetting) {
  // The check above stands on verify speaking up; here it must.
  TempDir dir("units");
  const fs::path unit = kUnits / "tolvo-dispatcher.service";
  std::string text = readText(unit);
  const auto at = text.find("ProtectSystem=strict");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 20, "ProtectSystem=strcit");
  dir.write("bad/tolvo-dispatcher.service", text);
  TempDir copies("units");
  RunResult r = runProgram(
      tool("systemd-analyze"),
      {"verify", unitAgainstBuiltBinary(fs::path(dir.file("bad/tolvo-dispatcher.service")), copies)
                     .string()});
  EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("strcit"));
}

// ---- the dispatcher inside its sandbox -------------------------------------

// Every system call in the sets a SystemCallFilter= line names, groups
// expanded as systemd expands them.
std::set<std::string> syscallsOf(const std::vector<std::string>& names,
                                 std::set<std::string>& seenGroups) {
  std::set<std::string> out;
  for (const auto& name : names) {
    if (!name.starts_with("@")) {
      out.insert(name);
      continue;
    }
    if (!seenGroups.insert(name).second) continue;
    RunResult r = runProgram(tool("systemd-analyze"), {"syscall-filter", name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> members;
    for (const auto& line : linesOf(r.out)) {
      if (!line.starts_with("    ")) continue;
      auto word = wordsOf(line);
      if (word.empty() || word[0].starts_with("#")) continue;
      members.push_back(word[0]);
    }
    out.merge(syscallsOf(members, seenGroups));
  }
  return out;
}

// The system calls the unit's SystemCallFilter= lines allow: the first line
// that allows sets the list, later ones add to it or (with ~) take away.
std::set<std::string> allowedSyscalls(const std::vector<std::string>& lines) {
  std::set<std::string> allowed;
  for (const auto& line : lines) {
    std::string spec = line;
    const bool deny = spec.starts_with("~");
    if (deny) spec.erase(0, 1);
    std::set<std::string> groups;
    auto calls = syscallsOf(wordsOf(spec), groups);
    if (deny) {
      for (const auto& c : calls) allowed.erase(c);
    } else {
      allowed.merge(calls);
    }
  }
  return allowed;
}

struct TracedCall {
  std::string name;
  std::string line;
};

// The calls of a `strace -f` log made after the binary was started.
std::vector<TracedCall> tracedCalls(const std::string& log, const std::string& binary) {
  static const std::regex kCall(R"(^\d+\s+([a-z0-9_]+)\()");
  std::vector<TracedCall> out;
  bool started = false;
  for (const auto& line : linesOf(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, kCall)) continue;
    if (!started) {
      started = m[1] == "execve" && line.find("\"" + binary + "\"") != std::string::npos;
      continue;
    }
    out.push_back({m[1].str(), line});
  }
  return out;
}

// The quoted path arguments of a traced call.
std::vector<std::string> pathsIn(const std::string& line) {
  static const std::regex kPath(R"re("(/[^"]*|[^"/][^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kPath);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

bool under(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// The cache entry of the build the binary comes from ("" when unset).
std::string buildSetting(const std::string& name) {
  for (fs::path dir = fs::path(tolvoPath()).parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (!fs::exists(dir / "CMakeCache.txt")) continue;
    static const std::regex kEntry(R"(^([A-Za-z_]+):[A-Z]+=(.*)$)");
    for (const auto& line : linesOf(readText(dir / "CMakeCache.txt"))) {
      std::smatch m;
      if (std::regex_match(line, m, kEntry) && m[1] == name) return m[2].str();
    }
    return "";
  }
  return "";
}

TEST(DeploySandbox, DispatcherKeepsWithinItsUnitsSandbox) {
  // The dispatcher of the unit (signed webhooks, progress comments, a state
  // file, its LAN address looked up) traced through a request over HTTPS to
  // the forge and a clean stop: what it calls must be what its unit allows.
  // The unit runs the default build; a sanitizer's runtime makes calls of its
  // own, and LeakSanitizer cannot run under ptrace at all.
  for (const char* option : {"TOLVO_SANITIZE", "TOLVO_TSAN"}) {
    if (buildSetting(option) == "ON") GTEST_SKIP() << "this build has " << option << "=ON";
  }
  const std::string strace = tool("strace");
  ASSERT_FALSE(strace.empty());
  auto unit = unitDirectives(kUnits / "tolvo-dispatcher.service");
  ASSERT_FALSE(unit["SystemCallFilter"].empty());
  const std::set<std::string> allowed = allowedSyscalls(unit["SystemCallFilter"]);
  ASSERT_TRUE(allowed.contains("read") && !allowed.contains("setuid"));
  ASSERT_EQ(unit["RestrictAddressFamilies"].size(), 1u);
  const auto families = wordsOf(unit["RestrictAddressFamilies"][0]);
  ASSERT_EQ(unit["MemoryDenyWriteExecute"], std::vector<std::string>{"yes"});
  ASSERT_EQ(unit["ProcSubset"], std::vector<std::string>{"pid"});

  TempDir traceDir("strace");
  const std::string trace = traceDir.file("dispatcher.trace");
  TestCa ca;
  FakeHttpServer forge{FakeHttpServer::Tls{ca}};
  acceptComments(forge);
  SlotListener slot("a");
  DispatcherProcess d;
  const std::string stateDir = fs::path(d.stateFile()).parent_path().string();
  const std::string kSecret = "hook-secret";
  traceDir.write("webhook-secret", kSecret + "\n");
  ASSERT_EQ(::chmod(traceDir.file("webhook-secret").c_str(), 0600), 0);
  RunOptions options;
  options.env = {{"SSL_CERT_FILE", ca.caFile()}};
  // -D: strace watches from a grandchild, so the dispatcher is the process
  // the test signals.
  ASSERT_TRUE(d.start({slot.flag()},
                      {"--forgejo-url", forge.url(), "--progress-comments", "--webhook-secret-file",
                       traceDir.file("webhook-secret")},
                      options, {strace, "-D", "-f", "-q", "-s", "0", "-o", trace}));
  auto delivered = sendForgejoDelivery(
      "http://127.0.0.1:" + std::to_string(d.port()),
      {.event = "issue_comment",
       .payload = issueCommentPayload("marrick/tolvo", 42, "Parser", "alice", "/claude fix it")},
      kSecret);
  ASSERT_TRUE(delivered && delivered->status == 200) << d.process().err();
  ASSERT_TRUE(slot.waitForDispatches(1)) << d.process().err();
  ASSERT_TRUE(eventually([&] { return !commentsTo(forge).empty(); })) << d.process().err();
  ASSERT_TRUE(d.process().signal(SIGTERM));
  auto end = d.process().wait(10s);
  ASSERT_TRUE(end && end->exitCode == 0) << d.process().err();
  // strace pads the pid column to the width of the largest pid: "4246  +++".
  const std::regex exited("(^|\n)" + std::to_string(d.process().pid()) +
                          " +\\+\\+\\+ exited with 0 \\+\\+\\+");
  ASSERT_TRUE(eventually([&] { return std::regex_search(readText(trace), exited); }))
      << "strace did not finish its log:\n"
      << readText(trace).substr(readText(trace).size() > 2000 ? readText(trace).size() - 2000 : 0);
  EXPECT_NE(d.readState(), "");

  auto calls = tracedCalls(readText(trace), tolvoPath());
  ASSERT_GT(calls.size(), 100u) << "the trace holds no run of the dispatcher";
  std::set<std::string> seen;
  for (const auto& call : calls) {
    seen.insert(call.name);
    // The filter answers EPERM; the dispatcher would see a failure there.
    EXPECT_TRUE(allowed.contains(call.name)) << "SystemCallFilter refuses " << call.line;
    if (call.name == "socket") {
      const std::string family = call.line.substr(call.line.find('(') + 1);
      EXPECT_TRUE(std::ranges::any_of(
          families, [&](const std::string& f) { return family.starts_with(f + ","); }))
          << "RestrictAddressFamilies refuses " << call.line;
    }
    // MemoryDenyWriteExecute: no mapping both writable and executable, and
    // none made executable afterwards.
    if (call.name == "mmap") {
      EXPECT_EQ(call.line.find("PROT_WRITE|PROT_EXEC"), std::string::npos) << call.line;
    }
    if (call.name == "mprotect" || call.name == "pkey_mprotect") {
      EXPECT_EQ(call.line.find("PROT_EXEC"), std::string::npos) << call.line;
    }
    for (const auto& path : pathsIn(call.line)) {
      // ProcSubset=pid: only the process's own entries under /proc.
      if (under(path, "/proc")) {
        static const std::regex kOwn(R"(^/proc/(self|thread-self|\d+)(/.*)?$)");
        EXPECT_TRUE(std::regex_match(path, kOwn)) << "ProcSubset hides " << call.line;
      }
    }
    // ProtectSystem=strict, PrivateTmp: it writes its state directory only.
    const bool writes =
        (call.name == "openat" && (call.line.find("O_WRONLY") != std::string::npos ||
                                   call.line.find("O_RDWR") != std::string::npos ||
                                   call.line.find("O_CREAT") != std::string::npos)) ||
        call.name.starts_with("rename") || call.name.starts_with("unlink") ||
        call.name.starts_with("mkdir");
    if (writes) {
      for (const auto& path : pathsIn(call.line)) {
        EXPECT_TRUE(under(path, stateDir) || path == "/dev/null")
            << "writes outside its state directory: " << call.line;
      }
    }
  }
  // The trace covers what the unit's settings are about.
  EXPECT_TRUE(seen.contains("socket") && (seen.contains("renameat2") || seen.contains("rename")))
      << "no socket opened or no state file replaced in the trace";
}

// ---- the container --------------------------------------------------------

// The packages the last stage of the Containerfile installs.
std::set<std::string> runStagePackages(const std::string& recipe) {
  std::string stage = recipe.substr(recipe.rfind("\nFROM "));
  std::string joined;
  for (const auto& line : linesOf(stage)) {
    if (line.starts_with("#")) continue;
    joined += line.ends_with("\\") ? line.substr(0, line.size() - 1) + " " : line + "\n";
  }
  std::set<std::string> out;
  for (const auto& line : linesOf(joined)) {
    if (!line.starts_with("RUN ")) continue;
    auto w = wordsOf(line);
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] != "apt-get" || w[i + 1] != "install") continue;
      for (std::size_t j = i + 2; j < w.size() && w[j] != "&&"; ++j) {
        if (!w[j].starts_with("-")) out.insert(w[j]);
      }
    }
  }
  return out;
}

// The Debian package that owns a file, without its architecture; empty when
// none does. /lib and /usr/lib are one directory, and dpkg knows each file
// under the name its package ships it as.
std::string packageOwning(const std::string& path) {
  std::vector<std::string> names = {path};
  names.push_back(path.starts_with("/usr/") ? path.substr(4) : "/usr" + path);
  for (const auto& name : names) {
    RunResult r = runProgram(tool("dpkg-query"), {"--search", name});
    if (r.exitCode != 0) continue;
    for (const auto& line : linesOf(r.out)) {
      auto colon = line.find(": ");
      if (colon == std::string::npos || line.starts_with("diversion")) continue;
      std::string package = line.substr(0, colon);
      package = package.substr(0, package.find(", "));
      return package.substr(0, package.find(':'));
    }
  }
  return "";
}

// Where the loader finds a shared library, as it would for the binary.
std::string loadedPath(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  ::dlclose(handle);
  return path;
}

std::vector<std::string> neededLibraries(const std::string& binary) {
  RunResult r = runProgram(tool("readelf"), {"--dynamic", "--wide", binary});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kNeeded);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// What the program's sources name: libraries they open themselves, and
// programs they run.
struct Loaded {
  std::set<std::string> libraries;
  std::set<std::string> programs;
};

Loaded namedInSources() {
  static const std::regex kDlopen(R"re(dlopen\("([^"]+)")re");
  static const std::regex kProgram(R"re(argv(?: = \{|\.emplace_back\()"([^"/]+)")re");
  Loaded out;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "tools" / "kitwell")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string text = readText(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kDlopen);
         it != std::sregex_iterator(); ++it) {
      out.libraries.insert((*it)[1].str());
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kProgram);
         it != std::sregex_iterator(); ++it) {
      out.programs.insert((*it)[1].str());
    }
  }
  return out;
}

TEST(DeployFiles, ContainerRunStageInstallsWhatTheBinaryLoadsAndRuns) {
  // The image's binary is built as the default build is; a sanitizer or
  // fuzzing build links the shared C++ runtime and the sanitizers' own.
  for (const char* option : {"TOLVO_SANITIZE", "TOLVO_TSAN", "TOLVO_FUZZ"}) {
    if (buildSetting(option) == "ON") GTEST_SKIP() << "this build has " << option << "=ON";
  }
  if (buildSetting("TOLVO_STATIC_LIBS") == "OFF") GTEST_SKIP() << "TOLVO_STATIC_LIBS=OFF";

  const std::set<std::string> installed =
      runStagePackages(readText(kSource / "deploy" / "Containerfile"));
  ASSERT_FALSE(installed.empty());
  const std::string binary = readText(tolvoPath());
  const Loaded named = namedInSources();
  // libcurl, opened on the first https:// request, where the loader's own
  // list cannot show it.
  ASSERT_FALSE(named.libraries.empty()) << "no dlopen(\"...\") found in the sources";

  std::vector<std::string> libraries = neededLibraries(tolvoPath());
  ASSERT_FALSE(libraries.empty());
  for (const auto& soname : named.libraries) {
    EXPECT_NE(binary.find(soname), std::string::npos) << soname << " is not in the binary";
    libraries.push_back(soname);
  }
  std::set<std::string> needed;
  for (const auto& soname : libraries) {
    SCOPED_TRACE(soname);
    const std::string path = loadedPath(soname);
    ASSERT_FALSE(path.empty()) << "not found on this machine";
    const std::string package = packageOwning(path);
    ASSERT_FALSE(package.empty()) << path << " belongs to no package";
    needed.insert(package);
  }
  // The cluster commands are run from an operator's machine, not the image
  // (the Containerfile says so): kubectl stays out.
  for (const auto& program : named.programs) {
    if (program == "kubectl") continue;
    SCOPED_TRACE(program);
    const std::string path = onPath(program);
    ASSERT_FALSE(path.empty()) << "not installed here";
    needed.insert(packageOwning(path));
  }
  ASSERT_TRUE(named.programs.contains("git")) << "the search for programs finds none";
  for (const auto& package : needed) {
    EXPECT_TRUE(installed.contains(package)) << "the image lacks " << package;
  }
  // And nothing the binary no longer loads: the C++ libraries are linked in.
  for (const auto& package : installed) {
    EXPECT_TRUE(needed.contains(package) || package == "ca-certificates")
        << package << " is installed but nothing loads or runs it";
  }
}

}  // namespace
}  // namespace tolvo::testing
