#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/parallel.h"
#include "unmix/driver/messages.h"
#include "unmix/search/parallel_pass.h"
#include "unmix/search/search_messages.h"
#include "unmix/search/shared_steps.h"
#include "unmix/search/tall_svd.h"

namespace unmix {
namespace {

// Every band but the last needs at least 3 channels, the last at least 4.
void EnumerateFrom(int level, int components, int channels, BandPartition& candidate, int& firstChanged,
                   std::int64_t& count, const std::function<void(const BandPartition&, int)>& visit) {
  // components never exceeds kMaxComponents (the caller checks); saying so
  // here keeps the unrolled recursion inside the bounds array.
  if (level >= components || level >= kMaxComponents) {
    visit(candidate, firstChanged);
    firstChanged = components;
    ++count;
    return;
  }
  const int first = level == 1 ? 3 : candidate.bounds[level - 1] + 3;
  const int end = channels - 3 * (components - level);
  for (int b = first; b < end; ++b) {
    candidate.bounds[level] = b;
    if (level - 1 < firstChanged) firstChanged = level - 1;
    EnumerateFrom(level + 1, components, channels, candidate, firstChanged, count, visit);
  }
}

bool UsesPreset(const UnmixParams& params) {
  switch (params.components) {
    case 2: return params.presetBandSplit1 != 0;
    case 3: return params.presetBandSplit1 != 0 && params.presetBandSplit2 != 0;
    case 4: return params.presetBandSplit1 != 0 && params.presetBandSplit2 != 0 && params.presetBandSplit3 != 0;
    default: return false;
  }
}

// The kept samples (every step-th bright sample) packed channel by channel.
struct KeptSamples {
  LargeArray<double> values;  // channel ch at [ch * count, (ch + 1) * count)
  std::int64_t count = 0;
  bool finite = true;
  const double* Channel(int ch) const { return &values[static_cast<std::size_t>(ch * count)]; }
};

// Values a worker handles at the least, and candidates a worker bounds at
// the least.
constexpr std::int64_t kGrainValues = std::int64_t{1} << 16;
constexpr std::int64_t kGrainCandidates = 64;

// Whether every value is finite; channels are checked independently.
bool AllFinite(const KeptSamples& kept, int channels) {
  const std::int64_t grain = std::max<std::int64_t>(1, kGrainValues / std::max<std::int64_t>(kept.count, 1));
  std::vector<unsigned char> finite(static_cast<std::size_t>(platform::ChunkCount(channels, grain)), 1);
  ParallelPass(channels, grain, [&](std::int64_t begin, std::int64_t end, int chunk) {
    bool allFinite = true;
    for (std::int64_t ch = begin; ch < end; ++ch) {
      const double* row = kept.Channel(static_cast<int>(ch));
      for (std::int64_t j = 0; j < kept.count; ++j) allFinite = allFinite && std::isfinite(row[j]);
    }
    finite[static_cast<std::size_t>(chunk)] = allFinite ? 1 : 0;
  });
  bool all = true;
  for (const unsigned char f : finite) all = all && f != 0;
  return all;
}

// Rows of the partition matrix: each kept sample's mean over channels
// begin ... end-1, summed in channel order from 0 before the division, for
// the ends that have a place in rowOfEnd (null for a row not wanted) up to
// lastEnd, and their ranges into rangeOfEnd. One running sum per sample
// passes through the sum of every end; tiles keep it in cache, and the sums
// run across samples so they vectorise.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void FillRowsFrom(const KeptSamples& kept, int begin,
                                                                             int lastEnd,
                                                                             const std::vector<float*>& rowOfEnd,
                                                                             std::vector<RowRange>& rangeOfEnd) {
  constexpr std::int64_t kTile = 512;
  double sum[kTile];
  const std::int64_t m = kept.count;
  for (std::int64_t first = 0; first < m; first += kTile) {
    const std::int64_t n = std::min(kTile, m - first);
    for (std::int64_t j = 0; j < n; ++j) sum[j] = 0.0;
    for (int ch = begin; ch < lastEnd; ++ch) {
      const double* v = kept.Channel(ch) + first;
      for (std::int64_t j = 0; j < n; ++j) sum[j] += v[j];
      float* const out = rowOfEnd[static_cast<std::size_t>(ch + 1)];
      if (out == nullptr) continue;
      const double width = ch + 1 - begin;
      float* row = out + first;
      for (std::int64_t j = 0; j < n; ++j) row[j] = static_cast<float>(sum[j] / width);
      RowRange& range = rangeOfEnd[static_cast<std::size_t>(ch + 1)];
      range = Merge(range, RangeOf(row, n));
    }
  }
}

// The one row of channels begin ... end-1 into row; returns its range.
RowRange FillRow(const KeptSamples& kept, int begin, int end, float* row) {
  std::vector<float*> rowOfEnd(static_cast<std::size_t>(end + 1));
  rowOfEnd[static_cast<std::size_t>(end)] = row;
  std::vector<RowRange> rangeOfEnd(rowOfEnd.size());
  FillRowsFrom(kept, begin, end, rowOfEnd, rangeOfEnd);
  return rangeOfEnd[static_cast<std::size_t>(end)];
}

// Band rows are shared by many candidates. The rows a candidate may ask for
// that start at one channel are kept together while the cache stays within
// its budget; a row left out is built again by each use, to the same values.
// When most candidates will be scored, all of them are built first, a start
// at a time, since one running sum gives every end it passes. Otherwise only
// the rows asked for are built, each on its first use: fresh memory costs
// more than the sums. Rows are taken from one block in the order they are
// built, so the memory touched is contiguous.
class BandRows {
 public:
  BandRows(const KeptSamples& kept, int channels, int components, std::int64_t budgetValues, bool wholeBlocks)
      : kept_(kept),
        wholeBlocks_(wholeBlocks),
        starts_(static_cast<std::size_t>(channels + 1)) {
    std::int64_t allRows = 0;
    for (Start& start : starts_) start.slotOfEnd.assign(static_cast<std::size_t>(channels + 1), -1);
    ForEachBandCandidate(components, channels, [&](const BandPartition& candidate, int) {
      for (int band = 0; band < components; ++band) {
        Start& start = starts_[static_cast<std::size_t>(candidate.bounds[band])];
        start.slotOfEnd[static_cast<std::size_t>(candidate.bounds[band + 1])] = 0;
      }
    });
    for (Start& start : starts_) {
      int rows = 0;
      for (int& slot : start.slotOfEnd) {
        if (slot >= 0) slot = rows++;
      }
      start.rows.resize(static_cast<std::size_t>(rows));
      start.ranges.resize(static_cast<std::size_t>(rows));
      start.rowBuilt = std::vector<std::once_flag>(static_cast<std::size_t>(rows));
      allRows += rows;
    }
    // Only the pages rows are written to are ever touched.
    store_ = LargeArray<float>(static_cast<std::size_t>(std::min(budgetValues, allRows * kept.count)));
  }
  // With whole blocks, builds them all before any is read, the workers
  // taking different starts.
  void BuildAll() {
    if (!wholeBlocks_) return;
    // Earlier starts have more channels to sum; each worker takes the next.
    std::atomic<int> next{0};
    const int count = static_cast<int>(starts_.size());
    ParallelPass(std::min<std::int64_t>(platform::WorkerCount(), count), 1, [&](std::int64_t, std::int64_t, int) {
      for (int begin = next.fetch_add(1); begin < count; begin = next.fetch_add(1)) BuildBlock(begin);
    });
  }
  // The row of channels begin ... end-1: the cached one, or built into
  // spare() (room for kept.count floats); its range into range.
  template <typename Spare>
  const float* Row(int begin, int end, const Spare& spare, RowRange& range) {
    Start& start = starts_[static_cast<std::size_t>(begin)];
    const int slot = start.slotOfEnd[static_cast<std::size_t>(end)];
    if (slot >= 0 && !wholeBlocks_) {
      const std::size_t index = static_cast<std::size_t>(slot);
      std::call_once(start.rowBuilt[index], [&] {
        float* row = Take(kept_.count);
        if (row == nullptr) return;
        start.ranges[index] = FillRow(kept_, begin, end, row);
        start.rows[index] = row;
      });
      if (start.rows[index] != nullptr) {
        range = start.ranges[index];
        return start.rows[index];
      }
    } else if (slot >= 0 && start.block != nullptr) {
      range = start.ranges[static_cast<std::size_t>(slot)];
      return start.block + static_cast<std::size_t>(slot * kept_.count);
    }
    float* row = spare();
    range = FillRow(kept_, begin, end, row);
    return row;
  }

