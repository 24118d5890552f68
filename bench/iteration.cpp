// The solver iteration against the machine's streaming bandwidth, and set_solver, per power on a
// unit-square mesh of about 10^5 condensed unknowns (the first argument sets another count, further
// ones the powers).
//
// Triad bandwidth: a[i] = b[i] + s·c[i] over three vectors far beyond cache, in chunks on the pool.
// Per power: set_solver, the sparse product (GB/s), and the time per "pcg" iteration with the bytes
// an iteration must stream at least: the matrix (values and segments) and row pointers once, the
// product's input and output, and eleven vector sweeps (x, p, r, q, m read, x, r, q written; p read,
// q read, p written). Its share of the triad rate says how close the iteration is to memory speed.
// Run with QUANDEL_NUM_THREADS=1 and without it to compare one worker with all.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "elems/assemble.hpp"
#include "elems/nexus.hpp"
#include "lacc/misc.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"
#include "moment_problem.hpp"

using namespace quandel;

namespace {

// Best of `reps` calls.
template <class F>
double best_of(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) best = std::min(best, seconds(f));
    return best;
}

double triad_gb_per_s() {
    const std::size_t n = std::size_t{1} << 25;  // 256 MiB per vector
    std::vector<double> a(n), b(n, 1.0), c(n, 2.0);
    const double t = best_of(5, [&] {
        par_chunks(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) a[i] = b[i] + 0.5 * c[i];
        });
    });
    return 24.0 * double(n) / t * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const double unknowns = argc > 1 ? std::atof(argv[1]) : 1e5;
    // Further arguments name the powers; all of 1, 2, 3, 4, 6, 8, 10 by default.
    std::vector<std::int32_t> powers;
    for (int a = 2; a < argc; ++a) powers.push_back(std::atoi(argv[a]));
    if (powers.empty()) powers = {1, 2, 3, 4, 6, 8, 10};
    const double triad = triad_gb_per_s();
    std::printf("workers %zu, triad %.1f GB/s\n", num_workers(), triad);
    std::printf("%-6s %-8s %-9s %-7s %-11s %-10s %-10s %-7s %-11s %-9s %-8s\n", "power", "unknowns", "nnz/row",
                "val/seg", "set_solver", "spmv [us]", "spmv GB/s", "iters", "iter [us]", "iter GB/s", "of triad");
    for (const std::int32_t power : powers) {
        const auto m = std::int32_t(std::lround(std::sqrt(unknowns / (6.0 * power - 2.0))));
        Nexus model = moment_problem(m, power);
        const double t_solver = best_of(3, [&] { set_solver(model); });
        assemble(model);
        const EqnSystem& s = model.system;
        const std::size_t n = s.rows, nnz = s.values.size(), segs = s.segments.size() - 2;
        const double matrix_bytes = 8.0 * double(nnz) + 8.0 * double(segs) + 4.0 * double(n);
        std::vector<double> x(n, 1.0), y(n);
        const SpmvPlan plan = plan_spmv(s);
        const double t_spmv = best_of(10, [&] { spmv(s, plan, x, y); });
        const double spmv_bytes = matrix_bytes + 16.0 * double(n);

        // Some hundred iterations from zero: tol a tenth of the initial residual ‖b‖.
        const double tol = 0.1 * std::sqrt(par_norm_sq(model.system.rhs));
        SolveReport report;
        double t_solve = 1e300;
        for (int r = 0; r < 2; ++r) {
            std::fill(model.system.solution.begin(), model.system.solution.end(), 0.0);
            t_solve = std::min(t_solve, seconds([&] { report = solve(model.system, tol, std::string_view("pcg")); }));
        }
        const double t_iter = t_solve / double(std::max<std::size_t>(report.iterations, 1));
        const double iter_bytes = spmv_bytes + 8.0 * 11.0 * double(n);
        std::printf("%-6d %-8zu %-9.1f %-7.2f %-11.4f %-10.1f %-10.1f %-7zu %-11.1f %-9.1f %-8.2f\n", power, n,
                    double(nnz) / double(n), double(nnz) / double(segs), t_solver, t_spmv * 1e6,
                    spmv_bytes / t_spmv * 1e-9, report.iterations, t_iter * 1e6, iter_bytes / t_iter * 1e-9,
                    iter_bytes / t_iter * 1e-9 / triad);
    }
}
