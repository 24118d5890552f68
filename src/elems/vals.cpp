#include "elems/vals.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "elems/tri.hpp"
#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "lacc/pool.hpp"

namespace quandel {

double dof_value(std::int32_t d, const std::vector<double>& solution, const std::vector<double>& prescribed,
                 std::source_location where) {
    if (d >= 0) {
        check_index(solution.size(), d, where);
        return solution[std::size_t(d)];
    }
    const std::int64_t slot = -std::int64_t(d);
    check_index(prescribed.size(), slot, where);
    return prescribed[std::size_t(slot)];
}

// Each number is checked before the first value is written, so a failure leaves the record as it
// was; the values then overwrite the record's own storage, which a repeated call reuses.

void gather_vertex_vals(Vertex& vertex, const std::vector<double>& prescribed, const EqnSystem& system) {
    const auto value = [&](std::int32_t k) { return dof_value(vertex.dof.at(k), system.solution, prescribed); };
    for (std::int32_t k = 0; k < vertex.dof.count; ++k) value(k);
    DenseMat& vals = vertex.vals;
    vals.rows = std::uint64_t(std::max(vertex.dof.count, 0));
    vals.cols = 1;
    vals.data.resize(vals.rows);
    for (std::int32_t k = 0; k < vertex.dof.count; ++k) vals.data[std::size_t(k)] = value(k);
}

void gather_edge_vals(Edge& edge, const std::vector<double>& prescribed, const EqnSystem& system) {
    const auto for_each_value = [&](auto&& f) {
        for (const DofRun& run : {edge.start_run, edge.inner_run, edge.end_run})
            for (std::int32_t k = 0; k < run.count; ++k)
                f(dof_value(index_identity(run.at(k)), system.solution, prescribed));
    };
    for_each_value([](double) {});
    edge.vals.clear();
    for_each_value([&](double v) { edge.vals.push_back(v); });
}

void update_elem_vals(std::span<Elem> elems, LoadFields& fields, const std::vector<double>& prescribed,
                      const EqnSystem& system, double c0, double c1, double c2, ValsScratch& scratch) {
    for (Elem& elem : elems) tri_set_vals(elem, system.solution, prescribed, c0, c1, c2, fields, scratch);
}

void set_vals(Nexus& model) {
    const std::vector<double>& prescribed = model.prescribed;
    const EqnSystem& system = model.system;

    std::vector<Vertex>& vertices = model.vertices;
    parallel_for(vertices.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) gather_vertex_vals(vertices[i], prescribed, system);
    });

    // The map is ordered by first key, so the edges whose first key lies in a range of vertex
    // indices are one stretch of it, found by two lookups: the workers walk their stretches side by
    // side instead of waiting for one walk of the whole tree. The first and last stretches are open
    // ended, so every edge is met whatever its keys (a model without vertices has no edges).
    EdgeMap& edge_map = model.edge_map;
    const std::size_t verts = vertices.size();
    const auto stretch_start = [&](std::size_t v) {
        if (v == 0) return edge_map.begin();
        if (v == verts) return edge_map.end();
        return edge_map.lower_bound(EdgeKey{std::int32_t(v), std::numeric_limits<std::int32_t>::min()});
    };
    parallel_for(verts, [&](std::size_t begin, std::size_t end) {
        for (auto it = stretch_start(begin), stop = stretch_start(end); it != stop; ++it)
            gather_edge_vals(it->second, prescribed, system);
    });

    // Evaluating a field writes into its tape, so each worker evaluates on copies of its own, made as
    // its triangles' groups come up.
    struct Scratch {
        LoadFields fields;
        ValsScratch vals;
    };
    const std::span<Elem> elems(model.elems);
    for_each_block(
        elems.size(), [&] { return Scratch{LoadFields(model.forces, model.moments), {}}; },
        [&](Scratch& s, std::size_t begin, std::size_t end) {
            update_elem_vals(elems.subspan(begin, end - begin), s.fields, prescribed, system, model.c0, model.c1,
                             model.c2, s.vals);
        });
}

}  // namespace quandel
