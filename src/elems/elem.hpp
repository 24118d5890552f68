// Triangle records and the per-kind degree-of-freedom counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "elems/dofs.hpp"
#include "lacc/dym.hpp"

namespace quandel {

// Interior (condensed) degrees of freedom of a triangle of kind p: p(3p + 1)/2.
inline constexpr std::array<std::int32_t, 10> DOF_TABLE = {0, 2, 7, 15, 26, 40, 57, 77, 100, 126};

// Skeleton degrees of freedom (on vertices and edges) of a triangle of kind p: 6(p + 1).
constexpr std::int32_t skeleton_dofs(std::int32_t kind) { return 6 * (kind + 1); }

// A triangle's runs: three vertex runs, three inner displacement runs and three flux runs at most.
inline constexpr std::size_t MAX_ELEM_RUNS = 9;

struct Elem {
    std::int32_t kind = 0;  // p = power - 1, 0..9
    // The exact sign of the turn A -> B -> C: +1 anticlockwise, -1 clockwise, 0 for a triangle without
    // area, and usually 0 where orient2d leaves its exact range. A NaN corner gives 0; an infinite one
    // gives ±1, or 0 where the formula meets 0 × ∞ or ∞ − ∞. set_dofs judges from it on which side of
    // each edge the triangle lies.
    std::int8_t turn = 0;
    double x0 = 0.0, y0 = 0.0;  // corner A
    double x1 = 0.0, y1 = 0.0;  // corner B
    double x2 = 0.0, y2 = 0.0;  // corner C
    // Runs of the skeleton numbers: A, B, C, the inner displacement runs of the edges (A, B), (A, C),
    // (B, C), then their flux runs; the j-th number is the one of local skeleton function j.
    DofRuns dofs;
    DenseMat skel_vals;   // 6(p + 1) skeleton values, written by set_vals
    DenseMat inner_vals;  // p(3p + 1)/2 interior values, written by set_vals
    std::array<std::int32_t, 3> verts{};  // A, B, C exactly in the caller's order
    std::int32_t force_group = 0;
    std::int32_t moment_group = 0;

    // An unnumbered triangle of the given power (1..10, else "undefined element power!") on the
    // vertices `verts` at the points a, b, c.
    static Elem make(std::int32_t power, std::array<std::int32_t, 3> verts, std::array<double, 2> a,
                     std::array<double, 2> b, std::array<double, 2> c);
};

}  // namespace quandel
