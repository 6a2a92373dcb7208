#include "unmix/solvers/message_log.h"

#include <cassert>
#include <cstddef>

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
  for (const std::uint8_t index : order_) PrintMessage(texts_[index]);
}

}  // namespace unmix
