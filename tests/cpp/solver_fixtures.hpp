// An assembled model for solver tests and benchmarks: the unit-square grid with non-zero boundary
// data, force and moment, and constants for which the system is positive definite.
#pragma once

#include <cstdint>
#include <vector>

#include "elems/assemble.hpp"
#include "elems/bcond.hpp"
#include "elems/nexus.hpp"
#include "model_fixtures.hpp"

namespace quandel::fixtures {

// The n x n grid of `grid` with its boundary: the vertices on the square's sides and the edges
// between two of them along one side.
inline Nexus unit_square(std::int32_t n, std::int32_t power, std::vector<std::int32_t>& bvers,
                         std::vector<EdgeKey>& bedges) {
    const MeshInput mesh = grid(n, power);
    const auto on_side = [](double c) { return c == 0.0 || c == 1.0; };
    for (std::size_t v = 0; v < mesh.pts.size(); ++v)
        if (on_side(mesh.pts[v][0]) || on_side(mesh.pts[v][1])) bvers.push_back(std::int32_t(v));
    for (const EdgeInput& e : mesh.edges) {
        const Point a = mesh.pts[std::size_t(e.key.key0)], b = mesh.pts[std::size_t(e.key.key1)];
        if ((a[0] == b[0] && on_side(a[0])) || (a[1] == b[1] && on_side(a[1]))) bedges.push_back(e.key);
    }
    return mesh.build();
}

// u = sin(x)·y + x on the boundary, f = 1 + x·y, m = (x·y, cos(y)), c = (1.3, 3.7, 0.7); assembled.
inline Nexus assembled_square(std::int32_t n, std::int32_t power) {
    std::vector<std::int32_t> bvers;
    std::vector<EdgeKey> bedges;
    Nexus model = unit_square(n, power, bvers, bedges);
    model.set_boundary(bvers, bedges);
    model.set_dofs();
    set_solver(model);
    Arena a;
    const auto x = a.new_var(), y = a.new_var();
    const auto u = a.add(a.mul(a.sin(x), y), x);
    const auto f = a.add_f64(a.mul(x, y), 1.0);
    const auto m0 = a.mul(x, y), m1 = a.cos(y);
    embed_bcond(model, bvers, bedges, a, {u});
    model.set_consts(1.3, 3.7, 0.7);
    model.set_force(0, {}, a, {f});
    model.set_moment(0, {}, a, {m0, m1});
    assemble(model);
    return model;
}

}  // namespace quandel::fixtures
