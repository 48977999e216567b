/*
 * Builds kubectl argument vectors for three fixed `exec` patterns and runs them with the platform
 * process runner. Each public runner pairs its Args builder with the private kubectl helper, which
 * prepends the program name; the runners differ only in how output is routed and how a failure is
 * reported.
 */
#include "common/kubectl.hpp"

#include <utility>

#include "platform/process.hpp"

namespace tolvo {
namespace {

using platform::ProcessSpec;
using platform::Result;
using platform::Status;

// args is taken by value and its elements are moved in, so the builders' temporaries are not
// copied again.
ProcessSpec kubectl(std::vector<std::string> args) {
  ProcessSpec command;
  command.argv.reserve(args.size() + 1);
  command.argv.emplace_back("kubectl");
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  return command;
}

}  // namespace

std::vector<std::string> kubectlCatArgs(std::string_view ns, std::string_view deployment,
                                        std::string_view container, std::string_view path) {
  // "--" ends kubectl's own options, so path goes to cat even when it starts with '-'.
  return {"exec",
          "-n",
          std::string(ns),
          "deployment/" + std::string(deployment),
          "-c",
          std::string(container),
          "--",
          "cat",
          std::string(path)};
}

std::vector<std::string> kubectlMASArgs(std::string_view ns,
                                        const std::vector<std::string>& masArgs) {
  // The deployment name is fixed here; masArgs follow "manage" unchanged.
  std::vector<std::string> args = {
      "exec", "-n",      std::string(ns), "deployment/matrix-matrix-authentication-service",
      "--",   "mas-cli", "manage"};
  args.insert(args.end(), masArgs.begin(), masArgs.end());
  return args;
}

std::vector<std::string> kubectlScriptArgs(std::string_view ns, std::string_view workload,
                                           std::string_view script) {
  // "-n" comes before "exec" here, and workload is used as given, so it must carry its own kind
  // prefix.
  return {"-n", std::string(ns), "exec", std::string(workload),
          "--", "bash",          "-c",   std::string(script)};
}

Result<std::string> kubectlCatFile(std::string_view ns, std::string_view deployment,
                                   std::string_view container, std::string_view path) {
  ProcessSpec command = kubectl(kubectlCatArgs(ns, deployment, container, path));
  // Only standard output is captured; kubectl's and cat's errors reach the user directly.
  command.out = platform::Sink::Capture;
  command.err = platform::Sink::Inherit;
  platform::Completion done = platform::run(command);
  if (!done.ok()) {
    return platform::fail(
        platform::wrap(fmt::format("kubectl exec cat {}", path), done.status.error()));
  }
  return std::move(done.out);
}

KubectlOutput kubectlMAS(std::string_view ns, const std::vector<std::string>& masArgs) {
  ProcessSpec command = kubectl(kubectlMASArgs(ns, masArgs));
  // Both streams go to one buffer, and a failed status is returned beside the text instead of
  // ending the call, so mas-cli's own messages stay readable.
  command.combineOutput = true;
  platform::Completion done = platform::run(command);
  return KubectlOutput{std::move(done.out), std::move(done.status)};
}

Status kubectlScript(std::string_view ns, std::string_view workload, std::string_view script) {
  ProcessSpec command = kubectl(kubectlScriptArgs(ns, workload, script));
  platform::Completion done = platform::run(command);
  if (!done.ok()) return platform::fail(platform::wrap("kubectl exec failed", done.status.error()));
  return {};
}

}  // namespace tolvo
