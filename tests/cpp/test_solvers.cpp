// The Krylov solvers on segment matrices assembled through the scatter: exact reproduction of
// discrete solutions, the stop test and residual refresh, breakdown, and the dispatch by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/fatal.hpp"
#include "lacc/spr.hpp"
#include "numerics_testing.hpp"
#include "solver_fixtures.hpp"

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

// A random SPD matrix of bandwidth w − 1: a sum of blocks B·Bᵀ + shift·I over the runs (e, w).
EqnSystem banded(int n, int w, std::uint64_t seed, double shift = 1.0) {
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
                if (i == j) k[i * w + j] += shift;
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

// Sets b = A·u for u_i = f(i), so that u is the exact solution; returns u.
template <class F>
Vec with_solution(EqnSystem& s, F&& f) {
    Vec u(s.rows);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = f(double(i));
    s.rhs = product(s, u);
    return u;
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
    // In exact arithmetic each solver ends on the line within n steps (b excites all n eigenvalues,
    // so not sooner). In floating point all three reach 1e-12 here only at step n, the last one
    // allowed, and for n = 60 cr ends at a true residual of 0.4 to 1.2e-12 by the worker count (which
    // sets the order of the partial sums): its A·p is a recurrence as well, and the refresh of r
    // every E steps does not bring b − A·x back below the tolerance before the steps run out. What
    // the algorithm promises is a first call that ends at round-off near the line, and a second
    // call from there that meets the tolerance: its corrections, and so their rounding, are tiny.
    for (const int n : {1, 2, 9, 60}) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        EqnSystem s = laplacian(n, 1.5, -2.0);
        const SolveReport first = solve(s, 1e-12, GetParam());
        EXPECT_LE(first.iterations, std::size_t(n));
        EXPECT_NEAR(first.residual, residual_norm(s), 1e-14);
        EXPECT_LT(max_error(s.solution, line(n, 1.5, -2.0)), 1e-10);

        const SolveReport second = solve(s, 1e-12, GetParam());
        EXPECT_TRUE(second.converged);
        EXPECT_LE(second.iterations, first.converged ? 0u : std::size_t(n));
        EXPECT_LT(second.residual, 1e-12);
        EXPECT_NEAR(second.residual, residual_norm(s), 1e-14);
        EXPECT_LT(max_error(s.solution, line(n, 1.5, -2.0)), 1e-10);
    }
}

