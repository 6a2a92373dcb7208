#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/memory.h"

namespace unmix {

// A zero-filled working table of plain values. From kHugeFrom bytes on it is
// a large block (platform::AllocateLargeBlock), on huge pages where the
// system has them: where every fresh small page costs a trap to the kernel
// (over ten microseconds on some virtual machines, far more than writing the
// page), one huge page costs about what a dozen small ones do.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  static constexpr std::size_t kHugeFrom = std::size_t{1} << 17;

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
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kHugeFrom) {
      data_ = static_cast<T*>(platform::AllocateLargeBlock(bytes));
      if (data_ != nullptr) mappedBytes_ = bytes;
    }
    if (data_ == nullptr) data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (data_ != nullptr) size_ = count;
    return data_ != nullptr;
  }
  void Release() noexcept {
    if (mappedBytes_ != 0) {
      platform::ReleaseLargeBlock(data_, mappedBytes_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    mappedBytes_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mappedBytes_ = 0;  // 0 for a block from calloc
};

}  // namespace unmix
