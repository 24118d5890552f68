// Static condensation: the condensed block and load against an independent Schur complement, their
// structure, and what the condensation leaves in the other buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_assembler.hpp"

namespace quandel {
namespace {

using namespace kernel_testing;

const Pt kA{0.125, 0.25}, kB{0.5, 0.4375}, kC{1.3125, 0.0625};
constexpr double c0 = 1, c1 = 3, c2 = 0.5;

struct Local {
    LocalBlocks blocks;
    LocalLoads loads;
};

// A triangle of the kind with smooth non-polynomial loads, so every load entry differs.
Local raw_system(int p, bool clockwise) {
    const Elem e = clockwise ? make_elem(p, kA, kB, kC) : make_elem(p, kA, kC, kB);
    ExprField force, moment;
    {
        Arena& t = force.arena;
        const std::uint64_t x = t.new_var(), y = t.new_var();
        force.nodes = {t.sin(t.add(t.mul_f64(x, 2.0), y))};
    }
    {
        Arena& t = moment.arena;
        const std::uint64_t x = t.new_var(), y = t.new_var();
        moment.nodes = {t.exp(t.mul(x, y)), t.cos(t.sub(x, y))};
    }
    const FieldMap forces = field_map(force), moments = field_map(moment);
    LoadFields fields(forces, moments);
    Local local;
    tri_build_local(e, local.blocks, local.loads, c0, c1, c2, fields);
    return local;
}

class Condense : public ::testing::TestWithParam<std::tuple<int, bool>> {
protected:
    int p() const { return std::get<0>(GetParam()); }
    bool clockwise() const { return std::get<1>(GetParam()); }
    std::size_t ns() const { return skel_count(p()); }
    std::size_t ni() const { return inner_count(p()); }
};

// S = K_ss − K_si K_ii⁻¹ K_is and G = F_s − K_si K_ii⁻¹ F_i, formed in long double by elimination
// with pivoting from the uncondensed blocks.
TEST_P(Condense, MatchesAnIndependentSchurComplement) {
    const Local raw = raw_system(p(), clockwise());
    Local cond = raw;
    tri_condense(cond.blocks, cond.loads);

    LMat s = to_lmat(raw.blocks[0]);
    std::vector<long double> g(raw.loads[0].data.begin(), raw.loads[0].data.end());
    if (ni() > 0) {
        LMat rhs(ni(), ns() + 1);
        for (std::size_t i = 0; i < ni(); ++i) {
            for (std::size_t j = 0; j < ns(); ++j) rhs(i, j) = raw.blocks[2](i, j);
            rhs(i, ns()) = raw.loads[1](i, 0);
        }
        const LMat x = solve(to_lmat(raw.blocks[3]), rhs);
        for (std::size_t i = 0; i < ns(); ++i)
            for (std::size_t k = 0; k < ni(); ++k) {
                for (std::size_t j = 0; j < ns(); ++j) s(i, j) -= raw.blocks[1](i, k) * x(k, j);
                g[i] -= raw.blocks[1](i, k) * x(k, ns());
            }
    }
    const long double scale = to_lmat(raw.blocks[0]).max_abs();
    for (std::size_t i = 0; i < ns(); ++i) {
        for (std::size_t j = 0; j < ns(); ++j)
            ASSERT_NEAR(cond.blocks[0](i, j), s(i, j), 1e-12L * scale) << i << ", " << j;
        ASSERT_NEAR(cond.loads[0](i, 0), g[i], 1e-12L) << i;
    }
}

// The condensed form is the element form minimised over the interior: symmetric, zero on the constant
// displacement, positive definite once the value at A is pinned.
TEST_P(Condense, CondensedBlockIsSymmetricAndOnlyConstantsAreInItsKernel) {
    Local cond = raw_system(p(), clockwise());
    tri_condense(cond.blocks, cond.loads);
    const LMat s = to_lmat(cond.blocks[0]);
    const long double tol = 1e-13L * s.max_abs();
    std::vector<long double> ones(ns(), 0.0L);
    for (std::size_t j = 0; j < 3 * std::size_t(p() + 1); ++j) ones[j] = 1;
    const std::vector<long double> s1 = mat_vec(s, ones);
    for (std::size_t i = 0; i < ns(); ++i) {
        ASSERT_NEAR(s1[i], 0.0L, tol) << "row " << i;
        for (std::size_t j = 0; j < i; ++j) ASSERT_NEAR(s(i, j), s(j, i), tol) << i << ", " << j;
    }
    LMat pinned(ns() - 1, ns() - 1);
    for (std::size_t i = 1; i < ns(); ++i)
        for (std::size_t j = 1; j < ns(); ++j) pinned(i - 1, j - 1) = s(i, j);
    EXPECT_TRUE(positive_definite(pinned));
}

// With the interior solved from any skeleton vector, S u_s − G is the skeleton residual of the full system.
TEST_P(Condense, CondensedResidualIsTheSkeletonResidualWithTheInteriorSolved) {
    const Local raw = raw_system(p(), clockwise());
    Local cond = raw;
    tri_condense(cond.blocks, cond.loads);
    std::vector<long double> us(ns());
    for (std::size_t j = 0; j < ns(); ++j) us[j] = std::sin(1.0 + 0.7 * double(j));
    std::vector<long double> rhs(ni());
    for (std::size_t i = 0; i < ni(); ++i) {
        rhs[i] = raw.loads[1](i, 0);
        for (std::size_t j = 0; j < ns(); ++j) rhs[i] -= raw.blocks[2](i, j) * us[j];
    }
    const std::vector<long double> ui = ni() > 0 ? solve(to_lmat(raw.blocks[3]), rhs) : std::vector<long double>{};
    const long double scale = to_lmat(raw.blocks[0]).max_abs();
    for (std::size_t i = 0; i < ns(); ++i) {
        long double condensed = -cond.loads[0](i, 0), full = -raw.loads[0](i, 0);
        for (std::size_t j = 0; j < ns(); ++j) {
            condensed += cond.blocks[0](i, j) * us[j];
            full += raw.blocks[0](i, j) * us[j];
        }
        for (std::size_t k = 0; k < ni(); ++k) full += raw.blocks[1](i, k) * ui[k];
        ASSERT_NEAR(condensed, full, 1e-12L * scale) << "row " << i;
    }
}

// The skeleton of an exact solution (u of the kind's degree, σ = ∇u, f = 0, m = (c1 − c0)∇u) solves
// the condensed system, whatever the interior was.
TEST_P(Condense, ExactPolynomialSkeletonSolvesTheCondensedSystem) {
    const Elem e = clockwise() ? make_elem(p(), kA, kB, kC) : make_elem(p(), kA, kC, kB);
    const Poly u = random_poly(p() + 1, 17 + std::uint64_t(p()));
    const FieldMap forces = field_map(ExprField::zero(1)), moments = field_map(moment_of(u, c1 - c0));
    LoadFields fields(forces, moments);
    Local cond;
    tri_assemble(e, cond.blocks, cond.loads, c0, c1, c2, fields);
    const std::vector<double> us = exact_skeleton(u, e);
    long double scale = 0, worst = 0;
    for (std::size_t i = 0; i < ns(); ++i) {
        long double r = -cond.loads[0](i, 0);
        for (std::size_t j = 0; j < ns(); ++j) {
            r += cond.blocks[0](i, j) * us[j];
            scale = std::max(scale, std::fabs((long double)cond.blocks[0](i, j) * us[j]));
        }
        worst = std::max(worst, std::fabs(r));
    }
    EXPECT_LT(worst, 1e-12L * scale);
}

// Kind 0 has no interior and is returned as assembled; otherwise the coupling block K_si is left
// alone and nothing above the diagonal of K_ii is read or written.
TEST_P(Condense, LeavesKsiAndTheUpperTriangleOfKiiAlone) {
    const Local raw = raw_system(p(), clockwise());
    Local cond = raw;
    tri_condense(cond.blocks, cond.loads);
    EXPECT_EQ(cond.blocks[1].data, raw.blocks[1].data);
    if (ni() == 0) {
        EXPECT_EQ(cond.blocks[0].data, raw.blocks[0].data);
        EXPECT_EQ(cond.loads[0].data, raw.loads[0].data);
        for (const DenseMat* m : {&cond.blocks[1], &cond.blocks[2], &cond.blocks[3], &cond.loads[1]})
            EXPECT_TRUE(m->data.empty());
        return;
    }
    Local garbled = raw;
    for (std::size_t i = 0; i < ni(); ++i)
        for (std::size_t j = i + 1; j < ni(); ++j) garbled.blocks[3](i, j) = 1e300 * double(j - i);
    const DenseMat upper = garbled.blocks[3];
    tri_condense(garbled.blocks, garbled.loads);
    for (std::size_t i = 0; i < ni(); ++i)
        for (std::size_t j = i + 1; j < ni(); ++j) EXPECT_EQ(garbled.blocks[3](i, j), upper(i, j));
    EXPECT_EQ(garbled.blocks[0].data, cond.blocks[0].data);
    EXPECT_EQ(garbled.loads[0].data, cond.loads[0].data);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, Condense, ::testing::Combine(::testing::Range(0, 10), ::testing::Bool()),
                         [](const auto& info) {
                             return "kind" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_clockwise" : "_counterclockwise");
                         });

// With c0 > c1 the interior block is indefinite from kind 2 on: the factorisation meets a pivot that
// is not positive and the condensed system fills with NaNs or infinities, silently.
TEST(CondenseBreakdown, IndefiniteInteriorGivesNonFiniteValuesWithoutAFailure) {
    for (int p = 2; p <= 9; ++p) {
        const Elem e = make_elem(p, kA, kB, kC);
        const FieldMap forces = field_map(ExprField::zero(1)), moments = field_map(ExprField::zero(2));
        LoadFields fields(forces, moments);
        LocalBlocks blocks;
        LocalLoads loads;
        EXPECT_NO_THROW(tri_assemble(e, blocks, loads, 2, 1, 1, fields));
        bool non_finite = false;
        for (double v : blocks[0].data) non_finite |= !std::isfinite(v);
        EXPECT_TRUE(non_finite) << "kind " << p;
    }
}

// Collinear corners give d = 0, which nothing tests: 1/d is infinite, so the mapped gradients and
// flux vectors are not finite, and neither are the condensed block, the moment loads and the
// recovered interior values; neither call reports anything.
TEST(CondenseBreakdown, ZeroAreaTriangleGivesNonFiniteValuesWithoutAFailure) {
    const auto all_finite = [](const DenseMat& m) {
        for (double v : m.data)
            if (!std::isfinite(v)) return false;
        return true;
    };
    for (int p = 0; p <= 9; ++p) {
        SCOPED_TRACE("kind " + std::to_string(p));
        Elem e = make_elem(p, {0.25, 0.5}, {1.25, 1.0}, {2.25, 1.5});
        const FieldMap forces = field_map(constant_field({1})), moments = field_map(constant_field({1, -1}));
        LoadFields fields(forces, moments);
        LocalBlocks blocks;
        LocalLoads loads;
        EXPECT_NO_THROW(tri_assemble(e, blocks, loads, c0, c1, c2, fields));
        EXPECT_FALSE(all_finite(blocks[0]));
        EXPECT_FALSE(all_finite(loads[0]));
        if (p == 0) continue;  // no interior to recover
        const std::vector<double> prescribed = prescribe_skeleton(e, std::vector<double>(skel_count(p), 1.0));
        EXPECT_NO_THROW(tri_set_vals(e, {}, prescribed, c0, c1, c2, fields));
        ASSERT_EQ(e.inner_vals.rows, inner_count(p));
        for (double v : e.inner_vals.data) EXPECT_FALSE(std::isfinite(v));
    }
}

}  // namespace
}  // namespace quandel
