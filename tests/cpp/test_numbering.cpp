// Degree-of-freedom numbering: runs, counters, boundary marking, free numbering and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "elems/nexus.hpp"
#include "lacc/fatal.hpp"
#include "model_fixtures.hpp"

using namespace quandel;
using namespace quandel::fixtures;

namespace {

constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();

// A run list as (start, count) pairs.
using RunList = std::vector<std::pair<std::int32_t, std::int32_t>>;

RunList pairs(const DofRuns& runs) {
    RunList out;
    for (const DofRun& r : runs.runs) out.emplace_back(r.start, r.count);
    return out;
}

bool same_run(DofRun a, DofRun b) { return a.start == b.start && a.count == b.count; }

// The counts of triangles per edge are back at zero after every call, refused or not.
void expect_counts_cleared(const Nexus& model) {
    for (const auto& [key, edge] : model.edge_map) EXPECT_EQ(edge.tally, 0) << key.key0 << ", " << key.key1;
}

}  // namespace

TEST(DofRuns, PushMergesOnlyContinuingRunsOfOneDirection) {
    struct Case { const char* what; RunList pushed, stored; };
    const Case cases[] = {
        {"count 0 adds nothing", {{5, 0}, {0, 2}, {7, 0}}, {{0, 2}}},
        {"free runs continue upward", {{0, 1}, {1, 2}, {3, 4}}, {{0, 7}}},
        {"constrained runs continue downward", {{-1, 1}, {-2, 2}, {-4, 1}}, {{-1, 4}}},
        {"a gap starts a new run", {{0, 1}, {2, 1}}, {{0, 1}, {2, 1}}},
        {"upward is not downward", {{-3, 1}, {-2, 1}}, {{-3, 1}, {-2, 1}}},
        {"free never merges with constrained", {{-1, 1}, {0, 1}, {-2, 1}}, {{-1, 1}, {0, 1}, {-2, 1}}},
        {"the worked example", {{-1, 1}, {-2, 1}, {0, 1}, {-3, 1}, {1, 1}, {2, 1}, {-4, 2}, {3, 2}, {5, 2}},
         {{-1, 2}, {0, 1}, {-3, 1}, {1, 2}, {-4, 2}, {3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DofRuns runs;
        std::vector<std::int32_t> numbers;
        for (auto [s, n] : c.pushed) {
            runs.push(DofRun{s, n});
            for (std::int32_t k = 0; k < n; ++k) numbers.push_back(s >= 0 ? s + k : s - k);
        }
        EXPECT_EQ(pairs(runs), c.stored);
        EXPECT_EQ(expand(runs), numbers);  // merging never changes what the list stands for
        EXPECT_EQ(runs.size(), std::int64_t(numbers.size()));
    }
}

TEST(DofCounter, CountsAwayFromZeroAndRefusesToLeaveTheRange) {
    std::int32_t free = 0, fixed = -1;
    DofCounter up{free}, down{fixed};
    EXPECT_TRUE(same_run(up.take(3), {0, 3}));
    EXPECT_TRUE(same_run(up.take(0), {3, 0}));
    EXPECT_TRUE(same_run(down.take(2), {-1, 2}));
    EXPECT_TRUE(same_run(down.take(1), {-3, 1}));
    EXPECT_EQ(free, 3);
    EXPECT_EQ(fixed, -4);

    // The last numbers are 2^31 - 2 and -(2^31 - 2); the counters may reach +-(2^31 - 1), never beyond.
    free = max32 - 2;
    fixed = -(max32 - 2);
    EXPECT_TRUE(same_run(up.take(2), {max32 - 2, 2}));
    EXPECT_TRUE(same_run(down.take(2), {-(max32 - 2), 2}));
    EXPECT_EQ(fatal_text([&] { up.take(1); }), "too many degrees of freedom");
    EXPECT_EQ(fatal_text([&] { down.take(1); }), "too many degrees of freedom");
    EXPECT_EQ(free, max32);
    EXPECT_EQ(fixed, -max32);
}

TEST(EdgeAssign, NumbersInnerRunOnceAndRefreshesVertexCopiesAtEveryVisit) {
    for (std::int32_t power : {1, 2, 4, 10}) {
        SCOPED_TRACE(power);
        const std::int32_t p = power - 1;
        Edge edge = Edge::make(power, {0, 0}, {1, 0});
        std::int32_t next = 7;
        DofCounter counter{next};
        EXPECT_EQ(edge.assign_disp_dofs({0, 0}, {-2, 1}, counter), p);
        EXPECT_TRUE(same_run(edge.inner_run, {7, p}));
        EXPECT_EQ(next, 7 + p);
        // A later visit sees the start vertex numbered meanwhile but hands out nothing more (a kind-0
        // inner run stays unnumbered and is taken again, with count 0).
        EXPECT_EQ(edge.assign_disp_dofs({3, 1}, {-2, 1}, counter), 0);
        EXPECT_TRUE(same_run(edge.start_run, {3, 1}));
        EXPECT_TRUE(same_run(edge.end_run, {-2, 1}));
        EXPECT_TRUE(same_run(edge.inner_run, {7, p}));
        EXPECT_EQ(next, 7 + p);
        EXPECT_TRUE(same_run(edge.flux_run, {0, 0}));
    }
}

// Free count = vertices + (2p + 1) per edge (p inner, p + 1 flux) + DOF_TABLE[p] per triangle.
TEST(TotDofs, HandCountedMeshes) {
    struct Case { const char* what; MeshInput mesh; bool numbered; std::int64_t free; };
    const Case cases[] = {
        {"empty model", MeshInput{}, true, 0},
        {"triangle power 2, not numbered: interior only", triangle(2), false, 2},
        {"triangle power 1: 3 + 3*1", triangle(1), true, 6},
        {"triangle power 2: 3 + 3*3 + 2", triangle(2), true, 14},
        {"triangle power 3: 3 + 3*5 + 7", triangle(3), true, 25},
        {"triangle power 10: 3 + 3*19 + 126", triangle(10), true, 186},
        {"square power 1: 4 + 5*1", square(1), true, 9},
        {"square power 2: 4 + 5*3 + 2*2", square(2), true, 23},
        {"square power 3: 4 + 5*5 + 2*7", square(3), true, 43},
        {"square power 10: 4 + 5*19 + 2*126", square(10), true, 351},
        // 16 vertices, 33 edges, 18 triangles.
        {"3x3 grid power 4: 16 + 33*7 + 18*15", grid(3, 4), true, 16 + 33 * 7 + 18 * 15},
        // 961 vertices, 2760 edges, 1800 triangles: the interior count is summed over many chunks.
        {"30x30 grid power 2: 961 + 2760*3 + 1800*2", grid(30, 2), true, 961 + 2760 * 3 + 1800 * 2},
        {"30x30 grid power 10, not numbered: 1800*126", grid(30, 10), false, 1800 * 126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Nexus model = c.mesh.build();
        if (c.numbered) model.set_dofs();
        EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{c.free, -1}));
    }
}

// The boundary takes 4 vertices and 4 edges of 2p + 1 numbers; the diagonal and interiors stay free.
TEST(TotDofs, SquareWithItsBoundaryMarked) {
    struct Case { std::int32_t power; std::int64_t free, fixed; };
    const Case cases[] = {
        {1, 1, -1 - 8},            // diagonal: 1 flux
        {2, 3 + 2 * 2, -1 - 16},   // diagonal 1 + 2, interiors 2 each; boundary 4 + 4*3
        {3, 5 + 2 * 7, -1 - 24},   // boundary 4 + 4*5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.power);
        Nexus model = square(c.power).build();
        model.set_boundary({0, 1, 2, 3}, {{0, 1}, {1, 2}, {2, 3}, {0, 3}});
        model.set_dofs();
        EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{c.free, c.fixed}));
        EXPECT_EQ(model.prescribed.size(), std::size_t(-c.fixed + 1));
    }
}

