// Error norms and energy, checked against mathematics: stored values that represent a polynomial field
// exactly, closed-form integrals of polynomials over triangles, and the element form as the assembly
// kernel integrates it.
#include "elems/norms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/flux.hpp"
#include "basis_testing.hpp"
#include "elems/tri.hpp"
#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "model_fixtures.hpp"
#include "numerics_testing.hpp"

namespace quandel {
namespace {

using test_support::AllKinds;
using test_support::expect_fatal;
using test_support::Uniform;

// ---- Polynomials in x and y -------------------------------------------------------------------------

struct Term {
    int i, j;  // a x^i y^j
    double a;
};

struct Poly {
    std::vector<Term> terms;

    int degree() const {
        int n = 0;
        for (const Term& t : terms) n = std::max(n, t.i + t.j);
        return n;
    }
    double operator()(double x, double y) const {
        double sum = 0.0;
        for (const Term& t : terms) sum += t.a * std::pow(x, t.i) * std::pow(y, t.j);
        return sum;
    }
    Poly dx() const {
        Poly d;
        for (const Term& t : terms)
            if (t.i > 0) d.terms.push_back({t.i - 1, t.j, t.a * t.i});
        return d;
    }
    Poly dy() const {
        Poly d;
        for (const Term& t : terms)
            if (t.j > 0) d.terms.push_back({t.i, t.j - 1, t.a * t.j});
        return d;
    }
    Poly operator+(const Poly& o) const {
        Poly s = *this;
        s.terms.insert(s.terms.end(), o.terms.begin(), o.terms.end());
        return s;
    }
    Poly operator*(const Poly& o) const {
        Poly p;
        for (const Term& s : terms)
            for (const Term& t : o.terms) p.terms.push_back({s.i + t.i, s.j + t.j, s.a * t.a});
        return p;
    }
};

// Every monomial of degree ≤ n with a coefficient in [−1, 1).
Poly random_poly(int n, Uniform& rnd) {
    Poly p;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j) p.terms.push_back({i, j, rnd()});
    return p;
}

// ---- Polynomials on a triangle ----------------------------------------------------------------------

using test_support::multinomial;
using test_support::Triangle;

Triangle triangle_of(const Elem& e) { return {"elem", {e.x0, e.y0}, {e.x1, e.y1}, {e.x2, e.y2}}; }

double area(const Triangle& t) {
    return 0.5 * std::fabs((t.c.x - t.a.x) * (t.b.y - t.a.y) - (t.b.x - t.a.x) * (t.c.y - t.a.y));
}

// Bernstein coefficients of f of degree n ≥ deg f on the triangle, at [i][j] for β(i, j, n − i − j) =
// n!/(i! j! k!) λC^i λB^j λA^k. Each monomial x^a y^b is made homogeneous of degree n as
// x^a y^b (λA + λB + λC)^(n − a − b), with x and y the linear forms Σ λ_V x_V and Σ λ_V y_V, and
// multiplied out; the coefficient of λC^i λB^j λA^k, divided by the multinomial, is the Bernstein one.
std::vector<std::vector<double>> bernstein_coefs(const Poly& f, const Triangle& t, int n) {
    using Table = std::vector<std::vector<double>>;
    const auto multiply = [](const Table& h, int deg, std::array<double, 3> form) {  // form: (A, B, C)
        Table out(deg + 2, std::vector<double>(deg + 2, 0.0));
        for (int i = 0; i <= deg; ++i)
            for (int j = 0; i + j <= deg; ++j) {
                out[i + 1][j] += form[2] * h[i][j];
                out[i][j + 1] += form[1] * h[i][j];
                out[i][j] += form[0] * h[i][j];
            }
        return out;
    };
    Table total(n + 1, std::vector<double>(n + 1, 0.0));
    for (const Term& term : f.terms) {
        Table h{{term.a}};
        int deg = 0;
        for (int m = 0; m < term.i; ++m) h = multiply(h, deg++, {t.a.x, t.b.x, t.c.x});
        for (int m = 0; m < term.j; ++m) h = multiply(h, deg++, {t.a.y, t.b.y, t.c.y});
        while (deg < n) h = multiply(h, deg++, {1.0, 1.0, 1.0});
        for (int i = 0; i <= n; ++i)
            for (int j = 0; i + j <= n; ++j) total[i][j] += h[i][j];
    }
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j) total[i][j] /= multinomial(i, j, n - i - j);
    return total;
}

