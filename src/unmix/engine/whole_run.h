#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/files.h"
#include "unmix/core/messages.h"
#include "unmix/core/unmix_params.h"
#include "unmix/engine/run_end.h"

namespace unmix {

// Whole runs on a caller's cube, the same steps in the same order as the
// program's run, so their results and lines are the program's to the bit.
// `params` is the record the command line would leave for the same options
// and sizes. Every line goes to `messages`; a refusal prints its line and
// ends the run kRefused.

// The files of a whole run: the spectra always, the abundances when given.
struct WholeRunFiles {
  platform::OutputFile* spectra = nullptr;
  platform::OutputFile* abundances = nullptr;
};

// The cube of `files` (its one input, read as the program reads a file,
// with `haveValues` false refused) through the size check, the filters, the
// estimate, the search, the method of params.method and the ordering by
// peak, then the spectra file and, when asked for, the abundance file in the
// program's bytes. Without an abundance file no method runs (zeros), and the
// ordering still does. `components` gets K.
RunEnd RunWhole(platform::FileSystem& files, const UnmixParams& params, bool haveValues, const WholeRunFiles& out,
                int& components, MessageSink& messages);

// Every pixel of the cube `values` (params' sizes, channel fastest; null
// refused), after the filters of params, solved for the K = `components`
// spectra (channels x K, row by row) by params.method alone: no ordering.
// `abundances` gets pixels x K, component fastest; `status` the method's, 0
// or -1.
RunEnd SolveWhole(const std::uint16_t* values, const UnmixParams& params, std::span<const double> spectra,
                  int components, std::vector<double>& abundances, int& status, MessageSink& messages);

}  // namespace unmix
