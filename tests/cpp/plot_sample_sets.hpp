// The point sets a displacement plot hands to `triangulate` for one triangle, shared by the
// triangulation tests and benchmarks.
#pragma once

#include <vector>

#include "lacc/delaunay.hpp"

namespace quandel {

// Corners a, b, c; seg - 1 samples along each edge (a, b), (a, c), (b, c); then the lattice inside,
// every position formed as a + s (b - a) + t (c - a).
inline std::vector<PlanePoint> plot_sample_set(PlanePoint a, PlanePoint b, PlanePoint c, int seg) {
    const auto at = [&](double s, double t) {
        return PlanePoint{a.x + s * (b.x - a.x) + t * (c.x - a.x), a.y + s * (b.y - a.y) + t * (c.y - a.y)};
    };
    std::vector<PlanePoint> p{a, b, c};
    for (int i = 1; i < seg; ++i) p.push_back(at(double(i) / seg, 0.0));
    for (int i = 1; i < seg; ++i) p.push_back(at(0.0, double(i) / seg));
    for (int i = 1; i < seg; ++i) p.push_back(at(1.0 - double(i) / seg, double(i) / seg));
    for (int j = 1; j < seg; ++j)
        for (int i = 1; i + j < seg; ++i) p.push_back(at(double(i) / seg, double(j) / seg));
    return p;
}

}  // namespace quandel
