/*
 * Builds the message lines of the endmember search that carry run-time numbers; the functions only
 * format and return a newline-terminated string, so checking the condition and printing are left
 * to the caller.
 */
#include "unmix/search/search_messages.h"

#include "unmix/core/messages.h"

namespace unmix {

// The minimum is worked out here from the component count: 3 components ask for 3 * 3 + 1 = 10
// channels, so a caller's test must use the same formula.
std::string TooFewChannelsForBandsMessage(int channels, int components) {
  return CountOf(channels, "channel") + (channels == 1 ? " is" : " are") + " too few to find " + std::to_string(components) +
         " components: their bands need at least " + std::to_string(3 * components + 1) +
         " channels; no component spectra found\n";
}

std::string TooFewBandSamplesMessage(long long kept, int components) {
  return "only " + CountOf(kept, "bright sample") + (kept == 1 ? " enters" : " enter") + " the band search, fewer than the " +
         std::to_string(components) + " bands: no component spectra found\n";
}

std::string BadPresetBandsMessage(int channels, int components) {
  return "the preset band boundaries do not divide " + std::to_string(channels) + " channels into " +
         std::to_string(components) + " ascending bands: no component spectra found\n";
}

// The number is printed as passed, with no offset, so the caller settles whether components count
// from 0 or 1.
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

}  // namespace unmix
