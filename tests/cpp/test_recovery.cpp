// Interior recovery: exact reproduction of polynomial solutions, agreement with the assembled
// interior rows, the gather of skeleton values and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_assembler.hpp"

namespace quandel {
namespace {

using namespace kernel_testing;

// All six coordinates are exact binary fractions, so the corners themselves carry no rounding.
const Pt kA{0.125, 0.25}, kB{0.5, 0.4375}, kC{1.3125, 0.0625};
// These coefficients are passed unchanged to every assembly and recovery call; the polynomial test
// builds its moment with c1 − c0.
constexpr double c0 = 1, c1 = 3, c2 = 0.5;

// (A, B, C) has negative signed area, (0.375·(−0.1875) − 0.1875·1.1875)/2 < 0, so it is clockwise;
// swapping B and C gives the counterclockwise order.
Elem triangle(int p, bool clockwise) { return clockwise ? make_elem(p, kA, kB, kC) : make_elem(p, kA, kC, kB); }

// Smooth non-polynomial loads: f = sin(2x + y), m = (exp(xy), cos(x − y)).
FieldMap smooth_forces() {
    ExprField force;
    Arena& t = force.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    // A single scalar expression in the two variables x and y.
    force.nodes = {t.sin(t.add(t.mul_f64(x, 2.0), y))};
    return field_map(force);
}
FieldMap smooth_moments() {
    ExprField moment;
    Arena& t = moment.arena;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    moment.nodes = {t.exp(t.mul(x, y)), t.cos(t.sub(x, y))};
    // The moment field has two components, one per column.
    moment.cols = 2;
    return field_map(moment);
}

// The parameter is (kind, clockwise).
class Recovery : public ::testing::TestWithParam<std::tuple<int, bool>> {
protected:
    int p() const { return std::get<0>(GetParam()); }
    Elem elem() const { return triangle(p(), std::get<1>(GetParam())); }
    std::size_t ns() const { return skel_count(p()); }
    std::size_t ni() const { return inner_count(p()); }

