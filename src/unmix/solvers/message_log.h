#pragma once

#include <cstdint>
#include <vector>

namespace unmix {

// The messages of one chunk of a parallel pixel pass, kept in the order they
// arose and printed after the pass, chunk after chunk, so the output reads
// as if the pixels had run one by one on one thread (PrintMessage is not
// for several threads at once). One byte an entry: a dark image prints two
// lines a pixel. Aligned to a cache line: the logs of neighbouring chunks
// sit side by side and are written from different threads.
class alignas(64) MessageLog {
 public:
  // `text` must outlive the log (the message constants).
  void Add(const char* text);
  // PrintMessage for every entry, in order.
  void Print() const;
  void Clear() { order_.clear(); }
  bool Empty() const { return order_.empty(); }

 private:
  std::vector<const char*> texts_;  // distinct texts, at most 256
  std::vector<std::uint8_t> order_;
};

}  // namespace unmix
