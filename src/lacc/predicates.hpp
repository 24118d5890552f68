// Geometric predicates of the plane with an exact sign: the turn of three points and whether a
// fourth lies inside their circle, the two questions a Delaunay triangulation asks.
//
// Each evaluates the plain double formula first (inline here: it settles nearly every call, and the
// triangulation asks in its innermost loops) and, only where the value cannot clear its rounding error
// bound, falls back to the exact stages in predicates.cpp: floating-point expansions (a value as a
// sum of non-overlapping doubles), 256-bit integers for points on a common binary grid, and
// double-double arithmetic for points that rounding made nearly cocircular.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace quandel {

// A point of the plane, as the triangulation reads it.
struct PlanePoint {
    double x;
    double y;
};

inline PlanePoint sub(PlanePoint a, PlanePoint b) { return {a.x - b.x, a.y - b.y}; }
inline double norm2(PlanePoint v) { return v.x * v.x + v.y * v.y; }

// Relative error bound of the plain orientation value, from e = 2^-51 (more conservative than the
// unit roundoff 2^-53 needs; the sign stays exact).
inline constexpr double kOrientBound = (3.0 + 16.0 * 0x1p-51) * 0x1p-51;
// Every term of the plain in-circle formula carries at most 11 roundings of relative size 2^-53
// (operands, products, sums); 2^-49 times the sum of the terms' magnitudes bounds its error with
// room to spare for the rounding of that sum itself.
inline constexpr double kInCircleBound = 0x1p-49;

// The exact stages behind the inline filters below, for the cases the plain value cannot decide:
// `detsum` and `magnitude` are the filters' error scales.
double orient2d_adapt(PlanePoint a, PlanePoint b, PlanePoint c, double detsum);
bool in_circle_careful(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1, double magnitude);

// Twice the signed area of triangle a, b, c, i.e. (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x).
// The sign is right (> 0 for a left turn a -> b -> c with y up, 0 only for exactly collinear points)
// while the products of coordinate differences neither overflow nor underflow, for differences
// between about 2^-500 and 2^500 or zero. Beyond that nothing is guaranteed: overflow tends to give
// NaN, underflow 0. The magnitude is close, not exact.
inline double orient2d(PlanePoint a, PlanePoint b, PlanePoint c) {
    const double detleft = (a.x - c.x) * (b.y - c.y);
    const double detright = (a.y - c.y) * (b.x - c.x);
    const double det = detleft - detright;
    double detsum;
    if (detleft > 0.0) {
        if (detright <= 0.0) return det;
        detsum = detleft + detright;
    } else if (detleft < 0.0) {
        if (detright >= 0.0) return det;
        detsum = -detleft - detright;
    } else {
        return det;  // zero or NaN
    }
    const double errbound = kOrientBound * detsum;
    if (det >= errbound || -det >= errbound) return det;
    return orient2d_adapt(a, b, c, detsum);
}

// Whether p1 lies strictly inside the circle through p0, pr, pl (clockwise), decided exactly: the
// plain double value where it clears its error bound, careful arithmetic otherwise. Exact for
// coordinates between about 2^-175 and 2^225 in magnitude (or zero); beyond that the plain value rules.
[[gnu::always_inline]] inline bool in_circle(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    const PlanePoint d = sub(p0, p1);
    const PlanePoint e = sub(pr, p1);
    const PlanePoint f = sub(pl, p1);
    const double ap = norm2(d);
    const double bp = norm2(e);
    const double cp = norm2(f);
    const double det =
        (d.x * (e.y * cp - f.y * bp) - d.y * (e.x * cp - f.x * bp)) + ap * (e.x * f.y - e.y * f.x);
    // ap bp + bp cp + cp ap bounds the sum of the terms' magnitudes below (by Cauchy-Schwarz and
    // the mean inequality) and is cheaper; most calls are settled by it.
    if (std::abs(det) > kInCircleBound * (ap * bp + bp * cp + cp * ap)) return det < 0.0;
    const double magnitude = std::abs(d.x) * (std::abs(e.y) * cp + std::abs(f.y) * bp) +
                             std::abs(d.y) * (std::abs(e.x) * cp + std::abs(f.x) * bp) +
                             ap * (std::abs(e.x * f.y) + std::abs(e.y * f.x));
    // Certain when the value clears its error bound. Near the ends of the double range no bound
    // holds and the careful stages would overflow or underflow too: the plain sign stands there.
    if (std::abs(det) > kInCircleBound * magnitude || !(magnitude < 0x1p900) || magnitude < 0x1p-700)
        return det < 0.0;  // p0, pr, pl turn clockwise
    return in_circle_careful(p0, pr, pl, p1, magnitude);
}

// Writes the exact sum of the expansions e (at least one term) and f into h, without zero terms, and
// returns the number of terms written. Terms of an expansion are non-overlapping, smallest first.
std::size_t fast_expansion_sum_zeroelim(std::span<const double> e, const std::array<double, 4>& f,
                                        std::span<double> h);

}  // namespace quandel
