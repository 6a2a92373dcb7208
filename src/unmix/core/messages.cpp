#include "unmix/core/messages.h"

#include "platform/console.h"
#include "platform/wide_text.h"
#include "unmix/core/unmix_params.h"

namespace unmix {
namespace {
std::string WithName(const char* before, std::wstring_view name, const char* after) {
  return std::string(before) + platform::NarrowToUtf8(name) + after;
}

// A fragment without a line feed, such as "512 x 512 pixels, 32 channels and 2 components". The
// component count comes from the argument, not from params.components.
std::string Sizes(const UnmixParams& params, int components) {
  return std::to_string(params.width) + " x " + std::to_string(params.height) + " pixels, " +
         CountOf(params.channels, "channel") + " and " + std::to_string(components) + " components";
}
}  // namespace

std::string ImageSizeMessage(int width, int height, int channels) {
  return "the image size must be positive: width " + std::to_string(width) + ", height " + std::to_string(height) +
         ", channels " + std::to_string(channels) + "\n";
}

std::string MaxGreyMessage(int maxGrey) {
  return "the maximal grey value must be positive, not " + std::to_string(maxGrey) + "\n";
}

std::string TooFewChannelsMessage(int channels, int components, int needed) {
  return CountOf(channels, "channel") + (channels == 1 ? " is" : " are") + " too few to find " +
         std::to_string(components) + " components: their bands need at least " + std::to_string(needed) +
         " channels\n";
}

std::string MemoryPastCountingMessage(const UnmixParams& params, int components) {
  return "the run needs more memory than can be counted for " + Sizes(params, components) + "\n";
}

// Both figures must already be in MiB, as nothing is converted here.
std::string MemoryNeededMessage(const UnmixParams& params, int components, std::uint64_t neededMiB,
                                std::uint64_t availableMiB) {
  return "the run needs " + std::to_string(neededMiB) + " MiB of memory for " + Sizes(params, components) +
         ", but only " + std::to_string(availableMiB) + " MiB are available\n";
}

std::string ImageOutOfMemoryMessage(const UnmixParams& params) {
  return "not enough memory for an image of " + std::to_string(params.width) + " x " + std::to_string(params.height) +
         " pixels and " + CountOf(params.channels, "channel") + "\n";
}

std::string SameAsInputMessage(std::wstring_view written, std::wstring_view input) {
  return WithName("output file ", written, " is the input file ") + platform::NarrowToUtf8(input) +
         "; choose another name\n";
}

std::string SpectraAsOutputMessage(std::wstring_view spectra, std::wstring_view output) {
  return WithName("spectra file ", spectra, " is the output file ") + platform::NarrowToUtf8(output) +
         "; choose another name\n";
}

std::string InputOpenMessage(std::wstring_view name) { return WithName("input file ", name, " could not be opened\n"); }

// The empty third argument lets WithName supply only the opening; the sizes follow as further
// strings.
std::string InputShortMessage(std::wstring_view name, const UnmixParams& params) {
  return WithName("input file ", name, "") + " is shorter than " + std::to_string(params.width) + " x " +
         std::to_string(params.height) + " pixels of " + CountOf(params.channels, "channel") + "\n";
}

std::string InputReadMessage(std::wstring_view name) { return WithName("input file ", name, " could not be read\n"); }

std::string InputOutOfMemoryMessage(std::wstring_view name) {
  return WithName("not enough memory to read input file ", name, "\n");
}

std::string OutputOpenMessage(std::wstring_view name) {
  return WithName("output file ", name, " could not be opened\n");
}

// The text promises that an earlier file survives, so use it only where the writer keeps that
// promise.
std::string OutputWriteMessage(std::wstring_view name) {
  return WithName("output file ", name,
                  " could not be written completely; any earlier file of that name is unchanged\n");
}

std::string OutputOutOfMemoryMessage(std::wstring_view name) {
  return WithName("not enough memory to write output file ", name, "\n");
}

std::string TooManyBrightSamplesMessage(long long count) {
  return std::to_string(count) +
         " bright samples are too many to estimate the number of components from; 2 are assumed\n";
}

// Each component needs three channels, plus one over: 3 components need 3 * 3 + 1 = 10, and 4 need
// 13.
std::string TooFewChannelsForBandsMessage(int channels, int components) {
  return CountOf(channels, "channel") + (channels == 1 ? " is" : " are") + " too few to find " +
         std::to_string(components) + " components: their bands need at least " + std::to_string(3 * components + 1) +
         " channels; no component spectra found\n";
}

std::string TooFewBandSamplesMessage(long long kept, int components) {
  return "only " + CountOf(kept, "bright sample") + (kept == 1 ? " enters" : " enter") +
         " the band search, fewer than the " + std::to_string(components) + " bands: no component spectra found\n";
}

std::string BadPresetBandsMessage(int channels, int components) {
  return "the preset band boundaries do not divide " + std::to_string(channels) + " channels into " +
         std::to_string(components) + " ascending bands: no component spectra found\n";
}

// The component number is printed as passed, with no offset added, here and in the two messages
// below.
std::string NoNearSampleMessage(int component) {
  return "no sample lies near the target of component " + std::to_string(component) +
         ": its region is placed at the image corner\n";
}

std::string RegionCutMessage(int component) {
  return "the image is too small for the region of component " + std::to_string(component) +
         ": the region is cut to the image\n";
}

std::string BlackRegionMessage(int component) {
  return "the region of component " + std::to_string(component) +
         " is black: its spectrum stays 0 and cannot be scaled to a peak of 1\n";
}

std::string SpectraCountMessage(int components) {
  return "the number of spectra must be 2 to " + std::to_string(kWideLargest) + ", not " + std::to_string(components) +
         "\n";
}

std::string SpectraSizeMessage(std::size_t values, int channels, int components) {
  if (components > 0 && values % static_cast<std::size_t>(components) == 0)
    return "the spectra have " +
           CountOf(static_cast<long long>(values / static_cast<std::size_t>(components)), "channel") + ", the cube " +
           std::to_string(channels) + "\n";
  return "the spectra hold " + std::to_string(values) + " values, not " + CountOf(channels, "channel") + " x " +
         std::to_string(components) + "\n";
}

std::string MoreSpectraThanChannelsMessage(int components, int channels) {
  return std::to_string(components) + " spectra cannot be told apart in " + CountOf(channels, "channel") +
         ": give at most " + std::to_string(channels) + "\n";
}

std::string SpectrumNotFiniteMessage(int spectrum) {
  return "spectrum " + std::to_string(spectrum) + " holds a value that is not finite\n";
}

std::string SpectrumZeroMessage(int spectrum) { return "spectrum " + std::to_string(spectrum) + " is all zeros\n"; }

std::string SpectrumNotPositiveMessage(int spectrum) {
  return "spectrum " + std::to_string(spectrum) + " has no value above 0: it has no peak to be scaled to\n";
}

// Only an "s" is ever added, so the noun must form its plural that way. Zero takes the plural: "0
// channels".
std::string CountOf(long long count, std::string_view noun) {
  std::string text = std::to_string(count) + " ";
  text += noun;
  if (count != 1) text += "s";
  return text;
}

void MessageSink::Print(std::string_view text) { console_.Write(text); }

void MessageSink::PrintOutOfMemory(std::string_view text) {
  ranOut_ = true;
  Print(text);
}

}  // namespace unmix
