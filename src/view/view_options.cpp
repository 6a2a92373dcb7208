#include "view/view_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "unmix/core/unmix_params.h"

namespace view {

const char kHelpText[] =
    "tolvaran-view <options> --out <folder>\n"
    "Turns the raw files of a Tolvaran run into pictures and image stacks.\n"
    "\n"
    "Sizes (the same options and defaults as Tolvaran):\n"
    "  -x <pixels>   pixels per line (512)\n"
    "  -y <lines>    lines per image (512)\n"
    "  -c <count>    channels of the cube (32)\n"
    "  -n <count>    components (2), at most 64; below 2 takes the count from the abundance or spectra file size\n"
    "  -m <grey>     maximal grey value of the cube (4096)\n"
    "Files (each may be left out; what needs a missing file is skipped):\n"
    "  --cube <file>         the cube Tolvaran read\n"
    "  --abundances <file>   the abundance file Tolvaran wrote\n"
    "  --spectra <file>      the spectra file Tolvaran wrote (-s)\n"
    "  --truth <file>        true spectra in the spectra file format, drawn dashed in the plot\n"
    "  --wavelengths <first> <last>   wavelengths in nm of the first and the last channel (within +-1e9)\n"
    "  --wavelengths <first>:<step>   the same given as the first channel's wavelength and the step\n"
    "                        from channel to channel, as the Python package takes them\n"
    "  --pixel-size <size>   the side of a pixel, as 0.2um, 200nm or 0.0002mm (um when no unit is given):\n"
    "                        composite, component, residual and mask pictures then get a scale bar\n"
    "  --out <folder>        where the pictures go (created if missing)\n"
    "  --help                this text\n"
    "\n"
    "Writes into the folder: composite.png, component-<k>.png (grey, with a colour bar of its\n"
    "abundance values), spectra.svg, spectra.png, residual.png, mask.png, cube.tif (16-bit, one page\n"
    "per channel), abundances.tif (32-bit float, one page per component) and abundances-16bit.tif\n"
    "(the stored values). With --spectra the legends name each component by its spectrum's peak:\n"
    "its wavelength with --wavelengths, else its channel (from 1, as the pages of cube.tif). The mask\n"
    "shows the pixels dark by Tolvaran's test (measured from 0), those dark over the cube's own dark\n"
    "level (which a detector offset raises, and which the caption states) and the saturated ones.\n"
    "Files whose size does not match the sizes are refused, and so are sizes the memory cannot hold.\n"
    "Each file is written beside its place and put there only when complete: a failed write keeps\n"
    "any earlier file. Exit status 0, or 1 on failure.\n";

namespace {

// Leaves value alone on failure. Empty text is refused first because strtol would stop at its
// terminator and give 0. A number with a tail, as in 12px, leaves end at the p, and the comparison
// with INT_MIN and INT_MAX matters where long is wider than int.
bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// A number, and what follows it in `rest` (nothing allowed when null).
bool ParseReal(const std::string& text, double& value, std::string* rest = nullptr) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || !std::isfinite(parsed)) return false;
  if (rest != nullptr) *rest = end;
  else if (*end != '\0') return false;
  value = parsed;
  return true;
}

// "0.2um", "200 nm", "0.2": micrometres.
bool ParsePixelSize(const std::string& text, double& micrometres) {
  double value = 0.0;
  std::string unit;
  if (!ParseReal(text, value, &unit)) return false;
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  double factor = 0.0;
  if (unit.empty() || unit == "um" || unit == "\xc2\xb5m" || unit == "\xce\xbcm" || unit == "micron") factor = 1.0;
  else if (unit == "nm") factor = 1e-3;
  else if (unit == "mm") factor = 1e3;
  else return false;
  const double size = value * factor;
  if (!(size > 0.0) || size > kLargestPixelSize) return false;
  micrometres = size;
  return true;
}

int* SizeField(ViewOptions& options, char letter) {
  switch (letter) {
    case 'x': return &options.width;
    case 'y': return &options.height;
    case 'c': return &options.channels;
    case 'n': return &options.components;
    case 'm': return &options.maxGrey;
    default: return nullptr;
  }
}

std::string* FileField(ViewOptions& options, const std::string& name) {
  if (name == "--cube") return &options.cubeFile;
  if (name == "--abundances") return &options.abundanceFile;
  if (name == "--spectra") return &options.spectraFile;
  if (name == "--truth") return &options.truthFile;
  if (name == "--out") return &options.outFolder;
  return nullptr;
}

}  // namespace