 private:
  struct Start {
    std::vector<int> slotOfEnd;  // -1 for an end no candidate asks for
    // One row at a time.
    std::vector<float*> rows;
    std::vector<std::once_flag> rowBuilt;
    std::vector<RowRange> ranges;  // either way
    // Whole blocks.
    float* block = nullptr;
  };
  // All rows starting at `begin` that candidates ask for, where the budget
  // leaves room for them.
  void BuildBlock(int begin) {
    Start& start = starts_[static_cast<std::size_t>(begin)];
    const std::int64_t values = static_cast<std::int64_t>(start.rows.size()) * kept_.count;
    if (values == 0) return;
    start.block = Take(values);
    if (start.block == nullptr) return;
    std::vector<float*> rowOfEnd(start.slotOfEnd.size());
    int lastEnd = begin;
    for (std::size_t end = 0; end < rowOfEnd.size(); ++end) {
      const int at = start.slotOfEnd[end];
      if (at < 0) continue;
      rowOfEnd[end] = start.block + static_cast<std::size_t>(at * kept_.count);
      lastEnd = static_cast<int>(end);
    }
    std::vector<RowRange> rangeOfEnd(start.slotOfEnd.size());
    FillRowsFrom(kept_, begin, lastEnd, rowOfEnd, rangeOfEnd);
    for (std::size_t end = 0; end < rowOfEnd.size(); ++end) {
      const int at = start.slotOfEnd[end];
      if (at >= 0) start.ranges[static_cast<std::size_t>(at)] = rangeOfEnd[end];
    }
  }
  // Room for `values` more, or null when the store is full.
  float* Take(std::int64_t values) {
    const auto size = static_cast<std::int64_t>(store_.size());
    std::int64_t used = used_.load();
    do {
      if (values > size - used) return nullptr;
    } while (!used_.compare_exchange_weak(used, used + values));
    return store_.data() + used;
  }
  const KeptSamples& kept_;
  bool wholeBlocks_;
  std::vector<Start> starts_;
  LargeArray<float> store_;  // as many values as the budget allows
  std::atomic<std::int64_t> used_{0};
};

// A candidate with a bound that no exact score of it can exceed.
struct ScreenedCandidate {
  BandPartition partition;
  std::int64_t index = 0;  // place in candidate order, for ties
  double upper = 0.0;      // >= the smallest singular value cv::SVD returns
  double likely = 0.0;     // below it unless the errors bounded above conspire
};

// Bounds every candidate's exact score without running its SVD.
//
// Let X be the kept samples (C channels x m), F the float band-mean matrix a
// candidate builds (k x m), M the same means in exact arithmetic and u the
// unit roundoff (2^-24 float, 2^-53 double).
//  1. |F - M| <= (2^-24 + (w + 2) 2^-53) |means of |X||, so by Jensen
//     ||F - M||_F <= 2^-23 ||X||_F =: eR, and |smin(F) - smin(M)| <= eR (Weyl).
//  2. smin(M)^2 = lmin(H), H = B G B^T, G = X X^T, B the k x C averaging
//     matrix. G is summed in double over m terms in any order, so
//     |dG_pq| <= (m + 2) 2^-53 maxG by Cauchy-Schwarz (maxG the largest
//     diagonal entry), and forming H from it adds C^2 2^-53 maxG more: each
//     computed entry is within dH = (m + C^2 + 4) 2^-53 maxG of the exact one.
//     For any vector x the Rayleigh quotient x'Hx / x'x >= lmin(H); computing
//     it from the computed H errs by at most k dH plus (k^2 + 4) k 2^-52 maxG
//     for the sums, doubled here for the division. x is the eigenvector the
//     solver gives for its smallest eigenvalue, which only makes the bound
//     tight: the bound holds for any x, however the solver ends.
//  3. cv::SVD on float runs LAPACK's sgesdd: Householder QR of the m x k
//     matrix, then a k x k bidiagonal SVD. Its singular values are exact for
//     F + E with ||E||_F <= c m k 2^-24 ||F||_F; every reflector costs at most
//     about 4 m u per column (a sequential dot, a norm, an update), so c = 8
//     is twice what the analysis needs. The floor of 2^-12 ||F||_F also covers
//     OpenCV's own float Jacobi SVD (about 8 u ||F||_F per rotation, 500
//     rotations) should it be built without LAPACK. ||F||_F <= ||M||_F + eR
//     and ||M||_F^2 = trace(H).
// The sum of the three, scaled up by 2^-40 for its own rounding, bounds the
// returned singular value from above. Needs finite samples.
void ScreenCandidates(const KeptSamples& kept, int k, int c, std::vector<ScreenedCandidate>& out) {
  // Any summation order keeps the bound below; four sums vectorise. Each
  // entry is a worker's own.
  std::vector<double> gram(static_cast<std::size_t>(c * c));
  std::vector<std::pair<int, int>> entries;
  for (int p = 0; p < c; ++p)
    for (int q = p; q < c; ++q) entries.emplace_back(p, q);
  ParallelPass(static_cast<std::int64_t>(entries.size()),
                        std::max<std::int64_t>(1, kGrainValues / std::max<std::int64_t>(kept.count, 1)),
                        [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t e = first; e < last; ++e) {
      const auto [p, q] = entries[static_cast<std::size_t>(e)];
      const double* a = kept.Channel(p);
      const double* b = kept.Channel(q);
      double part[4] = {};
      std::int64_t j = 0;
      for (; j + 4 <= kept.count; j += 4)
        for (int lane = 0; lane < 4; ++lane) part[lane] += a[j + lane] * b[j + lane];
      double sum = (part[0] + part[1]) + (part[2] + part[3]);
      for (; j < kept.count; ++j) sum += a[j] * b[j];
      gram[static_cast<std::size_t>(p * c + q)] = sum;
      gram[static_cast<std::size_t>(q * c + p)] = sum;
    }
  });
  double maxG = 0.0;
  double traceG = 0.0;
  for (int p = 0; p < c; ++p) {
    maxG = std::max(maxG, gram[static_cast<std::size_t>(p * c + p)]);
    traceG += gram[static_cast<std::size_t>(p * c + p)];
  }
  const double m = static_cast<double>(kept.count);
  const double kk = k;
  const double eR = std::ldexp(std::sqrt(traceG * (1.0 + std::ldexp(1.0, -30))), -23);
  const double dH = std::ldexp((m + c * c + 4.0) * maxG, -53) * (1.0 + std::ldexp(1.0, -30));
  const double quotientError = 2.0 * (kk * dH + std::ldexp((kk * kk + 4.0) * kk * maxG, -52));
  const double svdFactor = std::max(std::ldexp(8.0 * m * kk, -24), std::ldexp(1.0, -12));

