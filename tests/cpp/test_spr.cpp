// The scatter of element systems into the segment matrix, its guards and row locks, and the matrix
// products, all against dense references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dense_assembler.hpp"
#include "elems/assemble.hpp"
#include "elems/dofs.hpp"
#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using test_support::expect_fatal;

namespace {

using Vec = std::vector<double>;
using Dense = std::vector<Vec>;

// Adds one element system by the net-effect formula: for a free row r at local index j,
// b[r] += L[j] − Σ K[j][c]·prescribed[−d_c] over the constrained columns and A[r][d_c] += K[j][c]
// over the free ones.
void add_net_effect(const DofRuns& runs, std::span<const double> K, std::span<const double> L, const Vec& prescribed,
                    Dense& A, Vec& b) {
    std::vector<std::int32_t> d;
    runs.for_each([&](std::int32_t, std::int32_t number) { d.push_back(number); });
    for (std::size_t j = 0; j < d.size(); ++j) {
        if (d[j] < 0) continue;
        b[d[j]] += L[j];
        for (std::size_t c = 0; c < d.size(); ++c) {
            if (d[c] < 0) b[d[j]] -= K[j * d.size() + c] * prescribed[-d[c]];
            else A[d[j]][d[c]] += K[j * d.size() + c];
        }
    }
}

// A strip of elements that share vertices with their neighbours and all share the free "hub"
// number 0, so that every worker contends for row 0. Every fifth vertex and every other edge is
// constrained. Element e holds: the hub, vertex e, vertex e + 1, its edge run of three numbers.
struct Strip {
    std::vector<DofRuns> elems;
    std::int32_t free_count = 1;  // the hub
    std::int32_t next_fixed = -1;
    std::vector<Vec> K, L;
    Vec prescribed;

    Strip(int elem_count, bool integral, std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        auto value = [&] {
            return integral ? double(int(rng() % 17) - 8) : std::uniform_real_distribution<double>(-1, 1)(rng);
        };
        auto take = [&](bool fixed, int count) {
            const DofRun run{fixed ? next_fixed : free_count, count};
            (fixed ? next_fixed : free_count) += fixed ? -count : count;
            return run;
        };
        std::vector<DofRun> vertices;
        for (int v = 0; v <= elem_count; ++v) vertices.push_back(take(v % 5 == 0, 1));
        for (int e = 0; e < elem_count; ++e) {
            DofRuns runs;
            runs.push({0, 1});
            runs.push(vertices[e]);
            runs.push(vertices[e + 1]);
            runs.push(take(e % 2 == 1, 3));
            elems.push_back(runs);
            Vec k(36), l(6);
            for (double& x : k) x = value();
            for (double& x : l) x = value();
            K.push_back(k);
            L.push_back(l);
        }
        prescribed.assign(std::size_t(-next_fixed), 0.0);
        for (std::size_t i = 1; i < prescribed.size(); ++i) prescribed[i] = value();
    }