TEST(TotDofs, IsExactBeyondThe32BitRange) {
    Nexus model = triangle(2).build();
    model.next_free = max32 - 12;
    model.set_dofs();  // 12 skeleton numbers reach the top exactly
    EXPECT_EQ(model.next_free, max32);
    EXPECT_EQ(model.tot_dofs()[0], std::int64_t(max32) + 2);
}

TEST(SetDofs, FreshTriangleIsOneRun) {
    for (std::int32_t power : {1, 2, 7}) {
        SCOPED_TRACE(power);
        Nexus model = triangle(power).build();
        model.set_dofs();
        EXPECT_EQ(pairs(model.elems[0].dofs), (RunList{{0, 6 * power}}));
        EXPECT_EQ(model.next_free, 6 * power);
        EXPECT_TRUE(model.prescribed.empty());
    }
}

// set_boundary({0, 1}, {(0, 1)}) then set_dofs() on one power-2 triangle.
TEST(SetDofs, WorkedExampleWithBoundary) {
    Nexus model = triangle(2).build();
    model.set_boundary({1, 0}, {{0, 1}});
    EXPECT_TRUE(same_run(model.vertices[0].dof, {-1, 1}));
    EXPECT_TRUE(same_run(model.vertices[1].dof, {-2, 1}));
    const Edge& bottom = model.edge_map.at({0, 1});
    EXPECT_TRUE(same_run(bottom.start_run, {-1, 1}));
    EXPECT_TRUE(same_run(bottom.inner_run, {-3, 1}));
    EXPECT_TRUE(same_run(bottom.end_run, {-2, 1}));
    EXPECT_TRUE(same_run(bottom.flux_run, {-4, 2}));
    EXPECT_EQ(model.next_fixed, -6);
    EXPECT_EQ(model.prescribed, std::vector<double>(7, 0.0));

    model.set_dofs();
    EXPECT_TRUE(same_run(model.vertices[2].dof, {0, 1}));
    EXPECT_TRUE(same_run(model.edge_map.at({0, 2}).inner_run, {1, 1}));
    EXPECT_TRUE(same_run(model.edge_map.at({1, 2}).inner_run, {2, 1}));
    EXPECT_TRUE(same_run(model.edge_map.at({0, 2}).flux_run, {3, 2}));
    EXPECT_TRUE(same_run(model.edge_map.at({1, 2}).flux_run, {5, 2}));
    EXPECT_EQ(pairs(model.elems[0].dofs),
              (RunList{{-1, 2}, {0, 1}, {-3, 1}, {1, 2}, {-4, 2}, {3, 4}}));
    EXPECT_EQ(expand(model.elems[0].dofs), (std::vector<std::int32_t>{-1, -2, 0, -3, 1, 2, -4, -5, 3, 4, 5, 6}));
    EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{9, -6}));
}

