// A text made once and then only read, in one allocation of its own size.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tolvo {

// The queue keeps each waiting request's record as the state file holds it,
// so that a save writes it without encoding it again. Its characters never
// move while it lives, moves of the holder included: a save may write them
// after letting go of the lock that guards the queue (see
// SlotTable::holdTexts).
class KeptText {
 public:
  KeptText() = default;
  explicit KeptText(std::string_view text)
      : data_(std::make_unique_for_overwrite<char[]>(text.size())), size_(text.size()) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }

  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tolvo