    void build(EqnSystem& s) const {
        build_system(s, free_count, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
    }

    // Scatters every element, cut into chunks of `chunk` elements run in parallel.
    void scatter(EqnSystem& s, std::size_t chunk) const {
        for_each_chunk(elems.size(), chunk, [&](std::size_t, std::size_t begin, std::size_t end) {
            ScatterScratch scratch;
            for (std::size_t e = begin; e < end; ++e) scatter_element(s, elems[e], K[e], L[e], prescribed, scratch);
        });
    }

    // The net effect written out on a dense matrix.
    void reference(Dense& A, Vec& b) const {
        A.assign(std::size_t(free_count), Vec(std::size_t(free_count), 0.0));
        b.assign(std::size_t(free_count), 0.0);
        for (std::size_t e = 0; e < elems.size(); ++e) add_net_effect(elems[e], K[e], L[e], prescribed, A, b);
    }
};

// The stored matrix as a dense one (structural zeros as 0.0).
Dense to_dense(const EqnSystem& s) {
    Dense A(s.rows, Vec(s.cols, 0.0));
    for (std::size_t i = 0; i < s.rows; ++i)
        for (int k = s.row_ptr[i]; k < s.row_ptr[i + 1]; ++k)
            for (int t = 0; t < s.segments[k + 1].offset - s.segments[k].offset; ++t)
                A[i][s.segments[k].first_col + t] = s.values[s.segments[k].offset + t];
    return A;
}

// tol_at(i, j) is the tolerance of entry (i, j).
template <class Tol>
void expect_near_dense(const Dense& got, const Dense& want, Tol tol_at) {
    for (std::size_t i = 0; i < want.size(); ++i)
        for (std::size_t j = 0; j < want.size(); ++j)
            ASSERT_NEAR(got[i][j], want[i][j], tol_at(i, j)) << i << ", " << j;
}
void expect_near_dense(const Dense& got, const Dense& want, double tol) {
    expect_near_dense(got, want, [tol](std::size_t, std::size_t) { return tol; });
}

// How far the scatter's sums may lie from the reference's, per entry. An entry sums n terms x·y: a
// matrix entry its K values (times 1), a right-hand side entry its L values (times 1) and its
// −K·prescribed. The scatter adds them in the order in which the workers take the row's lock, the
// reference in element order. Any order of adding n products, each rounded once or fused, ends
// within γ_n·Σ|x·y| of the exact sum, γ_n = n·u / (1 − n·u) with u = 2^-53, so the two ends lie within
// twice that of each other. The net-effect formula, which subtracts K·prescribed, gives Σ|x·y| on
// |K|, |L| and −|prescribed|, and the count n on ones and −1.
void rounding_bounds(const Strip& strip, Dense& A_bound, Vec& b_bound) {
    // The strip with every K and L value x replaced by kl(x), and every prescribed value p by fixed(p).
    const auto mapped = [&](auto kl, auto fixed) {
        Strip s = strip;
        for (auto* list : {&s.K, &s.L})
            for (Vec& v : *list)
                for (double& x : v) x = kl(x);
        for (double& p : s.prescribed) p = fixed(p);
        return s;
    };
    Dense A_count;
    Vec b_count;
    mapped([](double x) { return std::abs(x); }, [](double p) { return -std::abs(p); }).reference(A_bound, b_bound);
    mapped([](double) { return 1.0; }, [](double) { return -1.0; }).reference(A_count, b_count);
    const auto twice_gamma = [](double n) {
        const double u = 0x1p-53;
        return 2 * n * u / (1 - n * u);
    };
    for (std::size_t i = 0; i < b_bound.size(); ++i) {
        b_bound[i] *= twice_gamma(b_count[i]);
        for (std::size_t j = 0; j < b_bound.size(); ++j) A_bound[i][j] *= twice_gamma(A_count[i][j]);
    }
}

void expect_unlocked(const EqnSystem& s) {
    for (std::int32_t p : s.row_ptr) ASSERT_GT(p, 0);
}

}  // namespace

// Chunk lengths that the chunk rule gives for 1, 2, 3, 8 and 64 workers on 400 elements.
class Scatter : public testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Workers, Scatter, testing::Values(1, 2, 3, 8, 64));

TEST_P(Scatter, IntegralDataGivesTheExactNetEffectWhateverTheChunks) {
    // Integer sums are exact in any order, so lost or doubled updates under contention show exactly.
    const Strip strip(400, true, 3);
    EqnSystem s;
    strip.build(s);
    strip.scatter(s, chunk_len(strip.elems.size(), GetParam()));
    expect_unlocked(s);
    Dense A;
    Vec b;
    strip.reference(A, b);
    EXPECT_EQ(to_dense(s), A);
    EXPECT_EQ(s.rhs, b);

    // Accumulation: a second pass doubles matrix and right-hand side.
    const Vec values(s.values.begin(), s.values.end()), rhs = s.rhs;
    strip.scatter(s, chunk_len(strip.elems.size(), GetParam()));
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(s.values[i], 2 * values[i]);
    for (std::size_t i = 0; i < rhs.size(); ++i) ASSERT_EQ(s.rhs[i], 2 * rhs[i]);
}