// ∫_T f: every Bernstein function of degree n integrates to area / C(n + 2, 2).
double integral(const Poly& f, const Triangle& t) {
    const int n = f.degree();
    const auto c = bernstein_coefs(f, t, n);
    double sum = 0.0;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j) sum += c[i][j];
    return area(t) * sum / ((n + 1) * (n + 2) / 2.0);
}

// ---- Expression fields ------------------------------------------------------------------------------

std::uint64_t record(Arena& arena, const Poly& p) {
    std::uint64_t sum = arena.new_cst(0.0);
    for (const Term& t : p.terms) {
        std::uint64_t node = arena.new_cst(t.a);
        for (int m = 0; m < t.i; ++m) node = arena.mul(node, 0);
        for (int m = 0; m < t.j; ++m) node = arena.mul(node, 1);
        sum = arena.add(sum, node);
    }
    return sum;
}

// The field of the given components, outputs in order.
ExprField field_of(const std::vector<Poly>& components) {
    ExprField field;
    field.arena.new_var();
    field.arena.new_var();
    field.cols = components.size();
    for (const Poly& p : components) field.nodes.push_back(record(field.arena, p));
    return field;
}

// ---- Stored values ----------------------------------------------------------------------------------

// Runs f(std::integral_constant<int, p>) for kind p.
template <class F>
void for_kind(int kind, F&& f) {
    [&]<int... P>(std::integer_sequence<int, P...>) {
        ((kind == P && (f(std::integral_constant<int, P>{}), true)) || ...);
    }(std::make_integer_sequence<int, 10>{});
}

// Empty tables of the shapes set_vals leaves; kind 0 gets no interior table at all (0 × 0), so any
// read of it fails.
void clear_vals(Elem& e) {
    e.skel_vals = DenseMat(skeleton_dofs(e.kind), 1);
    e.inner_vals = e.kind == 0 ? DenseMat() : DenseMat(DOF_TABLE[e.kind], 1);
}

double& coef_slot(Elem& e, std::int32_t local) {
    return local >= 0 ? e.skel_vals(local, 0) : e.inner_vals(-local - 1, 0);
}

// The displacement of degree ≤ p + 1: its Bernstein coefficients under their local numbers (corners
// 0, 1, 2; edge e from 3 + p e in the order of the triangle loop; interior from −1 downwards).
void store_displacement(Elem& e, const Poly& u) {
    const int p = e.kind, n = p + 1;
    const auto c = bernstein_coefs(u, triangle_of(e), n);
    std::array<std::int32_t, 3> edge_next = {3, 3 + p, 3 + 2 * p};
    std::int32_t inner_next = -1;
    for (const test_support::Multi m : test_support::triangle_order(n)) {
        const BasisClass cls = test_support::expected_class(m);
        const std::int32_t local = cls < 3 ? cls : cls < 6 ? edge_next[cls - 3]++ : inner_next--;
        coef_slot(e, local) = c[m.i][m.j];
    }
}

// The flux σ = (sx, sy) by L2 projection onto the flux space of the element (Gram system by Cholesky
// with one step of refinement); a σ inside the space is reproduced up to rounding.
template <int P>
void store_flux(Elem& e, const Poly& sx, const Poly& sy) {
    constexpr std::size_t N = tri_points<P>;
    const ElemMap g = InvJacT::from_corners(e.x0, e.y0, e.x1, e.y1, e.x2, e.y2);
    const RulePoints<N> pts = tri_rule_points<N>({e.x0, e.y0, e.x1, e.y1, e.x2, e.y2});
    const std::array<double, N>& w = tri_rule<N>.w;
    std::vector<FluxItem<N>> items;
    for (FluxBasisIter<N> it(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map); auto f = it.next();)
        items.push_back(*f);
    const std::size_t n = items.size();
    DenseMat gram(n, n), rhs(n, 1);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t k = 0; k < N; ++k)
                gram(a, b) += w[k] * (items[a].vx[k] * items[b].vx[k] + items[a].vy[k] * items[b].vy[k]);
        for (std::size_t k = 0; k < N; ++k)
            rhs(a, 0) += w[k] * (items[a].vx[k] * sx(pts.px[k], pts.py[k]) +
                                 items[a].vy[k] * sy(pts.px[k], pts.py[k]));
    }
    DenseMat factor = gram, c = rhs;
    factor.cholesky();
    factor.cholesky_solve(c);
    DenseMat residual = rhs;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) residual(a, 0) -= gram(a, b) * c(b, 0);
    factor.cholesky_solve(residual);
    for (std::size_t a = 0; a < n; ++a) coef_slot(e, items[a].local) = c(a, 0) + residual(a, 0);
}

