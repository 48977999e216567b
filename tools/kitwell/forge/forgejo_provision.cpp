/*
 * Provisions one forge account and API token per agent slot through the administrator API, and
 * registers the command that drives this. runProvision reads the flags, resolves an administrator
 * token when none is given, and parses the --repo values. It then calls provisionSlot once per
 * slot, in flag order; provisionSlot looks the account up, creates it if absent, resets its
 * password, asks for a token as that user, and grants each repository. Results are kept in memory
 * and printed only after every slot succeeds, so the first failing slot ends the run with nothing
 * printed, while earlier slots' accounts, tokens and saved credentials stay in place. Every
 * ForgejoAdminClient call goes through send, which marks the request as JSON and leaves judging
 * the status to the calling method.
 */
#include "forge/forgejo_provision.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/credentials.hpp"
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

// Per-request limit of the HTTP client built by the two-argument constructor; the three-argument
// form takes whatever client it is given.
constexpr std::chrono::seconds kAdminTimeout{15};
// Length and alphabet used by generatePassword; the alphabet's 62 characters also set the
// rejection limit computed there.
constexpr std::size_t kPasswordLength = 32;
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Copies the answer body without surrounding whitespace, for quoting server replies inside error
// messages.
std::string trimmed(std::string_view body) { return std::string(platform::trimSpace(body)); }

// One slot's outcome as printed by printResults. created is true only when this run made the
// account and false for a reused one. token holds the secret and is printed in every output
// format.
struct SlotResult {
  std::string slot;
  std::string username;
  std::string token;
  bool created = false;
};

struct RepoRef {
  std::string owner;
  std::string name;
};

// Splits each value at its first slash: "team/app" gives owner "team" and name "app", and "a/b/c"
// gives owner "a" and name "b/c". The first value without a slash fails the whole list. An empty
// list gives no repositories.
Result<std::vector<RepoRef>> parseRepos(const std::vector<std::string>& values) {
  std::vector<RepoRef> repos;
  for (const std::string& value : values) {
    const std::size_t slash = value.find('/');
    if (slash == std::string::npos) {
      return failf("--repo {} must be in owner/repo format", platform::quote(value));
    }
    repos.push_back({value.substr(0, slash), value.substr(slash + 1)});
  }
  return repos;
}

// Creates the account when it is missing, gives it a new password either
// way, and logs in as it for a new token: the forge issues a user's tokens
// only to that user signing in with its password, never to an administrator.
Result<SlotResult> provisionSlot(const ForgejoAdminClient& client, const std::string& slot,
                                 const std::string& username, const std::string& email,
                                 const std::vector<RepoRef>& repos) {
  const std::string quoted = platform::quote(username);
  SlotResult result;
  result.slot = slot;
  result.username = username;

  // A failed look-up returns before any write, so a transport or parse error never leads to a
  // create call.
  auto exists = client.userExists(username);
  if (!exists) return fail(platform::wrap("checking user " + quoted, exists.error()));
  // Only a definite "absent" from userExists, that is a 404, reaches the create branch.
  if (!*exists) {
    // The account is born with a throw-away password; the one set below is
    // the one the token is asked for with, the same for new and old accounts.
    auto initial = generatePassword();
    if (!initial) return fail(platform::wrap("creating user " + quoted, initial.error()));
    if (Status created = client.createUser(username, email, *initial); !created) {
      return fail(platform::wrap("creating user " + quoted, created.error()));
    }
    // Reused accounts keep false here, which is what the CREATED column and the "Created" JSON key
    // report.
    result.created = true;
  }

  // The password is reset on every run, new or reused account alike, so the tool never needs to
  // know an account's earlier password; whatever password the account had before is replaced.
  auto password = generatePassword();
  if (!password) return fail(platform::wrap("setting password for " + quoted, password.error()));
  if (Status set = client.setPassword(username, *password); !set) {
    return fail(platform::wrap("setting password for " + quoted, set.error()));
  }

  // The password stays in this local and is handed straight to generateToken; SlotResult never
  // holds it.
  auto token = client.generateToken(username, *password);
  if (!token) return fail(platform::wrap("generating token for " + quoted, token.error()));
  result.token = std::move(*token);

  // Grants follow --repo order and come after the token exists; a failing grant returns at once,
  // leaving the account, its new token and any earlier grants in place.
  for (const RepoRef& repo : repos) {
    if (Status granted = client.addCollaborator(repo.owner, repo.name, username); !granted) {
      return fail(
          platform::wrap(fmt::format("granting {} access to {}/{}", quoted, repo.owner, repo.name),
                         granted.error()));
    }
  }
  return result;
}

