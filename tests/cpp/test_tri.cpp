// The local system of one triangle: layout, a hand-derived kind-0 matrix, the structure every kind's
// matrix must have (symmetry, kernel, coupling signs, definiteness), loads and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "dense_assembler.hpp"

namespace quandel {
namespace {

using namespace kernel_testing;

struct Consts {
    double c0, c1, c2;
};

struct Local {
    LocalBlocks blocks;
    LocalLoads loads;
};

Local build(const Elem& e, Consts c, const FieldMap& forces = field_map(ExprField::zero(1)),
            const FieldMap& moments = field_map(ExprField::zero(2))) {
    Local local;
    LoadFields fields(forces, moments);
    tri_build_local(e, local.blocks, local.loads, c.c0, c.c1, c.c2, fields);
    return local;
}

FullSystem full_matrix(int p, const Elem& e, Consts c) {
    const Local local = build(e, c);
    return full_system(p, local.blocks, local.loads);
}

// A generic obtuse triangle (obtuse at B) with dyadic corners, as listed clockwise (d > 0) and
// counter-clockwise (d < 0).
const Pt kA{0.125, 0.25}, kB{0.5, 0.4375}, kC{1.3125, 0.0625};
Elem generic(int p, bool clockwise) { return clockwise ? make_elem(p, kA, kB, kC) : make_elem(p, kA, kC, kB); }

// Whether full slot i (skeleton first, then interior) belongs to a flux function.
bool is_flux(int p, std::size_t i) {
    const std::size_t ns = skel_count(p);
    return i < ns ? i >= 3 * std::size_t(p + 1) : i - ns >= inner_disp_count(p);
}

// ---- Layout ----------------------------------------------------------------------------------------

TEST(TriLayout, LocalIndicesCoverSkeletonAndInteriorOnceAndBuffersTakeTheirShapes) {
    for (int p = 0; p <= 9; ++p) {
        SCOPED_TRACE("kind " + std::to_string(p));
        std::vector<std::int32_t> locals;
        with_kind(p, [&](auto kind) {
            constexpr int P = kind();
            constexpr std::size_t N = TRI_RULE_POINTS[P];
            const ElemMap g = InvJacT::from_corners(0, 0, 0, 1, 1, 0);
            DispBasisIter<N> disp(tri_rule<N>, P, g.map);
            while (const auto v = disp.next()) locals.push_back(v->local);
            FluxBasisIter<N> flux(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map);
            while (const auto s = flux.next()) locals.push_back(s->local);
        });
        std::sort(locals.begin(), locals.end());
        std::vector<std::int32_t> expected(skel_count(p) + inner_count(p));
        std::iota(expected.begin(), expected.end(), -std::int32_t(inner_count(p)));
        EXPECT_EQ(locals, expected);

        const Local local = build(generic(p, true), {1, 2, 1});
        const std::size_t ns = skel_count(p), ni = inner_count(p);
        const std::size_t shapes[6][2] = {{ns, ns}, {ns, ni}, {ni, ns}, {ni, ni}, {ns, 1}, {ni, 1}};
        const DenseMat* buffers[6] = {&local.blocks[0], &local.blocks[1], &local.blocks[2],
                                      &local.blocks[3], &local.loads[0],  &local.loads[1]};
        for (std::size_t b = 0; b < 6; ++b) {
            EXPECT_EQ(buffers[b]->rows, shapes[b][0]) << "buffer " << b;
            EXPECT_EQ(buffers[b]->cols, shapes[b][1]) << "buffer " << b;
            EXPECT_EQ(buffers[b]->data.size(), shapes[b][0] * shapes[b][1]) << "buffer " << b;
        }
    }
}

// ---- The kind-0 triangle A = (0, 0), B = (0, 1), C = (1, 0): d = 1 and the identity map -------------

// Order A, B, C, w_AB, w_AC, w_BC with λA = 1 − x − y, λB = y, λC = x and w_AB = (y, 1 − x),
// w_AC = (1 − y, x), w_BC = (y, −x).
struct MatrixPart {
    const char* name;
    Consts c;
    double k[6][6];
};

const MatrixPart kKindZeroParts[] = {
    {"c0: (∇u, ∇v) − (σ, ∇v) − (∇u, τ)",
     {1, 0, 0},
     {{1, -0.5, -0.5, 0.5, 0.5, 0},
      {-0.5, 0.5, 0, -1. / 3, -1. / 6, 1. / 6},
      {-0.5, 0, 0.5, -1. / 6, -1. / 3, -1. / 6},
      {0.5, -1. / 3, -1. / 6, 0, 0, 0},
      {0.5, -1. / 6, -1. / 3, 0, 0, 0},
      {0, 1. / 6, -1. / 6, 0, 0, 0}}},
    {"c1: (σ, τ)",
     {0, 1, 0},
     {{0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 1. / 3, 1. / 6, 0},
      {0, 0, 0, 1. / 6, 1. / 3, 0},
      {0, 0, 0, 0, 0, 1. / 6}}},
    {"c2: (rot σ, rot τ) with the rots −2, 2, −2",
     {0, 0, 1},
     {{0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0},
      {0, 0, 0, 2, -2, 2},
      {0, 0, 0, -2, 2, -2},
      {0, 0, 0, 2, -2, 2}}},
};

TEST(TriKindZero, MatrixPartsMatchHandDerivedIntegrals) {
    const Elem e = make_elem(0, {0, 0}, {0, 1}, {1, 0});
    for (const MatrixPart& part : kKindZeroParts) {
        SCOPED_TRACE(part.name);
        const Local local = build(e, part.c);
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) EXPECT_NEAR(local.blocks[0](i, j), part.k[i][j], 1e-14) << i << ", " << j;
    }
}

struct LoadCase {
    const char* name;
    std::vector<double> force;
    std::vector<double> moment;
    double load[6];
};

TEST(TriKindZero, LoadsMatchHandDerivedIntegrals) {
    const LoadCase cases[] = {
        {"f = 1", {1}, {0, 0}, {1. / 6, 1. / 6, 1. / 6, 0, 0, 0}},
        {"m = (1, 0)", {0}, {1, 0}, {0, 0, 0, 1. / 6, 1. / 3, 1. / 6}},
        {"m = (0, 1)", {0}, {0, 1}, {0, 0, 0, 1. / 3, 1. / 6, -1. / 6}},
        {"f = 3, m = (2, -1)", {3}, {2, -1}, {0.5, 0.5, 0.5, 0, 0.5, 0.5}},
    };
    const Elem e = make_elem(0, {0, 0}, {0, 1}, {1, 0});
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Local local =
            build(e, {1, 2, 3}, field_map(constant_field(c.force)), field_map(constant_field(c.moment)));
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(local.loads[0](i, 0), c.load[i], 1e-14) << i;
    }
}

