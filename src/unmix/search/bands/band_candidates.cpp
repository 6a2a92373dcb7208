#include "unmix/search/bands/band_candidates.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "platform/parallel_pass.h"
#include "unmix/search/bands/band_scores.h"
#include "unmix/search/bands/band_screen.h"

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
  bool overflowed = false;  // its list was given up: bound its runs again
};

// The first pass: each piece keeps its few likeliest candidates and every
// candidate whose bound reaches the best likely value so far; the pieces
// share that value after each run, so that few are kept. When the lists
// together would pass `held`, the piece that would pass it gives its
// list up, and its runs are bounded again later.
std::vector<ScreenPiece> FirstPass(const BandScreen& screen, const std::vector<CandidateRun>& runs, std::int64_t held) {
  const auto runCount = static_cast<std::int64_t>(runs.size());
  std::vector<ScreenPiece> pieces(static_cast<std::size_t>(platform::PieceCount(runCount, kGrainRuns)));
  std::atomic<double> sharedThreshold{-std::numeric_limits<double>::infinity()};
  std::atomic<std::int64_t> holding{0};
  platform::ParallelPieces(runCount, kGrainRuns, [&](std::int64_t first, std::int64_t last, std::int64_t at) {
    ScreenPiece& piece = pieces[static_cast<std::size_t>(at)];
    for (std::int64_t r = first; r < last; ++r) {
      piece.threshold = std::max(piece.threshold, sharedThreshold.load());
      screen.BoundRun(runs[static_cast<std::size_t>(r)],
                      [&](const BandPartition& candidate, std::int64_t index, const BandScreen::Bound& bound) {
                        const ScreenedCandidate entry{candidate, index, bound.upper, bound.likely};
                        piece.threshold = std::max(piece.threshold, bound.likely);
                        if (!piece.overflowed && !(bound.upper < piece.threshold)) {
                          if (holding.fetch_add(1) < held) {
                            piece.reaching.push_back(entry);
                          } else {
                            holding -= static_cast<std::int64_t>(piece.reaching.size()) + 1;
                            std::vector<ScreenedCandidate>().swap(piece.reaching);
                            piece.overflowed = true;
                          }
                        }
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
    holding -= static_cast<std::int64_t>(
        std::erase_if(piece.reaching, [&](const ScreenedCandidate& entry) { return entry.upper < piece.threshold; }));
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

// Every candidate of runs [first, last) whose bound reaches `floor`, bounded
// again.
std::vector<ScreenedCandidate> BoundAgainst(const BandScreen& screen, const std::vector<CandidateRun>& runs,
                                            std::int64_t first, std::int64_t last, double floor) {
  std::vector<std::vector<ScreenedCandidate>> ofPiece(
      static_cast<std::size_t>(platform::PieceCount(last - first, kGrainRuns)));
  platform::ParallelPieces(last - first, kGrainRuns, [&](std::int64_t begin, std::int64_t end, std::int64_t at) {
    for (std::int64_t r = first + begin; r < first + end; ++r) {
      screen.BoundRun(runs[static_cast<std::size_t>(r)], [&](const BandPartition& candidate, std::int64_t index,
                                                             const BandScreen::Bound& bound) {
        if (!(bound.upper < floor))
          ofPiece[static_cast<std::size_t>(at)].push_back({candidate, index, bound.upper, bound.likely});
      });
    }
  });
  std::size_t total = 0;
  for (const auto& part : ofPiece) total += part.size();
  std::vector<ScreenedCandidate> reaching;
  reaching.reserve(total);
  for (auto& part : ofPiece) {
    reaching.insert(reaching.end(), part.begin(), part.end());
    std::vector<ScreenedCandidate>().swap(part);
  }
  return reaching;
}

std::int64_t RunSize(const CandidateRun& run) { return run.lastEnd - run.lastBegin; }

}  // namespace

void ScreenCandidates(const KeptSamples& kept, int components, int channels, std::unique_ptr<TallSvd>& decomposer,
                      std::int64_t held, const BatchScorer& score) {
  held = std::max<std::int64_t>(held, 1);
  const BandScreen screen(kept.values.data(), kept.count, components, channels);
  const std::vector<CandidateRun> runs = CandidateRuns(components, channels);
  std::vector<ScreenPiece> pieces = FirstPass(screen, runs, held);
  double floor = ExactFloor(kept, components, pieces, decomposer);
  // A piece left out only bounds below its own last threshold; when that is
  // above the floor (the errors conspired), the candidates are bounded again
  // against the floor, as are the runs of a piece that gave its list up.
  bool complete = true;
  for (const ScreenPiece& piece : pieces) complete = complete && !(floor < piece.threshold);
  std::vector<char> again(pieces.size(), complete ? 0 : 1);
  std::vector<ScreenedCandidate> reaching;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    if (complete && pieces[p].overflowed) again[p] = 1;
    if (complete)
      for (const ScreenedCandidate& candidate : pieces[p].reaching)
        if (!(candidate.upper < floor)) reaching.push_back(candidate);
    std::vector<ScreenedCandidate>().swap(pieces[p].reaching);
  }
  floor = score(reaching, floor);
  std::vector<ScreenedCandidate>().swap(reaching);

  // The runs bounded again, a batch of at most `held` at a time,
  // each against the largest value scored before it.
  const auto runCount = static_cast<std::int64_t>(runs.size());
  std::int64_t first = 0;
  std::int64_t inBatch = 0;
  const auto flush = [&](std::int64_t last) {
    if (last > first) {
      std::vector<ScreenedCandidate> batch = BoundAgainst(screen, runs, first, last, floor);
      floor = score(batch, floor);
    }
    first = last;
    inBatch = 0;
  };
  for (std::int64_t r = 0; r < runCount; ++r) {
    const bool wanted = again[static_cast<std::size_t>(r / kGrainRuns)] != 0;
    const std::int64_t size = RunSize(runs[static_cast<std::size_t>(r)]);
    if (!wanted || (inBatch > 0 && inBatch + size > held)) flush(r);
    if (!wanted) {
      first = r + 1;
      continue;
    }
    inBatch += size;
  }
  flush(runCount);
}

void EveryCandidate(int components, int channels, std::int64_t held, const BatchScorer& score) {
  held = std::max<std::int64_t>(held, 1);
  std::vector<ScreenedCandidate> batch;
  double floor = 0.0;
  std::int64_t index = 0;
  ForEachBandCandidate(components, channels, [&](const BandPartition& candidate, int) {
    if (static_cast<std::int64_t>(batch.size()) == held) {
      floor = score(batch, floor);
      batch.clear();
    }
    batch.push_back({candidate, index++, std::numeric_limits<double>::infinity(), 0.0});
  });
  score(batch, floor);
}

}  // namespace unmix
