/*
 * Provisions Matrix accounts for agent slots and, on request, for the dispatcher, by running the
 * MAS administration tool through kubectl, then prints one row per account as a table or as JSON.
 * runProvision checks the flags and derives a MatrixAccount for each slot, in the order given, and
 * for the dispatcher last. It hands each one to provisionAccount, which registers the user, issues
 * a fresh compatibility token and, with --save, stores the token and Matrix ID. A registration
 * that finds the user already present counts as success with created false, so repeated runs only
 * renew tokens. Any tool output quoted in an error passes through quotedOutput so that tokens are
 * masked.
 */
#include "chat/matrix_provision.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <utility>
#include <vector>

#include "common/credentials.hpp"
#include "common/kubectl.hpp"
#include "common/site.hpp"
#include "common/slot.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Result;
using platform::Status;

// One result row: the key the account is filed under, its user name, full Matrix ID and issued
// token, and whether this run created the user rather than finding it.
struct ProvisionedAccount {
  std::string slot;
  std::string username;
  std::string mxid;
  std::string token;
  bool created = false;
};

// MAS prefixes every compatibility access token with "mct_".
const RE2& compatibilityTokenPattern() {
  // A function-local static, so the pattern is compiled once on first use and shared by the
  // masking and the extraction; the capture group is what findCompatibilityToken returns.
  static const RE2 kPattern("(mct_[A-Za-z0-9_]+)");
  return kPattern;
}

// Tool output quoted in an error message: trimmed, and with any token
// masked, since an error travels to places a token must not reach.
std::string quotedOutput(std::string_view output) {
  std::string text(platform::trimSpace(output));
  // GlobalReplace replaces every match, not only the first, so output that holds several tokens is
  // masked throughout; text with no token is only trimmed.
  RE2::GlobalReplace(&text, compatibilityTokenPattern(), "mct_[redacted]");
  return text;
}

// Only 'a' to 'z' change, with no locale consulted; bytes of multibyte UTF-8 characters and all
// other chars pass through unchanged.
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the first char is raised, so "claude" becomes "Claude" and "qWEN" becomes "QWEN"; an empty
// agent stays empty.
std::string capitalised(std::string_view agent) {
  std::string out(agent);
  if (!out.empty()) out[0] = upperASCII(out[0]);
  return out;
}

// Raises every ASCII letter, so "qel" becomes "QEL"; used for the operator part of display names.
std::string upperCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperASCII(c);
  return out;
}