TEST_P(Solvers, RandomBandedSystemReachesTheTolerance) {
    const int n = 300;
    EqnSystem s = banded(n, 6, 42);
    const Vec want = with_solution(s, [](double i) { return std::cos(0.1 * i); });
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

// ---- What tells the three algorithms apart ---------------------------------------------------

namespace {

// A diagonal system with the given entries and b = 1.
EqnSystem diagonal(const Vec& entries) {
    Assembly a;
    a.free_count = std::int32_t(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) a.add({{std::int32_t(i), 1}}, {entries[i]}, {1.0});
    return a.system();
}

}  // namespace

TEST(Solvers, DiagonalSystemTakesOneStepPerDistinctEntryUnlessPreconditioned) {
    // Krylov methods end after as many steps as the matrix has distinct eigenvalues that b excites;
    // the Jacobi preconditioner turns a diagonal matrix into I, one step. The entries are powers of
    // two, so pcg's single step is exact.
    struct Case {
        Vec entries;
        std::size_t distinct;
    };
    const Case cases[] = {{{4.0, 4.0, 4.0}, 1},
                          {{2.0, 8.0, 2.0, 8.0, 8.0}, 2},
                          {{1.0, 2.0, 4.0, 8.0, 1.0, 2.0, 4.0, 8.0}, 4},
                          {{0.5, 1.0, 2.0, 4.0, 8.0, 0.5}, 5}};
    for (const Case& c : cases) {
        for (const SolverKind kind : kinds) {
            SCOPED_TRACE(testing::Message() << name_of(kind) << ", " << c.entries.size() << " entries");
            EqnSystem s = diagonal(c.entries);
            const SolveReport report = solve(s, 1e-12, kind);
            EXPECT_TRUE(report.converged);
            EXPECT_EQ(report.iterations, kind == SolverKind::pcg ? 1u : c.distinct);
            for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_NEAR(s.solution[i], 1.0 / c.entries[i], 1e-13);
            if (kind == SolverKind::pcg) {
                for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(s.solution[i], 1.0 / c.entries[i]);
            }
        }
    }
}

TEST(Solvers, FirstStepFollowsEachRecurrence) {
    // From x0 = 0, r0 = b, the first iterate is x1 = alpha·p0 with
    //   cg:  p0 = r0,      alpha = r0·r0 / (r0·A r0)
    //   pcg: p0 = D⁻¹ r0,  alpha = r0·p0 / (p0·A p0)
    //   cr:  p0 = r0,      alpha = r0·A r0 / (A r0·A r0).
    // A tolerance just above ‖b − A x1‖ ends each solve after that one step (the first step
    // recomputes r, so the next stop test confirms at once).
    const long double A[3][3] = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
    const long double b[3] = {1, 2, 3};
    Assembly asm3;
    asm3.free_count = 3;
    asm3.add({{0, 3}}, {4, 1, 0, 1, 3, 1, 0, 1, 2}, {1, 2, 3});
    auto mul = [&](const long double* v, long double* out) {
        for (int i = 0; i < 3; ++i) out[i] = A[i][0] * v[0] + A[i][1] * v[1] + A[i][2] * v[2];
    };
    auto dot = [](const long double* u, const long double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    long double first[3][3] = {};  // x1 per solver
    for (const SolverKind kind : kinds) {
        SCOPED_TRACE(name_of(kind));
        long double p[3], ap[3], ab[3];
        mul(b, ab);
        for (int i = 0; i < 3; ++i) p[i] = kind == SolverKind::pcg ? b[i] / A[i][i] : b[i];
        mul(p, ap);
        const long double alpha = kind == SolverKind::cg    ? dot(b, b) / dot(b, ab)
                                  : kind == SolverKind::pcg ? dot(b, p) / dot(p, ap)
                                                            : dot(b, ab) / dot(ab, ab);
        long double* x1 = first[int(kind)];
        long double r1[3];
        for (int i = 0; i < 3; ++i) x1[i] = alpha * p[i];
        mul(x1, r1);
        for (int i = 0; i < 3; ++i) r1[i] = b[i] - r1[i];
        const double tol = double(std::sqrt(dot(r1, r1)) * 1.000001L);
        ASSERT_LT(tol, std::sqrt(14.0));  // ‖r0‖ = ‖b‖: the first test does not stop
        EqnSystem s = asm3.system();
        const SolveReport report = solve(s, tol, kind);
        EXPECT_TRUE(report.converged);
        EXPECT_EQ(report.iterations, 1u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.solution[i], double(x1[i]), 1e-15);
    }
    // The three first iterates differ, so the test tells the solvers apart.
    for (int u = 0; u < 3; ++u)
        for (int v = u + 1; v < 3; ++v)
            EXPECT_GT(std::abs(first[u][0] - first[v][0]) + std::abs(first[u][1] - first[v][1]), 1e-3L) << u << v;
}

// ---- Tolerances below the attainable accuracy -------------------------------------------------

TEST(Solvers, UnattainableToleranceStagnatesNearTheBestResidual) {
    // A real model (power 3, 8 x 8 grid, non-zero boundary data and loads) asked for tol = 0 or
    // 1e-15, below what round-off allows: every call runs its n steps, warns through the report,
    // and ends near the best residual and near the converged solution, however often it is repeated.
    const Nexus model = fixtures::assembled_square(8, 3);
    for (const SolverKind kind : kinds) {
        EqnSystem ref = model.system;
        for (int call = 0; call < 5 && !solve(ref, 1e-9, kind).converged; ++call) {
        }
        const double scale = max_error(ref.solution, Vec(ref.solution.size(), 0.0));
        for (const double tol : {0.0, 1e-15}) {
            SCOPED_TRACE(testing::Message() << name_of(kind) << ", tol " << tol);
            EqnSystem s = model.system;
            double best = std::numeric_limits<double>::infinity();
            std::vector<double> finals;
            std::size_t restarts = 0;
            for (int call = 0; call < 5; ++call) {
                const SolveReport report = solve(s, tol, kind);
                EXPECT_FALSE(report.converged);
                EXPECT_EQ(report.iterations, s.rows);
                EXPECT_NEAR(report.residual, residual_norm(s), 1e-3 * report.residual);
                best = std::min(best, report.residual);
                finals.push_back(report.residual);
                restarts += report.restarts;
                // Within round-off of the converged solution: the reference met 1e-9.
                EXPECT_LT(max_error(s.solution, ref.solution), 1e-8 * scale) << "call " << call;
            }
            // The residual round-off allows here is about 2e-13. Where a call ends near it depends on
            // the matrix's last bits, which above one worker follow the order in which the workers
            // added into shared entries: now and then one call ends a few times above the best. An
            // iterate that drifts away from its best ends most calls 4 to 100 times above it; calls
            // that stay near it keep the median within about 1.4 times the best.
            std::sort(finals.begin(), finals.end());
            EXPECT_LT(best, 1e-12);
            EXPECT_LT(finals[finals.size() / 2], 3 * best);
            EXPECT_LT(finals.back(), 30 * best);
            // The periodic refresh (tol 0) and the failed confirmations (1e-15) meet mismatched
            // directions, which restart.
            EXPECT_GT(restarts, 0u);
        }
    }
}

TEST_P(Solvers, ToleranceJustAboveTheFloorIsMetInOneCall) {
    // Banded systems with the shift lowered (condition numbers near 100) and a solution of entries
    // up to 1e6, so that round-off holds the residual near 1e-8. A tol = 0 solve runs its n steps
    // and ends near that floor; a tolerance half as large again must then be met by one call from
    // the start, well within n steps. A failed confirmation replaces r while the direction still
    // belongs to the old r: left unrestarted, the iteration goes astray until the next periodic
    // refresh restarts it, comes back near the floor, fails the next confirmation, and so on until
    // its n steps run out.
    const int n = 500;
    for (const double shift : {1e-3, 1e-4}) {
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << ", seed " << seed);
            EqnSystem start = banded(n, 6, seed, shift);
            with_solution(start, [](double i) { return 1e6 * std::cos(0.1 * i); });
            const Vec& b = start.rhs;
            const double b_norm = std::sqrt(std::inner_product(b.begin(), b.end(), b.begin(), 0.0));
            EqnSystem floor_run = start;
            const double floor = solve(floor_run, 0.0, GetParam()).residual;
            // A floor of round-off (it lies near 1e-16·‖b‖), not a solve that has not converged.
            ASSERT_GT(floor, 0.0);
            ASSERT_LT(floor, 1e-15 * b_norm);

            EqnSystem s = start;
            const SolveReport report = solve(s, 1.5 * floor, GetParam());
            EXPECT_TRUE(report.converged);
            EXPECT_LT(report.iterations, std::size_t(n / 2));
            EXPECT_LT(residual_norm(s), 1.5 * floor);
        }
    }
}

