#include "dispatcher.hpp"

#include <map>
#include <optional>

namespace tolvo {
namespace {

// TEMP until platform/text lands.
std::string goQuote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Splits name=value at the first "="; nullopt when either side is empty.
std::optional<std::pair<std::string, std::string>> splitPair(std::string_view value) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return std::nullopt;
  return std::pair{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

Status applySlotField(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                      std::string_view flag, std::string_view what,
                      std::string SlotConfig::*field) {
  // A name given twice in --slot leaves the later entry in the slot table, so
  // that is the one a per-slot value must reach.
  std::map<std::string, SlotConfig*, std::less<>> byName;
  for (auto& slot : slots) byName[slot.Name] = &slot;
  for (const auto& value : values) {
    auto pair = splitPair(value);
    if (!pair) return platform::failf("invalid {} {}: expected name={}", flag, goQuote(value), what);
    auto it = byName.find(pair->first);
    if (it == byName.end()) {
      return platform::failf("{} {}: no --slot named {}", flag, goQuote(value), goQuote(pair->first));
    }
    it->second->*field = pair->second;
  }
  return {};
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  slots.reserve(values.size());
  for (const auto& value : values) {
    auto pair = splitPair(value);
    if (!pair) return platform::failf("invalid --slot {}: expected name=URL", goQuote(value));
    slots.push_back(SlotConfig{.Name = pair->first, .URL = pair->second, .Token = {}, .MatrixRoomID = {}});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applySlotField(slots, values, "--slot-token", "token", &SlotConfig::Token);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots,
                            const std::vector<std::string>& values) {
  return applySlotField(slots, values, "--slot-matrix-room", "roomID", &SlotConfig::MatrixRoomID);
}

}  // namespace tolvo
