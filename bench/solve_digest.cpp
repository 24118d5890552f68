// Bit digests of the solvers: for a set of assembled unit-square problems, every solver's final
// solution, iteration count and residual, hashed (64-bit FNV-1a of the raw bytes). A change meant to
// leave the solvers' arithmetic alone must leave the table unchanged at the same worker count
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
#include "moment_problem.hpp"

using namespace quandel;

namespace {

struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    template <class T>
    void value(T v) { bytes(&v, sizeof v); }
};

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
    std::printf("all %016llx\n", static_cast<unsigned long long>(all.h));
}
