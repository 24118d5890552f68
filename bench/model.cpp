// The main road on a unit-square mesh of about 10^5 condensed unknowns, per power: time of
// set_dofs, set_solver, assemble, one solve (iterations and time per iteration) and set_vals.
// Run with QUANDEL_NUM_THREADS=1 and without it to compare one worker with all (bench/model.sh).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "elems/assemble.hpp"
#include "elems/nexus.hpp"
#include "elems/vals.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"
#include "moment_problem.hpp"

using namespace quandel;

int main() {
    std::printf("%-6s %-8s %-5s %-9s %-9s %-10s %-12s %-11s %-6s %-12s %-10s\n", "power", "workers", "n",
                "unknowns", "set_dofs", "set_solver", "assemble", "solve", "iters", "per iter", "set_vals");
    for (const std::int32_t power : {2, 5, 10}) {
        // Free skeleton unknowns are about n²(6p − 2) for power p.
        const auto n = std::int32_t(std::lround(std::sqrt(1e5 / (6.0 * power - 2.0))));
        double t_dofs = 0.0;
        Nexus model = moment_problem(n, power, &t_dofs);
        const double t_solver = seconds([&] { set_solver(model); });
        const double t_assemble = seconds([&] { assemble(model); });
        SolveReport report;
        const double t_solve = seconds([&] { report = solve(model.system, 1e-10, std::string_view("pcg")); });
        const double t_vals = seconds([&] { set_vals(model); });
        std::printf("%-6d %-8zu %-5d %-9zu %-9.4f %-10.3f %-12.3f %-11.3f %-6zu %-12.2e %-10.3f\n", power,
                    num_workers(), n, std::size_t(model.system.rows), t_dofs, t_solver, t_assemble, t_solve,
                    report.iterations, t_solve / double(std::max<std::size_t>(report.iterations, 1)), t_vals);
    }
}
