// Throughput of the plot read-outs on a structured unit-square mesh whose stored values are all set:
// points written per second by plot_curves, plot_disp and plot_flux at a few sample counts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "elems/nexus.hpp"
#include "model_fixtures.hpp"
#include "elems/plots.hpp"
#include "lacc/pool.hpp"

using namespace quandel;

namespace {

// n × n squares cut by their diagonals, every table filled with one value.
Nexus grid_model(std::int32_t n, std::int32_t power) {
    Nexus model = fixtures::grid(n, power).build();
    for (Vertex& v : model.vertices) v.vals = DenseMat(1, 1);
    for (auto& [key, edge] : model.edge_map) edge.vals.assign(std::size_t(edge.kind) + 2, 0.5);
    for (Elem& e : model.elems) {
        e.skel_vals = DenseMat(std::uint64_t(skeleton_dofs(e.kind)), 1);
        e.inner_vals = DenseMat(std::uint64_t(DOF_TABLE[std::size_t(e.kind)]), 1);
    }
    return model;
}

// Best of three runs, in seconds, and the point count of the last one.
template <class Plot>
std::pair<double, std::size_t> best_of(Plot&& plot) {
    double best = 1e300;
    std::size_t points = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        points = plot();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return {best, points};
}

void row(const char* what, std::int32_t power, std::size_t elems, std::uint64_t count, std::pair<double, std::size_t> r) {
    std::printf("%-12s %6d %8zu %6llu %12zu %10.2f %12.3e\n", what, power, elems, (unsigned long long)count, r.second,
                r.first * 1e3, double(r.second) / r.first);
}

}  // namespace

int main() {
    std::printf("workers: %zu\n", num_workers());
    std::printf("%-12s %6s %8s %6s %12s %10s %12s\n", "plot", "power", "elems", "seg", "points", "ms", "points/s");
    for (const std::int32_t power : {2, 6, 10}) {
        const Nexus model = grid_model(40, power);
        const std::size_t elems = model.elems.size();
        for (const std::uint64_t seg : {4u, 12u, 30u}) {
            row("plot_curves", power, elems, seg, best_of([&] { return plot_curves(model, seg).xs.size(); }));
            row("plot_disp", power, elems, seg, best_of([&] { return plot_disp(model, seg).xs.size(); }));
            row("plot_flux", power, elems, seg, best_of([&] { return plot_flux(model, seg).x.size(); }));
        }
    }
    return 0;
}
