#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "unmix/core/large_array.h"
#include "unmix/core/messages.h"

namespace unmix {

struct HullEdge;
struct HullFace;

// The three record kinds live in circular doubly linked lists owned by one
// Hull3D. The vertex records share one block; edges and faces are allocated
// on their own and kept for reuse once deleted. The hull releases them all.
struct HullVertex {
  float x;
  float y;
  float z;
  HullEdge* coneEdge;      // cone edge raised from here to the point being added
  std::int32_t edgeCount;  // edges that end here; a corner with none has left the hull
  std::int16_t processed;  // taken into the hull; never cleared
  HullVertex* prev;
  HullVertex* next;
};

struct HullEdge {
  HullFace* face[2];
  HullVertex* end[2];
  HullFace* pendingFace;  // cone face raised on this edge by the current addition
  std::int32_t removed;   // inside the seen region; deleted in clean-up
  std::int64_t serial;    // creation order, which is the list's order
  HullEdge* prev;
  HullEdge* next;
};

struct HullFace {
  HullEdge* edge[3];
  HullVertex* vertex[3];  // counter-clockwise seen from outside after Build
  std::int32_t visible;   // seen from the point being added; deleted in clean-up
  // Serials of the edges that pointed here: three at its making, three more
  // for a seed face, one per cone edge and one for the horizon edge of a
  // cone face, so never more than six.
  std::int64_t referrers[6];
  std::int32_t referrerCount;
  std::size_t slot;        // place in the hull's face snapshot
  std::int32_t innerSafe;  // no point of the hull's inner tetrahedron sees it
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
  //
  // The single-precision signs can contradict each other on nearly flat
  // faces and tear the surface (a point sees two separate patches). Build
  // notices that at once, as the counts of corners, edges and faces no
  // longer fit a closed surface, and builds again from the input with
  // signs that are always right; at most one degenerate line is printed
  // (into `messages`, once the build is done).
  void Build(MessageSink& messages);

  // True when the last Build had to be redone with exact signs.
  [[nodiscard]] bool RebuiltExactly() const { return exact_; }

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

 private:
  static constexpr int kInsideBatch = 32;
  static constexpr int kFewestTested = 64;
  static constexpr int kMostTested = 8192;
  void AppendInputVertices();
  HullEdge* AppendEdge();
  HullEdge* NewEdge();
  HullFace* NewFace();
  HullFace* MakeFace(HullVertex* w0, HullVertex* w1, HullVertex* w2, HullFace* reuse);
  int Seed();
  // False when the surface tore and the build must start again.
  bool Walk();
  void Restart();
  void Report(const char* line);
  bool Collinear(const HullVertex* a, const HullVertex* b, const HullVertex* c) const;
  int Sign(const HullFace* face, const HullVertex* p) const;
  void AddEnd(HullVertex* v);
  void DropEnd(HullVertex* v);
  // False (nothing marked) when no face sees p.
  bool AddPoint(HullVertex* p);
  // Whether the next unvisited vertices from v (at most `most`, up to the
  // head) provably see no face; their count into `count`.
  bool BatchInside(const HullVertex* v, int most, int& count);
  // Whether any face sees p, as AddPoint would find it, changing nothing.
  bool SeesAFace(const HullVertex* p) const;
  // The same over the given faces and their corners side by side.
  bool SeesAnyOf(const std::vector<float> (&corners)[9], const std::vector<HullFace*>& faces,
                 const HullVertex* p) const;
  // Tests the next unvisited vertices from v (at most `most`, up to the head)
  // side by side on the workers: how many of them in a row see no face, and
  // whether the one after those does.
  int LeadingUnseeing(const HullVertex* v, int most, bool& nextSees);
  void SnapshotFaces();
  void AppendSnapshot(HullFace* f);
  // A tetrahedron inside the hull, on four of its corners drawn a little
  // towards their centre, and each face's word on whether any point in it
  // could see the face; chosen anew after the hull changed.
  void ChooseInner();
  bool FaceSafe(const HullFace* f) const;
  bool InnerSide(int f, float px, float py, float pz) const;
  // For p inside that tetrahedron, only the faces not proven safe need the
  // test AddPoint makes: 1 when p sees no face, -1 when it sees one, 0 when
  // p is not provably inside. Changes nothing.
  int InnerAnswer(const HullVertex* p) const;
  // The snapshot, the tetrahedron and the list of unsafe faces brought up to
  // date for InnerAnswer.
  void RefreshInner();
  void SetEnds(HullEdge* e, HullVertex* a, HullVertex* b);
  void PointFace(HullEdge* e, int side, HullFace* f);
  void RaiseConeFace(HullEdge* e, HullVertex* p);
  void CleanUp(HullVertex*& walkNext);
  void DeleteVertex(HullVertex* v);
  void DeleteEdge(HullEdge* e);
  void DeleteFace(HullFace* f);

