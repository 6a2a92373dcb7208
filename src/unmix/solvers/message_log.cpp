#include "unmix/solvers/message_log.h"

#include <cassert>
#include <cstddef>
#include <string>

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
  // same bytes in the same order.
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::string piece;
  piece.reserve(kPiece + 256);
  for (const std::uint8_t index : order_) {
    piece.append(texts_[index]);
    if (piece.size() >= kPiece) {
      PrintMessage(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) PrintMessage(piece);
}

}  // namespace unmix
