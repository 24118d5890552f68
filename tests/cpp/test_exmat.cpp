// Expression fields: the default zero fields, the lazy checked walk over outputs, direct reads, and
// copies evaluated side by side on worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <ranges>
#include <vector>

#include "arena_testing.hpp"
#include "lacc/exmat.hpp"
#include "lacc/pool.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

// x, y, x·y, x + y, the constant 2: five nodes.
ExprField five_node_field(std::vector<std::uint64_t> nodes) {
    ExprField field;
    Arena& t = field.arena;
    t.new_var();
    t.new_var();
    t.mul(0, 1);
    t.add(0, 1);
    t.new_cst(2.0);
    // The node ids are stored as given, with no check against the arena's five nodes; later tests
    // rely on an id such as 7 or 99 being accepted here.
    field.nodes = std::move(nodes);
    return field;
}

std::vector<const RowMat*> walk(const ExprField& field) {
    std::vector<const RowMat*> seen;
    // Each step of the range-for turns the next id into its arena slot, so a walk that reaches an
    // id the arena lacks stops fatally at that point.
    for (const RowMat& slot : field.outputs()) seen.push_back(&slot);
    return seen;
}

}  // namespace

TEST(ExprFieldZero, RecordsAndEvaluatesToZero) {
    for (std::uint64_t n : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "zero(" << n << ")");
        // zero(n) gives a 1×n field whose every column names node 2, a constant leaf holding a 1×1
        // zero, after two empty variable slots.
        ExprField field = ExprField::zero(n);
        EXPECT_EQ(field.rows, 1u);
        EXPECT_EQ(field.cols, n);
        EXPECT_EQ(field.nodes, std::vector<std::uint64_t>(n, 2));
        ASSERT_EQ(field.arena.node_count(), 3u);
        for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(field.arena.ops[i].tag, OpTag::Leaf);
        EXPECT_EQ(field.arena.slots[0].size(), 0u);
        EXPECT_EQ(field.arena.slots[1].size(), 0u);
        expect_same_bits(field.arena.slots[2], rows_of({{0.0}}));

        field.arena.eval_gradients(std::vector<double>{0.5, -3.0, 7.25}, std::vector<double>{1.0, 2.0, -1.0});
        const std::vector<const RowMat*> outputs = walk(field);
        ASSERT_EQ(outputs.size(), n);
        for (const RowMat* out : outputs) {
            // Every output aliases the one constant slot rather than holding a copy of it.
            EXPECT_EQ(out, &field.arena.slots[2]);
            // Three points with gradients give three rows (value, ∂/∂x, ∂/∂y) by three columns,
            // all zero here.
            expect_same_bits(*out, RowMat(3, 3));
        }
        EXPECT_EQ(&field.output(0), &field.arena.slots[2]);
    }
}

TEST(ExprFieldOutputs, SlotsInListOrder) {
    struct Case { std::vector<std::uint64_t> nodes; };
    // The cases cover a repeated id, a single id, an empty list and ids out of order; the walk
    // must give the slots in list order, repeats included.
    const Case cases[] = {{{4, 4}}, {{2}}, {{}}, {{3, 0, 4, 2}}};
    for (const Case& c : cases) {
        ExprField field = five_node_field(c.nodes);
        field.arena.eval_values(std::vector<double>{2.0, 3.0}, std::vector<double>{5.0, 7.0});
        const std::vector<const RowMat*> seen = walk(field);
        ASSERT_EQ(seen.size(), c.nodes.size());
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k], &field.arena.slots[c.nodes[k]]);
            EXPECT_EQ(&field.output(k), seen[k]);
        }
    }
    ExprField field = five_node_field({2, 3});
    field.arena.eval_values(std::vector<double>{2.0, 3.0}, std::vector<double>{5.0, 7.0});
    // Node 2 is x·y and node 3 is x + y, so with x = {2, 3} and y = {5, 7} the outputs are {2·5,
    // 3·7} = {10, 21} and {2+5, 3+7} = {7, 10}.
    expect_same_bits(field.output(0), rows_of({{10, 21}}));
    expect_same_bits(field.output(1), rows_of({{7, 10}}));
}

