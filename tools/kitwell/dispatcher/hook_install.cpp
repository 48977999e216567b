/*
 * Implements `dispatcher hook install`: finds the repository's webhook whose URL is the
 * dispatcher's route, then updates it with PATCH or creates one with POST, and prints which.
 * runHookInstall checks the flags, reads the secret and the token, and calls installWebhook, which
 * wraps install and masks the secret in any error. Each request against the hooks goes through
 * hookStep, which sends it unjudged, then judges the status itself so that a 403 can carry a hint
 * about rights. findHook pages through the hook list with readHookPage, and encodeHook builds both
 * bodies with the fixed event list.
 */
#include "dispatcher/hook_install.hpp"

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "dispatcher/slot_flags.hpp"
#include "platform/cli.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Flag;
using platform::Invocation;
using platform::Json;
using platform::Result;
using platform::Status;

// What the dispatcher acts on: comments, the label and assignee triggers,
// pull requests as they close, and submitted reviews.
constexpr std::array<std::string_view, 6> kHookEvents = {
    "issue_comment",     "issue_label",          "issue_assign",
    "pull_request_only", "pull_request_comment", "pull_request_review"};

// Sent as the list's limit, and also the short-page test when the answer gives no total count.
constexpr int kHooksPerPage = 50;
// Beyond this many pages the hook list is not one a person keeps: rather
// than guess whether ours lies further on (and add a second), stop.
constexpr int kMaxHookPages = 20;

// Forgejo's CreateHookOption takes the hook's type; its EditHookOption has
// no such member, so an update leaves it out.
enum class HookBody { Create, Edit };

// The create and edit bodies differ only in "type"; both carry JSON delivery, the secret, every
// event in kHookEvents and active true.
std::string encodeHook(HookBody kind, const std::string& url, const std::string& secret) {
  platform::OrderedJson body = platform::OrderedJson::object();
  if (kind == HookBody::Create) body["type"] = "forgejo";
  platform::OrderedJson config = platform::OrderedJson::object();
  config["url"] = url;
  config["content_type"] = "json";
  config["secret"] = secret;
  body["config"] = std::move(config);
  platform::OrderedJson events = platform::OrderedJson::array();
  for (std::string_view event : kHookEvents) events.push_back(std::string(event));
  body["events"] = std::move(events);
  body["active"] = true;
  return platform::dump(body);
}

// The message with every spelling of the secret that a forge could echo
// back (as sent, or as it stood inside the JSON body) blanked out.
platform::Error withoutSecret(const platform::Error& error, const std::string& secret) {
  // The secret is JSON-quoted with both escapings and the quotes are cut off; the raw secret is
  // masked last because an escaped spelling may contain it, and masking it first would leave the
  // rest of a longer escaped spelling. Empty spellings are skipped, since an empty string matches
  // at every position. The search resumes past the inserted mask.
  std::string text = error.message();
  std::vector<std::string> spellings;
  for (auto escaping : {platform::Escaping::Go, platform::Escaping::Standard}) {
    std::string quoted = platform::quoteJSON(secret, escaping);
    spellings.push_back(quoted.substr(1, quoted.size() - 2));
  }
  spellings.push_back(secret);  // last: it may be part of an escaped spelling
  constexpr std::string_view kMask = "***";
  for (const std::string& spelling : spellings) {
    if (spelling.empty()) continue;
    for (auto at = text.find(spelling); at != std::string::npos;
         at = text.find(spelling, at + kMask.size())) {
      text.replace(at, spelling.size(), kMask);
    }
  }
  return platform::Error(std::move(text), error.kind());
}

// One step against the repository's hooks; step names it in any failure.
Result<platform::HttpResponse> hookStep(const ForgejoClient& forge, ForgejoRequest request,
                                        std::initializer_list<PathSegment> rest,
                                        std::string_view step) {
  // NotJudged keeps the raw status for the 403 check; FailFrom300 then treats any status from 300
  // up as a failure.
  request.status = StatusRule::NotJudged;
  auto answer = forge.sendToRepo(std::move(request), rest);
  if (!answer) return fail(platform::wrap(step, answer.error()));
  if (auto judged = ForgejoClient::judge(*answer, StatusRule::FailFrom300); !judged) {
    if (answer->status == 403) {
      return failf(
          "{}: {} (the token needs administrator rights on the repository {} to manage "
          "its webhooks)",
          step, judged.error().message(), forge.repo());
    }
    return fail(platform::wrap(step, judged.error()));
  }
  return answer;
}