// Stores the displacement u and the flux (sx, sy) in the element.
void store_fields(Elem& e, const Poly& u, const Poly& sx, const Poly& sy) {
    clear_vals(e);
    store_displacement(e, u);
    for_kind(e.kind, [&](auto kind) { store_flux<kind()>(e, sx, sy); });
}

void store_random(Elem& e, Uniform& rnd) {
    clear_vals(e);
    for (double& v : e.skel_vals.data) v = rnd();
    for (double& v : e.inner_vals.data) v = rnd();
}

// Triangles of every shape that matters: the reference one listed both ways (d = ±1), a skewed one, a
// small one far out and a needle, none sharing a vertex.
fixtures::MeshInput separate_triangles(std::int32_t power) {
    const std::vector<std::array<Point, 3>> tris = {
        {{{0.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}}},
        {{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}},
        {{{0.31, -0.22}, {1.07, 0.48}, {-0.35, 0.81}}},
        {{{2.5, 1.75}, {2.625, 1.8}, {2.55, 1.9}}},
        {{{-1.0, -1.0}, {0.5, -0.9}, {-0.2, -0.95}}},
    };
    fixtures::MeshInput mesh;
    for (const auto& t : tris) {
        const std::int32_t first = std::int32_t(mesh.pts.size());
        mesh.pts.insert(mesh.pts.end(), t.begin(), t.end());
        mesh.cells.push_back({{first, first + 1, first + 2}, power});
    }
    return mesh;
}

const std::vector<std::uint64_t> ALL;  // the empty cell set: every triangle

// ---- Per kind ---------------------------------------------------------------------------------------

template <class K>
class NormsOfKind : public ::testing::Test {};
TYPED_TEST_SUITE(NormsOfKind, AllKinds);

// Values representing u of full degree p + 1 and σ of full degree p (both inside the spaces): the
// errors against them vanish, and against u + δ, σ + (δx, δy) they are the closed-form norms of the
// differences.
TYPED_TEST(NormsOfKind, ReproducesPolynomialsAndMeasuresDifferencesExactly) {
    constexpr int p = TypeParam::p;
    Uniform rnd(1000 + p);
    const Poly u = random_poly(p + 1, rnd), sx = random_poly(p, rnd), sy = random_poly(p, rnd);
    // Degree 2 at most: the kind-0 rule integrates the squared difference exactly only up to degree 4.
    const Poly dd = random_poly(2, rnd), dx = random_poly(2, rnd), dy = random_poly(2, rnd);

    Nexus model = separate_triangles(p + 1).build();
    double disp_sq = 0.0, flux_sq = 0.0, u_sq = 0.0, sigma_sq = 0.0;
    for (Elem& e : model.elems) {
        store_fields(e, u, sx, sy);
        const Triangle t = triangle_of(e);
        disp_sq += integral(dd * dd, t);
        flux_sq += integral(dx * dx + dy * dy, t);
        u_sq += integral(u * u, t);
        sigma_sq += integral(sx * sx + sy * sy, t);
    }

    // The Bernstein coefficients are exact up to rounding; the flux projection solves a Gram system
    // whose condition grows with the degree.
    EXPECT_LE(disp_err(model, field_of({u}), ALL), 1e-13 * std::sqrt(u_sq));
    EXPECT_LE(flux_err(model, field_of({sx, sy}), ALL), 1e-10 * std::sqrt(sigma_sq));

    const double want_disp = std::sqrt(disp_sq), want_flux = std::sqrt(flux_sq);
    EXPECT_NEAR(disp_err(model, field_of({u + dd}), ALL), want_disp, 1e-13 * want_disp);
    EXPECT_NEAR(flux_err(model, field_of({sx + dx, sy + dy}), ALL), want_flux, 1e-11 * want_flux);
}

