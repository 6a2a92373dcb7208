#include "unmix/search/band_candidates.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/search/band_scores.h"
#include "unmix/search/band_screen.h"

namespace unmix {
namespace {

constexpr int kLanes = TallSvd::kLanes;

// Runs a worker bounds at the least.
constexpr std::int64_t kGrainRuns = 16;

// Likelier to score best; the earlier first among equals, so that the choice
// does not depend on the pieces.
bool Likelier(const ScreenedCandidate& a, const ScreenedCandidate& b) {
  return a.likely > b.likely || (a.likely == b.likely && a.index < b.index);
}

// What one piece of runs keeps in the first pass.
struct ScreenPiece {
  std::vector<ScreenedCandidate> likeliest;  // at most kLanes, likeliest first
  std::vector<ScreenedCandidate> reaching;   // bound at least the threshold
  double threshold = -std::numeric_limits<double>::infinity();
};

// The first pass: each piece keeps its few likeliest candidates and every
// candidate whose bound reaches the best likely value so far; the pieces
// share that value after each run, so that few are kept.
std::vector<ScreenPiece> FirstPass(const BandScreen& screen, const std::vector<CandidateRun>& runs) {
  const auto runCount = static_cast<std::int64_t>(runs.size());
  std::vector<ScreenPiece> pieces(static_cast<std::size_t>(platform::PieceCount(runCount, kGrainRuns)));
  std::atomic<double> sharedThreshold{-std::numeric_limits<double>::infinity()};
  platform::ParallelPieces(runCount, kGrainRuns, [&](std::int64_t first, std::int64_t last, std::int64_t at) {
    ScreenPiece& piece = pieces[static_cast<std::size_t>(at)];
    for (std::int64_t r = first; r < last; ++r) {
      piece.threshold = std::max(piece.threshold, sharedThreshold.load());
      screen.BoundRun(runs[static_cast<std::size_t>(r)], [&](const BandPartition& candidate, std::int64_t index,
                                                             const BandScreen::Bound& bound) {
        const ScreenedCandidate entry{candidate, index, bound.upper, bound.likely};
        piece.threshold = std::max(piece.threshold, bound.likely);
        if (!(bound.upper < piece.threshold)) piece.reaching.push_back(entry);
        std::vector<ScreenedCandidate>& best = piece.likeliest;
        if (best.size() == kLanes && !Likelier(entry, best.back())) return;
        best.insert(std::upper_bound(best.begin(), best.end(), entry, Likelier), entry);
        if (best.size() > kLanes) best.pop_back();
      });
      for (double seen = sharedThreshold.load();
           piece.threshold > seen && !sharedThreshold.compare_exchange_weak(seen, piece.threshold);) {
      }
    }
    // What an earlier run kept below a later threshold.
    std::erase_if(piece.reaching, [&](const ScreenedCandidate& entry) { return entry.upper < piece.threshold; });
  });
  return pieces;
}

// The largest exact value of the pieces' likeliest kLanes candidates, 0 when
// there are none: the best of all is at least that, so a candidate whose
// bound is below it can never be chosen.
double ExactFloor(const KeptSamples& kept, int k, const std::vector<ScreenPiece>& pieces,
                  std::unique_ptr<TallSvd>& decomposer) {
  std::vector<ScreenedCandidate> likeliest;
  for (const ScreenPiece& piece : pieces)
    likeliest.insert(likeliest.end(), piece.likeliest.begin(), piece.likeliest.end());
  std::sort(likeliest.begin(), likeliest.end(), Likelier);
  if (likeliest.size() > kLanes) likeliest.resize(kLanes);
  double floor = 0.0;
  if (!likeliest.empty()) {
    const BandPartition* candidates[kLanes];
    for (std::size_t l = 0; l < likeliest.size(); ++l) candidates[l] = &likeliest[l].partition;
    float smallest[kLanes];
    decomposer = std::make_unique<TallSvd>(k, static_cast<int>(kept.count));
    DecomposeFresh(kept, k, candidates, static_cast<int>(likeliest.size()), *decomposer, smallest);
    for (std::size_t l = 0; l < likeliest.size(); ++l) floor = std::max(floor, static_cast<double>(smallest[l]));
  }
  return floor;
}

// Every candidate whose bound reaches `floor`, bounded again.
std::vector<ScreenedCandidate> BoundAgainst(const BandScreen& screen, const std::vector<CandidateRun>& runs,
                                            double floor) {
  const auto runCount = static_cast<std::int64_t>(runs.size());
  std::vector<std::vector<ScreenedCandidate>> ofPiece(
      static_cast<std::size_t>(platform::PieceCount(runCount, kGrainRuns)));
  platform::ParallelPieces(runCount, kGrainRuns, [&](std::int64_t first, std::int64_t last, std::int64_t at) {
    for (std::int64_t r = first; r < last; ++r) {
      screen.BoundRun(runs[static_cast<std::size_t>(r)], [&](const BandPartition& candidate, std::int64_t index,
                                                             const BandScreen::Bound& bound) {
        if (!(bound.upper < floor))
          ofPiece[static_cast<std::size_t>(at)].push_back({candidate, index, bound.upper, bound.likely});
      });
    }
  });
  std::vector<ScreenedCandidate> reaching;
  for (const auto& part : ofPiece) reaching.insert(reaching.end(), part.begin(), part.end());
  return reaching;
}

}  // namespace

std::vector<ScreenedCandidate> ScreenCandidates(const KeptSamples& kept, int components, int channels,
                                                std::unique_ptr<TallSvd>& decomposer, double& floor) {
  const BandScreen screen(kept.values.data(), kept.count, components, channels);
  const std::vector<CandidateRun> runs = CandidateRuns(components, channels);
  std::vector<ScreenPiece> pieces = FirstPass(screen, runs);
  floor = ExactFloor(kept, components, pieces, decomposer);
  // A piece left out only bounds below its own last threshold; when that is
  // above the floor (the errors conspired), the candidates are bounded again
  // against the floor.
  bool complete = true;
  for (const ScreenPiece& piece : pieces) complete = complete && !(floor < piece.threshold);
  std::vector<ScreenedCandidate> reaching;
  for (ScreenPiece& piece : pieces) {
    for (const ScreenedCandidate& candidate : piece.reaching)
      if (!(candidate.upper < floor)) reaching.push_back(candidate);
    std::vector<ScreenedCandidate>().swap(piece.reaching);
  }
  if (!complete) {
    std::vector<ScreenedCandidate>().swap(reaching);
    reaching = BoundAgainst(screen, runs, floor);
  }
  return reaching;
}

std::vector<ScreenedCandidate> EveryCandidate(int components, int channels) {
  std::vector<ScreenedCandidate> every;
  ForEachBandCandidate(components, channels, [&](const BandPartition& candidate, int) {
    every.push_back({candidate, static_cast<std::int64_t>(every.size()), std::numeric_limits<double>::infinity(), 0.0});
  });
  return every;
}

}  // namespace unmix