TEST(ExprFieldOutputs, IdsAreTestedOnlyWhenReached) {
    ExprField beyond = five_node_field({7});  // built and stored without a test
    beyond.arena.eval_values(std::vector<double>{1.0}, std::vector<double>{1.0});
    // The message gives the arena's node count (5) as the length and the stored id as the index.
    expect_fatal([&] { beyond.output(0); }, "index out of bounds: the len is 5 but the index is 7");
    expect_fatal([&] { walk(beyond); }, "index out of bounds: the len is 5 but the index is 7");

    // A consumer that needs fewer outputs never tests the ids behind them.
    ExprField tail = five_node_field({2, 3, 99});
    tail.arena.eval_values(std::vector<double>{1.0}, std::vector<double>{1.0});
    std::size_t taken = 0;
    // take(2) stops after ids 2 and 3, so id 99 is never turned into a slot; with one point each
    // slot has one column, giving 2.
    for (const RowMat& slot : tail.outputs() | std::views::take(2)) taken += slot.cols;
    EXPECT_EQ(taken, 2u);
    expect_fatal([&] { walk(tail); }, "index out of bounds: the len is 5 but the index is 99");

    // A short list gives what it has.
    ExprField one = five_node_field({4});
    one.arena.eval_values(std::vector<double>{1.0}, std::vector<double>{1.0});
    std::size_t paired = 0;
    // Only one id is stored, so take(2) yields a single one-column slot.
    for (const RowMat& slot : one.outputs() | std::views::take(2)) paired += slot.cols;
    EXPECT_EQ(paired, 1u);
}

TEST(ExprFieldOutputs, DirectReadTestsThePositionFirst) {
    const ExprField empty = five_node_field({});
    EXPECT_TRUE(walk(empty).empty());
    // output(k) checks k against the list length first (len 0 here), and only then the id against
    // the node count, as the next two lines show.
    expect_fatal([&] { empty.output(0); }, "index out of bounds: the len is 0 but the index is 0");
    const ExprField one = five_node_field({9});
    expect_fatal([&] { one.output(1); }, "index out of bounds: the len is 1 but the index is 1");
    expect_fatal([&] { one.output(0); }, "index out of bounds: the len is 5 but the index is 9");
}

TEST(ExprFieldCopies, EvaluatedSideBySideWithoutDisturbingEachOther) {
    // A stored moment-like field (x² + y, sin(x) · y) copied by every task, each evaluating its copy
    // at point sets of its own sizes and shapes, as parallel chunks do.
    ExprField stored;
    Arena& t = stored.arena;
    t.new_var();
    t.new_var();
    const std::uint64_t first = t.add(t.pow(0, 2.0), 1);
    const std::uint64_t second = t.mul(t.sin(0), 1);
    stored.cols = 2;
    stored.nodes = {first, second};
    // A clone kept aside so that the stored ids can be compared after all the tasks have run.
    const ExprField recorded = stored.clone();

    const std::size_t tasks = 24;
    // Each task writes only its own counter, so the tasks share no written state.
    std::vector<int> failures(tasks, 0);
    run_tasks(tasks, [&](std::size_t task) {
        // Each task evaluates its own clone and never the stored field itself.
        ExprField copy = stored.clone();
        for (std::size_t round = 0; round < 6; ++round) {
            // n runs over 1 to 13, for example task 3 in round 2 gives 1 + (21 + 10) % 13 = 6
            // points.
            const std::size_t n = 1 + (task * 7 + round * 5) % 13;
            std::vector<double> x(n), y(n);
            for (std::size_t j = 0; j < n; ++j) {
                x[j] = 0.25 * double(task) - 0.5 * double(j);
                y[j] = 1.0 + 0.125 * double(round + j);
            }
            // Value and gradient rounds alternate, so each copy's row count changes between
            // rounds.
            const bool gradients = (task + round) % 2 == 0;
            gradients ? copy.arena.eval_gradients(x, y) : copy.arena.eval_values(x, y);
            const RowMat& f = copy.output(0);
            const RowMat& g = *std::next(copy.outputs().begin());
            for (std::size_t j = 0; j < n; ++j) {
                // Exact comparison: the evaluated values must equal the same double arithmetic
                // done directly.
                failures[task] += f.row(0)[j] != x[j] * x[j] + y[j];
                failures[task] += g.row(0)[j] != std::sin(x[j]) * y[j];
                if (gradients) {
                    // ∂(x² + y)/∂x is written as x + x and ∂/∂y as 1.
                    failures[task] += f.row(1)[j] != x[j] + x[j] || f.row(2)[j] != 1.0;
                    failures[task] += g.row(1)[j] != std::cos(x[j]) * y[j] || g.row(2)[j] != std::sin(x[j]);
                }
            }
        }
    });
    for (std::size_t task = 0; task < tasks; ++task) EXPECT_EQ(failures[task], 0) << "task " << task;

    // The stored field still has no evaluated sizes and empty slots, so none of the clones wrote
    // into its arena.
    EXPECT_EQ(stored.arena.rows, 0u);
    EXPECT_EQ(stored.arena.cols, 0u);
    EXPECT_EQ(stored.nodes, recorded.nodes);
    EXPECT_EQ(stored.cols, 2u);
    for (std::uint64_t i = 0; i < stored.arena.node_count(); ++i) EXPECT_EQ(stored.arena.slots[i].size(), 0u);
}
