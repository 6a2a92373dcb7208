#pragma once

// Reference for the three-dimensional hull, Hull3D.

#include <gmp.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "unmix/core/messages.h"

namespace unmix::reference {

struct HullEdge;
struct HullFace;

// The three record kinds live in circular doubly linked lists owned by one
// Hull3D; every record is allocated on its own and released by the hull.
struct HullVertex {
  float x;
  float y;
  float z;
  HullEdge* coneEdge;      // cone edge raised from here to the point being added
  std::int16_t onHull;     // end of some remaining edge (clean-up only)
  std::int16_t processed;  // taken into the hull; never cleared
  HullVertex* prev;
  HullVertex* next;
};

struct HullEdge {
  HullFace* face[2];
  HullVertex* end[2];
  HullFace* pendingFace;  // cone face raised on this edge by the current addition
  std::int32_t removed;   // inside the seen region; deleted in clean-up
  HullEdge* prev;
  HullEdge* next;
};

struct HullFace {
  HullEdge* edge[3];
  HullVertex* vertex[3];  // counter-clockwise seen from outside after Build
  std::int32_t visible;   // seen from the point being added; deleted in clean-up
  HullFace* prev;
  HullFace* next;
};

// Convex hull of points in three dimensions by incremental insertion. The
// hull copies the coordinates bit for bit and keeps no reference to the
// caller's array. After Build the vertex list holds only the hull's corners,
// in input order read cyclically from the seed's fourth point.
class Hull3D {
 public:
  // `points` holds n triples x, y, z. With n <= 0 the hull is empty.
  Hull3D(const float* points, std::int64_t n);
  Hull3D(const Hull3D&) = delete;
  Hull3D& operator=(const Hull3D&) = delete;
  ~Hull3D();

  // Builds the hull. A collinear set (fewer than three points included)
  // prints kHullCollinear and keeps the input vertices unchanged with no
  // face; a coplanar set prints kHullCoplanar and keeps two opposite faces on
  // the first non-collinear triple.
  void Build(MessageSink& messages);

  // Hands out two fresh malloc'ed arrays the caller releases with free:
  // `vertexArray` (3 floats per vertex, list order from the head) and
  // `faceArray` (3 positions into the vertex array per face, outward
  // counter-clockwise, -1 for a vertex not in the list). Returns 1, or 0 when
  // an array cannot be had: both counts 0 and both outputs untouched.
  [[nodiscard]] int Export(float*& vertexArray, std::int64_t& vertexCount, std::int32_t*& faceArray,
                           std::int64_t& faceCount) const;

  // Deletes every vertex, then every edge, then every face. The destructor
  // calls it; calling it twice is harmless.
  void Release();

  [[nodiscard]] bool RebuiltExactly() const { return exact_; }

 private:
  bool Walk();
  bool SurfaceClosed() const;
  void Report(const char* line);
  bool SignedCollinear(const HullVertex* a, const HullVertex* b, const HullVertex* c) const;
  int Sign(const HullFace* face, const HullVertex* p) const;
  HullVertex* AppendVertex(float x, float y, float z);
  HullEdge* AppendEdge();
  HullFace* MakeFace(HullVertex* w0, HullVertex* w1, HullVertex* w2, HullFace* reuse);
  int Seed();
  void AddPoint(HullVertex* p);
  void RaiseConeFace(HullEdge* e, HullVertex* p);
  void CleanUp(HullVertex*& walkNext);
  void DeleteVertex(HullVertex* v);
  void DeleteEdge(HullEdge* e);
  void DeleteFace(HullFace* f);

  HullVertex* vertices_ = nullptr;
  HullEdge* edges_ = nullptr;
  HullFace* faces_ = nullptr;
  // The processed vertices, so clean-up visits only them rather than the
  // whole list of points still waiting; only they can lose their place or
  // carry a cone edge or mark.
  std::vector<HullVertex*> processed_;
  std::vector<float> input_;
  bool exact_ = false;
  bool reported_ = false;
  MessageSink* messages_ = nullptr;  // the sink of the build under way
};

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

// An exact rational, cleared when it goes.
class Rational {
 public:
  Rational() { mpq_init(value_); }
  Rational(const Rational&) = delete;
  Rational& operator=(const Rational&) = delete;
  ~Rational() { mpq_clear(value_); }
  mpq_ptr get() { return value_; }