// "json" gives an array of objects with capitalised keys in slot order. "shell" gives one
// "--slot-token <slot>=<token>" line per slot, ready to pass on as flags. Any other value,
// including a misspelt one, falls back to the padded table.
void printResults(std::ostream& out, const std::string& format,
                  const std::vector<SlotResult>& results) {
  if (format == "json") {
    platform::OrderedJson list = platform::OrderedJson::array();
    for (const SlotResult& r : results) {
      list.push_back(
          {{"Slot", r.slot}, {"Username", r.username}, {"Token", r.token}, {"Created", r.created}});
    }
    out << platform::dumpIndented(list, platform::Escaping::Go) << "\n";
    return;
  }
  if (format == "shell") {
    for (const SlotResult& r : results) out << "--slot-token " << r.slot << "=" << r.token << "\n";
    return;
  }
  // Pads by runes rather than bytes, so names with multibyte characters keep their columns
  // aligned. The columns are 20, 30 and 8 wide, each followed by one space, and the token runs to
  // the end of the line.
  auto row = [&out](std::string_view slot, std::string_view user, std::string_view created,
                    std::string_view token) {
    out << platform::padRightRunes(slot, 20) << " " << platform::padRightRunes(user, 30) << " "
        << platform::padRightRunes(created, 8) << " " << token << "\n";
  };
  row("SLOT", "USERNAME", "CREATED", "TOKEN");
  // 90 dashes span the fixed columns (20+1+30+1+8+1 = 61 characters) and part of the token.
  out << std::string(90, '-') << "\n";
  for (const SlotResult& r : results) row(r.slot, r.username, r.created ? "yes" : "no", r.token);
}

Status runProvision(Invocation& inv) {
  const std::vector<std::string>& slots = inv.flagTextList("slot");
  // Duplicate slot names are not merged: repeating a slot provisions it twice, and the second pass
  // finds the account, resets its password again and issues a second token.
  if (slots.empty()) return fail("at least one --slot is required");

  const std::string& host = inv.flagText("host");
  std::string adminToken = inv.flagText("admin-token");
  // An empty --admin-token falls back to resolveToken for the host; its error is reworded to name
  // all three places a token can come from.
  if (adminToken.empty()) {
    auto resolved = resolveToken(host);
    if (!resolved) {
      return failf("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                   resolved.error().message());
    }
    adminToken = std::move(*resolved);
  }

  // Parsed before the client is built, so a malformed --repo fails before any request is sent.
  auto repos = parseRepos(inv.flagTextList("repo"));
  if (!repos) return fail(repos.error());

  // The scheme is fixed to https and --host supplies only the host part of the base URL.
  const ForgejoAdminClient client("https://" + host, std::move(adminToken));
  const std::string& agent = inv.flagText("agent");
  const std::string& op = inv.flagText("operator");
  const std::string& emailDomain = inv.flagText("email-domain");
  const bool save = inv.flagBool("save");

  std::vector<SlotResult> results;
  for (const std::string& slot : slots) {
    const std::string username = slotUsername(agent, op, slot);
    auto result = provisionSlot(client, slot, username, username + "@" + emailDomain, *repos);
    if (!result) return fail(result.error());
    if (save) {
      // A failed save only prints a warning to the error stream, and the slot still counts as
      // provisioned. The last two arguments are passed empty.
      if (Status saved = saveSlotCredentials(slot, result->token, username, "", ""); !saved) {
        inv.err() << "warning: could not save credentials for " << slot << ": "
                  << saved.error().message() << "\n";
      }
    }
    results.push_back(std::move(*result));
  }
  // Reached only when every slot succeeded, so standard output holds either all results or
  // nothing.
  printResults(inv.out(), inv.flagText("format"), results);
  return {};
}

constexpr const char* kProvisionDescription =
    "Creates (or reuses) one Forgejo account per agent slot and issues it a fresh\n"
    "API token. Safe to run again: an existing account is kept, its password is\n"
    "reset, and a new token is added beside the old ones.\n"
    "\n"
    "Usernames follow <agent>-<operator>-<N>, where N is the slot's trailing\n"
    "number: with --operator qel, tolvo-slot-1 becomes claude-qel-1, and with\n"
    "--agent qwen, tolvo-slot-5 becomes qwen-qel-5. A slot without a trailing\n"
    "number keeps its whole name (claude-qel-review). Without --operator the\n"
    "older <slot>-bot naming is used (tolvo-slot-1-bot).\n"
    "\n"
    "--repo grants every account write access to a repository (repeatable).\n"
    "--save stores each token and username in ~/.config/tolvo/credentials.json\n"
    "under the slot's name, where the pr commands and the dispatcher find them.\n"
    "\n"
    "Needs a Forgejo administrator token (--admin-token, FORGEJO_TOKEN or tea).";

constexpr const char* kProvisionExamples =
    "  tolvo forgejo provision --operator qel \\\n"
    "      --slot tolvo-slot-1 --slot tolvo-slot-2 \\\n"
    "      --repo marrick/tolvo --save\n"
    "\n"
    "  # flags for the dispatcher\n"
    "  tolvo forgejo provision --operator qel --slot tolvo-slot-1 --format shell";

}  // namespace

