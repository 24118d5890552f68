// Bit digests of the solvers, in two tables. The first: for a set of assembled unit-square problems,
// every solver's final solution, iteration count and residual over a solve and a warm start. The
// second: powers 1..6 with non-zero boundary data, force and moment, each system also scaled by 2^-10
// (exactly), so that "pcg"'s test value r·z exceeds ‖r‖² and its confirmations do not fail; per solver
// and tolerance the iteration, refresh and restart counts and the solution. A change meant to leave
// the solvers' arithmetic alone must leave the tables unchanged at the same worker count
// (QUANDEL_NUM_THREADS); reductions depend on the count, so compare tables of equal counts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "elems/assemble.hpp"
#include "elems/nexus.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"
#include "digest.hpp"
#include "moment_problem.hpp"
#include "solver_fixtures.hpp"

using namespace quandel;

namespace {

// The benchmarks' problem, assembled in a fixed order: from inside a pool task, where loops run
// serially, so that the scatter order, and so the matrix bits, do not depend on timing.
Nexus problem(std::int32_t m, std::int32_t power) {
    Nexus model = moment_problem(m, power);
    set_solver(model);
    run_tasks(2, [&](std::size_t task) {
        if (task == 0) assemble(model);
    });
    return model;
}

// Assembled from inside a pool task too, for the same reason.
Nexus assembled_square(std::int32_t m, std::int32_t power) {
    Nexus model;
    run_tasks(2, [&](std::size_t task) {
        if (task == 0) model = fixtures::assembled_square(m, power);
    });
    return model;
}

// Restarts, printed by builds whose report counts them.
template <class Report>
long long restarts_of(const Report& r) {
    if constexpr (requires { r.restarts; }) return static_cast<long long>(r.restarts);
    else return -1;
}

void scaled_table(Digest& all) {
    std::printf("%-5s %-4s %-5s %-6s %-16s %-4s %-6s %-6s %-5s %-4s %-16s %s\n", "power", "mesh", "scale", "n",
                "system", "sol", "tol", "iters", "refr", "conv", "solution", "restarts");
    for (const std::int32_t power : {1, 2, 3, 4, 5, 6}) {
        for (const std::int32_t mesh : {4, 8, 12}) {
            const Nexus model = assembled_square(mesh, power);
            for (const int scale : {0, -10}) {
                EqnSystem start = model.system;
                for (double& v : start.values) v = std::ldexp(v, scale);
                for (double& v : start.rhs) v = std::ldexp(v, scale);
                Digest sys;
                sys.doubles(start.values);
                sys.doubles(start.rhs);
                for (const std::string_view kind : {"cg", "pcg", "cr"}) {
                    for (const double tol : {1e-6, 1e-8, 1e-10}) {
                        EqnSystem s = start;
                        const SolveReport r = solve(s, std::ldexp(tol, scale), kind);
                        Digest d;
                        d.doubles(s.solution);
                        all.value(d.h);
                        std::printf("%-5d %-4d %-5d %-6zu %016llx %-4s %-6.0e %-6zu %-5zu %-4d %016llx %lld\n", power,
                                    mesh, scale, std::size_t(s.rows), static_cast<unsigned long long>(sys.h),
                                    std::string(kind).c_str(), tol, r.iterations, r.refreshes, int(r.converged),
                                    static_cast<unsigned long long>(d.h), restarts_of(r));
                    }
                }
            }
        }
    }
}

}  // namespace

int main() {
    struct Case {
        std::int32_t m, power;
        double tol;
    };
    // Small systems (chunks run on the caller), one that runs on the pool, and tolerances that
    // converge, that stagnate near attainable accuracy, and that run every step.
    const Case cases[] = {{3, 1, 1e-10}, {3, 3, 1e-12}, {8, 1, 1e-10}, {8, 2, 1e-10}, {8, 5, 1e-9},
                          {6, 2, 0.0},   {4, 4, 1e-15}, {60, 1, 1e-7}, {50, 2, 1e-6}, {135, 1, 1e-2}};
    std::printf("workers %zu\n", num_workers());
    std::printf("%-4s %-5s %-7s %-4s %-8s %-6s %-16s\n", "m", "power", "tol", "kind", "n", "iters", "digest");
    Digest all;
    for (const Case& c : cases) {
        const Nexus base = problem(c.m, c.power);
        for (const std::string_view kind : {"cg", "pcg", "cr"}) {
            Nexus model = base;
            Digest d;
            std::size_t iterations = 0;
            // A first solve, then a warm start at a tighter tolerance.
            for (const double tol : {c.tol, c.tol / 10}) {
                const SolveReport report = solve(model.system, tol, kind);
                iterations += report.iterations;
                d.value(report.iterations);
                d.value(report.converged);
                d.value(report.residual);
                d.bytes(model.system.solution.data(), model.system.solution.size() * sizeof(double));
            }
            all.value(d.h);
            std::printf("%-4d %-5d %-7.0e %-4s %-8zu %-6zu %016llx\n", c.m, c.power, c.tol,
                        std::string(kind).c_str(), std::size_t(model.system.rows), iterations,
                        static_cast<unsigned long long>(d.h));
        }
    }
    std::printf("\n");
    scaled_table(all);
    std::printf("all %016llx\n", static_cast<unsigned long long>(all.h));
}