// Energy of arbitrary stored values equals ½ Σ_T Uᵀ A_T U with A_T the uncondensed local matrix that
// the assembly kernel integrates (its loads are zero fields here).
TYPED_TEST(NormsOfKind, EnergyIsHalfTheElementFormOfTheStoredValues) {
    constexpr int p = TypeParam::p;
    Uniform rnd(2000 + p);
    Nexus model = separate_triangles(p + 1).build();
    model.set_consts(0.7, 2.3, -0.4);  // a negative constant is accepted
    for (Elem& e : model.elems) store_random(e, rnd);

    double form = 0.0, scale = 0.0;
    for (const Elem& e : model.elems) {
        LocalBlocks blocks;
        LocalLoads loads;
        LoadFields fields(model.forces, model.moments);
        tri_build_local(e, blocks, loads, model.c0, model.c1, model.c2, fields);
        // Block b couples the rows of part b / 2 with the columns of part b % 2 (skeleton, interior).
        const std::array<const DenseMat*, 2> part = {&e.skel_vals, &e.inner_vals};
        double elem_form = 0.0, elem_scale = 0.0;
        for (std::size_t b = 0; b < 4; ++b)
            for (std::uint64_t i = 0; i < blocks[b].rows; ++i)
                for (std::uint64_t j = 0; j < blocks[b].cols; ++j) {
                    const double term = part[b / 2]->data[i] * blocks[b](i, j) * part[b % 2]->data[j];
                    elem_form += term;
                    elem_scale += std::fabs(term);
                }
        EXPECT_NEAR(elem_energy(e, model.c0, model.c1, model.c2), elem_form, 1e-12 * elem_scale);
        form += elem_form;
        scale += elem_scale;
    }
    EXPECT_NEAR(energy(model), 0.5 * form, 1e-12 * scale);
}

// ---- Energy -----------------------------------------------------------------------------------------

class EnergyOfGradientFlux : public ::testing::TestWithParam<std::int32_t> {};
INSTANTIATE_TEST_SUITE_P(Powers, EnergyOfGradientFlux, ::testing::Range(1, 11));

// With σ = ∇u the form reduces to (c1 − c0) ∫|∇u|²: for u = x² − xy + 2y on the unit square
// ∫|∇u|² = ∫(2x − y)² + (2 − x)² = 2/3 + 7/3 = 3; for the linear u = 1 + 2x − 3y it is 13.
TEST_P(EnergyOfGradientFlux, IsHalfOfC1MinusC0TimesTheGradientIntegral) {
    const std::int32_t power = GetParam();
    const Poly quadratic{{{2, 0, 1.0}, {1, 1, -1.0}, {0, 1, 2.0}}};
    const Poly linear{{{0, 0, 1.0}, {1, 0, 2.0}, {0, 1, -3.0}}};
    const Poly& u = power >= 2 ? quadratic : linear;
    const double grad_sq = power >= 2 ? 3.0 : 13.0;

    Nexus model = fixtures::grid(3, power).build();
    model.set_consts(1.25, 3.5, 0.75);
    for (Elem& e : model.elems) store_fields(e, u, u.dx(), u.dy());
    EXPECT_NEAR(energy(model), 0.5 * (3.5 - 1.25) * grad_sq, 1e-11);
    EXPECT_LE(disp_err(model, field_of({u}), ALL), 1e-13);
    EXPECT_LE(flux_err(model, field_of({u.dx(), u.dy()}), ALL), 1e-11);
}

