// A text made once and then only read, in one allocation of its own size.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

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

  // A moved-from text is empty.
  KeptText(KeptText&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  KeptText& operator=(KeptText&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;
  ~KeptText() = default;

  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace tolvo