// Fills a 64-byte pool at a time and keeps accepted bytes until 32 characters are collected; with
// 248 of 256 values accepted, one draw is usually enough. An accepted byte maps by remainder: byte
// 70 gives index 70 % 62 = 8, which is 'i'.
Result<std::string> generatePassword() {
  // Bytes from 248 up are thrown away: 248 is the largest multiple of 62
  // that fits in a byte, so every character stays equally likely.
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kPasswordAlphabet.size();
  std::string password;
  password.reserve(kPasswordLength);
  std::array<unsigned char, 64> pool{};
  while (password.size() < kPasswordLength) {
    // A short read is handled, because the inner loop uses only the first got bytes of the pool.
    const ssize_t got = ::getrandom(pool.data(), pool.size(), 0);
    if (got < 0) {
      // A signal interruption retries the draw; any other errno fails with its text.
      if (errno == EINTR) continue;
      return failf("generating password: {}", platform::errnoText(errno));
    }
    for (ssize_t i = 0; i < got && password.size() < kPasswordLength; ++i) {
      if (pool[i] < kUnbiasedLimit)
        password += kPasswordAlphabet[pool[i] % kPasswordAlphabet.size()];
    }
  }
  // Clears the random bytes from the stack buffer before returning; the password string itself
  // goes to the caller.
  pool.fill(0);
  return password;
}

// Delegates to the three-argument form with a new client carrying kAdminTimeout.
ForgejoAdminClient::ForgejoAdminClient(std::string_view baseURL, std::string adminToken)
    : ForgejoAdminClient(baseURL, std::move(adminToken),
                         std::make_shared<platform::NetHttpClient>(kAdminTimeout)) {}

ForgejoAdminClient::ForgejoAdminClient(std::string_view baseURL, std::string adminToken,
                                       std::shared_ptr<platform::HttpClient> http)
    : forge_(ForgejoClient::atBaseURL(baseURL, std::move(adminToken), std::move(http))) {}

Result<platform::HttpResponse> ForgejoAdminClient::send(ForgejoRequest request) const {
  // Every request says it speaks JSON, a body or not.
  if (!request.body) request.body.emplace();
  // NotJudged returns every status as an ordinary response, so each method below decides which
  // codes mean success and words its own error.
  request.status = StatusRule::NotJudged;
  return forge_->send(request);
}

// An exact look-up rather than the admin user search: the search endpoint
// pages through every account and ignores its search term, so on a forge
// with more accounts than one page an existing account would be missed.
Result<bool> ForgejoAdminClient::userExists(std::string_view username) const {
  auto answer = send({.path = {"users", username}});
  if (!answer) return fail(answer.error());
  // Only 404 counts as absent; every other status except 200 fails, so provisionSlot never creates
  // an account on an ambiguous answer.
  if (answer->status == 404) return false;
  if (answer->status != 200) {
    return failf("GET users/{} returned HTTP {}", username, answer->status);
  }
  // A 200 counts as "exists" only when its body is an object with a text login; any other body
  // fails rather than being taken as a user.
  auto user = platform::parse(answer->body);
  if (!user) return fail(platform::wrap("parse user", user.error()));
  if (!user->is_object()) return fail("parse user: the answer is not a JSON object");
  auto login = user->find("login");
  if (login == user->end() || !login->is_string()) {
    return fail("parse user: the answer has no text \"login\"");
  }
  return true;
}

Status ForgejoAdminClient::createUser(std::string_view username, std::string_view email,
                                      std::string_view password) const {
  // must_change_password is false because the account is next signed in with a password to ask for
  // a token; send_notify false sends no mail to the generated address.
  const platform::OrderedJson body = {
      {"username", username},          {"email", email},       {"password", password},
      {"must_change_password", false}, {"send_notify", false}, {"source_id", 0},
      {"login_name", username},
  };
  auto answer = send({.method = "POST",
                      .path = {"admin", "users"},
                      .body = platform::dump(body, platform::Escaping::Go)});
  if (!answer) return fail(answer.error());
  // Any status other than 201, including other 2xx codes, fails, and the trimmed body is included
  // in the message.
  if (answer->status != 201) {
    return failf("create user {}: HTTP {}: {}", platform::quote(username), answer->status,
                 trimmed(answer->body));
  }
  return {};
}

