#include "unmix/hull3d/hull3d.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/parallel_pass.h"
#include "platform/target_clones.h"
#include "unmix/core/messages.h"
#include "unmix/hull3d/exact_orientation.h"
#include "unmix/hull3d/signed_volume.h"

namespace unmix {
namespace {

// Appending puts the record just before the head; an empty list gets it as
// its head, linked to itself.
template <class T>
void AppendRecord(T*& head, T* record) {
  if (head == nullptr) {
    head = record;
    record->prev = record;
    record->next = record;
    return;
  }
  record->next = head;
  record->prev = head->prev;
  head->prev->next = record;
  head->prev = record;
}

// The head moves to its successor when it is the one unlinked, so a walk
// that compares against the current head still ends.
template <class T>
void UnlinkRecord(T*& head, T* record) {
  if (record->next == record) {
    head = nullptr;
    return;
  }
  if (record == head) head = record->next;
  record->prev->next = record->next;
  record->next->prev = record->prev;
}

// Deletes the marked records: the head while it is marked, then the rest
// from the head's successor round to the head.
template <class T, class Marked, class Delete>
void DeleteMarked(T*& head, Marked marked, Delete deleteRecord) {
  while (head != nullptr && marked(head)) deleteRecord(head);
  if (head == nullptr) return;
  T* record = head->next;
  while (record != head) {
    T* after = record->next;
    if (marked(record)) deleteRecord(record);
    record = after;
  }
}

bool IsVisible(const HullFace* face) { return face != nullptr && face->visible != 0; }

// Exact test, no tolerance: every product and difference is a float, and
// the three determinants are checked in this order.
bool FloatCollinear(const HullVertex* a, const HullVertex* b, const HullVertex* c) {
  const float d1x = b->x - a->x;
  const float d1y = b->y - a->y;
  const float d1z = b->z - a->z;
  const float d2x = c->x - a->x;
  const float d2y = c->y - a->y;
  const float d2z = c->z - a->z;
  const float first = d2z * d1y - d2y * d1z;
  if (first != 0.0f) return false;
  const float second = d2x * d1z - d1x * d2z;
  if (second != 0.0f) return false;
  const float third = d1x * d2y - d2x * d1y;
  return third == 0.0f;
}

// SignedVolume's sign in float; -1 when p lies on the side the face's
// right-hand normal points to.
int VolumeSign(const HullFace* face, const HullVertex* p) {
  const HullVertex* const* v = face->vertex;
  const float volume = SignedVolume(
      OffsetsFrom(v[0]->x, v[0]->y, v[0]->z, v[1]->x, v[1]->y, v[1]->z, v[2]->x, v[2]->y, v[2]->z, p->x, p->y, p->z));
  if (volume > 0.0f) return 1;
  if (volume < 0.0f) return -1;
  return 0;
}

// VolumeSign's arithmetic for `count` faces side by side; wider registers
// change no rounding (no contraction, same order).
// Returns whether any volume is negative (any face sees p).
UNMIX_TARGET_CLONES("avx2", "default")
bool FaceVolumes(const std::vector<float> (&corners)[9], std::size_t count, float px, float py, float pz,
                 float* volumes) {
  const float* x0 = corners[0].data();
  const float* y0 = corners[1].data();
  const float* z0 = corners[2].data();
  const float* x1 = corners[3].data();
  const float* y1 = corners[4].data();
  const float* z1 = corners[5].data();
  const float* x2 = corners[6].data();
  const float* y2 = corners[7].data();
  const float* z2 = corners[8].data();
  int seen = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const float volume =
        SignedVolume(OffsetsFrom(x0[j], y0[j], z0[j], x1[j], y1[j], z1[j], x2[j], y2[j], z2[j], px, py, pz));
    volumes[j] = volume;
    seen |= volume < 0.0f ? 1 : 0;
  }
  return seen != 0;
}

// The determinant in double and its permanent for `count` faces side by
// side: where |volume| exceeds kOrientationBound times the permanent, its
// sign is the exact one.
// Returns whether every volume is positive beyond that bound: then no face
// sees p, whatever the careful way would say of the rest.
UNMIX_TARGET_CLONES("avx2", "default")
bool FaceVolumesDouble(const std::vector<float> (&corners)[9], std::size_t count, float px, float py, float pz,
                       double* volumes, double* permanents) {
  int unsure = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const CornerOffsets<double> d =
        OffsetsFrom<double>(corners[0][j], corners[1][j], corners[2][j], corners[3][j], corners[4][j], corners[5][j],
                            corners[6][j], corners[7][j], corners[8][j], px, py, pz);
    volumes[j] = SignedVolume(d);
    permanents[j] = VolumePermanent(d);
    // NaN fails the test.
    unsure |= volumes[j] > kOrientationBound * permanents[j] ? 0 : 1;
  }
  return unsure == 0;
}

}  // namespace

Hull3D::Hull3D(const float* points, std::int64_t n) {
  if (n > 0) {
    input_ = LargeArray<float>(static_cast<std::size_t>(3 * n));
    std::copy(points, points + 3 * n, input_.data());
  }
  AppendInputVertices();
}

