#include "elems/vals.hpp"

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

void gather_vertex_vals(Vertex& vertex, const std::vector<double>& prescribed, const EqnSystem& system) {
    DenseMat column(0, 1);
    for (std::int32_t k = 0; k < vertex.dof.count; ++k)
        column.data.push_back(dof_value(vertex.dof.at(k), system.solution, prescribed));
    column.rows = column.data.size();
    vertex.vals = std::move(column);
}

void gather_edge_vals(Edge& edge, const std::vector<double>& prescribed, const EqnSystem& system) {
    std::vector<double> coeffs;
    coeffs.reserve(std::size_t(edge.kind) + 2);
    for (const DofRun& run : {edge.start_run, edge.inner_run, edge.end_run})
        for (std::int32_t k = 0; k < run.count; ++k)
            coeffs.push_back(dof_value(index_identity(run.at(k)), system.solution, prescribed));
    edge.vals = std::move(coeffs);
}

void update_elem_vals(std::span<Elem> elems, FieldMap& forces, FieldMap& moments,
                      const std::vector<double>& prescribed, const EqnSystem& system, double c0, double c1,
                      double c2) {
    for (Elem& elem : elems) tri_set_vals(elem, system.solution, prescribed, c0, c1, c2, forces, moments);
}

void set_vals(Nexus& model) {
    const std::vector<double>& prescribed = model.prescribed;
    const EqnSystem& system = model.system;

    std::vector<Vertex>& vertices = model.vertices;
    parallel_for(vertices.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) gather_vertex_vals(vertices[i], prescribed, system);
    });

    std::vector<Edge*> edges;
    edges.reserve(model.edge_map.size());
    for (auto& [key, edge] : model.edge_map) edges.push_back(&edge);
    parallel_for(edges.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) gather_edge_vals(*edges[i], prescribed, system);
    });

    // Evaluating a field writes into its tape, so each worker evaluates on copies of its own.
    struct Scratch {
        FieldMap forces, moments;
    };
    const std::span<Elem> elems(model.elems);
    for_each_block(
        elems.size(), [&] { return Scratch{model.forces, model.moments}; },
        [&](Scratch& s, std::size_t begin, std::size_t end) {
            update_elem_vals(elems.subspan(begin, end - begin), s.forces, s.moments, prescribed, system, model.c0,
                             model.c1, model.c2);
        });
}

}  // namespace quandel
