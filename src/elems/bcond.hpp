// Prescribed boundary values from an expression f(x, y).
//
// A prescribed vertex takes f at its position. A prescribed edge of kind p takes two least-squares
// fits along its parameter t ∈ [0, 1], both driven by the tangential derivative of f only:
//   - its p inner displacement values are the inner Bernstein coefficients c_1 … c_p of degree p + 1
//     of u(t) = Σ c_k B_k(t) whose derivative best matches df/ds, with c_0 and c_(p+1) held at the
//     end vertices' prescribed values;
//   - its p + 1 flux values are the coefficients a_0 … a_p of g(t) = a_0 + Σ_{k=1..p} a_k B_k′(t)
//     best matching df/dt.
// Both fits are exact for an f whose restriction to the edge is a polynomial of degree ≤ p + 1, by
// Gauss–Legendre sums of 2(p + 1) points and small Cholesky solves.
//
// The vertex pass runs to its end before the edge pass starts, since an edge reads the values that
// the vertex pass writes for its end vertices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bezier.hpp"
#include "elems/edge.hpp"
#include "elems/nexus.hpp"
#include "elems/ver.hpp"
#include "lacc/arena.hpp"
#include "lacc/dym.hpp"
#include "lacc/exmat.hpp"
#include "lacc/quad.hpp"

namespace quandel {

// ---- Bernstein rows on an edge rule -----------------------------------------------------------------

// Halved Gauss–Legendre weights of the n-point edge rule (the 2-point rule stores none: both are 1/2).
template <std::size_t n>
inline constexpr std::array<double, n> edge_weights = [] {
    if constexpr (n == 2) return std::array<double, 2>{0.5, 0.5};
    else return edge_rule<n>.w;
}();

// The Bernstein polynomials of `degree` and their t-derivatives at the n nodes of the edge rule, with
// the recurrence ratio t/(1 − t) and its derivative 1/(1 − t)² taken ready-made from the rule.
template <std::size_t n>
BernsteinIter<n> edge_bernstein(std::int32_t degree) {
    BernsteinIter<n> it(degree, std::span<const double, n>(edge_rule<n>.t));
    it.ratio.value = edge_rule<n>.ratio;
    it.ratio.deriv = edge_rule<n>.d_ratio;
    return it;
}

template <std::size_t N>
struct BernsteinDerivItem {
    std::uint64_t index;
    std::array<double, N> row;
};

// Basis of the edge flux fit, sampled at the N nodes of the edge rule: first the constant 1 (index 0),
// then B_k′ for the inner Bernstein polynomials k = 1 … degree − 1 (index k). The end polynomials are
// skipped because their derivatives are spanned by the constant and the inner ones; degree ≤ 1 leaves
// just the constant. Once exhausted, next() keeps returning nullopt, so a caller may over-ask safely.
template <std::size_t N>
struct BernsteinDerivIter {
    std::array<double, N> head;  // the constant 1
    BernsteinIter<N> bern;       // the running term B_i with B_i′
    std::uint64_t count = 0;     // items handed out so far

    explicit BernsteinDerivIter(std::int32_t degree) : bern(edge_bernstein<N>(degree)) { head.fill(1.0); }

    std::optional<BernsteinDerivItem<N>> next() {
        if (count == 0) {
            count = 1;
            return BernsteinDerivItem<N>{0, head};
        }
        while (!bern.exhausted()) {
            const BasisClass cls = segment_class(bern.index, bern.degree);
            const std::array<double, N> deriv = bern.term.deriv;
            bern.advance();
            if (cls == 0) continue;               // B_0 is skipped
            if (cls == 2) return std::nullopt;    // B_degree ends the basis
            return BernsteinDerivItem<N>{count++, deriv};
        }
        return std::nullopt;
    }
};

// ---- The embedding ----------------------------------------------------------------------------------

// Buffers of the two edge fits, owned by one chunk and reused across its edges.
struct EdgeFit {
    DenseMat k;  // interior normal matrix, p × p
    DenseMat b;  // interior right-hand side, then the inner values
    DenseMat m;  // flux normal matrix, (p + 1) × (p + 1)
    DenseMat c;  // flux right-hand side, then the flux values
};

// Prescribes the values of the listed vertices (an id or its negation) and then of the listed edges
// (keys exactly as stored) from the 1 × 1 field (arena, nodes). Repeated entries are dropped first.
// Both lists are cut into chunks of chunk_len(vertex count); each chunk evaluates its own copy of
// the field. Fatal: a vertex id out of range, an edge key not in the map ("no entry found for key"),
// and the failures of the per-vertex and per-edge steps below.
void embed_bcond(Nexus& model, std::vector<std::int32_t> vers, std::vector<EdgeKey> edges, Arena arena,
                 std::vector<std::uint64_t> nodes);

// One chunk of the vertex pass: checks each |v| against the vertex count, then embeds vertex |v|.
void embed_vertex_bcond(std::span<const std::int32_t> vers, const ExprField& field, std::span<Vertex> vertices,
                        std::span<double> prescribed);

// One chunk of the edge pass: looks each key up and projects the edge.
void embed_edge_bcond(std::span<const EdgeKey> edges, const ExprField& field, const EdgeMap& edge_map,
                      std::span<double> prescribed);

// A prescribed vertex (run start < 0, count > 0) takes f at its position: output i of the field
// goes to the run's i-th number, for i below both the run's count and the output count, and the
// stored values become the vertex's value column. Any other vertex is left alone.
void embed_bcond(Vertex& vertex, ExprField& field, std::span<double> prescribed);

// Projects f onto a prescribed edge's inner displacement values (kinds ≥ 1) and flux values, reading
// the end vertices' values from `prescribed`. An edge neither of whose own runs is constrained is left
// alone. Fatal: "boundary edge end vertex is not prescribed" when the inner values are to be fitted
// and an end vertex's run copy is not constrained; an empty output list or an output id beyond the
// tape; an output slot not of 3 rows × 2(p + 1) points; a slot of `prescribed` out of range.
void embed_bcond(const Edge& edge, ExprField& field, std::span<double> prescribed, EdgeFit& fit);

}  // namespace quandel
