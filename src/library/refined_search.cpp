// The refined search of the library: the engine's steps (engine/refined_search)
// on the caller's cube, the fixed search a whole run's, the results converted.
#include <utility>

#include "tolvaran/tolvaran.h"
#include "unmix/engine/refined_search.h"

namespace tolvaran {

RefinedResult FindRefinedSpectra(const CubeView& cube, const Options& options, const RefineOptions& refine) {
  unmix::RefinedSearchAsk ask;
  ask.components = options.components;
  ask.maxGrey = options.maxGrey;
  ask.threshold = options.threshold;
  ask.autoThreshold = refine.autoThreshold;
  ask.autoComponents = refine.autoComponents;
  ask.maxComponents = refine.maxComponents;
  ask.refine = refine.refine;
  const unmix::FixedSearch fixedSearch = [&](int components, double threshold) {
    Options fixed = options;
    fixed.components = components;
    fixed.threshold = threshold;
    RunResult run = FindSpectra(cube, fixed);
    unmix::FixedSearchFound found;
    found.outOfMemory = run.outcome == Outcome::kOutOfMemory;
    found.found = run.outcome == Outcome::kDone && run.status == 0;
    found.spectra = std::move(run.spectra);
    found.messages = std::move(run.messages);
    return found;
  };
  unmix::RefinedSearchOutcome outcome =
      unmix::RunRefinedSearch(cube.values, cube.height, cube.width, cube.channels, ask, fixedSearch);

  RefinedResult result;
  result.status = outcome.status;
  result.outcome = outcome.outOfMemory ? Outcome::kOutOfMemory : (outcome.refused ? Outcome::kRefused : Outcome::kDone);
  result.components = outcome.components;
  result.spectra = std::move(outcome.spectra);
  result.fixedSpectra = std::move(outcome.fixedSpectra);
  unmix::RefinedSearchDiagnostics& from = outcome.diagnostics;
  RefineDiagnostics& d = result.diagnostics;
  d.threshold = from.threshold;
  d.residualToNoise = from.residualToNoise;
  d.negativeFraction = from.negativeFraction;
  d.fixedFound = from.fixedFound;
  d.anglesToFixed = std::move(from.anglesToFixed);
  d.residualByCount = std::move(from.residualByCount);
  d.iterations = from.iterations;
  d.summary = std::move(from.summary);
  result.messages = std::move(outcome.messages);
  return result;
}

}  // namespace tolvaran