struct HookPage {
  std::optional<std::int64_t> match;  // the first hook with the wanted URL
  std::size_t size = 0;
};

Result<HookPage> readHookPage(std::string_view body, const std::string& hookURL) {
  auto doc = platform::parse(body);
  if (!doc) return fail(doc.error());
  HookPage page;
  // A null body counts as an empty page.
  if (doc->is_null()) return page;
  if (!doc->is_array()) return failf("json: cannot unmarshal {} into a list", doc->type_name());
  // size counts every hook on the page, matching or not, for findHook's paging.
  page.size = doc->size();
  for (const Json& hook : *doc) {
    if (!hook.is_object()) return failf("json: cannot unmarshal {} into a hook", hook.type_name());
    platform::MemberReader r(hook);
    std::int64_t id = r.integer("id");
    const Json* config = r.object("config");
    if (!r.ok()) return fail(r.error());
    // Hooks without a config are skipped; a hook id below 1 is an error only for a hook whose URL
    // matches.
    if (config == nullptr) continue;
    auto url = platform::readString(*config, "url");
    if (!url) return fail(url.error());
    if (*url != hookURL) continue;
    if (id < 1) return fail("hook without an id");
    if (!page.match) page.match = id;
  }
  return page;
}

// The id of the repository's hook whose URL is hookURL, following the pages
// of the list to its end.
Result<std::optional<std::int64_t>> findHook(const ForgejoClient& forge,
                                             const std::string& hookURL) {
  // Stops on the first match, on an empty page, once the hooks seen reach the answer's total
  // count, or, when no total is given, on a page shorter than 50; 60 hooks with no total gives
  // pages of 50 and 10, then nothing found. After 20 pages it fails rather than risk adding a
  // second hook.
  constexpr std::string_view kStep = "listing webhooks";
  std::size_t seen = 0;
  for (int number = 1; number <= kMaxHookPages; ++number) {
    auto answer = hookStep(
        forge,
        {.query = {{"page", std::to_string(number)}, {"limit", std::to_string(kHooksPerPage)}}},
        {"hooks"}, kStep);
    if (!answer) return fail(answer.error());
    auto page = readHookPage(answer->body, hookURL);
    if (!page) {
      return fail(platform::wrap(kStep, platform::wrap("parsing response", page.error())));
    }
    if (page->match) return page->match;
    seen += page->size;
    if (page->size == 0) return std::nullopt;
    if (auto total = listTotalCount(*answer)) {
      if (seen >= *total) return std::nullopt;
    } else if (page->size < static_cast<std::size_t>(kHooksPerPage)) {
      return std::nullopt;
    }
  }
  return failf("{}: the repository has more than {} pages of webhooks; not adding another", kStep,
               kMaxHookPages);
}

// An existing hook is patched with the edit body and reported as not created with its id;
// otherwise a new one is posted.
Result<InstalledHook> install(const ForgejoClient& forge, const std::string& hookURL,
                              const std::string& secret) {
  auto existing = findHook(forge, hookURL);
  if (!existing) return fail(existing.error());
  if (*existing) {
    auto updated =
        hookStep(forge, {.method = "PATCH", .body = encodeHook(HookBody::Edit, hookURL, secret)},
                 {"hooks", **existing}, fmt::format("updating webhook {}", **existing));
    if (!updated) return fail(updated.error());
    return InstalledHook{.created = false, .id = *existing};
  }
  auto created =
      hookStep(forge, {.method = "POST", .body = encodeHook(HookBody::Create, hookURL, secret)},
               {"hooks"}, "creating webhook");
  if (!created) return fail(created.error());
  // The hook exists once the forge has said so: an answer whose id cannot be
  // read leaves the id out of the report, not the success.
  InstalledHook installed{.created = true};
  // The id is taken only from an object answer with a positive "id".
  if (auto doc = platform::parse(created->body); doc && doc->is_object()) {
    if (auto id = platform::readInt(*doc, "id"); id && *id > 0) installed.id = *id;
  }
  return installed;
}