// One vertex record per input point, in input order. The records sit in one
// block: a build deletes most of them, and one release beats many.
void Hull3D::AppendInputVertices() {
  const auto n = static_cast<std::int64_t>(input_.size() / 3);
  vertexBlock_ = LargeArray<HullVertex>(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    HullVertex* v = &vertexBlock_[static_cast<std::size_t>(i)];
    *v = HullVertex{};
    v->x = input_[static_cast<std::size_t>(3 * i)];
    v->y = input_[static_cast<std::size_t>(3 * i + 1)];
    v->z = input_[static_cast<std::size_t>(3 * i + 2)];
    AppendRecord(vertices_, v);
  }
}

bool Hull3D::Collinear(const HullVertex* a, const HullVertex* b, const HullVertex* c) const {
  if (!exact_) return FloatCollinear(a, b, c);
  const float pa[3] = {a->x, a->y, a->z};
  const float pb[3] = {b->x, b->y, b->z};
  const float pc[3] = {c->x, c->y, c->z};
  return ExactCollinear(pa, pb, pc);
}

int Hull3D::Sign(const HullFace* face, const HullVertex* p) const {
  if (!exact_) return VolumeSign(face, p);
  const float corners[3][3] = {{face->vertex[0]->x, face->vertex[0]->y, face->vertex[0]->z},
                               {face->vertex[1]->x, face->vertex[1]->y, face->vertex[1]->z},
                               {face->vertex[2]->x, face->vertex[2]->y, face->vertex[2]->z}};
  const float point[3] = {p->x, p->y, p->z};
  return ExactVolumeSign(corners[0], corners[1], corners[2], point);
}

void Hull3D::Report(const char* line) {
  if (reported_ == nullptr) reported_ = line;
}

Hull3D::~Hull3D() { Release(); }

HullEdge* Hull3D::AppendEdge() {
  ++edgeTotal_;
  HullEdge* e = NewEdge();
  e->serial = nextEdgeSerial_++;
  edgeBySerial_.push_back(e);
  AppendRecord(edges_, e);
  return e;
}

// Every edge that ever pointed at a face is noted in it, so the edges with a
// seen face are found without walking the list, even where degenerate
// input leaves a face not listing an edge that points at it.
void Hull3D::PointFace(HullEdge* e, int side, HullFace* f) {
  e->face[side] = f;
  assert(f->referrerCount < 6);
  if (f->referrerCount < 6) f->referrers[f->referrerCount++] = e->serial;
}

void Hull3D::AddEnd(HullVertex* v) {
  if (v->edgeCount++ == 0) ++cornerTotal_;
}

void Hull3D::DropEnd(HullVertex* v) {
  if (--v->edgeCount == 0) --cornerTotal_;
}

// Keeps each corner's count of edges ending there.
void Hull3D::SetEnds(HullEdge* e, HullVertex* a, HullVertex* b) {
  for (HullVertex* old : e->end)
    if (old != nullptr) DropEnd(old);
  e->end[0] = a;
  e->end[1] = b;
  AddEnd(a);
  AddEnd(b);
}

HullFace* Hull3D::MakeFace(HullVertex* w0, HullVertex* w1, HullVertex* w2, HullFace* reuse) {
  HullEdge* e0;
  HullEdge* e1;
  HullEdge* e2;
  if (reuse == nullptr) {
    e0 = AppendEdge();
    e1 = AppendEdge();
    e2 = AppendEdge();
  } else {
    // Reversed, so the opposite face walks the shared edges the other way.
    e0 = reuse->edge[2];
    e1 = reuse->edge[1];
    e2 = reuse->edge[0];
  }
  SetEnds(e0, w0, w1);
  SetEnds(e1, w1, w2);
  SetEnds(e2, w2, w0);
  HullFace* f = NewFace();
  f->edge[0] = e0;
  f->edge[1] = e1;
  f->edge[2] = e2;
  f->vertex[0] = w0;
  f->vertex[1] = w1;
  f->vertex[2] = w2;
  PointFace(e0, 0, f);
  PointFace(e1, 0, f);
  PointFace(e2, 0, f);
  AppendRecord(faces_, f);
  ++faceTotal_;
  return f;
}

// Two opposite triangles on the first non-collinear triple, and the first
// later point off their plane made the head so the walk takes it first.
// Returns 0, or 1 after a degenerate report.
int Hull3D::Seed() {
  if (vertices_ == nullptr) {
    Report(kHullCollinear);
    return 1;
  }
  HullVertex* s0 = vertices_;
  while (Collinear(s0, s0->next, s0->next->next)) {
    s0 = s0->next;
    if (s0 == vertices_) {
      Report(kHullCollinear);
      return 1;
    }
  }
  HullVertex* s1 = s0->next;
  HullVertex* s2 = s1->next;
  for (HullVertex* s : {s0, s1, s2}) s->processed = 1;
  HullFace* a = MakeFace(s0, s1, s2, nullptr);
  HullFace* b = MakeFace(s2, s1, s0, a);
  for (HullEdge* e : a->edge) PointFace(e, 1, b);
  for (HullEdge* e : b->edge) PointFace(e, 1, a);

  HullVertex* s3 = s2->next;
  while (Sign(a, s3) == 0) {
    s3 = s3->next;
    if (s3 == s0) {
      Report(kHullCoplanar);
      return 1;
    }
  }
  vertices_ = s3;
  return 0;
}

