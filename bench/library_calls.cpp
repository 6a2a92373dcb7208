// Library calls in one process, one after another, each timed with its
// minor page faults (the process's own count, before and after the call):
// the cost a caller that runs cube after cube pays per call, the first
// call's apart.
// Usage: library_calls solve|unmix CUBE HEIGHT WIDTH CHANNELS K [SPECTRA] [CALLS] [METHOD]
//   SPECTRA: channels x K doubles (the sample's truth_spectra.raw) for solve.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tolvaran/tolvaran.h"

namespace {

template <typename T>
std::vector<T> ReadAll(const char* path, std::size_t count) {
  std::vector<T> values(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu values from %s\n", count, path);
    std::exit(2);
  }
  return values;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: library_calls solve|unmix CUBE HEIGHT WIDTH CHANNELS K [SPECTRA] [CALLS] [METHOD]\n");
    return 2;
  }
  const std::string call = argv[1];
  tolvaran::CubeView cube;
  cube.height = std::atoll(argv[3]);
  cube.width = std::atoll(argv[4]);
  cube.channels = std::atoi(argv[5]);
  const int k = std::atoi(argv[6]);
  const auto values = ReadAll<std::uint16_t>(
      argv[2], static_cast<std::size_t>(cube.height * cube.width) * static_cast<std::size_t>(cube.channels));
  cube.values = values.data();
  std::vector<double> spectra;
  if (call == "solve") {
    if (argc < 8) {
      std::fprintf(stderr, "solve needs SPECTRA\n");
      return 2;
    }
    spectra = ReadAll<double>(argv[7], static_cast<std::size_t>(cube.channels) * static_cast<std::size_t>(k));
  }
  const int calls = argc > 8 ? std::atoi(argv[8]) : 10;
  tolvaran::Options options;
  options.components = k;
  options.method = argc > 9 ? std::atoi(argv[9]) : 2;
  std::vector<double> seconds;
  std::vector<long> faults;
  for (int i = 0; i < calls; ++i) {
    const long before = MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    if (call == "solve") {
      status = tolvaran::Solve(cube, spectra, k, options).status;
    } else {
      status = tolvaran::Unmix(cube, options).status;
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    faults.push_back(MinorFaults() - before);
    if (status != 0) {
      std::fprintf(stderr, "call %d ended with status %d\n", i, status);
      return 1;
    }
  }
  std::printf("first call: %.4f s, %ld minor faults\n", seconds[0], faults[0]);
  if (calls > 1) {
    std::vector<double> s(seconds.begin() + 1, seconds.end());
    std::vector<long> f(faults.begin() + 1, faults.end());
    std::sort(s.begin(), s.end());
    std::sort(f.begin(), f.end());
    std::printf("later calls (median of %d): %.4f s, %ld minor faults\n", calls - 1, s[s.size() / 2], f[f.size() / 2]);
  }
  return 0;
}
