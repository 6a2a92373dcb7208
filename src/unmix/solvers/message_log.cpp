#include "unmix/solvers/message_log.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "unmix/core/messages.h"

namespace unmix {

MessageLog::MessageLog(const MessageLog& other) { *this = other; }

MessageLog& MessageLog::operator=(const MessageLog& other) {
  if (this == &other) return *this;
  texts_ = other.texts_;
  // Same capacity as the source, but only the first count_ entries are copied; nothing reads
  // beyond them.
  order_ = LargeArray<std::uint8_t>(other.order_.size());
  std::copy(other.order_.begin(), other.order_.begin() + static_cast<std::ptrdiff_t>(other.count_), order_.begin());
  count_ = other.count_;
  return *this;
}

void MessageLog::Grow() {
  constexpr std::size_t kFirst = std::size_t{1} << 12;
  constexpr std::size_t kSecond = std::size_t{2} << 20;
  const std::size_t size = order_.size();
  // Capacity runs 0, 4096, 2097152, 4194304, doubling from there.
  LargeArray<std::uint8_t> larger(size == 0 ? kFirst : size == kFirst ? kSecond : 2 * size);
  std::copy(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(count_), larger.begin());
  order_ = std::move(larger);
}

void MessageLog::Add(const char* text) {
  // Compares addresses, not characters: equal texts at two addresses take two indices.
  std::size_t index = 0;
  while (index < texts_.size() && texts_[index] != text) ++index;
  if (index == texts_.size()) {
    assert(texts_.size() < 256);
    texts_.push_back(text);
  }
  if (count_ == order_.size()) Grow();
  order_[count_++] = static_cast<std::uint8_t>(index);
}

void MessageLog::Print(MessageSink& messages) const {
  // A dark image logs two lines a pixel: handed on in large pieces, the
  // same bytes in the same order, each text measured once.
  if (count_ == 0) return;
  std::vector<std::string_view> texts(texts_.begin(), texts_.end());
  std::size_t longest = 0;
  for (const std::string_view text : texts) longest = std::max(longest, text.size());
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<char> piece(kPiece + longest);
  std::size_t used = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint8_t index = order_[i];
    const std::string_view text = texts[index];
    std::memcpy(piece.data() + used, text.data(), text.size());
    used += text.size();
    if (used >= kPiece) {
      messages.Print(std::string_view(piece.data(), used));
      used = 0;
    }
  }
  if (used != 0) messages.Print(std::string_view(piece.data(), used));
}

}  // namespace unmix
