#include "unmix/solvers/message_log.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "unmix/driver/messages.h"

namespace unmix {

void MessageLog::Add(const char* text) {
  std::size_t index = 0;
  while (index < texts_.size() && texts_[index] != text) ++index;
  if (index == texts_.size()) {
    assert(texts_.size() < 256);
    texts_.push_back(text);
  }
  order_.push_back(static_cast<std::uint8_t>(index));
}

void MessageLog::Print() const {
  // A dark image logs two lines a pixel: handed on in large pieces, the
  // same bytes in the same order, each text measured once.
  if (order_.empty()) return;
  std::vector<std::string_view> texts(texts_.begin(), texts_.end());
  std::size_t longest = 0;
  for (const std::string_view text : texts) longest = std::max(longest, text.size());
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<char> piece(kPiece + longest);
  std::size_t used = 0;
  for (const std::uint8_t index : order_) {
    const std::string_view text = texts[index];
    std::memcpy(piece.data() + used, text.data(), text.size());
    used += text.size();
    if (used >= kPiece) {
      PrintMessage(std::string_view(piece.data(), used));
      used = 0;
    }
  }
  if (used != 0) PrintMessage(std::string_view(piece.data(), used));
}

}  // namespace unmix
