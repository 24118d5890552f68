// The problem the solver benchmarks time and digest: the unit square in m × m squares at one power,
// every boundary number prescribed (zero data), c = (1, 3, 0.5) and a moment load, numbered but not
// yet given a system; and the wall-clock timer the solver benchmarks share.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "elems/nexus.hpp"
#include "solver_fixtures.hpp"

// Wall-clock seconds of one call of f.
template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The problem; where `numbering` is given, the seconds that set_dofs took go there.
inline quandel::Nexus moment_problem(std::int32_t m, std::int32_t power, double* numbering = nullptr) {
    using namespace quandel;
    std::vector<std::int32_t> bvers;
    std::vector<EdgeKey> bedges;
    Nexus model = fixtures::unit_square(m, power, bvers, bedges);
    model.set_boundary(bvers, bedges);
    const double t = seconds([&] { model.set_dofs(); });
    if (numbering != nullptr) *numbering = t;
    model.set_consts(1.0, 3.0, 0.5);
    Arena arena;
    const auto x = arena.new_var(), y = arena.new_var();
    model.set_moment(0, {}, arena, {arena.mul(x, y), arena.sin(x)});
    return model;
}