// E(c) = Σ c_i E(e_i) with the unit constants, E(0) = 0, scaling every value by s scales E by s², and
// zero values give zero for any constants.
TEST(Energy, IsLinearInTheConstantsAndQuadraticInTheValues) {
    Uniform rnd(7);
    fixtures::MeshInput mesh = fixtures::grid(3, 1);
    for (std::size_t i = 0; i < mesh.cells.size(); ++i) mesh.cells[i].power = 1 + std::int32_t(i % 10);
    Nexus model = mesh.build();
    for (Elem& e : model.elems) store_random(e, rnd);

    const auto energy_with = [&](double c0, double c1, double c2) {
        model.set_consts(c0, c1, c2);
        return energy(model);
    };
    const double e0 = energy_with(1, 0, 0), e1 = energy_with(0, 1, 0), e2 = energy_with(0, 0, 1);
    const double scale = std::fabs(e0) + std::fabs(e1) + std::fabs(e2);
    for (const auto& c : std::vector<std::array<double, 3>>{{0.3, 1.7, 2.2}, {-1.0, 0.5, -0.25}, {4, 4, 4}})
        EXPECT_NEAR(energy_with(c[0], c[1], c[2]), c[0] * e0 + c[1] * e1 + c[2] * e2, 1e-12 * scale);
    EXPECT_EQ(energy_with(0, 0, 0), 0.0);

    const double before = energy_with(0.3, 1.7, 2.2);
    for (Elem& e : model.elems) {
        for (double& v : e.skel_vals.data) v *= -2.5;
        for (double& v : e.inner_vals.data) v *= -2.5;
    }
    EXPECT_NEAR(energy(model), 6.25 * before, 1e-12 * 6.25 * std::fabs(before));

    for (Elem& e : model.elems) clear_vals(e);
    EXPECT_EQ(energy(model), 0.0);
}

// ---- Selection of cells and the parallel sum ---------------------------------------------------------

class ErrorNormsOverCells : public ::testing::TestWithParam<std::int32_t> {};
// 2, 8 and 32 triangles of mixed kinds: fewer, as many and more than the usual worker count.
INSTANTIATE_TEST_SUITE_P(GridSizes, ErrorNormsOverCells, ::testing::Values(1, 2, 4));

TEST_P(ErrorNormsOverCells, SquaredNormsAddOverDisjointSets) {
    Uniform rnd(11);
    fixtures::MeshInput mesh = fixtures::grid(GetParam(), 1);
    for (std::size_t i = 0; i < mesh.cells.size(); ++i) mesh.cells[i].power = 10 - std::int32_t(i % 10);
    Nexus model = mesh.build();
    for (Elem& e : model.elems) store_random(e, rnd);
    const std::size_t n = model.elems.size();
    const ExprField disp = field_of({random_poly(3, rnd)});
    const ExprField flux = field_of({random_poly(2, rnd), random_poly(2, rnd)});

    using Norm = double (*)(const Nexus&, const ExprField&, std::span<const std::uint64_t>);
    const std::array<std::tuple<const char*, Norm, const ExprField*>, 2> norms = {
        {{"disp", disp_err, &disp}, {"flux", flux_err, &flux}}};
    for (const auto& [name, norm, field] : norms) {
        SCOPED_TRACE(name);
        const double whole = norm(model, *field, ALL);
        const double whole_sq = whole * whole;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(norm(model, *field, ALL)), std::bit_cast<std::uint64_t>(whole));

        double singles_sq = 0.0;
        std::vector<std::uint64_t> even, odd_repeated, every;
        for (std::uint64_t k = 0; k < n; ++k) {
            const double e = norm(model, *field, std::span<const std::uint64_t>(&k, 1));
            singles_sq += e * e;
            (k % 2 == 0 ? even : odd_repeated).push_back(k);
            every.push_back(n - 1 - k);  // descending: the order given does not matter
        }
        odd_repeated.insert(odd_repeated.end(), odd_repeated.begin(), odd_repeated.end());
        const double e_even = norm(model, *field, even), e_odd = norm(model, *field, odd_repeated);
        EXPECT_NEAR(singles_sq, whole_sq, 1e-13 * whole_sq);
        EXPECT_NEAR(e_even * e_even + e_odd * e_odd, whole_sq, 1e-13 * whole_sq);
        EXPECT_NEAR(norm(model, *field, every), whole, 1e-13 * whole);
        EXPECT_EQ(field->arena.cols, 0u) << "the caller's field is never evaluated";
    }
}

// ---- Failures ---------------------------------------------------------------------------------------

std::string idx(std::uint64_t len, std::uint64_t index) { return index_text(len, index); }

