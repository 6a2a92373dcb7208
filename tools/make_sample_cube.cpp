// Writes a synthetic fluorescence cube with known truth:
//   <folder>/cube.raw              width x height pixels x channels, 16-bit little-endian
//   <folder>/truth_spectra.raw     channels rows of K doubles, each column peaking at 1
//   <folder>/truth_abundances.raw  per pixel K 16-bit values, the grey level each
//                                  component contributes at its own peak channel
// Layout: K pure square patches along the top, a band of smooth mixtures
// below, dark background elsewhere; shot noise on everything; 12-bit scale.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
  int width = 512;
  int height = 512;
  int channels = 32;
  int components = 3;
  unsigned seed = 1;
  std::string folder = ".";
};

void Usage() {
  std::printf(
      "make_sample_cube [-x width] [-y height] [-c channels] [-n components 2..4] [-r seed] <folder>\n"
      "Writes cube.raw, truth_spectra.raw and truth_abundances.raw into <folder>.\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](int& field) {
      if (i + 1 >= argc) return false;
      field = std::atoi(argv[++i]);
      return true;
    };
    int seed = 0;
    if (arg == "-x") {
      if (!value(options.width)) return false;
    } else if (arg == "-y") {
      if (!value(options.height)) return false;
    } else if (arg == "-c") {
      if (!value(options.channels)) return false;
    } else if (arg == "-n") {
      if (!value(options.components)) return false;
    } else if (arg == "-r") {
      if (!value(seed)) return false;
      options.seed = static_cast<unsigned>(seed);
    } else if (!arg.empty() && arg[0] == '-') return false;
    else options.folder = arg;
  }
  return options.width >= 16 && options.height >= 16 && options.channels >= 4 && options.components >= 1 &&
         options.components <= 8;
}

// An emission-like spectrum: a skewed bell with a longer tail to the red
// (higher channels), peak 1 at `peak`.
std::vector<double> EmissionSpectrum(int channels, double peak, double width) {
  std::vector<double> s(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    const double d = c - peak;
    const double sigma = d < 0 ? width * 0.7 : width * 1.4;
    s[static_cast<std::size_t>(c)] = std::exp(-0.5 * d * d / (sigma * sigma));
  }
  const double top = *std::max_element(s.begin(), s.end());
  for (double& v : s) v /= top;
  return s;
}

// Photon counts: Poisson for small means, its normal limit for large ones.
double ShotNoise(double mean, std::mt19937_64& rng) {
  if (mean <= 0) return 0;
  if (mean < 30) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double limit = std::exp(-mean);
    double p = 1.0;
    int k = -1;
    do {
      ++k;
      p *= u(rng);
    } while (p > limit);
    return k;
  }
  std::normal_distribution<double> normal(mean, std::sqrt(mean));
  return normal(rng);
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

void PutLe16(std::vector<unsigned char>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<unsigned char>(v & 0xFF);
  out[at + 1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  const int w = options.width, h = options.height, c = options.channels, k = options.components;
  std::mt19937_64 rng(options.seed);

  // Peaks spread evenly over the channels, widths about a sixth of the range.
  std::vector<std::vector<double>> spectra;
  for (int i = 0; i < k; ++i) {
    const double peak = (c - 1) * (i + 0.7) / (k + 0.4);
    spectra.push_back(EmissionSpectrum(c, peak, c / (3.0 * k + 3.0)));
  }

  const double bright = 2200.0;  // grey level at the peak of a pure patch, below saturation
  const double background = 4.0;
  std::vector<double> abundance(static_cast<std::size_t>(w) * h * k, 0.0);
  auto at = [&](int x, int y, int i) -> double& { return abundance[(static_cast<std::size_t>(y) * w + x) * k + i]; };

  // Pure patches along the top.
  const int patch = std::max(4, std::min(w / (2 * k + 1), h / 5));
  for (int i = 0; i < k; ++i) {
    const int x0 = patch / 2 + i * (w - patch) / std::max(1, k);
    const int y0 = h / 16;
    for (int y = y0; y < std::min(h, y0 + patch); ++y)
      for (int x = x0; x < std::min(w, x0 + patch); ++x) at(x, y, i) = bright;
  }
  // Smooth mixtures in the lower half: softly varying shares of every component.
  for (int y = h / 2; y < h - h / 16; ++y) {
    for (int x = w / 16; x < w - w / 16; ++x) {
      std::vector<double> share(static_cast<std::size_t>(k));
      double sum = 0;
      for (int i = 0; i < k; ++i) {
        const double phase = 2.0 * 3.141592653589793 * i / k;
        const double v = std::exp(1.6 * std::cos(6.0 * x / w + phase) * std::sin(4.0 * y / h + 0.5 * phase));
        share[static_cast<std::size_t>(i)] = v;
        sum += v;
      }
      const double level = bright * (0.55 + 0.35 * std::sin(3.0 * (x + y) / (w + h)));
      for (int i = 0; i < k; ++i) at(x, y, i) = level * share[static_cast<std::size_t>(i)] / sum;
    }
  }

  std::vector<unsigned char> cube(static_cast<std::size_t>(w) * h * c * 2);
  std::vector<unsigned char> truth(static_cast<std::size_t>(w) * h * k * 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t pixel = static_cast<std::size_t>(y) * w + x;
      for (int ch = 0; ch < c; ++ch) {
        double mean = background;
        for (int i = 0; i < k; ++i)
          mean += at(x, y, i) * spectra[static_cast<std::size_t>(i)][static_cast<std::size_t>(ch)];
        const double value = std::clamp(std::round(ShotNoise(mean, rng)), 0.0, 4095.0);
        PutLe16(cube, (pixel * c + static_cast<std::size_t>(ch)) * 2, static_cast<std::uint16_t>(value));
      }
      for (int i = 0; i < k; ++i)
        PutLe16(truth, (pixel * k + static_cast<std::size_t>(i)) * 2,
                static_cast<std::uint16_t>(std::lround(at(x, y, i))));
    }
  }
  std::vector<unsigned char> spectraBytes(static_cast<std::size_t>(c) * k * 8);
  for (int ch = 0; ch < c; ++ch)
    for (int i = 0; i < k; ++i)
      std::memcpy(&spectraBytes[(static_cast<std::size_t>(ch) * k + i) * 8],
                  &spectra[static_cast<std::size_t>(i)][static_cast<std::size_t>(ch)], 8);

  const std::string folder = options.folder;
  // A new folder is made, as the README's examples expect; a failure shows as the write's.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  if (!WriteFile(folder + "/cube.raw", cube.data(), cube.size()) ||
      !WriteFile(folder + "/truth_spectra.raw", spectraBytes.data(), spectraBytes.size()) ||
      !WriteFile(folder + "/truth_abundances.raw", truth.data(), truth.size())) {
    std::printf("could not write the sample into %s\n", folder.c_str());
    return 1;
  }
  std::printf("sample cube %d x %d pixels, %d channels, %d components written to %s\n", w, h, c, k, folder.c_str());
  return 0;
}
