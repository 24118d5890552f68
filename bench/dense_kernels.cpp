// Dense kernels at the sizes of the largest element (kind 9: 126 interior, 60 skeleton unknowns),
// against the core's measured AVX2 FMA rate. Prints one table; asserts nothing.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "lacc/dym.hpp"

using namespace quandel;

namespace {

using Clock = std::chrono::steady_clock;

// Best time in seconds of `reps` runs of op, each after a fresh untimed setup.
double best_seconds(int reps, const std::function<void()>& setup, const std::function<void()>& op) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        // Setup runs outside the timed span and restores the input, because each kernel overwrites
        // its operand in place.
        setup();
        const auto t0 = Clock::now();
        op();
        const auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

DenseMat random_mat(std::mt19937_64& g, std::size_t rows, std::size_t cols) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    DenseMat m(rows, cols);
    for (double& x : m.data) x = u(g);
    return m;
}

// M·Mᵀ is symmetric positive semidefinite. Adding n to the diagonal lifts every eigenvalue to at
// least n, so the Cholesky factorisation below succeeds.
DenseMat random_spd(std::mt19937_64& g, std::size_t n) {
    const DenseMat m = random_mat(g, n, n);
    DenseMat a(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = i == j ? static_cast<double>(n) : 0.0;
            // s adds the dot product of rows i and j of m to the diagonal term.
            for (std::size_t k = 0; k < n; ++k) s += m(i, k) * m(j, k);
            a(i, j) = s;
        }
    return a;
}

// Floating-point operations per second of a register-only loop of independent FMA chains: what one
// core can reach with 256-bit FMAs.
double fma_peak() {
    // Twelve independent accumulators keep enough FMAs in flight that throughput, not the latency
    // of one chain, bounds the loop.
    constexpr int chains = 12;
    constexpr long steps = 20'000'000;
    __m256d acc[chains];
    for (int c = 0; c < chains; ++c) acc[c] = _mm256_set1_pd(c * 1e-3);
    // With m just below 1 and a small added term, each chain settles toward a / (1 − m) = 1e-3.
    // Values therefore neither overflow nor turn denormal.
    const __m256d m = _mm256_set1_pd(0.999999), a = _mm256_set1_pd(1e-9);
    const auto t0 = Clock::now();
    for (long s = 0; s < steps; ++s)
        for (int c = 0; c < chains; ++c) acc[c] = _mm256_fmadd_pd(acc[c], m, a);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Reading one lane of every accumulator makes the results observable, so the timed loop cannot
    // be discarded.
    double sink = 0.0;
    alignas(32) double lanes[4];
    for (int c = 0; c < chains; ++c) {
        _mm256_store_pd(lanes, acc[c]);
        sink += lanes[0];
    }
    if (sink == 42.0) std::puts("");  // keeps the loop alive
    // Each 256-bit FMA does a multiply and an add on 4 lanes, which is 8 flops.
    return 8.0 * chains * static_cast<double>(steps) / seconds;
}

}  // namespace

int main() {
    std::mt19937_64 g(1);
    const std::size_t n = 126, skel = 60;
    const int reps = 2000;
    const DenseMat spd = random_spd(g, n);
    // The factor is computed once and only read by the solve kernels. Their right-hand sides are
    // reset by setup before every run.
    DenseMat factor = spd;
    factor.cholesky();
    const DenseMat rhs_block = random_mat(g, n, skel), rhs = random_mat(g, n, 1);
    const DenseMat a = random_mat(g, skel, n), b = random_mat(g, n, skel), b1 = random_mat(g, n, 1);
    const DenseMat c0 = random_mat(g, skel, skel);

    DenseMat work;
    struct Row {
        const char* what;
        const char* size;
        double flops;
        double seconds;
    };
    const double nn = static_cast<double>(n), ss = static_cast<double>(skel);
    const Row rows[] = {
        {"cholesky", "126 x 126", nn * nn * nn / 3.0,
         best_seconds(reps, [&] { work = spd; }, [&] { work.cholesky(); })},
        {"cholesky_solve_mat", "126 x 126, 60 columns", 2.0 * nn * nn * ss,
         best_seconds(reps, [&] { work = rhs_block; }, [&] { factor.cholesky_solve_mat(work); })},
        {"cholesky_solve", "126 x 126, 1 column", 2.0 * nn * nn,
         best_seconds(reps, [&] { work = rhs; }, [&] { factor.cholesky_solve(work); })},
        {"sub_mul", "60 x 126 times 126 x 60", 2.0 * ss * nn * ss,
         best_seconds(reps, [&] { work = c0; }, [&] { work.sub_mul(a, b); })},
        {"sub_mul (one column)", "60 x 126 times 126 x 1", 2.0 * ss * nn,
         best_seconds(reps, [&] { work = c0; }, [&] { work.sub_mul(a, b1); })},
    };
    // Percentages are taken against this single-core rate, so values near or above 100% point to a
    // slow peak measurement.
    const double peak = fma_peak();
    std::printf("%-22s %-26s %12s %10s %10s\n", "what", "size", "time (us)", "GFLOP/s", "of peak");
    for (const Row& r : rows)
        std::printf("%-22s %-26s %12.2f %10.2f %9.0f%%\n", r.what, r.size, r.seconds * 1e6, r.flops / r.seconds * 1e-9,
                    100.0 * r.flops / r.seconds / peak);
    std::printf("%-22s %-26s %12s %10.2f %9.0f%%\n", "fma peak (one core)", "12 chains x 4 lanes", "-", peak * 1e-9,
                100.0);
    return 0;
}
