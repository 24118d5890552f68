// The Krylov solvers on segment matrices assembled through the scatter: exact reproduction of
// discrete solutions, the stop test and residual refresh, breakdown, and the dispatch by name.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/fatal.hpp"
#include "lacc/spr.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using test_support::expect_fatal;

namespace {

using Vec = std::vector<double>;

constexpr SolverKind kinds[] = {SolverKind::cg, SolverKind::pcg, SolverKind::cr};
const char* name_of(SolverKind kind) { return kind == SolverKind::cg ? "cg" : kind == SolverKind::pcg ? "pcg" : "cr"; }

// A system assembled from element matrices over the given runs.
struct Assembly {
    std::vector<DofRuns> elems;
    std::vector<Vec> K, L;
    Vec prescribed{0.0};
    std::int32_t free_count = 0;

    void add(std::initializer_list<DofRun> runs, Vec k, Vec l) {
        DofRuns r;
        for (DofRun run : runs) r.push(run);
        elems.push_back(r);
        K.push_back(std::move(k));
        L.push_back(std::move(l));
    }
    EqnSystem system() const {
        EqnSystem s;
        build_system(s, free_count, elems.size(), [&](std::size_t e) -> const DofRuns& { return elems[e]; });
        ScatterScratch scratch;
        for (std::size_t e = 0; e < elems.size(); ++e) scatter_element(s, elems[e], K[e], L[e], prescribed, scratch);
        return s;
    }
};

// −u'' = 0 on n interior nodes with u = a and u = b at the constrained ends (numbers −1 and −2). The
// discrete solution is the straight line u_i = a + (b − a)·(i + 1)/(n + 1).
EqnSystem laplacian(int n, double a, double b) {
    Assembly asm1d;
    asm1d.free_count = n;
    asm1d.prescribed = {0.0, a, b};
    const Vec k = {1.0, -1.0, -1.0, 1.0}, l = {0.0, 0.0};
    asm1d.add({{-1, 1}, {0, 1}}, k, l);
    for (int e = 1; e < n; ++e) asm1d.add({{e - 1, 2}}, k, l);
    asm1d.add({{n - 1, 1}, {-2, 1}}, k, l);
    return asm1d.system();
}
Vec line(int n, double a, double b) {
    Vec u(n);
    for (int i = 0; i < n; ++i) u[i] = a + (b - a) * double(i + 1) / double(n + 1);
    return u;
}

// A random SPD matrix of bandwidth w − 1: a sum of blocks B·Bᵀ + I over the runs (e, w).
EqnSystem banded(int n, int w, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Assembly a;
    a.free_count = n;
    for (int e = 0; e + w <= n; ++e) {
        Vec B(w * w), k(w * w, 0.0);
        for (double& x : B) x = u(rng);
        for (int i = 0; i < w; ++i)
            for (int j = 0; j < w; ++j) {
                for (int t = 0; t < w; ++t) k[i * w + j] += B[i * w + t] * B[j * w + t];
                if (i == j) k[i * w + j] += 1.0;
            }
        a.add({{e, w}}, k, Vec(w, 0.0));
    }
    return a.system();
}

Vec product(const EqnSystem& s, const Vec& x) {
    Vec y(x.size());
    spmv(s, x, y);
    return y;
}

double residual_norm(const EqnSystem& s) {
    const Vec ax = product(s, s.solution);
    double sum = 0.0;
    for (std::size_t i = 0; i < ax.size(); ++i) sum += (s.rhs[i] - ax[i]) * (s.rhs[i] - ax[i]);
    return std::sqrt(sum);
}

double max_error(const Vec& x, const Vec& want) {
    double e = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) e = std::max(e, std::abs(x[i] - want[i]));
    return e;
}

}  // namespace

class Solvers : public testing::TestWithParam<SolverKind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, Solvers, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<SolverKind>& info) { return name_of(info.param); });

