// Evaluation of an expression tape of 50 nodes at 10^5 points: time per walk, and heap allocations
// counted by replacing the global operator new. After the first evaluation of a copy at a shape, a
// repeated evaluation should allocate nothing at all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "lacc/arena.hpp"

namespace {

// Shared count of every allocation made through the replaced operator new. Relaxed increments
// still give an exact total, and main only compares totals read before and after a phase.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Replacing the global operator new counts allocations made anywhere in the program, including
// inside the library and std::vector. A zero size is raised to 1 so malloc is not asked for zero
// bytes, and failure throws as operator new must.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quandel::Arena;

// A load-like expression mixing every kind of routine: 50 nodes.
Arena fifty_node_tape() {
    Arena t;
    const std::uint64_t x = t.new_var(), y = t.new_var();
    const std::uint64_t r2 = t.add(t.mul(x, x), t.mul(y, y));
    const std::uint64_t r = t.sqrt(t.add_f64(r2, 1.0));
    const std::uint64_t wave = t.mul(t.sin(t.mul_f64(x, 3.0)), t.cos(t.mul_f64(y, 2.0)));
    const std::uint64_t decay = t.exp(t.neg(t.mul_f64(r2, 0.5)));
    const std::uint64_t poly = t.add(t.pow(x, 3.0), t.pow(y, 5.0));
    const std::uint64_t ratio = t.div(poly, t.add_f64(r2, 2.0));
    const std::uint64_t logs = t.add(t.ln(t.add_f64(r, 0.5)), t.log(t.add_f64(r2, 3.0)));
    const std::uint64_t hyper = t.mul(t.tanh(x), t.cosh(t.mul_f64(y, 0.25)));
    const std::uint64_t arcs = t.add(t.atan(y), t.asinh(x));
    const std::uint64_t inv = t.rev_div_f64(1.0, t.add_f64(r2, 0.75));
    std::uint64_t sum = t.add(t.add(wave, decay), t.sub(ratio, logs));
    sum = t.add(t.add(sum, hyper), t.sub(arcs, inv));
    sum = t.mul(sum, t.rev_sub_f64(1.0, t.mul_f64(decay, 0.125)));
    sum = t.add(t.div_f64(sum, 3.0), t.pow(t.sub_f64(r, 1.0), -2.0));
    while (t.node_count() < 50) sum = t.add_f64(sum, 0.0);
    return t;
}

struct Row {
    const char* what;
    std::uint64_t rows;
};

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main() {
    const std::size_t points = 100000;
    const int repeats = 20;
    std::vector<double> x(points), y(points);
    for (std::size_t j = 0; j < points; ++j) {
        // x runs from -1 upward in steps of 2/points, ending just below 1. y stays within [-1, 1].
        x[j] = -1.0 + 2.0 * double(j) / double(points);
        y[j] = std::sin(0.001 * double(j));
    }
    // Each row clones this tape, so each row's first evaluation runs on a copy that has never been
    // evaluated.
    const Arena recorded = fifty_node_tape();

    std::printf("%-22s %6s %8s %5s %11s %11s %14s %12s %16s\n", "what", "nodes", "points", "rows", "first [ms]",
                "walk [ms]", "ns/node/point", "allocs first", "allocs per walk");
    for (const Row row : {Row{"values", 1}, Row{"values and gradients", 3}}) {
        Arena copy = recorded.clone();
        auto evaluate = [&] { row.rows == 1 ? copy.eval_values(x, y) : copy.eval_gradients(x, y); };

        // The first evaluation is timed and counted apart from the repeats, since it may set up
        // storage for this shape.
        const std::uint64_t before_first = allocations.load();
        const auto first_start = std::chrono::steady_clock::now();
        evaluate();
        const double first = milliseconds(std::chrono::steady_clock::now() - first_start);
        const std::uint64_t first_allocs = allocations.load() - before_first;

        std::vector<double> times;
        // Reserving here keeps the push_back calls below from adding to the per-walk allocation
        // count.
        times.reserve(repeats);
        const std::uint64_t before_steady = allocations.load();
        for (int k = 0; k < repeats; ++k) {
            const auto start = std::chrono::steady_clock::now();
            evaluate();
            times.push_back(milliseconds(std::chrono::steady_clock::now() - start));
        }
        const double steady_allocs = double(allocations.load() - before_steady) / repeats;
        // Only the element at index 10 of 20 is put in place. It is the upper median, so one slow
        // walk cannot move the result.
        std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
        const double walk = times[repeats / 2];
        // Converts milliseconds to nanoseconds per node per point. For example, a 5 ms walk over
        // 50 nodes and 10^5 points gives 5e6 / 5e6 = 1 ns.
        const double per = walk * 1e6 / (double(copy.node_count()) * double(points));
        std::printf("%-22s %6llu %8zu %5llu %11.2f %11.2f %14.3f %12llu %16.1f\n", row.what,
                    static_cast<unsigned long long>(copy.node_count()), points, static_cast<unsigned long long>(row.rows),
                    first, walk, per, static_cast<unsigned long long>(first_allocs), steady_allocs);
    }
    return 0;
}
