// Plot read-outs: the parameter list and lattice, the triangle map, edge sampling, and the three plots
// of a model, checked against polynomial solutions, counts derived from the sampling rules and the
// geometry of the triangles that tile each element.
#include "elems/plots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arena_testing.hpp"
#include "basis_testing.hpp"
#include "dense_assembler.hpp"
#include "elems/assemble.hpp"
#include "elems/vals.hpp"
#include "lacc/spr.hpp"
#include "model_fixtures.hpp"

namespace quandel {
namespace {

using fixtures::MeshInput;
using kernel_testing::Poly;
using kernel_testing::Pt;
using test_support::bits;
using test_support::expect_fatal;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
const std::string kNoValues = "index out of bounds: the len is 0 but the index is 0";

// ---- Models ------------------------------------------------------------------------------------------

constexpr double c0 = 1.0, c1 = 2.0, c2 = 0.5;

// One triangle (0, 0), (1, 0), (0, 1) of the given power whose edges (0, 1), (0, 2), (1, 2) have their
// own powers.
MeshInput mixed_triangle(std::int32_t power, std::array<std::int32_t, 3> edge_powers) {
    MeshInput mesh = fixtures::triangle(power);
    for (std::size_t e = 0; e < 3; ++e) mesh.edges[e].power = edge_powers[e];
    return mesh;
}

// A single triangle with the given corners; edges keyed in the cell's order.
MeshInput lone_triangle(Pt a, Pt b, Pt c, std::int32_t power) {
    return {{a, b, c}, fixtures::edges_of({{0, 1}, {0, 2}, {1, 2}}, power), {{{0, 1, 2}, power}}};
}

// The edges of exactly one cell and their vertices.
struct Boundary {
    std::vector<std::int32_t> vers;
    std::vector<EdgeKey> edges;
};
Boundary boundary_of(const MeshInput& mesh) {
    std::map<EdgeKey, int> cells_of;
    for (const CellInput& cell : mesh.cells) {
        const auto [a, b, c] = cell.verts;
        for (const EdgeKey key : {EdgeKey{a, b}, EdgeKey{a, c}, EdgeKey{b, c}}) ++cells_of[key];
    }
    Boundary out;
    std::set<std::int32_t> vers;
    for (const auto& [key, count] : cells_of)
        if (count == 1) {
            out.edges.push_back(key);
            vers.insert({key.key0, key.key1});
        }
    out.vers.assign(vers.begin(), vers.end());
    return out;
}

// (u, ∇u) is the solution for f = 0 and m = (c1 − c0)∇u: sets the constants and the moment.
void load_for(Nexus& model, const Poly& u) {
    model.set_consts(c0, c1, c2);
    model.moments[0] = kernel_testing::moment_of(u, c1 - c0);
}

// Every vertex and every edge of a triangle prescribed at the exact values of u (a polynomial of the
// mesh's power), so set_vals recovers the exact interior values of every triangle without a global
// solve.
Nexus prescribed_model(const MeshInput& mesh, const Poly& u) {
    Nexus model = mesh.build();
    std::vector<std::int32_t> vers(model.vertices.size());
    for (std::size_t v = 0; v < vers.size(); ++v) vers[v] = std::int32_t(v);
    std::vector<EdgeKey> edges;
    for (const Elem& elem : model.elems) {
        const auto [a, b, c] = elem.verts;
        edges.insert(edges.end(), {EdgeKey{a, b}, EdgeKey{a, c}, EdgeKey{b, c}});
    }
    model.set_boundary(vers, edges);
    model.set_dofs();
    set_solver(model);
    kernel_testing::prescribe(model, u);
    load_for(model, u);
    return model;
}

Nexus exact_model(const MeshInput& mesh, const Poly& u) {
    Nexus model = prescribed_model(mesh, u);
    set_vals(model);
    return model;
}

// Every stored table filled with `value`: vertex columns, edge coefficient vectors, element tables.
void fill_values(Nexus& model, double value) {
    for (Vertex& v : model.vertices) {
        v.vals = DenseMat(1, 1);
        v.vals(0, 0) = value;
    }
    for (auto& [key, edge] : model.edge_map) edge.vals.assign(std::size_t(edge.kind) + 2, value);
    for (Elem& e : model.elems) {
        e.skel_vals = DenseMat(std::uint64_t(skeleton_dofs(e.kind)), 1);
        e.inner_vals = DenseMat(std::uint64_t(DOF_TABLE[std::size_t(e.kind)]), 1);
        std::fill(e.skel_vals.data.begin(), e.skel_vals.data.end(), value);
        std::fill(e.inner_vals.data.begin(), e.inner_vals.data.end(), value);
    }
}

Nexus filled_model(const MeshInput& mesh, double value) {
    Nexus model = mesh.build();
    fill_values(model, value);
    return model;
}

const Edge& edge_of(const Nexus& model, std::int32_t a, std::int32_t b) { return model.edge_map.at(EdgeKey{a, b}); }

// Edges of kind ≥ 1 among the element's three, which are the ones sampled.
std::uint64_t sampled_edges(const Nexus& model, const Elem& e) {
    const auto [a, b, c] = e.verts;
    return std::uint64_t(edge_of(model, a, b).kind > 0) + std::uint64_t(edge_of(model, a, c).kind > 0) +
           std::uint64_t(edge_of(model, b, c).kind > 0);
}

// Points of one element's block: 3 corners, seg − 1 samples per sampled edge, the lattice.
std::uint64_t block_points(std::uint64_t sampled, std::uint64_t seg) {
    if (seg < 2) return 3;
    return 3 + (seg - 1) * sampled + (seg - 1) * (seg - 2) / 2;
}

// Triangles of a block: Euler's formula for the points, with the corners and edge samples on the
// boundary of the element and the lattice inside: 2 · lattice + boundary − 2.
std::uint64_t block_triangles(std::uint64_t sampled, std::uint64_t seg) {
    if (seg < 2) return 1;
    return 2 * ((seg - 1) * (seg - 2) / 2) + (3 + (seg - 1) * sampled) - 2;
}

double element_area(const Elem& e) { return 0.5 * std::fabs((e.x2 - e.x0) * (e.y1 - e.y0) - (e.x1 - e.x0) * (e.y2 - e.y0)); }

double scale_of(const Poly& u, const std::vector<double>& xs, const std::vector<double>& ys) {
    double scale = 0.0;
    for (std::size_t k = 0; k < xs.size(); ++k) {
        if (std::isnan(xs[k])) continue;
        const auto g = u.grad(xs[k], ys[k]);
        scale = std::max({scale, std::fabs(u.value(xs[k], ys[k])), std::fabs(g[0]), std::fabs(g[1])});
    }
    return std::max(scale, 1.0);
}

// ---- Parameter list and lattice ------------------------------------------------------------------------

TEST(SampleLattice, parameter_list_holds_i_over_n) {
    for (std::uint64_t n : {0u, 1u, 2u, 3u, 7u, 10u}) {
        const std::vector<double> l = param_list(n);
        ASSERT_EQ(l.size(), n < 2 ? 0 : n - 1) << "n = " << n;
        for (std::uint64_t i = 1; i < n; ++i) EXPECT_EQ(bits(l[i - 1]), bits(double(i) / double(n)));
    }
}

// The lattice is the grid (i/n, j/n) with i, j ≥ 1 and i + j ≤ n − 1, ordered by i then j.
TEST(SampleLattice, holds_the_interior_grid_points_by_row) {
    const struct {
        std::uint64_t n, points;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 3}, {5, 6}, {10, 36}, {100, 4851}};
    for (const auto& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const std::vector<double> l = param_list(c.n);
        const Lattice lattice = sample_lattice(c.n, l);
        ASSERT_EQ(lattice.s.size(), c.points);
        ASSERT_EQ(lattice.t.size(), c.points);
        std::size_t k = 0;
        for (std::uint64_t i = 1; i + 2 <= c.n; ++i)
            for (std::uint64_t j = 1; i + j + 1 <= c.n; ++j, ++k) {
                const double X = double(i) / double(c.n), Y = double(j) / double(c.n);
                EXPECT_EQ(bits(lattice.s[k]), bits(X));
                EXPECT_NEAR(lattice.t[k] * (1.0 - lattice.s[k]), Y, 1e-16);
                EXPECT_GT(lattice.t[k], 0.0);
                EXPECT_LT(lattice.t[k], 1.0);
            }
        EXPECT_EQ(k, c.points);
    }
}

// The count the plots plan with, before any lattice is built, is the count of the lattice built.
TEST(SampleLattice, counted_points_are_the_points_built) {
    for (std::uint64_t n = 0; n <= 64; ++n) EXPECT_EQ(lattice_points(n), sample_lattice(n, param_list(n)).size()) << n;
    for (std::uint64_t n : {255u, 1000u, 2049u})
        EXPECT_EQ(lattice_points(n), sample_lattice(n, param_list(n)).size()) << n;
    EXPECT_EQ(lattice_points(std::uint64_t{1} << 32), ((std::uint64_t{1} << 32) - 1) * ((std::uint64_t{1} << 31) - 1));
    expect_fatal([] { lattice_points(std::uint64_t{1} << 33); }, "capacity overflow");
}

TEST(SampleLattice, small_counts_give_the_documented_points) {
    const Lattice three = sample_lattice(3, param_list(3));
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three.s[0], 1.0 / 3.0);
    EXPECT_EQ(three.t[0], 0.49999999999999994);

