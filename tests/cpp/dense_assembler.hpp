// Test support for the triangle kernels: polynomial solutions with their exact coefficients in the
// element bases, load fields, the full local system of a triangle, long-double dense algebra, and a
// dense assembler that solves a whole model without the sparse system.
//
// Exact coefficients come from the mathematics of the bases, not from the code under test:
//   - u is a sum of n-th powers of linear forms ℓ; on a triangle A, B, C, ℓ = ℓ(A) λA + ℓ(B) λB + ℓ(C) λC,
//     so the Bernstein coefficient of λC^i λB^j λA^k in ℓ^n is ℓ(C)^i ℓ(B)^j ℓ(A)^k;
//   - along an edge P → Q with Bernstein coefficients u_0..u_n of u, the tangential trace of ∇u is
//     (u_n − u_0) + Σ_k e_k b_k′(t) with e_k = u_k − u_0 − (u_n − u_0) k/n: the Whitney coefficient is
//     u(Q) − u(P) and the coefficient of the gradient of inner function k − 1 is e_k.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "arena_testing.hpp"
#include "base/disp.hpp"
#include "base/flux.hpp"
#include "elems/elem.hpp"
#include "elems/nexus.hpp"
#include "elems/tri.hpp"
#include "lacc/exmat.hpp"
#include "lacc/quad.hpp"
#include "model_fixtures.hpp"

namespace quandel::kernel_testing {

using test_support::expect_fatal;

constexpr std::size_t skel_count(int p) { return 6 * std::size_t(p + 1); }
constexpr std::size_t inner_count(int p) { return std::size_t(DOF_TABLE[p]); }
constexpr std::size_t inner_disp_count(int p) { return std::size_t(p * (p - 1) / 2); }

// Position of local index l in a full local vector: the skeleton first, then the interior.
inline std::size_t full_slot(int p, std::int32_t l) {
    return l >= 0 ? std::size_t(l) : skel_count(p) + std::size_t(-(std::int64_t(l) + 1));
}

// ---- Dense algebra ---------------------------------------------------------------------------------

// A row-major square or rectangular matrix of long doubles.
struct LMat {
    std::size_t rows = 0, cols = 0;
    std::vector<long double> a;

    LMat(std::size_t r, std::size_t c) : rows(r), cols(c), a(r * c, 0.0L) {}
    long double& operator()(std::size_t i, std::size_t j) { return a[i * cols + j]; }
    long double operator()(std::size_t i, std::size_t j) const { return a[i * cols + j]; }

    long double max_abs() const {
        long double m = 0;
        for (long double x : a) m = std::max(m, std::fabs(x));
        return m;
    }
};

inline LMat to_lmat(const DenseMat& m) {
    LMat out(m.rows, m.cols);
    for (std::size_t i = 0; i < m.data.size(); ++i) out.a[i] = m.data[i];
    return out;
}

inline std::vector<long double> mat_vec(const LMat& m, const std::vector<long double>& x) {
    std::vector<long double> y(m.rows, 0.0L);
    for (std::size_t i = 0; i < m.rows; ++i)
        for (std::size_t j = 0; j < m.cols; ++j) y[i] += m(i, j) * x[j];
    return y;
}

// Solves m x = b for every column of b by Gaussian elimination with partial pivoting.
inline LMat solve(LMat m, LMat b) {
    const std::size_t n = m.rows;
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t piv = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(m(r, c)) > std::fabs(m(piv, c))) piv = r;
        for (std::size_t j = 0; j < n; ++j) std::swap(m(c, j), m(piv, j));
        for (std::size_t j = 0; j < b.cols; ++j) std::swap(b(c, j), b(piv, j));
        for (std::size_t r = c + 1; r < n; ++r) {
            const long double f = m(r, c) / m(c, c);
            if (f == 0) continue;
            for (std::size_t j = c; j < n; ++j) m(r, j) -= f * m(c, j);
            for (std::size_t j = 0; j < b.cols; ++j) b(r, j) -= f * b(c, j);
        }
    }
    for (std::size_t c = n; c-- > 0;)
        for (std::size_t j = 0; j < b.cols; ++j) {
            long double s = b(c, j);
            for (std::size_t k = c + 1; k < n; ++k) s -= m(c, k) * b(k, j);
            b(c, j) = s / m(c, c);
        }
    return b;
}