TEST(Solvers, PcgCountsDoNotDependOnAPowerOfTwoScale) {
    // Scaling A, b and tol by 2^k changes no rounding and leaves x as it is: r and tol scale by
    // 2^k, ‖r‖² and tol² by 4^k, but pcg's r·z by 2^k only (z does not change). So r·z against
    // tol² depends on the scale and ‖r‖² against tol² does not. Here ‖r0‖ = 2^10·tol, and the
    // Laplacian times 2^k has r·z = ‖r‖² / 2^(k+1): from k = 20 on, r·z < tol² at step 0, the first
    // test fires and fails, and pcg tests ‖r‖² from then on. Every scale then takes the same steps
    // and confirms twice: at step 0, failing, and once at the end.
    // The starting guess adds a large smooth error (the lowest mode) and a small rough one to the
    // solution, so that r·z climbs about ninetyfold over the next steps. A solver that kept testing
    // r·z after the failure would confirm on nearly every step (an extra product each), and on
    // those steps of the climb only at the larger scales.
    const int n = 60;
    EqnSystem start = laplacian(n, 1.5, -2.0);
    const double pi = std::acos(-1.0);
    const Vec u = line(n, 1.5, -2.0);
    for (int i = 0; i < n; ++i)
        start.solution[i] = u[i] + std::sin(pi * double(i + 1) / double(n + 1)) + 1e-3 * std::cos(2.5 * i);
    const double tol = std::ldexp(residual_norm(start), -10);

    std::vector<SolveReport> reports;
    std::vector<Vec> solutions;
    for (const int k : {20, 25, 30}) {
        SCOPED_TRACE(testing::Message() << "scale 2^" << k);
        EqnSystem s = start;
        for (double& v : s.values) v = std::ldexp(v, k);
        for (double& v : s.rhs) v = std::ldexp(v, k);
        const SolveReport report = solve(s, std::ldexp(tol, k), SolverKind::pcg);
        EXPECT_TRUE(report.converged);
        EXPECT_EQ(report.confirmations, 2u);
        // ‖x − u‖ ≤ ‖b − A·x‖ / λ_min, with λ_min = 4·sin²(π / (2(n + 1))) for this Laplacian.
        EXPECT_LT(max_error(s.solution, u), tol / (4 * std::pow(std::sin(pi / (2 * (n + 1))), 2)));
        reports.push_back(report);
        solutions.push_back(s.solution);
    }
    for (std::size_t j = 1; j < reports.size(); ++j) {
        EXPECT_EQ(reports[j].iterations, reports[0].iterations) << j;
        EXPECT_EQ(reports[j].confirmations, reports[0].confirmations) << j;
        test_support::expect_same_bits(solutions[j], solutions[0], std::size_t(n));
    }
}