TEST_P(Scatter, RealDataMatchesTheNetEffectUpToRounding) {
    const Strip strip(150, false, 11);
    EqnSystem s;
    strip.build(s);
    strip.scatter(s, chunk_len(strip.elems.size(), GetParam()));
    Dense A;
    Vec b;
    strip.reference(A, b);
    Dense A_bound;
    Vec b_bound;
    rounding_bounds(strip, A_bound, b_bound);
    expect_near_dense(to_dense(s), A, [&](std::size_t i, std::size_t j) { return A_bound[i][j]; });
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(s.rhs[i], b[i], b_bound[i]) << i;
}

TEST(ScatterCases, ContendedRowLosesNoUpdate) {
    // Every element adds into row 0 and every worker scatters at once; integer sums are exact, so a
    // lost update under the row lock would show.
    const Strip strip(20000, true, 9);
    EqnSystem s;
    strip.build(s);
    strip.scatter(s, chunk_len(strip.elems.size(), 4 * num_workers()));
    expect_unlocked(s);
    double hub_rhs = 0.0, hub_diagonal = 0.0;
    for (std::size_t e = 0; e < strip.elems.size(); ++e) {
        hub_rhs += strip.L[e][0];
        hub_diagonal += strip.K[e][0];
        strip.elems[e].for_each([&](std::int32_t c, std::int32_t d) {
            if (d < 0) hub_rhs -= strip.K[e][std::size_t(c)] * strip.prescribed[std::size_t(-d)];
        });
    }
    EXPECT_EQ(s.rhs[0], hub_rhs);
    EXPECT_EQ(s.values[0], hub_diagonal);
}

TEST(ScatterCases, ConstrainedColumnsAndRows) {
    Strip strip(6, true, 5);
    EqnSystem s;
    strip.build(s);
    ScatterScratch scratch;

    // Zero prescribed values: the constrained columns add nothing to the right-hand side.
    std::fill(strip.prescribed.begin(), strip.prescribed.end(), 0.0);
    strip.scatter(s, 6);
    Vec load_only(std::size_t(strip.free_count), 0.0);
    for (std::size_t e = 0; e < strip.elems.size(); ++e)
        strip.elems[e].for_each([&](std::int32_t j, std::int32_t d) {
            if (d >= 0) load_only[d] += strip.L[e][j];
        });
    EXPECT_EQ(s.rhs, load_only);

    // An element whose numbers are all constrained changes nothing.
    const EqnSystem before = s;
    DofRuns fixed;
    fixed.push({-1, 2});
    fixed.push({-6, 1});
    scatter_element(s, fixed, Vec(9, 5.0), Vec(3, 5.0), Vec(8, 5.0), scratch);
    EXPECT_EQ(s.values, before.values);
    EXPECT_EQ(s.rhs, before.rhs);
}