TEST(SetBoundary, NumbersOnlyWhatIsStillUnnumbered) {
    Nexus model = triangle(2).build();
    model.set_boundary({}, {});
    EXPECT_EQ(model.next_fixed, -1);
    EXPECT_EQ(model.prescribed, std::vector<double>(2, 0.0));

    model.set_boundary({0}, {});
    EXPECT_EQ(model.next_fixed, -2);
    model.set_boundary({0, 1}, {});  // vertex 0 keeps its number
    EXPECT_EQ(model.next_fixed, -3);
    EXPECT_TRUE(same_run(model.vertices[0].dof, {-1, 1}));
    model.set_boundary({}, {{1, 0}});  // the reverse of a key names no edge
    EXPECT_EQ(model.next_fixed, -3);
    model.prescribed[2] = 5.0;
    model.set_boundary({}, {{0, 1}, {0, 1}});  // inner 1 + flux 2, once
    EXPECT_EQ(model.next_fixed, -6);
    EXPECT_EQ(model.prescribed, (std::vector<double>{0, 0, 5, 0, 0, 0, 0}));
    model.set_dofs();
    EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{9, -6}));

    // Free numbers are never taken back by a later boundary call.
    model.set_boundary({2}, {{0, 2}});
    model.set_dofs();
    EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{9, -6}));
    EXPECT_TRUE(same_run(model.vertices[2].dof, {0, 1}));
}

