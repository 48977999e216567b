// The files under deploy/ against the built binary: every command line they
// hold must be one that tolvo accepts, no token may sit on one, and every
// Kubernetes manifest must match the Kubernetes API's schema and carry what
// the schema cannot say (secret files mounted read-only for their owner,
// selectors that select, the Service the dispatcher advertises).
#include "support/deploy_files.hpp"
#include "support/harness.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tolvo::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Root of the deploy files, taken from the source tree named by TOLVO_SOURCE_DIR, so each test
// reads the files as checked in.
const fs::path kDeploy = fs::path(TOLVO_SOURCE_DIR) / "deploy";

// Lists one directory without recursing, matching the suffix against the whole path string.
// Sorting gives every caller, including the schema validator, the same order whatever the
// directory iteration yields. A missing directory makes directory_iterator throw.
std::vector<fs::path> filesIn(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().string().ends_with(suffix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Asks the binary to parse a command line without running it: --help right
// after the command path makes it check every flag (unknown ones, missing
// values) and then only print the command's help. Empty when accepted.
std::string rejection(const std::vector<std::string>& args) {
  std::vector<std::string> withHelp;
  std::size_t i = 0;
  std::string path;
  // Leading words up to the first one starting with "-" are the command path. For
  // {"dispatcher","run","--slot","a=x"} this gives withHelp
  // {"dispatcher","run","--help","--slot","a=x"} and path " dispatcher run".
  for (; i < args.size() && !args[i].starts_with("-"); ++i) {
    withHelp.push_back(args[i]);
    path += " " + args[i];
  }
  // A line that is empty or opens with a flag has no command to check.
  if (path.empty()) return "no command";
  withHelp.emplace_back("--help");
  // The remaining words go after --help, so the binary still parses every one of them.
  withHelp.insert(withHelp.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  auto r = runTolvo(withHelp);
  // A failing parse reports stderr if there is any, otherwise the exit status, so the result is
  // never empty on failure.
  if (r.exitCode != 0) return r.err.empty() ? "exit status " + std::to_string(r.exitCode) : r.err;
  // Only a leaf's usage names the whole path with its flags (a group refuses
  // an unknown word itself, but `completion` prints its help).
  if (r.out.find("tolvo" + path + " [flags]") == std::string::npos) return "not a command:" + path;
  // The empty string is the only result that means accepted.
  return "";
}

// Flags whose value is a secret: never on a command line.
void expectNoSecretFlag(const std::vector<std::string>& args, const std::string& where) {
  // Catches both the split form ("--slot-token" "x") and the joined form ("--slot-token=x").
  // "--slot-token-file=..." passes because it neither equals "--slot-token" nor starts with
  // "--slot-token=".
  for (const auto& a : args) {
    for (const char* flag :
         {"--forgejo-token", "--matrix-sync-token", "--matrix-bot-token", "--slot-token"}) {
      EXPECT_FALSE(a == flag || a.starts_with(std::string(flag) + "="))
          << where << " puts a token on the command line: " << a;
    }
  }
}

// The value of `flag` ("--flag value" or "--flag=value"); empty when absent.
std::string flagValue(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The split form needs a following word, so a flag in last place yields nothing. The first
    // occurrence of the flag wins.
    if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
    // For "--port=8080" and flag "--port": flag.size() + 1 is 7, so substr(7) is "8080".
    if (args[i].starts_with(flag + "=")) return args[i].substr(flag.size() + 1);
  }
  return "";
}

// Flags that name a file holding a secret, which only the service may read.
constexpr const char* kSecretFileFlags[] = {"--slot-token-file", "--webhook-secret-file"};

bool isDispatcherRun(const std::vector<std::string>& args) {
  // Requires both words, which picks out the dispatcher's command lines for the checks only they
  // must pass.
  return args.size() >= 2 && args[0] == "dispatcher" && args[1] == "run";
}

TEST(DeployFiles, TheValidationRefusesWhatTolvoRefuses) {
  // These cases test the probe itself. An accepted line gives "", and each refusal carries the
  // binary's own message, so an empty result later means acceptance.
  EXPECT_EQ(rejection({"dispatcher", "run", "--slot", "a=http://127.0.0.1:1"}), "");
  EXPECT_THAT(rejection({"dispatcher", "run", "--no-such-flag"}),
              HasSubstr("unknown flag: --no-such-flag"));
  EXPECT_THAT(rejection({"dispatcher", "run", "--state-file"}),
              HasSubstr("flag needs an argument: --state-file"));
  EXPECT_THAT(rejection({"dispatcher", "runn"}),
              HasSubstr(R"(unknown command "runn" for "tolvo dispatcher")"));
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    for (auto [spec, value] : {std::pair{"%i", "1"}, std::pair{"%d", "/run/credentials/unit"}}) {
      // Searches again from the start after each replace; this ends because neither replacement
      // contains '%'. For example, "--slot-token-file=%d/slot" becomes
      // "--slot-token-file=/run/credentials/unit/slot".
      for (auto at = w.find(spec); at != std::string::npos; at = w.find(spec)) {
        w.replace(at, 2, value);
      }
    }
    out.push_back(w);
  }
  return out;
}

TEST(DeployFiles, SystemdUnitsRunCommandsTolvoAcceptsWithTokensOffTheCommandLine) {
  auto units = filesIn(kDeploy / "systemd", ".service");
  ASSERT_GE(units.size(), 2u);
  std::set<std::string> commands;
  for (const auto& unit : units) {
    SCOPED_TRACE(unit.filename().string());
    // d maps each directive name to the list of its values, so repeated directives such as
    // LoadCredential keep every value.
    auto d = unitDirectives(unit);
    ASSERT_EQ(d["ExecStart"].size(), 1u);
    auto argv = words(d["ExecStart"][0]);
    // There must be a binary plus a two-word command path, because args[0] and args[1] are read
    // below.
    ASSERT_GE(argv.size(), 3u);
    EXPECT_TRUE(argv[0].ends_with("/tolvo")) << argv[0];
    // Drops the binary path so that rejection sees the words after "tolvo".
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    EXPECT_EQ(rejection(args), "");
    expectNoSecretFlag(args, unit.string());
    // Collects "command subcommand" so that the final check can demand exactly the expected set.
    commands.insert(args[0] + " " + args[1]);
    // Secret files are the unit's credentials, which only it can read.
    const std::string credentials = "/run/credentials/unit/";
    for (const char* flag : kSecretFileFlags) {
      auto path = flagValue(args, flag);
      if (path.empty()) continue;
      ASSERT_TRUE(path.starts_with(credentials)) << flag << " " << path;
      // "/run/credentials/unit/webhook" gives "webhook", which must match a LoadCredential value
      // of the form "webhook:<source>".
      auto name = path.substr(credentials.size());
      EXPECT_TRUE(std::ranges::any_of(
          d["LoadCredential"], [&](const std::string& c) { return c.starts_with(name + ":"); }))
          << "no LoadCredential for " << flag << " " << path;
    }
    if (isDispatcherRun(args)) {
      // Each dispatcher unit must sign webhooks, post progress comments and cap work at 4h.
      EXPECT_NE(flagValue(args, "--webhook-secret-file"), "") << "no signed webhooks";
      EXPECT_THAT(args, ::testing::Contains("--progress-comments"));
      EXPECT_EQ(flagValue(args, "--max-work-time"), "4h");
    }
    for (const auto& env : d["Environment"]) {
      // Any Environment entry containing "TOKEN", name or value, fails the test.
      EXPECT_EQ(env.find("TOKEN"), std::string::npos) << "a token in the unit itself: " << env;
    }
    EXPECT_TRUE(d.contains("EnvironmentFile") || d.contains("LoadCredential"))
        << "no place for its tokens";
  }
  // The set must be exact, so a unit running any other command fails.
  EXPECT_EQ(commands, (std::set<std::string>{"dispatcher run", "agent wakeup"}));
}

// Kubernetes.
using Docs = std::vector<YAML::Node>;

Docs loadManifests() {
  Docs docs;
  for (const auto& file : filesIn(kDeploy / "kubernetes", ".yaml")) {
    for (const auto& doc : YAML::LoadAllFromFile(file.string())) {
      if (!doc.IsNull()) docs.push_back(doc);
    }
  }
  return docs;
}

// The node at a path of map keys; a null node where any step is missing
// (yaml-cpp throws on a lookup below a missing key).
YAML::Node at(const YAML::Node& root, std::initializer_list<const char*> keys) {
  YAML::Node node;
  node.reset(root);  // Node's operator= would overwrite the document, not rebind
  for (const char* key : keys) {
    if (!node.IsMap()) return YAML::Node();
    // Indexing through a const reference keeps yaml-cpp's operator[] from inserting the key into
    // the document.
    const YAML::Node& map = node;
    YAML::Node child = map[key];
    // A missing key returns a fresh null node, so callers can chain lookups without checking each
    // step.
    if (!child.IsDefined()) return YAML::Node();
    node.reset(child);
  }
  return node;
}

// A key written with no value or with "~" counts as absent.
bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

std::string str(const YAML::Node& node) {
  // Maps and sequences read as "", the same as a missing value.
  return node.IsDefined() && node.IsScalar() ? node.as<std::string>() : "";
}

// "$(VAR)" is filled in by the kubelet from the container's environment.
std::string expandKubeVars(std::string arg) {
  // Replaces each "$(NAME)" with "x" so the argument still has the shape the binary's parser
  // checks. For example, "--state-file=$(HOME)/s" becomes "--state-file=x/s".
  for (auto at = arg.find("$("); at != std::string::npos; at = arg.find("$(")) {
    auto end = arg.find(')', at);
    // An unclosed "$(" stops the loop; otherwise find would keep returning the same spot.
    if (end == std::string::npos) break;
    arg.replace(at, end - at + 1, "x");
  }
  return arg;
}

// A secret file of a container: in a read-only mount of a Secret volume
// whose files only their owner can read, from a key the Secret holds.
void expectSecretFile(const YAML::Node& container, std::map<std::string, YAML::Node>& volumes,
                      std::map<std::string, YAML::Node>& secrets, const fs::path& path) {
  YAML::Node mount;
  for (const auto& m : at(container, {"volumeMounts"})) {
    // Picks the mount whose mountPath is the file's directory; if several match, the last one
    // wins.
    if (fs::path(str(at(m, {"mountPath"}))) == path.parent_path()) mount.reset(m);
  }
  // ASSERT returns from this helper only, and the caller's loop moves on to its next flag.
  ASSERT_TRUE(present(mount)) << "no mount holds it";
  EXPECT_EQ(str(at(mount, {"readOnly"})), "true");
  const YAML::Node volume = volumes[str(at(mount, {"name"}))];
  ASSERT_TRUE(present(at(volume, {"secret"}))) << "not from a Secret";
  // 0400 in YAML's octal, or the same number in decimal.
  const std::string mode = str(at(volume, {"secret", "defaultMode"}));
  EXPECT_TRUE(mode == "0400" || mode == "256") << "defaultMode " << mode;
  // Without items, a Secret volume names each file after its key, so the filename is the key.
  std::string key = path.filename().string();
  const YAML::Node items = at(volume, {"secret", "items"});
  // Items remap keys to paths; the key is the one whose item path is this file's name.
  if (present(items)) {
    key.clear();
    for (const auto& item : items) {
      if (str(at(item, {"path"})) == path.filename().string()) key = str(at(item, {"key"}));
    }
    ASSERT_FALSE(key.empty()) << "no item of the volume is that file";
  }
  // An unknown secretName looks up an empty node here, so the key check below fails.
  const YAML::Node secret = secrets[str(at(volume, {"secret", "secretName"}))];
  EXPECT_TRUE(present(at(secret, {"stringData", key.c_str()})) ||
              present(at(secret, {"data", key.c_str()})))
      << "the Secret has no key " << key;
}

TEST(DeployFiles, KubernetesManifestsParseAndHoldWhatTheirKindNeeds) {
  Docs docs;
  // The first pass records every name by kind and keeps each Secret, so later cross-references
  // resolve whatever the document order.
  ASSERT_NO_THROW(docs = loadManifests());
  ASSERT_FALSE(docs.empty());

  std::map<std::string, std::set<std::string>> names;  // kind -> names
  std::map<std::string, YAML::Node> secrets;           // by name
  for (const YAML::Node& doc : docs) {
    ASSERT_TRUE(doc.IsMap());
    names[str(at(doc, {"kind"}))].insert(str(at(doc, {"metadata", "name"})));
    // reset shares the document node instead of assigning into the map's default node.
    if (str(at(doc, {"kind"})) == "Secret") secrets[str(at(doc, {"metadata", "name"}))].reset(doc);
  }

  // Counts containers that run the tolvo image, and keeps the last --advertise-url found, for the
  // checks after the loop.
  int tolvoContainers = 0;
  std::string advertised;
  for (const YAML::Node& doc : docs) {
    const std::string kind = str(at(doc, {"kind"}));
    const std::string name = str(at(doc, {"metadata", "name"}));
    SCOPED_TRACE(kind + "/" + name);
    EXPECT_FALSE(str(at(doc, {"apiVersion"})).empty());
    EXPECT_FALSE(name.empty());
    const YAML::Node spec = at(doc, {"spec"});
    // A Namespace only needs the apiVersion and name checked above.
    if (kind == "Namespace") continue;
    if (kind == "Secret") {
      EXPECT_TRUE(at(doc, {"stringData"}).IsMap() || at(doc, {"data"}).IsMap());
    } else if (kind == "PersistentVolumeClaim") {
      EXPECT_TRUE(at(spec, {"accessModes"}).IsSequence() && at(spec, {"accessModes"}).size() > 0);
      EXPECT_FALSE(str(at(spec, {"resources", "requests", "storage"})).empty());
    } else if (kind == "Service") {
      ASSERT_TRUE(at(spec, {"ports"}).IsSequence() && at(spec, {"ports"}).size() > 0);
      for (const auto& port : at(spec, {"ports"})) EXPECT_TRUE(at(port, {"port"}).IsScalar());
      EXPECT_TRUE(at(spec, {"selector"}).IsMap());
    } else if (kind == "Deployment" || kind == "StatefulSet") {
      EXPECT_EQ(str(at(doc, {"apiVersion"})), "apps/v1");
      if (kind == "StatefulSet") {
        // A StatefulSet's serviceName must name a Service in the manifests.
        EXPECT_TRUE(names["Service"].contains(str(at(spec, {"serviceName"}))));
      }
      const YAML::Node labels = at(spec, {"template", "metadata", "labels"});
      ASSERT_TRUE(at(spec, {"selector", "matchLabels"}).IsMap());
      for (const auto& kv : at(spec, {"selector", "matchLabels"})) {
        // Each matchLabels pair must appear with the same value in the pod template's labels.
        // Extra template labels are allowed, and a missing label reads "" and mismatches.
        EXPECT_EQ(str(labels[kv.first.as<std::string>()]), str(kv.second))
            << "the selector does not select the pods";
      }
      const YAML::Node pod = at(spec, {"template", "spec"});
      ASSERT_TRUE(at(pod, {"containers"}).IsSequence() && at(pod, {"containers"}).size() > 0);
      std::set<std::string> volumes;
      std::map<std::string, YAML::Node> volumeNodes;
      for (const auto& v : at(pod, {"volumes"})) {
        volumes.insert(str(at(v, {"name"})));
        volumeNodes[str(at(v, {"name"}))].reset(v);
        if (present(at(v, {"secret"}))) {
          EXPECT_TRUE(names["Secret"].contains(str(at(v, {"secret", "secretName"}))));
        }
        if (present(at(v, {"persistentVolumeClaim"}))) {
          EXPECT_TRUE(names["PersistentVolumeClaim"].contains(
              str(at(v, {"persistentVolumeClaim", "claimName"}))));
        }
      }
      for (const auto& c : at(pod, {"containers"})) {
        EXPECT_FALSE(str(at(c, {"name"})).empty());
        EXPECT_FALSE(str(at(c, {"image"})).empty());
        for (const auto& m : at(c, {"volumeMounts"}))
          EXPECT_TRUE(volumes.contains(str(at(m, {"name"}))));
        for (const auto& e : at(c, {"env"})) {
          // A variable taken from a Secret must name a known Secret. A plain-valued variable must
          // not have "TOKEN" in its name.
          if (present(at(e, {"valueFrom", "secretKeyRef"}))) {
            EXPECT_TRUE(
                names["Secret"].contains(str(at(e, {"valueFrom", "secretKeyRef", "name"}))));
          } else {
            EXPECT_EQ(str(at(e, {"name"})).find("TOKEN"), std::string::npos)
                << "a token in plain text";
          }
        }
        // Only containers whose image path holds "/tolvo:" get the command line checks.
        if (str(at(c, {"image"})).find("/tolvo:") == std::string::npos) continue;
        ++tolvoContainers;
        std::vector<std::string> args;
        // The args alone form the command line, with no binary word, and their kubelet variables
        // are filled in first.
        for (const auto& a : at(c, {"args"})) args.push_back(expandKubeVars(a.as<std::string>()));
        EXPECT_EQ(rejection(args), "") << str(at(c, {"name"}));
        expectNoSecretFlag(args, kind + "/" + name);
        if (isDispatcherRun(args)) {
          EXPECT_NE(flagValue(args, "--webhook-secret-file"), "") << "no signed webhooks";
          EXPECT_THAT(args, ::testing::Contains("--progress-comments"));
          EXPECT_EQ(flagValue(args, "--max-work-time"), "4h");
        }
        // Every secret file flag must point into a read-only, owner-only Secret mount whose Secret
        // holds the key.
        for (const char* secretFlag : kSecretFileFlags) {
          const fs::path path = flagValue(args, secretFlag);
          if (path.empty()) continue;
          SCOPED_TRACE(std::string(secretFlag) + " " + path.string());
          expectSecretFile(c, volumeNodes, secrets, path);
        }
        auto flag = std::find(args.begin(), args.end(), "--advertise-url");
        // A flag with no following word leaves advertised unchanged.
        if (flag != args.end() && flag + 1 != args.end()) advertised = *(flag + 1);
      }
    } else {
      ADD_FAILURE() << "a kind this test does not know: " << kind;
    }
  }
  EXPECT_EQ(tolvoContainers, 2);  // the dispatcher and a slot's listener

  // The dispatcher advertises its own Service's address.
  bool matched = false;
  for (const YAML::Node& doc : docs) {
    if (str(at(doc, {"kind"})) != "Service") continue;
    for (const auto& port : at(doc, {"spec", "ports"})) {
      matched |=
          advertised ==
          fmt::format("http://{}.{}.svc.cluster.local:{}", str(at(doc, {"metadata", "name"})),
                      str(at(doc, {"metadata", "namespace"})), str(at(port, {"port"})));
    }
  }
  EXPECT_TRUE(matched) << "--advertise-url " << advertised << " is no Service's address";
}

// The Kubernetes API's own schema, through the npm packages scripts/setup
// keeps in a cache outside the tree (nothing is fetched here).
std::string nodeModules() {
  // Uses XDG_CACHE_HOME when it is set and non-empty, otherwise $HOME/.cache. With neither set,
  // the path becomes "/tolvo/node/node_modules".
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::string base = cache != nullptr && *cache != '\0' ? cache
                           : home != nullptr                  ? std::string(home) + "/.cache"
                                                              : "";
  return base + "/tolvo/node/node_modules";
}

// Runs node through /usr/bin/env so that PATH finds it, and NODE_PATH lets the script's require()
// find the cached packages.
RunResult validateAgainstSchema(const std::vector<fs::path>& files) {
  std::vector<std::string> args = {
      "node", (fs::path(TOLVO_SOURCE_DIR) / "tests/kubernetes/validate-manifests.js").string()};
  for (const auto& f : files) args.push_back(f.string());
  RunOptions options;
  options.env = {{"NODE_PATH", nodeModules()}};
  return runProgram("/usr/bin/env", args, options);
}

TEST(DeployFiles, KubernetesManifestsMatchTheApiSchema) {
  // Without the cache the test fails rather than skips.
  ASSERT_TRUE(fs::is_directory(nodeModules() + "/kubernetes-models"))
      << "no kubernetes-models in " << nodeModules() << "; scripts/setup installs it";
  const auto manifests = filesIn(kDeploy / "kubernetes", ".yaml");
  auto real = validateAgainstSchema(manifests);
  EXPECT_EQ(real.exitCode, 0) << real.out << real.err;
  // A valid set of manifests must also produce no stderr output at all.
  EXPECT_EQ(real.err, "");

  // Each fault in a copy of the manifests, the others left as they are.
  struct Fault {
    const char* file;
    const char* from;
    const char* to;
    const char* message;
  };
  // Each entry replaces the first occurrence of "from" in one file with "to" and expects the
  // validator's message for that fault.
  const Fault faults[] = {
      {"dispatcher.yaml", "replicas: 1", "replicas: \"one\"",
       "Deployment/tolvo-dispatcher: /spec/replicas must be integer"},
      {"dispatcher.yaml", "containerPort: 18081", "containerPort: http",
       "/spec/template/spec/containers/0/ports/0/containerPort must be integer"},
      {"slot.yaml", "- name: agent", "- nmae: agent",
       "StatefulSet/kube-slot-1: /spec/template/spec/containers/0 must have name"},
      {"slot.yaml", "kind: StatefulSet", "kind: StatefulSat",
       "unknown apiVersion/kind apps/v1/StatefulSat"},
      {"namespace.yaml", "apiVersion: v1", "apiVersion: core/v1",
       "unknown apiVersion/kind core/v1/Namespace"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(std::string(fault.file) + ": " + fault.to);
    // A fresh directory per fault keeps exactly one fault in each copy.
    TempDir copy("manifests");
    std::vector<fs::path> files;
    for (const auto& m : manifests) {
      std::string text = readText(m);
      if (m.filename() == fault.file) {
        auto at = text.find(fault.from);
        // If a manifest no longer contains the text, the copy would be unchanged, so the test
        // stops here instead of reporting a misleading validator result.
        ASSERT_NE(at, std::string::npos) << "the manifest no longer holds " << fault.from;
        text.replace(at, std::strlen(fault.from), fault.to);
      }
      copy.write(m.filename().string(), text);
      // Every manifest is copied, changed or not, so that cross-file documents are still validated
      // together.
      files.emplace_back(copy.file(m.filename().string()));
    }
    auto r = validateAgainstSchema(files);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The validator prefixes each error with the path of the file it came from.
    EXPECT_THAT(r.err, HasSubstr(copy.file(fault.file) + ": ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(fault.message)) << r.err;
  }
}

// Prometheus: each job's targets, with the slot each is labelled with.
using ScrapeTargets = std::map<std::string, std::map<std::string, std::string>>;

// Maps job_name to (target to "slot" label). Targets in groups without that label map to "", and a
// target listed twice keeps its later label.
ScrapeTargets scrapeTargets(const fs::path& config) {
  ScrapeTargets out;
  const YAML::Node doc = YAML::LoadFile(config.string());
  for (const auto& job : at(doc, {"scrape_configs"})) {
    auto& targets = out[str(at(job, {"job_name"}))];
    for (const auto& group : at(job, {"static_configs"})) {
      for (const auto& t : at(group, {"targets"})) {
        targets[t.as<std::string>()] = str(at(group, {"labels", "slot"}));
      }
    }
  }
  return out;
}

// "http://host:port/any/path" -> "host:port".
std::string hostPort(const std::string& url) {
  auto start = url.find("://");
  // A URL with no scheme is read from its start.
  start = start == std::string::npos ? 0 : start + 3;
  return url.substr(start, url.find('/', start) - start);
}

// With no ':' in the address, rfind returns npos, npos + 1 wraps to 0, and the whole string comes
// back.
std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// The slots of a dispatcher command line: slot -> host:port.
std::map<std::string, std::string> slotAddresses(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--slot") continue;
    auto eq = args[i + 1].find('=');
    // A --slot value without '=' is skipped.
    if (eq != std::string::npos)
      out[args[i + 1].substr(0, eq)] = hostPort(args[i + 1].substr(eq + 1));
  }
  return out;
}

// The dispatcher's port when its command line names none, from its help.
std::string defaultDispatcherPort() {
  auto help = runTolvo({"dispatcher", "run", "--help"});
  auto at = help.out.find("--port int");
  // Searching from npos also yields npos, which the check below catches.
  auto def = help.out.find("(default ", at);
  if (at == std::string::npos || def == std::string::npos) return "";
  // 9 is the length of "(default ", so "(default 18081)" yields "18081".
  def += 9;
  return help.out.substr(def, help.out.find(')', def) - def);
}

TEST(DeployFiles, PrometheusConfigsPassPromtoolAndScrapeWhatTheDeploymentsRun) {
  const auto configs = filesIn(kDeploy / "prometheus", ".yml");
  ASSERT_FALSE(configs.empty());
  for (const auto& config : configs) {
    // promtool is expected at a fixed path; each config must pass its own check.
    auto r = runProgram("/usr/bin/promtool", {"check", "config", config.string()});
    EXPECT_EQ(r.exitCode, 0) << config << "\n" << r.out << r.err;
  }

  // Under systemd Prometheus runs elsewhere, so only the ports and the
  // slot each belongs to must match the dispatcher's unit.
  std::vector<std::string> unitArgs;
  for (const auto& unit : filesIn(kDeploy / "systemd", ".service")) {
    // at(0) throws if a unit has no ExecStart.
    auto argv = words(unitDirectives(unit)["ExecStart"].at(0));
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (isDispatcherRun(args)) unitArgs = args;
  }
  ASSERT_FALSE(unitArgs.empty());
  const ScrapeTargets systemd = scrapeTargets(kDeploy / "prometheus/prometheus.yml");
  std::string port = flagValue(unitArgs, "--port");
  if (port.empty()) port = defaultDispatcherPort();
  // Exactly one dispatcher target; its host is ignored and only its port is compared.
  ASSERT_EQ(systemd.at("tolvo-dispatcher").size(), 1u);
  EXPECT_EQ(portOf(systemd.at("tolvo-dispatcher").begin()->first), port);
  std::map<std::string, std::string> slotPorts;
  // Keyed by slot label, so listener targets without a label collapse onto "".
  for (const auto& [target, slot] : systemd.at("tolvo-listener")) slotPorts[slot] = portOf(target);
  std::map<std::string, std::string> unitSlotPorts;
  for (const auto& [slot, address] : slotAddresses(unitArgs)) unitSlotPorts[slot] = portOf(address);
  // Only slot names and ports must agree, since the systemd hosts differ from where Prometheus
  // runs.
  EXPECT_EQ(slotPorts, unitSlotPorts);

  // In the cluster the targets are the very addresses the dispatcher
  // advertises and calls its slots at.
  std::vector<std::string> podArgs;
  for (const YAML::Node& doc : loadManifests()) {
    // Documents without a pod template give a null node and contribute no containers.
    for (const auto& c : at(doc, {"spec", "template", "spec", "containers"})) {
      std::vector<std::string> args;
      for (const auto& a : at(c, {"args"})) args.push_back(a.as<std::string>());
      if (isDispatcherRun(args)) podArgs = args;
    }
  }
  ASSERT_FALSE(podArgs.empty());
  const ScrapeTargets cluster = scrapeTargets(kDeploy / "prometheus/kubernetes.yml");
  // The dispatcher job must have exactly one target: the advertise URL's host:port, with no slot
  // label.
  EXPECT_EQ(
      cluster.at("tolvo-dispatcher"),
      (std::map<std::string, std::string>{{hostPort(flagValue(podArgs, "--advertise-url")), ""}}));
  std::map<std::string, std::string> podSlots;
  // Inverted to address-to-slot so it compares directly with the target-to-slot-label map.
  for (const auto& [slot, address] : slotAddresses(podArgs)) podSlots[address] = slot;
  EXPECT_EQ(cluster.at("tolvo-listener"), podSlots);
}

TEST(DeployFiles, ContainerRecipeBuildsFromDebianPackagesAndRunsTolvo) {
  const std::string recipe = readText(kDeploy / "Containerfile");
  std::istringstream lines(recipe);
  int stages = 0;
  for (std::string line; std::getline(lines, line);) {
    // Every FROM line must use a Debian image. The recipe must install with apt-get, build the
    // tolvo target, and make the binary its entrypoint.
    if (line.starts_with("FROM ")) {
      ++stages;
      EXPECT_THAT(line, HasSubstr("FROM debian:"));
    }
  }
  EXPECT_GE(stages, 1);
  EXPECT_THAT(recipe, HasSubstr("apt-get install"));
  EXPECT_THAT(recipe, HasSubstr("--target tolvo"));
  EXPECT_THAT(recipe, HasSubstr(R"(ENTRYPOINT ["/usr/bin/tolvo"])"));
}

}  // namespace
}  // namespace tolvo::testing