TEST(ScatterCases, MismatchesAreRefusedBeforeAnythingIsWritten) {
    // A system for the chain 0-1-2-3 (elements {0, 1}, {1, 2}, {2, 3}) and three prescribed slots.
    std::vector<DofRuns> chain(3);
    for (int e = 0; e < 3; ++e) chain[e].push({e, 2});
    EqnSystem s;
    build_system(s, 4, chain.size(), [&](std::size_t e) -> const DofRuns& { return chain[e]; });
    const Vec prescribed = {0.0, 1.0, 2.0};
    const auto runs = [](std::initializer_list<DofRun> list) {
        DofRuns r;
        for (DofRun run : list) r.push(run);
        return r;
    };
    const std::string stale = "system does not match the numbering: call set_solver after set_dofs";
    struct Case {
        const char* what;
        DofRuns runs;
        std::size_t ns;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"free number beyond the rows", runs({{2, 1}, {4, 1}}), 2, stale},
        {"free run beyond the rows", runs({{-1, 1}, {3, 2}}), 3, stale},
        {"coupling missing from the pattern", runs({{0, 1}, {2, 1}}), 2, stale},
        {"constrained number beyond prescribed", runs({{0, 2}, {-2, 2}}), 4,
         "index out of bounds: the len is 3 but the index is 3"},
        {"more numbers than rows of K", runs({{0, 2}, {-1, 1}}), 2, "element runs do not match its power"},
        {"fewer numbers than rows of K", runs({{1, 2}}), 3, "element runs do not match its power"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScatterScratch scratch;
        expect_fatal([&] { scatter_element(s, c.runs, Vec(c.ns * c.ns, 1.0), Vec(c.ns, 1.0), prescribed, scratch); },
                     c.text);
        EXPECT_EQ(Vec(s.values.begin(), s.values.end()), Vec(s.values.size(), 0.0));
        EXPECT_EQ(s.rhs, Vec(4, 0.0));
        expect_unlocked(s);
    }
    // Before any system exists, and after the numbering has grown.
    EqnSystem empty;
    ScatterScratch scratch;
    expect_fatal([&] { scatter_element(empty, runs({{0, 1}}), Vec(1, 1.0), Vec(1, 1.0), prescribed, scratch); }, stale);
    expect_fatal([&] { check_system_numbering(s, 5); }, stale);
    expect_fatal([&] { check_system_numbering(empty, 1); }, stale);
    check_system_numbering(s, 4);
    check_system_numbering(empty, 0);
}

// ---- The real path: set_solver and assemble on a model -----------------------------------------

namespace {

// The unit square in n × n squares of one power, its bottom side (vertices 0 … n) prescribed with
// non-zero values, a constant force and a polynomial moment, so that loads and constrained columns
// both reach the rows.
Nexus loaded_grid(std::int32_t power, std::int32_t n = 3) {
    Nexus model = fixtures::grid(n, power).build();
    std::vector<std::int32_t> bottom;
    std::vector<EdgeKey> bottom_edges;
    for (std::int32_t v = 0; v <= n; ++v) bottom.push_back(v);
    for (std::int32_t v = 0; v < n; ++v) bottom_edges.push_back({v, v + 1});
    model.set_boundary(bottom, bottom_edges);
    model.set_dofs();
    model.set_consts(1.0, 3.0, 0.5);
    model.forces.insert_or_assign(0, kernel_testing::constant_field({1.5}));
    model.moments.insert_or_assign(0, kernel_testing::moment_of(kernel_testing::random_poly(power, 3), 2.0));
    for (std::size_t slot = 1; slot < model.prescribed.size(); ++slot) model.prescribed[slot] = 0.25 + 0.125 * slot;
    return model;
}

// Every triangle's condensed system added into a dense matrix by the net-effect formula, in list order.
void model_net_effect(const Nexus& model, Dense& A, Vec& b) {
    const std::size_t n = std::size_t(model.next_free);
    A.assign(n, Vec(n, 0.0));
    b.assign(n, 0.0);
    LocalBlocks blocks;
    LocalLoads loads;
    LoadFields fields(model.forces, model.moments);
    for (const Elem& e : model.elems) {
        tri_assemble(e, blocks, loads, model.c0, model.c1, model.c2, fields);
        add_net_effect(e.dofs, blocks[0].data, loads[0].data, model.prescribed, A, b);
    }
}

double max_abs(const Dense& A) {
    double m = 0.0;
    for (const Vec& row : A)
        for (double v : row) m = std::max(m, std::abs(v));
    return m;
}

}  // namespace

class AssembleModel : public testing::TestWithParam<std::int32_t> {};
INSTANTIATE_TEST_SUITE_P(Powers, AssembleModel, testing::Values(1, 2, 5, 10));