// ---- Interrupts ---------------------------------------------------------------------------------

namespace {

// Counts its calls and asks to stop from call `stop_at` on (never when 0).
struct CountingCheck {
    int calls = 0, stop_at = 0;
    static bool pending(void* self) {
        auto& c = *static_cast<CountingCheck*>(self);
        return ++c.calls == c.stop_at;
    }
    InterruptCheck hook() { return {pending, this}; }
};

}  // namespace

TEST_P(Solvers, InterruptStopsAtTheLastIterateAndTheSystemStaysUsable) {
    // tol = 0 would run all n steps; the check runs between steps, every few million values.
    const int n = 20000;
    EqnSystem s = banded(n, 4, 11);
    const Vec want = with_solution(s, [](double i) { return std::sin(0.01 * i); });
    CountingCheck check{.stop_at = 3};
    const SolveReport report = solve(s, 0.0, GetParam(), check.hook());
    EXPECT_TRUE(report.interrupted);
    EXPECT_FALSE(report.converged);
    EXPECT_EQ(check.calls, 3);
    EXPECT_GT(report.iterations, 2u);  // at least a step between two checks
    EXPECT_LT(report.iterations, std::size_t(n) / 10);
    EXPECT_LT(residual_norm(s), 1e-3 * std::sqrt(std::inner_product(s.rhs.begin(), s.rhs.end(), s.rhs.begin(), 0.0)));

    // The next solve continues from that iterate, and a check that never fires changes nothing.
    EqnSystem plain = s;
    CountingCheck never;
    const SolveReport resumed = solve(s, 1e-10, GetParam(), never.hook());
    const SolveReport unchecked = solve(plain, 1e-10, GetParam());
    EXPECT_TRUE(resumed.converged);
    EXPECT_FALSE(resumed.interrupted);
    EXPECT_EQ(resumed.iterations, unchecked.iterations);
    test_support::expect_same_bits(s.solution, plain.solution, std::size_t(n));
    EXPECT_LT(max_error(s.solution, want), 1e-8);
}