    const Lattice four = sample_lattice(4, param_list(4));
    ASSERT_EQ(four.size(), 3u);
    EXPECT_EQ(four.s, (std::vector<double>{0.25, 0.25, 0.5}));
    EXPECT_EQ(four.t, (std::vector<double>{0.25 / 0.75, 0.5 / 0.75, 0.5}));
}

TEST(SampleLattice, sizes_beyond_64_bits_are_capacity_overflow) {
    const std::string text = "capacity overflow";
    expect_fatal([] { param_list(std::uint64_t{1} << 62); }, text);                 // 2^62 − 1 doubles
    expect_fatal([] { sample_lattice(std::uint64_t{1} << 32, {}); }, text);         // ≈ 2^63 doubles
    expect_fatal([] { sample_lattice(std::uint64_t{1} << 33, {}); }, text);         // (n − 1) n overflows
    expect_fatal([] { size_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32); }, text);
    expect_fatal([] { size_add(kMaxU64, 1); }, text);
    EXPECT_EQ(lattice_capacity(0), 0u);
    EXPECT_EQ(lattice_capacity(1), 0u);
    EXPECT_EQ(lattice_capacity(100), 4950u);
}

// ---- Triangle map ----------------------------------------------------------------------------------

Elem elem_on(const test_support::Triangle& tri, std::int32_t power = 2) {
    return Elem::make(power, {0, 1, 2}, {tri.a.x, tri.a.y}, {tri.b.x, tri.b.y}, {tri.c.x, tri.c.y});
}