// ---- Structure of every kind, on a generic triangle of either orientation ---------------------------

class TriStructure : public ::testing::TestWithParam<std::tuple<int, bool>> {
protected:
    int p() const { return std::get<0>(GetParam()); }
    Elem elem() const { return generic(p(), std::get<1>(GetParam())); }
    std::size_t size() const { return skel_count(p()) + inner_count(p()); }
};

TEST_P(TriStructure, BlocksAreSymmetricAndCouplingsTransposed) {
    const FullSystem full = full_matrix(p(), elem(), {1.5, 2.5, 0.7});
    const long double tol = 1e-14L * full.k.max_abs();
    for (std::size_t i = 0; i < size(); ++i)
        for (std::size_t j = 0; j < i; ++j) ASSERT_NEAR(full.k(i, j), full.k(j, i), tol) << i << ", " << j;
}

TEST_P(TriStructure, ConstantDisplacementIsInTheKernel) {
    std::vector<long double> ones(size());
    for (std::size_t i = 0; i < size(); ++i) ones[i] = is_flux(p(), i) ? 0.0L : 1.0L;
    for (const Consts c : {Consts{1, 1, 1}, Consts{1.5, 2.5, 0.7}, Consts{-0.3, 4, 2}}) {
        const FullSystem full = full_matrix(p(), elem(), c);
        const std::vector<long double> k1 = mat_vec(full.k, ones);
        for (std::size_t i = 0; i < size(); ++i)
            ASSERT_NEAR(k1[i], 0.0L, 1e-13L * full.k.max_abs()) << "row " << i;
    }
}