Status ForgejoAdminClient::setPassword(std::string_view username, std::string_view password) const {
  // Uses the administrator edit endpoint, so the account's current password is never needed to
  // replace it.
  const platform::OrderedJson body = {
      {"login_name", username}, {"source_id", 0}, {"password", password}};
  auto answer = send({.method = "PATCH",
                      .path = {"admin", "users", username},
                      .body = platform::dump(body, platform::Escaping::Go)});
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return failf("set password for {}: HTTP {}: {}", platform::quote(username), answer->status,
                 trimmed(answer->body));
  }
  return {};
}

Result<std::string> ForgejoAdminClient::generateToken(std::string_view username,
                                                      std::string_view password) const {
  // Token names are unique only to the second: a clock of 1234 seconds gives "tolvo-slot-1234" for
  // every token asked for in that second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const platform::OrderedJson body = {
      {"name", fmt::format("tolvo-slot-{}", now)},
      {"scopes", {"write:repository", "write:issue", "read:user"}},
  };
  // Kept in a named variable so the request's own copy of the password can be overwritten after
  // sending.
  ForgejoRequest request{.method = "POST",
                         .path = {"users", username, "tokens"},
                         .body = platform::dump(body, platform::Escaping::Go),
                         .signIn = PasswordSignIn{std::string(username), std::string(password)}};
  auto answer = send(request);
  // Overwrites the request's password copy whether or not the send succeeded; the caller's string
  // is untouched.
  std::fill(request.signIn->password.begin(), request.signIn->password.end(), '\0');
  if (!answer) return fail(answer.error());
  const std::string quoted = platform::quote(username);
  if (answer->status != 201) {
    return failf("generate token for {}: HTTP {}: {}", quoted, answer->status,
                 trimmed(answer->body));
  }
  auto parsed = platform::parse(answer->body);
  if (!parsed) return fail(platform::wrap("parse token response", parsed.error()));
  // A body without a string "sha1" fails in readString. An empty sha1 is refused separately, so an
  // empty token is never saved or printed.
  auto sha1 = platform::readString(*parsed, "sha1");
  if (!sha1) return fail(platform::wrap("parse token response", sha1.error()));
  if (sha1->empty()) return failf("generate token for {}: response missing sha1 field", quoted);
  return std::move(*sha1);
}

Status ForgejoAdminClient::addCollaborator(std::string_view owner, std::string_view repo,
                                           std::string_view username) const {
  const platform::OrderedJson body = {{"permission", "write"}};
  auto answer = send({.method = "PUT",
                      .path = {"repos", owner, repo, "collaborators", username},
                      .body = platform::dump(body, platform::Escaping::Go)});
  if (!answer) return fail(answer.error());
  // A 422 answer is not inspected further; every status besides 204 and 422 fails, and the trimmed
  // body is included.
  if (answer->status != 204 && answer->status != 422) {
    return failf("add collaborator {} to {}/{}: HTTP {}: {}", platform::quote(username), owner,
                 repo, answer->status, trimmed(answer->body));
  }
  return {};
}

platform::Command& forgejoGroup(platform::Command& root) {
  // Looks the group up first, so forgejo modules can register in either order without adding the
  // group twice.
  if (platform::Command* group = root.findChild("forgejo")) return *group;
  return root.add(
      {.usage = "forgejo", .summary = "Manage Forgejo resources (users, tokens, etc.)"});
}

void registerForgejoProvisionCommands(platform::Command& root) {
  // The host and email-domain defaults are read from site settings when the command is registered.
  // An empty --operator selects the older naming described in the help text.
  forgejoGroup(root)
      .add({
          .usage = "provision",
          .summary = "Declaratively provision per-slot Forgejo accounts and API tokens",
          .description = kProvisionDescription,
          .examples = kProvisionExamples,
          .run = runProvision,
      })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(
          Flag::text("admin-token", "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)"))
      .addFlag(Flag::textList("slot", "Slot name to provision (repeatable, e.g. tolvo-slot-1)"))
      .addFlag(Flag::text("agent", "claude",
                          "Agent model prefix for username derivation (e.g. claude → "
                          "claude-qel-N, qwen → qwen-qel-N)"))
      .addFlag(Flag::text("operator", "",
                          "Operator prefix for username derivation (e.g. qel → <agent>-qel-N)"))
      .addFlag(Flag::textList("repo",
                              "Grant write access to this repo (repeatable, format: owner/repo)"))
      .addFlag(
          Flag::text("email-domain", site::emailDomain(), "Domain for bot account email addresses"))
      .addFlag(Flag::text("format", "table", "Output format: table, shell, json"))
      .addFlag(Flag::boolean("save", false, "Save tokens to ~/.config/tolvo/credentials.json"));
}

}  // namespace tolvo
