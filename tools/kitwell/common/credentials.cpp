/*
 * Reads, merges and writes the per-slot credentials file, and resolves Forgejo and Matrix tokens
 * through fixed fallback chains. Every load goes through loadFrom, which reads the file if
 * present, parses its first JSON value and decodes each slot into a SlotCredentials record. A save
 * reloads the file under a process mutex and a file lock, merges the non-empty arguments into one
 * slot and writes the whole map back by atomic replacement. The resolve functions try the
 * environment first, then the current slot's record (found through currentSlotInfo), then tea's
 * YAML logins or a second variable; a failure in the slot or tea step only moves on to the next
 * source.
 */
#include "common/credentials.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/slot.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using platform::fail;
using platform::failf;
using platform::Result;
using platform::Status;

// Serialises saves within this process; the flock below does the same
// across processes (Forgejo and Matrix provisioning may run side by side).
std::mutex credentialsMu;

// Unset and set-to-empty are treated alike, so FORGEJO_TOKEN="" falls through to the next source
// in each chain.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> homeDir() {
  if (auto home = env("HOME")) return fs::path(*home);
  return std::nullopt;
}

Result<CredentialsMap> decodeCredentials(const platform::Json& doc) {
  CredentialsMap result;
  if (doc.is_null()) return result;
  // A document that is JSON null decodes to an empty map; any other non-object fails with its JSON
  // type name.
  if (!doc.is_object()) return failf("cannot read credentials from a JSON {}", doc.type_name());
  for (const auto& [slot, value] : doc.items()) {
    // Each slot's value must be an object or null; a string or array fails and names the slot.
    if (!value.is_null() && !value.is_object()) {
      return failf("cannot read slot {} from a JSON {}", slot, value.type_name());
    }
    platform::MemberReader r(value);
    SlotCredentials record{r.string("forgejo_token"), r.string("forgejo_username"),
                           r.string("matrix_token"), r.string("matrix_mxid")};
    // The reader collects field errors while all four fields are read, and they are reported once,
    // prefixed with the slot name.
    if (!r.ok()) return failf("slot {}: {}", slot, r.error().message());
    result[slot] = std::move(record);
  }
  return result;
}

// Read errors are passed on unchanged, while parse and decode errors both gain the "parsing
// <path>: " prefix.
Result<CredentialsMap> loadFrom(const std::string& path) {
  auto content = platform::readFileIfExists(path);
  if (!content) return fail(content.error());
  // The outer layer says whether the read worked, the inner one whether the file exists.
  if (!content->has_value()) return CredentialsMap{};
  // Only the first JSON value counts; whatever follows it is not looked at.
  auto doc = platform::parseFirst(**content);
  if (!doc) return failf("parsing {}: {}", path, doc.error().message());
  auto decoded = decodeCredentials(*doc);
  if (!decoded) return failf("parsing {}: {}", path, decoded.error().message());
  return decoded;
}

// Empty fields are left out, so a slot with nothing set is written as an empty object rather than
// dropped; the text ends in a newline.
std::string encodeCredentials(const CredentialsMap& all) {
  platform::OrderedJson doc = platform::OrderedJson::object();
  for (const auto& [slot, record] : all) {  // std::map: ascending byte order
    platform::OrderedJson entry = platform::OrderedJson::object();
    if (!record.forgejoToken.empty()) entry["forgejo_token"] = record.forgejoToken;
    if (!record.forgejoUsername.empty()) entry["forgejo_username"] = record.forgejoUsername;
    if (!record.matrixToken.empty()) entry["matrix_token"] = record.matrixToken;
    if (!record.matrixMXID.empty()) entry["matrix_mxid"] = record.matrixMXID;
    doc[slot] = std::move(entry);
  }
  return platform::dumpIndented(doc, platform::Escaping::Go) + "\n";
}

// Only non-empty values overwrite, so a save can add or replace a field but never clear one:
// saving only a Matrix token keeps the stored Forgejo token and username.
void mergeInto(SlotCredentials& stored, std::string_view forgejoToken,
               std::string_view forgejoUsername, std::string_view matrixToken,
               std::string_view matrixMXID) {
  if (!forgejoToken.empty()) stored.forgejoToken = forgejoToken;
  if (!forgejoUsername.empty()) stored.forgejoUsername = forgejoUsername;
  if (!matrixToken.empty()) stored.matrixToken = matrixToken;
  if (!matrixMXID.empty()) stored.matrixMXID = matrixMXID;
}

// The current slot's record, or nothing for any reason at all: the chains
// fall through silently.
std::optional<SlotCredentials> currentSlotCredentials() {
  // The file is read anew on each call, so a resolve sees the latest save.
  auto slot = currentSlotInfo();
  if (!slot || slot->name.empty()) return std::nullopt;
  auto loaded = loadSlotCredentials(slot->name);
  if (!loaded || !loaded->second) return std::nullopt;
  return loaded->first;
}

// Only ASCII digits pass, and the empty string passes too, so "host:" is accepted with its colon
// stripped; there is no range check, so "99999" passes.
bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string urlHostname(std::string_view url) {
  // scheme ":" "//" [userinfo "@"] host [":" port] [path ...]
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return "";
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' is used, so an '@' inside the userinfo does not cut the host short.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    // Control characters, DEL and spaces anywhere in the authority reject the whole URL instead of
    // being trimmed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return "";
  }
  // A bracketed literal may be followed only by nothing or ':' and digits; "[::1]:8080" gives
  // "::1".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !(after.starts_with(':') && validPort(after.substr(1)))) return "";
    return std::string(authority.substr(1, close - 1));
  }
  // Without brackets the last colon starts the port: "a:b:80" gives "a:b", and "host:x" gives ""
  // because its port has a non-digit.
  if (size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
    if (!validPort(authority.substr(portColon + 1))) return "";
    authority = authority.substr(0, portColon);
  }
  return std::string(authority);
}

