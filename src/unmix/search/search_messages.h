#pragma once

#include <string>

namespace unmix {

// Lines the endmember search prints when it cannot go on. Each says what
// could not be done; the search then returns -1 and leaves the tables as
// they are (zero after the driver's fill).
constexpr char kSearchOutOfMemory[] = "not enough memory for the endmember search: no component spectra found\n";
constexpr char kNoBrightSample[] =
    "no sampled pixel is brighter than the brightness threshold: the bands cannot be chosen and no component "
    "spectra are found\n";
constexpr char kNoPartitionScores[] =
    "no band partition separates the bright samples (every candidate scores 0): no component spectra found\n";
constexpr char kNoDirectionSample[] =
    "no sampled pixel is both brighter than the ignore threshold and unsaturated: no region can be placed and no "
    "component spectra are found\n";

std::string TooFewChannelsForBandsMessage(int channels, int components);
std::string TooFewBandSamplesMessage(long long kept, int components);
std::string BadPresetBandsMessage(int channels, int components);
std::string NoNearSampleMessage(int component);
std::string RegionCutMessage(int component);
std::string BlackRegionMessage(int component);

}  // namespace unmix
