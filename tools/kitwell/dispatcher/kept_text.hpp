// A text made once and then only read, shared by whoever holds it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tolvo {

// The queue keeps each waiting request's record as the state file holds it,
// and a save writes the records after letting go of the lock that guards
// the queue: a record the queue drops meanwhile lives on until the save is
// done with it. One allocation for the count and the characters.
class KeptText {
 public:
  KeptText() = default;
  explicit KeptText(std::string_view text)
      : data_(std::make_shared_for_overwrite<char[]>(text.size())), size_(text.size()) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }

  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::shared_ptr<char[]> data_;  // never written after the constructor
  std::size_t size_ = 0;
};

}  // namespace tolvo