// The forge token as `dispatcher run` finds it.
Result<std::string> forgeToken(const std::string& flag, std::string_view forgejoURL) {
  if (!flag.empty()) return flag;
  std::string_view host = forgejoURL;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (host.starts_with(scheme)) host.remove_prefix(scheme.size());
  }
  auto token = resolveToken(host);
  if (!token) {
    return failf("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                 token.error().message());
  }
  return token;
}

// Every flag, the secret and the token are checked before any request to the forge.
Status runHookInstall(Invocation& inv) {
  const std::string& repo = inv.flagText("repo");
  if (auto path = repoPath(repo); !path) return fail(path.error());
  const std::string& url = inv.flagText("url");
  auto base = checkAdvertiseURL(url);
  if (!base) {
    return failf(
        "invalid --url {}: expected the dispatcher's base URL, http(s)://host[:port] with no "
        "path, query or fragment",
        platform::quote(url));
  }
  auto secret = readSecretFile("webhook-secret-file", inv.flagText("webhook-secret-file"));
  if (!secret) return fail(secret.error());
  const std::string& forgejoURL = inv.flagText("forgejo-url");
  auto token = forgeToken(inv.flagText("forgejo-token"), forgejoURL);
  if (!token) return fail(token.error());

  // The hook URL is the checked base URL followed by the webhook path.
  const std::string hookURL = *base + std::string(kForgejoWebhookPath);
  auto forge = ForgejoClient::atBaseURL(forgejoURL, repo, std::move(*token), nullptr);
  auto installed = installWebhook(*forge, hookURL, *secret);
  if (!installed) return fail(installed.error());
  // The id is printed only when it is known.
  std::string id = installed->id ? fmt::format(" {}", *installed->id) : "";
  inv.out() << fmt::format("{} webhook{} on {} → {}\n", installed->created ? "Created" : "Updated",
                           id, repo, hookURL);
  return {};
}

constexpr const char* kInstallDescription =
    "Points the repository's Forgejo webhook at this dispatcher's signed-delivery route,\n"
    "<url>/forgejo/webhook, for comments, labels, assignees and pull requests, with JSON\n"
    "deliveries signed with the secret that `dispatcher run --webhook-secret-file` reads.\n"
    "\n"
    "A hook with that URL already on the repository is updated (events, secret, active);\n"
    "otherwise one is created. Hooks with other URLs are left alone, so running it again\n"
    "is safe, and changing the secret means running it again.\n"
    "\n"
    "The token needs administrator rights on the repository. The secret file must be\n"
    "readable by its owner only; the secret is never printed.";

constexpr const char* kInstallExamples =
    "  tolvo dispatcher hook install --repo marrick/tolvo \\\n"
    "    --url https://dispatcher.example.org \\\n"
    "    --webhook-secret-file /etc/tolvo/webhook-secret";

}  // namespace

Result<InstalledHook> installWebhook(const ForgejoClient& forge, const std::string& hookURL,
                                     const std::string& secret) {
  // Only a failure's message is masked; a success carries no text from the forge.
  auto installed = install(forge, hookURL, secret);
  if (!installed) return fail(withoutSecret(installed.error(), secret));
  return installed;
}

// Adds `hook install` under the dispatcher command; repo, url and webhook-secret-file are
// required, and the Forgejo URL defaults to the site's.
void registerDispatcherHookCommands(platform::Command& dispatcher) {
  platform::Command& hook = dispatcher.add(
      {.usage = "hook", .summary = "Manage the repository's Forgejo webhook for the dispatcher"});
  hook.add({
               .usage = "install",
               .summary = "Create or update the repository's webhook to this dispatcher",
               .description = kInstallDescription,
               .examples = kInstallExamples,
               .args = platform::ArgRule::none(),
               .run = runHookInstall,
           })
      .addFlag(Flag::text("repo", "", "Forgejo repo in owner/name form").markRequired())
      .addFlag(Flag::text("url", "",
                          "The dispatcher's public base URL, http(s)://host[:port], as Forgejo "
                          "reaches it")
                   .markRequired())
      .addFlag(Flag::text("webhook-secret-file", "",
                          "File holding the webhook secret on one line, readable only by its "
                          "owner (the one given to dispatcher run)")
                   .markRequired())
      .addFlag(Flag::text("forgejo-url", site::forgejoURL(), "Forgejo base URL"))
      .addFlag(Flag::text("forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)"));
}

}  // namespace tolvo