// An inner displacement function b with the flux function ∇b: with σ = ∇u the c0 terms cancel, so
// the displacement rows of K (b, ∇b) vanish for any constants, and every row vanishes when c1 = c0.
TEST_P(TriStructure, GradientPairsCancelTheCouplingTerms) {
    const int q = p();
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    for (int e = 0; e < 3; ++e)
        for (int k = 0; k < q; ++k) pairs.push_back({3 + q * e + k, 3 * (q + 1) + (q + 1) * e + k + 1});
    for (int i = 0; i < q * (q - 1) / 2; ++i) pairs.push_back({-(1 + i), -(q * q + q + 1 + i)});
    for (const Consts c : {Consts{1.5, 2.5, 0.7}, Consts{2, 2, 3}}) {
        const FullSystem full = full_matrix(q, elem(), c);
        const long double tol = 1e-13L * full.k.max_abs();
        for (const auto& [disp, grad] : pairs) {
            std::vector<long double> w(size(), 0.0L);
            w[full_slot(q, disp)] = 1;
            w[full_slot(q, grad)] = 1;
            const std::vector<long double> kw = mat_vec(full.k, w);
            bool left_on_flux_rows = false;
            for (std::size_t i = 0; i < size(); ++i) {
                if (!is_flux(q, i) || c.c1 == c.c0) {
                    ASSERT_NEAR(kw[i], 0.0L, tol) << "pair " << disp << ", " << grad << ", row " << i;
                } else {
                    left_on_flux_rows |= std::fabs(kw[i]) > tol;
                }
            }
            // (c1 − c0)(∇b, τ) is left on the flux rows.
            if (c.c1 != c.c0) {
                EXPECT_TRUE(left_on_flux_rows);
            }
        }
    }
}

// For c1 > c0 > 0 the form c0 |∇u − σ|² + (c1 − c0) |σ|² + c2 |rot σ|² vanishes only for constant u
// and σ = 0: K_ii is positive definite, and K is positive definite once the value at A is pinned.
TEST_P(TriStructure, InteriorBlockIsPositiveDefiniteAndOnlyConstantsAreInTheKernel) {
    for (const Consts c : {Consts{1, 3, 0.5}, Consts{0.4, 0.5, 0}}) {
        const Local local = build(elem(), c);
        if (inner_count(p()) > 0) {
            EXPECT_TRUE(positive_definite(to_lmat(local.blocks[3])));
        }
        const FullSystem full = full_system(p(), local.blocks, local.loads);
        LMat pinned(size() - 1, size() - 1);
        for (std::size_t i = 1; i < size(); ++i)
            for (std::size_t j = 1; j < size(); ++j) pinned(i - 1, j - 1) = full.k(i, j);
        EXPECT_TRUE(positive_definite(pinned));
    }
}