  ForEachBandCandidate(k, c, [&](const BandPartition& candidate, int) {
    out.push_back({candidate, static_cast<std::int64_t>(out.size()), 0.0});
  });
  // Each bound is the candidate's own.
  ParallelPass(static_cast<std::int64_t>(out.size()), kGrainCandidates,
                        [&](std::int64_t first, std::int64_t last, int) {
    cv::Mat h(k, k, CV_64F);
    cv::Mat eigenvalues;
    cv::Mat eigenvectors;
    for (std::int64_t i = first; i < last; ++i) {
      const BandPartition& candidate = out[static_cast<std::size_t>(i)].partition;
      double trace = 0.0;
      for (int a = 0; a < k; ++a) {
        for (int b = a; b < k; ++b) {
          double sum = 0.0;
          for (int p = candidate.bounds[a]; p < candidate.bounds[a + 1]; ++p)
            for (int q = candidate.bounds[b]; q < candidate.bounds[b + 1]; ++q)
              sum += gram[static_cast<std::size_t>(p * c + q)];
          const double widths = static_cast<double>(candidate.bounds[a + 1] - candidate.bounds[a]) *
                                static_cast<double>(candidate.bounds[b + 1] - candidate.bounds[b]);
          h.at<double>(a, b) = sum / widths;
          h.at<double>(b, a) = sum / widths;
        }
        trace += h.at<double>(a, a);
      }
      cv::eigen(h, eigenvalues, eigenvectors);
      const double* x = eigenvectors.ptr<double>(k - 1);
      double quadratic = 0.0;
      double norm = 0.0;
      for (int a = 0; a < k; ++a) {
        norm += x[a] * x[a];
        for (int b = 0; b < k; ++b) quadratic += x[a] * h.at<double>(a, b) * x[b];
      }
      // A solver that gave no usable vector leaves only the trivial bound.
      const double quotient = norm > 0.5 && std::isfinite(quadratic) ? quadratic / norm : trace + kk * dH;
      const double smallest = std::sqrt(std::max(quotient + quotientError, 0.0));
      const double froF = std::sqrt(std::max(trace + kk * dH, 0.0)) + eR;
      out[static_cast<std::size_t>(i)].upper = (smallest + eR + svdFactor * froF) * (1.0 + std::ldexp(1.0, -40));
      out[static_cast<std::size_t>(i)].likely = std::sqrt(std::max(quotient, 0.0)) - eR - svdFactor * froF;
    }
  });
}

