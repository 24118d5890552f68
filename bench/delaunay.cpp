// Throughput of `triangulate`: uniform random points, integer grids (cocircular everywhere, so the
// exact predicate stages run), and the many small sets of a displacement plot.
//
// With the argument `digest`: one 64-bit hash of every output (triangles, half-edges, hull) per family
// of reproducible random point sets, and the number of sets whose output is not a valid
// triangulation (`digest FILE` also writes one line per set). Two builds that agree on a family's hash agree on every output of that family bit
// for bit, so a change meant to leave regular inputs alone is checked by comparing the tables.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lacc/delaunay.hpp"
#include "plot_sample_sets.hpp"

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
Points plot_samples(int seg) { return plot_sample_set({0, 0}, {1, 0}, {0, 1}, seg); }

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

// ---------------------------------------------------------------------------------------------
// Digest of outputs.

struct Fnv {
    std::uint64_t h = 14695981039346656037ull;
    void add(std::uint64_t v) {
        for (int b = 0; b < 8; ++b) h = (h ^ ((v >> (8 * b)) & 0xff)) * 1099511628211ull;
    }
    void add(const std::vector<std::uint64_t>& list) {
        add(list.size());
        for (std::uint64_t v : list) add(v);
    }
};

// Whether the output covers the hull of the points once: every triangle strictly clockwise under the
// exact sign, half-edges paired with reversed ends, the unpaired ones forming the hull cycle, which
// turns clockwise without a reflex corner, and every position used (points farther apart than the
// near-duplicate tolerance). A consistent clockwise mesh bounded by a convex cycle covers it exactly once.
bool valid(const Points& p, const Triangulation& t) {
    const auto& tr = t.triangles;
    const auto& he = t.halfedges;
    if (tr.empty()) {
        for (const PlanePoint& q : p)
            if (orient2d(p[0], p[t.hull.empty() ? 0 : t.hull.back()], q) != 0.0) return false;
        return true;
    }
    for (std::size_t k = 0; k < tr.size(); k += 3)
        if (!(orient2d(p[tr[k]], p[tr[k + 1]], p[tr[k + 2]]) < 0.0)) return false;
    std::map<std::uint64_t, std::uint64_t> boundary;
    for (std::uint64_t h = 0; h < he.size(); ++h) {
        if (he[h] == EMPTY) {
            if (!boundary.emplace(tr[h], tr[next_halfedge(h)]).second) return false;
        } else if (he[he[h]] != h || tr[he[h]] != tr[next_halfedge(h)]) {
            return false;
        }
    }
    if (boundary.size() != t.hull.size()) return false;
    const std::size_t m = t.hull.size();
    for (std::size_t k = 0; k < m; ++k) {
        const auto edge = boundary.find(t.hull[k]);
        if (edge == boundary.end() || edge->second != t.hull[(k + 1) % m]) return false;
        if (orient2d(p[t.hull[k]], p[t.hull[(k + 1) % m]], p[t.hull[(k + 2) % m]]) > 0.0) return false;
    }
    for (const PlanePoint& q : p)  // the hull cycle must hold every point
        for (std::size_t k = 0; k < m; ++k)
            if (orient2d(p[t.hull[k]], p[t.hull[(k + 1) % m]], q) > 0.0) return false;
    std::set<std::pair<double, double>> used;
    for (std::uint64_t id : tr) used.emplace(p[id].x, p[id].y);
    for (const PlanePoint& q : p) {
        if (used.count({q.x, q.y})) continue;
        bool near = false;
        for (const auto& [x, y] : used) near |= std::abs(x - q.x) <= 0x1p-51 && std::abs(y - q.y) <= 0x1p-51;
        if (!near) return false;
    }
    return true;
}

struct Family {
    const char* name;
    int sets;
    std::function<Points(std::mt19937_64&)> make;
};