void Hull3D::Build(MessageSink& messages) {
  if (!Walk()) {
    Restart();
    exact_ = true;
    (void)Walk();  // exact signs keep the surface closed
  }
  input_ = LargeArray<float>();
  if (reported_ != nullptr) messages.Print(reported_);
}

bool Hull3D::Walk() {
  // Without faces (collinear or empty set) there is nothing the walk could
  // add to: the input vertices stay as they are.
  if (Seed() != 0 && faces_ == nullptr) return true;
  HullVertex* v = vertices_;
  // Vertices ahead known to see no face, and those to take one by one
  // before a batch is tried again (smaller or growing batches did worse on
  // the sample clouds).
  int knownInside = 0;
  int singly = 1;  // the seed's fourth point first
  int tested = kFewestTested;
  do {
    HullVertex* next = v->next;
    if (v->processed == 0) {
      v->processed = 1;
      bool inside = false;
      int answer = 0;
      if (knownInside > 0) {
        inside = true;
        --knownInside;
      } else if (singly > 0) {
        --singly;
      } else if (RefreshInner(), answer = InnerAnswer(v), answer != 0) {
        inside = answer > 0;
      } else if (BatchInside(v, kInsideBatch, knownInside)) {
        inside = true;
        --knownInside;
      } else {
        // Most points still see nothing: test a run of them at once, and
        // take the first that sees a face (which changes the faces) alone.
        bool nextSees = false;
        const int lead = LeadingUnseeing(v, tested, nextSees);
        if (lead > 0) {
          inside = true;
          knownInside = lead - 1;
          singly = nextSees ? 1 : 0;
        }
        tested = lead >= tested ? std::min(2 * tested, kMostTested) : std::max(tested / 2, kFewestTested);
      }
      if (!inside && AddPoint(v)) {
        CleanUp(next);
        // The tetrahedron stays inside a growing hull, so choosing it anew
        // only widens it: after one change in eight so far.
        ++changes_;
        if (++changesSinceInner_ > changes_ / 8) innerStale_ = true;
        if (faceTotal_ != 2 * cornerTotal_ - 4 || edgeTotal_ != 3 * cornerTotal_ - 6) return false;
      } else {
        // Inside or on the surface: nothing was marked, so the clean-up
        // would only delete this vertex, and every other processed vertex
        // keeps its place.
        if (v == next) next = v->next;
        DeleteVertex(v);
      }
    }
    v = next;
    // The head is read anew: clean-up may have deleted it and moved it on.
  } while (v != vertices_);
  return true;
}

// A box around a few points to come, tested against every face at once: a
// face's determinant is affine in p, so its least value over the box comes
// from the corners the normal picks; where that exceeds the float (or
// double) rounding of SignedVolume, bounded by 16 u times the permanent
// taken with the largest offsets over the box, no point in the box sees the
// face, in float or in exact signs. Nothing changes while such points are
// deleted, so the faces tested stay the ones each point would meet.
namespace {
UNMIX_TARGET_CLONES("avx2", "default")
bool BoxInsideFaces(const std::vector<float> (&corners)[9], std::size_t count, const double* lo, const double* hi) {
  constexpr double kRounding = 16.0 / 16777216.0;
  int outside = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const double a[3] = {corners[0][j], corners[1][j], corners[2][j]};
    const double b[3] = {corners[3][j], corners[4][j], corners[5][j]};
    const double c[3] = {corners[6][j], corners[7][j], corners[8][j]};
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double nScale[3] = {std::fabs(e1[1] * e2[2]) + std::fabs(e1[2] * e2[1]),
                              std::fabs(e1[2] * e2[0]) + std::fabs(e1[0] * e2[2]),
                              std::fabs(e1[0] * e2[1]) + std::fabs(e1[1] * e2[0])};
    // The least of n . (a - p) over the box, and the scale of its rounding.
    double least = 0.0;
    double scale = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double low = n[i] * (a[i] - lo[i]);
      const double high = n[i] * (a[i] - hi[i]);
      least += low < high ? low : high;
      scale += nScale[i] * std::max(std::fabs(a[i] - lo[i]), std::fabs(a[i] - hi[i]));
    }
    // The largest offset of each corner over the box, coordinate by coordinate.
    const auto far = [&](const double* v, int i) { return std::max(std::fabs(v[i] - lo[i]), std::fabs(v[i] - hi[i])); };
    const double permanent = far(a, 1) * (far(b, 2) * far(c, 0) + far(b, 0) * far(c, 2)) +
                             far(a, 2) * (far(b, 0) * far(c, 1) + far(b, 1) * far(c, 0)) +
                             far(a, 0) * (far(b, 1) * far(c, 2) + far(b, 2) * far(c, 1));
    const double margin = kRounding * permanent * 1.001 + scale * 0x1p-46;
    // NaN fails the test.
    outside |= least > margin ? 0 : 1;
  }
  return outside == 0;
}

}  // namespace

// Face tests a worker takes at the least.
constexpr std::int64_t kTestsPerChunk = std::int64_t{1} << 16;

bool Hull3D::SeesAFace(const HullVertex* p) const { return SeesAnyOf(snapshotCorners_, snapshotFaces_, p); }

