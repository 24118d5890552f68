// Expression fields at the points of a triangle rule.
//
// An element kernel needs its loads, or an exact solution, at the N points of its kind's rule on the
// physical triangle. These evaluate private arena copies there, values only: node 0 takes the points'
// x, node 1 their y, then the tape is walked. The results stay in the arenas' node slots, one row of N
// values each in the rule's point order, for the caller to read through ExprField::outputs. A tape
// evaluated earlier at another point count, or with derivatives, is reshaped by the seeding.
#pragma once

#include <array>
#include <cstddef>

#include "lacc/arena.hpp"
#include "lacc/quad.hpp"

namespace quandel {

// Two fields at once (the force field's arena first, the moment field's second), sharing the points.
// When the first arena fails, the second is not evaluated.
template <std::size_t N>
void eval_fields_at_rule(const std::array<double, 6>& corners, Arena& first, Arena& second) {
    const RulePoints<N> points = tri_rule_points<N>(corners);
    first.eval_values(points.px, points.py);
    second.eval_values(points.px, points.py);
}

// One field, e.g. the exact displacement or flux of an error norm.
template <std::size_t N>
void eval_field_at_rule(const std::array<double, 6>& corners, Arena& arena) {
    const RulePoints<N> points = tri_rule_points<N>(corners);
    arena.eval_values(points.px, points.py);
}

}  // namespace quandel
