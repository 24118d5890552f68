// Boundary-value embedding: vertex values, the edge projection of every kind, and the two passes over
// a model.
#include "elems/bcond.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
            EXPECT_NEAR(item->row[q], want, 4e-15 * binomial(d, k) * d) << "B_" << k << "′ at point " << q;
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

// Both ends at one point: the length is 0 and its reciprocal infinite. Numerical trouble is not
// detected, so the edge's own slots take non-finite values and nothing fails.
TEST_P(EdgeProjection, zero_length_edge_writes_non_finite_values_without_failing) {
    const int p = GetParam();
    const Linear f{0.75, -1.25, 0.5};
    Tape tape;
    ExprField field = tape.field(f.build(tape));
    EdgeCase c(p, f(edge_start), f(edge_start));
    c.edge.x1 = c.edge.x0;
    c.edge.y1 = c.edge.y0;
    const std::vector<double> before = c.prescribed;
    c.embed(field);
    for (int k = 0; k < p; ++k) EXPECT_FALSE(std::isfinite(c.inner(k))) << "inner " << k;
    for (int k = 0; k <= p; ++k) EXPECT_FALSE(std::isfinite(c.flux(k))) << "flux " << k;
    c.expect_only_own_slots_written(before);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, EdgeProjection, ::testing::Range(0, 10));