bool Hull3D::SeesAnyOf(const std::vector<float> (&corners)[9], const std::vector<HullFace*>& faces,
                       const HullVertex* p) const {
  const std::size_t count = faces.size();
  thread_local std::vector<float> volumes;
  thread_local std::vector<double> exactVolumes;
  thread_local std::vector<double> permanents;
  if (!exact_) {
    volumes.resize(count);
    return FaceVolumes(corners, count, p->x, p->y, p->z, volumes.data());
  }
  exactVolumes.resize(count);
  permanents.resize(count);
  if (FaceVolumesDouble(corners, count, p->x, p->y, p->z, exactVolumes.data(), permanents.data())) return false;
  for (std::size_t j = 0; j < count; ++j) {
    const double volume = exactVolumes[j];
    const double bound = kOrientationBound * permanents[j];
    if (volume > bound || volume < -bound) {
      if (volume < 0.0) return true;
    } else if (Sign(faces[j], p) < 0) {
      return true;
    }
  }
  return false;
}

int Hull3D::LeadingUnseeing(const HullVertex* v, int most, bool& nextSees) {
  RefreshInner();
  upcoming_.clear();
  for (const HullVertex* w = v; static_cast<int>(upcoming_.size()) < most; w = w->next) {
    if (w->processed == 0 || w == v) upcoming_.push_back(w);
    if (w->next == vertices_) break;
  }
  const auto count = static_cast<std::int64_t>(upcoming_.size());
  sees_.assign(upcoming_.size(), 0);
  // A point after one that sees a face would be tested against faces that
  // will have changed: every chunk stops past the first such point found.
  std::atomic<std::int64_t> firstSeeing{count};
  // Waking the workers pays only for many face tests.
  const std::int64_t grain = std::max<std::int64_t>(
      16, kTestsPerChunk / std::max<std::int64_t>(1, static_cast<std::int64_t>(snapshotFaces_.size())));
  platform::ParallelPass(count, grain, [&](std::int64_t first, std::int64_t last, int) {
    for (std::int64_t i = first; i < last && i < firstSeeing.load(std::memory_order_relaxed); ++i) {
      const HullVertex* p = upcoming_[static_cast<std::size_t>(i)];
      const int answer = InnerAnswer(p);
      if (answer > 0 || (answer == 0 && !SeesAFace(p))) continue;
      sees_[static_cast<std::size_t>(i)] = 1;
      for (std::int64_t seen = firstSeeing.load(); i < seen && !firstSeeing.compare_exchange_weak(seen, i);) {
      }
      break;
    }
  });
  int lead = 0;
  while (lead < count && sees_[static_cast<std::size_t>(lead)] == 0) ++lead;
  nextSees = lead < count;
  return lead;
}

bool Hull3D::BatchInside(const HullVertex* v, int most, int& count) {
  if (!snapshotValid_) SnapshotFaces();
  double lo[3] = {v->x, v->y, v->z};
  double hi[3] = {v->x, v->y, v->z};
  int taken = 0;
  for (const HullVertex* w = v; taken < most; w = w->next) {
    if (w->processed == 0 || w == v) {
      const double at[3] = {w->x, w->y, w->z};
      for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(lo[i], at[i]);
        hi[i] = std::max(hi[i], at[i]);
      }
      ++taken;
    }
    if (w->next == vertices_) break;
  }
  if (!BoxInsideFaces(snapshotCorners_, snapshotFaces_.size(), lo, hi)) return false;
  count = taken;
  return true;
}

