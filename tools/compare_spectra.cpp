// Compares found component spectra with the true ones:
//   compare_spectra -c channels -n components truth.raw found.raw
// Both files hold `channels` rows of `components` little-endian doubles.
// Each found component is matched to a distinct true one so that the sum of
// spectral angles is smallest; one line per found component gives its peak
// channel, the matched true peak channel and the angle in degrees.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

void Usage() { std::printf("compare_spectra -c channels -n components <truth spectra> <found spectra>\n"); }

// Column-major: spectra[k][ch].
bool ReadSpectra(const std::string& path, int channels, int components, std::vector<std::vector<double>>& spectra) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::printf("%s could not be opened\n", path.c_str());
    return false;
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(channels) * static_cast<std::size_t>(components) * 8);
  const bool complete = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  if (!complete) {
    std::printf("%s holds fewer than %d x %d doubles\n", path.c_str(), channels, components);
    return false;
  }
  spectra.assign(static_cast<std::size_t>(components), std::vector<double>(static_cast<std::size_t>(channels)));
  for (int ch = 0; ch < channels; ++ch) {
    for (int k = 0; k < components; ++k) {
      std::uint64_t bits = 0;
      const std::size_t at =
          (static_cast<std::size_t>(ch) * static_cast<std::size_t>(components) + static_cast<std::size_t>(k)) * 8;
      for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[at + static_cast<std::size_t>(b)];
      double value;
      std::memcpy(&value, &bits, sizeof value);
      spectra[static_cast<std::size_t>(k)][static_cast<std::size_t>(ch)] = value;
    }
  }
  return true;
}

int PeakChannel(const std::vector<double>& s) {
  return static_cast<int>(std::max_element(s.begin(), s.end()) - s.begin());
}

// Angle between two spectra in degrees; 90 when one of them is zero.
double AngleDegrees(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (!(na > 0) || !(nb > 0)) return 90.0;
  const double c = std::clamp(dot / std::sqrt(na * nb), -1.0, 1.0);
  return std::acos(c) * 180.0 / 3.141592653589793;
}

}  // namespace

int main(int argc, char** argv) {
  int channels = 0, components = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-c" || arg == "-n") && i + 1 < argc) {
      (arg == "-c" ? channels : components) = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2 || channels < 1 || components < 1 || components > 8) {
    Usage();
    return 2;
  }
  std::vector<std::vector<double>> truth, found;
  if (!ReadSpectra(files[0], channels, components, truth) || !ReadSpectra(files[1], channels, components, found))
    return 1;

  // At most 8 components: trying every assignment is cheap and finds the
  // best distinct matching, which a greedy pass can miss.
  std::vector<int> order(static_cast<std::size_t>(components));
  std::iota(order.begin(), order.end(), 0);
  std::vector<int> best = order;
  double bestSum = INFINITY;
  do {
    double sum = 0;
    for (int k = 0; k < components; ++k)
      sum += AngleDegrees(found[static_cast<std::size_t>(k)],
                          truth[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])]);
    if (sum < bestSum) {
      bestSum = sum;
      best = order;
    }
  } while (std::next_permutation(order.begin(), order.end()));

  for (int k = 0; k < components; ++k) {
    const auto& f = found[static_cast<std::size_t>(k)];
    const auto& t = truth[static_cast<std::size_t>(best[static_cast<std::size_t>(k)])];
    std::printf("component %d: found peak channel %d, true peak channel %d, angle %.2f degrees\n", k, PeakChannel(f),
                PeakChannel(t), AngleDegrees(f, t));
  }
  return 0;
}
