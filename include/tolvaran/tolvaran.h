#pragma once

// The unmixing engine as a library: the blind search, the abundance methods
// and whole runs on a cube held in memory. Every result, messages included,
// has the same bits as a Tolvaran run on the same cube with the same options;
// the command-line program is one caller of these functions.
//
// Calls may come from any thread and run side by side, each with its own
// messages and the bits it gives alone; a run uses the machine's cores as
// Tolvaran does while no other run holds them. No function throws for
// anything about the data: a refusal is a status of -1 with the line Tolvaran
// would print. Only memory for the results themselves can throw
// std::bad_alloc.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvaran {

// A cube in the raw input file's layout: `height` lines of `width` pixels,
// each pixel its `channels` values, channel fastest. Values are used as they
// are (65535 is 65535.0). The memory is only read, and only during the call.
struct CubeView {
  const std::uint16_t* values = nullptr;
  std::int64_t height = 0;
  std::int64_t width = 0;
  int channels = 0;
};

// Tolvaran's options, with its defaults: -n, -u, -m, -t, -g, -f.
struct Options {
  int components = 2;      // 2 ... 4; below 2 asks for the estimate
  int method = 6;          // 0 real-time, 1 least squares, 2 non-negative, 3 weighted; others leave zeros
  int maxGrey = 4096;      // the grey scale the search and the weights divide by
  double threshold = 0.1;  // the ignore threshold
  double gaussian = 0.0;   // Gaussian filter size; smoothing when above 0
  int spectralFilter = 1;  // spectral filter size; smoothing when above 2
  // The most pixels the fixed search samples (see SearchStep); 0: no bound,
  // Tolvaran's own grid of every second line and column.
  std::int64_t searchPixels = 0;
};

// The step of the fixed search's sample grid for an image of these sizes:
// Tolvaran's 2, or, when that grid would hold more than searchPixels (above 0)
// pixels, the smallest step whose grid holds at most that many. The samples
// are then one pixel of every step x step block, its top left one: a choice
// that depends on the image's sizes alone, so every run in one process or in
// pieces given the same bound searches the same samples and gives the same
// bits.
int SearchStep(std::int64_t height, std::int64_t width, std::int64_t searchPixels);

// How a call ended, beside Tolvaran's status.
enum class Outcome {
  kDone,          // the run went through (its status may still be -1, as Tolvaran's)
  kRefused,       // an argument or size no run can take; `messages` says which
  kOutOfMemory,   // memory ran out; nothing is returned
  kInternalError  // a fault of the engine's; `messages` ends with Tolvaran's line for it
};

// What a whole run leaves. When the run ends with -1 before its files would
// be written (sizes refused, memory), `spectra` and `abundances` are empty.
struct RunResult {
  int status = 0;  // Tolvaran's exit status: 0 or -1
  Outcome outcome = Outcome::kDone;
  int components = 0;                     // K, the estimate's when one was asked for
  std::vector<double> spectra;            // channels x K: the spectra file's values, row by row
  std::vector<std::uint16_t> abundances;  // height x width x K: the output file's values
  std::string messages;                   // Tolvaran's standard output
};

// A whole run: filters, estimate, search, the method, the ordering by peak,
// and the conversion of the abundances to 16 bits.
RunResult Unmix(const CubeView& cube, const Options& options);

// The spectra of a whole run alone (the search, the ordering by peak), without
// solving the abundances: the spectra file of a run whose method succeeds.
// `options.method` is not used. `abundances` is left empty.
RunResult FindSpectra(const CubeView& cube, const Options& options);

// Abundances for known spectra, before any 16-bit conversion.
struct SolveResult {
  int status = 0;
  Outcome outcome = Outcome::kDone;
  std::vector<double> abundances;  // height x width x K, component fastest
  std::string messages;
};

// Solves every pixel of `cube` (after the filters of `options`) for the K
// spectra in `spectra` (channels x K, row by row, the spectra file's layout)
// by `options.method`; `options.components` and `options.threshold` are not
// used. The spectra are not reordered; each is solved for scaled to a peak
// (largest value) of 1 and its abundances scaled back, so the abundances are
// those of the spectra as given, whatever their scale, and spectra with a peak
// of 1 give the methods' own bits. A method outside 0 ... 3 leaves zeros.
// Refused with status -1 and the reason: K outside 2 ... 8, more spectra than
// channels, a count of values other than channels x K, a value that is not
// finite, a spectrum without a value above 0, spectra that are linearly
// dependent. K 5 ... 8 takes the least-squares or the non-negative method
// (others are refused), solved exactly per pixel.
SolveResult Solve(const CubeView& cube, const std::vector<double>& spectra, int components, const Options& options);

// The refined blind search. Tolvaran's own search stays as it is; this one
// starts from it and improves its spectra on the whole cube. See
// FindRefinedSpectra.
struct RefineOptions {
  bool autoThreshold = false;   // choose the ignore threshold from the cube (else options.threshold)
  bool autoComponents = false;  // choose the count from 2 to maxComponents (else options.components, 2 ... 8)
  int maxComponents = 4;        // the largest count "auto" tries: 2 ... 8 (above 4 without the fixed start)
  bool refine = true;           // improve the fixed search's spectra (else return them as they are)
};

// How well the spectra explain the cube: written for every run.
struct RefineDiagnostics {
  double threshold = 0.0;        // the ignore threshold the fixed search ran with
  double residualToNoise = 0.0;  // the non-negative fit's residual per free value over the noise level (~1: only noise)
  double negativeFraction =
      0.0;                  // of the pixels above the noise, those whose unconstrained solution has a negative part
  bool fixedFound = false;  // the fixed search found usable spectra (the refinement started from them)
  std::vector<double>
      anglesToFixed;  // K: degrees between the fixed search's and the returned spectra; empty without them
  std::vector<double>
      residualByCount;  // the best fit's residual over the noise for each count tried, 2 first (auto only)
  int iterations = 0;   // alternations the refinement ran
  std::string summary;  // all of it in one line
};

struct RefinedResult {
  int status = 0;  // 0, or -1 when no spectra were found (`messages` says why)
  Outcome outcome = Outcome::kDone;
  int components = 0;                // K
  std::vector<double> spectra;       // channels x K, row by row, each with a peak of 1, ordered by peak channel
  std::vector<double> fixedSpectra;  // the fixed search's, the same layout and column order; empty when it found none
  RefineDiagnostics diagnostics;
  std::string messages;  // the fixed search's output, then any refusal
};

// Spectra by the fixed search (with options.threshold, or one chosen from the
// cube), refined unless refine is false; diagnostics in every case. The
// search runs on the cube after the filters of `options`; the count, the
// threshold and the refinement look at the cube as given. The same cube and
// options give the same bits on every run.
RefinedResult FindRefinedSpectra(const CubeView& cube, const Options& options, const RefineOptions& refine);

// The library's version, the same as the program's.
std::string Version();

}  // namespace tolvaran
