// Running programs inside cluster workloads through `kubectl exec`.
//
// kubectl is found on the search path, inherits the environment and working
// directory, gets no standard input and no terminal, and is waited for; no
// call has a time limit or retries. Cluster, credentials and context are
// kubectl's own business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace tolvo {

// Argument vectors, without the leading "kubectl".
std::vector<std::string> kubectlCatArgs(std::string_view ns, std::string_view deployment,
                                        std::string_view container, std::string_view path);
std::vector<std::string> kubectlMASArgs(std::string_view ns,
                                        const std::vector<std::string>& masArgs);
std::vector<std::string> kubectlScriptArgs(std::string_view ns, std::string_view workload,
                                           std::string_view script);

// `cat path` in a container of a deployment: standard output whole, standard
// error straight through. Fails with "kubectl exec cat <path>: <reason>".
platform::Result<std::string> kubectlCatFile(std::string_view ns, std::string_view deployment,
                                             std::string_view container, std::string_view path);

// What a `mas-cli manage` run wrote on both streams, interleaved as written,
// and how it ended; the caller reads the text either way.
struct KubectlOutput {
  std::string combined;
  platform::Status status;
};
KubectlOutput kubectlMAS(std::string_view ns, const std::vector<std::string>& masArgs);

// A bash script in a workload such as "statefulset/keycloak", both streams
// passed through. Fails with "kubectl exec failed: <reason>".
platform::Status kubectlScript(std::string_view ns, std::string_view workload,
                               std::string_view script);

}  // namespace tolvo