// Moving the triangle by a dyadic offset changes no coordinate difference, so nothing changes; scaling
// it by s keeps the c0 and c1 parts, divides the c2 part by s², and scales the force load by s² and
// the moment load by s.
TEST_P(TriStructure, TranslationChangesNothingAndScalingFollowsTheDimensions) {
    const Elem e = elem();
    const FieldMap forces = field_map(constant_field({1.25})), moments = field_map(constant_field({-0.5, 2}));
    auto moved = [&](double shift, double s) {
        Elem m = e;
        for (double* x : {&m.x0, &m.y0, &m.x1, &m.y1, &m.x2, &m.y2}) *x = *x * s + shift;
        return m;
    };
    for (const Consts c : {Consts{1, 0, 0}, Consts{0, 1, 0}, Consts{0, 0, 1}}) {
        const Local base = build(e, c, forces, moments);
        const Local shifted = build(moved(8.0, 1.0), c, forces, moments);
        for (int b = 0; b < 4; ++b) EXPECT_EQ(shifted.blocks[b].data, base.blocks[b].data);
        for (int b = 0; b < 2; ++b) EXPECT_EQ(shifted.loads[b].data, base.loads[b].data);

        constexpr double s = 3.0;
        const Local scaled = build(moved(0.0, s), c, forces, moments);
        const double factor = c.c2 == 1 ? 1 / (s * s) : 1;
        const double tol = 1e-13 * double(to_lmat(base.blocks[0]).max_abs());
        for (int b = 0; b < 4; ++b)
            for (std::size_t i = 0; i < base.blocks[b].data.size(); ++i)
                ASSERT_NEAR(scaled.blocks[b].data[i], factor * base.blocks[b].data[i], tol) << "block " << b;
        for (int b = 0; b < 2; ++b)
            for (std::size_t i = 0; i < base.loads[b].data.size(); ++i) {
                const double load_factor = is_flux(p(), b == 0 ? i : skel_count(p()) + i) ? s : s * s;
                ASSERT_NEAR(scaled.loads[b].data[i], load_factor * base.loads[b].data[i], 1e-13) << "load " << b;
            }
    }
}