    // The element's local system, condensed or not, and its recovery from the skeleton values `skel`,
    // both with the smooth loads.
    struct Recovered {
        Elem elem;
        LocalBlocks blocks;
        LocalLoads loads;
    };
    // The skeleton values reach tri_set_vals only through prescribe_skeleton, and the solution
    // vector passed to it is empty.
    Recovered recover(const std::vector<double>& skel, bool condensed) const {
        Recovered r{elem(), {}, {}};
        const FieldMap forces = smooth_forces(), moments = smooth_moments();
        LoadFields fields(forces, moments);
        (condensed ? tri_assemble : tri_build_local)(r.elem, r.blocks, r.loads, c0, c1, c2, fields);
        const std::vector<double> prescribed = prescribe_skeleton(r.elem, skel);
        tri_set_vals(r.elem, {}, prescribed, c0, c1, c2, fields);
        return r;
    }
};

// u of the kind's full degree, σ = ∇u, f = 0 and m = (c1 − c0)∇u solve the element's equations, so
// from the exact skeleton the recovery must return the exact interior.
TEST_P(Recovery, ReproducesAPolynomialSolutionFromItsSkeleton) {
    // A random polynomial of degree p + 1, with a seed that depends on the kind.
    const Poly u = random_poly(p() + 1, 101 + std::uint64_t(p()));
    Elem e = elem();
    const std::vector<double> skel = exact_skeleton(u, e);
    const std::vector<double> prescribed = prescribe_skeleton(e, skel);
    const FieldMap forces = field_map(ExprField::zero(1)), moments = field_map(moment_of(u, c1 - c0));
    LoadFields fields(forces, moments);
    tri_set_vals(e, {}, prescribed, c0, c1, c2, fields);

    ASSERT_EQ(e.skel_vals.rows, ns());
    ASSERT_EQ(e.skel_vals.cols, 1u);
    ASSERT_EQ(e.inner_vals.rows, ni());
    ASSERT_EQ(e.inner_vals.cols, 1u);
    // The gathered skeleton must equal the input bit for bit.
    EXPECT_EQ(e.skel_vals.data, skel);
    const std::vector<double> inner_disp = exact_inner_disp(u, e);
    // The interior tolerance is relative to the largest skeleton value.
    double scale = 0;
    for (double v : skel) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < inner_disp.size(); ++i)
        EXPECT_NEAR(e.inner_vals(i, 0), inner_disp[i], 1e-11 * scale) << "interior displacement " << i;
    EXPECT_LT(field_error(p(), u, e), 1e-12);
}

// Recovery builds the interior rows with the routine that assembly uses: with a zero skeleton it solves
// K_ii x = F_i with the same factor and load, to the bit.
TEST_P(Recovery, InteriorRowsAreTheAssembledOnesBitForBit) {
    const Recovered r = recover(std::vector<double>(ns(), 0.0), true);
    // After tri_assemble, loads[1] must hold exactly the values recovered from a zero skeleton.
    EXPECT_EQ(r.elem.inner_vals.data, r.loads[1].data);
}

// For any skeleton values the recovered interior satisfies K_is u_s + K_ii x = F_i.
TEST_P(Recovery, RecoveredInteriorSolvesTheInteriorRows) {
    std::vector<double> skel(ns());
    // Arbitrary nonzero skeleton values with no polynomial behind them.
    for (std::size_t j = 0; j < ns(); ++j) skel[j] = std::cos(0.3 + 1.1 * double(j));
    // Uncondensed blocks, so blocks[2] and blocks[3] are the raw K_is and K_ii.
    const Recovered r = recover(skel, false);
    const long double scale = to_lmat(r.blocks[3]).max_abs();
    for (std::size_t i = 0; i < ni(); ++i) {
        // The residual is accumulated in long double and measured against the largest entry of
        // K_ii.
        long double res = -r.loads[1](i, 0);
        for (std::size_t j = 0; j < ns(); ++j) res += r.blocks[2](i, j) * skel[j];
        for (std::size_t k = 0; k < ni(); ++k) res += r.blocks[3](i, k) * r.elem.inner_vals(k, 0);
        EXPECT_NEAR(res, 0.0L, 1e-12L * scale) << "interior row " << i;
    }
}

// 10 kinds × 2 orientations give 20 instances, named for example kind3_clockwise.
INSTANTIATE_TEST_SUITE_P(AllKinds, Recovery, ::testing::Combine(::testing::Range(0, 10), ::testing::Bool()),
                         [](const auto& info) {
                             return "kind" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_clockwise" : "_counterclockwise");
                         });

// ---- Kinds with little or no interior --------------------------------------------------------------

TEST(RecoveryKinds, KindZeroOnlyGathersAndLooksUpNoGroup) {
    Elem e = triangle(0, true);
    // Neither group exists in the empty maps below, so any lookup would find nothing.
    e.force_group = 7;
    e.moment_group = 8;
    const std::vector<double> skel = {1, 2, 3, 4, 5, 6};
    const std::vector<double> prescribed = prescribe_skeleton(e, skel);
    const FieldMap none;
    LoadFields fields(none, none);
    tri_set_vals(e, {}, prescribed, c0, c1, c2, fields);
    EXPECT_EQ(e.skel_vals.rows, 6u);
    EXPECT_EQ(e.skel_vals.data, skel);
    // Kind 0 has no interior: zero rows, but still one column.
    EXPECT_EQ(e.inner_vals.rows, 0u);
    EXPECT_EQ(e.inner_vals.cols, 1u);
    EXPECT_TRUE(e.inner_vals.data.empty());
}

// Kind 1 has no interior displacement function, so the force is evaluated but never weighs in.
TEST(RecoveryKinds, KindOneInteriorDoesNotDependOnTheForce) {
    // Kind 1 has 12 skeleton numbers.
    std::vector<double> skel(12);
    for (std::size_t j = 0; j < skel.size(); ++j) skel[j] = 0.25 * double(j) - 1;
    auto recover = [&](const FieldMap& forces) {
        Elem e = triangle(1, false);
        const std::vector<double> prescribed = prescribe_skeleton(e, skel);
        const FieldMap moments = smooth_moments();
        LoadFields fields(forces, moments);
        tri_set_vals(e, {}, prescribed, c0, c1, c2, fields);
        return e.inner_vals.data;
    };
    // A smooth force and a constant −40 force must yield identical interior bits.
    EXPECT_EQ(recover(smooth_forces()), recover(field_map(constant_field({-40}))));
    EXPECT_EQ(recover(smooth_forces()).size(), 2u);
}

// ---- The gather ------------------------------------------------------------------------------------

// Runs mixing free and constrained numbers, merged or not, read solution[d] and prescribed[−d].
TEST(RecoveryGather, FreeNumbersReadTheSolutionAndConstrainedOnesThePrescribedValues) {
    Elem e = triangle(1, true);
    e.dofs = DofRuns{};
    // A negative start d reads prescribed[−d] and counts down, a non-negative one reads
    // solution[d] and counts up. So {−1, 2} gives −1, −2; {0, 1} gives 10; {−4, 2} gives −4, −5;
    // and {3, 4} gives 13 to 16, twelve values in all. prescribed[0] = 99 is never read.
    for (const DofRun run : {DofRun{-1, 2}, DofRun{0, 1}, DofRun{-3, 1}, DofRun{1, 2}, DofRun{-4, 2}, DofRun{3, 4}})
        e.dofs.push(run);
    const std::vector<double> solution = {10, 11, 12, 13, 14, 15, 16};
    const std::vector<double> prescribed = {99, -1, -2, -3, -4, -5};
    const std::vector<double> expected = {-1, -2, 10, -3, 11, 12, -4, -5, 13, 14, 15, 16};
    // Three stale entries must be replaced, not kept or appended to.
    std::vector<double> vals = {7, 7, 7};  // what a previous element left in the buffer
    gather_skel_vals(e, solution, prescribed, vals);
    EXPECT_EQ(vals, expected);
    const FieldMap forces = field_map(ExprField::zero(1)), moments = field_map(ExprField::zero(2));
    LoadFields fields(forces, moments);
    tri_set_vals(e, solution, prescribed, c0, c1, c2, fields);
    EXPECT_EQ(e.skel_vals.data, expected);
}

// One scratch carried through elements of changing kinds, and elements whose values are written a
// second time, give the bits of a fresh scratch and fresh elements: nothing stale leaks through.
TEST(RecoveryScratch, ReuseAcrossKindsAndRepeatedCallsKeepsEveryBit) {
    // The sequence alternates large and small kinds, so the shared scratch must both grow and
    // shrink.
    const int kinds[] = {4, 0, 9, 1, 4, 0};
    ValsScratch shared;
    for (int round = 0; round < 2; ++round) {
        std::vector<Elem> reused;
        // Orientation alternates with the parity of the kind.
        for (const int p : kinds) reused.push_back(triangle(p, p % 2 == 0));
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
            Elem& e = reused[i];
            const std::vector<double> skel = exact_skeleton(random_poly(kinds[i] + 1, 7 + i + 13 * round), e);
            const std::vector<double> prescribed = prescribe_skeleton(e, skel);
            const FieldMap forces = smooth_forces(), moments = smooth_moments();
            // Separate LoadFields for each path, so neither can see the other's state.
            LoadFields fresh_fields(forces, moments), shared_fields(forces, moments);
            Elem fresh = e;
            tri_set_vals(fresh, {}, prescribed, c0, c1, c2, fresh_fields);
            // Two calls on the same element through the shared scratch must match a single fresh
            // call.
            for (int call = 0; call < 2; ++call) tri_set_vals(e, {}, prescribed, c0, c1, c2, shared_fields, shared);
            EXPECT_EQ(e.skel_vals.data, fresh.skel_vals.data) << "kind " << kinds[i];
            EXPECT_EQ(e.inner_vals.data, fresh.inner_vals.data) << "kind " << kinds[i];
            EXPECT_EQ(e.inner_vals.rows, fresh.inner_vals.rows);
        }
    }
}