// Negative: the automatic budget.
std::atomic<std::int64_t> bandRowBudget{-1};

}  // namespace

void SetBandRowBudget(std::int64_t values) { bandRowBudget.store(values); }

std::int64_t ForEachBandCandidate(int components, int channels,
                                  const std::function<void(const BandPartition&, int)>& visit) {
  if (components < 2 || components > kMaxComponents) return 0;
  BandPartition candidate;
  candidate.bounds[components] = channels;
  int firstChanged = 0;
  std::int64_t count = 0;
  EnumerateFrom(1, components, channels, candidate, firstChanged, count, visit);
  return count;
}

int FindBandPartition(const UnmixParams& params, const PlaneSet& channels, BandPartition& partition) {
  const int k = params.components;
  const int c = params.channels;
  BandPartition result;
  result.bounds[k] = c;
  if (UsesPreset(params)) {
    const int splits[] = {params.presetBandSplit1, params.presetBandSplit2, params.presetBandSplit3};
    for (int i = 1; i < k; ++i) result.bounds[i] = splits[i - 1];
    // An empty or reversed band would divide by its channel count of 0 later.
    for (int i = 0; i < k; ++i) {
      if (result.bounds[i] >= result.bounds[i + 1]) {
        PrintMessage(BadPresetBandsMessage(c, k));
        return -1;
      }
    }
    partition = result;
    return 0;
  }

  if (c < 3 * k + 1) {
    PrintMessage(TooFewChannelsForBandsMessage(c, k));
    return -1;
  }
  const int step = params.bandSampleStep > 0 ? params.bandSampleStep : 1;
  KeptSamples packed;
  std::int64_t bright = 0;
  if (CollectEveryStepthBrightSample(params, channels, step, packed.values, bright, packed.count) != 0) return -1;
  if (bright == 0) {
    PrintMessage(kNoBrightSample);
    return -1;
  }
  const std::int64_t kept = packed.count;
  if (kept < k) {
    PrintMessage(TooFewBandSamplesMessage(kept, k));
    return -1;
  }
  packed.finite = AllFinite(packed, c);

  double bestScore = 0.0;
  // The rows may take up to half the cube's size (in floats, C x pixels),
  // which the smoothing stage before the search needs in any case.
  const std::int64_t set = bandRowBudget.load();
  const std::int64_t budget = set >= 0 ? set : std::max<std::int64_t>(std::int64_t{1} << 24, c * channels.RowLength());

  std::vector<ScreenedCandidate> order;
  if (packed.finite) {
    ScreenCandidates(packed, k, c, order);
    // Highest bound first; once a bound falls below the best exact singular
    // value no later candidate can reach it. Equal exact scores go to the
    // earlier candidate, as in a scan in candidate order.
    std::sort(order.begin(), order.end(),
              [](const ScreenedCandidate& a, const ScreenedCandidate& b) { return a.upper > b.upper; });
  } else {
    // Values that are not finite defeat the bounds: every candidate is
    // scored, in candidate order, and a bound that never stops the scan.
    ForEachBandCandidate(k, c, [&](const BandPartition& candidate, int) {
      order.push_back({candidate, static_cast<std::int64_t>(order.size()), std::numeric_limits<double>::infinity(),
                       0.0});
    });
  }
  // How the rows are built only: whether the scan below is likely to reach
  // most candidates, which it does where the bounds are loose.
  double likelyBest = 0.0;
  for (const ScreenedCandidate& candidate : order) likelyBest = std::max(likelyBest, candidate.likely);
  const auto likelyScored = std::count_if(order.begin(), order.end(), [&](const ScreenedCandidate& candidate) {
    return !(candidate.upper < likelyBest);
  });
  BandRows rows(packed, c, k, budget, 2 * static_cast<std::size_t>(likelyScored) > order.size());
  rows.BuildAll();

  // Workers take groups of candidates in that order and score each on its
  // own; the scores are then taken in order exactly as the scan one by one
  // takes them, stopping at the first bound below the best.
  // A worker may stop at a group whose first bound is below the largest
  // singular value M any worker has found (say of candidate j): if j comes
  // earlier, the best when the scan reaches this candidate is at least M, so
  // the scan stops here or before; j cannot come later, for its own value is
  // at most its bound, which is at most this one's, which is below M. So
  // every candidate before the stop is scored (a group taken is scored
  // whole), and all after it may be left.
  struct Scored {
    double score = 0.0;
    float singular = 0.0f;
    bool done = false;
  };
  std::vector<Scored> scores(order.size());
  std::atomic<std::size_t> nextCandidate{0};
  std::atomic<double> largest{0.0};
  constexpr int kLanes = TallSvd::kLanes;
  // A worker's decomposer, with room for rows the cache does not keep,
  // obtained when first needed.
  struct Worker {
    explicit Worker(int k, std::int64_t count) : svd(k, static_cast<int>(count)), bands(k), columns(count) {}
    float* Spare(int at) {
      if (!spare) spare = LargeArray<float>(static_cast<std::size_t>(kLanes * bands * columns));
      return spare.data() + static_cast<std::size_t>(at * columns);
    }
    TallSvd svd;
    int bands;
    std::int64_t columns;
    LargeArray<float> spare;
  };
  // Scores count candidates from first on, side by side.
  const auto score = [&](std::size_t first, int count, Worker& worker) {
    const float* bandRows[kLanes * kMaxComponents];
    RowRange ranges[kLanes * kMaxComponents];
    for (int l = 0; l < count; ++l) {
      const BandPartition& candidate = order[first + static_cast<std::size_t>(l)].partition;
      for (int band = 0; band < k; ++band) {
        const int at = l * k + band;
        bandRows[at] = rows.Row(candidate.bounds[band], candidate.bounds[band + 1],
                                [&] { return worker.Spare(at); }, ranges[at]);
      }
    }
    float smallest[kLanes];
    worker.svd.SmallestSingular(bandRows, count, smallest, ranges);
    for (int l = 0; l < count; ++l) {
      scores[first + static_cast<std::size_t>(l)] = {std::sqrt(static_cast<double>(smallest[l])), smallest[l], true};
      const double value = smallest[l];
      for (double seen = largest.load(); value > seen && !largest.compare_exchange_weak(seen, value);) {
      }
    }
  };
  // Every group costs several decompositions, far more than starting a worker.
  const std::int64_t groups = (static_cast<std::int64_t>(order.size()) + kLanes - 1) / kLanes;
  const auto workers = std::min<std::int64_t>(platform::WorkerCount(), groups);
  ParallelPass(workers, 1, [&](std::int64_t, std::int64_t, int) {
    Worker worker(k, kept);
    for (std::size_t i = nextCandidate.fetch_add(kLanes); i < order.size() && !(order[i].upper < largest.load());
         i = nextCandidate.fetch_add(kLanes)) {
      score(i, static_cast<int>(std::min<std::size_t>(kLanes, order.size() - i)), worker);
    }
  });
  double bestSingular = 0.0;
  std::int64_t bestIndex = -1;
  std::unique_ptr<Worker> late;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ScreenedCandidate& candidate = order[i];
    if (candidate.upper < bestSingular) break;
    if (!scores[i].done) {  // never, by the argument above
      if (!late) late = std::make_unique<Worker>(k, kept);
      score(i, 1, *late);
    }
    const double value = scores[i].score;
    if (value > bestScore || (value == bestScore && bestIndex >= 0 && candidate.index < bestIndex)) {
      bestScore = value;
      bestSingular = static_cast<double>(scores[i].singular);
      bestIndex = candidate.index;
      result = candidate.partition;
    }
  }
  if (!(bestScore > 0.0)) {
    PrintMessage(kNoPartitionScores);
    return -1;
  }
  partition = result;
  return 0;
}

