// Sample points of the plots: parameters along an edge, the interior lattice of a triangle, the
// displacement along an edge, and the triangles that tile one element's samples.
//
// Every plot samples with the parameter list of its count n: the n − 1 values i/n, i = 1 .. n − 1. The
// lattice holds the grid points (X, Y) = (i/n, j/n) strictly inside the reference triangle, in the
// collapsed coordinates s = X, t = Y/(1 − X) that the run-time Bernstein iterators take. Rows that are
// accumulated (positions, values) follow the row rule of the vector kernels: every entry fused except
// the last of a row of odd length, whose product is rounded before the addition.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "elems/edge.hpp"
#include "elems/elem.hpp"
#include "elems/ver.hpp"
#include "lacc/dyr.hpp"
#include "lacc/fatal.hpp"

namespace quandel {

// The parameter list of n: the doubles i/n for i = 1 .. n − 1, ascending; empty for n < 2.
std::vector<double> param_list(std::uint64_t n);

// Entries of the parameter list of n.
constexpr std::uint64_t param_count(std::uint64_t n) { return n < 2 ? 0 : n - 1; }

// Interior lattice points in collapsed coordinates: point k is (s[k], t[k]).
struct Lattice {
    std::vector<double> s;
    std::vector<double> t;

    std::uint64_t size() const { return s.size(); }
};

// Entries each lattice list of n reserves, ((n − 1) · n) / 2: more than the (n − 1)(n − 2)/2 points
// kept, and the per-element point count the flux plot reserves.
std::uint64_t lattice_capacity(std::uint64_t n);

// Points sample_lattice(n) keeps, (n − 1)(n − 2)/2, counted without building them. Exact for every n
// whose lattice lists can be reserved (n(n − 1)/2 ≤ 2^61 − 1, so n < 10^10); "capacity overflow"
// where the count does not fit in 64 bits.
std::uint64_t lattice_points(std::uint64_t n);

// Interior sample points of a triangle in collapsed coordinates, from every pair (u, w) of l with u
// outer and w inner: s = u, t = w/(1 − u). Pairs with u + w at 1 (up to a margin of 1e-10 against
// rounding of i/n) would sit on the edge opposite the first corner, which the edge samples already
// cover, so they are skipped. That leaves (n − 1)(n − 2)/2 points for 3 ≤ n < 10^10, none below 3.
Lattice sample_lattice(std::uint64_t n, std::span<const double> l);

// Maps collapsed coordinates (s, t) to the element, as one-row RowMats of x and y: each corner's
// coordinate times its weight, (1 − s)(1 − t) for A, (1 − s) t for B, s for C, added A, then B,
// then C. B's and C's weights are derived from the rounded complements a = 1 − s and b = 1 − t (as
// a (1 − b) and 1 − a), so the three weights come from the same two rounded numbers.
struct MappedPoints {
    RowMat x;
    RowMat y;
};
MappedPoints map_tri_samples(const Elem& elem, std::span<const double> s, std::span<const double> t);

// Points and displacement of an edge at parameters t in (0, 1), measured from the key's first vertex.
struct CurveSamples {
    RowMat x;
    RowMat y;
    RowMat v;
};

// The edge at each parameter: the point from the degree-1 Bernstein weights of its ends (the same
// recurrence as the displacement basis) and the value Σ vals[i] B_i^(p+1), the coefficients paired
// with the basis functions by position until either runs out. An edge of kind 0, or an empty list,
// gives three empty RowMats.
CurveSamples sample_curve(const Edge& edge, std::span<const double> t);

// The first entry of the vertex's value column; an empty column is the index failure (0, 0).
double vertex_value(const Vertex& vertex);

// Index triple of a plot triangle, ascending.
using Triple = std::array<std::uint64_t, 3>;

// The triangles that tile one element's sample points (xs[k], ys[k]): the Delaunay triangles of the
// points whose doubled area |A2| exceeds 1e-10 · min(1, |det|), det being the element's determinant.
// The threshold drops the zero-area slivers along the sampled edges without dropping every triangle
// of a small element; a NaN area drops the triangle. Each triple is sorted, and the triples are
// sorted lexicographically. NaN coordinates among two or more points are the triangulation's fatal
// condition.
std::vector<Triple> sample_triangles(std::span<const double> xs, std::span<const double> ys, double det);

}  // namespace quandel
