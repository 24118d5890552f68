// Small meshes for model tests, with hand-countable degrees of freedom.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elems/nexus.hpp"
#include "lacc/fatal.hpp"

namespace quandel::fixtures {

struct MeshInput {
    std::vector<Point> pts;
    std::vector<EdgeInput> edges;
    std::vector<CellInput> cells;

    Nexus build() const { return Nexus::build(pts, edges, cells); }
};

inline std::vector<EdgeInput> edges_of(std::initializer_list<EdgeKey> keys, std::int32_t power) {
    std::vector<EdgeInput> edges;
    for (const EdgeKey& key : keys) edges.push_back(EdgeInput{key, power, {}});
    return edges;
}

// One triangle (0, 0), (1, 0), (0, 1) with cell (0, 1, 2) and edges (0, 1), (0, 2), (1, 2).
inline MeshInput triangle(std::int32_t power) {
    return {{{0, 0}, {1, 0}, {0, 1}}, edges_of({{0, 1}, {0, 2}, {1, 2}}, power), {{{0, 1, 2}, power}}};
}

// The unit square cut by its diagonal (0, 2): cells (0, 1, 2), (0, 2, 3).
inline MeshInput square(std::int32_t power) {
    return {{{0, 0}, {1, 0}, {1, 1}, {0, 1}},
            edges_of({{0, 1}, {1, 2}, {0, 2}, {2, 3}, {0, 3}}, power),
            {{{0, 1, 2}, power}, {{0, 2, 3}, power}}};
}

// The unit square in n x n squares, each cut by its diagonal (i, j)-(i + 1, j + 1). Vertex i + (n + 1) j
// at (i / n, j / n); cells list their vertices ascending and edges are keyed (lower, higher), so every
// triangle finds its edges.
inline MeshInput grid(std::int32_t n, std::int32_t power) {
    MeshInput mesh;
    const auto id = [n](std::int32_t i, std::int32_t j) { return i + (n + 1) * j; };
    for (std::int32_t j = 0; j <= n; ++j)
        for (std::int32_t i = 0; i <= n; ++i) mesh.pts.push_back({double(i) / n, double(j) / n});
    for (std::int32_t j = 0; j <= n; ++j)
        for (std::int32_t i = 0; i <= n; ++i) {
            if (i < n) mesh.edges.push_back({{id(i, j), id(i + 1, j)}, power, {}});
            if (j < n) mesh.edges.push_back({{id(i, j), id(i, j + 1)}, power, {}});
            if (i < n && j < n) mesh.edges.push_back({{id(i, j), id(i + 1, j + 1)}, power, {}});
        }
    for (std::int32_t j = 0; j < n; ++j)
        for (std::int32_t i = 0; i < n; ++i) {
            mesh.cells.push_back({{id(i, j), id(i + 1, j), id(i + 1, j + 1)}, power});
            mesh.cells.push_back({{id(i, j), id(i, j + 1), id(i + 1, j + 1)}, power});
        }
    return mesh;
}

// Every number of a triangle's runs, in slot order.
inline std::vector<std::int32_t> expand(const DofRuns& runs) {
    std::vector<std::int32_t> numbers;
    runs.for_each([&](std::int32_t, std::int32_t d) { numbers.push_back(d); });
    return numbers;
}

// The text of the fatal condition that `call` raises.
inline std::string fatal_text(auto&& call) {
    try {
        call();
    } catch (const Fatal& f) {
        return f.text();
    }
    return "no fatal condition";
}

}  // namespace quandel::fixtures