// Free or unnumbered runs: nothing is evaluated, so neither a tape without nodes nor an empty output
// list fails, and nothing is written.
TEST(EdgeProjectionGate, edge_without_constrained_runs_is_left_alone) {
    const struct {
        const char* name;
        DofRun inner, flux;
    } cases[] = {
        {"free", {5, 2}, {9, 3}},
        {"unnumbered", {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EdgeCase e(2, 1.0, 2.0);
        e.edge.inner_run = c.inner;
        e.edge.flux_run = c.flux;
        const std::vector<double> before = e.prescribed;
        ExprField empty;
        e.embed(empty);
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(bits(e.prescribed[i]), bits(before[i]));
    }
}

// A kind-0 edge has no inner values to hold between its ends, so its ends need no prescribed value.
TEST(EdgeProjectionGate, kind_0_edge_reads_no_vertex_value) {
    const Linear f{-2.0, 0.5, 1.0};
    Tape tape;
    ExprField field = tape.field(f.build(tape));
    EdgeCase e(0, sentinel, sentinel);
    e.edge.start_run = {0, 1};
    e.edge.end_run = {0, 0};
    const std::vector<double> before = e.prescribed;
    e.embed(field);
    EXPECT_NEAR(e.flux(0), f(edge_end) - f(edge_start), 1e-15);
    e.expect_only_own_slots_written(before);
}

TEST(EdgeProjectionFailure, refused_before_anything_of_the_edge_is_written) {
    const Linear f{0.75, -1.25, 0.5};
    const std::string unprescribed = "boundary edge end vertex is not prescribed";
    const struct {
        const char* name;
        void (*setup)(EdgeCase&, ExprField&);
        std::string text;
    } cases[] = {
        {"empty output list", [](EdgeCase&, ExprField& fd) { fd.nodes.clear(); }, index_text(0, 0)},
        {"output id beyond the tape", [](EdgeCase&, ExprField& fd) { fd.nodes = {99, 0}; },
         index_text(6, 99)},
        {"tape without a y node",
         [](EdgeCase&, ExprField& fd) {
             fd = ExprField{};
             fd.arena.new_var();
             fd.nodes = {0};
         },
         index_text(1, 1)},
        {"start vertex free", [](EdgeCase& e, ExprField&) { e.edge.start_run = {0, 1}; }, unprescribed},
        {"end vertex unnumbered", [](EdgeCase& e, ExprField&) { e.edge.end_run = {0, 0}; }, unprescribed},
        {"end-vertex slot beyond the values", [](EdgeCase& e, ExprField&) { e.edge.end_run = {-20, 1}; },
         index_text(10, 20)},
        // Inner slots 3 and 4: the run is checked whole, so slot 3 keeps its value too.
        {"inner slot beyond the values", [](EdgeCase& e, ExprField&) { e.prescribed.resize(4); },
         index_text(4, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tape tape;
        ExprField field = tape.field(f.build(tape));  // 6 nodes
        EdgeCase e(2, f(edge_start), f(edge_end));
        c.setup(e, field);
        const std::vector<double> before = e.prescribed;
        expect_fatal([&] { e.embed(field); }, c.text);
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(bits(e.prescribed[i]), bits(before[i])) << i;
    }
}

TEST(EdgeProjectionFailure, flux_slot_beyond_the_values_keeps_the_stored_inner_values) {
    const Linear f{0.75, -1.25, 0.5};
    Tape tape;
    ExprField field = tape.field(f.build(tape));
    EdgeCase e(1, f(edge_start), f(edge_end));
    e.prescribed.resize(5);  // inner slot 3; flux slots 4 and 5
    expect_fatal([&] { e.embed(field); }, index_text(5, 5));
    EXPECT_NEAR(e.prescribed[3], 0.5 * (f(edge_start) + f(edge_end)), tolerance(1));
    EXPECT_EQ(e.prescribed[4], sentinel);
}

// ---- Vertices ---------------------------------------------------------------------------------------

TEST(VertexValue, prescribed_vertex_takes_f_at_its_position_in_slot_and_column) {
    const Linear f{0.75, -1.25, 0.5};
    Tape tape;
    ExprField field = tape.field(f.build(tape));
    Vertex v{.x = 0.5, .y = -2.0, .vals = {}, .dof = {-2, 1}};
    std::vector<double> prescribed(4, sentinel);
    embed_bcond(v, field, prescribed);
    EXPECT_NEAR(prescribed[2], f({0.5, -2.0}), 1e-15);
    ASSERT_EQ(v.vals.rows, 1u);
    ASSERT_EQ(v.vals.cols, 1u);
    EXPECT_EQ(bits(v.vals.data[0]), bits(prescribed[2]));
    for (std::size_t i : {0, 1, 3}) EXPECT_EQ(prescribed[i], sentinel) << i;
}

// A vertex that is not prescribed, or an empty output list, stores nothing; only a prescribed vertex
// is evaluated, so only there a tape without a y node fails.
TEST(VertexValue, stores_nothing_without_prescribed_number_or_outputs) {
    const struct {
        const char* name;
        DofRun dof;
        std::uint64_t tape_nodes;
        std::string text;  // empty: no failure
    } cases[] = {
        {"free vertex, empty tape", {3, 1}, 0, ""},
        {"unnumbered vertex, empty tape", {0, 0}, 0, ""},
        {"prescribed vertex, no outputs", {-1, 1}, 2, ""},
        {"prescribed vertex, no outputs, no y node", {-1, 1}, 1, index_text(1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExprField field;
        for (std::uint64_t i = 0; i < c.tape_nodes; ++i) field.arena.new_var();
        Vertex v{.x = 1.0, .y = 2.0, .vals = {}, .dof = c.dof};
        std::vector<double> prescribed(3, sentinel);
        if (c.text.empty())
            embed_bcond(v, field, prescribed);
        else
            expect_fatal([&] { embed_bcond(v, field, prescribed); }, c.text);
        EXPECT_EQ(prescribed, std::vector<double>(3, sentinel));
        EXPECT_EQ(v.vals.rows, 0u);
    }
}

TEST(VertexValue, bad_output_id_or_slot_stores_nothing) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> nodes;
        DofRun dof;
        std::string text;
    } cases[] = {
        {"output id beyond the tape", {3}, {-1, 1}, index_text(3, 3)},
        {"slot beyond the values", {2}, {-5, 1}, index_text(3, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tape tape;
        tape.cst(4.0);
        ExprField field{tape.arena.clone(), 1, 1, c.nodes};
        Vertex v{.x = 1.0, .y = 2.0, .vals = {}, .dof = c.dof};
        std::vector<double> prescribed(3, sentinel);
        expect_fatal([&] { embed_bcond(v, field, prescribed); }, c.text);
        EXPECT_EQ(prescribed, std::vector<double>(3, sentinel));
        EXPECT_EQ(v.vals.rows, 0u);
    }
}

// ---- The two passes over a model --------------------------------------------------------------------

// The boundary of fixtures::grid(n, ·): vertex ids and the keys of the edges along the four sides.
struct GridBoundary {
    std::vector<std::int32_t> vers;
    std::vector<EdgeKey> edges;
};

GridBoundary grid_boundary(std::int32_t n) {
    GridBoundary b;
    const auto id = [n](std::int32_t i, std::int32_t j) { return i + (n + 1) * j; };
    for (std::int32_t j = 0; j <= n; ++j)
        for (std::int32_t i = 0; i <= n; ++i)
            if (i == 0 || i == n || j == 0 || j == n) b.vers.push_back(id(i, j));
    for (std::int32_t k = 0; k < n; ++k) {
        b.edges.push_back({id(k, 0), id(k + 1, 0)});
        b.edges.push_back({id(k, n), id(k + 1, n)});
        b.edges.push_back({id(0, k), id(0, k + 1)});
        b.edges.push_back({id(n, k), id(n, k + 1)});
    }
    return b;
}

// Embeds the expression of `f` on a model.
template <class F>
void embed(Nexus& model, std::vector<std::int32_t> vers, std::vector<EdgeKey> edges, const F& f) {
    Tape tape;
    const Ex out = f.build(tape);
    embed_bcond(model, std::move(vers), std::move(edges), tape.arena.clone(), {out.id});
}

double slot(const Nexus& model, std::int32_t number) { return model.prescribed[static_cast<std::size_t>(-number)]; }

// Every listed vertex holds f and every listed edge the interpolant of its end values with the flux
// f(B) − f(A), whatever the chunks: the list is far longer than one chunk, holds repeats (v twice, v
// and −v, an edge twice) and free interior vertices, which are skipped.
TEST(EmbedBcond, linear_field_on_every_boundary_vertex_and_edge_of_a_grid) {
    const Linear f{0.75, -1.25, 0.5};
    for (std::int32_t power : {1, 3, 10}) {
        SCOPED_TRACE("power " + std::to_string(power));
        const std::int32_t n = 6;
        Nexus model = fixtures::grid(n, power).build();
        const GridBoundary b = grid_boundary(n);
        model.set_boundary(b.vers, b.edges);
        model.set_dofs();

        std::vector<std::int32_t> vers = b.vers;
        for (std::int32_t v : b.vers) vers.push_back(-v);
        vers.push_back(vers[3]);
        vers.push_back(8);   // interior, free
        vers.push_back(-9);  // interior, free
        std::vector<EdgeKey> edges = b.edges;
        edges.insert(edges.end(), b.edges.begin(), b.edges.begin() + 5);
        embed(model, vers, edges, f);

        const std::int32_t p = power - 1;
        const double tol = tolerance(p);
        for (std::int32_t v : b.vers) {
            const Vertex& vertex = model.vertices[static_cast<std::size_t>(v)];
            EXPECT_NEAR(slot(model, vertex.dof.start), f({vertex.x, vertex.y}), 1e-15) << "vertex " << v;
            ASSERT_EQ(vertex.vals.data.size(), 1u);
            EXPECT_EQ(bits(vertex.vals.data[0]), bits(slot(model, vertex.dof.start)));
        }
        for (const EdgeKey& key : b.edges) {
            SCOPED_TRACE("edge " + std::to_string(key.key0) + ", " + std::to_string(key.key1));
            const Edge& edge = model.edge_map.at(key);
            const double fa = f({edge.x0, edge.y0}), fb = f({edge.x1, edge.y1});
            for (std::int32_t k = 0; k < p; ++k)
                EXPECT_NEAR(slot(model, edge.inner_run.at(k)), fa + (k + 1) * (fb - fa) / power, tol);
            EXPECT_NEAR(slot(model, edge.flux_run.at(0)), fb - fa, tol);
            for (std::int32_t k = 1; k <= p; ++k) EXPECT_NEAR(slot(model, edge.flux_run.at(k)), 0.0, tol);
        }
        for (std::int32_t v : {8, 9}) EXPECT_EQ(model.vertices[static_cast<std::size_t>(v)].vals.rows, 0u);
    }
}

// A second call writes the slots of what it lists and nothing else. Its edge (0, 1) holds its ends at
// the values now stored, vertex 0 from the second field and vertex 1 from the first, so its inner
// values interpolate those two.
TEST(EmbedBcond, second_call_overwrites_only_what_it_lists) {
    const Linear f1{0.75, -1.25, 0.5}, f2{-3.0, 2.0, 1.0};
    Nexus model = fixtures::square(3).build();
    const std::vector<std::int32_t> vers{0, 1, 2, 3};
    const std::vector<EdgeKey> edges{{0, 1}, {1, 2}, {2, 3}, {0, 3}};
    model.set_boundary(vers, edges);
    embed(model, vers, edges, f1);
    const std::vector<double> first = model.prescribed;

    embed(model, {0}, {{0, 1}}, f2);
    const Edge& edge = model.edge_map.at({0, 1});
    std::vector<std::int32_t> written{model.vertices[0].dof.start};
    for (std::int32_t k = 0; k < 2; ++k) written.push_back(edge.inner_run.at(k));
    for (std::int32_t k = 0; k < 3; ++k) written.push_back(edge.flux_run.at(k));
    for (std::size_t s = 0; s < first.size(); ++s) {
        const bool listed = std::find(written.begin(), written.end(), -std::int32_t(s)) != written.end();
        if (!listed) {
            EXPECT_EQ(bits(model.prescribed[s]), bits(first[s])) << "slot " << s;
        }
    }
    const double fa = f2({0.0, 0.0}), fb = f1({1.0, 0.0});
    EXPECT_NEAR(slot(model, model.vertices[0].dof.start), fa, 1e-15);
    EXPECT_NEAR(slot(model, edge.inner_run.at(0)), fa + (fb - fa) / 3, tolerance(2));
    EXPECT_NEAR(slot(model, edge.inner_run.at(1)), fa + 2 * (fb - fa) / 3, tolerance(2));
    EXPECT_NEAR(slot(model, edge.flux_run.at(0)), f2({1.0, 0.0}) - fa, tolerance(2));
}

TEST(EmbedBcond, vertex_and_its_negation_name_the_same_vertex) {
    const Linear f{0.75, -1.25, 0.5};
    for (std::int32_t v : {3, -3}) {
        Nexus model = fixtures::square(1).build();
        model.set_boundary({3}, {});
        embed(model, {v}, {}, f);
        EXPECT_NEAR(model.prescribed[1], f({0.0, 1.0}), 1e-15) << v;
    }
}

// Nothing listed, or nothing prescribed yet: nothing is evaluated, so even an empty tape without
// outputs passes, and nothing is written.
TEST(EmbedBcond, nothing_to_prescribe_evaluates_nothing) {
    const struct {
        const char* name;
        bool boundary_set, dofs_set;
        std::vector<std::int32_t> vers;
        std::vector<EdgeKey> edges;
    } cases[] = {
        {"empty lists", true, false, {}, {}},
        {"before set_boundary", false, false, {0, 1, 2, 3}, {{0, 1}, {1, 2}, {0, 2}, {2, 3}, {0, 3}}},
        {"free vertices and edges", false, true, {0, 1, 2}, {{0, 1}, {1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nexus model = fixtures::square(2).build();
        if (c.boundary_set) model.set_boundary({0, 1, 2, 3}, {{0, 1}});
        if (c.dofs_set) model.set_dofs();
        const std::vector<double> before = model.prescribed;
        embed_bcond(model, c.vers, c.edges, Arena{}, {});
        EXPECT_EQ(model.prescribed, before);
    }
}

TEST(EmbedBcond, listing_failures_name_the_entry) {
    const Linear f{0.75, -1.25, 0.5};
    const struct {
        const char* name;
        std::vector<std::int32_t> vers;
        std::vector<EdgeKey> edges;
        std::string text;
    } cases[] = {
        {"vertex id out of range", {1, 7}, {}, index_text(4, 7)},
        {"negated vertex id out of range", {-4}, {}, index_text(4, 4)},
        {"lowest 32-bit id", {std::numeric_limits<std::int32_t>::min()}, {}, index_text(4, 2147483648u)},
        {"edge given in reverse order", {0, 1}, {{1, 0}}, "no entry found for key"},
        {"edge not in the mesh", {}, {{1, 3}}, "no entry found for key"},
        {"edge with a free end vertex", {0}, {{0, 1}}, "boundary edge end vertex is not prescribed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nexus model = fixtures::square(2).build();
        model.set_boundary({0}, {{0, 1}});
        expect_fatal([&] { embed(model, c.vers, c.edges, f); }, c.text);
    }
}

// The vertex pass has finished when the edge pass meets the reversed key.
TEST(EmbedBcond, vertex_values_stay_when_the_edge_pass_fails) {
    const Linear f{0.75, -1.25, 0.5};
    Nexus model = fixtures::square(2).build();
    model.set_boundary({0, 1}, {{0, 1}});
    expect_fatal([&] { embed(model, {0, 1}, {{1, 0}}, f); }, "no entry found for key");
    EXPECT_NEAR(slot(model, model.vertices[0].dof.start), f({0.0, 0.0}), 1e-15);
    EXPECT_NEAR(slot(model, model.vertices[1].dof.start), f({1.0, 0.0}), 1e-15);
}

}  // namespace
}  // namespace quandel