ViewOptions DefaultViewOptions() {
  unmix::UnmixParams params;
  unmix::SetDefaults(params);
  ViewOptions options;
  options.width = params.width;
  options.height = params.height;
  options.channels = params.channels;
  options.components = params.components;
  options.maxGrey = params.maxGrey;
  return options;
}

int ParseViewOptions(const std::vector<std::string>& args, ViewOptions& options, std::string& error) {
  const std::size_t count = args.size();
  bool stepForm = false;
  double wavelengthStep = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (std::string* file = FileField(options, arg)) {
      if (i + 1 >= count || args[i + 1].empty()) {
        error = arg + " needs a file name\n";
        return -1;
      }
      *file = args[++i];
      continue;
    }
    if (arg == "--pixel-size") {
      if (i + 1 >= count || !ParsePixelSize(args[i + 1], options.pixelSize)) {
        error = "--pixel-size needs a positive length of at most 1 m, such as 0.2um, 200nm or 0.0002mm\n";
        return -1;
      }
      ++i;
      continue;
    }
    if (arg == "--wavelengths" && i + 1 < count && args[i + 1].find(':') != std::string::npos) {
      const std::string& text = args[i + 1];
      const std::size_t colon = text.find(':');
      if (!ParseReal(text.substr(0, colon), options.firstWavelength) ||
          !ParseReal(text.substr(colon + 1), wavelengthStep)) {
        error = "--wavelengths needs FIRST:STEP, two numbers: the first channel's wavelength and the step\n";
        return -1;
      }
      if (std::fabs(options.firstWavelength) > kLargestWavelength || std::fabs(wavelengthStep) > kLargestWavelength) {
        error = "--wavelengths needs a first wavelength and a step between -1e9 and 1e9 nm\n";
        return -1;
      }
      if (wavelengthStep == 0.0) {
        error = "--wavelengths needs a step other than 0\n";
        return -1;
      }
      options.hasWavelengths = true;
      stepForm = true;
      ++i;
      continue;
    }
    if (arg == "--wavelengths") {
      if (i + 2 >= count || !ParseReal(args[i + 1], options.firstWavelength) ||
          !ParseReal(args[i + 2], options.lastWavelength)) {
        error = "--wavelengths needs two numbers: the wavelengths of the first and the last channel\n";
        return -1;
      }
      // Beyond that the spacing of the channels would overflow.
      if (std::fabs(options.firstWavelength) > kLargestWavelength ||
          std::fabs(options.lastWavelength) > kLargestWavelength) {
        error = "--wavelengths needs two wavelengths between -1e9 and 1e9 nm\n";
        return -1;
      }
      if (options.firstWavelength == options.lastWavelength) {
        error = "--wavelengths needs two different wavelengths\n";
        return -1;
      }
      options.hasWavelengths = true;
      stepForm = false;
      i += 2;
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      int* field = SizeField(options, arg[1]);
      if (field == nullptr) {
        error = "unknown option " + arg + " (see --help)\n";
        return -1;
      }
      std::string value = arg.substr(2);
      if (value.empty() && i + 1 < count) value = args[++i];
      if (!ParseInt(value, *field)) {
        error = std::string("could not read a whole number for -") + arg[1] + ": \"" + value + "\"\n";
        return -1;
      }
      continue;
    }
    error = "unknown argument " + arg + " (see --help)\n";
    return -1;
  }
  if (options.help) return 0;
  if (options.width < 1 || options.height < 1 || options.channels < 1 || options.maxGrey < 1) {
    error = "-x, -y, -c and -m must be at least 1\n";
    return -1;
  }
  if (stepForm) {
    // The channel count may come after the wavelengths.
    options.lastWavelength = options.firstWavelength + wavelengthStep * (options.channels - 1);
    if (std::fabs(options.lastWavelength) > kLargestWavelength) {
      error = "--wavelengths: the last channel's wavelength would be beyond 1e9 nm\n";
      return -1;
    }
  }
  if (options.components > kMaxViewComponents) {
    error = "-n must be at most " + std::to_string(kMaxViewComponents) + ", the most components the pictures show\n";
    return -1;
  }
  if (options.outFolder.empty()) {
    error = "no output folder: give --out <folder>\n";
    return -1;
  }
  if (options.cubeFile.empty() && options.abundanceFile.empty() && options.spectraFile.empty() &&
      options.truthFile.empty()) {
    error = "nothing to show: give at least one of --cube, --abundances, --spectra, --truth\n";
    return -1;
  }
  return 0;
}

double ChannelWavelength(const ViewOptions& options, int channel, int channels) {
  if (channels == 1) return options.firstWavelength;
  return options.firstWavelength + (options.lastWavelength - options.firstWavelength) * channel / (channels - 1);
}

}  // namespace view
