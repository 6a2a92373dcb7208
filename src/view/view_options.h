#pragma once

#include <string>
#include <vector>

namespace view {

// The most components a run shows (the palette repeats after seven; more
// than this is no longer a picture anyone reads).
constexpr int kMaxViewComponents = 64;
// Wavelengths in nm, in magnitude.
constexpr double kLargestWavelength = 1e9;
// Pixel sizes in micrometres, in magnitude (a metre a pixel is no microscope).
constexpr double kLargestPixelSize = 1e6;

// What one run of tolvaran-view is asked to do. The sizes mean what they
// mean to Tolvaran and start from Tolvaran's own defaults, so the same
// options describe the same files to both programs.
struct ViewOptions {
  int width;                    // -x
  int height;                   // -y
  int channels;                 // -c
  int components;               // -n; below 2 takes the count from the abundance or spectra file
  int maxGrey;                  // -m
  std::string cubeFile;         // --cube; empty: none
  std::string abundanceFile;    // --abundances
  std::string spectraFile;      // --spectra
  std::string truthFile;        // --truth; true spectra in the spectra file format
  std::string outFolder;        // --out
  bool hasWavelengths = false;  // --wavelengths FIRST LAST or FIRST:STEP, in nanometres
  double firstWavelength = 0.0;
  double lastWavelength = 0.0;  // for FIRST:STEP, FIRST + STEP x (channels - 1)
  double pixelSize = 0.0;       // --pixel-size, in micrometres; 0: none given, no scale bar
  bool help = false;            // --help: print kHelpText and nothing else
};

// Sizes from Tolvaran's defaults, no files, no folder.
ViewOptions DefaultViewOptions();

// Reads the arguments after the program name. Short options take their
// value attached (-x640) or as the next argument (-x 640), as Tolvaran's do.
// Returns 0, or -1 with a one-line `error` (ending in a line feed).
[[nodiscard]] int ParseViewOptions(const std::vector<std::string>& args, ViewOptions& options, std::string& error);

extern const char kHelpText[];

// Wavelength in nm of channel `channel` (0-based) of `channels`; only when
// options.hasWavelengths.
double ChannelWavelength(const ViewOptions& options, int channel, int channels);

}  // namespace view
