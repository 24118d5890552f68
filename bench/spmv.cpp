// Memory throughput of the solver kernels: the parallel vector operations and the segment SpMV on
// matrices with the pattern of triangulated grids of element kinds 0, 3 and 9.
//
// Prints one table; rates are bytes streamed per second (each operand read or written once).
// QUANDEL_NUM_THREADS sets the worker count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/misc.hpp"
#include "lacc/pool.hpp"
#include "lacc/spr.hpp"

using namespace quandel;

namespace {

// Best time per call of f, over repetitions filling about 0.3 s.
template <class F>
double seconds_per_call(F&& f) {
    using clock = std::chrono::steady_clock;
    f();
    double best = 1e300, spent = 0.0;
    for (int round = 0; round < 5 || spent < 0.3; ++round) {
        int reps = 1;
        double t = 0.0;
        for (;; reps *= 2) {
            const auto start = clock::now();
            for (int r = 0; r < reps; ++r) f();
            t = std::chrono::duration<double>(clock::now() - start).count();
            if (t > 0.02) break;
        }
        best = std::min(best, t / reps);
        spent += t;
        if (round > 50) break;
    }
    return best;
}

void row(const char* what, std::size_t size, double bytes, double seconds) {
    std::printf("%-14s %12zu %12.3f %10.2f\n", what, size, seconds * 1e6, bytes / seconds * 1e-9);
}

double sink = 0.0;

void vector_ops(std::size_t n) {
    std::vector<double> x(n, 1.0), y(n, 0.5), w(n, 2.0);
    const double b = 8.0 * double(n);
    row("par_dot", n, 2 * b, seconds_per_call([&] { sink += par_dot(x, y); }));
    row("par_norm_sq", n, b, seconds_per_call([&] { sink += par_norm_sq(x); }));
    row("par_copy", n, 2 * b, seconds_per_call([&] { par_copy(x, y); }));
    row("par_sub", n, 3 * b, seconds_per_call([&] { par_sub(x, y); }));
    row("par_add_scaled", n, 3 * b, seconds_per_call([&] { par_add_scaled(x, 1e-9, y); }));
    row("par_scale_add", n, 3 * b, seconds_per_call([&] { par_scale_add(x, 0.5, y); }));
    row("par_mul", n, 3 * b, seconds_per_call([&] { par_mul(x, y, w); }));
}

// The skeleton numbering of an m × m grid of squares cut into triangles, every number free: each
// vertex one number, each edge p displacement and p + 1 flux numbers in one block.
struct Grid {
    std::vector<DofRuns> elems;
    std::int32_t count = 0;

    Grid(int m, int p) {
        const int nv = (m + 1) * (m + 1);
        auto vertex = [&](int i, int j) { return j * (m + 1) + i; };
        // Edge blocks: horizontal (m (m + 1)), vertical ((m + 1) m), diagonal (m m).
        const int block = 2 * p + 1;
        auto horizontal = [&](int i, int j) { return nv + block * (j * m + i); };
        auto vertical = [&](int i, int j) { return nv + block * (m * (m + 1) + j * (m + 1) + i); };
        auto diagonal = [&](int i, int j) { return nv + block * (2 * m * (m + 1) + j * m + i); };
        count = nv + block * (2 * m * (m + 1) + m * m);
        auto add = [&](int a, int b, int c, int e0, int e1, int e2) {
            DofRuns runs;
            for (int v : {a, b, c}) runs.push({v, 1});
            for (int e : {e0, e1, e2}) runs.push({e, p});
            for (int e : {e0, e1, e2}) runs.push({e + p, p + 1});
            elems.push_back(runs);
        };
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i) {
                add(vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1), horizontal(i, j), diagonal(i, j),
                    vertical(i + 1, j));
                add(vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1), diagonal(i, j), vertical(i, j),
                    horizontal(i, j + 1));
            }
    }
};

void spmv_on_grid(int kind, int m) {
    const Grid grid(m, kind);
    EqnSystem s;
    build_system(s, grid.count, grid.elems.size(), [&](std::size_t e) -> const DofRuns& { return grid.elems[e]; });
    for (std::size_t i = 0; i < s.values.size(); ++i) s.values[i] = 1.0 / double(1 + i % 7);
    const std::size_t n = s.rows;
    std::vector<double> x(n, 1.0), y(n);
    const SpmvPlan plan = plan_spmv(s);
    // Values, segments, row pointers, x and y, each once.
    const double bytes = 8.0 * double(s.values.size()) + 8.0 * double(s.segments.size()) + 4.0 * double(n) +
                         16.0 * double(n);
    char label[32];
    std::snprintf(label, sizeof label, "spmv kind %d", kind);
    row(label, n, bytes, seconds_per_call([&] { spmv(s, plan, x, y); }));
    // The solvers' product: with x·y summed in the chunks of the vector operations.
    std::snprintf(label, sizeof label, "spmv+dot k%d", kind);
    double xy = 0.0;
    row(label, n, bytes, seconds_per_call([&] { spmv_sums(s, plan, x, y, 1, &xy); }));
    sink += xy;
    std::printf("%-14s %12s nnz %zu, %.1f values per segment\n", "", "",
                s.values.size(), double(s.values.size()) / double(s.segments.size() - 2));
}

}  // namespace

int main() {
    std::printf("workers: %zu\n", num_workers());
    std::printf("%-14s %12s %12s %10s\n", "operation", "size", "time [us]", "GB/s");
    for (std::size_t n : {std::size_t{1000}, std::size_t{30000}, std::size_t{100000}, std::size_t{1000000},
                          std::size_t{10000000}})
        vector_ops(n);
    for (const int kind : {0, 3, 9}) {
        for (const int m : {8, 40, kind == 9 ? 120 : 300}) spmv_on_grid(kind, m);
    }
    return sink == 12345.0;
}
