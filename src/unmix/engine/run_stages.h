#pragma once

#include <memory>
#include <string_view>

#include "unmix/core/messages.h"
#include "unmix/core/plane_set.h"
#include "unmix/core/unmix_params.h"
#include "unmix/search/bright_samples.h"
#include "unmix/search/search_frame.h"

namespace platform {
class FileSystem;
}

namespace unmix {

// The steps of a run between its files: reading the cube into planes, the
// filters, the estimate and the search. The command-line run and the
// library take the same steps in the same order; each prints its own lines.

// The bright-sample sums taken while the cube was read. They go with the
// values they were taken from: the step that changes the values drops them.
using ReadSums = std::unique_ptr<const GridBrightness>;

// Reads the cube `input` into fresh image planes, with the bright-sample
// sums of the search taken on the way into `sums` when it is given. Returns
// 0 or -1.
[[nodiscard]] int ReadChannels(platform::FileSystem& files, std::wstring_view input, const UnmixParams& params,
                               PlaneSet& channels, ReadSums* sums, MessageSink& messages);

// The filters the options ask for, spatial (in place) before spectral (into
// new planes that replace the channels); either drops the sums. Returns 0
// or -1.
[[nodiscard]] int ApplyFilters(const UnmixParams& params, PlaneSet& channels, ReadSums& sums, MessageSink& messages);

// The estimate held to the counts a search can take.
int EstimatedComponents(const UnmixParams& params, const PlaneSet& channels, const ReadSums& sums,
                        MessageSink& messages);

// The search for params.components components (2 to 4): their targets into
// `found`. Returns 1, or -1 when the search found none (or there is no search
// for that count), after the line on why.
int FindTargets(const UnmixParams& params, const PlaneSet& channels, const GridBrightness* readSums,
                SearchTargets& found, MessageSink& messages);

// Places `regions` around the targets (with the sizes and margin of
// `params`), releases the samples, overwrites the spectra table with the
// regions' spectra and runs the abundance stage into `abundances` (which
// orders the regions too). Returns the abundance stage's result.
int SolveAtTargets(const UnmixParams& params, const PlaneSet& channels, SearchTargets found, PureRegions& regions,
                   PlaneSet& spectra, PlaneSet& abundances, MessageSink& messages);

// What a run's search and abundance stage leave: the component count and
// the tables, spectra (channels x K) and abundance planes (K of the image),
// and the regions the spectra were taken from (zero when none were placed).
struct SearchResult {
  int components = 0;
  PureRegions regions;
  PlaneSet spectra;
  PlaneSet abundances;
};

// The components a run searches for: params.components, or the estimate
// (held to 2 ... 4) when that is below 2.
int ComponentsToSearch(const UnmixParams& params, const PlaneSet& channels, const ReadSums& sums,
                       MessageSink& messages);

// Searches for `components` components of the run of `params`, into
// `result`; the search ends with the method of params.method and the
// ordering by peak, and the tables are left zero when it finds nothing.
// Returns -1 only when the tables cannot be had.
[[nodiscard]] int SearchComponents(const UnmixParams& params, int components, const PlaneSet& channels,
                                   const ReadSums& sums, SearchResult& result, MessageSink& messages);

// Every step of a run between its files, in their order: the cube `input` of
// `files` read into planes with the search's sums, the filters, the count,
// the search and the abundance stage, into `result`. Returns 0, or -1 when a
// step could not go on (after its line) or a stage was refused memory (the
// sink marked: the tables are no finding and go nowhere).
[[nodiscard]] int RunBetweenFiles(platform::FileSystem& files, std::wstring_view input, const UnmixParams& params,
                                  MessageSink& messages, SearchResult& result);

}  // namespace unmix
