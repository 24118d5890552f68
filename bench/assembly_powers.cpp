// The element passes of the main road per power 1..10 on a unit-square grid of about 10^5 condensed
// unknowns: set_solver after set_dofs (the pattern built), set_solver again (the system zeroed),
// assemble and set_vals, each the best of three runs, with the time per element of assemble and
// set_vals. Run with QUANDEL_NUM_THREADS=1 and without it to compare one worker with all.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "elems/assemble.hpp"
#include "elems/nexus.hpp"
#include "elems/vals.hpp"
#include "lacc/pool.hpp"
#include "model_fixtures.hpp"

using namespace quandel;

namespace {

template <class F, class Setup>
double best_seconds(F&& f, Setup&& setup) {
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        setup();
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

template <class F>
double best_seconds(F&& f) {
    return best_seconds(f, [] {});
}

}  // namespace

int main() {
    std::printf("%-6s %-8s %-5s %-9s %-9s %-11s %-11s %-11s %-11s %-14s %-14s\n", "power", "workers", "n",
                "elements", "unknowns", "set_solver", "again", "assemble", "set_vals", "assemble [us]",
                "set_vals [us]");
    for (std::int32_t power = 1; power <= 10; ++power) {
        // Free skeleton unknowns are about n²(6p − 2) for power p.
        const auto n = std::int32_t(std::lround(std::sqrt(1e5 / (6.0 * power - 2.0))));
        Nexus model = fixtures::grid(n, power).build();
        model.set_dofs();
        model.set_consts(1.0, 3.0, 0.5);
        Arena arena;
        const auto x = arena.new_var(), y = arena.new_var();
        model.set_force(0, {}, arena, {arena.add_f64(arena.mul(x, y), 1.0)});
        model.set_moment(0, {}, arena, {arena.mul(x, y), arena.sin(x)});
        const double t_solver = best_seconds([&] { set_solver(model); }, [&] { model.set_dofs(); });
        const double t_again = best_seconds([&] { set_solver(model); });
        const double t_assemble = best_seconds([&] { assemble(model); });
        const double t_vals = best_seconds([&] { set_vals(model); });
        const double elems = double(model.elems.size());
        std::printf("%-6d %-8zu %-5d %-9zu %-9zu %-11.6f %-11.6f %-11.6f %-11.6f %-14.2f %-14.2f\n", power,
                    num_workers(), n, model.elems.size(), std::size_t(model.system.rows), t_solver, t_again,
                    t_assemble, t_vals,
                    1e6 * t_assemble / elems, 1e6 * t_vals / elems);
    }
}
