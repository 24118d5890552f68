// Time of set_dofs on a fresh unit-square grid of about 10^6 triangles at power 1, best of five:
// cells ascending with keys (low, high), and cells descending with keys (high, low), which also has
// every descending key's reverse looked up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "elems/nexus.hpp"
#include "model_fixtures.hpp"

using namespace quandel;

namespace {

double best_set_dofs(const fixtures::MeshInput& mesh) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        Nexus model = mesh.build();
        const auto start = std::chrono::steady_clock::now();
        model.set_dofs();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::int32_t n = 707;  // 2n² triangles
    const fixtures::MeshInput ascending = fixtures::grid(n, 1);
    fixtures::MeshInput descending = ascending;
    for (CellInput& cell : descending.cells) std::swap(cell.verts[0], cell.verts[2]);
    for (EdgeInput& edge : descending.edges) std::swap(edge.key.key0, edge.key.key1);

    std::printf("%-12s %-10s %-10s %-10s\n", "cells", "triangles", "edges", "set_dofs");
    const std::pair<const char*, const fixtures::MeshInput*> meshes[] = {{"ascending", &ascending},
                                                                          {"descending", &descending}};
    for (const auto& [name, mesh] : meshes)
        std::printf("%-12s %-10zu %-10zu %-10.4f\n", name, mesh->cells.size(), mesh->edges.size(),
                    best_set_dofs(*mesh));
}
