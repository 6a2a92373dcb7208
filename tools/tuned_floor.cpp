// The least a whole run must do, done as fast as this machine allows: the
// cube read with pread in 256 KiB blocks into double planes (one per
// channel) on huge pages, K abundance planes made, and the K-plane output
// file converted from them and written; nothing else. A yardstick for whole
// runs: a run can only approach it.
// Usage: tuned_floor [-x width] [-y height] [-c channels] [-n components] [-t threads] <cube> <output>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Anonymous memory on huge pages where the system gives them (aligned to
// one, so that every page of the block can be one); not touched here.
double* HugeDoubles(std::size_t count) {
  const std::size_t bytes = (count * sizeof(double) + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned != start) ::munmap(mapped, aligned - start);
  const std::size_t tail = kHugePage - (aligned - start);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* block = reinterpret_cast<void*>(aligned);
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
  return static_cast<double*>(block);
}

// Runs body(part) on `threads` threads (the calling one among them).
template <typename Body>
void OnThreads(int threads, Body&& body) {
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(body, t);
  body(0);
  for (std::thread& other : others) other.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int channels = 0;
  int components = 0;
  int threads = 1;
  const char* names[2] = {nullptr, nullptr};
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0' && i + 1 < argc) {
      const long long value = std::atoll(argv[i + 1]);
      switch (argv[i][1]) {
        case 'x': width = value; break;
        case 'y': height = value; break;
        case 'c': channels = static_cast<int>(value); break;
        case 'n': components = static_cast<int>(value); break;
        case 't': threads = static_cast<int>(value); break;
        default: std::printf("unknown option %s\n", argv[i]); return 2;
      }
      ++i;
    } else if (positional < 2) {
      names[positional++] = argv[i];
    }
  }
  if (positional != 2 || width <= 0 || height <= 0 || channels <= 0 || components <= 0 || threads <= 0) {
    std::printf(
        "usage: tuned_floor [-x width] [-y height] [-c channels] [-n components] [-t threads] <cube> <output>\n");
    return 2;
  }
  const std::int64_t pixels = width * height;
  const int in = ::open(names[0], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::perror(names[0]);
    return 1;
  }
  // Planes one cache line further apart than their size: planes a power of
  // two apart would all fall into the same cache sets.
  const auto stride = static_cast<std::size_t>(pixels) + 8;
  double* planes = HugeDoubles(stride * static_cast<std::size_t>(channels));
  double* abundances = HugeDoubles(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(components));
  if (planes == nullptr || abundances == nullptr) return 1;

  // Read: blocks of whole pixels, at most 256 KiB each, each thread its
  // share of them, each block into the planes plane by plane.
  const auto pixelBytes = static_cast<std::size_t>(channels) * 2;
  const std::size_t blockPixels = std::max<std::size_t>(1, kBlockBytes / pixelBytes);
  const std::size_t blocks = (static_cast<std::size_t>(pixels) + blockPixels - 1) / blockPixels;
  bool failed = false;
  OnThreads(threads, [&](int part) {
    std::vector<std::uint16_t> buffer(blockPixels * static_cast<std::size_t>(channels));
    const std::size_t first = blocks * static_cast<std::size_t>(part) / static_cast<std::size_t>(threads);
    const std::size_t last = blocks * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(threads);
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t p0 = b * blockPixels;
      const std::size_t count = std::min(blockPixels, static_cast<std::size_t>(pixels) - p0);
      const std::size_t bytes = count * pixelBytes;
      if (::pread(in, buffer.data(), bytes, static_cast<off_t>(p0 * pixelBytes)) != static_cast<ssize_t>(bytes)) {
        failed = true;
        return;
      }
      for (int c = 0; c < channels; ++c) {
        double* to = planes + static_cast<std::size_t>(c) * stride + p0;
        const std::uint16_t* from = buffer.data() + c;
        for (std::size_t p = 0; p < count; ++p) to[p] = from[p * static_cast<std::size_t>(channels)];
      }
    }
  });
  ::close(in);
  if (failed) {
    std::printf("cannot read %s\n", names[0]);
    return 1;
  }

  // Write: the K planes made (each thread its lines), converted and written.
  const int out = ::open(names[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(names[1]);
    return 1;
  }
  OnThreads(threads, [&](int part) {
    const std::int64_t first = height * part / threads;
    const std::int64_t last = height * (part + 1) / threads;
    const auto lineValues = static_cast<std::size_t>(width * components);
    const std::size_t linesPerWrite = std::max<std::size_t>(1, kBlockBytes / 2 / lineValues);
    std::vector<std::uint16_t> lines(lineValues * linesPerWrite);
    for (std::int64_t y0 = first; y0 < last; y0 += static_cast<std::int64_t>(linesPerWrite)) {
      const std::int64_t y1 = std::min(last, y0 + static_cast<std::int64_t>(linesPerWrite));
      for (std::int64_t y = y0; y < y1; ++y) {
        std::uint16_t* line = lines.data() + static_cast<std::size_t>(y - y0) * lineValues;
        for (int k = 0; k < components; ++k) {
          double* plane = abundances + static_cast<std::size_t>(k) * static_cast<std::size_t>(pixels) + y * width;
          for (std::int64_t x = 0; x < width; ++x) plane[x] = 0.0;
          for (std::int64_t x = 0; x < width; ++x) line[x * components + k] = static_cast<std::uint16_t>(plane[x]);
        }
      }
      const std::size_t bytes = static_cast<std::size_t>(y1 - y0) * lineValues * 2;
      if (::pwrite(out, lines.data(), bytes, static_cast<off_t>(y0 * width * components * 2)) !=
          static_cast<ssize_t>(bytes))
        failed = true;
    }
  });
  if (::close(out) != 0 || failed) {
    std::printf("cannot write %s\n", names[1]);
    return 1;
  }
  return 0;
}