std::uint64_t BandPartitionPeakBytes(const UnmixParams& params, int components) {
  __extension__ using Wide = unsigned __int128;
  const int k = components;
  const std::int64_t c = params.channels;
  if (k < 2 || k > kMaxComponents || c < 3 * k + 1) return 0;
  // Candidates: the k widths beyond the narrowest bands allowed add up to
  // s = c - 3k - 1, so there are C(s + k - 1, k - 1) of them.
  const Wide s = static_cast<Wide>(c - 3 * k - 1);
  Wide candidates = 1;
  for (int i = 1; i < k; ++i) candidates = candidates * (s + static_cast<Wide>(i)) / static_cast<Wide>(i);
  // The screened list, twice over while it grows; later once, with a score
  // for each.
  const Wide perCandidate = std::max(2 * sizeof(ScreenedCandidate), sizeof(ScreenedCandidate) + 2 * sizeof(double));
  // Per pair of channels: the Gram matrix, its entry list, and the row
  // slots, pointers, ranges and flags of BandRows.
  const Wide pairs = static_cast<Wide>(c + 1) * static_cast<Wide>(c + 1);
  const Wide perPair = sizeof(double) + sizeof(std::pair<int, int>) / 2 + sizeof(int) +
                       (sizeof(float*) + sizeof(RowRange) + sizeof(std::once_flag)) / 2 + 1;
  // Kept samples: every bandSampleStep-th sample of the grid at most.
  const Wide step = static_cast<Wide>(params.sampleStep > 0 ? params.sampleStep : 1);
  const Wide bandStep = static_cast<Wide>(params.bandSampleStep > 0 ? params.bandSampleStep : 1);
  const Wide width = static_cast<Wide>(std::max(params.width, 0));
  const Wide height = static_cast<Wide>(std::max(params.height, 0));
  const Wide grid = ((width + step - 1) / step) * ((height + step - 1) / step);
  const Wide kept = (grid + bandStep - 1) / bandStep;
  // The row store, within its budget, and each worker's decomposer and
  // spare rows (eight lanes of k rows each).
  const Wide budget = std::max<Wide>(Wide{1} << 24, static_cast<Wide>(c) * width * height);
  const Wide store = sizeof(float) * std::min(budget, pairs / 2 * kept);
  const Wide workers = static_cast<Wide>(platform::WorkerCount());
  const Wide perWorker = 2 * sizeof(float) * TallSvd::kLanes * static_cast<Wide>(k) * kept;
  const Wide total = perCandidate * candidates + perPair * pairs + sizeof(double) * static_cast<Wide>(c) * kept +
                     store + workers * perWorker;
  if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(total);
}

}  // namespace unmix