TEST_P(AssembleModel, AddsEveryTriangleOnceAndEveryCallAddsAgain) {
    Nexus model = loaded_grid(GetParam());
    Dense A;
    Vec b;
    model_net_effect(model, A, b);
    const double tol_a = 1e-13 * max_abs(A);
    const double tol_b = 1e-13 * max_abs(Dense{b});
    const auto expect_system = [&](double times) {
        expect_unlocked(model.system);
        Dense twice = A;
        for (Vec& row : twice)
            for (double& v : row) v *= times;
        expect_near_dense(to_dense(model.system), twice, times * tol_a);
        ASSERT_EQ(model.system.rhs.size(), b.size());
        for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(model.system.rhs[i], times * b[i], times * tol_b) << i;
    };

    set_solver(model);
    assemble(model);
    {
        SCOPED_TRACE("first assemble");
        expect_system(1.0);
    }
    assemble(model);
    {
        SCOPED_TRACE("second assemble: twice the matrix and the right-hand side");
        expect_system(2.0);
    }
    set_solver(model);
    assemble(model);
    {
        SCOPED_TRACE("set_solver, then assemble: the single system, no earlier loads");
        expect_system(1.0);
    }
    model.set_dofs();
    set_solver(model);
    assemble(model);
    {
        SCOPED_TRACE("set_dofs again, set_solver rebuilds, then assemble");
        expect_system(1.0);
    }
}

// A block of triangles whose force fails, picked from the split that assemble uses.
struct FailingBlock {
    const char* name;
    std::size_t (*pick)(const BlockSplit& split);
};

class AssembleModelFailure : public testing::TestWithParam<FailingBlock> {};
INSTANTIATE_TEST_SUITE_P(
    Blocks, AssembleModelFailure,
    testing::Values(
        // Claimed last: every other block has added its share when it fails.
        FailingBlock{"Last", [](const BlockSplit& split) { return split.blocks - 1; }},
        // The first block of the last region, claimed in the first round: the blocks of every other
        // region lie below it, so they all run, most of them after it has failed. Only sums zeroed
        // once the loop has returned stay zero. At one worker this is block 0.
        FailingBlock{"FirstOfLastRegion", [](const BlockSplit& split) { return split.block(split.regions - 1); }}),
    [](const testing::TestParamInfo<FailingBlock>& info) { return std::string(info.param.name); });

// A failure in one block of triangles: the call fails with the field's own text and leaves matrix and
// right-hand side zero, the pattern and the solution as they were, so that mending the field and
// assembling again gives the single system. ctest runs this at one worker, where the blocks run in
// order, and at several.
TEST_P(AssembleModelFailure, LeavesNoPartialSum) {
    Nexus model = loaded_grid(2, 8);
    Dense A;
    Vec b;
    model_net_effect(model, A, b);
    set_solver(model);
    for (std::size_t i = 0; i < model.system.solution.size(); ++i) model.system.solution[i] = 0.5 + double(i);
    const EqnSystem before = model.system;

    const BlockSplit split(model.elems.size(), num_workers());
    ASSERT_GT(split.blocks, 1u);
    const std::size_t failing = GetParam().pick(split);
    for (std::size_t e = split.begin(failing); e < split.end(failing); ++e) model.elems[e].force_group = 1;
    ExprField empty = kernel_testing::constant_field({1.5});
    empty.nodes.clear();  // the force reads output 0
    const ExprField mended = model.forces.at(0).clone();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) {  // after a successful call, whose sums go too
            model.forces.insert_or_assign(1, mended.clone());
            assemble(model);
        }
        model.forces.insert_or_assign(1, empty.clone());
        expect_fatal([&] { assemble(model); }, "index out of bounds: the len is 0 but the index is 0");
        expect_unlocked(model.system);
        for (double v : model.system.values) ASSERT_EQ(v, 0.0);
        for (double v : model.system.rhs) ASSERT_EQ(v, 0.0);
        EXPECT_EQ(model.system.rows, before.rows);
        EXPECT_EQ(model.system.cols, before.cols);
        EXPECT_EQ(model.system.row_ptr, before.row_ptr);
        ASSERT_EQ(model.system.segments.size(), before.segments.size());
        for (std::size_t k = 0; k < before.segments.size(); ++k) {
            EXPECT_EQ(model.system.segments[k].first_col, before.segments[k].first_col) << k;
            EXPECT_EQ(model.system.segments[k].offset, before.segments[k].offset) << k;
        }
        EXPECT_EQ(model.system.values.size(), before.values.size());
        EXPECT_EQ(model.system.solution, before.solution);
    }

    // The mended field is the one group 0 has: the system of the unchanged model, once.
    model.forces.insert_or_assign(1, mended.clone());
    assemble(model);
    expect_near_dense(to_dense(model.system), A, 1e-13 * max_abs(A));
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(model.system.rhs[i], b[i], 1e-13 * max_abs(Dense{b})) << i;
}

