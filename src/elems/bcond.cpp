#include "elems/bcond.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"

namespace quandel {

namespace {

// Drops every item whose key equals that of an earlier item, keeping the first of each and the
// list order. Two workers must never write the same slots, so repeats go before the lists are cut.
template <class T, class Key>
void drop_repeats(std::vector<T>& items, Key key) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return key(items[l]) < key(items[r]); });
    std::vector<char> keep(items.size(), 1);
    for (std::size_t i = 1; i < order.size(); ++i)
        if (key(items[order[i]]) == key(items[order[i - 1]])) keep[order[i]] = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (keep[i]) items[kept++] = std::move(items[i]);
    items.resize(kept);
}

// |v| in 64 bits, so −2^31 names vertex 2^31.
std::uint64_t vertex_id(std::int32_t v) {
    const std::int64_t wide = v;
    return static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
}

bool constrained(DofRun run) { return run.start < 0 && run.count > 0; }

// Slot in `prescribed` of the k-th number of a constrained run.
std::int64_t slot_of(DofRun run, std::int64_t k) { return k - std::int64_t{run.start}; }

// Stores values[k] at the slot of the k-th number of the constrained run, for k below both the run's
// count and the number of values. Every slot is checked before any is stored.
void store_run(DofRun run, std::span<const double> values, std::span<double> prescribed) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(run.count), values.size());
    for (std::size_t k = 0; k < n; ++k) check_index(prescribed.size(), slot_of(run, std::int64_t(k)));
    for (std::size_t k = 0; k < n; ++k)
        prescribed[static_cast<std::size_t>(slot_of(run, std::int64_t(k)))] = values[k];
}

// The prescribed value of an edge's end vertex, whose run copy is constrained.
double end_value(DofRun run, std::span<const double> prescribed) {
    const std::int64_t slot = slot_of(run, 0);
    check_index(prescribed.size(), slot);
    return prescribed[static_cast<std::size_t>(slot)];
}

// Σ a[q]·b[q], each product rounded before it is added.
template <std::size_t n>
double dot(const std::array<double, n>& a, const std::array<double, n>& b) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t q = 0; q < n; ++q) s[q % 4] += a[q] * b[q];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// The derivative rows of the field's first output after an evaluation at n points: row 1 is ∂f/∂x,
// row 2 is ∂f/∂y.
template <std::size_t n>
std::pair<const double*, const double*> gradient_rows(const ExprField& field) {
    const RowMat& out = field.output(0);
    if (out.data.size() / 2 < out.cols) fatal_range(2 * out.cols, out.data.size());
    if (out.cols != n) fatal("wrong length!");
    if (out.data.size() < 3 * n) fatal_range(3 * n, out.data.size());
    return {out.row(1), out.row(2)};
}

// The inner displacement values of an edge of kind p ≥ 1: the normal equations of the fit of du/ds to
// ∂f/∂s with u(0) = us and u(1) = ue, K[r][c] = L Σ (B_(r+1)′λω)(B_(c+1)′λ) and
// b[r] = L Σ fs (B_(r+1)′λω) − (coupling of B_0) us − (coupling of B_(p+1)) ue; y solves K y = b.
template <int Kind>
void fit_inner(const std::array<double, 2 * (Kind + 1)>& fs, double len, double lambda, double us, double ue,
               EdgeFit& fit) {
    constexpr std::size_t n = edge_points<Kind>;
    constexpr std::size_t p = Kind;
    const std::array<double, n>& w = edge_weights<n>;

    // B_j′ · λ for j = 0 … p + 1: the derivatives in arc length.
    std::array<std::array<double, n>, p + 2> ds;
    BernsteinIter<n> bern = edge_bernstein<n>(Kind + 1);
    for (std::size_t j = 0; j < p + 2; ++j) {
        for (std::size_t q = 0; q < n; ++q) ds[j][q] = bern.term.deriv[q] * lambda;
        bern.advance();
    }

    fit.k.assign_zero(p, p);
    fit.b.assign_zero(p, 1);
    std::array<double, n> g;
    for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t q = 0; q < n; ++q) g[q] = ds[r + 1][q] * w[q];
        fit.b(r, 0) += len * dot(fs, g);
        for (std::size_t j = 0; j < p + 2; ++j) {
            const double e = len * dot(g, ds[j]);
            if (j == 0)
                fit.b(r, 0) -= e * us;
            else if (j <= p)
                fit.k(r, j - 1) += e;
            else
                fit.b(r, 0) -= e * ue;
        }
    }
    fit.k.cholesky();
    fit.k.cholesky_solve(fit.b);
}

// The flux values of an edge of kind p: the normal equations of the fit of df/dt = L fs by
// span{1, B_1′, …, B_p′}, M[i][j] = L Σ φ_j ω φ_i and c[i] = L Σ (L fs) ω φ_i; a solves M a = c.
template <int Kind>
void fit_flux(const std::array<double, 2 * (Kind + 1)>& fs, double len, EdgeFit& fit) {
    constexpr std::size_t n = edge_points<Kind>;
    constexpr std::size_t m = Kind + 1;
    const std::array<double, n>& w = edge_weights<n>;

    std::array<std::array<double, n>, m> phi;
    BernsteinDerivIter<n> basis(Kind + 1);
    while (const auto item = basis.next()) phi[item->index] = item->row;

    std::array<double, n> df;
    for (std::size_t q = 0; q < n; ++q) df[q] = len * fs[q];

    fit.m.assign_zero(m, m);
    fit.c.assign_zero(m, 1);
    std::array<double, n> h;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t q = 0; q < n; ++q) h[q] = w[q] * phi[i][q];
        fit.c(i, 0) += len * dot(df, h);
        for (std::size_t j = 0; j < m; ++j) fit.m(i, j) += len * dot(phi[j], h);
    }
    fit.m.cholesky();
    fit.m.cholesky_solve(fit.c);
}