TEST(RecoveryGather, ZeroSkeletonAndZeroLoadsGiveAZeroInterior) {
    for (int p = 1; p <= 9; ++p) {
        Elem e = triangle(p, p % 2 == 0);
        const std::vector<double> prescribed = prescribe_skeleton(e, std::vector<double>(skel_count(p), 0.0));
        const FieldMap forces = field_map(ExprField::zero(1)), moments = field_map(ExprField::zero(2));
        LoadFields fields(forces, moments);
        tri_set_vals(e, {}, prescribed, c0, c1, c2, fields);
        // Zero in must give exactly 0.0 out, not merely small values.
        for (double v : e.inner_vals.data) EXPECT_EQ(v, 0.0) << "kind " << p;
    }
}

TEST(RecoveryGather, RepeatedRecoveryGivesTheSameBits) {
    Elem e = triangle(5, false);
    std::vector<double> skel(skel_count(5));
    for (std::size_t j = 0; j < skel.size(); ++j) skel[j] = std::sin(double(j));
    const std::vector<double> prescribed = prescribe_skeleton(e, skel);
    const FieldMap forces = smooth_forces(), moments = smooth_moments();
    LoadFields fields(forces, moments);
    tri_set_vals(e, {}, prescribed, c0, c1, c2, fields);
    // Copies taken before the second call overwrites the element.
    const DenseMat first_skel = e.skel_vals, first_inner = e.inner_vals;
    tri_set_vals(e, {}, prescribed, c0, c1, c2, fields);
    EXPECT_EQ(e.skel_vals.data, first_skel.data);
    EXPECT_EQ(e.inner_vals.data, first_inner.data);
}