TEST(AssembleModelCases, EmptyAndFullyConstrainedMeshes) {
    // No triangles: nothing to assemble.
    Nexus empty = Nexus::build({{0, 0}, {1, 0}, {0, 1}}, {}, {});
    set_solver(empty);
    assemble(empty);
    EXPECT_TRUE(empty.system.values.empty() && empty.system.rhs.empty());

    // A triangle whose numbers are all constrained adds nothing, yet its local system is still built,
    // so a group without a field still fails.
    Nexus fixed = fixtures::triangle(3).build();
    fixed.set_boundary({0, 1, 2}, {{0, 1}, {0, 2}, {1, 2}});
    fixed.set_dofs();
    ASSERT_EQ(fixed.next_free, 0);
    set_solver(fixed);
    assemble(fixed);
    EXPECT_TRUE(fixed.system.values.empty() && fixed.system.rhs.empty());
    fixed.elems[0].force_group = 4;
    expect_fatal([&] { assemble(fixed); }, "undefined group!");
}

// ---- Products ---------------------------------------------------------------------------------

namespace {

// A random symmetric pattern from overlapping element blocks, with random values.
EqnSystem random_system(int n, int block, std::uint64_t seed, bool integral) {
    std::mt19937_64 rng(seed);
    std::vector<DofRuns> elems;
    for (int e = 0; e < n; e += std::max(1, block / 2)) {
        DofRuns runs;
        runs.push({std::min(e, n - block), block});
        runs.push({std::int32_t(rng() % n), 1});
        elems.push_back(runs);
    }
    EqnSystem s;
    build_system(s, n, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
    for (double& v : s.values)
        v = integral ? double(int(rng() % 9) - 4) : std::uniform_real_distribution<double>(-1, 1)(rng);
    return s;
}

}  // namespace

TEST(Spmv, IntegralProductIsExactAndRealProductIsSegmentDotsInOrder) {
    // Sizes on both sides of the serial limit of the product.
    for (const int n : {1, 37, 20000}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        // Integers: every order of addition gives the exact sum over the stored entries.
        const EqnSystem integral = random_system(n, std::min(n, 8), 17, true);
        Vec x(n), y(n, -1.0);
        for (int i = 0; i < n; ++i) x[i] = double(i % 11) - 5.0;
        spmv(integral, x, y);
        for (int i = 0; i < n; ++i) {
            double want = 0.0;
            for (int k = integral.row_ptr[i]; k < integral.row_ptr[i + 1]; ++k)
                for (int t = integral.segments[k].offset; t < integral.segments[k + 1].offset; ++t)
                    want += integral.values[t] * x[integral.segments[k].first_col + t - integral.segments[k].offset];
            ASSERT_EQ(y[i], want) << "row " << i;
        }

        // Real data: each row is the sum, from 0.0 in segment order, of the segments' dot products,
        // whatever the split into row ranges.
        const EqnSystem real = random_system(n, std::min(n, 8), 23, false);
        for (int i = 0; i < n; ++i) x[i] = std::sin(double(i));
        Vec want(n);
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int k = real.row_ptr[i]; k < real.row_ptr[i + 1]; ++k) {
                const ColSegment seg = real.segments[k];
                sum += vec_dot(&real.values[seg.offset], &x[seg.first_col], real.segments[k + 1].offset - seg.offset);
            }
            want[i] = sum;
        }
        const SpmvPlan one_range{{0, std::size_t(n)}};
        for (const SpmvPlan& plan : {plan_spmv(real), one_range}) {
            spmv(real, plan, x, y);
            test_support::expect_same_bits(y, want, std::size_t(n));
        }
    }
}