TEST_P(Solvers, LaplacianReproducesTheStraightLine) {
    for (const int n : {1, 2, 9, 60}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        EqnSystem s = laplacian(n, 1.5, -2.0);
        const SolveReport report = solve(s, 1e-12, GetParam());
        EXPECT_TRUE(report.converged);
        EXPECT_LE(report.iterations, std::size_t(n));
        EXPECT_LT(report.residual, 1e-12);
        EXPECT_NEAR(report.residual, residual_norm(s), 1e-14);
        EXPECT_LT(max_error(s.solution, line(n, 1.5, -2.0)), 1e-10);
    }
}

TEST_P(Solvers, RandomBandedSystemReachesTheTolerance) {
    const int n = 300;
    EqnSystem s = banded(n, 6, 42);
    Vec want(n);
    for (int i = 0; i < n; ++i) want[i] = std::cos(0.1 * i);
    s.rhs = product(s, want);
    // Start away from zero: "cr" and the others begin their directions at r0 = b − A·x0.
    for (int i = 0; i < n; ++i) s.solution[i] = 0.25 * std::sin(double(i));
    const SolveReport report = solve(s, 1e-10, GetParam());
    EXPECT_TRUE(report.converged);
    EXPECT_LT(report.residual, 1e-10);
    EXPECT_NEAR(report.residual, residual_norm(s), 1e-12);
    EXPECT_LT(max_error(s.solution, want), 1e-9);

    // A second solve at the same tolerance stops in its first test and leaves x as it was.
    const Vec x = s.solution;
    const SolveReport again = solve(s, 1e-10, GetParam());
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(again.iterations, 0u);
    test_support::expect_same_bits(s.solution, x, x.size());
}

TEST_P(Solvers, ResidualIsRecomputedEveryRootNSteps) {
    // tol = 0 or NaN on a system whose residual never reaches exactly 0: no stop test passes, all n
    // steps run, and the residual is recomputed on steps 0, E, 2E, ... (n = 7: 0, 3, 6;
    // n = 13: 0, 4, 8, 12).
    struct Case {
        int n;
        std::size_t refreshes;
    };
    for (const double tol : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
        for (const Case c : {Case{7, 3}, Case{13, 4}}) {
            SCOPED_TRACE(testing::Message() << "tol = " << tol << ", n = " << c.n);
            EqnSystem s = banded(c.n, 3, 5);
            for (int i = 0; i < c.n; ++i) s.rhs[i] = 1.0 + 0.1 * i;
            const SolveReport report = solve(s, tol, GetParam());
            EXPECT_EQ(report.iterations, std::size_t(c.n));
            EXPECT_EQ(report.refreshes, c.refreshes);
        }
    }
}

TEST_P(Solvers, ZeroToleranceStopsOnAnExactSolution) {
    // A = 2·I and integer b: the first step is exact, the residual becomes exactly 0, and the
    // next stop test ends the solve instead of dividing 0 by 0.
    Assembly a;
    a.free_count = 5;
    for (int i = 0; i < 5; ++i) a.add({{i, 1}}, {2.0}, {double(2 * i - 3)});
    EqnSystem s = a.system();
    const SolveReport report = solve(s, 0.0, GetParam());
    EXPECT_TRUE(report.converged);
    EXPECT_EQ(report.iterations, 1u);
    EXPECT_EQ(report.residual, 0.0);
    EXPECT_EQ(s.solution, (Vec{-1.5, -0.5, 0.5, 1.5, 2.5}));
}

TEST_P(Solvers, BreakdownKeepsTheLastIterate) {
    // An unassembled (zero) matrix with b ≠ 0: the first step divides by zero and is not taken.
    Assembly a;
    a.free_count = 4;
    a.add({{0, 4}}, Vec(16, 0.0), Vec(4, 0.0));
    EqnSystem s = a.system();
    s.rhs = {1.0, 1.0, 1.0, 1.0};
    s.solution = {0.5, -0.5, 0.25, 2.0};
    const SolveReport report = solve(s, 1e-8, GetParam());
    EXPECT_FALSE(report.converged);
    EXPECT_EQ(report.iterations, 0u);
    EXPECT_EQ(report.residual, 2.0);
    EXPECT_EQ(s.solution, (Vec{0.5, -0.5, 0.25, 2.0}));
}

