#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/memory.h"

namespace unmix {

// From this many bytes on, working memory is a large block: see LargeArray.
constexpr std::size_t kHugeFrom = std::size_t{1} << 17;

// `bytes` of zero-filled memory: a large block from kHugeFrom bytes on
// (largeBytes then holds its size, for ReleaseZeroed), calloc's otherwise or
// when no large block can be had (largeBytes 0); null when neither can.
inline void* AllocateZeroed(std::size_t bytes, std::size_t& largeBytes) {
  largeBytes = 0;
  if (bytes >= kHugeFrom) {
    if (void* block = platform::AllocateLargeBlock(bytes)) {
      largeBytes = bytes;
      return block;
    }
  }
  return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

inline void ReleaseZeroed(void* block, std::size_t largeBytes) {
  if (largeBytes != 0) {
    platform::ReleaseLargeBlock(block, largeBytes);
  } else {
    std::free(block);
  }
}

// A zero-filled working table of plain values. From kHugeFrom bytes on it is
// a large block (platform::AllocateLargeBlock), on huge pages where the
// system has them: where every fresh small page costs a trap to the kernel
// (over ten microseconds on some virtual machines, far more than writing the
// page), one huge page costs about what a dozen small ones do.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  LargeArray() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit LargeArray(std::size_t count) {
    if (!Allocate(count)) throw std::bad_alloc();
  }
  // Empty (false) when the memory cannot be had.
  LargeArray(std::size_t count, const std::nothrow_t&) noexcept { Allocate(count); }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mappedBytes_(std::exchange(other.mappedBytes_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mappedBytes_ = std::exchange(other.mappedBytes_, 0);
    }
    return *this;
  }
  ~LargeArray() { Release(); }

  explicit operator bool() const { return data_ != nullptr; }
  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }

 private:
  bool Allocate(std::size_t count) {
    if (count == 0) return true;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    data_ = static_cast<T*>(AllocateZeroed(count * sizeof(T), mappedBytes_));
    if (data_ != nullptr) size_ = count;
    return data_ != nullptr;
  }
  void Release() noexcept {
    if (data_ != nullptr) ReleaseZeroed(data_, mappedBytes_);
    data_ = nullptr;
    size_ = 0;
    mappedBytes_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mappedBytes_ = 0;  // 0 for a block from calloc
};

}  // namespace unmix
