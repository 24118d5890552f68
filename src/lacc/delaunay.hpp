// Delaunay triangulation of a point list by a radial sweep (sweep-hull).
//
// The sweep starts from a small triangle near the middle of the points and takes the points by
// increasing distance from its circumcentre, so each one usually lands just outside the hull built so
// far and is fanned onto the edges it sees; edge flips then restore the empty-circle property. Every
// decision that shapes the mesh has an exact sign: orientations through `orient2d`, flips through
// `in_circle` (predicates.hpp). So the result is a valid triangulation whatever the rounding: no
// triangle of zero or negative area, none overlapping, the hull covered, every point used (apart from
// copies closer than 2^-51 that meet in the sweep order). Where rounding has put a point inside the
// hull already built, it is located and split in instead of fanned.
//
// Stored triangles turn clockwise with y pointing up (`orient2d` of a stored triple is < 0), and the
// hull runs clockwise too. Everything works on its own buffers: calls from many threads are safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lacc/predicates.hpp"

namespace quandel {

// No half-edge, no hull link.
inline constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

// Half-edge h belongs to triangle h / 3 and starts at point triangles[h].
constexpr std::uint64_t next_halfedge(std::uint64_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
constexpr std::uint64_t prev_halfedge(std::uint64_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

// Squared circumradius of p0, p1, p (infinite or NaN for collinear points).
double circumradius2(PlanePoint p0, PlanePoint p1, PlanePoint p);
PlanePoint circumcenter(PlanePoint p0, PlanePoint p1, PlanePoint p2);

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
