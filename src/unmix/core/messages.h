#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
class Console;
}

namespace unmix {

struct UnmixParams;

// Every text a run prints, in one place for the code and the tests. Every
// message goes to the run's MessageSink, in the order the run produces it;
// each line ends with a line feed.

// --- The run and its files ---

// Memory ran out after the run began: it ends with this line and -1, and
// writes nothing, so an earlier file of the output's name stays as it was.
constexpr char kOutOfMemoryForRun[] = "not enough memory to complete the run\n";
// Any other exception out of a stage or a library: a fault of ours, but the
// run still ends with a line and -1 rather than an abort.
constexpr char kInternalError[] = "the run stopped on an unexpected internal error\n";

// The refusals before any work, for sizes no run can take.
std::string ImageSizeMessage(int width, int height, int channels);
std::string MaxGreyMessage(int maxGrey);
std::string TooFewChannelsMessage(int channels, int components, int needed);
std::string MemoryPastCountingMessage(const UnmixParams& params, int components);
std::string MemoryNeededMessage(const UnmixParams& params, int components, std::uint64_t neededMiB,
                                std::uint64_t availableMiB);
// The cube's planes could not be had.
std::string ImageOutOfMemoryMessage(const UnmixParams& params);

// File names are shown as UTF-8.
std::string SameAsInputMessage(std::wstring_view written, std::wstring_view input);
std::string SpectraAsOutputMessage(std::wstring_view spectra, std::wstring_view output);
std::string InputOpenMessage(std::wstring_view name);
std::string InputShortMessage(std::wstring_view name, const UnmixParams& params);
std::string InputReadMessage(std::wstring_view name);
std::string InputOutOfMemoryMessage(std::wstring_view name);
std::string OutputOpenMessage(std::wstring_view name);
std::string OutputWriteMessage(std::wstring_view name);
std::string OutputOutOfMemoryMessage(std::wstring_view name);

// --- The searches ---
// Each says what could not be done; the search then returns -1 and leaves
// the tables as they are (zero after the driver's fill).

constexpr char kSearchOutOfMemory[] = "not enough memory for the endmember search: no component spectra found\n";
// No grid pixel bright enough for the band partition.
constexpr char kNoBrightSampleForBands[] =
    "no sampled pixel is brighter than the brightness threshold: the bands cannot be chosen and no component "
    "spectra are found\n";
// No grid pixel bright enough to estimate the number of components from.
constexpr char kNoBrightSampleForEstimate[] =
    "no sampled pixel is brighter than the brightness threshold: the number of components cannot be estimated and "
    "2 are assumed\n";
constexpr char kNoPartitionScores[] =
    "no band partition separates the bright samples (every candidate scores 0): no component spectra found\n";
constexpr char kNoDirectionSample[] =
    "no sampled pixel is both brighter than the ignore threshold and unsaturated: no region can be placed and no "
    "component spectra are found\n";
constexpr char kThreeTooFewSamples[] =
    "fewer than 100 sampled pixels are both brighter than the ignore threshold and unsaturated: the "
    "three-component search finds no component spectra\n";
constexpr char kThreeNoTriangle[] =
    "no triangle on three hull corners holds a sampled pixel (the samples lie on one line): no component spectra "
    "found\n";
constexpr char kFourNoTetrahedron[] =
    "no tetrahedron on four hull corners has a positive volume (the samples lie in one plane or on one line): no "
    "component spectra found\n";

std::string TooFewChannelsForBandsMessage(int channels, int components);
std::string TooFewBandSamplesMessage(long long kept, int components);
std::string BadPresetBandsMessage(int channels, int components);
std::string TooManyBrightSamplesMessage(long long count);
std::string NoNearSampleMessage(int component);
std::string RegionCutMessage(int component);
std::string BlackRegionMessage(int component);

// --- The hull of the projected samples ---

constexpr char kHullCollinear[] = "All the vertices are collinear\n";
constexpr char kHullCoplanar[] = "All the vertices are coplanar\n";

// --- The abundance methods ---

// A method could not obtain its working matrices; it leaves the planes as
// they are and fails.
constexpr char kSolverMemoryError[] = "Abundance method: not enough memory for the working matrices.\n";
// The real-time method needs blocks of at least one pixel.
constexpr char kBlockSizeError[] = "Real-time method: block size below 1, abundances left at zero.\n";
constexpr char kLuErrorY[] = "L-U Decomposition Error (sol_Y).\n";
constexpr char kLuErrorX[] = "L-U Decomposition Error (sol_X).\n";

// --- Known spectra (a solve) ---

std::string SpectraCountMessage(int components);
std::string SpectraSizeMessage(std::size_t values, int channels, int components);
std::string MoreSpectraThanChannelsMessage(int components, int channels);
std::string SpectrumNotFiniteMessage(int spectrum);
std::string SpectrumZeroMessage(int spectrum);
std::string SpectrumNotPositiveMessage(int spectrum);
constexpr char kSpectraDependent[] = "the spectra are linearly dependent: no method can tell their components apart\n";

// --- The printing path ---

// A count with its noun, singular for exactly one: "1 channel", "2 channels".
std::string CountOf(long long count, std::string_view noun);

// The messages of one run: its console, written in the order the run
// prints, and whether memory ran out. Each run has its own, passed down to
// every stage that prints, so runs on several threads of one process print
// and fail apart. A run's stages print only from the thread the run was
// started on (the bodies of parallel passes keep their lines in a
// MessageLog per chunk, printed after the pass in chunk order), so the sink
// needs no lock.
class MessageSink {
 public:
  explicit MessageSink(platform::Console& console) : console_(console) {}
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  // Writes UTF-8 text.
  void Print(std::string_view text);
  // Prints `text`, a stage's line on where memory ran out, and marks the run
  // as failed for want of memory: a stage that goes on without the tables it
  // was refused leaves zeros that are no finding about the data, so the run
  // must not hand them on.
  void PrintOutOfMemory(std::string_view text);
  [[nodiscard]] bool RanOut() const { return ranOut_; }

 private:
  platform::Console& console_;
  bool ranOut_ = false;
};

}  // namespace unmix