// (s, t) goes to A + X (C − A) + Y (B − A) with X = s and Y = (1 − s) t.
TEST(MapTriSamples, collapsed_points_map_affinely_into_the_triangle) {
    const Lattice lattice = sample_lattice(9, param_list(9));
    for (const test_support::Triangle& tri : test_support::TRIANGLES) {
        SCOPED_TRACE(tri.name);
        const MappedPoints at = map_tri_samples(elem_on(tri), lattice.s, lattice.t);
        ASSERT_EQ(at.x.cols, lattice.size());
        for (std::size_t k = 0; k < lattice.size(); ++k) {
            const double X = lattice.s[k], Y = (1.0 - lattice.s[k]) * lattice.t[k];
            const test_support::Point want = tri.at(1.0 - X - Y, Y, X);
            EXPECT_NEAR(at.x.data[k], want.x, 4e-16);
            EXPECT_NEAR(at.y.data[k], want.y, 4e-16);
            for (double lambda : tri.barycentric({at.x.data[k], at.y.data[k]})) EXPECT_GT(lambda, 1e-3);
        }
    }
}

TEST(MapTriSamples, sides_and_centroid) {
    const test_support::Triangle& tri = test_support::TRIANGLES[2];
    const Elem e = elem_on(tri);
    // s = 0 lies on A–B, t = 0 on A–C, t = 1 on B–C.
    const std::vector<double> s = {0.0, 0.3, 0.6}, t = {0.25, 0.0, 1.0};
    const MappedPoints at = map_tri_samples(e, s, t);
    const std::array<double, 3> lambda_ab = tri.barycentric({at.x.data[0], at.y.data[0]});
    const std::array<double, 3> lambda_ac = tri.barycentric({at.x.data[1], at.y.data[1]});
    const std::array<double, 3> lambda_bc = tri.barycentric({at.x.data[2], at.y.data[2]});
    EXPECT_NEAR(lambda_ab[2], 0.0, 1e-15);
    EXPECT_NEAR(lambda_ac[1], 0.0, 1e-15);
    EXPECT_NEAR(lambda_bc[0], 0.0, 1e-15);

    const Lattice three = sample_lattice(3, param_list(3));
    const MappedPoints centre = map_tri_samples(e, three.s, three.t);
    EXPECT_NEAR(centre.x.data[0], (tri.a.x + tri.b.x + tri.c.x) / 3.0, 1e-15);
    EXPECT_NEAR(centre.y.data[0], (tri.a.y + tri.b.y + tri.c.y) / 3.0, 1e-15);
}

// ---- Edge sampling ---------------------------------------------------------------------------------

class SampleCurve : public ::testing::TestWithParam<int> {
protected:
    std::int32_t kind() const { return GetParam(); }
    // An edge of this kind from P to Q carrying the Bernstein coefficients of u along it.
    Edge edge_for(const Poly& u, Pt p, Pt q) const {
        Edge edge = Edge::make(kind() + 1, p, q);
        for (int k = 0; k <= u.n; ++k) edge.vals.push_back(u.coeff(p, q, q, 0, k));
        return edge;
    }
};

// The kinds that sample their edges.
using SampledCurve = SampleCurve;

const Pt kP{0.31, -0.22}, kQ{1.07, 0.48};

TEST_P(SampleCurve, kind_zero_or_no_parameters_give_empty_rows) {
    const Edge edge = edge_for(kernel_testing::random_poly(kind() + 1, 7), kP, kQ);
    const std::vector<double> l = param_list(6);
    for (const std::span<const double> t : {std::span<const double>(l), std::span<const double>()}) {
        if (kind() > 0 && !t.empty()) continue;
        const CurveSamples out = sample_curve(edge, t);
        for (const RowMat* row : {&out.x, &out.y, &out.v}) {
            EXPECT_EQ(row->typ, 0u);
            EXPECT_EQ(row->cols, 0u);
            EXPECT_TRUE(row->data.empty());
        }
    }
}

// The points lie on the segment at P + t (Q − P) and the values are u there.
TEST_P(SampledCurve, reproduces_the_polynomial_of_its_coefficients) {
    const Poly u = kernel_testing::random_poly(kind() + 1, 11 + std::uint64_t(kind()));
    const Edge edge = edge_for(u, kP, kQ);
    std::vector<double> t = param_list(10);
    t.insert(t.begin(), 0.0);
    const CurveSamples out = sample_curve(edge, t);
    ASSERT_EQ(out.v.cols, t.size());
    for (std::size_t j = 0; j < t.size(); ++j) {
        const double x = kP[0] + t[j] * (kQ[0] - kP[0]), y = kP[1] + t[j] * (kQ[1] - kP[1]);
        EXPECT_NEAR(out.x.data[j], x, 1e-15);
        EXPECT_NEAR(out.y.data[j], y, 1e-15);
        EXPECT_NEAR(out.v.data[j], u.value(out.x.data[j], out.y.data[j]), 1e-13) << "t = " << t[j];
    }
    // At t = 0 only the first function is non-zero, and it is exactly 1.
    EXPECT_EQ(bits(out.x.data[0]), bits(kP[0]));
    EXPECT_EQ(bits(out.y.data[0]), bits(kP[1]));
    EXPECT_EQ(bits(out.v.data[0]), bits(edge.vals[0]));
    // t = 0.5 is the midpoint.
    EXPECT_NEAR(out.x.data[5], 0.5 * (kP[0] + kQ[0]), 1e-16);
    EXPECT_NEAR(out.y.data[5], 0.5 * (kP[1] + kQ[1]), 1e-16);
}