TEST_P(Solvers, SmallCases) {
    // 1 × 1: one step gives b / a.
    Assembly one;
    one.free_count = 1;
    one.add({{0, 1}}, {3.0}, {7.0});
    EqnSystem s = one.system();
    SolveReport report = solve(s, 1e-14, GetParam());
    EXPECT_TRUE(report.converged);
    EXPECT_LE(report.iterations, 1u);
    EXPECT_NEAR(s.solution[0], 7.0 / 3.0, 1e-15);

    // A tolerance above the initial residual: x stays as it was.
    EqnSystem lap = laplacian(9, 1.0, 2.0);
    lap.solution.assign(9, 0.125);
    report = solve(lap, 1e3, GetParam());
    EXPECT_TRUE(report.converged);
    EXPECT_EQ(report.iterations, 0u);
    EXPECT_EQ(lap.solution, Vec(9, 0.125));

    // No free numbers (also before any system is built): nothing to do.
    for (EqnSystem empty : {EqnSystem{}, Assembly{}.system()}) {
        report = solve(empty, 1e-8, GetParam());
        EXPECT_TRUE(report.converged);
        EXPECT_EQ(report.iterations, 0u);
        EXPECT_TRUE(empty.solution.empty());
    }
}

TEST(Solvers, RefreshPeriodIsTheRoundedRoot) {
    struct Case {
        std::size_t first, last, period;
    };
    const Case cases[] = {{0, 0, 0},   {1, 2, 1},   {3, 6, 2},     {7, 12, 3},        {13, 20, 4},
                          {21, 21, 5}, {110, 110, 10}, {111, 111, 11}, {9900, 9900, 99}, {9901, 9901, 100}};
    for (const Case& c : cases)
        for (std::size_t n = c.first; n <= c.last; ++n) EXPECT_EQ(refresh_period(n), c.period) << "n = " << n;
}

TEST(Solvers, DispatchByName) {
    const EqnSystem start = laplacian(20, 0.0, 1.0);
    for (const SolverKind kind : kinds) {
        EqnSystem by_name = start, by_kind = start;
        const SolveReport a = solve(by_name, 1e-10, std::string_view(name_of(kind)));
        const SolveReport b = solve(by_kind, 1e-10, kind);
        EXPECT_EQ(a.iterations, b.iterations);
        test_support::expect_same_bits(by_name.solution, by_kind.solution, start.solution.size());
    }
    // Anything else, compared by length and bytes, is refused before the system is touched.
    using namespace std::string_view_literals;
    for (const std::string_view bad :
         {"CG"sv, "Cg"sv, "cg "sv, " cg"sv, ""sv, "pcg\0"sv, "c\0g"sv, "cr\n"sv, "gmres"sv}) {
        SCOPED_TRACE(std::string(bad));
        EqnSystem s = start;
        s.solution.assign(s.solution.size(), 0.75);
        expect_fatal([&] { solve(s, 1e-10, bad); }, "undefined solver!");
        EXPECT_EQ(s.solution, Vec(s.solution.size(), 0.75));
    }
    // No system at all still checks the name first.
    EqnSystem empty;
    expect_fatal([&] { solve(empty, 1e-10, "Cr"sv); }, "undefined solver!");
    EXPECT_EQ(solver_kind("pcg"), SolverKind::pcg);
    EXPECT_FALSE(solver_kind("pc"));
}

TEST(Solvers, AllThreeAgree) {
    const int n = 200;
    Vec first;
    for (const SolverKind kind : kinds) {
        EqnSystem s = banded(n, 4, 77);
        for (int i = 0; i < n; ++i) s.rhs[i] = std::exp(-0.01 * i) * (i % 3 == 0 ? 1.0 : -0.5);
        EXPECT_TRUE(solve(s, 1e-11, kind).converged) << name_of(kind);
        if (first.empty()) first = s.solution;
        else EXPECT_LT(max_error(s.solution, first), 1e-9) << name_of(kind);
    }
}