TEST(SetBoundary, NumbersVerticesAndEdgesOutsideEveryCell) {
    MeshInput mesh = triangle(3);
    mesh.pts.push_back({5, 5});
    mesh.edges.push_back({{2, 3}, 3, {}});
    Nexus model = mesh.build();
    model.set_boundary({3}, {{2, 3}});  // inner 2 + flux 3 numbers, after vertex 3
    EXPECT_TRUE(same_run(model.vertices[3].dof, {-1, 1}));
    EXPECT_TRUE(same_run(model.edge_map.at({2, 3}).inner_run, {-2, 2}));
    EXPECT_TRUE(same_run(model.edge_map.at({2, 3}).flux_run, {-4, 3}));
    EXPECT_EQ(model.next_fixed, -7);
}

// A kind-0 boundary edge takes one flux number; its vertex copies are taken again by set_dofs.
// A kind-p edge listed without its end vertices sees them once set_dofs has numbered them.
TEST(SetBoundary, EdgeCopiesFollowVerticesNumberedLater) {
    for (std::int32_t power : {1, 2, 5}) {
        SCOPED_TRACE(power);
        Nexus model = triangle(power).build();
        model.set_boundary({}, {{0, 1}});
        const Edge& bottom = model.edge_map.at({0, 1});
        EXPECT_TRUE(same_run(bottom.start_run, {0, 0}));
        EXPECT_EQ(model.next_fixed, -1 - (2 * power - 1));
        model.set_dofs();
        EXPECT_TRUE(same_run(bottom.start_run, model.vertices[0].dof));
        EXPECT_TRUE(same_run(bottom.end_run, model.vertices[1].dof));
        EXPECT_TRUE(same_run(bottom.start_run, {0, 1}));
        EXPECT_TRUE(same_run(bottom.end_run, {1, 1}));
    }
    Nexus model = triangle(1).build();
    model.set_boundary({}, {{0, 1}});
    model.set_dofs();
    EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{5, -2}));
}

TEST(SetBoundary, FailedCallLeavesModelUnchanged) {
    using Vers = std::vector<std::int32_t>;
    using Keys = std::vector<EdgeKey>;
    struct Case { Vers vers; Keys edges; const char* text; };
    const Case cases[] = {
        {{3}, {}, "index out of bounds: the len is 3 but the index is 3"},
        {{-1}, {}, "index out of bounds: the len is 3 but the index is 18446744073709551615"},
        {{0, 5}, {}, "index out of bounds: the len is 3 but the index is 5"},
        {{0, 1}, {{0, 1}, {0, 3}}, "index out of bounds: the len is 3 but the index is 3"},  // names no edge
        {{}, {{-2, 1}}, "index out of bounds: the len is 3 but the index is 18446744073709551614"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Nexus model = triangle(2).build();
        EXPECT_EQ(fatal_text([&] { model.set_boundary(c.vers, c.edges); }), c.text);
        EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{2, -1}));
        EXPECT_TRUE(model.prescribed.empty());
        for (const Vertex& v : model.vertices) EXPECT_EQ(v.dof.count, 0);
        for (const auto& [key, edge] : model.edge_map) EXPECT_EQ(edge.flux_run.count, 0);
    }

    // The counter's range is checked before anything is numbered too.
    Nexus model = triangle(2).build();
    model.next_fixed = -(max32 - 2);
    EXPECT_EQ(fatal_text([&] { model.set_boundary({0, 1, 2}, {}); }), "too many degrees of freedom");
    EXPECT_EQ(model.next_fixed, -(max32 - 2));
    EXPECT_EQ(model.vertices[0].dof.count, 0);
}