// Coefficients pair with the basis by position: none gives 0, equal ones give their value (the
// functions sum to one), a single one gives c (1 − t)^n, extra ones are ignored.
TEST_P(SampledCurve, coefficients_pair_with_the_basis_by_position) {
    const int n = kind() + 1;
    const std::vector<double> t = param_list(7);
    const struct {
        const char* name;
        std::vector<double> vals;
    } cases[] = {
        {"none", {}},
        {"constant", std::vector<double>(std::size_t(n) + 1, -2.5)},
        {"first only", {1.75}},
        {"extra entries", std::vector<double>(std::size_t(n) + 4, 0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Edge edge = Edge::make(n, kP, kQ);
        edge.vals = c.vals;
        const CurveSamples out = sample_curve(edge, t);
        ASSERT_EQ(out.v.cols, t.size());
        for (std::size_t j = 0; j < t.size(); ++j) {
            double want = 0.0;
            if (c.vals.size() == 1) want = c.vals[0] * std::pow(1.0 - t[j], n);
            if (c.vals.size() > 1) want = c.vals[0];
            EXPECT_NEAR(out.v.data[j], want, 1e-14);
            EXPECT_NEAR(out.x.data[j], kP[0] + t[j] * (kQ[0] - kP[0]), 1e-15);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SampleCurve, ::testing::Range(0, 10));
INSTANTIATE_TEST_SUITE_P(KindsOneToNine, SampledCurve, ::testing::Range(1, 10));

TEST(VertexValue, reads_the_first_entry_and_refuses_an_empty_column) {
    Vertex v;
    expect_fatal([&] { vertex_value(v); }, kNoValues);
    v.vals = DenseMat(1, 1);
    v.vals(0, 0) = -3.25;
    EXPECT_EQ(vertex_value(v), -3.25);
}

// ---- Curve plot ------------------------------------------------------------------------------------

struct CurveRun {
    std::size_t begin, end;  // [begin, end) before the separator
};

// The runs of a curve plot, each checked to end with the separator NaN in all three lists.
std::vector<CurveRun> runs_of(const CurveLists& out) {
    std::vector<CurveRun> runs;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < out.xs.size(); ++i)
        if (std::isnan(out.xs[i])) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            EXPECT_EQ(bits(out.xs[i]), bits(nan));
            EXPECT_EQ(bits(out.ys[i]), bits(nan));
            EXPECT_EQ(bits(out.vs[i]), bits(nan));
            runs.push_back({begin, i});
            begin = i + 1;
        }
    EXPECT_EQ(begin, out.xs.size()) << "the lists end with a separator";
    return runs;
}

// Every edge gives one run from its key's first vertex to its second: seg − 1 samples between them
// for kind ≥ 1 and seg ≥ 2, none otherwise; the ends carry the vertices' values.
TEST(PlotCurves, one_run_per_edge_between_its_vertices) {
    const struct {
        const char* name;
        MeshInput mesh;
    } meshes[] = {
        {"mixed kinds", mixed_triangle(3, {1, 3, 2})},
        {"grid", fixtures::grid(3, 2)},
    };
    for (const auto& m : meshes)
        for (std::uint64_t seg : {0u, 1u, 2u, 3u, 7u}) {
            SCOPED_TRACE(std::string(m.name) + ", seg " + std::to_string(seg));
            Nexus model = filled_model(m.mesh, 0.0);
            for (std::size_t v = 0; v < model.vertices.size(); ++v) model.vertices[v].vals(0, 0) = double(v);

            const CurveLists out = plot_curves(model, seg);
            ASSERT_EQ(out.ys.size(), out.xs.size());
            ASSERT_EQ(out.vs.size(), out.xs.size());
            std::set<EdgeKey> seen;
            for (const CurveRun& run : runs_of(out)) {
                ASSERT_GE(run.end - run.begin, 2u);
                const std::int32_t a = std::int32_t(out.vs[run.begin]), b = std::int32_t(out.vs[run.end - 1]);
                ASSERT_TRUE(model.edge_map.count({a, b})) << "run from vertex " << a << " to " << b;
                EXPECT_TRUE(seen.insert({a, b}).second) << "edge plotted twice";
                const Vertex &va = model.vertices[std::size_t(a)], &vb = model.vertices[std::size_t(b)];
                EXPECT_EQ(out.xs[run.begin], va.x);
                EXPECT_EQ(out.ys[run.begin], va.y);
                EXPECT_EQ(out.xs[run.end - 1], vb.x);
                EXPECT_EQ(out.ys[run.end - 1], vb.y);
                const bool sampled = edge_of(model, a, b).kind > 0 && seg >= 2;
                EXPECT_EQ(run.end - run.begin, sampled ? seg + 1 : 2);
            }
            EXPECT_EQ(seen.size(), model.edge_map.size());
        }
}

// The runs of a curve plot as bit patterns, in a fixed order.
std::multiset<std::vector<std::uint64_t>> run_bits(const CurveLists& out) {
    std::multiset<std::vector<std::uint64_t>> runs;
    for (const CurveRun& run : runs_of(out)) {
        std::vector<std::uint64_t> b;
        for (std::size_t k = run.begin; k < run.end; ++k) b.insert(b.end(), {bits(out.xs[k]), bits(out.ys[k]), bits(out.vs[k])});
        runs.insert(std::move(b));
    }
    return runs;
}

// After set_dofs only the edges that carry a displacement are drawn, exactly as without the unused
// key (4, 0) beside the diagonal (0, 4), which no triangle lists and set_boundary leaves alone. Before
// set_vals no edge has coefficients, and the curves fail even with every vertex value in place, as
// embed_bcond leaves prescribed vertices.
TEST(PlotCurves, draws_the_edges_that_triangles_list_once_values_are_set) {
    const Poly u = kernel_testing::random_poly(3, 7);
    MeshInput mesh = fixtures::grid(2, 3);
    mesh.edges.push_back({{4, 0}, 3, {}});
    Nexus model = prescribed_model(mesh, u);
    for (Vertex& v : model.vertices) {
        v.vals = DenseMat(1, 1);
        v.vals(0, 0) = u.value(v.x, v.y);
    }
    expect_fatal([&] { plot_curves(model, 4); }, kNoValues);

    set_vals(model);
    const Nexus plain = exact_model(fixtures::grid(2, 3), u);
    for (std::uint64_t seg : {1u, 4u}) {
        SCOPED_TRACE("seg " + std::to_string(seg));
        EXPECT_EQ(runs_of(plot_curves(model, seg)).size(), model.edge_map.size() - 1);
        EXPECT_EQ(run_bits(plot_curves(model, seg)), run_bits(plot_curves(plain, seg)));
    }
}

TEST(PlotCurves, empty_edge_map_gives_empty_lists) {
    const Nexus model;
    for (std::uint64_t seg : {0u, 5u}) {
        const CurveLists out = plot_curves(model, seg);
        EXPECT_TRUE(out.xs.empty() && out.ys.empty() && out.vs.empty());
    }
}

// ---- Displacement plot -----------------------------------------------------------------------------

struct Block {
    const Elem* elem;
    std::uint64_t begin, end;
};

// Cuts the point lists into element blocks: a block starts with its element's corners and holds
// that element's point count. Checks that every element has exactly one block.
std::vector<Block> blocks_of(const Nexus& model, const DispLists& out, std::uint64_t seg) {
    std::vector<Block> blocks;
    std::set<const Elem*> seen;
    std::uint64_t pos = 0;
    while (pos < out.xs.size()) {
        const Elem* match = nullptr;
        for (const Elem& e : model.elems)
            if (pos + 3 <= out.xs.size() && out.xs[pos] == e.x0 && out.ys[pos] == e.y0 && out.xs[pos + 1] == e.x1 &&
                out.ys[pos + 1] == e.y1 && out.xs[pos + 2] == e.x2 && out.ys[pos + 2] == e.y2 && !seen.count(&e))
                match = &e;
        if (match == nullptr) {
            ADD_FAILURE() << "no element starts at point " << pos;
            break;
        }
        seen.insert(match);
        const std::uint64_t end = pos + block_points(sampled_edges(model, *match), seg);
        blocks.push_back({match, pos, end});
        pos = end;
    }
    EXPECT_EQ(pos, out.xs.size());
    EXPECT_EQ(seen.size(), model.elems.size());
    return blocks;
}

double doubled_area(const DispLists& out, const Triple& t) {
    const auto [a, b, c] = t;
    return (out.xs[b] - out.xs[a]) * (out.ys[c] - out.ys[b]) - (out.ys[b] - out.ys[a]) * (out.xs[c] - out.xs[b]);
}

// Each element's triangles are consecutive, sorted, strictly increasing triples of its own points,
// as many as its samples give, and they tile it: their areas add up to the element's.
void expect_tiling(const Nexus& model, const DispLists& out, std::uint64_t seg) {
    ASSERT_EQ(out.ys.size(), out.xs.size());
    ASSERT_EQ(out.vs.size(), out.xs.size());
    const std::vector<Block> blocks = blocks_of(model, out, seg);
    std::size_t next = 0;
    for (const Block& block : blocks) {
        const std::size_t first = next;
        double area = 0.0;
        while (next < out.tris.size() && out.tris[next][0] >= block.begin && out.tris[next][0] < block.end) {
            const Triple& t = out.tris[next];
            EXPECT_LT(t[0], t[1]);
            EXPECT_LT(t[1], t[2]);
            EXPECT_LT(t[2], block.end) << "a triple leaves its block";
            if (next > first) {
                EXPECT_LT(out.tris[next - 1], t);
            }
            area += 0.5 * std::fabs(doubled_area(out, t));
            ++next;
        }
        EXPECT_EQ(next - first, block_triangles(sampled_edges(model, *block.elem), seg))
            << "triangles of the block at " << block.begin;
        EXPECT_NEAR(area, element_area(*block.elem), 1e-14 * element_area(*block.elem));
    }
    EXPECT_EQ(next, out.tris.size()) << "triples outside every block";
}

TEST(PlotDisp, blocks_hold_their_samples_and_tile_their_elements) {
    const struct {
        const char* name;
        MeshInput mesh;
    } meshes[] = {
        {"grid, power 1", fixtures::grid(3, 1)},
        {"grid, power 4", fixtures::grid(3, 4)},
        {"mixed edge kinds", mixed_triangle(4, {1, 3, 2})},
        {"unsampled edges", mixed_triangle(3, {1, 1, 1})},
        {"skewed", lone_triangle({0.31, -0.22}, {1.07, 0.48}, {-0.35, 0.81}, 3)},
        {"tiny", lone_triangle({0, 0}, {1e-5, 0}, {0, 1e-5}, 2)},
    };
    for (const auto& m : meshes)
        for (std::uint64_t seg : {0u, 1u, 2u, 3u, 4u, 7u, 12u}) {
            SCOPED_TRACE(std::string(m.name) + ", seg " + std::to_string(seg));
            const Nexus model = filled_model(m.mesh, 0.75);
            const DispLists out = plot_disp(model, seg);
            expect_tiling(model, out, seg);
            // The basis functions sum to one, so equal coefficients give their value everywhere.
            for (double v : out.vs) EXPECT_NEAR(v, 0.75, 1e-15);
        }
}

// Examples on the triangle (0, 0), (1, 0), (0, 1): counts and the area of each triangle.
TEST(PlotDisp, reference_triangle_examples) {
    const struct {
        const char* name;
        MeshInput mesh;
        std::uint64_t seg, points, triples;
        double doubled_area;  // of every triple, or 0 when they differ
    } cases[] = {
        {"seg 0", fixtures::triangle(3), 0, 3, 1, 1.0},
        {"seg 1", fixtures::triangle(3), 1, 3, 1, 1.0},
        {"seg 2", fixtures::triangle(3), 2, 6, 4, 0.25},
        {"seg 4", fixtures::triangle(3), 4, 15, 16, 1.0 / 16},
        {"seg 4, edges of kind 0", mixed_triangle(3, {1, 1, 1}), 4, 6, 7, 0.0},
        {"collinear corners", lone_triangle({0, 0}, {1, 0}, {2, 0}, 2), 1, 3, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Nexus model = filled_model(c.mesh, 1.0);
        const DispLists out = plot_disp(model, c.seg);
        EXPECT_EQ(out.xs.size(), c.points);
        ASSERT_EQ(out.tris.size(), c.triples);
        if (c.doubled_area == 0) continue;
        for (const Triple& t : out.tris) EXPECT_NEAR(std::fabs(doubled_area(out, t)), c.doubled_area, 1e-15);
    }
    const DispLists single = plot_disp(filled_model(fixtures::triangle(2), 1.0), 1);
    EXPECT_EQ(single.tris, (std::vector<Triple>{{0, 1, 2}}));

    // Points in block order: corners A, B, C; edges (A, B), (A, C), (B, C) from their first vertex;
    // the lattice by rows of X (towards C), here the y axis.
    const DispLists four = plot_disp(filled_model(fixtures::triangle(3), 1.0), 4);
    const std::vector<std::array<double, 2>> points = {
        {0, 0},       {1, 0},       {0, 1},                                      // corners
        {0.25, 0},    {0.5, 0},     {0.75, 0},                                   // (A, B)
        {0, 0.25},    {0, 0.5},     {0, 0.75},                                   // (A, C)
        {0.75, 0.25}, {0.5, 0.5},   {0.25, 0.75},                                // (B, C)
        {0.25, 0.25}, {0.5, 0.25},  {0.25, 0.5},                                 // lattice
    };
    ASSERT_EQ(four.xs.size(), points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_NEAR(four.xs[k], points[k][0], 1e-16) << "point " << k;
        EXPECT_NEAR(four.ys[k], points[k][1], 1e-16) << "point " << k;
    }
}

TEST(PlotDisp, no_elements_give_empty_lists) {
    const DispLists out = plot_disp(Nexus{}, 6);
    EXPECT_TRUE(out.xs.empty() && out.ys.empty() && out.vs.empty() && out.tris.empty());
}

// ---- Values against polynomial solutions -----------------------------------------------------------

class PlotValues : public ::testing::TestWithParam<int> {
protected:
    std::int32_t power() const { return GetParam(); }
    Poly solution() const { return kernel_testing::random_poly(power(), 97 + std::uint64_t(power())); }
};

// With the model's tables holding the exact (u, ∇u) of a polynomial of its power, every plot shows u
// and ∇u at its points.
TEST_P(PlotValues, plots_reproduce_a_polynomial_solution) {
    const Poly u = solution();
    const MeshInput mesh = fixtures::grid(2, power());
    const Nexus model = exact_model(mesh, u);
    const std::uint64_t seg = 6;

    const CurveLists curves = plot_curves(model, seg);
    const double tol = 1e-11 * scale_of(u, curves.xs, curves.ys);
    for (std::size_t k = 0; k < curves.xs.size(); ++k) {
        if (std::isnan(curves.xs[k])) continue;
        EXPECT_NEAR(curves.vs[k], u.value(curves.xs[k], curves.ys[k]), tol);
    }

    const DispLists disp = plot_disp(model, seg);
    expect_tiling(model, disp, seg);
    for (std::size_t k = 0; k < disp.xs.size(); ++k) EXPECT_NEAR(disp.vs[k], u.value(disp.xs[k], disp.ys[k]), tol);

    const FluxLists flux = plot_flux(model, seg);
    ASSERT_EQ(flux.x.size(), model.elems.size() * (seg - 1) * (seg - 2) / 2);
    for (std::size_t k = 0; k < flux.x.size(); ++k) {
        const auto g = u.grad(flux.x[k], flux.y[k]);
        EXPECT_NEAR(flux.fx[k], g[0], tol);
        EXPECT_NEAR(flux.fy[k], g[1], tol);
    }
}

// The edge curves and the displacement plot sample edges alike: every curve point is a plot point,
// bit for bit.
TEST_P(PlotValues, curve_points_are_displacement_plot_points) {
    const Nexus model = exact_model(fixtures::grid(2, power()), solution());
    for (std::uint64_t seg : {1u, 2u, 5u}) {
        const CurveLists curves = plot_curves(model, seg);
        const DispLists disp = plot_disp(model, seg);
        std::set<std::array<std::uint64_t, 3>> points;
        for (std::size_t k = 0; k < disp.xs.size(); ++k) points.insert({bits(disp.xs[k]), bits(disp.ys[k]), bits(disp.vs[k])});
        for (std::size_t k = 0; k < curves.xs.size(); ++k) {
            if (std::isnan(curves.xs[k])) continue;
            EXPECT_TRUE(points.count({bits(curves.xs[k]), bits(curves.ys[k]), bits(curves.vs[k])}))
                << "seg " << seg << ", curve point " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllPowers, PlotValues, ::testing::Range(1, 11));

// The whole road: boundary values, assembly, an iterative solve and set_vals reproduce a polynomial
// solution, and the plots show it.
TEST(PlotValuesSolved, solved_model_plots_the_exact_solution) {
    for (std::int32_t power : {2, 3}) {
        SCOPED_TRACE("power " + std::to_string(power));
        const Poly u = kernel_testing::random_poly(power, 5);
        const MeshInput mesh = fixtures::grid(3, power);
        Nexus model = mesh.build();
        const Boundary boundary = boundary_of(mesh);
        model.set_boundary(boundary.vers, boundary.edges);
        model.set_dofs();
        set_solver(model);
        kernel_testing::prescribe(model, u);
        load_for(model, u);
        assemble(model);
        // In floating point the Krylov steps may need a restart from the last iterate to reach 1e-13.
        SolveReport report = solve(model.system, 1e-13, "pcg");
        for (int restart = 0; restart < 5 && !report.converged; ++restart) report = solve(model.system, 1e-13, "pcg");
        ASSERT_TRUE(report.converged);
        set_vals(model);

        const DispLists disp = plot_disp(model, 5);
        const double tol = 1e-9 * scale_of(u, disp.xs, disp.ys);
        for (std::size_t k = 0; k < disp.xs.size(); ++k) EXPECT_NEAR(disp.vs[k], u.value(disp.xs[k], disp.ys[k]), tol);
        const FluxLists flux = plot_flux(model, 5);
        for (std::size_t k = 0; k < flux.x.size(); ++k) {
            const auto g = u.grad(flux.x[k], flux.y[k]);
            EXPECT_NEAR(flux.fx[k], g[0], tol);
            EXPECT_NEAR(flux.fy[k], g[1], tol);
        }
    }
}

// ---- Flux plot -------------------------------------------------------------------------------------

// Lists of n_elems · (res − 1)(res − 2)/2 entries, z and fz zero; at res = 3 the one point of each
// element is its centroid.
TEST(PlotFlux, one_block_of_lattice_points_per_element) {
    const Nexus model = exact_model(fixtures::grid(2, 3), kernel_testing::random_poly(3, 3));
    for (std::uint64_t res : {0u, 1u, 2u, 3u, 5u, 9u}) {
        SCOPED_TRACE("res " + std::to_string(res));
        const FluxLists out = plot_flux(model, res);
        const std::size_t n = res >= 3 ? model.elems.size() * (res - 1) * (res - 2) / 2 : 0;
        for (const std::vector<double>* list : {&out.x, &out.y, &out.z, &out.fx, &out.fy, &out.fz})
            EXPECT_EQ(list->size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(bits(out.z[k]), bits(0.0));
            EXPECT_EQ(bits(out.fz[k]), bits(0.0));
        }
        if (res != 3) continue;
        std::multiset<std::pair<double, double>> centroids;
        for (const Elem& e : model.elems)
            centroids.insert({std::round((e.x0 + e.x1 + e.x2) / 3 * 1e12), std::round((e.y0 + e.y1 + e.y2) / 3 * 1e12)});
        std::multiset<std::pair<double, double>> points;
        for (std::size_t k = 0; k < n; ++k) points.insert({std::round(out.x[k] * 1e12), std::round(out.y[k] * 1e12)});
        EXPECT_EQ(points, centroids);
    }
}

// A constant field is the sum of the Whitney functions with the coefficients σ · (E − S) of their
// edges S → E; every other coefficient 0 (or all of them 0) gives it at every point, for every kind.
TEST(PlotFlux, whitney_coefficients_give_a_constant_field) {
    const double sx = 0.625, sy = -1.5;
    for (std::int32_t power = 1; power <= 10; ++power) {
        SCOPED_TRACE("power " + std::to_string(power));
        Nexus model = filled_model(lone_triangle({0.31, -0.22}, {1.07, 0.48}, {-0.35, 0.81}, power), 0.0);
        const Elem& e = model.elems[0];
        const std::array<std::array<double, 4>, 3> edges = {{{e.x0, e.y0, e.x1, e.y1}, {e.x0, e.y0, e.x2, e.y2},
                                                             {e.x1, e.y1, e.x2, e.y2}}};
        const FluxLists zero = plot_flux(model, 6);
        for (std::size_t k = 0; k < zero.x.size(); ++k) EXPECT_TRUE(zero.fx[k] == 0.0 && zero.fy[k] == 0.0);

        const std::size_t p = std::size_t(power - 1);
        for (std::size_t edge = 0; edge < 3; ++edge) {
            const auto [xs, ys, xe, ye] = edges[edge];
            model.elems[0].skel_vals(3 * (p + 1) + (p + 1) * edge, 0) = sx * (xe - xs) + sy * (ye - ys);
        }
        const FluxLists out = plot_flux(model, 6);
        ASSERT_EQ(out.x.size(), 10u);
        for (std::size_t k = 0; k < out.x.size(); ++k) {
            EXPECT_NEAR(out.fx[k], sx, 1e-14);
            EXPECT_NEAR(out.fy[k], sy, 1e-14);
        }
    }
}

// ---- Failures --------------------------------------------------------------------------------------

TEST(PlotFailures, each_plot_stops_with_its_condition) {
    Nexus unset = fixtures::grid(2, 3).build();
    // Vertex values only: the element tables are still empty.
    Nexus vertices_only = fixtures::grid(2, 3).build();
    fill_values(vertices_only, 1.0);
    for (Elem& e : vertices_only.elems) {
        e.skel_vals = DenseMat();
        e.inner_vals = DenseMat();
    }
    // A cell (0, 1, 2) whose edge (0, 1) is stored as (1, 0).
    MeshInput reversed_mesh = fixtures::triangle(2);
    reversed_mesh.edges[0].key = {1, 0};
    const Nexus reversed = filled_model(reversed_mesh, 1.0);
    // A corner whose y is NaN: the triangulation refuses it.
    const Nexus nan_corner = filled_model(lone_triangle({0, 0}, {1, std::nan("")}, {0, 1}, 2), 1.0);
    const Nexus good = filled_model(fixtures::grid(2, 3), 1.0);
    const std::uint64_t huge = std::uint64_t{1} << 62;

    const struct {
        const char* name;
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {"curves before set_vals", [&] { plot_curves(unset, 4); }, kNoValues},
        {"disp before set_vals", [&] { plot_disp(unset, 4); }, kNoValues},
        {"flux before set_vals", [&] { plot_flux(unset, 4); }, kNoValues},
        {"flux without lattice points before set_vals", [&] { plot_flux(unset, 2); }, kNoValues},
        {"disp without element values", [&] { plot_disp(vertices_only, 0); }, kNoValues},
        {"disp with a reversed edge key", [&] { plot_disp(reversed, 3); }, "no entry found for key"},
        {"disp with a NaN corner", [&] { plot_disp(nan_corner, 1); }, "called `Option::unwrap()` on a `None` value"},
        {"huge curve count", [&] { plot_curves(good, kMaxU64); }, "capacity overflow"},
        {"huge disp count", [&] { plot_disp(good, huge); }, "capacity overflow"},
        {"huge flux count", [&] { plot_flux(good, huge); }, "capacity overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_fatal(c.call, c.text);
    }
}

// ---- Accumulator -----------------------------------------------------------------------------------

struct Counts {
    std::vector<std::size_t> items;
};

// The failure inside the mutex is reported, also when an item of a lower range meets the failed mark
// afterwards and fails with the mark text.
TEST(PlotAccumulator, the_failure_that_marks_it_is_reported) {
    const std::size_t n = 64;
    std::atomic<bool> marked{false};
    const bool parallel = num_workers() > 1;
    expect_fatal(
        [&] {
            collect_plot(n, Counts{}, [&](PlotAccumulator<Counts>& plot, std::size_t i) {
                // With several workers, item 0 waits until the last item has set the mark.
                if (i == 0 && parallel)
                    while (!marked.load()) {
                    }
                plot.append([&](Counts& out) {
                    if (i == n - 1) {
                        marked.store(true);
                        fatal("the first failure");
                    }
                    out.items.push_back(i);
                });
            });
        },
        "the first failure");
}

TEST(PlotAccumulator, lists_are_taken_only_from_the_last_unmarked_share) {
    auto shared = std::make_shared<PlotAccumulator<Counts>>(Counts{});
    const auto other = shared;
    expect_fatal([&] { PlotAccumulator<Counts>::take(shared); }, "lock still has multiple owners!");

    auto marked = std::make_shared<PlotAccumulator<Counts>>(Counts{});
    expect_fatal([&] { marked->append([](Counts&) { fatal("inside"); }); }, "inside");
    expect_fatal([&] { marked->append([](Counts&) {}); }, "called `Result::unwrap()` on an `Err` value");
    expect_fatal([&] { PlotAccumulator<Counts>::take(std::move(marked)); }, "cannot be unlocked");

    const Counts all = collect_plot(100, Counts{}, [](PlotAccumulator<Counts>& plot, std::size_t i) {
        plot.append([i](Counts& out) { out.items.push_back(i); });
    });
    std::vector<std::size_t> sorted = all.items;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(sorted[i], i);
}

}  // namespace
}  // namespace quandel