// The digits after the slot name's last "-", when that is how it ends.
std::string_view trailingNumber(std::string_view slot) {
  // Counts the run of ASCII digits at the end. "tolvo-slot-1" gives "1" and "kube-slot-12" gives
  // "12"; "review", "slot7" (no dash before the digits) and the all-digit "123" give empty, and
  // matrixSlotAccount then falls back to the parenthesised display name.
  std::size_t digits = 0;
  while (digits < slot.size() && slot[slot.size() - 1 - digits] >= '0' &&
         slot[slot.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // The digits == slot.size() test also keeps the index slot.size() - 1 - digits from wrapping
  // below zero when the whole name is digits.
  if (digits == 0 || digits == slot.size() || slot[slot.size() - 1 - digits] != '-') return {};
  return slot.substr(slot.size() - digits);
}

// The token is requested only after registration succeeded or found the user, so a failed
// registration never issues a token; both failures are wrapped with the quoted user name.
Result<ProvisionedAccount> provisionAccount(const Invocation& inv, const MatrixAccount& account,
                                            const std::string& domain) {
  const std::string& ns = inv.flagText("namespace");
  ProvisionedAccount done;
  done.slot = account.key;
  done.username = account.username;
  // For example, user "claude-qel-1" on domain "host" gives "@claude-qel-1:host".
  done.mxid = fmt::format("@{}:{}", account.username, domain);
  auto created = masRegisterUser(ns, account.username, account.displayName);
  if (!created) {
    return fail(platform::wrap(fmt::format("register {}", platform::quote(account.username)),
                               created.error()));
  }
  done.created = *created;
  auto token = masIssueToken(ns, account.username);
  if (!token) {
    return fail(platform::wrap(fmt::format("issue token for {}", platform::quote(account.username)),
                               token.error()));
  }
  done.token = std::move(*token);
  // A failed save is only a warning on the error stream: the account and token already exist in
  // MAS, and returning them keeps the token in the printed results.
  if (inv.flagBool("save")) {
    if (auto saved = saveSlotCredentials(account.key, "", "", done.token, done.mxid); !saved) {
      inv.err() << fmt::format("warning: could not save credentials for {}: {}\n", account.key,
                               saved.error().message());
    }
  }
  return done;
}

// Columns are padded by rune count to 20, 20, 8 and 45 with one space between. The token comes
// last and unpadded, so a long token never shifts the other columns; the rule under the header is
// a fixed 120 dashes.
std::string renderTable(const std::vector<ProvisionedAccount>& accounts) {
  auto row = [](std::string_view slot, std::string_view user, std::string_view created,
                std::string_view mxid, std::string_view token) {
    return fmt::format("{} {} {} {} {}\n", platform::padRightRunes(slot, 20),
                       platform::padRightRunes(user, 20), platform::padRightRunes(created, 8),
                       platform::padRightRunes(mxid, 45), token);
  };
  std::string out = row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  out += std::string(120, '-') + "\n";
  for (const auto& a : accounts)
    out += row(a.slot, a.username, a.created ? "yes" : "no", a.mxid, a.token);
  return out;
}

// OrderedJson keeps insertion order, so every object lists slot, username, mxid, token and created
// in that order; created is a JSON boolean, not the table's "yes" or "no".
std::string renderJSON(const std::vector<ProvisionedAccount>& accounts) {
  platform::OrderedJson list = platform::OrderedJson::array();
  for (const auto& a : accounts) {
    list.push_back({{"slot", a.slot},
                    {"username", a.username},
                    {"mxid", a.mxid},
                    {"token", a.token},
                    {"created", a.created}});
  }
  return platform::dumpIndented(list, platform::Escaping::Go) + "\n";
}

// All flag checks run before any MAS call, so a bad combination changes nothing. Accounts are then
// provisioned one at a time. The first failure returns an error naming the slot or "dispatcher";
// accounts handled before it stay registered in MAS, and with --save stay saved, while nothing is
// printed.
Status runProvision(Invocation& inv) {
  const auto& slots = inv.flagTextList("slot");
  const bool dispatcher = inv.flagBool("dispatcher");
  const std::string& agent = inv.flagText("agent");
  const std::string& op = inv.flagText("operator");
  if (slots.empty() && !dispatcher) return fail("at least one --slot or --dispatcher is required");
  if (dispatcher && op.empty()) return fail("--dispatcher requires --operator");
  // An empty agent would leave every display name without its leading word.
  if (agent.empty()) return fail("--agent must not be empty");
  // Only the scheme is stripped, so any port or path in --homeserver stays part of every Matrix
  // ID.
  const std::string domain = matrixDomainOf(inv.flagText("homeserver"));

  std::vector<ProvisionedAccount> accounts;
  for (const auto& slot : slots) {
    auto done = provisionAccount(inv, matrixSlotAccount(agent, op, slot), domain);
    if (!done) return fail(platform::wrap("slot " + slot, done.error()));
    accounts.push_back(std::move(*done));
  }
  if (dispatcher) {
    auto done = provisionAccount(inv, matrixDispatcherAccount(agent, op), domain);
    if (!done) return fail(platform::wrap("dispatcher", done.error()));
    accounts.push_back(std::move(*done));
  }
  // Any --format value other than "json" gives the table.
  inv.out() << (inv.flagText("format") == "json" ? renderJSON(accounts) : renderTable(accounts));
  return {};
}

constexpr const char* kProvisionDescription =
    "Creates a Matrix account for each given slot, and optionally for the\n"
    "dispatcher, in the Matrix Authentication Service (MAS), and issues each a\n"
    "fresh compatibility access token. The work is done by running mas-cli inside\n"
    "the MAS deployment through kubectl exec, so you need kubectl exec rights on\n"
    "the Matrix namespace (--namespace) and no MAS credentials.\n"
    "\n"
    "User names follow the slot name:\n"
    "  --agent claude --operator qel --slot tolvo-slot-1   ->  claude-qel-1  (Claude QEL-1)\n"
    "  --agent qwen   --operator qel --slot kube-slot-5    ->  qwen-qel-5    (Qwen QEL-5)\n"
    "  a slot name without a trailing number keeps its whole name: claude-qel-review\n"
    "  without --operator the older <slot>-bot names are used: tolvo-slot-1-bot\n"
    "\n"
    "--dispatcher adds the dispatcher's own account <agent>-<operator>-dispatcher\n"
    "(such as claude-qel-dispatcher), kept under the key tolvo-dispatcher in the\n"
    "results and in the credentials file, where 'tolvo dispatcher run' finds it.\n"
    "\n"
    "Running the command again is safe: an existing account stays as it is and only\n"
    "gets a new token. With --save each token and Matrix ID are stored under the\n"
    "slot's name in ~/.config/tolvo/credentials.json, where matrix-send,\n"
    "matrix-read, matrix-rooms and the dispatcher discover them; the file's other\n"
    "slots and members are kept.";

constexpr const char* kProvisionExamples =
    "  tolvo matrix provision --operator qel --slot tolvo-slot-1 --slot tolvo-slot-2 --save\n"
    "  tolvo matrix provision --agent qwen --operator qel --slot kube-slot-5 --dispatcher "
    "--format json";

}  // namespace

// The key is the slot name and the user name comes from slotUsername. The "<Agent> <OP>-<n>"
// display form needs both an operator and a trailing number, otherwise "<Agent> (<slot>)" is used:
// claude, qel, tolvo-slot-1 gives "Claude QEL-1", while claude, "", tolvo-slot-1 gives "Claude
// (tolvo-slot-1)".
MatrixAccount matrixSlotAccount(std::string_view agent, std::string_view op,
                                std::string_view slot) {
  MatrixAccount account{std::string(slot), slotUsername(agent, op, slot), {}};
  std::string_view number = trailingNumber(slot);
  if (!op.empty() && !number.empty()) {
    account.displayName = fmt::format("{} {}-{}", capitalised(agent), upperCased(op), number);
  } else {
    account.displayName = fmt::format("{} ({})", capitalised(agent), slot);
  }
  return account;
}

// With claude and qel this gives user "claude-qel-dispatcher" and display name "Claude QEL
// Dispatcher", filed under kDispatcherCredentialsKey; runProvision rejects an empty operator
// before it gets here.
MatrixAccount matrixDispatcherAccount(std::string_view agent, std::string_view op) {
  return {kDispatcherCredentialsKey, fmt::format("{}-{}-dispatcher", agent, op),
          fmt::format("{} {} Dispatcher", capitalised(agent), upperCased(op))};
}

std::string matrixDomainOf(std::string_view homeserver) {
  if (homeserver.starts_with("https://")) homeserver.remove_prefix(8);
  if (homeserver.starts_with("http://")) homeserver.remove_prefix(7);
  return std::string(homeserver);
}

std::string findCompatibilityToken(std::string_view text) {
  std::string token;
  // PartialMatch finds the leftmost match anywhere in text; with no match the empty string marks
  // absence.
  if (!RE2::PartialMatch(text, compatibilityTokenPattern(), &token)) return {};
  return token;
}

// There are three outcomes. A successful run gives true. A failed run whose combined output
// contains "User already exists" gives false. Any other failure is an error carrying the exit
// message and the trimmed, masked output.
Result<bool> masRegisterUser(std::string_view ns, std::string_view username,
                             std::string_view displayName) {
  KubectlOutput run = kubectlMAS(ns, {"register-user", "--yes", "--no-admin", "--display-name",
                                      std::string(displayName), std::string(username)});
  if (run.status) return true;
  if (run.combined.find("User already exists") != std::string::npos) return false;
  return failf("register-user {}: {}\n{}", platform::quote(username), run.status.error().message(),
               quotedOutput(run.combined));
}

// A successful run is not enough: the combined output must also contain an "mct_" token, or this
// is an error; the token never appears in error text because that output is masked.
Result<std::string> masIssueToken(std::string_view ns, std::string_view username) {
  KubectlOutput run = kubectlMAS(ns, {"issue-compatibility-token", std::string(username)});
  if (!run.status) {
    return failf("issue-compatibility-token {}: {}\n{}", platform::quote(username),
                 run.status.error().message(), quotedOutput(run.combined));
  }
  std::string token = findCompatibilityToken(run.combined);
  if (token.empty()) {
    return failf("issue-compatibility-token {}: no compatibility token found in output\n{}",
                 platform::quote(username), quotedOutput(run.combined));
  }
  return token;
}

// --namespace defaults to "matrix" and --homeserver to the site's Matrix domain; --slot may be
// repeated and is read as a list.
void registerMatrixProvisionCommands(platform::Command& root) {
  platform::Command& matrix =
      root.add({.usage = "matrix", .summary = "Manage Matrix resources (users, tokens, etc.)"});
  matrix
      .add({
          .usage = "provision",
          .summary = "Declaratively provision per-slot Matrix accounts and access tokens",
          .description = kProvisionDescription,
          .examples = kProvisionExamples,
          .run = runProvision,
      })
      .addFlag(Flag::text("namespace", "matrix", "Kubernetes namespace where the MAS pod runs"))
      .addFlag(Flag::text("homeserver", site::matrixDomain(),
                          "Matrix homeserver domain (used to construct MXIDs)"))
      .addFlag(Flag::textList("slot", "Slot name to provision (repeatable, e.g. tolvo-slot-1)"))
      .addFlag(Flag::text("agent", "claude",
                          "Agent model prefix for username derivation (e.g. claude → claude-qel-N, "
                          "qwen → qwen-qel-N)"))
      .addFlag(Flag::text("operator", "",
                          "Operator prefix for username derivation (e.g. qel → <agent>-qel-N)"))
      .addFlag(Flag::boolean("dispatcher", false,
                             "Also provision a dispatcher Matrix account "
                             "(<agent>-<operator>-dispatcher), saved as tolvo-dispatcher"))
      .addFlag(Flag::text("format", "table", "Output format: table, json"))
      .addFlag(Flag::boolean("save", false, "Save tokens to ~/.config/tolvo/credentials.json"));
}

}  // namespace tolvo