namespace {

using Corner = std::array<double, 3>;

Corner Minus(const Corner& a, const Corner& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Corner Cross(const Corner& u, const Corner& w) {
  return {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
}

double Dot(const Corner& a, const Corner& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Of the corners, the one farthest along `score`.
template <typename Score>
std::size_t Farthest(const std::vector<Corner>& corners, Score score) {
  std::size_t best = 0;
  double most = -1.0;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const double value = score(corners[i]);
    if (value > most) most = value, best = i;
  }
  return best;
}

}  // namespace

// Four corners spanning a large volume (greedy, then each replaced in turn
// by the corner that enlarges it most), moved towards their centre by a
// twentieth so that the faces keep a margin against them. Only speed
// depends on the choice: a face counts as safe only when proven so.
void Hull3D::ChooseInner() {
  innerStale_ = false;
  changesSinceInner_ = 0;
  inner_.valid = false;
  innerCorners_.clear();
  for (const HullFace* f : snapshotFaces_)
    for (const HullVertex* v : f->vertex) innerCorners_.push_back(v);
  std::sort(innerCorners_.begin(), innerCorners_.end());
  innerCorners_.erase(std::unique(innerCorners_.begin(), innerCorners_.end()), innerCorners_.end());
  std::vector<Corner>& corners = innerPoints_;
  corners.clear();
  for (const HullVertex* v : innerCorners_) corners.push_back({v->x, v->y, v->z});
  if (corners.size() >= 4) {
    Corner q[4];
    q[1] = corners[Farthest(corners, [&](const Corner& c) { return Dot(Minus(c, corners[0]), Minus(c, corners[0])); })];
    q[0] = corners[Farthest(corners, [&](const Corner& c) { return Dot(Minus(c, q[1]), Minus(c, q[1])); })];
    q[2] = corners[Farthest(corners, [&](const Corner& c) {
      const Corner n = Cross(Minus(q[1], q[0]), Minus(c, q[0]));
      return Dot(n, n);
    })];
    q[3] = q[2];
    for (int round = 0; round < 3; ++round) {
      for (int slot = round == 0 ? 3 : 0; slot < 4; ++slot) {
        // The volume is |n . (x - base)| for the face of the other three.
        const Corner& base = q[(slot + 1) % 4];
        const Corner n = Cross(Minus(q[(slot + 2) % 4], base), Minus(q[(slot + 3) % 4], base));
        q[slot] = corners[Farthest(corners, [&](const Corner& c) { return std::fabs(Dot(n, Minus(c, base))); })];
      }
    }
    const double volume = Dot(Cross(Minus(q[1], q[0]), Minus(q[2], q[0])), Minus(q[3], q[0]));
    if (volume != 0.0 && std::isfinite(volume)) {
      Corner centre = {0.0, 0.0, 0.0};
      for (const Corner& c : q)
        for (int k = 0; k < 3; ++k) centre[k] += c[k] / 4.0;
      constexpr double kKept = 0.95;
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 3; ++k) inner_.corner[j][k] = static_cast<float>(centre[k] + kKept * (q[j][k] - centre[k]));
      // Each face's plane, its normal pointing to the opposite corner.
      static constexpr int kFaces[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};
      bool valid = true;
      for (int f = 0; f < 4; ++f) {
        const auto at = [&](int j) { return Corner{inner_.corner[j][0], inner_.corner[j][1], inner_.corner[j][2]}; };
        const Corner a = at(kFaces[f][0]);
        const Corner e1 = Minus(at(kFaces[f][1]), a);
        const Corner e2 = Minus(at(kFaces[f][2]), a);
        Corner n = Cross(e1, e2);
        Corner nScale = {std::fabs(e1[1] * e2[2]) + std::fabs(e1[2] * e2[1]),
                         std::fabs(e1[2] * e2[0]) + std::fabs(e1[0] * e2[2]),
                         std::fabs(e1[0] * e2[1]) + std::fabs(e1[1] * e2[0])};
        if (Dot(n, Minus(at(kFaces[f][3]), a)) < 0.0) n = {-n[0], -n[1], -n[2]};
        for (int k = 0; k < 3; ++k) {
          inner_.base[k][f] = a[k];
          inner_.normal[k][f] = n[k];
          inner_.normalScale[k][f] = nScale[k];
        }
        const float* opposite = inner_.corner[kFaces[f][3]];
        valid = valid && InnerSide(f, opposite[0], opposite[1], opposite[2]);
      }
      for (int k = 0; k < 3; ++k) {
        inner_.lo[k] = inner_.hi[k] = inner_.corner[0][k];
        for (int j = 1; j < 4; ++j) {
          inner_.lo[k] = std::min<double>(inner_.lo[k], inner_.corner[j][k]);
          inner_.hi[k] = std::max<double>(inner_.hi[k], inner_.corner[j][k]);
        }
      }
      inner_.valid = valid;
    }
  }
  for (HullFace* f : snapshotFaces_) f->innerSafe = FaceSafe(f) ? 1 : 0;
  unsafeDirty_ = true;
}

// p strictly on the inner side of each of the tetrahedron's faces, proven:
// a plane's normal is the exact cross product of two float edges within
// double rounding, so n . (p - a) is within 2^-46 of the sum of its terms'
// magnitudes of the exact value (see BoxInsideFaces). The four faces side by
// side; lane f answers for face f.
namespace {
typedef double FourPlanes __attribute__((vector_size(4 * sizeof(double))));
typedef long long FourMasks __attribute__((vector_size(4 * sizeof(long long))));

UNMIX_TARGET_CLONES("avx2", "default")
int InnerSides(const double (&base)[3][4], const double (&normal)[3][4], const double (&normalScale)[3][4], float px,
               float py, float pz) {
  const double p[3] = {px, py, pz};
  FourPlanes value = FourPlanes{} * 0.0;
  FourPlanes size = value;
  for (int k = 0; k < 3; ++k) {
    FourPlanes b;
    FourPlanes n;
    FourPlanes scale;
    std::memcpy(&b, base[k], sizeof b);
    std::memcpy(&n, normal[k], sizeof n);
    std::memcpy(&scale, normalScale[k], sizeof scale);
    const FourPlanes offset = p[k] - b;
    value += n * offset;
    size += scale * (offset < 0.0 ? -offset : offset);
  }
  // NaN fails the test.
  const FourMasks inside = value > size * 0x1p-46;
  return static_cast<int>((inside[0] & 1) | (inside[1] & 2) | (inside[2] & 4) | (inside[3] & 8));
}
}  // namespace

bool Hull3D::InnerSide(int f, float px, float py, float pz) const {
  return (InnerSides(inner_.base, inner_.normal, inner_.normalScale, px, py, pz) >> f & 1) != 0;
}

// As BoxInsideFaces for one face, with the least of its affine determinant
// over the tetrahedron taken at the tetrahedron's corners, and the float
// rounding bounded over the box around them.
bool Hull3D::FaceSafe(const HullFace* f) const {
  if (!inner_.valid) return false;
  constexpr double kRounding = 16.0 / 16777216.0;
  const double a[3] = {f->vertex[0]->x, f->vertex[0]->y, f->vertex[0]->z};
  const double b[3] = {f->vertex[1]->x, f->vertex[1]->y, f->vertex[1]->z};
  const double c[3] = {f->vertex[2]->x, f->vertex[2]->y, f->vertex[2]->z};
  const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double nScale[3] = {std::fabs(e1[1] * e2[2]) + std::fabs(e1[2] * e2[1]),
                            std::fabs(e1[2] * e2[0]) + std::fabs(e1[0] * e2[2]),
                            std::fabs(e1[0] * e2[1]) + std::fabs(e1[1] * e2[0])};
  double least = std::numeric_limits<double>::infinity();
  double scale = 0.0;
  for (const float* t : inner_.corner) {
    double value = 0.0;
    double size = 0.0;
    for (int i = 0; i < 3; ++i) {
      value += n[i] * (a[i] - t[i]);
      size += nScale[i] * std::fabs(a[i] - t[i]);
    }
    // NaN keeps the face unsafe below.
    least = value < least ? value : least;
    if (!(value == value)) least = value;
    scale = std::max(scale, size);
  }
  const double* lo = inner_.lo;
  const double* hi = inner_.hi;
  const auto far = [&](const double* v, int i) { return std::max(std::fabs(v[i] - lo[i]), std::fabs(v[i] - hi[i])); };
  const double permanent = far(a, 1) * (far(b, 2) * far(c, 0) + far(b, 0) * far(c, 2)) +
                           far(a, 2) * (far(b, 0) * far(c, 1) + far(b, 1) * far(c, 0)) +
                           far(a, 0) * (far(b, 1) * far(c, 2) + far(b, 2) * far(c, 1));
  // Exact signs need only the double's own rounding covered.
  const double margin = (exact_ ? 0.0 : kRounding * permanent * 1.001) + scale * 0x1p-46;
  return least > margin;
}

void Hull3D::RefreshInner() {
  if (!snapshotValid_) SnapshotFaces();
  if (innerStale_) ChooseInner();
  if (!unsafeDirty_) return;
  unsafeDirty_ = false;
  unsafeList_.clear();
  for (auto& coordinate : unsafeCorners_) coordinate.clear();
  for (HullFace* f : snapshotFaces_) {
    if (f->innerSafe != 0) continue;
    unsafeList_.push_back(f);
    for (int corner = 0; corner < 3; ++corner) {
      unsafeCorners_[3 * corner].push_back(f->vertex[corner]->x);
      unsafeCorners_[3 * corner + 1].push_back(f->vertex[corner]->y);
      unsafeCorners_[3 * corner + 2].push_back(f->vertex[corner]->z);
    }
  }
}

// Faces the four plane tests cost about as much as.
constexpr std::size_t kInnerGain = 16;

int Hull3D::InnerAnswer(const HullVertex* p) const {
  // Where most faces are unsafe (float signs on small faces, whose rounding
  // is that of the whole cloud's extent), testing them all is as cheap.
  if (!snapshotValid_ || !inner_.valid || unsafeDirty_ || unsafeList_.size() + kInnerGain > snapshotFaces_.size())
    return 0;
  if (InnerSides(inner_.base, inner_.normal, inner_.normalScale, p->x, p->y, p->z) != 15) return 0;
  // Inside: only the faces not proven safe can be seen, and their test is
  // the one AddPoint makes.
  if (unsafeList_.empty()) return 1;
  return SeesAnyOf(unsafeCorners_, unsafeList_, p) ? -1 : 1;
}

// Back to the state the constructor left: the input points as vertices,
// no edge, no face.
void Hull3D::Restart() {
  Release();
  nextEdgeSerial_ = 0;
  faceTotal_ = 0;
  edgeTotal_ = 0;
  cornerTotal_ = 0;
  seenFaces_.clear();
  removedEdges_.clear();
  horizonEdges_.clear();
  coneVertices_.clear();
  raisedFaces_.clear();
  AppendInputVertices();
}

// The faces' corners copied side by side so the visibility pass runs over
// plain arrays; made once, then kept up to date by clean-up.
void Hull3D::SnapshotFaces() {
  snapshotFaces_.clear();
  unsafeDirty_ = true;
  for (auto& coordinate : snapshotCorners_) coordinate.clear();
  HullFace* f = faces_;
  do {
    AppendSnapshot(f);
    f = f->next;
  } while (f != faces_);
  snapshotVolumes_.resize(snapshotFaces_.size());
  snapshotValid_ = true;
}

void Hull3D::AppendSnapshot(HullFace* f) {
  f->innerSafe = FaceSafe(f) ? 1 : 0;
  if (f->innerSafe == 0) unsafeDirty_ = true;
  f->slot = snapshotFaces_.size();
  snapshotFaces_.push_back(f);
  for (int corner = 0; corner < 3; ++corner) {
    snapshotCorners_[3 * corner].push_back(f->vertex[corner]->x);
    snapshotCorners_[3 * corner + 1].push_back(f->vertex[corner]->y);
    snapshotCorners_[3 * corner + 2].push_back(f->vertex[corner]->z);
  }
}

bool Hull3D::AddPoint(HullVertex* p) {
  if (!snapshotValid_) SnapshotFaces();
  // VolumeSign's arithmetic, operation for operation, for every face at once.
  const std::size_t count = snapshotFaces_.size();
  float* volumes = snapshotVolumes_.data();
  if (exact_) {
    exactVolumes_.resize(count);
    exactPermanents_.resize(count);
    if (FaceVolumesDouble(snapshotCorners_, count, p->x, p->y, p->z, exactVolumes_.data(), exactPermanents_.data())) {
      return false;  // no face sees p
    }
    for (std::size_t j = 0; j < count; ++j) {
      const double volume = exactVolumes_[j];
      const double bound = kOrientationBound * exactPermanents_[j];
      // NaN fails both tests and goes the careful way, which calls it flat.
      if (volume > bound || volume < -bound) {
        volumes[j] = volume > 0.0 ? 1.0f : -1.0f;
      } else {
        volumes[j] = static_cast<float>(Sign(snapshotFaces_[j], p));
      }
    }
  } else if (!FaceVolumes(snapshotCorners_, count, p->x, p->y, p->z, volumes)) {
    return false;  // no face sees p
  }
  adding_ = p;
  seenFaces_.clear();
  for (std::size_t j = 0; j < count; ++j) {
    if (volumes[j] < 0.0f) {
      snapshotFaces_[j]->visible = 1;
      seenFaces_.push_back(snapshotFaces_[j]);
    }
  }
  if (seenFaces_.empty()) return false;
  // Only an edge of a seen face can be removed or on the horizon. They are
  // taken in list order, which is creation order, as a walk over the whole
  // list would take them; the cone edges such a walk would meet last do
  // nothing (both their faces are new and not seen).
  seenEdges_.clear();
  for (const HullFace* f : seenFaces_) {
    for (int i = 0; i < f->referrerCount; ++i) {
      const std::int64_t serial = f->referrers[i];
      HullEdge* e = edgeBySerial_[static_cast<std::size_t>(serial)];
      if (e != nullptr && (e->face[0] == f || e->face[1] == f)) seenEdges_.push_back(serial);
    }
  }
  std::sort(seenEdges_.begin(), seenEdges_.end());
  seenEdges_.erase(std::unique(seenEdges_.begin(), seenEdges_.end()), seenEdges_.end());
  for (const std::int64_t serial : seenEdges_) {
    HullEdge* e = edgeBySerial_[static_cast<std::size_t>(serial)];
    const bool seen0 = IsVisible(e->face[0]);
    const bool seen1 = IsVisible(e->face[1]);
    if (seen0 && seen1) {
      e->removed = 1;
      removedEdges_.push_back(e);
    } else if (seen0 || seen1) {
      RaiseConeFace(e, p);
      horizonEdges_.push_back(e);
    }
  }
  return true;
}

void Hull3D::RaiseConeFace(HullEdge* e, HullVertex* p) {
  HullEdge* cone[2];
  for (int i = 0; i < 2; ++i) {
    HullVertex* end = e->end[i];
    if (end->coneEdge != nullptr) {
      cone[i] = end->coneEdge;  // shared with the neighbouring horizon edge
    } else {
      cone[i] = AppendEdge();
      SetEnds(cone[i], end, p);
      end->coneEdge = cone[i];
      coneVertices_.push_back(end);
    }
  }
  HullFace* f = NewFace();
  f->edge[0] = e;
  f->edge[1] = cone[0];
  f->edge[2] = cone[1];

  // Run along e the same way as the visible face being replaced, which keeps
  // the outward orientation.
  const HullFace* seen = IsVisible(e->face[0]) ? e->face[0] : e->face[1];
  int i = 0;
  while (i < 3 && seen->vertex[i] != e->end[0]) ++i;
  assert(i < 3);
  if (i < 3 && seen->vertex[(i + 1) % 3] == e->end[1]) {
    f->vertex[0] = e->end[0];
    f->vertex[1] = e->end[1];
    std::swap(f->edge[1], f->edge[2]);
  } else {
    f->vertex[0] = e->end[1];
    f->vertex[1] = e->end[0];
  }
  f->vertex[2] = p;

  for (HullEdge* c : cone) {
    if (c->face[0] == nullptr) {
      PointFace(c, 0, f);
    } else if (c->face[1] == nullptr) {
      PointFace(c, 1, f);
    }
  }
  AppendRecord(faces_, f);
  ++faceTotal_;
  raisedFaces_.push_back(f);
  e->pendingFace = f;
}

// Edges before faces: the edge step reads the visible flags of the faces the
// face step deletes.
void Hull3D::CleanUp(HullVertex*& walkNext) {
  for (HullEdge* e : horizonEdges_) {
    if (IsVisible(e->face[0])) {
      PointFace(e, 0, e->pendingFace);
    } else {
      PointFace(e, 1, e->pendingFace);
    }
    e->pendingFace = nullptr;
  }
  // A corner leaves the hull when its last edge goes; only the ends of
  // removed edges can. Unlinking a set of records leaves each list's head on
  // the first survivor at or after it whatever the order, as a walk from the
  // head deleting the marked ones does.
  leaving_.clear();
  leaving_.push_back(adding_);  // raised no face when every face was seen
  for (HullEdge* e : removedEdges_) {
    leaving_.push_back(e->end[0]);
    leaving_.push_back(e->end[1]);
    DropEnd(e->end[0]);
    DropEnd(e->end[1]);
    DeleteEdge(e);
  }
  // Seen faces leave the snapshot by taking its last entry into their slot;
  // its order does not matter, only which faces are seen.
  for (const HullFace* f : seenFaces_) {
    if (f->innerSafe == 0) unsafeDirty_ = true;
    const std::size_t slot = f->slot;
    const std::size_t last = snapshotFaces_.size() - 1;
    snapshotFaces_[slot] = snapshotFaces_[last];
    snapshotFaces_[slot]->slot = slot;
    snapshotFaces_.pop_back();
    for (auto& coordinate : snapshotCorners_) {
      coordinate[slot] = coordinate[last];
      coordinate.pop_back();
    }
  }
  for (HullFace* f : seenFaces_) DeleteFace(f);
  for (HullFace* f : raisedFaces_) AppendSnapshot(f);
  snapshotVolumes_.resize(snapshotFaces_.size());

  for (HullVertex* v : coneVertices_) v->coneEdge = nullptr;
  std::sort(leaving_.begin(), leaving_.end());
  leaving_.erase(std::unique(leaving_.begin(), leaving_.end()), leaving_.end());
  for (HullVertex* v : leaving_) {
    if (v->edgeCount != 0) continue;
    if (v == walkNext) walkNext = v->next;
    DeleteVertex(v);
  }
  seenFaces_.clear();
  removedEdges_.clear();
  horizonEdges_.clear();
  coneVertices_.clear();
  raisedFaces_.clear();
}

void Hull3D::DeleteVertex(HullVertex* v) { UnlinkRecord(vertices_, v); }

// Deleted records wait for reuse: an addition deletes about as many faces
// and edges as it makes.
HullEdge* Hull3D::NewEdge() {
  if (freeEdges_.empty()) return new HullEdge{};
  HullEdge* e = freeEdges_.back();
  freeEdges_.pop_back();
  *e = HullEdge{};
  return e;
}

HullFace* Hull3D::NewFace() {
  if (freeFaces_.empty()) return new HullFace{};
  HullFace* f = freeFaces_.back();
  freeFaces_.pop_back();
  *f = HullFace{};
  return f;
}

void Hull3D::DeleteEdge(HullEdge* e) {
  --edgeTotal_;
  const auto serial = static_cast<std::size_t>(e->serial);
  if (serial < edgeBySerial_.size()) edgeBySerial_[serial] = nullptr;
  UnlinkRecord(edges_, e);
  freeEdges_.push_back(e);
}

void Hull3D::DeleteFace(HullFace* f) {
  --faceTotal_;
  UnlinkRecord(faces_, f);
  freeFaces_.push_back(f);
}

int Hull3D::Export(float*& vertexArray, std::int64_t& vertexCount, std::int32_t*& faceArray,
                   std::int64_t& faceCount) const {
  std::int64_t nv = 0;
  std::unordered_map<const HullVertex*, std::int32_t> position;
  if (vertices_ != nullptr) {
    const HullVertex* v = vertices_;
    do {
      position.emplace(v, static_cast<std::int32_t>(nv++));
      v = v->next;
    } while (v != vertices_);
  }
  std::int64_t nf = 0;
  if (faces_ != nullptr) {
    const HullFace* f = faces_;
    do {
      ++nf;
      f = f->next;
    } while (f != faces_);
  }
  // At least one element each, so an empty hull still gets arrays to free.
  auto* vertexOut =
      static_cast<float*>(std::malloc(static_cast<std::size_t>(std::max<std::int64_t>(3 * nv, 1)) * sizeof(float)));
  auto* faceOut = static_cast<std::int32_t*>(
      std::malloc(static_cast<std::size_t>(std::max<std::int64_t>(3 * nf, 1)) * sizeof(std::int32_t)));
  if (vertexOut == nullptr || faceOut == nullptr) {
    std::free(vertexOut);
    std::free(faceOut);
    vertexCount = 0;
    faceCount = 0;
    return 0;
  }
  if (vertices_ != nullptr) {
    const HullVertex* v = vertices_;
    float* out = vertexOut;
    do {
      *out++ = v->x;
      *out++ = v->y;
      *out++ = v->z;
      v = v->next;
    } while (v != vertices_);
  }
  if (faces_ != nullptr) {
    const HullFace* f = faces_;
    std::int32_t* out = faceOut;
    do {
      for (const HullVertex* corner : f->vertex) {
        const auto found = position.find(corner);
        *out++ = found == position.end() ? -1 : found->second;
      }
      f = f->next;
    } while (f != faces_);
  }
  vertexArray = vertexOut;
  vertexCount = nv;
  faceArray = faceOut;
  faceCount = nf;
  return 1;
}

void Hull3D::Release() {
  // The vertex records go with their block.
  vertices_ = nullptr;
  vertexBlock_ = LargeArray<HullVertex>();
  while (edges_ != nullptr) DeleteEdge(edges_);
  while (faces_ != nullptr) DeleteFace(faces_);
  for (HullEdge* e : freeEdges_) delete e;
  for (HullFace* f : freeFaces_) delete f;
  freeEdges_.clear();
  freeFaces_.clear();
  snapshotValid_ = false;
  inner_.valid = false;
  innerStale_ = true;
  unsafeDirty_ = true;
  changes_ = 0;
  changesSinceInner_ = 0;
  edgeBySerial_.clear();
}

}  // namespace unmix