template <int Kind>
void project_edge(const Edge& edge, ExprField& field, std::span<double> prescribed, EdgeFit& fit) {
    constexpr std::size_t n = edge_points<Kind>;
    const EdgeRule<n>& rule = edge_rule<n>;

    std::array<double, n> xs, ys;
    for (std::size_t q = 0; q < n; ++q) {
        xs[q] = std::fma(edge.x1, rule.t[q], edge.x0 * rule.one_minus_t[q]);
        ys[q] = std::fma(edge.y1, rule.t[q], edge.y0 * rule.one_minus_t[q]);
    }
    field.arena.eval_gradients(xs, ys);
    const auto [fx, fy] = gradient_rows<n>(field);

    const double dx = edge.x1 - edge.x0;
    const double dy = edge.y1 - edge.y0;
    const double len = std::sqrt(dx * dx + dy * dy);
    const double lambda = 1.0 / len;
    const double tx = lambda * dx;
    const double ty = lambda * dy;
    std::array<double, n> fs;  // ∂f/∂s
    for (std::size_t q = 0; q < n; ++q) fs[q] = tx * fx[q] + ty * fy[q];

    if constexpr (Kind >= 1) {
        if (constrained(edge.inner_run)) {
            const double us = end_value(edge.start_run, prescribed);
            const double ue = end_value(edge.end_run, prescribed);
            fit_inner<Kind>(fs, len, lambda, us, ue, fit);
            store_run(edge.inner_run, fit.b.data, prescribed);
        }
    }
    if (constrained(edge.flux_run)) {
        fit_flux<Kind>(fs, len, fit);
        store_run(edge.flux_run, fit.c.data, prescribed);
    }
}

}  // namespace

void embed_bcond(Vertex& vertex, ExprField& field, std::span<double> prescribed) {
    if (!constrained(vertex.dof)) return;
    field.arena.eval_values(std::span(&vertex.x, 1), std::span(&vertex.y, 1));
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(vertex.dof.count), field.nodes.size());
    if (n == 0) return;
    DenseMat column(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const RowMat& out = field.output(i);
        check_index(out.data.size(), std::uint64_t{0});
        column.data[i] = out.data[0];
    }
    store_run(vertex.dof, column.data, prescribed);
    vertex.vals = std::move(column);
}

void embed_bcond(const Edge& edge, ExprField& field, std::span<double> prescribed, EdgeFit& fit) {
    if (!constrained(edge.inner_run) && !constrained(edge.flux_run)) return;
    // The inner values are fitted with the end values held; an end vertex without a prescribed value
    // has nothing to hold.
    if (constrained(edge.inner_run) && (!constrained(edge.start_run) || !constrained(edge.end_run)))
        fatal("boundary edge end vertex is not prescribed");
    switch (edge.kind) {
        case 0: return project_edge<0>(edge, field, prescribed, fit);
        case 1: return project_edge<1>(edge, field, prescribed, fit);
        case 2: return project_edge<2>(edge, field, prescribed, fit);
        case 3: return project_edge<3>(edge, field, prescribed, fit);
        case 4: return project_edge<4>(edge, field, prescribed, fit);
        case 5: return project_edge<5>(edge, field, prescribed, fit);
        case 6: return project_edge<6>(edge, field, prescribed, fit);
        case 7: return project_edge<7>(edge, field, prescribed, fit);
        case 8: return project_edge<8>(edge, field, prescribed, fit);
        case 9: return project_edge<9>(edge, field, prescribed, fit);
        default: fatal("undefined edge power!");
    }
}

void embed_vertex_bcond(std::span<const std::int32_t> vers, const ExprField& field, std::span<Vertex> vertices,
                        std::span<double> prescribed) {
    ExprField local = field.clone();
    for (std::int32_t v : vers) {
        const std::uint64_t id = vertex_id(v);
        check_index(vertices.size(), id);
        embed_bcond(vertices[id], local, prescribed);
    }
}

void embed_edge_bcond(std::span<const EdgeKey> edges, const ExprField& field, const EdgeMap& edge_map,
                      std::span<double> prescribed) {
    ExprField local = field.clone();
    EdgeFit fit;
    for (const EdgeKey& key : edges) {
        embed_bcond(find_edge(edge_map, key), local, prescribed, fit);
    }
}

void embed_bcond(Nexus& model, std::vector<std::int32_t> vers, std::vector<EdgeKey> edges, Arena arena,
                 std::vector<std::uint64_t> nodes) {
    const ExprField field{std::move(arena), 1, 1, std::move(nodes)};
    drop_repeats(vers, vertex_id);
    drop_repeats(edges, [](const EdgeKey& key) { return key; });

    // The mesh size, not the list lengths, sets the chunk length of both passes.
    const std::size_t len = chunk_len(model.vertices.size());
    const std::span<double> prescribed(model.prescribed);
    for_each_chunk(vers.size(), len, [&](std::size_t, std::size_t begin, std::size_t end) {
        embed_vertex_bcond(std::span(vers).subspan(begin, end - begin), field, model.vertices, prescribed);
    });
    for_each_chunk(edges.size(), len, [&](std::size_t, std::size_t begin, std::size_t end) {
        embed_edge_bcond(std::span(edges).subspan(begin, end - begin), field, model.edge_map, prescribed);
    });
}

}  // namespace quandel