// One failing gather: its runs, the lengths of the solution and prescribed vectors, and the
// expected fatal message.
struct GatherFailure {
    const char* name;
    std::vector<DofRun> runs;
    std::size_t solution_len, prescribed_len;
    std::string text;
};

// Kind 1: 12 skeleton numbers.
const GatherFailure kGatherFailures[] = {
    {"a run missing", {{0, 9}}, 20, 20, "element runs do not match its power"},
    {"a run too many", {{0, 12}, {-1, 1}}, 20, 20, "element runs do not match its power"},
    {"no runs (never numbered)", {}, 20, 20, "element runs do not match its power"},
    {"free number beyond the solution", {{0, 12}}, 11, 20, "index out of bounds: the len is 11 but the index is 11"},
    {"solution empty", {{-1, 3}, {0, 9}}, 0, 20, "index out of bounds: the len is 0 but the index is 0"},
    {"constrained number beyond the prescribed values", {{0, 6}, {-7, 6}}, 20, 10,
     "index out of bounds: the len is 10 but the index is 10"},
};

TEST(RecoveryGather, FailuresLeaveTheElementAsItWas) {
    for (const GatherFailure& c : kGatherFailures) {
        SCOPED_TRACE(c.name);
        Elem e = triangle(1, true);
        e.dofs = DofRuns{};
        for (const DofRun run : c.runs) e.dofs.push(run);
        // These sizes differ from kind 1's true 12 and 2, so any partial write would show.
        e.skel_vals = DenseMat(3, 1);
        e.inner_vals = DenseMat(5, 1);
        const FieldMap forces = field_map(ExprField::zero(1)), moments = field_map(ExprField::zero(2));
        LoadFields fields(forces, moments);
        // For example, run {0, 12} reads solution[0..11], so a length of 11 fails at index 11; run
        // {−7, 6} reads prescribed[7..12], so a length of 10 fails at index 10.
        const std::vector<double> solution(c.solution_len, 1.0), prescribed(c.prescribed_len, 1.0);
        expect_fatal([&] { tri_set_vals(e, solution, prescribed, c0, c1, c2, fields); }, c.text);
        // After the failure, both value matrices must keep their earlier row counts.
        EXPECT_EQ(e.skel_vals.rows, 3u);
        EXPECT_EQ(e.inner_vals.rows, 5u);
    }
}

}  // namespace
}  // namespace quandel
