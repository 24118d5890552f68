// Throughput of `triangulate`: uniform random points, integer grids (cocircular everywhere, so the
// exact predicate stages run), and the many small sets of a displacement plot.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lacc/delaunay.hpp"

using namespace quandel;

namespace {

using Points = std::vector<PlanePoint>;

Points uniform(std::size_t n) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Points p(n);
    for (PlanePoint& q : p) q = {unit(rng), unit(rng)};
    return p;
}

Points grid(std::size_t n) {
    const std::size_t side = static_cast<std::size_t>(std::sqrt(double(n)));
    Points p;
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i) p.push_back({double(i), double(j)});
    return p;
}

// The corners, edge samples and lattice of the reference triangle at `seg`.
Points plot_samples(int seg) {
    Points p{{0, 0}, {1, 0}, {0, 1}};
    for (int i = 1; i < seg; ++i) p.push_back({double(i) / seg, 0.0});
    for (int i = 1; i < seg; ++i) p.push_back({0.0, double(i) / seg});
    for (int i = 1; i < seg; ++i) p.push_back({1.0 - double(i) / seg, double(i) / seg});
    for (int j = 1; j < seg; ++j)
        for (int i = 1; i + j < seg; ++i) p.push_back({double(i) / seg, double(j) / seg});
    return p;
}

// Best of a few runs of `reps` triangulations of `points`, in seconds per triangulation.
double time_per_call(const Points& points, int reps) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) {
            volatile std::size_t sink = triangulate(points).triangles.size();
            (void)sink;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / reps);
    }
    return best;
}

void row(const std::string& what, const Points& points, int reps) {
    const double t = time_per_call(points, reps);
    std::printf("%-16s %10zu %12.4f %14.3e\n", what.c_str(), points.size(), t * 1e3, double(points.size()) / t);
}

}  // namespace

int main() {
    std::printf("%-16s %10s %12s %14s\n", "set", "points", "ms/call", "points/s");
    for (std::size_t n : {10000u, 100000u, 1000000u}) row("uniform", uniform(n), n >= 1000000 ? 1 : 5);
    for (std::size_t n : {10000u, 100000u, 1000000u}) row("integer grid", grid(n), n >= 1000000 ? 1 : 5);
    for (int seg : {4, 10, 30}) row("plot seg " + std::to_string(seg), plot_samples(seg), 20000);
    return 0;
}