  HullVertex* vertices_ = nullptr;
  HullEdge* edges_ = nullptr;
  HullFace* faces_ = nullptr;
  LargeArray<float> input_;             // for a second build; dropped once built
  LargeArray<HullVertex> vertexBlock_;  // every vertex record
  bool exact_ = false;
  const char* reported_ = nullptr;  // the degenerate line, printed by Build
  // A closed surface of triangles has 2c - 4 faces and 3c - 6 edges on c
  // corners; anything else means the signs tore it.
  std::int64_t faceTotal_ = 0;
  std::int64_t edgeTotal_ = 0;
  std::int64_t cornerTotal_ = 0;
  // What one addition touched, so clean-up visits only that rather than
  // every edge, face and corner: the faces seen, the edges between two of
  // them, the horizon edges with their cone faces, the corners given a cone
  // edge and the faces raised.
  std::vector<HullFace*> seenFaces_;
  std::vector<std::int64_t> seenEdges_;
  std::vector<HullEdge*> edgeBySerial_;  // null once deleted
  std::vector<HullEdge*> removedEdges_;
  std::vector<HullEdge*> horizonEdges_;
  std::vector<HullVertex*> coneVertices_;
  std::vector<HullFace*> raisedFaces_;
  std::vector<HullVertex*> leaving_;
  HullVertex* adding_ = nullptr;
  std::vector<HullEdge*> freeEdges_;
  std::vector<HullFace*> freeFaces_;
  std::int64_t nextEdgeSerial_ = 0;
  // The faces with their corners' coordinates (x, y, z of corner 0, then 1,
  // then 2) side by side; clean-up drops the deleted faces and appends the
  // raised ones.
  std::vector<HullFace*> snapshotFaces_;
  std::vector<float> snapshotCorners_[9];
  std::vector<float> snapshotVolumes_;
  std::vector<double> exactVolumes_;  // with exact signs: the double filter's results
  std::vector<double> exactPermanents_;
  bool snapshotValid_ = false;
  struct InnerBody {
    float corner[4][3];
    // Per face (the last index), a corner, the inward normal and the sums
    // of its products' magnitudes, coordinate by coordinate.
    double base[3][4];
    double normal[3][4];
    double normalScale[3][4];
    double lo[3];  // the box around the corners
    double hi[3];
    bool valid = false;
  };
  InnerBody inner_;
  bool innerStale_ = true;    // the hull changed since the tetrahedron was chosen
  bool unsafeDirty_ = true;   // the faces changed since the unsafe list was made
  std::int64_t changes_ = 0;  // additions that changed the hull
  std::int64_t changesSinceInner_ = 0;
  std::vector<HullFace*> unsafeList_;
  std::vector<float> unsafeCorners_[9];
  std::vector<const HullVertex*> innerCorners_;
  std::vector<std::array<double, 3>> innerPoints_;
  std::vector<const HullVertex*> upcoming_;  // the run LeadingUnseeing tests
  std::vector<char> sees_;
};

}  // namespace unmix
