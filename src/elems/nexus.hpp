// The finite-element model: mesh records, degree-of-freedom numbering, material constants and loads.
//
// `Nexus` takes inputs already converted from Python; the binding layer wraps it. Every check that
// the model makes of its inputs is a fatal condition raised here.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <type_traits>
#include <vector>

#include "elems/edge.hpp"
#include "elems/elem.hpp"
#include "elems/ver.hpp"
#include "lacc/exmat.hpp"
#include "lacc/spr.hpp"

namespace quandel {

using Point = std::array<double, 2>;

// One entry of the caller's edge dictionary.
struct EdgeInput {
    EdgeKey key;
    std::int32_t power = 0;
    // The entry's integer set. Kept only so a malformed set fails at conversion; the model never uses it.
    std::vector<std::int32_t> members;
};

// One cell: its vertices A, B, C in the caller's order, and its power.
struct CellInput {
    std::array<std::int32_t, 3> verts{};
    std::int32_t power = 0;
};

// Edges by key, walked in ascending key order.
using EdgeMap = std::map<EdgeKey, Edge>;
// Load fields by group number; group 0 is bound from construction on.
using FieldMap = std::map<std::int32_t, ExprField>;

struct Nexus {
    std::vector<Vertex> vertices;
    EdgeMap edge_map;
    std::vector<Elem> elems;
    double c0 = 1.0;
    double c1 = 1.0;
    double c2 = 1.0;
    FieldMap forces;   // 1 x 1 fields: the force
    FieldMap moments;  // 1 x 2 fields: the two moment components
    // Value of constrained number d < 0 at index -d; index 0 and the last index belong to no number.
    std::vector<double> prescribed;
    EqnSystem system;
    std::int32_t next_free = 0;    // count of free skeleton numbers handed out
    std::int32_t next_fixed = -1;  // -1 minus the count of constrained numbers handed out
    // The system's pattern follows from the triangles' runs alone, which only set_dofs writes. Each
    // set_dofs moves `numbering` on; `system_numbering` is the one the system was last built for.
    std::uint64_t numbering = 1;
    std::uint64_t system_numbering = 0;
    // Whether the system holds a complete sum: set by a successful assemble, cleared by set_solver
    // and by a failed assemble, which both leave it zero. A zero system is solved at once by any
    // solution, so solve refuses one that no assemble has filled.
    bool assembled = false;
    // Whether set_dofs has numbered the triangles' skeletons. From then on an edge still unnumbered is
    // one that no triangle lists and set_boundary left alone: it carries no displacement.
    bool cells_numbered = false;

    // An empty model: no mesh, default constants, group 0 bound to zero loads.
    Nexus();

    // Builds the model from points, edges and cells. Entries of `edges` are taken in order, a later
    // entry replacing an earlier one under the same key. Fatal, in this order: an edge key index out
    // of range (index text, len = point count), "undefined edge power!", a cell vertex index out of
    // range (A, then B, then C), "undefined element power!". Edges are checked in ascending key order,
    // all before any cell; cells in list order.
    static Nexus build(std::vector<Point> pts, std::vector<EdgeInput> edges, std::vector<CellInput> cells);

    // Gives constrained numbers, counting down from `next_fixed`, to the listed vertices still
    // unnumbered, then to the inner and flux runs of the listed edges (exact keys; a pair naming no
    // edge is passed over). Every index is checked, and the counter's range, before anything is
    // numbered, so a failed call leaves the model unchanged. Resizes `prescribed` to |next_fixed| + 1.
    void set_boundary(std::vector<std::int32_t> vers, std::vector<EdgeKey> edges);

    // Gives free numbers, counting up from `next_free`, to everything of the triangles' skeletons still
    // unnumbered, and rebuilds each triangle's runs (a repeated call gives the same lists). Fatal before
    // anything is numbered, for the first triangle in list order that meets one: "cell t lists vertex
    // v twice"; "no entry found for key" for a triangle edge missing under the ordered pair (A, B),
    // (A, C) or (B, C); "edge power differs from element power!" for an edge of another kind; for the
    // key (a, b) of an edge, "edge (a, b) belongs to more than two cells" when a third triangle lists
    // it and "the two cells of edge (a, b) lie on the same side of it" when two triangles of non-zero
    // area do. Then, once all are counted, "cells list both (a, b) and (b, a)" for two vertices that
    // triangles list in both orders. Hanging vertices and overlaps between triangles that share no
    // edge are not found.
    void set_dofs();

    // [free skeleton numbers + interior degrees of freedom of every triangle, next_fixed].
    std::array<std::int64_t, 2> tot_dofs() const;

    void set_consts(double k0, double k1, double k2);

    // Whether the constants give a definite form: c1 > c0 > 0 and c2 >= 0, all finite (an infinite one
    // fills the system with infinities and NaNs). The defaults (1, 1, 1) do not: c1 = c0 leaves the
    // gradients in the form's kernel.
    bool consts_definite() const {
        return std::isfinite(c0) && std::isfinite(c1) && std::isfinite(c2) && c0 > 0.0 && c1 > c0 && c2 >= 0.0;
    }

    // Binds the 1 x 1 field of `arena` (a copy the model keeps) with the output ids `nodes` (kept as
    // given) to the force group `group`, replacing the field it had, and, for a non-zero group, puts
    // the triangles at the positions `cells` into it (positions beyond the triangle count match
    // nothing). Group 0 is every untagged triangle's group, so for it `cells` is ignored.
    void set_force(std::int32_t group, std::vector<std::uint64_t> cells, Arena arena,
                   std::vector<std::uint64_t> nodes);
    // The same for the moment groups, with fields of shape 1 x 2.
    void set_moment(std::int32_t group, std::vector<std::uint64_t> cells, Arena arena,
                    std::vector<std::uint64_t> nodes);
};

// The binding layer moves a finished record into its Python object, which must not fail halfway.
static_assert(std::is_nothrow_move_constructible_v<Nexus>);

// The edge stored under exactly `key`; "no entry found for key" when there is none.
const Edge& find_edge(const EdgeMap& edge_map, EdgeKey key);
Edge& find_edge(EdgeMap& edge_map, EdgeKey key);

// Interior degrees of freedom of a stretch of triangles: the sum of DOF_TABLE over their kinds.
std::int64_t count_inner_dofs(std::span<const Elem> elems);

// Put the triangles at the positions `cells` (sorted ascending, unique, all below elems.size())
// into the force or moment group `group`, in parallel.
void mark_force_group(std::span<Elem> elems, std::span<const std::uint64_t> cells, std::int32_t group);
void mark_moment_group(std::span<Elem> elems, std::span<const std::uint64_t> cells, std::int32_t group);

}  // namespace quandel