// The displacement functions sum to 1 and the Whitney functions reproduce constant vectors
// (m = Σ_e m·(Q − P) w_PQ), so the loads of a linear force and a constant moment sum to closed forms.
TEST_P(TriStructure, LoadsIntegrateTheFieldsExactly) {
    const Elem e = elem();
    ExprField force;
    {
        Arena& t = force.arena;
        const std::uint64_t x = t.new_var(), y = t.new_var();
        force.nodes = {t.add_f64(t.sub(t.mul_f64(x, 2.0), y), 1.0)};  // f = 1 + 2x − y
    }
    const double mx = 0.75, my = -1.25;
    const Local local = build(e, {1, 2, 1}, field_map(force), field_map(constant_field({mx, my})));
    const FullSystem full = full_system(p(), local.blocks, local.loads);

    const auto [a, b, c] = corners(e);
    const double area = std::fabs((c[0] - a[0]) * (b[1] - a[1]) - (b[0] - a[0]) * (c[1] - a[1])) / 2;
    const double cx = (a[0] + b[0] + c[0]) / 3, cy = (a[1] + b[1] + c[1]) / 3;
    long double force_sum = 0;
    for (std::size_t i = 0; i < size(); ++i)
        if (!is_flux(p(), i)) force_sum += full.f[i];
    EXPECT_NEAR(force_sum, area * (1 + 2 * cx - cy), 1e-14);

    const std::array<std::array<Pt, 2>, 3> edges = {{{a, b}, {a, c}, {b, c}}};
    long double moment_sum = 0;
    for (int ed = 0; ed < 3; ++ed) {
        const Pt& from = edges[ed][0];
        const Pt& to = edges[ed][1];
        moment_sum += (mx * (to[0] - from[0]) + my * (to[1] - from[1])) * full.f[3 * (p() + 1) + (p() + 1) * ed];
    }
    EXPECT_NEAR(moment_sum, area * (mx * mx + my * my), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, TriStructure, ::testing::Combine(::testing::Range(0, 10), ::testing::Bool()),
                         [](const auto& info) {
                             return "kind" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_clockwise" : "_counterclockwise");
                         });

// ---- The element matrix against an entry-by-entry integral ------------------------------------------

// One basis function at the rule points of the physical triangle: its local index, whether it is a flux
// function, its vector part (a displacement gradient or a flux vector) and its scalar (a displacement
// value or a flux rot).
template <std::size_t N>
struct PhysicalFunction {
    std::int32_t local;
    bool flux;
    std::array<double, N> x, y, scalar;
};

// The local system summed entry by entry in long double from the basis iterators run on the physical
// triangle (gradients and vectors mapped by the iterators, rots times 1/d): the form as written, with
// no reference tables and no fixed summation order. f and m are constant.
template <int P>
FullSystem entrywise_system(const Elem& e, Consts c, double f, std::array<double, 2> m) {
    constexpr std::size_t N = TRI_RULE_POINTS[P];
    const ElemMap g = element_map(e);
    std::vector<PhysicalFunction<N>> fns;
    for (DispBasisIter<N> it(tri_rule<N>, P, g.map); const auto v = it.next();)
        fns.push_back({v->local, false, v->gx, v->gy, v->value});
    for (FluxBasisIter<N> it(P, 3 * (P + 1), -(1 + P * (P - 1) / 2), g.inv_det, g.map); const auto s = it.next();)
        fns.push_back({s->local, true, s->vx, s->vy, s->rot});
    const std::size_t n = fns.size();
    FullSystem full{LMat(n, n), std::vector<long double>(n)};
    const std::array<double, N>& w = tri_rule<N>.w;
    const long double det = g.abs_det;
    for (const auto& r : fns) {
        const std::size_t i = full_slot(P, r.local);
        long double load = 0;
        for (std::size_t k = 0; k < N; ++k)
            load += w[k] * (r.flux ? (long double)m[0] * r.x[k] + (long double)m[1] * r.y[k] : f * (long double)r.scalar[k]);
        full.f[i] = det * load;
        for (const auto& col : fns) {
            long double vec = 0, rot = 0;
            for (std::size_t k = 0; k < N; ++k) {
                vec += w[k] * ((long double)r.x[k] * col.x[k] + (long double)r.y[k] * col.y[k]);
                rot += w[k] * (long double)r.scalar[k] * col.scalar[k];
            }
            const long double entry = r.flux && col.flux ? c.c1 * vec + c.c2 * rot : r.flux != col.flux ? -c.c0 * vec : c.c0 * vec;
            full.k(i, full_slot(P, col.local)) = det * entry;
        }
    }
    return full;
}

// Skewed, reversed, needle-thin and tiny triangles: every sign of d, every shape of J⁻ᵀ, and a c2 part
// that dominates.
const std::array<Pt, 3> kShapes[] = {
    {Pt{0.1, 0.2}, Pt{0.5, 0.45}, Pt{1.3, 0.1}},
    {Pt{0.1, 0.2}, Pt{1.3, 0.1}, Pt{0.5, 0.45}},
    {Pt{0.0, 0.0}, Pt{1.0, 0.01}, Pt{0.3, -0.02}},
    {Pt{-0.31, 0.77}, Pt{-0.297, 0.7813}, Pt{-0.3005, 0.7591}},
};

TEST(TriEntrywise, EveryKindMatchesTheFormSummedEntryByEntry) {
    const Consts c{1.3, 2.9, 0.7};
    const double f = 1.25;
    const std::array<double, 2> m = {-0.5, 2.0};
    for (int p = 0; p <= 9; ++p)
        for (const auto& [a, b, cc] : kShapes) {
            SCOPED_TRACE("kind " + std::to_string(p) + ", A = (" + std::to_string(a[0]) + ", " + std::to_string(a[1]) +
                         "), B = (" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ")");
            const Elem e = make_elem(p, a, b, cc);
            const Local local = build(e, c, field_map(constant_field({f})), field_map(constant_field({m[0], m[1]})));
            const FullSystem got = full_system(p, local.blocks, local.loads);
            FullSystem want{LMat(0, 0), {}};
            with_kind(p, [&](auto kind) { want = entrywise_system<kind()>(e, c, f, m); });
            const long double k_tol = 1e-13L * want.k.max_abs();
            for (std::size_t i = 0; i < want.k.rows; ++i)
                for (std::size_t j = 0; j < want.k.cols; ++j)
                    ASSERT_NEAR(got.k(i, j), want.k(i, j), k_tol) << i << ", " << j;
            long double f_max = 0;
            for (long double v : want.f) f_max = std::max(f_max, std::fabs(v));
            for (std::size_t i = 0; i < want.f.size(); ++i) ASSERT_NEAR(got.f[i], want.f[i], 1e-13L * f_max) << i;
        }
}

// ---- Constants, loads and their output ids ---------------------------------------------------------

TEST(TriLoads, ZeroConstantsSilenceTheirTerms) {
    const int p = 3;
    const Elem e = generic(p, false);
    const std::size_t n = skel_count(p) + inner_count(p);
    const FullSystem no_c0 = full_matrix(p, e, {0, 2, 1});
    const FullSystem no_c1_c2 = full_matrix(p, e, {2, 0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        // The term that is left keeps the diagonal.
        EXPECT_NE((is_flux(p, i) ? no_c0 : no_c1_c2).k(i, i), 0.0L) << i;
        for (std::size_t j = 0; j < n; ++j) {
            const bool flux_flux = is_flux(p, i) && is_flux(p, j);
            EXPECT_EQ((flux_flux ? no_c1_c2 : no_c0).k(i, j), 0.0L) << i << ", " << j;
        }
    }
}

TEST(TriLoads, DefaultFieldsGiveZeroLoads) {
    const Local local = build(generic(4, true), {1, 2, 1});
    for (const DenseMat& load : local.loads)
        for (double v : load.data) EXPECT_EQ(v, 0.0);
}

// The force uses its first output only; the moment pairs its outputs with x and y while both last.
// An id behind the ones used is never tested, even one beyond the tape.
TEST(TriLoads, OutputIdsArePairedInOrderAndTheRestIgnored) {
    const Elem e = generic(2, true);
    const ExprField force = constant_field({1.5, 7}), moment = constant_field({0.5, -2, 0});
    auto loads_with = [&](std::vector<std::uint64_t> force_ids, std::vector<std::uint64_t> moment_ids) {
        ExprField f = force, m = moment;
        f.nodes = std::move(force_ids);
        m.nodes = std::move(moment_ids);
        const Local local = build(e, {1, 2, 1}, field_map(f), field_map(m));
        std::vector<double> all = local.loads[0].data;
        all.insert(all.end(), local.loads[1].data.begin(), local.loads[1].data.end());
        return all;
    };
    // Force nodes 2, 3 hold 1.5, 7; moment nodes 2, 3, 4 hold 0.5, -2, 0.
    EXPECT_EQ(loads_with({2, 99}, {2, 3}), loads_with({2}, {2, 3}));
    EXPECT_EQ(loads_with({2}, {2, 3, 99}), loads_with({2}, {2, 3}));
    EXPECT_EQ(loads_with({2}, {2}), loads_with({2}, {2, 4}));
    EXPECT_EQ(loads_with({2}, {}), loads_with({2}, {4, 4}));
    EXPECT_NE(loads_with({3}, {2, 3}), loads_with({2}, {2, 3}));
    EXPECT_NE(loads_with({2}, {3, 2}), loads_with({2}, {2, 3}));
}

// ---- Failures --------------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::int32_t force_group, moment_group;
    std::vector<std::uint64_t> force_ids, moment_ids;
    std::size_t force_nodes;  // 1 leaves the force tape with x only
    std::string text;
};

const FailureCase kFailures[] = {
    {"force group unbound", 5, 0, {2}, {2, 2}, 3, "undefined group!"},
    {"moment group unbound", 0, 5, {2}, {2, 2}, 3, "undefined group!"},
    {"both unbound", 5, 5, {2}, {2, 2}, 3, "undefined group!"},
    {"moment group unbound, force id beyond the tape", 0, 5, {9}, {2, 2}, 3, "undefined group!"},
    {"force without ids", 0, 0, {}, {2, 2}, 3, "index out of bounds: the len is 0 but the index is 0"},
    {"force id beyond the tape", 0, 0, {9}, {2, 2}, 3, "index out of bounds: the len is 3 but the index is 9"},
    {"first moment id beyond the tape", 0, 0, {2}, {7, 2}, 3, "index out of bounds: the len is 3 but the index is 7"},
    {"second moment id beyond the tape", 0, 0, {2}, {2, 3}, 3, "index out of bounds: the len is 3 but the index is 3"},
    {"force tape without y", 0, 0, {0}, {2, 2}, 1, "index out of bounds: the len is 1 but the index is 1"},
};

FieldMap field_with(std::size_t nodes, std::vector<std::uint64_t> ids) {
    ExprField field;
    field.arena.new_var();
    if (nodes > 1) field.arena.new_var();
    if (nodes > 2) field.arena.new_cst(0.0);
    field.nodes = std::move(ids);
    return field_map(std::move(field));
}

TEST(TriFailures, AssemblyAndRecoveryStopWithTheConditionAndRecoveryKeepsTheElement) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        Elem e = generic(1, true);
        e.force_group = c.force_group;
        e.moment_group = c.moment_group;
        const FieldMap forces = field_with(c.force_nodes, c.force_ids);
        const FieldMap moments = field_with(3, c.moment_ids);
        LoadFields fields(forces, moments);
        LocalBlocks blocks;
        LocalLoads loads;
        expect_fatal([&] { tri_assemble(e, blocks, loads, 1, 2, 1, fields); }, c.text);

        const std::vector<double> prescribed = prescribe_skeleton(e, std::vector<double>(skel_count(1), 1.0));
        e.skel_vals = DenseMat(1, 1);
        e.inner_vals = DenseMat(2, 2);
        LoadFields fields2(forces, moments);
        expect_fatal([&] { tri_set_vals(e, {}, prescribed, 1, 2, 1, fields2); }, c.text);
        EXPECT_EQ(e.skel_vals.rows, 1u);
        EXPECT_EQ(e.inner_vals.rows, 2u);
    }
}

