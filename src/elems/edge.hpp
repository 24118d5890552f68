// Mesh edges: the key under which an edge lies in the model's edge map, and the edge record.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <vector>

#include "elems/dofs.hpp"

namespace quandel {

// The ordered pair of vertex indices exactly as the caller keyed the edge: key0 is the start vertex,
// key1 the end vertex. (a, b) and (b, a) are two different keys. Keys order lexicographically, so
// walks of the edge map run in ascending key order and numbering is reproducible.
struct EdgeKey {
    std::int32_t key0 = 0;
    std::int32_t key1 = 0;

    friend constexpr auto operator<=>(const EdgeKey&, const EdgeKey&) = default;
};

struct Edge {
    std::int32_t kind = 0;  // p = power - 1, 0..9
    // While set_dofs checks the mesh (0 at rest), the tally of the triangles that list this edge: their
    // count in the two low bits, at most two in a mesh it accepts, and above them the sum of the sides
    // of the edge they lie on (+1 left, -1 right, 0 flat). One word, so that a triangle is one add.
    std::int32_t tally = 0;
    double x0 = 0.0, y0 = 0.0;  // point of key0
    double x1 = 0.0, y1 = 0.0;  // point of key1
    std::vector<double> vals;   // coefficient vector, written by set_vals
    DofRun start_run;  // copy of the start vertex's run
    DofRun inner_run;  // the p inner displacement numbers (always count 0 for kind 0)
    DofRun end_run;    // copy of the end vertex's run
    DofRun flux_run;   // the p + 1 flux numbers

    // An unnumbered edge of the given power (1..10, else "undefined edge power!") between two points.
    static Edge make(std::int32_t power, std::array<double, 2> start, std::array<double, 2> end);

    // Takes fresh copies of the end vertices' runs and, if the inner run is still unnumbered, gives it
    // the next p numbers of `counter`. Returns how many numbers it used: p, or 0 when already numbered
    // or of kind 0. The copies are refreshed at every call, so an end vertex numbered after the edge
    // is still seen.
    std::int32_t assign_disp_dofs(DofRun start, DofRun end, DofCounter& counter);
};

}  // namespace quandel
