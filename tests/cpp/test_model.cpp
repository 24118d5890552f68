// The model record: construction and its checks, defaults, material constants and load groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elems/nexus.hpp"
#include "lacc/fatal.hpp"
#include "model_fixtures.hpp"

using namespace quandel;
using namespace quandel::fixtures;

namespace {

// A tape x, y, x * y.
Arena product_tape() {
    // Nodes 0 and 1 are the variables x and y, and mul puts their product at node 2. A field bound
    // to this tape with output id 2 therefore evaluates x * y, and its copy of the tape holds
    // three nodes.
    Arena arena;
    arena.new_var();
    arena.new_var();
    arena.mul(0, 1);
    return arena;
}

}  // namespace

// A fresh model already holds group 0 in both load maps: a one-column force and a two-column
// moment whose outputs all name node 2. Every triangle is tagged with that group. The linear
// system, the prescribed values and all per-vertex, per-edge and per-triangle values start empty.
TEST(Construction, FreshModelHasItsDefaults) {
    const Nexus model = square(3).build();
    EXPECT_EQ(model.vertices.size(), 4u);
    EXPECT_EQ(model.edge_map.size(), 5u);
    EXPECT_EQ(model.elems.size(), 2u);
    EXPECT_EQ(model.c0, 1.0);
    EXPECT_EQ(model.c1, 1.0);
    EXPECT_EQ(model.c2, 1.0);
    ASSERT_EQ(model.forces.size(), 1u);
    ASSERT_EQ(model.moments.size(), 1u);
    const ExprField& force = model.forces.at(0);
    const ExprField& moment = model.moments.at(0);
    EXPECT_EQ(force.cols, 1u);
    EXPECT_EQ(moment.cols, 2u);
    EXPECT_EQ(force.nodes, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(moment.nodes, (std::vector<std::uint64_t>{2, 2}));
    EXPECT_TRUE(model.prescribed.empty());
    EXPECT_TRUE(model.system.values.empty() && model.system.row_ptr.empty() && model.system.segments.empty());
    EXPECT_TRUE(model.system.rhs.empty() && model.system.solution.empty());
    EXPECT_EQ(model.system.rows, 0u);
    EXPECT_EQ(model.system.cols, 0u);
    EXPECT_EQ(model.next_free, 0);
    EXPECT_EQ(model.next_fixed, -1);
    for (const Vertex& v : model.vertices) {
        EXPECT_EQ(v.dof.count, 0);
        EXPECT_TRUE(v.vals.rows == 0 && v.vals.cols == 0 && v.vals.data.empty());
    }
    for (const auto& [key, edge] : model.edge_map) {
        EXPECT_EQ(edge.kind, 2);
        EXPECT_TRUE(edge.vals.empty());
        for (const DofRun& r : {edge.start_run, edge.inner_run, edge.end_run, edge.flux_run})
            EXPECT_TRUE(r.start == 0 && r.count == 0);
    }
    for (const Elem& elem : model.elems) {
        EXPECT_EQ(elem.kind, 2);
        EXPECT_TRUE(elem.dofs.runs.empty());
        EXPECT_TRUE(elem.skel_vals.data.empty() && elem.inner_vals.data.empty());
        EXPECT_EQ(elem.force_group, 0);
        EXPECT_EQ(elem.moment_group, 0);
    }
    // An empty input numbers nothing, so the totals equal the two starting counters checked above,
    // 0 free and -1 fixed.
    EXPECT_EQ(Nexus::build({}, {}, {}).tot_dofs(), (std::array<std::int64_t, 2>{0, -1}));
}

TEST(Construction, KeepsTheCallersOrderAndKeys) {
    MeshInput mesh{{{0, 0}, {1, 0}, {0, 1}, {2, 2}},
                   {{{1, 0}, 2, {}}, {{0, 1}, 3, {4, 7}}, {{2, 2}, 1, {}}, {{1, 0}, 5, {}}},
                   {{{2, 0, 1}, 4}, {{0, 0, 0}, 10}}};
    // Each kind is stored as the given power minus one. Edge powers 3 and 5 give kinds 2 and 4,
    // the degenerate edge's power 1 gives 0, and cell powers 4 and 10 give kinds 3 and 9.
    const Nexus model = mesh.build();
    // (0, 1) and (1, 0) are two edges; the later entry under (1, 0) replaced the first.
    ASSERT_EQ(model.edge_map.size(), 3u);
    const Edge& forward = model.edge_map.at({0, 1});
    const Edge& backward = model.edge_map.at({1, 0});
    EXPECT_EQ(forward.kind, 2);
    EXPECT_EQ(backward.kind, 4);
    // Edge ends follow the key: key0's point gives (x0, y0) and key1's point gives (x1, y1). So
    // (0, 1) runs from (0, 0) to (1, 0), and (1, 0) runs back.
    EXPECT_EQ((std::array{forward.x0, forward.y0, forward.x1, forward.y1}), (std::array{0.0, 0.0, 1.0, 0.0}));
    EXPECT_EQ((std::array{backward.x0, backward.y0, backward.x1, backward.y1}), (std::array{1.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(model.edge_map.at({2, 2}).kind, 0);  // a degenerate edge is accepted

    const Elem& elem = model.elems[0];
    EXPECT_EQ(elem.verts, (std::array<std::int32_t, 3>{2, 0, 1}));
    EXPECT_EQ(elem.kind, 3);
    // Corners are copied in the cell's vertex order 2, 0, 1 without sorting, so (x0, y0) is point
    // 2 at (0, 1).
    EXPECT_EQ((std::array{elem.x0, elem.y0, elem.x1, elem.y1, elem.x2, elem.y2}),
              (std::array{0.0, 1.0, 0.0, 0.0, 1.0, 0.0}));
    EXPECT_EQ(elem.turn, 1);  // (0, 1) -> (0, 0) -> (1, 0) turns anticlockwise
    EXPECT_EQ(model.elems[1].kind, 9);
    EXPECT_EQ(model.elems[1].turn, 0);  // no area
    EXPECT_EQ((std::array{model.vertices[3].x, model.vertices[3].y}), (std::array{2.0, 2.0}));
}

TEST(Construction, FatalConditionsInTheirOrder) {
    struct Case { const char* what; MeshInput mesh; const char* text; };
    const std::vector<Point> one{{0, 0}};
    const std::vector<Point> three{{0, 0}, {1, 0}, {0, 1}};
    // The cases pin the check order: edges before cells; within an edge key0, then key1, then
    // power; within a cell indices A, B, C, then power; cells in list order; edges in ascending
    // key order, so (0, 5) fails before (2, 0) though listed second. Powers 1 to 10 pass. A key of
    // -1 is reported as 18446744073709551615, its value as a 64-bit unsigned index.
    const Case cases[] = {
        {"key1 past the points", {one, {{{0, 1}, 1, {}}}, {}}, "index out of bounds: the len is 1 but the index is 1"},
        {"negative key0", {one, {{{-1, 0}, 1, {}}}, {}},
         "index out of bounds: the len is 1 but the index is 18446744073709551615"},
        {"key0 before key1", {one, {{{3, 2}, 1, {}}}, {}}, "index out of bounds: the len is 1 but the index is 3"},
        {"edge power 11", {one, {{{0, 0}, 11, {}}}, {}}, "undefined edge power!"},
        {"edge power 0", {one, {{{0, 0}, 0, {}}}, {}}, "undefined edge power!"},
        {"index before power", {one, {{{0, 4}, 0, {}}}, {}}, "index out of bounds: the len is 1 but the index is 4"},
        {"cell power 0", {one, {}, {{{0, 0, 0}, 0}}}, "undefined element power!"},
        {"cell power 11", {one, {}, {{{0, 0, 0}, 11}}}, "undefined element power!"},
        {"bad edge before bad cell", {one, {{{0, 0}, 0, {}}}, {{{0, 0, 5}, 1}}}, "undefined edge power!"},
        {"cell index: A, B, then C", {three, {}, {{{0, 7, 5}, 1}}}, "index out of bounds: the len is 3 but the index is 7"},
        {"cell index before power", {three, {}, {{{0, 1, 3}, 0}}}, "index out of bounds: the len is 3 but the index is 3"},
        {"first bad cell in list order", {three, {}, {{{0, 1, 2}, 1}, {{0, 1, 2}, 12}, {{9, 1, 2}, 1}}},
         "undefined element power!"},
        {"edges in ascending key order", {three, {{{2, 0}, 0, {}}, {{0, 5}, 1, {}}}, {}},
         "index out of bounds: the len is 3 but the index is 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // fatal_text runs the build and returns the message of the fatal stop it raises, and
        // SCOPED_TRACE names the case on a mismatch.
        EXPECT_EQ(fatal_text([&] { c.mesh.build(); }), c.text);
    }
    // A replaced entry is never checked: only the later one under the same key counts.
    EXPECT_NO_THROW(Nexus::build(one, {{{0, 0}, 0, {}}, {{0, 0}, 10, {}}}, {{{0, 0, 0}, 10}}));
}

TEST(Consts, StoredInOrder) {
    Nexus model = triangle(1).build();
    model.set_consts(1.0, 2.0, 3.0);
    EXPECT_EQ((std::array{model.c0, model.c1, model.c2}), (std::array{1.0, 2.0, 3.0}));
}

TEST(Groups, BindFieldsAndTagListedTriangles) {
    Nexus model = grid(2, 1).build();  // 8 triangles
    // Cell 1000 lies past the 8 triangles and is passed over without a fatal stop. Only triangles
    // 0 and 1 take group 3, and the single output id 2 makes a 1 x 1 field.
    model.set_force(3, {0, 1, 1000}, product_tape(), {2});
    // A negative group number is accepted, and two output ids give a 1 x 2 field. Force and moment
    // tags are kept apart, so triangle 0 carries both 3 and -7.
    model.set_moment(-7, {0}, product_tape(), {0, 1});
    for (std::size_t t = 0; t < model.elems.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(model.elems[t].force_group, t < 2 ? 3 : 0);
        EXPECT_EQ(model.elems[t].moment_group, t == 0 ? -7 : 0);
    }
    const ExprField& force = model.forces.at(3);
    EXPECT_EQ((std::array{force.rows, force.cols}), (std::array<std::uint64_t, 2>{1, 1}));
    EXPECT_EQ(force.nodes, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(force.arena.node_count(), 3u);
    const ExprField& moment = model.moments.at(-7);
    EXPECT_EQ((std::array{moment.rows, moment.cols}), (std::array<std::uint64_t, 2>{1, 2}));
    EXPECT_EQ(moment.nodes, (std::vector<std::uint64_t>{0, 1}));

    // Group 0: the field of every untagged triangle is replaced, no triangle changes group.
    model.set_force(0, {5}, product_tape(), {});
    EXPECT_TRUE(model.forces.at(0).nodes.empty());
    EXPECT_EQ(model.elems[5].force_group, 0);

    // A later group takes the triangle; the earlier field stays bound. An empty set tags nothing.
    model.set_force(4, {0}, product_tape(), {7, 7, 99});
    model.set_force(5, {}, product_tape(), {2});
    EXPECT_EQ(model.elems[0].force_group, 4);
    EXPECT_EQ(model.elems[1].force_group, 3);
    EXPECT_EQ(model.elems[0].moment_group, -7);
    EXPECT_EQ(model.forces.size(), 4u);  // 0, 3, 4, 5
    EXPECT_EQ(model.forces.at(4).nodes, (std::vector<std::uint64_t>{7, 7, 99}));
    EXPECT_EQ(model.moments.size(), 2u);
}

TEST(Groups, TaggingCoversLargeMeshesExactly) {
    Nexus model = grid(30, 1).build();  // 1800 triangles, enough to split over the pool
    std::vector<std::uint64_t> cells;
    // These are the multiples of 3 from 0 to 4998. The 600 below 1800 are tagged with 11, and the
    // rest, past the last triangle, are skipped.
    for (std::uint64_t t = 0; t < 5000; t += 3) cells.push_back(t);
    cells.push_back(3);  // a repeat changes nothing
    model.set_moment(11, cells, product_tape(), {0, 1});
    for (std::size_t t = 0; t < model.elems.size(); ++t) {
        // ASSERT stops at the first wrong triangle, so a failure prints one index rather than
        // hundreds. Force tags must stay untouched by set_moment.
        ASSERT_EQ(model.elems[t].moment_group, t % 3 == 0 ? 11 : 0) << t;
        ASSERT_EQ(model.elems[t].force_group, 0) << t;
    }
}

TEST(Groups, ModelKeepsItsOwnCopyOfTheTape) {
    Nexus model = triangle(1).build();
    Arena arena = product_tape();
    model.set_force(1, {0}, arena, {2});
    // Growing the caller's arena after set_force leaves the stored field at three nodes, so the
    // model does not share the caller's tape.
    arena.new_var();
    EXPECT_EQ(model.forces.at(1).arena.node_count(), 3u);
}