// With `file`, one line per set: family, index, hash of its output, and whether it is valid.
int digest(const char* file) {
    FILE* sets_out = file ? std::fopen(file, "w") : nullptr;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Family families[] = {
        {"uniform", 2000, [&](std::mt19937_64& rng) {
             Points p(3 + rng() % 300);
             for (PlanePoint& q : p) q = {unit(rng), unit(rng)};
             return p;
         }},
        {"small ints", 4000, [&](std::mt19937_64& rng) {
             const int range = 1 + rng() % 12;
             Points p(1 + rng() % 60);
             for (PlanePoint& q : p) q = {double(rng() % (range + 1)), double(rng() % (range + 1))};
             return p;
         }},
        {"grid", 200, [&](std::mt19937_64& rng) {
             const int nx = 2 + rng() % 30, ny = 2 + rng() % 30;
             const double step = std::ldexp(1.0, int(rng() % 7) - 3);
             Points p;
             for (int j = 0; j < ny; ++j)
                 for (int i = 0; i < nx; ++i) p.push_back({i * step, j * step});
             std::shuffle(p.begin(), p.end(), rng);
             return p;
         }},
        {"plot samples", 3000, [&](std::mt19937_64& rng) {
             PlanePoint c[3];
             for (PlanePoint& q : c) q = {unit(rng) * 4 - 2, unit(rng) * 4 - 2};
             return plot_sample_set(c[0], c[1], c[2], 1 + rng() % 12);
         }},
        {"near-collinear", 2000, [&](std::mt19937_64& rng) {
             Points p(3 + rng() % 60);
             const double slope = unit(rng), noise = std::ldexp(1.0, -int(40 + rng() % 14));
             for (std::size_t i = 0; i < p.size(); ++i) {
                 if (rng() % 2) p[i] = {i * 0.1, i * 0.3};
                 else {
                     const double x = unit(rng);
                     p[i] = {x, slope * x + 1.0 + noise * (unit(rng) - 0.5)};
                 }
             }
             std::shuffle(p.begin(), p.end(), rng);
             return p;
         }},
        {"thin plot samples", 2000, [&](std::mt19937_64& rng) {
             const double x0 = unit(rng) * 2 - 1, x1 = unit(rng) * 2 - 1, xm = x0 + (x1 - x0) * unit(rng);
             const double s = unit(rng) * 4 - 2, t = unit(rng) * 2 - 1;
             const double off = std::pow(10.0, -9.0 - 5.0 * unit(rng));
             return plot_sample_set({x0, s * x0 + t}, {x1, s * x1 + t}, {xm, s * xm + t + off}, 2 + rng() % 11);
         }},
    };
    std::printf("%-18s %6s %16s %8s\n", "family", "sets", "digest", "invalid");
    for (const Family& f : families) {
        std::mt19937_64 rng(std::hash<std::string>{}(f.name) & 0xffff);
        Fnv all;
        int invalid = 0;
        for (int s = 0; s < f.sets; ++s) {
            const Points p = f.make(rng);
            const Triangulation t = triangulate(p);
            all.add(t.triangles);
            all.add(t.halfedges);
            all.add(t.hull);
            const bool ok = valid(p, t);
            invalid += !ok;
            if (sets_out) {
                Fnv one;
                one.add(t.triangles);
                one.add(t.halfedges);
                one.add(t.hull);
                std::fprintf(sets_out, "%s\t%d\t%016llx\t%d\n", f.name, s, static_cast<unsigned long long>(one.h), ok);
            }
        }
        std::printf("%-18s %6d %016llx %8d\n", f.name, f.sets, static_cast<unsigned long long>(all.h), invalid);
    }
    if (sets_out) std::fclose(sets_out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "digest") == 0) return digest(argc > 2 ? argv[2] : nullptr);
    std::printf("%-16s %10s %12s %14s\n", "set", "points", "ms/call", "points/s");
    for (std::size_t n : {10000u, 100000u, 1000000u}) row("uniform", uniform(n), n >= 1000000 ? 1 : 5);
    for (std::size_t n : {10000u, 100000u, 1000000u}) row("integer grid", grid(n), n >= 1000000 ? 1 : 5);
    for (int seg : {4, 10, 30}) row("plot seg " + std::to_string(seg), plot_samples(seg), 20000);
    return 0;
}
