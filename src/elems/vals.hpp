// Distribution of the solved system onto the mesh, where the read-outs find it: the vertices' value
// columns, the edges' coefficient vectors and the triangles' skeleton and interior values.
//
// Every pass reads only the solution, the prescribed values, the constants and the load fields, and
// writes each record from one task; a record whose gather fails keeps what it held.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <vector>

#include "elems/edge.hpp"
#include "elems/elem.hpp"
#include "elems/nexus.hpp"
#include "elems/tri.hpp"
#include "elems/ver.hpp"
#include "lacc/spr.hpp"

namespace quandel {

// The mapping the edge gather applies to each of its numbers; nothing else uses it.
constexpr std::int32_t index_identity(std::int32_t number) { return number; }

// The value of a signed degree-of-freedom number d: solution[d] for d ≥ 0, prescribed[−d] for d < 0.
// An index beyond its vector is the index-out-of-range fatal condition, reported at `where`.
double dof_value(std::int32_t d, const std::vector<double>& solution, const std::vector<double>& prescribed,
                 std::source_location where = std::source_location::current());

// The vertex's value column becomes n × 1 with the values of its run's n numbers (n = 0 or 1).
void gather_vertex_vals(Vertex& vertex, const std::vector<double>& prescribed, const EqnSystem& system);

// The edge's coefficient vector becomes the values of its start-vertex run copy, its inner
// displacement run and its end-vertex run copy, in that order: p + 2 Bernstein coefficients of the
// displacement along an edge of kind p, start vertex first. The flux run is not read.
void gather_edge_vals(Edge& edge, const std::vector<double>& prescribed, const EqnSystem& system);

// tri_set_vals for every triangle of `elems` in order, evaluating loads on the copies in `fields`.
void update_elem_vals(std::span<Elem> elems, LoadFields& fields, const std::vector<double>& prescribed,
                      const EqnSystem& system, double c0, double c1, double c2, ValsScratch& scratch);

// The vertex pass, the edge pass and the element pass (blocks of triangles claimed by the workers),
// each on the worker pool and each finished before the next starts. A failure ends the call: earlier
// passes keep their results, the failing pass has replaced some records, later passes do not run.
void set_vals(Nexus& model);

}  // namespace quandel
