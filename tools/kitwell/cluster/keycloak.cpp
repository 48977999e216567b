/*
 * Registers the keycloak command group and its add-user subcommand, which creates a Keycloak user
 * by running a bash script inside the Keycloak workload. runAddUser checks the email flag and asks
 * keycloakAddUserScript for the script. It then hands the script, with the namespace and workload
 * flags, to kubectlScript. The script first logs kcadm.sh in and then creates the user. Both steps
 * go through the same config file, so the second step uses the session the first one stored. Every
 * value taken from a flag reaches the script only through shellQuote.
 */
#include "cluster/keycloak.hpp"

#include <fmt/format.h>

#include "common/kubectl.hpp"

namespace tolvo {
namespace {

using platform::Flag;
using platform::Invocation;
using platform::Status;

// Both paths are inside the pod, not on the local machine.
constexpr std::string_view kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";
// Both kcadm.sh steps are passed this path: login writes the session here and create reads it
// back.
constexpr std::string_view kKcadmConfig = "/tmp/kcadm.config";

Status runAddUser(Invocation& inv) {
  const std::string& email = inv.flagText("email");
  // Email is the only required flag. First and last name default to empty strings, which
  // shellQuote turns into '' so the script stays well formed.
  if (email.empty()) return platform::fail("--email is required");
  const std::string& realm = inv.flagText("realm");
  const std::string script =
      keycloakAddUserScript(email, inv.flagText("first-name"), inv.flagText("last-name"), realm);
  if (Status ran = kubectlScript(inv.flagText("namespace"), inv.flagText("workload"), script);
      !ran) {
    return ran;
  }
  // Printed only after kubectlScript reports success; its failure is returned as is, and nothing
  // is printed.
  inv.out() << "user " << email << " created in realm " << realm << "\n";
  return {};
}

constexpr const char* kAddUserDescription =
    "Creates a Keycloak user for a Google account so that it can sign in through\n"
    "Google SSO. The user gets the given email address as its username, has\n"
    "emailVerified set to true and no password: it can authenticate only through\n"
    "Google.\n"
    "\n"
    "kcadm.sh runs inside the Keycloak pod via kubectl exec and logs in with the\n"
    "admin password the pod already holds, so no local Keycloak credentials or\n"
    "port forwarding are needed.";

constexpr const char* kAddUserExamples =
    "  tolvo keycloak add-user --email someone@gmail.com\n"
    "  tolvo keycloak add-user --email someone@gmail.com --first-name Ada --last-name Lovelace";

}  // namespace

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string keycloakAddUserScript(std::string_view email, std::string_view firstName,
                                  std::string_view lastName, std::string_view realm) {
  // The login runs against localhost:8080 in the master realm from inside the pod. The password
  // variable sits in double quotes, so the pod's shell expands it and the value never appears in
  // the script text.
  const std::string login = fmt::format(
      "{} config credentials --config {} --server http://localhost:8080 --realm master "
      "--user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadm, kKcadmConfig);
  // Quoted once and used twice, as both email and username.
  const std::string quotedEmail = shellQuote(email);
  const std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true "
      "-s emailVerified=true -s firstName={} -s lastName={}",
      kKcadm, kKcadmConfig, shellQuote(realm), quotedEmail, quotedEmail, shellQuote(firstName),
      shellQuote(lastName));
  // The && stops the create step from running when the login fails, so a failed login makes the
  // whole script fail.
  return login + " && " + create;
}

void registerKeycloakCommands(platform::Command& root) {
  platform::Command& keycloak =
      root.add({.usage = "keycloak", .summary = "Keycloak administration utilities"});
  keycloak
      .add({
          .usage = "add-user",
          .summary = "Pre-register a Google account in Keycloak so it can log in via Google SSO",
          .description = kAddUserDescription,
          .examples = kAddUserExamples,
          .run = runAddUser,
      })
      .addFlag(Flag::text("email", "", "Google account email address (required)"))
      .addFlag(Flag::text("first-name", "", "First name (optional)"))
      .addFlag(Flag::text("last-name", "", "Last name (optional)"))
      .addFlag(Flag::text("realm", "kube", "Keycloak realm to add the user to"))
      .addFlag(
          Flag::text("namespace", "authentication", "Kubernetes namespace of the Keycloak pod"))
      .addFlag(Flag::text("workload", "statefulset/keycloak",
                          "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)"));
}

}  // namespace tolvo
