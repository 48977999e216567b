// Leaving an object to the threads that still use it when a service exits.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace tolvo::platform {

// Keeps `object` alive, never destroyed, until the process ends: for what
// handlers still running may reach when a service stops without waiting for
// them. Held from a global, so a leak checker sees it as in use rather than
// lost.
template <class T>
void keepUntilExit(std::unique_ptr<T> object) {
  // Never destroyed either: static destructors run at exit, under those
  // same threads.
  static auto* const kMu = new std::mutex();
  static auto* const kKept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(*kMu);
  kKept->push_back(std::shared_ptr<T>(std::move(object)));
}

}  // namespace tolvo::platform
