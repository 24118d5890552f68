// Bit digests of the three solvers on real models: for powers 1..6 on unit-square grids with
// non-zero boundary data, force and moment, one 64-bit FNV-1a hash of the assembled matrix and
// right-hand side, and per solver and tolerance the iteration count, the refresh count, whether it
// converged and a hash of the raw bytes of the solution. Two builds give the same rows exactly when
// the solves give the same bits. Run with QUANDEL_NUM_THREADS=1: the assembly adds element
// contributions in lock order, which with several workers changes from run to run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "lacc/spr.hpp"
#include "solver_fixtures.hpp"

using namespace quandel;

namespace {

std::uint64_t digest(std::span<const double> v, std::uint64_t h = 1469598103934665603ull) {
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    for (std::size_t i = 0; i < v.size() * sizeof(double); ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

}  // namespace

// Restarts, printed by builds whose report counts them.
template <class Report>
long long restarts_of(const Report& r) {
    if constexpr (requires { r.restarts; }) return static_cast<long long>(r.restarts);
    else return -1;
}

int main() {
    const char* names[] = {"cg", "pcg", "cr"};
    std::uint64_t all = 1469598103934665603ull;
    std::printf("%-5s %-4s %-5s %-6s %-16s %-4s %-6s %-6s %-5s %-4s %-16s %s\n", "power", "mesh", "scale", "n",
                "system", "sol", "tol", "iters", "refr", "conv", "solution", "restarts");
    for (const std::int32_t power : {1, 2, 3, 4, 5, 6}) {
        for (const std::int32_t mesh : {4, 8, 12}) {
            const Nexus model = fixtures::assembled_square(mesh, power);
            // Scaled by 2^-10 (exactly), the diagonal falls below 1, so "pcg"'s test value r·z
            // exceeds ‖r‖² and its confirmations do not fail.
            for (const int scale : {0, -10}) {
                EqnSystem start = model.system;
                for (double& v : start.values) v = std::ldexp(v, scale);
                for (double& v : start.rhs) v = std::ldexp(v, scale);
                const std::uint64_t sys = digest(start.rhs, digest(start.values));
                for (const char* name : names) {
                    for (const double tol : {1e-6, 1e-8, 1e-10}) {
                        EqnSystem s = start;
                        const SolveReport r = solve(s, std::ldexp(tol, scale), std::string_view(name));
                        const std::uint64_t h = digest(s.solution);
                        all = digest(std::span(&s.solution[0], 1), all ^ h);
                        std::printf("%-5d %-4d %-5d %-6zu %016llx %-4s %-6.0e %-6zu %-5zu %-4d %016llx %lld\n", power,
                                    mesh, scale, std::size_t(s.rows), static_cast<unsigned long long>(sys), name, tol,
                                    r.iterations, r.refreshes, int(r.converged), static_cast<unsigned long long>(h),
                                    restarts_of(r));
                    }
                }
            }
        }
    }
    std::printf("all %016llx\n", static_cast<unsigned long long>(all));
}