TEST(ErrorNormsAndEnergy, FailWithTheIndexTextWhereTheyWouldReadOutOfRange) {
    const Poly one{{{0, 0, 1.0}}};
    Nexus fresh = separate_triangles(3).build();  // values never set
    Nexus set = separate_triangles(2).build();
    for (Elem& e : set.elems) clear_vals(e);
    Nexus short_skel = set, short_inner = set;
    // The displacement basis comes in triangle order: corner A (row 0), the inner function of edge
    // (A, B) (row 3), then corner B (row 1), so a table of two rows first fails at row 3.
    short_skel.elems[1].skel_vals = DenseMat(2, 1);
    short_inner.elems[1].inner_vals = DenseMat(1, 1);   // kind 1 has no interior displacement; flux reads rows 0, 1
    Nexus empty = fixtures::MeshInput{}.build();

    ExprField no_ids = field_of({});
    ExprField one_id = field_of({one});
    ExprField beyond = field_of({one, one});
    beyond.nodes[1] = beyond.arena.node_count() + 5;
    ExprField no_y;  // a tape of one node: seeding y has nowhere to go
    no_y.arena.new_var();
    no_y.nodes = {0, 0};
    const ExprField scalar = field_of({one}), pair = field_of({one, one});
    const std::uint64_t out_of_range[] = {1, 5};
    const std::uint64_t first[] = {0};

    struct Case {
        const char* name;
        std::function<double()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"disp before values", [&] { return disp_err(fresh, scalar, ALL); }, idx(0, 0)},
        {"flux before values", [&] { return flux_err(fresh, pair, ALL); }, idx(0, 0)},
        {"energy before values", [&] { return energy(fresh); }, idx(0, 0)},
        {"cell beyond the triangles", [&] { return disp_err(set, scalar, out_of_range); }, idx(5, 5)},
        {"cell of an empty model", [&] { return flux_err(empty, pair, first); }, idx(0, 0)},
        {"disp without output ids", [&] { return disp_err(set, no_ids, ALL); }, idx(0, 0)},
        {"flux without output ids", [&] { return flux_err(set, no_ids, ALL); }, idx(0, 0)},
        {"flux with one output id", [&] { return flux_err(set, one_id, ALL); }, idx(1, 1)},
        {"flux id beyond the tape", [&] { return flux_err(set, beyond, ALL); },
         idx(beyond.arena.node_count(), beyond.nodes[1])},
        {"tape without y", [&] { return disp_err(set, no_y, ALL); }, idx(1, 1)},
        {"short skeleton table", [&] { return disp_err(short_skel, scalar, ALL); }, idx(2, 3)},
        {"short skeleton table, energy", [&] { return energy(short_skel); }, idx(2, 3)},
        {"short interior table", [&] { return flux_err(short_inner, pair, ALL); }, idx(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_fatal(c.call, c.text);
    }

    // What these models do hold is read without failure.
    EXPECT_EQ(disp_err(empty, scalar, ALL), 0.0);
    EXPECT_EQ(flux_err(empty, pair, ALL), 0.0);
    EXPECT_EQ(energy(empty), 0.0);
    EXPECT_EQ(disp_err(short_inner, scalar, ALL), disp_err(set, scalar, ALL));
}

// ---- The row helper ---------------------------------------------------------------------------------

// With c = s = 1 + 2⁻³⁰ and acc = −1, c·s + acc is 2⁻²⁹ + 2⁻⁶⁰ exactly when fused and 2⁻²⁹ when the
// product is rounded first: every entry is fused but the last one of a row of odd length.
TEST(AxpyRowPair, FusesEveryEntryButTheLastOfAnOddRow) {
    const double s = 1.0 + std::ldexp(1.0, -30);
    const double fused = std::ldexp(1.0, -29) + std::ldexp(1.0, -60), split = std::ldexp(1.0, -29);
    for (const auto& [rows, cols] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {1, 4}, {2, 5}, {1, 1}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        RowMat ax(rows, cols), ay(rows, cols), sx(rows, cols), sy(rows, cols);
        for (std::uint64_t e = 0; e < ax.size(); ++e) {
            ax.data[e] = -1.0;
            ay.data[e] = 2.0;
            sx.data[e] = s;
            sy.data[e] = -0.5 * double(e);
        }
        axpy_row_pair(ax, ay, s, sx, sy);
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t k = 0; k < cols; ++k) {
                const bool last_of_odd = cols % 2 == 1 && k == cols - 1;
                EXPECT_EQ(ax.row(r)[k], last_of_odd ? split : fused) << "row " << r << " entry " << k;
                EXPECT_EQ(ay.row(r)[k], 2.0 - s * 0.5 * double(r * cols + k)) << "row " << r << " entry " << k;
            }
    }
}

}  // namespace
}  // namespace quandel