inline std::vector<long double> solve(const LMat& m, const std::vector<long double>& rhs) {
    LMat b(rhs.size(), 1);
    b.a = rhs;
    return solve(m, b).a;
}

// Whether the symmetric part of m is positive definite: a Cholesky factorisation in long double
// meets only positive pivots.
inline bool positive_definite(const LMat& m) {
    const std::size_t n = m.rows;
    LMat l(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            long double s = (m(i, j) + m(j, i)) / 2;
            for (std::size_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
            if (i == j) {
                if (!(s > 0)) return false;
                l(i, i) = std::sqrt(s);
            } else {
                l(i, j) = s / l(j, j);
            }
        }
    return true;
}

// The local system of kind p in full order (skeleton, then interior) from the four blocks and loads.
struct FullSystem {
    LMat k;
    std::vector<long double> f;
};

inline FullSystem full_system(int p, const LocalBlocks& blocks, const LocalLoads& loads) {
    const std::size_t ns = skel_count(p), n = ns + inner_count(p);
    FullSystem full{LMat(n, n), std::vector<long double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const bool ri = i >= ns;
        const std::size_t r = ri ? i - ns : i;
        full.f[i] = loads[ri](r, 0);
        for (std::size_t j = 0; j < n; ++j) {
            const bool cj = j >= ns;
            full.k(i, j) = blocks[2 * ri + cj](r, cj ? j - ns : j);
        }
    }
    return full;
}

// ---- Fields ----------------------------------------------------------------------------------------

// A field of constants: nodes 0 and 1 are x and y, then one constant node per value; its output ids
// name the constants in order.
inline ExprField constant_field(const std::vector<double>& values) {
    ExprField field;
    field.arena.new_var();
    field.arena.new_var();
    for (double v : values) field.nodes.push_back(field.arena.new_cst(v));
    field.cols = values.size() < 2 ? 1 : 2;
    return field;
}

inline FieldMap field_map(ExprField field, std::int32_t group = 0) {
    FieldMap map;
    map.emplace(group, std::move(field));
    return map;
}

// ---- Polynomial solutions --------------------------------------------------------------------------

// ℓ(x, y) = c + gx x + gy y.
struct Linear {
    double c, gx, gy;
    double at(double x, double y) const { return c + gx * x + gy * y; }
    double at(const std::array<double, 2>& p) const { return at(p[0], p[1]); }
};

// u = Σ a ℓ^n, a polynomial of degree n.
struct Poly {
    int n = 1;
    std::vector<std::pair<double, Linear>> terms;

    double value(double x, double y) const {
        double s = 0;
        for (const auto& [a, l] : terms) s += a * std::pow(l.at(x, y), n);
        return s;
    }
    std::array<double, 2> grad(double x, double y) const {
        std::array<double, 2> g{0, 0};
        for (const auto& [a, l] : terms) {
            const double d = a * n * std::pow(l.at(x, y), n - 1);
            g[0] += d * l.gx;
            g[1] += d * l.gy;
        }
        return g;
    }
    // Bernstein coefficient of λR^i λQ^j λP^(n − i − j) on the triangle P, Q, R.
    double coeff(const std::array<double, 2>& p, const std::array<double, 2>& q, const std::array<double, 2>& r,
                 int i, int j) const {
        double s = 0;
        for (const auto& [a, l] : terms)
            s += a * std::pow(l.at(r), i) * std::pow(l.at(q), j) * std::pow(l.at(p), n - i - j);
        return s;
    }
};

// A polynomial of degree n with three terms and a constant, of moderate size on the unit square.
inline Poly random_poly(int n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Poly u{n, {}};
    for (int t = 0; t < 3; ++t) {
        const double a = unit(engine);
        const Linear l{0.5 * unit(engine), 0.5 * unit(engine), 0.5 * unit(engine)};
        u.terms.push_back({a, l});
    }
    u.terms.push_back({1.0, Linear{unit(engine), 0.0, 0.0}});
    return u;
}

// The moment m = scale ∇u as a field: outputs 0 and 1 are its x and y components.
inline ExprField moment_of(const Poly& u, double scale) {
    ExprField field;
    Arena& t = field.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    std::uint64_t mx = t.new_cst(0.0), my = t.new_cst(0.0);
    for (const auto& [a, l] : u.terms) {
        const std::uint64_t lin = t.add_f64(t.add(t.mul_f64(x, l.gx), t.mul_f64(y, l.gy)), l.c);
        const std::uint64_t pw = t.pow(lin, double(u.n - 1));
        mx = t.add(mx, t.mul_f64(pw, scale * a * u.n * l.gx));
        my = t.add(my, t.mul_f64(pw, scale * a * u.n * l.gy));
    }
    field.cols = 2;
    field.nodes = {mx, my};
    return field;
}

using Pt = std::array<double, 2>;

// The degrees of freedom of u on the edge P → Q: the p inner displacement coefficients and the
// p + 1 flux coefficients (Whitney first).
struct EdgeDofs {
    std::vector<double> disp;
    std::vector<double> flux;
};

inline EdgeDofs edge_dofs(const Poly& u, const Pt& p, const Pt& q) {
    const int n = u.n;
    std::vector<double> c(n + 1);
    for (int k = 0; k <= n; ++k) c[k] = u.coeff(p, q, q, 0, k);  // λQ^k λP^(n − k) along the edge
    EdgeDofs dofs;
    dofs.flux.push_back(c[n] - c[0]);
    for (int k = 1; k < n; ++k) {
        dofs.disp.push_back(c[k]);
        dofs.flux.push_back(c[k] - c[0] - (c[n] - c[0]) * k / n);
    }
    return dofs;
}

inline std::array<Pt, 3> corners(const Elem& e) { return {Pt{e.x0, e.y0}, Pt{e.x1, e.y1}, Pt{e.x2, e.y2}}; }

// The element's skeleton values of (u, ∇u) in local order.
inline std::vector<double> exact_skeleton(const Poly& u, const Elem& e) {
    const auto [a, b, c] = corners(e);
    const std::array<std::array<Pt, 2>, 3> edges = {{{a, b}, {a, c}, {b, c}}};
    std::vector<double> skel = {u.value(a[0], a[1]), u.value(b[0], b[1]), u.value(c[0], c[1])};
    std::array<EdgeDofs, 3> dofs;
    for (int ed = 0; ed < 3; ++ed) dofs[ed] = edge_dofs(u, edges[ed][0], edges[ed][1]);
    for (const EdgeDofs& d : dofs) skel.insert(skel.end(), d.disp.begin(), d.disp.end());
    for (const EdgeDofs& d : dofs) skel.insert(skel.end(), d.flux.begin(), d.flux.end());
    return skel;
}

// The interior displacement coefficients of u, in Bernstein order (i ascending, then j).
inline std::vector<double> exact_inner_disp(const Poly& u, const Elem& e) {
    const auto [a, b, c] = corners(e);
    std::vector<double> inner;
    for (int i = 1; i < u.n; ++i)
        for (int j = 1; i + j < u.n; ++j) inner.push_back(u.coeff(a, b, c, i, j));
    return inner;
}

inline Elem make_elem(int p, const Pt& a, const Pt& b, const Pt& c) {
    return Elem::make(p + 1, {0, 1, 2}, a, b, c);
}

// Gives the element runs whose numbers are −1 .. −ns (constrained) and a prescribed vector holding
// `skel` at those numbers, so the element gathers exactly `skel`.
inline std::vector<double> prescribe_skeleton(Elem& e, const std::vector<double>& skel) {
    e.dofs = DofRuns{};
    e.dofs.push(DofRun{-1, std::int32_t(skel.size())});
    std::vector<double> prescribed(skel.size() + 1, 0.0);
    for (std::size_t j = 0; j < skel.size(); ++j) prescribed[j + 1] = skel[j];
    return prescribed;
}

// The fields of an element's stored values at the rule points, against the exact (u, ∇u) there:
// the largest difference relative to the largest exact value.
template <int P>
double field_error(const Poly& u, const Elem& e) {
    constexpr std::size_t N = TRI_RULE_POINTS[P];
    const ElemMap g = element_map(e);
    auto value_of = [&](std::int32_t l) { return l >= 0 ? e.skel_vals(l, 0) : e.inner_vals(-(l + 1), 0); };
    std::array<double, N> uh{}, sx{}, sy{};
    DispBasisIter<N> disp(tri_rule<N>, P, g.map);
    while (const auto v = disp.next())
        for (std::size_t k = 0; k < N; ++k) uh[k] += value_of(v->local) * v->value[k];
    FluxBasisIter<N> flux(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map);
    while (const auto s = flux.next())
        for (std::size_t k = 0; k < N; ++k) {
            sx[k] += value_of(s->local) * s->vx[k];
            sy[k] += value_of(s->local) * s->vy[k];
        }
    const RulePoints<N> pts = tri_rule_points<N>({e.x0, e.y0, e.x1, e.y1, e.x2, e.y2});
    double err = 0, scale = 0;
    for (std::size_t k = 0; k < N; ++k) {
        const double x = pts.px[k], y = pts.py[k];
        const auto grad = u.grad(x, y);
        const double value = u.value(x, y);
        err = std::max({err, std::fabs(uh[k] - value), std::fabs(sx[k] - grad[0]), std::fabs(sy[k] - grad[1])});
        scale = std::max({scale, std::fabs(value), std::fabs(grad[0]), std::fabs(grad[1])});
    }
    return err / scale;
}

inline double field_error(int p, const Poly& u, const Elem& e) {
    double err = 0;
    with_kind(p, [&](auto kind) { err = field_error<kind()>(u, e); });
    return err;
}

// ---- Dense assembly of a whole model ---------------------------------------------------------------

// Adds every triangle's condensed system into a dense matrix over the free numbers, moving the
// constrained columns to the right-hand side with their prescribed values, solves it in long double
// and leaves the solution in the model's system.
inline void solve_dense(Nexus& model) {
    const std::size_t n = std::size_t(model.next_free);
    LMat k(n, n);
    std::vector<long double> rhs(n, 0.0L);
    LocalBlocks blocks;
    LocalLoads loads;
    LoadFields fields(model.forces, model.moments);
    for (const Elem& e : model.elems) {
        tri_assemble(e, blocks, loads, model.c0, model.c1, model.c2, fields);
        const std::vector<std::int32_t> numbers = fixtures::expand(e.dofs);
        for (std::size_t j = 0; j < numbers.size(); ++j) {
            const std::int32_t r = numbers[j];
            if (r < 0) continue;
            rhs[r] += loads[0](j, 0);
            for (std::size_t t = 0; t < numbers.size(); ++t) {
                const std::int32_t c = numbers[t];
                if (c >= 0)
                    k(r, c) += blocks[0](j, t);
                else
                    rhs[r] -= blocks[0](j, t) * model.prescribed[std::size_t(-c)];
            }
        }
    }
    const std::vector<long double> x = solve(k, rhs);
    model.system.solution.assign(x.begin(), x.end());
}

// Prescribes (u, ∇u) on the listed boundary: the vertices' values, and on each listed edge its inner
// displacement and flux coefficients along its key's direction.
inline void prescribe(Nexus& model, const Poly& u) {
    for (const Vertex& v : model.vertices)
        if (v.dof.count == 1 && v.dof.start < 0) model.prescribed[std::size_t(-v.dof.start)] = u.value(v.x, v.y);
    for (const auto& [key, edge] : model.edge_map) {
        const EdgeDofs dofs = edge_dofs(u, {edge.x0, edge.y0}, {edge.x1, edge.y1});
        for (std::int32_t k = 0; k < edge.inner_run.count; ++k)
            if (edge.inner_run.start < 0) model.prescribed[std::size_t(-edge.inner_run.at(k))] = dofs.disp[k];
        for (std::int32_t k = 0; k < edge.flux_run.count; ++k)
            if (edge.flux_run.start < 0) model.prescribed[std::size_t(-edge.flux_run.at(k))] = dofs.flux[k];
    }
}

}  // namespace quandel::kernel_testing