// ---- Buffer reuse ----------------------------------------------------------------------------------

TEST(TriBuffers, EveryElementStartsFromZeroedBuffersOfItsOwnShape) {
    const FieldMap forces = field_map(constant_field({2})), moments = field_map(constant_field({1, -1}));
    for (const auto& [first, second] : {std::pair{9, 0}, std::pair{0, 9}, std::pair{4, 5}, std::pair{3, 3}}) {
        SCOPED_TRACE("kind " + std::to_string(first) + " then kind " + std::to_string(second));
        Local reused, fresh;
        LoadFields reused_fields(forces, moments), fresh_fields(forces, moments);
        tri_assemble(generic(first, true), reused.blocks, reused.loads, 1, 3, 0.5, reused_fields);
        tri_assemble(generic(second, false), reused.blocks, reused.loads, 1, 3, 0.5, reused_fields);
        tri_assemble(generic(second, false), fresh.blocks, fresh.loads, 1, 3, 0.5, fresh_fields);
        for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(reused.blocks[b].rows, fresh.blocks[b].rows);
            EXPECT_EQ(reused.blocks[b].cols, fresh.blocks[b].cols);
            EXPECT_EQ(reused.blocks[b].data, fresh.blocks[b].data) << "block " << b;
        }
        for (int b = 0; b < 2; ++b) EXPECT_EQ(reused.loads[b].data, fresh.loads[b].data) << "load " << b;
    }
}

}  // namespace
}  // namespace quandel
