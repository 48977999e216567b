#include "common/slot.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/netif.hpp"
#include "platform/quote.hpp"

namespace tolvo {
namespace {

using platform::fail;
using platform::failf;
using platform::Result;

// The number N of a name that begins with prefix followed by decimal
// digits; whatever follows the digits is ignored ("tolvo-slot-3-old" is
// slot 3). N must be positive and small enough that its port is an int.
std::optional<int> slotNumber(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  if (n <= 0 || n > INT_MAX - 19998) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

int slotPort(int n) { return 19998 + n; }

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname) {
  for (std::string_view label : split(hostname, '.')) {
    // The name is rebuilt from the number, so the stateful-set pod
    // kube-slot-4-0 and kube-slot-04 both answer as kube-slot-4.
    if (auto n = slotNumber(label, "kube-slot-")) {
      return SlotInfo{"kube-slot-" + std::to_string(*n), kDefaultSlotPort};
    }
  }
  return failf("hostname {} contains no kube-slot-N component", platform::quote(hostname));
}

Result<SlotInfo> slotInfoFromHostname() {
  auto name = platform::hostName();
  if (!name) return fail(name.error());
  return slotInfoFromHostnameStr(*name);
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  // Walk from the innermost component outwards; empty components (from
  // doubled or trailing slashes) are not components at all.
  std::vector<std::string_view> components = split(path, '/');
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (it->empty()) continue;
    if (auto n = slotNumber(*it, "tolvo-slot-")) return SlotInfo{std::string(*it), slotPort(*n)};
    if (slotNumber(*it, "kube-slot-")) return SlotInfo{std::string(*it), kDefaultSlotPort};
  }
  return failf("not inside a tolvo-slot-N or kube-slot-N worktree (current path: {})", path);
}

Result<SlotInfo> currentSlotInfo() {
  if (const char* slot = std::getenv("TOLVO_SLOT"); slot != nullptr && *slot != '\0') {
    return SlotInfo{slot, kDefaultSlotPort};
  }
  if (auto fromHost = slotInfoFromHostname()) return fromHost;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return failf("getting working directory: {}", ec.message());
  return slotInfoFromPath(cwd.string());
}

std::string slotUsername(std::string_view agent, std::string_view op, std::string_view slot) {
  if (op.empty()) return std::string(slot) + "-bot";
  std::size_t digits = 0;
  while (digits < slot.size() && slot[slot.size() - 1 - digits] >= '0' &&
         slot[slot.size() - 1 - digits] <= '9')
    ++digits;
  std::string suffix(slot);
  if (digits > 0 && digits < slot.size() && slot[slot.size() - 1 - digits] == '-')
    suffix = slot.substr(slot.size() - digits);
  std::string name(agent);
  name += '-';
  name += op;
  name += '-';
  name += suffix;
  return name;
}

}  // namespace tolvo