 private:
  mpq_t value_;
};

// out = x - y, with each float taken as the rational it is.
inline void ExactDifference(mpq_ptr out, float x, float y) {
  Rational subtrahend;
  mpq_set_d(out, x);
  mpq_set_d(subtrahend.get(), y);
  mpq_sub(out, out, subtrahend.get());
}

// out = u * v - w * x
inline void ExactCross(mpq_ptr out, mpq_ptr u, mpq_ptr v, mpq_ptr w, mpq_ptr x) {
  Rational product;
  mpq_mul(out, u, v);
  mpq_mul(product.get(), w, x);
  mpq_sub(out, out, product.get());
}

inline bool Finite(const float (&p)[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Sign of the determinant of the rows a - p, b - p, c - p, without rounding;
// 0 when a coordinate is not finite.
inline int ExactVolumeSign(const float (&a)[3], const float (&b)[3], const float (&c)[3], const float (&p)[3]) {
  if (!Finite(a) || !Finite(b) || !Finite(c) || !Finite(p)) return 0;
  Rational m[3][3];
  for (int k = 0; k < 3; ++k) {
    ExactDifference(m[0][k].get(), a[k], p[k]);
    ExactDifference(m[1][k].get(), b[k], p[k]);
    ExactDifference(m[2][k].get(), c[k], p[k]);
  }
  // Expansion along the first row.
  Rational minor, term, determinant;
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3;
    const int j = (k + 2) % 3;
    ExactCross(minor.get(), m[1][i].get(), m[2][j].get(), m[1][j].get(), m[2][i].get());
    mpq_mul(term.get(), m[0][k].get(), minor.get());
    mpq_add(determinant.get(), determinant.get(), term.get());
  }
  return mpq_sgn(determinant.get());
}

// True when a, b and c lie on one line, without rounding: (b - a) x (c - a)
// is zero. A coordinate that is not finite counts as collinear.
inline bool ExactCollinear(const float (&a)[3], const float (&b)[3], const float (&c)[3]) {
  if (!Finite(a) || !Finite(b) || !Finite(c)) return true;
  Rational d1[3], d2[3], cross;
  for (int k = 0; k < 3; ++k) {
    ExactDifference(d1[k].get(), b[k], a[k]);
    ExactDifference(d2[k].get(), c[k], a[k]);
  }
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3;
    const int j = (k + 2) % 3;
    ExactCross(cross.get(), d1[i].get(), d2[j].get(), d1[j].get(), d2[i].get());
    if (mpq_sgn(cross.get()) != 0) return false;
  }
  return true;
}

inline bool IsVisible(const HullFace* face) { return face != nullptr && face->visible != 0; }

// Exact test, no tolerance: every product and difference is a float, and
// the three determinants are checked in this order.
inline bool Collinear(const HullVertex* a, const HullVertex* b, const HullVertex* c) {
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

// Sign of the determinant of the corners relative to p; -1 when p lies on
// the side the face's right-hand normal points to. Every operation is a
// float rounded in the written order, the first two terms summed first, so
// the sign (and thus which points count as inside) is reproducible.
inline int VolumeSign(const HullFace* face, const HullVertex* p) {
  const float ax = face->vertex[0]->x - p->x;
  const float ay = face->vertex[0]->y - p->y;
  const float az = face->vertex[0]->z - p->z;
  const float bx = face->vertex[1]->x - p->x;
  const float by = face->vertex[1]->y - p->y;
  const float bz = face->vertex[1]->z - p->z;
  const float cx = face->vertex[2]->x - p->x;
  const float cy = face->vertex[2]->y - p->y;
  const float cz = face->vertex[2]->z - p->z;
  const float bzcx = bz * cx;
  const float bxcz = bx * cz;
  const float termY = ay * (bzcx - bxcz);
  const float bxcy = bx * cy;
  const float bycx = by * cx;
  const float termZ = az * (bxcy - bycx);
  const float bycz = by * cz;
  const float bzcy = bz * cy;
  const float termX = ax * (bycz - bzcy);
  const float partial = termY + termZ;
  const float volume = partial + termX;
  if (volume > 0.0f) return 1;
  if (volume < 0.0f) return -1;
  return 0;
}

inline Hull3D::Hull3D(const float* points, std::int64_t n) {
  if (n > 0) input_.assign(points, points + 3 * n);
  for (std::int64_t i = 0; i < n; ++i) AppendVertex(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
}

inline Hull3D::~Hull3D() { Release(); }

inline HullVertex* Hull3D::AppendVertex(float x, float y, float z) {
  auto* v = new HullVertex{};
  v->x = x;
  v->y = y;
  v->z = z;
  AppendRecord(vertices_, v);
  return v;
}

inline HullEdge* Hull3D::AppendEdge() {
  auto* e = new HullEdge{};
  AppendRecord(edges_, e);
  return e;
}

inline HullFace* Hull3D::MakeFace(HullVertex* w0, HullVertex* w1, HullVertex* w2, HullFace* reuse) {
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
  e0->end[0] = w0;
  e0->end[1] = w1;
  e1->end[0] = w1;
  e1->end[1] = w2;
  e2->end[0] = w2;
  e2->end[1] = w0;
  auto* f = new HullFace{};
  f->edge[0] = e0;
  f->edge[1] = e1;
  f->edge[2] = e2;
  f->vertex[0] = w0;
  f->vertex[1] = w1;
  f->vertex[2] = w2;
  e0->face[0] = f;
  e1->face[0] = f;
  e2->face[0] = f;
  AppendRecord(faces_, f);
  return f;
}

// Two opposite triangles on the first non-collinear triple, and the first
// later point off their plane made the head so the walk takes it first.
// Returns 0, or 1 after a degenerate report.
inline int Hull3D::Seed() {
  if (vertices_ == nullptr) {
    Report(kHullCollinear);
    return 1;
  }
  HullVertex* s0 = vertices_;
  while (SignedCollinear(s0, s0->next, s0->next->next)) {
    s0 = s0->next;
    if (s0 == vertices_) {
      Report(kHullCollinear);
      return 1;
    }
  }
  HullVertex* s1 = s0->next;
  HullVertex* s2 = s1->next;
  for (HullVertex* s : {s0, s1, s2}) {
    s->processed = 1;
    processed_.push_back(s);
  }
  HullFace* a = MakeFace(s0, s1, s2, nullptr);
  HullFace* b = MakeFace(s2, s1, s0, a);
  for (HullEdge* e : a->edge) e->face[1] = b;
  for (HullEdge* e : b->edge) e->face[1] = a;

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

inline bool Hull3D::SignedCollinear(const HullVertex* a, const HullVertex* b, const HullVertex* c) const {
  if (!exact_) return Collinear(a, b, c);
  const float pa[3] = {a->x, a->y, a->z};
  const float pb[3] = {b->x, b->y, b->z};
  const float pc[3] = {c->x, c->y, c->z};
  return ExactCollinear(pa, pb, pc);
}

inline int Hull3D::Sign(const HullFace* face, const HullVertex* p) const {
  if (!exact_) return VolumeSign(face, p);
  float corner[3][3];
  for (int i = 0; i < 3; ++i) {
    corner[i][0] = face->vertex[i]->x;
    corner[i][1] = face->vertex[i]->y;
    corner[i][2] = face->vertex[i]->z;
  }
  const float point[3] = {p->x, p->y, p->z};
  return ExactVolumeSign(corner[0], corner[1], corner[2], point);
}

inline void Hull3D::Report(const char* line) {
  if (reported_) return;
  messages_->Print(line);
  reported_ = true;
}

// Counted afresh from the lists: c corners, 3c - 6 edges, 2c - 4 faces.
inline bool Hull3D::SurfaceClosed() const {
  std::int64_t edges = 0;
  std::unordered_set<const HullVertex*> corners;
  for (const HullEdge* e = edges_; e != nullptr;) {
    ++edges;
    corners.insert(e->end[0]);
    corners.insert(e->end[1]);
    e = e->next == edges_ ? nullptr : e->next;
  }
  std::int64_t faces = 0;
  for (const HullFace* f = faces_; f != nullptr; f = f->next == faces_ ? nullptr : f->next) ++faces;
  const auto c = static_cast<std::int64_t>(corners.size());
  return faces == 2 * c - 4 && edges == 3 * c - 6;
}

// With single-precision signs first; a torn surface means a second build
// from the input with exact signs.
inline void Hull3D::Build(MessageSink& messages) {
  messages_ = &messages;
  if (Walk()) return;
  Release();
  for (std::size_t i = 0; i + 2 < input_.size(); i += 3) AppendVertex(input_[i], input_[i + 1], input_[i + 2]);
  exact_ = true;
  (void)Walk();
}

inline bool Hull3D::Walk() {
  // Without faces (collinear or empty set) there is nothing the walk could
  // add to: the input vertices stay as they are.
  if (Seed() != 0 && faces_ == nullptr) return true;
  HullVertex* v = vertices_;
  do {
    HullVertex* next = v->next;
    if (v->processed == 0) {
      v->processed = 1;
      processed_.push_back(v);
      AddPoint(v);
      CleanUp(next);
      if (!SurfaceClosed()) return false;
    }
    v = next;
    // The head is read anew: clean-up may have deleted it and moved it on.
  } while (v != vertices_);
  return true;
}

inline void Hull3D::AddPoint(HullVertex* p) {
  bool anyVisible = false;
  HullFace* f = faces_;
  do {
    if (Sign(f, p) < 0) {
      f->visible = 1;
      anyVisible = true;
    }
    f = f->next;
  } while (f != faces_);
  if (!anyVisible) {
    p->onHull = 0;  // inside or on the surface: clean-up deletes it
    return;
  }
  // Cone edges appended here come after every older edge, and by the time
  // the walk reaches them both their faces are set and not visible.
  HullEdge* e = edges_;
  do {
    HullEdge* next = e->next;
    const bool seen0 = IsVisible(e->face[0]);
    const bool seen1 = IsVisible(e->face[1]);
    if (seen0 && seen1) {
      e->removed = 1;
    } else if (seen0 || seen1) {
      RaiseConeFace(e, p);
    }
    e = next;
  } while (e != edges_);
}

inline void Hull3D::RaiseConeFace(HullEdge* e, HullVertex* p) {
  HullEdge* cone[2];
  for (int i = 0; i < 2; ++i) {
    HullVertex* end = e->end[i];
    if (end->coneEdge != nullptr) {
      cone[i] = end->coneEdge;  // shared with the neighbouring horizon edge
    } else {
      cone[i] = AppendEdge();
      cone[i]->end[0] = end;
      cone[i]->end[1] = p;
      end->coneEdge = cone[i];
    }
  }
  auto* f = new HullFace{};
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
      c->face[0] = f;
    } else if (c->face[1] == nullptr) {
      c->face[1] = f;
    }
  }
  AppendRecord(faces_, f);
  e->pendingFace = f;
}

// Edges before faces: the edge step reads the visible flags of the faces the
// face step deletes.
inline void Hull3D::CleanUp(HullVertex*& walkNext) {
  if (edges_ != nullptr) {
    HullEdge* e = edges_;
    do {
      if (e->pendingFace != nullptr) {
        if (IsVisible(e->face[0])) {
          e->face[0] = e->pendingFace;
        } else {
          e->face[1] = e->pendingFace;
        }
        e->pendingFace = nullptr;
      }
      e = e->next;
    } while (e != edges_);
  }
  DeleteMarked(
      edges_, [](const HullEdge* r) { return r->removed != 0; }, [this](HullEdge* r) { DeleteEdge(r); });
  DeleteMarked(
      faces_, [](const HullFace* r) { return r->visible != 0; }, [this](HullFace* r) { DeleteFace(r); });

  if (edges_ != nullptr) {
    HullEdge* e = edges_;
    do {
      e->end[0]->onHull = 1;
      e->end[1]->onHull = 1;
      e = e->next;
    } while (e != edges_);
  }
  // Only processed vertices can be deleted or carry marks, so only they are
  // visited. The order of deletion does not matter: the head and the walk's
  // next vertex each end on the first survivor at or after them.
  std::size_t kept = 0;
  for (HullVertex* v : processed_) {
    if (v->onHull == 0) {
      if (v == walkNext) walkNext = v->next;
      DeleteVertex(v);
      continue;
    }
    v->coneEdge = nullptr;
    v->onHull = 0;
    processed_[kept++] = v;
  }
  processed_.resize(kept);
}

inline void Hull3D::DeleteVertex(HullVertex* v) {
  UnlinkRecord(vertices_, v);
  delete v;
}

inline void Hull3D::DeleteEdge(HullEdge* e) {
  UnlinkRecord(edges_, e);
  delete e;
}

inline void Hull3D::DeleteFace(HullFace* f) {
  UnlinkRecord(faces_, f);
  delete f;
}

inline int Hull3D::Export(float*& vertexArray, std::int64_t& vertexCount, std::int32_t*& faceArray,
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

inline void Hull3D::Release() {
  while (vertices_ != nullptr) DeleteVertex(vertices_);
  while (edges_ != nullptr) DeleteEdge(edges_);
  while (faces_ != nullptr) DeleteFace(faces_);
  processed_.clear();
}

}  // namespace unmix::reference
