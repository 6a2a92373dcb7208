/*
 * Finds which side of a plane a point lies on, and whether three points share a line, with no
 * rounding in the answer. The side test tries double arithmetic first and turns to GMP integers
 * only when the result is too near zero; the line test uses integers throughout. Both reject
 * non-finite coordinates before converting, since GMP integers cannot hold infinity or NaN.
 */
#include "unmix/hull3d/exact_orientation.h"

#include <gmp.h>

#include <cmath>
#include <initializer_list>

#include "unmix/hull3d/signed_volume.h"

namespace unmix {
namespace {

bool AllFinite(std::initializer_list<const float*> points) {
  for (const float* point : points) {
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(point[k])) return false;
    }
  }
  return true;
}

// An mpz_t that clears itself.
class Integer {
 public:
  Integer() { mpz_init(value_); }
  // A copied mpz_t would share its storage, and both destructors would free it.
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  ~Integer() { mpz_clear(value_); }
  mpz_ptr get() { return value_; }

 private:
  mpz_t value_;
};

// value = (from - to) * 2^149 exactly.
void ScaledDifference(mpz_ptr value, float from, float to, mpz_ptr scratch) {
  // Floats are multiples of 2^-149, so the scaled value is whole and mpz_set_d, which truncates,
  // loses nothing; it stays below 2^277, well within double range.
  mpz_set_d(value, std::ldexp(static_cast<double>(from), 149));
  mpz_set_d(scratch, std::ldexp(static_cast<double>(to), 149));
  mpz_sub(value, value, scratch);
}

// out = u * v - w * x
void CrossTerm(mpz_ptr out, mpz_ptr u, mpz_ptr v, mpz_ptr w, mpz_ptr x, mpz_ptr scratch) {
  // out is written before w and x are read, so it must be neither of them, nor scratch.
  mpz_mul(out, u, v);
  mpz_mul(scratch, w, x);
  mpz_sub(out, out, scratch);
}

// Expands along the row a - p. Each term multiplies three differences, so the sum carries a factor
// 2^447, which leaves its sign alone.
int ExactDeterminantSign(const float (&a)[3], const float (&b)[3], const float (&c)[3], const float (&p)[3]) {
  Integer d[9];
  Integer scratch;
  for (int k = 0; k < 3; ++k) {
    ScaledDifference(d[k].get(), a[k], p[k], scratch.get());
    ScaledDifference(d[3 + k].get(), b[k], p[k], scratch.get());
    ScaledDifference(d[6 + k].get(), c[k], p[k], scratch.get());
  }
  mpz_ptr ax = d[0].get(), ay = d[1].get(), az = d[2].get();
  mpz_ptr bx = d[3].get(), by = d[4].get(), bz = d[5].get();
  mpz_ptr cx = d[6].get(), cy = d[7].get(), cz = d[8].get();
  Integer term;
  Integer sum;
  CrossTerm(term.get(), bz, cx, bx, cz, scratch.get());
  mpz_mul(sum.get(), ay, term.get());
  CrossTerm(term.get(), bx, cy, by, cx, scratch.get());
  mpz_addmul(sum.get(), az, term.get());
  CrossTerm(term.get(), by, cz, bz, cy, scratch.get());
  mpz_addmul(sum.get(), ax, term.get());
  return mpz_sgn(sum.get());
}

}  // namespace

int ExactVolumeSign(const float (&a)[3], const float (&b)[3], const float (&c)[3], const float (&p)[3]) {
  if (!AllFinite({a, b, c, p})) return 0;
  const CornerOffsets<double> d =
      OffsetsFrom<double>(a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2], p[0], p[1], p[2]);
  const double volume = SignedVolume(d);
  const double permanent = VolumePermanent(d);
  if (permanent == 0.0) return 0;  // every term has a zero factor, exactly
  const double bound = kOrientationBound * permanent;
  if (volume > bound) return 1;
  if (volume < -bound) return -1;
  return ExactDeterminantSign(a, b, c, p);
}

bool ExactCollinear(const float (&a)[3], const float (&b)[3], const float (&c)[3]) {
  if (!AllFinite({a, b, c})) return true;
  Integer d1[3];
  Integer d2[3];
  Integer scratch;
  for (int k = 0; k < 3; ++k) {
    ScaledDifference(d1[k].get(), b[k], a[k], scratch.get());
    ScaledDifference(d2[k].get(), c[k], a[k], scratch.get());
  }
  Integer cross;
  // For k = 0 this tests d1y * d2z - d1z * d2y, the x component of the cross product; one nonzero
  // component rules out a line.
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3;
    const int j = (k + 2) % 3;
    CrossTerm(cross.get(), d1[i].get(), d2[j].get(), d1[j].get(), d2[i].get(), scratch.get());
    if (mpz_sgn(cross.get()) != 0) return false;
  }
  return true;
}

}  // namespace unmix