TEST(SetDofs, RefusesMeshesItCannotNumberBeforeNumberingAnything) {
    struct Case { const char* what; MeshInput mesh; const char* text; };
    MeshInput reversed = triangle(2);
    reversed.edges[2].key = {2, 1};
    MeshInput reordered = triangle(2);
    reordered.cells[0].verts = {0, 2, 1};  // needs the key (2, 1)
    MeshInput missing = triangle(2);
    missing.edges.pop_back();
    MeshInput other_power = triangle(2);
    other_power.edges[1].power = 3;
    // The square's first triangle listed again: the copy lies on the same side of the boundary edge
    // (0, 1) as the original.
    MeshInput twice = square(2);
    twice.cells.push_back(twice.cells[0]);
    // A third triangle over the diagonal, on the side of the second one.
    MeshInput over = square(2);
    over.pts.push_back({-1.0, 2.0});
    for (const EdgeInput& e : edges_of({{0, 4}, {2, 4}}, 2)) over.edges.push_back(e);
    over.cells.push_back({{0, 2, 4}, 2});
    // A grid triangle listed right after itself.
    MeshInput grid_twice = grid(2, 3);
    grid_twice.cells.insert(grid_twice.cells.begin() + 1, grid_twice.cells[0]);
    // A triangle folded over the boundary edge (1, 2) of (0, 1, 2): it lies inside it.
    MeshInput folded = square(2);
    folded.pts.push_back({0.75, 0.5});
    for (const EdgeInput& e : edges_of({{1, 4}, {2, 4}}, 2)) folded.edges.push_back(e);
    folded.cells.push_back({{1, 2, 4}, 2});
    // The grid's centre vertex 4 moved below the square, across the far edge (0, 1) of its triangle
    // (0, 1, 4), which now overlaps (0, 3, 4): both lie on one side of their edge (0, 4).
    MeshInput moved = grid(2, 2);
    moved.pts[4] = {0.25, -0.5};
    // The square's cells as a generator lists them, anticlockwise from some corner, with every edge
    // keyed as the cells list it: the diagonal is (2, 0) to one cell and (0, 2) to the other.
    MeshInput both_ways = square(2);
    both_ways.cells = {{{1, 2, 0}, 2}, {{3, 0, 2}, 2}};
    both_ways.edges = edges_of({{1, 2}, {1, 0}, {2, 0}, {3, 0}, {3, 2}, {0, 2}}, 2);
    // A copy of a triangle in another vertex order, its reversed keys in the map: no edge has three
    // triangles, but the copy lists (1, 2) as (2, 1).
    MeshInput reversed_copy = square(2);
    reversed_copy.cells.push_back({{2, 1, 0}, 2});
    for (const EdgeInput& e : edges_of({{2, 1}, {2, 0}, {1, 0}}, 2)) reversed_copy.edges.push_back(e);
    // Both triangles below their edge (0, 1), each turning clockwise: a same side on the right.
    MeshInput both_right{{{0, 0}, {1, 0}, {0.5, -1}, {0.5, -0.5}},
                         edges_of({{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}, 2),
                         {{{0, 1, 2}, 2}, {{0, 1, 3}, 2}}};
    // The square's first cell turned around by swapping B and C, keys as listed: its only descending
    // key is (B, C) = (3, 1), which the other cell lists as (1, 3).
    MeshInput swapped_bc = square(2);
    swapped_bc.cells = {{{0, 3, 1}, 2}, {{1, 2, 3}, 2}};
    swapped_bc.edges = edges_of({{0, 3}, {0, 1}, {3, 1}, {1, 2}, {1, 3}, {2, 3}}, 2);
    // A vertex listed twice, wherever it stands; the key (1, 1) is in the map, so only the vertex
    // check can say what is wrong.
    const auto repeated = [](std::array<std::int32_t, 3> verts) {
        MeshInput mesh = square(2);
        mesh.edges.push_back({{1, 1}, 2, {}});
        mesh.cells[1].verts = verts;
        return mesh;
    };
    const Case cases[] = {
        {"edge keyed in the other order", reversed, "no entry found for key"},
        {"cell listing an edge backwards", reordered, "no entry found for key"},
        {"edge missing", missing, "no entry found for key"},
        {"edge of another power", other_power, "edge power differs from element power!"},
        {"triangle listed twice", twice, "the two cells of edge (0, 1) lie on the same side of it"},
        {"third triangle on an edge", over, "edge (0, 2) belongs to more than two cells"},
        {"grid triangle listed twice", grid_twice, "the two cells of edge (0, 1) lie on the same side of it"},
        {"triangle folded over a boundary edge", folded, "the two cells of edge (1, 2) lie on the same side of it"},
        {"vertex moved across a far edge", moved, "the two cells of edge (0, 4) lie on the same side of it"},
        {"a pair keyed both ways", both_ways, "cells list both (0, 2) and (2, 0)"},
        {"a copy in another order with reversed keys", reversed_copy, "cells list both (1, 2) and (2, 1)"},
        {"both triangles right of their edge", both_right, "the two cells of edge (0, 1) lie on the same side of it"},
        {"B and C swapped against a neighbour", swapped_bc, "cells list both (1, 3) and (3, 1)"},
        {"vertex twice, B = C", repeated({0, 1, 1}), "cell 1 lists vertex 1 twice"},
        {"vertex twice, A = C", repeated({1, 0, 1}), "cell 1 lists vertex 1 twice"},
        {"vertex twice, A = B", repeated({1, 1, 2}), "cell 1 lists vertex 1 twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Nexus model = c.mesh.build();
        EXPECT_EQ(fatal_text([&] { model.set_dofs(); }), c.text);
        EXPECT_EQ(model.next_free, 0);
        for (const Vertex& v : model.vertices) EXPECT_EQ(v.dof.count, 0);
        for (const Elem& e : model.elems) EXPECT_TRUE(e.dofs.runs.empty());
        for (const auto& [key, edge] : model.edge_map) EXPECT_EQ(edge.flux_run.count, 0);
        EXPECT_FALSE(model.cells_numbered);
        expect_counts_cleared(model);
    }
}

// Meshes whose cells agree on every shared edge, in any vertex order, are numbered; each numbers
// every edge that a cell lists and nothing else, and gives each triangle its 6(p + 1) numbers.
TEST(SetDofs, AcceptsCellsThatAgreeOnEveryEdge) {
    struct Case { const char* what; MeshInput mesh; };
    // The grid with every cell and key descending.
    MeshInput descending = grid(3, 2);
    for (CellInput& c : descending.cells) std::swap(c.verts[0], c.verts[2]);
    for (EdgeInput& e : descending.edges) std::swap(e.key.key0, e.key.key1);
    // Cells sorted by a ranking of the vertices other than their indices, keys following it.
    MeshInput ranked = grid(3, 2);
    const auto rank = [](std::int32_t v) { return (v * 7) % 16; };  // a permutation of 0..15
    const auto by_rank = [&](std::int32_t a, std::int32_t b) { return rank(a) < rank(b); };
    for (CellInput& c : ranked.cells) std::sort(c.verts.begin(), c.verts.end(), by_rank);
    for (EdgeInput& e : ranked.edges)
        if (by_rank(e.key.key1, e.key.key0)) std::swap(e.key.key0, e.key.key1);
    // Both keys of a pair in the map, the cells using one: the other is an independent, unused edge.
    MeshInput extra_key = grid(3, 2);
    extra_key.edges.push_back({{5, 0}, 2, {}});
    extra_key.edges.push_back({{10, 5}, 2, {}});
    // A triangle with triangles of no area on its edges (0, 1) and (0, 2): a flat triangle takes
    // either side.
    MeshInput flat{{{0, 0}, {1, 0}, {0.5, 1}, {2, 0}, {0.25, 0.5}},
                   edges_of({{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 4}, {2, 4}}, 2),
                   {{{0, 1, 2}, 2}, {{0, 1, 3}, 2}, {{0, 2, 4}, 2}}};
    // A pair so thin that the plain orientation formula puts both third vertices on one side of
    // (0, 1) (the first one's sign comes out wrong); exactly they lie on opposite sides.
    MeshInput thin{{{12, 12}, {24, 24}, {0x1.0000000000029p-1, 0x1.0000000000030p-1}, {1, 0}},
                   edges_of({{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}, 2),
                   {{{0, 1, 2}, 2}, {{0, 1, 3}, 2}}};
    // Another, whose first triangle the textbook formula (b − a) × (c − a) turns clockwise (−8.9e-16)
    // while it turns anticlockwise exactly.
    MeshInput thin_textbook{{{0.1, 0.2}, {1.1, 12.2}, {0x1.6e0d0e7b1a8a5p-1, 0x1.e51395b8a7cf7p+2}, {1, 0}},
                            edges_of({{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}, 2),
                            {{{0, 1, 2}, 2}, {{0, 1, 3}, 2}}};
    const Case cases[] = {
        {"descending cells", descending}, {"cells ordered by a ranking", ranked},
        {"a pair keyed both ways, one key used", extra_key}, {"triangles without area", flat},
        {"a thin pair", thin}, {"a thin pair the textbook turn misjudges", thin_textbook},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Nexus model = c.mesh.build();
        ASSERT_NO_THROW(model.set_dofs());
        std::set<EdgeKey> listed;
        for (const Elem& elem : model.elems) {
            EXPECT_EQ(expand(elem.dofs).size(), std::size_t(skeleton_dofs(elem.kind)));
            const auto [a, b, cc] = elem.verts;
            listed.insert({EdgeKey{a, b}, EdgeKey{a, cc}, EdgeKey{b, cc}});
        }
        std::int64_t skeleton = std::int64_t(model.vertices.size());
        for (const auto& [key, edge] : model.edge_map) {
            const bool numbered = edge.flux_run.count != 0;
            EXPECT_EQ(numbered, listed.contains(key)) << key.key0 << ", " << key.key1;
            if (numbered) skeleton += 2 * edge.kind + 1;
        }
        EXPECT_EQ(model.next_free, skeleton);
        expect_counts_cleared(model);
    }
}

TEST(SetDofs, CountsCellsAfreshAfterARefusedCall) {
    // Refused at the third edge of the first triangle, after the diagonal was counted once: a count
    // left behind would make the diagonal's two triangles three in the next call.
    Nexus model = square(2).build();
    model.edge_map.at({1, 2}).kind = 2;
    EXPECT_EQ(fatal_text([&] { model.set_dofs(); }), "edge power differs from element power!");
    expect_counts_cleared(model);
    model.edge_map.at({1, 2}).kind = 1;
    model.set_dofs();
    EXPECT_EQ(model.tot_dofs(), (std::array<std::int64_t, 2>{4 + 5 * 1 + 5 * 2 + 2 * 2, -1}));
    expect_counts_cleared(model);
}

TEST(SetDofs, OverflowStopsWithConsistentCounter) {
    Nexus model = square(1).build();
    model.next_free = max32 - 7;  // the first triangle needs 6, the second 3 more
    EXPECT_EQ(fatal_text([&] { model.set_dofs(); }), "too many degrees of freedom");
    // Every number handed out lies below the counter.
    for (const Vertex& v : model.vertices)
        EXPECT_TRUE(v.dof.count == 0 || v.dof.start < model.next_free);
    for (const auto& [key, edge] : model.edge_map)
        EXPECT_LE(std::int64_t(edge.flux_run.start) + edge.flux_run.count, model.next_free);
    expect_counts_cleared(model);
}

TEST(SetDofs, SecondCallRebuildsTheSameRuns) {
    Nexus model = grid(2, 3).build();
    model.set_boundary({0, 1}, {{0, 1}});
    model.set_dofs();
    std::vector<std::vector<std::int32_t>> before;
    for (const Elem& e : model.elems) before.push_back(expand(e.dofs));
    const auto counts = model.tot_dofs();
    model.set_dofs();
    for (std::size_t t = 0; t < model.elems.size(); ++t) EXPECT_EQ(expand(model.elems[t].dofs), before[t]);
    EXPECT_EQ(model.tot_dofs(), counts);
}

// The contract of a triangle's runs: slots 0..2 the vertices A, B, C, then the p inner numbers of the
// edges (A, B), (A, C), (B, C), then their p + 1 flux numbers; 6(p + 1) in all. Every number handed out
// appears, free ones exactly 0 .. next_free - 1 and constrained ones -1 .. next_fixed + 1.
TEST(SetDofs, TriangleRunsFollowTheSkeletonContract) {
    for (std::int32_t power : {1, 2, 5, 10})
        for (bool boundary : {false, true}) {
            SCOPED_TRACE(testing::Message() << "power " << power << (boundary ? " with boundary" : ""));
            const std::int32_t n = 3, p = power - 1;
            Nexus model = grid(n, power).build();
            if (boundary) {
                std::vector<std::int32_t> vers;
                std::vector<EdgeKey> edges;
                for (std::int32_t i = 0; i < n; ++i) {
                    const std::int32_t top = n * (n + 1);
                    vers.insert(vers.end(), {i, n + (n + 1) * i, top + i + 1, (n + 1) * (i + 1)});
                    edges.insert(edges.end(), {EdgeKey{i, i + 1}, EdgeKey{top + i, top + i + 1},
                                               EdgeKey{(n + 1) * i, (n + 1) * (i + 1)},
                                               EdgeKey{(n + 1) * i + n, (n + 1) * (i + 1) + n}});
                }
                model.set_boundary(vers, edges);
                // 4n boundary vertices and 4n boundary edges.
                EXPECT_EQ(model.next_fixed, -1 - 4 * n - 4 * n * (2 * p + 1));
            }
            model.set_dofs();

            std::vector<std::int32_t> seen;
            for (const Elem& elem : model.elems) {
                std::vector<std::int32_t> expected;
                for (std::int32_t v : elem.verts) expected.push_back(model.vertices[std::size_t(v)].dof.start);
                const auto [a, b, c] = elem.verts;
                const EdgeKey keys[3] = {{a, b}, {a, c}, {b, c}};
                for (const EdgeKey& key : keys) {
                    const Edge& edge = model.edge_map.at(key);
                    EXPECT_TRUE(same_run(edge.start_run, model.vertices[std::size_t(key.key0)].dof));
                    EXPECT_TRUE(same_run(edge.end_run, model.vertices[std::size_t(key.key1)].dof));
                    ASSERT_EQ(edge.inner_run.count, p);
                    for (std::int32_t k = 0; k < p; ++k) expected.push_back(edge.inner_run.at(k));
                }
                for (const EdgeKey& key : keys) {
                    const Edge& edge = model.edge_map.at(key);
                    ASSERT_EQ(edge.flux_run.count, p + 1);
                    for (std::int32_t k = 0; k <= p; ++k) expected.push_back(edge.flux_run.at(k));
                }
                ASSERT_EQ(expected.size(), std::size_t(6 * (p + 1)));
                EXPECT_EQ(expand(elem.dofs), expected);
                EXPECT_LE(elem.dofs.runs.size(), MAX_ELEM_RUNS);
                seen.insert(seen.end(), expected.begin(), expected.end());
            }
            std::sort(seen.begin(), seen.end());
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
            std::vector<std::int32_t> all(std::size_t(model.next_free - model.next_fixed - 1));
            std::iota(all.begin(), all.end(), model.next_fixed + 1);
            EXPECT_EQ(seen, all);
        }
}
