// Boundary-value embedding: vertex values, the edge projection of every kind, and the two passes over
// a model.
#include "elems/bcond.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "arena_testing.hpp"
#include "model_fixtures.hpp"

namespace quandel {
namespace {

using test_support::bits;
using test_support::expect_fatal;

// ---- Expressions ------------------------------------------------------------------------------------

// A node of a tape under construction; arithmetic appends nodes.
struct Ex {
    Arena* arena;
    std::uint64_t id;
};
Ex operator+(Ex a, Ex b) { return {a.arena, a.arena->add(a.id, b.id)}; }
Ex operator*(Ex a, Ex b) { return {a.arena, a.arena->mul(a.id, b.id)}; }
Ex operator+(Ex a, double c) { return {a.arena, a.arena->add_f64(a.id, c)}; }
Ex operator*(double c, Ex a) { return {a.arena, a.arena->rev_mul_f64(c, a.id)}; }

// A tape with x (node 0) and y (node 1); it stays in place while expressions point into it.
struct Tape {
    Arena arena;
    Ex x{&arena, arena.new_var()};
    Ex y{&arena, arena.new_var()};

    Tape() = default;
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    Ex cst(double c) { return {&arena, arena.new_cst(c)}; }
    ExprField field(Ex f) const { return ExprField{arena.clone(), 1, 1, {f.id}}; }
};

// f = alpha x + beta y + gamma.
struct Linear {
    double alpha, beta, gamma;
    double operator()(Point p) const { return alpha * p[0] + beta * p[1] + gamma; }
    Ex build(Tape& tape) const { return (alpha * tape.x + beta * tape.y) + gamma; }
};

double binomial(int n, int k) {
    double c = 1.0;
    for (int i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
}

// B_i of degree d at t.
double bernstein(int d, int i, double t) {
    if (i < 0 || i > d) return 0.0;
    return binomial(d, i) * std::pow(t, i) * std::pow(1.0 - t, d - i);
}

// B_k′ of degree d at t: d (B_(k−1) − B_k) of degree d − 1.
double bernstein_deriv(int d, int k, double t) { return d * (bernstein(d - 1, k - 1, t) - bernstein(d - 1, k, t)); }

// ---- The basis of the flux fit ----------------------------------------------------------------------

// Degree d at the N = 2d points of the edge rule of kind d − 1.
template <std::size_t N>
void expect_deriv_basis() {
    constexpr int d = static_cast<int>(N / 2);
    BernsteinDerivIter<N> it(d);
    const auto head = it.next();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->index, 0u);
    for (double v : head->row) EXPECT_EQ(v, 1.0);
    for (int k = 1; k < d; ++k) {
        const auto item = it.next();
        ASSERT_TRUE(item) << "item " << k;
        EXPECT_EQ(item->index, static_cast<std::uint64_t>(k));
        for (std::size_t q = 0; q < N; ++q) {
            const double want = bernstein_deriv(d, k, edge_rule<N>.t[q]);
            EXPECT_NEAR(item->row[q], want, 1e-13 * binomial(d, k) * d) << "B_" << k << "′ at point " << q;
        }
    }
    for (int again = 0; again < 3; ++again) EXPECT_FALSE(it.next());
}

TEST(BernsteinDerivIter, yields_one_then_inner_derivatives_then_keeps_ending) {
    expect_deriv_basis<2>();   // degree 1: the constant alone
    expect_deriv_basis<4>();   // degree 2: 1, B_1′
    expect_deriv_basis<12>();
    expect_deriv_basis<20>();  // degree 10: 1, B_1′ … B_9′
}

TEST(BernsteinDerivIter, degree_zero_gives_the_constant_alone) {
    BernsteinDerivIter<6> it(0);
    EXPECT_TRUE(it.next());
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next());
}

// ---- A hand-built edge ------------------------------------------------------------------------------

constexpr double sentinel = 777.25;
constexpr Point edge_start{0.25, -0.5};
constexpr Point edge_end{1.75, 0.5};

// An edge of kind p from edge_start to edge_end, numbered as set_boundary numbers a listed edge whose
// end vertices are listed too: start vertex −1, end vertex −2, inner run −3 … −(2 + p), flux run
// −(3 + p) … −(3 + 2p). `prescribed` holds the end values at slots 1 and 2, the sentinel elsewhere,
// and two spare slots beyond the edge's numbers.
struct EdgeCase {
    int p;
    Edge edge;
    std::vector<double> prescribed;

    EdgeCase(int kind, double start_value, double end_value)
        : p(kind), edge(Edge::make(kind + 1, edge_start, edge_end)) {
        edge.start_run = {-1, 1};
        edge.end_run = {-2, 1};
        edge.inner_run = {-3, kind};
        edge.flux_run = {-3 - kind, kind + 1};
        prescribed.assign(static_cast<std::size_t>(2 * kind + 6), sentinel);
        prescribed[1] = start_value;
        prescribed[2] = end_value;
    }

    void embed(ExprField& field) {
        EdgeFit fit;
        embed_bcond(edge, field, prescribed, fit);
    }

