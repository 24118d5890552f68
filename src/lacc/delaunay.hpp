// Delaunay triangulation of a point list by a radial sweep (sweep-hull).
//
// A seed triangle near the centre of the points is grown by adding the points in order of their
// distance from its circumcentre to the outside of the convex hull, restoring the Delaunay property
// by edge flips after each addition. Orientation decisions use the adaptive predicate `orient2d`,
// exact in sign; the in-circle test of the flips is plain double arithmetic.
//
// Stored triangles turn clockwise with y pointing up (`orient2d` of a stored triple is <= 0), and the
// hull runs clockwise too. Everything works on its own buffers: calls from many threads are safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quandel {

// A point of the plane, as the triangulation reads it.
struct PlanePoint {
    double x;
    double y;
};

// No half-edge, no hull link.
inline constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

// Half-edge h belongs to triangle h / 3 and starts at point triangles[h].
constexpr std::uint64_t next_halfedge(std::uint64_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
constexpr std::uint64_t prev_halfedge(std::uint64_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

// A value whose sign is the exact sign of (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x): positive
// when a, b, c turn counter-clockwise with y up, negative when clockwise, zero when collinear.
double orient2d(PlanePoint a, PlanePoint b, PlanePoint c);

// Writes the exact sum of the expansions e (at least one term) and f into h, without zero terms, and
// returns the number of terms written. Terms of an expansion are non-overlapping, smallest first.
std::size_t fast_expansion_sum_zeroelim(std::span<const double> e, const std::array<double, 4>& f,
                                        std::span<double> h);

// Squared circumradius of p0, p1, p (infinite or NaN for collinear points).
double circumradius2(PlanePoint p0, PlanePoint p1, PlanePoint p);
PlanePoint circumcenter(PlanePoint p0, PlanePoint p1, PlanePoint p2);
// Whether p1 lies strictly inside the circle through p0, pr, pl (plain double arithmetic).
bool in_circle(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1);

// The sweep state of one call.
struct Hull {
    std::vector<std::uint64_t> prev;   // hull neighbours of a hull point
    std::vector<std::uint64_t> next;   // EMPTY once a point has left the hull
    std::vector<std::uint64_t> tri;    // the half-edge from a hull point v to next[v]
    std::vector<std::uint64_t> hash;   // hull points bucketed by pseudo-angle around `center`
    std::uint64_t start = 0;           // where the hull last changed
    PlanePoint center{0.0, 0.0};
    std::vector<std::uint64_t> pending;  // edges still to legalize

    // Bucket of p's pseudo-angle around `center`, below hash.size().
    std::uint64_t hash_key(PlanePoint p) const;
};

struct Triangulation {
    std::vector<std::uint64_t> triangles;  // three point ids per triangle
    std::vector<std::uint64_t> halfedges;  // opposite half-edge, or EMPTY on the hull
    std::vector<std::uint64_t> hull;       // hull point ids in the order of the hull links

    // Appends triangle (i0, i1, i2) whose half-edges are opposite to a, b, c; returns its first half-edge.
    std::uint64_t add_triangle(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2, std::uint64_t a,
                               std::uint64_t b, std::uint64_t c);
    // Flips edges around half-edge a until every affected edge is Delaunay, keeping hull.tri in step;
    // returns the half-edge before the last one checked at the first level.
    std::uint64_t legalize(std::uint64_t a, std::span<const PlanePoint> points, Hull& hull);
};

// Delaunay triangulation of `points`; a point's id is its position. Fails with
// "called `Option::unwrap()` on a `None` value" when there are two or more points and any coordinate
// is NaN.
Triangulation triangulate(std::span<const PlanePoint> points);

}  // namespace quandel