std::string credentialsPath() {
  if (auto path = env("TOLVO_CREDENTIALS_PATH")) return *path;
  fs::path base = homeDir().value_or(fs::path());
  return (base / ".config" / "tolvo" / "credentials.json").string();
}

Result<CredentialsMap> loadAllCredentials() { return loadFrom(credentialsPath()); }

// The bool tells a stored record whose fields are all empty from an absent slot, since both return
// default fields.
Result<std::pair<SlotCredentials, bool>> loadSlotCredentials(std::string_view slot) {
  auto all = loadAllCredentials();
  if (!all) return fail(all.error());
  auto it = all->find(std::string(slot));
  if (it == all->end()) return std::pair{SlotCredentials{}, false};
  return std::pair{it->second, true};
}

// The order is mutex, symlink resolution, parent directory, lock file, reload, merge, atomic
// write; reloading under the lock keeps another process's saves to other slots from being lost.
Status saveSlotCredentials(std::string_view slot, std::string_view forgejoToken,
                           std::string_view forgejoUsername, std::string_view matrixToken,
                           std::string_view matrixMXID) {
  std::lock_guard guard(credentialsMu);
  const std::string path = credentialsPath();
  // The file is replaced by a rename, which would turn a symlink into a
  // plain file: write where the link points instead.
  std::string target = path;
  // A link that cannot be resolved leaves target as the link path itself.
  if (std::error_code ec; fs::is_symlink(path, ec)) {
    if (auto resolved = fs::canonical(path, ec); !ec) target = resolved.string();
  }
  // The lock file sits beside the file, so the directory comes first; a load
  // that fails afterwards has still written nothing.
  if (auto made = platform::makeDirs(platform::parentDir(target), 0700); !made) {
    return fail(made.error());
  }
  auto lock = platform::FileLock::acquire(target + ".lock");
  if (!lock) return fail(lock.error());

  // Reading through path follows the link to the same file that target names.
  auto all = loadFrom(path);
  if (!all) return fail(all.error());
  // operator[] creates an empty record for a new slot, so the first save of a slot adds it.
  mergeInto((*all)[std::string(slot)], forgejoToken, forgejoUsername, matrixToken, matrixMXID);
  platform::AtomicWriteOptions options;
  // The file holds tokens, so it is written owner-only, inside the 0700 directory made above.
  options.mode = 0600;
  return platform::writeFileAtomic(target, encodeCredentials(*all), options);
}

// A missing or unparsable file throws inside yaml-cpp and is caught below; an unknown HOME or an
// empty host returns "" without reading anything.
std::string tokenFromTeaConfig(std::string_view host) {
  auto home = homeDir();
  if (!home || host.empty()) return "";
  try {
    const YAML::Node config = YAML::LoadFile((*home / ".config" / "tea" / "config.yml").string());
    // A top-level value that is not a mapping is treated as having no logins.
    const YAML::Node logins = config.IsMap() ? config["logins"] : YAML::Node();
    if (!logins.IsDefined() || logins.IsNull()) return "";
    if (!logins.IsSequence()) return "";
    // The whole list must have the expected shape before any login counts,
    // as a strict decoder would reject the file outright.
    for (const YAML::Node& login : logins) {
      if (!login.IsNull() && !login.IsMap()) return "";
      if (login.IsMap()) {
        for (const char* key : {"url", "token"}) {
          const YAML::Node value = login[key];
          if (value.IsDefined() && !value.IsNull() && !value.IsScalar()) return "";
        }
      }
    }
    // Null logins and missing or null fields read as "", so such entries never match.
    auto scalar = [](const YAML::Node& login, const char* key) -> std::string {
      if (!login.IsMap()) return "";
      const YAML::Node value = login[key];
      return value.IsDefined() && value.IsScalar() ? value.Scalar() : "";
    };
    for (const YAML::Node& login : logins) {
      std::string loginHost = urlHostname(scalar(login, "url"));
      // The first login whose host matches wins even if its token is empty; later logins with the
      // same host are not tried.
      if (!loginHost.empty() && loginHost == host) return scalar(login, "token");
    }
  } catch (const YAML::Exception&) {
    return "";
  }
  return "";
}

// Unlike resolveForgejoToken, this chain skips the slot's stored token.
Result<std::string> resolveToken(std::string_view host) {
  if (auto token = env("FORGEJO_TOKEN")) return *token;
  if (auto token = tokenFromTeaConfig(host); !token.empty()) return token;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(std::string_view host) {
  if (auto token = env("FORGEJO_TOKEN")) return *token;
  // A slot record with an empty forgejo_token falls through to tea.
  if (auto creds = currentSlotCredentials(); creds && !creds->forgejoToken.empty()) {
    return creds->forgejoToken;
  }
  if (auto token = tokenFromTeaConfig(host); !token.empty()) return token;
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', or "
      "configure tea");
}

Result<std::string> resolveMatrixToken() {
  if (auto token = env("MATRIX_TOKEN")) return *token;
  if (auto creds = currentSlotCredentials(); creds && !creds->matrixToken.empty()) {
    return creds->matrixToken;
  }
  // MATRIX_BOT_TOKEN is read only after the slot, so a saved slot token takes precedence over it.
  if (auto token = env("MATRIX_BOT_TOKEN")) return *token;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

}  // namespace tolvo
