/*
 * Implements the mirror-repo command: runMirror gathers host, token, remote URL, name and owner
 * from the invocation, forgejoMirrorRepo posts an encoded MigrateRepoRequest to the forge's
 * migration endpoint and reads back the new repository's name and web address, and runMirror
 * prints that address together with the entry to add to the code-search configuration.
 * registerForgejoMirrorCommands attaches the command and its flags to the forgejo group, with
 * defaults for the host and sync interval. The status is judged by hand so that a 409 gets its own
 * message before the generic rule runs.
 */
#include "forge/forgejo_mirror.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "common/credentials.hpp"
#include "common/site.hpp"
#include "forge/forgejo_client.hpp"
#include "forge/forgejo_provision.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::Flag;
using platform::Invocation;
using platform::Result;
using platform::Status;

// Set as the migration request's limit, so the exchange's timeout is 30 seconds in place of the
// client's 120-second default.
constexpr std::chrono::seconds kMigrateTimeout{30};

// The code-search configuration lists mirrors under this owner, whichever
// account holds them on Forgejo.
constexpr const char* kSourcebotOwner = "marrick";

// The token is resolved for the host before the owner is checked, so a host without a token fails
// first even when --owner is also missing.
Status runMirror(Invocation& inv) {
  const std::string& host = inv.flagText("host");
  auto token = resolveToken(host);
  if (!token) return fail(token.error());
  const std::string& remoteURL = inv.arg(0);
  std::string name = inv.flagText("name");
  if (name.empty()) name = mirrorNameFromURL(remoteURL);
  const std::string& owner = inv.flagText("owner");
  if (owner.empty()) return fail("--owner is required");

  // The interval string is passed on unchecked, so only Forgejo decides whether it reads as a
  // duration.
  auto mirrored = forgejoMirrorRepo("https://" + host, *token,
                                    {.cloneAddr = remoteURL,
                                     .repoName = name,
                                     .repoOwner = owner,
                                     .mirror = true,
                                     .mirrorInterval = inv.flagText("mirror-interval"),
                                     .isPrivate = inv.flagBool("private")});
  if (!mirrored) return fail(mirrored.error());
  // The configmap entry pairs the fixed code-search owner with the repo name and ignores --owner:
  // with --owner x --name re2 the printed entry is the quoted fixed-owner/re2.
  inv.out() << fmt::format("Mirrored: {}\nAdd to sourcebot configmap: {}\n", mirrored->htmlURL,
                           platform::quote(fmt::format("{}/{}", kSourcebotOwner, name)));
  return {};
}

constexpr const char* kMirrorDescription =
    "Creates a mirrored repository in Forgejo that tracks an external Git URL.\n"
    "\n"
    "Forgejo polls the remote at --mirror-interval and syncs new commits automatically.\n"
    "The mirrored repo can then be added to Sourcebot's config for indexing.\n"
    "\n"
    "After mirroring, add the repo name printed on the last line to the repos list\n"
    "of the Sourcebot configmap and apply the configmap, so that Sourcebot starts\n"
    "indexing the mirror.\n"
    "\n"
    "Examples:\n"
    "  tolvo forgejo mirror-repo https://github.com/google/re2.git --owner marrick --name re2\n"
    "  tolvo forgejo mirror-repo https://github.com/ninja-build/ninja.git --owner marrick "
    "--name ninja --private";

}  // namespace

std::string encodeMigrateRepoRequest(const MigrateRepoRequest& request) {
  // OrderedJson keeps insertion order, so members come out in exactly this sequence, and each is
  // written even when empty or false.
  platform::OrderedJson body = platform::OrderedJson::object();
  body["clone_addr"] = request.cloneAddr;
  body["repo_name"] = request.repoName;
  body["repo_owner"] = request.repoOwner;
  body["mirror"] = request.mirror;
  body["mirror_interval"] = request.mirrorInterval;
  body["private"] = request.isPrivate;
  return platform::dump(body, platform::Escaping::Go);
}

std::string mirrorNameFromURL(std::string_view remoteURL) {
  // Only one ".git" is removed, so "x.git.git" keeps "x.git"; without any slash the whole
  // remaining text is the name, so "re2.git" gives "re2".
  if (remoteURL.ends_with(".git")) remoteURL.remove_suffix(4);
  const auto slash = remoteURL.rfind('/');
  return std::string(slash == std::string_view::npos ? remoteURL : remoteURL.substr(slash + 1));
}

Result<MigrateRepoResponse> forgejoMirrorRepo(std::string_view baseURL, std::string_view token,
                                              const MigrateRepoRequest& request) {
  // A null http makes atBaseURL give this client an HTTP client of its own.
  auto forge = ForgejoClient::atBaseURL(baseURL, std::string(token), nullptr);
  auto response = forge->send({.method = "POST",
                               .path = {"repos", "migrate"},
                               .body = encodeMigrateRepoRequest(request),
                               .limit = kMigrateTimeout,
                               .status = StatusRule::NotJudged});
  if (!response) return fail(response.error());
  // Checked before judge, which would otherwise report a 409 with the generic "Forgejo returned
  // HTTP" wording.
  if (response->status == 409) return fail("repository already exists on Forgejo");
  if (auto judged = ForgejoClient::judge(*response, StatusRule::FailFrom300); !judged) {
    return fail(judged.error());
  }
  auto answer = platform::parse(response->body);
  if (!answer) return fail(platform::wrap("parsing response", answer.error()));
  platform::MemberReader r(*answer);
  MigrateRepoResponse mirrored{.fullName = r.string("full_name"), .htmlURL = r.string("html_url")};
  // r.ok() is consulted once, after both members have been read.
  if (!r.ok()) return fail(platform::wrap("parsing response", r.error()));
  // The web address is what the command reports; an answer without it is not
  // the migration answer.
  if (mirrored.htmlURL.empty()) {
    return fail("parsing response: json: answer has no \"html_url\" member");
  }
  return mirrored;
}

void registerForgejoMirrorCommands(platform::Command& root) {
  // Exactly one positional argument, the remote URL; --host defaults to the site's Forgejo host
  // and --mirror-interval to "8h0m0s".
  forgejoGroup(root)
      .add({
          .usage = "mirror-repo <remote-url>",
          .summary = "Create a live Forgejo mirror of an external repository",
          .description = kMirrorDescription,
          .args = platform::ArgRule::exactly(1),
          .run = runMirror,
      })
      .addFlag(Flag::text("host", site::forgejoHost(), "Forgejo hostname"))
      .addFlag(Flag::text("owner", "", "Forgejo owner for the new repo (required)"))
      .addFlag(Flag::text("name", "", "Repo name on Forgejo (default: inferred from URL)"))
      .addFlag(Flag::boolean("private", false, "Make the mirrored repo private"))
      .addFlag(Flag::text("mirror-interval", "8h0m0s", "How often to sync from the remote"));
}

}  // namespace tolvo
