#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unmix/core/large_array.h"

namespace unmix {

class MessageSink;

// The messages of one chunk of a parallel pixel pass, kept in the order they
// arose and printed after the pass, chunk after chunk, so the output reads
// as if the pixels had run one by one on one thread (a run's sink is not
// for several threads at once). One byte an entry: a dark image prints two
// lines a pixel. Aligned to a cache line: the logs of neighbouring chunks
// sit side by side and are written from different threads.
class alignas(64) MessageLog {
 public:
  MessageLog() = default;
  MessageLog(const MessageLog& other);
  MessageLog& operator=(const MessageLog& other);

  // `text` must outlive the log (the message constants).
  void Add(const char* text);
  // Every entry into `messages`, in order.
  void Print(MessageSink& messages) const;
  void Clear() { count_ = 0; }
  bool Empty() const { return count_ == 0; }

 private:
  void Grow();

  std::vector<const char*> texts_;  // distinct texts, at most 256
  // The entries, count_ of them. Past a page's worth the table jumps to
  // whole huge pages: grown step by step, it would fault page after page.
  LargeArray<std::uint8_t> order_;
  std::size_t count_ = 0;
};

}  // namespace unmix