    double inner(int k) const { return prescribed[static_cast<std::size_t>(3 + k)]; }
    double flux(int k) const { return prescribed[static_cast<std::size_t>(3 + p + k)]; }

    // Slot 0, the end-vertex slots and the spare slots keep their bits.
    void expect_only_own_slots_written(const std::vector<double>& before) const {
        for (std::size_t slot : {std::size_t{0}, std::size_t{1}, std::size_t{2}, prescribed.size() - 2,
                                 prescribed.size() - 1})
            EXPECT_EQ(bits(prescribed[slot]), bits(before[slot])) << "slot " << slot;
    }
};

// Round-off grows with the Bernstein degree through the conditioning of the two normal matrices.
double tolerance(int p) { return 2e-15 * std::pow(3.0, p); }

class EdgeProjection : public ::testing::TestWithParam<int> {};

TEST_P(EdgeProjection, linear_field_gives_interpolant_and_end_difference_flux) {
    const int p = GetParam();
    const Linear f{0.75, -1.25, 0.5};
    Tape tape;
    ExprField field = tape.field(f.build(tape));
    const double fa = f(edge_start), fb = f(edge_end);
    EdgeCase c(p, fa, fb);
    const std::vector<double> before = c.prescribed;
    c.embed(field);

    const double tol = tolerance(p);
    for (int k = 1; k <= p; ++k) EXPECT_NEAR(c.inner(k - 1), fa + k * (fb - fa) / (p + 1), tol) << "inner " << k;
    EXPECT_NEAR(c.flux(0), fb - fa, tol);
    for (int k = 1; k <= p; ++k) EXPECT_NEAR(c.flux(k), 0.0, tol) << "flux " << k;
    c.expect_only_own_slots_written(before);
}

// f(x, y) = Σ m_j s^j + n·(3 + x), with s the edge parameter of (x, y) and n a multiple of its signed
// distance from the edge's line: along the edge f is the polynomial Σ m_j t^j of degree p + 1, and the
// second term, zero on the edge, has no tangential derivative there.
TEST_P(EdgeProjection, polynomial_of_degree_p_plus_1_along_edge_is_reproduced) {
    const int p = GetParam();
    const int d = p + 1;
    std::vector<double> m;
    for (int j = 0; j <= d; ++j) m.push_back((j % 2 ? -0.5 : 0.75) + 0.125 * j);

    const double ex = edge_end[0] - edge_start[0], ey = edge_end[1] - edge_start[1];
    const double l2 = ex * ex + ey * ey;
    Tape tape;
    const Ex s = (ex / l2 * tape.x + ey / l2 * tape.y) + -(edge_start[0] * ex + edge_start[1] * ey) / l2;
    const Ex n = (-ey * tape.x + ex * tape.y) + (ey * edge_start[0] - ex * edge_start[1]);
    Ex f = tape.cst(m[static_cast<std::size_t>(d)]);
    for (int j = d - 1; j >= 0; --j) f = f * s + m[static_cast<std::size_t>(j)];
    ExprField field = tape.field(f + n * (tape.x + 3.0));

    double fb = 0.0;
    for (double mj : m) fb += mj;
    EdgeCase c(p, m[0], fb);
    const std::vector<double> before = c.prescribed;
    c.embed(field);

    // Inner values: the Bernstein coefficients of Σ m_j t^j, from those of t^j, C(k, j) / C(d, j).
    const double tol = tolerance(p);
    for (int k = 1; k <= p; ++k) {
        double ck = 0.0;
        for (int j = 0; j <= k; ++j) ck += m[static_cast<std::size_t>(j)] * binomial(k, j) / binomial(d, j);
        EXPECT_NEAR(c.inner(k - 1), ck, tol) << "inner " << k;
    }
    // Flux: g(t) = a_0 + Σ a_k B_k′(t) equals df/dt = Σ j m_j t^(j − 1) on the whole of [0, 1].
    for (double t : {0.0, 0.13, 0.5, 0.77, 1.0}) {
        double g = c.flux(0), dfdt = 0.0;
        for (int k = 1; k <= p; ++k) g += c.flux(k) * bernstein_deriv(d, k, t);
        for (int j = 1; j <= d; ++j) dfdt += j * m[static_cast<std::size_t>(j)] * std::pow(t, j - 1);
        EXPECT_NEAR(g, dfdt, tol) << "t = " << t;
    }
    c.expect_only_own_slots_written(before);
}

TEST_P(EdgeProjection, constant_gives_constant_inner_values_and_zero_flux) {
    const int p = GetParam();
    Tape tape;
    ExprField field = tape.field(0.0 * tape.x + 2.5);
    EdgeCase c(p, 2.5, 2.5);
    const std::vector<double> before = c.prescribed;
    c.embed(field);
    for (int k = 0; k < p; ++k) EXPECT_NEAR(c.inner(k), 2.5, tolerance(p)) << "inner " << k;
    // Every derivative of a constant is exactly zero, and so is every flux right-hand side.
    for (int k = 0; k <= p; ++k) EXPECT_EQ(c.flux(k), 0.0) << "flux " << k;
    c.expect_only_own_slots_written(before);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, EdgeProjection, ::testing::Range(0, 10));

}  // namespace
}  // namespace quandel