TEST(Spmv, ProductWithSumsGivesTheBitsOfProductThenReductions) {
    // Serial and pooled chunk layouts, run on the caller or on the pool whatever the plan.
    for (const int n : {1, 37, 20000, 100003}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const EqnSystem s = random_system(n, std::min(n, 8), 29, false);
        Vec x(n);
        for (int i = 0; i < n; ++i) x[i] = std::cos(double(i)) * (1.0 + double(i % 5) * 0x1p-30);
        Vec want(n);
        spmv(s, x, want);
        const double xy = par_dot(x, want), xx = par_norm_sq(x);
        const SpmvPlan one_range{{0, std::size_t(n)}};
        for (const SpmvPlan& plan : {plan_spmv(s), one_range}) {
            for (const std::size_t k : {1, 2}) {
                Vec y(n, -1.0);
                double sums[2] = {-1.0, -1.0};
                spmv_sums(s, plan, x, y, k, sums);
                test_support::expect_same_bits(y, want, std::size_t(n));
                EXPECT_EQ(test_support::bits(sums[0]), test_support::bits(xy));
                if (k == 2) {
                    EXPECT_EQ(test_support::bits(sums[1]), test_support::bits(xx));
                } else {
                    EXPECT_EQ(sums[1], -1.0);
                }
            }
        }
    }
}

TEST(Spmv, PlanSplitsRowsByStoredValues) {
    // Rows of the first half hold their diagonal only, those of the second about 33 columns, so
    // equal row counts would be unequal work.
    std::vector<DofRuns> elems;
    const int n = 20000;
    for (int e = 0; e < n; ++e) {
        DofRuns runs;
        runs.push(e < n / 2 ? DofRun{e, 1} : DofRun{e - 16, 17});
        elems.push_back(runs);
    }
    EqnSystem s;
    build_system(s, n, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
    const SpmvPlan plan = plan_spmv(s);
    ASSERT_GE(plan.row_split.size(), 2u);
    EXPECT_EQ(plan.row_split.front(), 0u);
    EXPECT_EQ(plan.row_split.back(), std::size_t(n));
    const std::size_t parts = plan.row_split.size() - 1;
    auto values_before = [&](std::size_t row) { return std::size_t(s.segments[s.row_ptr[row]].offset); };
    for (std::size_t p = 0; p < parts; ++p) {
        EXPECT_LE(plan.row_split[p], plan.row_split[p + 1]);
        if (parts > 1) {
            const double share = double(values_before(plan.row_split[p + 1]) - values_before(plan.row_split[p]));
            EXPECT_LT(share, 2.0 * double(s.values.size()) / double(parts)) << "part " << p;
        }
    }
}

TEST(Spmv, InverseDiagonal) {
    // Rows: 0 → columns 0..1; 1 → columns 0 and 2 (no diagonal); 2 → columns 1..2; 3 → column 3.
    EqnSystem s;
    s.rows = s.cols = 4;
    s.row_ptr = {1, 2, 4, 5, 6};
    s.segments = {{0, 0}, {0, 0}, {0, 2}, {2, 3}, {1, 4}, {3, 6}, {0, 7}};
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double diagonal_2, diagonal_3;
        Vec want;
    };
    for (const Case& c : {Case{4.0, -0.5, {0.25, inf, 0.25, -2.0}}, Case{0.0, -0.0, {0.25, inf, inf, -inf}}}) {
        s.values = {4.0, 7.0, 7.0, 7.0, 7.0, c.diagonal_2, c.diagonal_3};
        Vec m(4, 9.0);
        inv_diagonal(s, m);
        test_support::expect_same_bits(m, c.want, 4);
    }
}
