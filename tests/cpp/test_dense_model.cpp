// A whole model solved without the sparse system: every triangle's condensed system added into a dense
// matrix, solved, and distributed by set_vals. Polynomial solutions of the model's degree must come
// back to round-off on every vertex, edge and triangle, which only happens when numbering, edge
// orientation, condensation and recovery agree. Also the distribution passes of set_vals themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dense_assembler.hpp"
#include "elems/vals.hpp"

namespace quandel {
namespace {

using namespace kernel_testing;

constexpr double c0 = 1, c1 = 3, c2 = 0.5;

// The 3 × 3 grid of the unit square (both triangle orientations occur) with the left side prescribed,
// natural conditions on the other three sides, and the exact loads of u: f = 0, m = (c1 − c0)∇u.
Nexus model_for(const Poly& u, int p) {
    Nexus model = fixtures::grid(3, p + 1).build();
    std::vector<std::int32_t> left;
    std::vector<EdgeKey> left_edges;
    for (std::int32_t j = 0; j <= 3; ++j) {
        left.push_back(4 * j);
        if (j < 3) left_edges.push_back({4 * j, 4 * j + 4});
    }
    model.set_boundary(left, left_edges);
    model.set_dofs();
    model.set_consts(c0, c1, c2);
    model.moments.insert_or_assign(0, moment_of(u, c1 - c0));
    prescribe(model, u);
    return model;
}

class DenseModel : public ::testing::TestWithParam<int> {};

TEST_P(DenseModel, ReproducesAPolynomialSolutionEverywhere) {
    const int p = GetParam();
    const Poly u = random_poly(p + 1, 7 + std::uint64_t(p));
    Nexus model = model_for(u, p);
    solve_dense(model);
    set_vals(model);

    double scale = 0;
    for (const Vertex& v : model.vertices) scale = std::max(scale, std::fabs(u.value(v.x, v.y)));
    const double tol = 1e-10 * scale;
    for (const Vertex& v : model.vertices) {
        ASSERT_EQ(v.vals.rows, 1u);
        EXPECT_NEAR(v.vals(0, 0), u.value(v.x, v.y), tol) << "vertex at " << v.x << ", " << v.y;
    }
    for (const auto& [key, edge] : model.edge_map) {
        const EdgeDofs dofs = edge_dofs(u, {edge.x0, edge.y0}, {edge.x1, edge.y1});
        std::vector<double> expected = {u.value(edge.x0, edge.y0)};
        expected.insert(expected.end(), dofs.disp.begin(), dofs.disp.end());
        expected.push_back(u.value(edge.x1, edge.y1));
        ASSERT_EQ(edge.vals.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k)
            EXPECT_NEAR(edge.vals[k], expected[k], tol) << "edge " << key.key0 << "-" << key.key1 << ", " << k;
    }
    for (const Elem& e : model.elems) {
        const std::vector<double> skel = exact_skeleton(u, e), inner = exact_inner_disp(u, e);
        ASSERT_EQ(e.skel_vals.rows, skel.size());
        ASSERT_EQ(e.inner_vals.rows, inner_count(p));
        for (std::size_t j = 0; j < skel.size(); ++j)
            EXPECT_NEAR(e.skel_vals(j, 0), skel[j], tol) << "skeleton " << j;
        for (std::size_t i = 0; i < inner.size(); ++i)
            EXPECT_NEAR(e.inner_vals(i, 0), inner[i], 10 * tol) << "interior " << i;
        EXPECT_LT(field_error(p, u, e), 1e-10);
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, DenseModel, ::testing::Range(0, 10),
                         [](const auto& info) { return "kind" + std::to_string(info.param); });

// ---- The distribution passes -----------------------------------------------------------------------

// Two kind-2 triangles on the unit square (edges keyed low to high), a fifth point and an edge (3, 4)
// used by no cell, vertex 0 and edge (0, 1) prescribed, and a solution vector of distinct values.
Nexus distribution_model() {
    fixtures::MeshInput mesh = fixtures::square(3);
    mesh.pts.push_back({2, 2});
    mesh.edges.push_back({{3, 4}, 3, {}});
    Nexus model = mesh.build();
    model.set_boundary({0}, {{0, 1}});
    model.set_dofs();
    for (std::size_t i = 1; i < model.prescribed.size(); ++i) model.prescribed[i] = -double(i);
    model.system.solution.resize(std::size_t(model.next_free));
    for (std::size_t d = 0; d < model.system.solution.size(); ++d) model.system.solution[d] = 100 + double(d);
    return model;
}

double value_of(const Nexus& model, std::int32_t d) {
    return d >= 0 ? model.system.solution[std::size_t(d)] : model.prescribed[std::size_t(-d)];
}

TEST(SetVals, VerticesEdgesAndTrianglesReceiveTheValuesOfTheirNumbers) {
    Nexus model = distribution_model();
    set_vals(model);
    for (const Vertex& v : model.vertices) {
        EXPECT_EQ(v.vals.cols, 1u);
        ASSERT_EQ(v.vals.rows, std::size_t(v.dof.count));
        if (v.dof.count == 1) {
            EXPECT_EQ(v.vals(0, 0), value_of(model, v.dof.start));
        }
    }
    EXPECT_EQ(model.vertices[4].vals.rows, 0u);  // the unused point
    EXPECT_EQ(model.vertices[0].vals(0, 0), model.prescribed[1]);

    EXPECT_TRUE(model.edge_map.at({3, 4}).vals.empty());  // never numbered: its runs give nothing
    for (const auto& [key, edge] : model.edge_map) {
        if (key == EdgeKey{3, 4}) continue;
        std::vector<double> expected = {value_of(model, edge.start_run.start)};
        for (std::int32_t k = 0; k < edge.inner_run.count; ++k)
            expected.push_back(value_of(model, edge.inner_run.at(k)));
        expected.push_back(value_of(model, edge.end_run.start));
        EXPECT_EQ(edge.vals, expected) << "edge " << key.key0 << "-" << key.key1;
        EXPECT_EQ(edge.vals.size(), 4u);
        EXPECT_EQ(edge.vals.front(), model.vertices[std::size_t(key.key0)].vals(0, 0));
        EXPECT_EQ(edge.vals.back(), model.vertices[std::size_t(key.key1)].vals(0, 0));
    }

    for (const Elem& e : model.elems) {
        std::vector<double> expected;
        for (std::int32_t d : fixtures::expand(e.dofs)) expected.push_back(value_of(model, d));
        EXPECT_EQ(e.skel_vals.data, expected);
        EXPECT_EQ(e.inner_vals.rows, 7u);
    }
}

TEST(SetVals, KindZeroEdgesCarryTheirEndValuesOnly) {
    Nexus model = fixtures::square(1).build();
    model.set_dofs();
    model.system.solution = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    set_vals(model);
    for (const auto& [key, edge] : model.edge_map) {
        const std::vector<double> ends = {value_of(model, edge.start_run.start), value_of(model, edge.end_run.start)};
        EXPECT_EQ(edge.vals, ends);
    }
}

// The edge pass splits the edge map into stretches by first key: every edge of a mesh of many
// stretches is gathered exactly as on its own, none is skipped at a stretch boundary.
TEST(SetVals, EveryEdgeOfAManyStretchMeshIsGathered) {
    Nexus model = fixtures::grid(24, 3).build();
    model.set_dofs();
    model.set_consts(c0, c1, c2);
    model.system.solution.resize(std::size_t(model.next_free));
    for (std::size_t i = 0; i < model.system.solution.size(); ++i) model.system.solution[i] = 0.5 * double(i) + 1;
    for (auto& [key, edge] : model.edge_map) edge.vals = {-1.0};
    set_vals(model);
    for (const auto& [key, edge] : model.edge_map) {
        Edge alone = edge;
        gather_edge_vals(alone, model.prescribed, model.system);
        ASSERT_EQ(alone.vals.size(), std::size_t(edge.kind) + 2);
        EXPECT_EQ(edge.vals, alone.vals) << "edge (" << key.key0 << ", " << key.key1 << ")";
    }
}

TEST(SetVals, RepeatedCallsGiveTheSameBits) {
    Nexus model = distribution_model();
    model.set_consts(c0, c1, c2);
    set_vals(model);
    const Nexus first = model;
    set_vals(model);
    for (std::size_t i = 0; i < model.vertices.size(); ++i)
        EXPECT_EQ(model.vertices[i].vals.data, first.vertices[i].vals.data);
    for (const auto& [key, edge] : model.edge_map) EXPECT_EQ(edge.vals, first.edge_map.at(key).vals);
    for (std::size_t i = 0; i < model.elems.size(); ++i) {
        EXPECT_EQ(model.elems[i].skel_vals.data, first.elems[i].skel_vals.data);
        EXPECT_EQ(model.elems[i].inner_vals.data, first.elems[i].inner_vals.data);
    }
}

TEST(SetVals, AnEmptyModelIsLeftAsItIs) {
    Nexus model;
    EXPECT_NO_THROW(set_vals(model));
}

// Before set_solver the solution is empty: the first free number a pass meets stops the call, and the
// records whose gather failed keep what they held.
TEST(SetVals, ASolutionTooShortStopsWithTheIndexFailure) {
    Nexus model = distribution_model();
    model.system.solution.clear();
    for (Vertex& v : model.vertices) v.vals = DenseMat(2, 2);
    try {
        set_vals(model);
        ADD_FAILURE() << "no fatal condition";
    } catch (const Fatal& failure) {
        const std::string prefix = "index out of bounds: the len is 0 but the index is ";
        EXPECT_EQ(failure.text().substr(0, prefix.size()), prefix);
    }
    for (const Vertex& v : model.vertices) {
        if (v.dof.count == 1 && v.dof.start >= 0) {
            EXPECT_EQ(v.vals.rows, 2u);
        }
    }
    for (const Elem& e : model.elems) EXPECT_EQ(e.skel_vals.rows, 0u);
}

TEST(SetVals, APrescribedVectorTooShortStopsTheEdgeOrElementPass) {
    Nexus model = distribution_model();
    model.prescribed.resize(2);  // keeps vertex 0's value, loses the numbers of edge (0, 1)
    for (auto& [key, edge] : model.edge_map) edge.vals = {42.0};
    expect_fatal([&] { set_vals(model); }, "index out of bounds: the len is 2 but the index is 2");
    EXPECT_EQ(model.vertices[0].vals(0, 0), model.prescribed[1]);  // the vertex pass ran to its end
    EXPECT_EQ(model.edge_map.at(EdgeKey{0, 1}).vals, std::vector<double>{42.0});  // its gather failed
}

}  // namespace
}  // namespace quandel
