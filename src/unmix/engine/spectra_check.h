#pragma once

#include <span>
#include <string>
#include <vector>

namespace unmix {

// Why `spectra` (a table of `components` columns, row by row, one row per
// channel) cannot be solved for on a cube of `channels` channels, as one
// message line; empty when it can. Every caller with known spectra asks this
// one question, so each refuses with the same words.
std::string SpectraRefusal(std::span<const double> spectra, int channels, int components);

// Each spectrum's largest value: positive for spectra SpectraRefusal takes.
std::vector<double> SpectrumPeaks(std::span<const double> spectra, int components);

}  // namespace unmix
