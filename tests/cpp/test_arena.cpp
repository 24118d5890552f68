// The expression tape: recording, seeding and reshaping, the walk with its operand checks, deep
// copies, and every evaluation routine against closed forms and central differences.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "arena_testing.hpp"
#include "lacc/arena.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a one-row seed over v's points. The fourth field is the row count, as the three-row seeds
// further down show, so this is the shape eval_values produces.
VarSeed values_seed(const std::vector<double>& v) { return VarSeed{v.data(), v.size(), 0, 1}; }

// x, y and nothing else.
Arena inputs() {
    // Nodes 0 and 1 are taken as x and y by their position, so each tape built from this starts
    // its own nodes at id 2.
    Arena t;
    t.new_var();
    t.new_var();
    return t;
}

// A node recorded as anything but a constant has this state until a walk or a change of shape
// gives its slot rows and columns.
bool empty_slot(const RowMat& m) { return m.typ == 0 && m.cols == 0 && m.data.empty(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Recording

TEST(ArenaRecording, IdsCountNodes) {
    // A fresh tape has no nodes and no shape; ids are indices in recording order, starting at 0.
    Arena t;
    EXPECT_EQ(t.node_count(), 0u);
    EXPECT_EQ(t.rows, 0u);
    EXPECT_EQ(t.cols, 0u);
    EXPECT_EQ(t.new_cst(2.5), 0u);
    EXPECT_EQ(t.new_var(), 1u);
    // rev_div_f64 records the reciprocal of node 0 as node 2 and then 2.0 times that as node 3,
    // and returns the later id, so 2 / a is built from inv and scale rather than from a routine of
    // its own.
    EXPECT_EQ(t.rev_div_f64(2.0, 0), 3u);  // two nodes, 2 and 3
    EXPECT_EQ(t.add(0, 99), 4u);           // no id is tested at recording
    EXPECT_EQ(t.sub(4, 3), 5u);
    EXPECT_EQ(t.node_count(), 6u);
    // One op and one slot per node, kept in step by every recording method.
    EXPECT_EQ(t.slots.size(), t.ops.size());

    // Only a constant gets storage at recording: a 1 x 1 slot with its value. Node 1, a variable,
    // starts as empty as the op nodes do.
    expect_same_bits(t.slots[0], rows_of({{2.5}}));
    EXPECT_EQ(t.ops[0].tag, OpTag::Leaf);
    EXPECT_EQ(t.ops[1].tag, OpTag::Leaf);
    for (std::uint64_t i = 1; i < t.node_count(); ++i) EXPECT_TRUE(empty_slot(t.slots[i])) << "node " << i;

    const ArenaOp& reciprocal = t.ops[2];
    EXPECT_EQ(reciprocal.tag, OpTag::Unary);
    EXPECT_EQ(reciprocal.unary, &eval_inv);
    EXPECT_EQ(reciprocal.a, 0u);
    // The scale op takes the reciprocal node as its operand and keeps the numerator 2.0 as its
    // constant.
    const ArenaOp& scaled = t.ops[3];
    EXPECT_EQ(scaled.tag, OpTag::WithConst);
    EXPECT_EQ(scaled.with_const, &eval_scale);
    EXPECT_EQ(scaled.a, 2u);
    EXPECT_EQ(scaled.cst, 2.0);
    // The out-of-range operand 99 is stored unchanged; the walk tests show where it is refused.
    EXPECT_EQ(t.ops[4].b, 99u);
    EXPECT_EQ(t.ops[5].a, 4u);
    EXPECT_EQ(t.ops[5].b, 3u);
}

// Each binary recorder, used on the two-input tape, returns id 2, tags the node Binary with its
// routine, and keeps its operands in call order. Operands 4 and 3 lie past the tape and are still
// accepted.
TEST(ArenaRecording, TwoOperandMethods) {
    struct Case { std::uint64_t (Arena::*method)(std::uint64_t, std::uint64_t); BinaryRoutine routine; };
    const Case cases[] = {{&Arena::add, eval_add}, {&Arena::sub, eval_sub}, {&Arena::mul, eval_mul}, {&Arena::div, eval_div}};
    for (const Case& c : cases) {
        Arena t = inputs();
        // Id 2 because inputs() already holds two nodes.
        EXPECT_EQ((t.*c.method)(4, 3), 2u);
        const ArenaOp& op = t.ops[2];
        EXPECT_EQ(op.tag, OpTag::Binary);
        EXPECT_EQ(op.binary, c.routine);
        EXPECT_EQ(op.a, 4u);
        EXPECT_EQ(op.b, 3u);
        EXPECT_TRUE(empty_slot(t.slots[2]));
    }
}

// Same check for the one-operand recorders. ln and log get separate routines, and operand 7 is
// accepted although the tape has three nodes.
TEST(ArenaRecording, OneOperandMethods) {
    struct Case { std::uint64_t (Arena::*method)(std::uint64_t); UnaryRoutine routine; };
    const Case cases[] = {
        {&Arena::inv, eval_inv},     {&Arena::neg, eval_neg},     {&Arena::sqrt, eval_sqrt},   {&Arena::sin, eval_sin},
        {&Arena::cos, eval_cos},     {&Arena::tan, eval_tan},     {&Arena::asin, eval_asin},   {&Arena::acos, eval_acos},
        {&Arena::atan, eval_atan},   {&Arena::sinh, eval_sinh},   {&Arena::cosh, eval_cosh},   {&Arena::tanh, eval_tanh},
        {&Arena::asinh, eval_asinh}, {&Arena::acosh, eval_acosh}, {&Arena::atanh, eval_atanh}, {&Arena::exp, eval_exp},
        {&Arena::ln, eval_ln},       {&Arena::log, eval_log},
    };
    for (const Case& c : cases) {
        Arena t = inputs();
        EXPECT_EQ((t.*c.method)(7), 2u);
        const ArenaOp& op = t.ops[2];
        EXPECT_EQ(op.tag, OpTag::Unary);
        EXPECT_EQ(op.unary, c.routine);
        EXPECT_EQ(op.a, 7u);
        EXPECT_TRUE(empty_slot(t.slots[2]));
    }
}

// The constant each method stores, and the routine it shares. div_f64 stores the reciprocal and
// uses eval_scale: 4.0 gives 0.25, 0.0 gives +inf, −0.0 gives −inf. rev_add_f64 and rev_mul_f64
// reuse the routines of add_f64 and mul_f64, while rev_sub_f64 has its own.
TEST(ArenaRecording, ConstantMethodsStoreTheirConstant) {
    // A plain function pointer, so every case below must be a captureless lambda.
    struct Case { std::uint64_t (*record)(Arena&); ConstRoutine routine; double stored; };
    const Case cases[] = {
        {[](Arena& t) { return t.pow(5, 0.5); }, eval_pow, 0.5},  // rounded only at evaluation
        {[](Arena& t) { return t.pow(5, kNaN); }, eval_pow, kNaN},
        {[](Arena& t) { return t.add_f64(5, 1.25); }, eval_add_cst, 1.25},
        {[](Arena& t) { return t.sub_f64(5, 1.25); }, eval_sub_cst, 1.25},
        {[](Arena& t) { return t.mul_f64(5, -3.0); }, eval_scale, -3.0},
        {[](Arena& t) { return t.div_f64(5, 4.0); }, eval_scale, 0.25},
        {[](Arena& t) { return t.div_f64(5, 0.0); }, eval_scale, kInf},
        {[](Arena& t) { return t.div_f64(5, -0.0); }, eval_scale, -kInf},
        {[](Arena& t) { return t.rev_add_f64(1.25, 5); }, eval_add_cst, 1.25},
        {[](Arena& t) { return t.rev_sub_f64(1.25, 5); }, eval_rev_sub_cst, 1.25},
        {[](Arena& t) { return t.rev_mul_f64(-3.0, 5); }, eval_scale, -3.0},
    };
    for (const Case& c : cases) {
        Arena t = inputs();
        EXPECT_EQ(c.record(t), 2u);
        const ArenaOp& op = t.ops[2];
        EXPECT_EQ(op.tag, OpTag::WithConst);
        EXPECT_EQ(op.with_const, c.routine);
        EXPECT_EQ(op.a, 5u);
        // Compared by bits, so the NaN constant matches itself and the sign of an infinity counts.
        EXPECT_EQ(bits(op.cst), bits(c.stored));
    }
}

// ---------------------------------------------------------------------------------------------
// Seeding and reshaping

TEST(ArenaSeeding, TooFewNodesFailAtTheSecondInput) {
    const std::vector<double> x = {1.0, 2.0};
    // With 0 or 1 nodes the tape lacks node 1, and the expected message carries the node count as
    // its length.
    for (std::uint64_t nodes : {0u, 1u}) {
        Arena t;
        for (std::uint64_t i = 0; i < nodes; ++i) t.new_var();
        t.seed_var(0, values_seed(x));  // a new shape: never fails
        // The shape now matches the first seed, so this call writes into the slot and its index is
        // checked against the node count.
        expect_fatal([&] { t.seed_var(1, values_seed(x)); },
                     "index out of bounds: the len is " + std::to_string(nodes) + " but the index is 1");
    }
}

TEST(ArenaSeeding, GradientFormOfAProduct) {
    Arena t = inputs();
    // Node 2 is x · y.
    t.mul(0, 1);
    t.eval_gradients(std::vector<double>{1.0, 3.0}, std::vector<double>{2.0, 4.0});
    // A three-row gradient seed: row 0 holds the values, row 1 is d/dx and row 2 is d/dy. x gets
    // ones in row 1 and y gets ones in row 2.
    expect_same_bits(t.slots[0], rows_of({{1, 3}, {1, 1}, {0, 0}}));
    expect_same_bits(t.slots[1], rows_of({{2, 4}, {0, 0}, {1, 1}}));
    // At x = {1, 3} and y = {2, 4}: the product is {2, 12}, d/dx = y = {2, 4} and d/dy = x = {1,
    // 3}.
    expect_same_bits(t.slots[2], rows_of({{2, 12}, {2, 4}, {1, 3}}));
    EXPECT_EQ(t.rows, 3u);
    EXPECT_EQ(t.cols, 2u);
}

TEST(ArenaSeeding, InputsAreFixedByPosition) {
    // Node 0 recorded as a constant is still x; a variable beyond node 1 is 0.0; a constant holds
    // its value at every point with zero derivatives.
    Arena t;
    // Recorded as a constant, yet node 0 is overwritten with x when seeded.
    t.new_cst(7.0);
    t.new_var();
    t.new_cst(2.5);
    t.new_var();
    const std::vector<double> x = {0.5, 1.5, 2.5, 3.5, 4.5}, y = {-1, -2, -3, -4, -5};
    t.eval_gradients(x, y);
    expect_same_bits(t.slots[0], rows_of({x, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}}));
    expect_same_bits(t.slots[2], rows_of({{2.5, 2.5, 2.5, 2.5, 2.5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}));
    // RowMat(3, 5) serves as the all-zero 3 x 5 matrix, which is what a variable past node 1
    // receives.
    expect_same_bits(t.slots[3], RowMat(3, 5));
}

TEST(ArenaSeeding, NewShapeBeyondTheTapeSeedsNothing) {
    Arena t = inputs();
    t.new_cst(4.0);
    const std::vector<double> v = {9.0, 8.0};
    // Index 7 lies past the three-node tape, but a new shape only resizes. Every slot becomes one
    // row of two columns: the inputs become zeros, the constant is broadcast, and v itself is
    // written nowhere.
    t.seed_var(7, values_seed(v));
    EXPECT_EQ(t.rows, 1u);
    EXPECT_EQ(t.cols, 2u);
    expect_same_bits(t.slots[0], rows_of({{0, 0}}));
    expect_same_bits(t.slots[1], rows_of({{0, 0}}));
    expect_same_bits(t.slots[2], rows_of({{4, 4}}));
    // Now the shape is unchanged, so the index is used and checked against the tape length 3.
    expect_fatal([&] { t.seed_var(7, values_seed(v)); }, "index out of bounds: the len is 3 but the index is 7");
}

TEST(ArenaSeeding, ConstantsThroughShapeChanges) {
    Arena t = inputs();
    t.new_cst(-1.75);
    struct Shape { std::uint64_t rows, cols; };
    // Shapes grow, shrink and come back to earlier ones. At each change the constant's value row
    // is refilled to the new width and its derivative rows stay zero.
    for (Shape s : {Shape{1, 3}, Shape{3, 5}, Shape{1, 1}, Shape{3, 2}, Shape{3, 7}}) {
        const std::vector<double> v(s.cols, 0.5);
        t.seed_var(0, VarSeed{v.data(), s.cols, 1, s.rows});
        // RowMat(rows, cols) starts as zeros; only row 0 gets the constant.
        RowMat want(s.rows, s.cols);
        std::fill_n(want.row(0), s.cols, -1.75);
        expect_same_bits(t.slots[2], want);
    }
    // Zero points empty every slot, constants included: at the next shape the constant is gone.
    t.seed_var(0, VarSeed{nullptr, 0, 0, 1});
    // Zero points leave every slot with no entries, so the constant's value has nothing left to
    // copy from.
    for (const RowMat& slot : t.slots) EXPECT_EQ(slot.size(), 0u);
    const std::vector<double> v = {1.0, 2.0};
    t.seed_var(0, values_seed(v));
    // The constant does not come back: its slot reads zero at the new shape.
    expect_same_bits(t.slots[2], rows_of({{0, 0}}));
}

TEST(ArenaSeeding, NewShapeKeepsFirstValueOfWalkedSlots) {
    Arena t = inputs();
    t.add(0, 1);
    // One-row walk at three points: node 1 holds {10, 20, 30} and node 2 holds {11, 22, 33}.
    t.eval_values(std::vector<double>{1.0, 2.0, 3.0}, std::vector<double>{10.0, 20.0, 30.0});
    const std::vector<double> x = {-1.0, -2.0};
    // New shape, three rows by two columns. Each slot keeps only the first entry of its old value
    // row, broadcast across the new columns, with zero derivative rows. The seeded slot is the
    // exception and takes x, ones in row 1 and zeros in row 2.
    t.seed_var(0, VarSeed{x.data(), x.size(), 1, 3});
    expect_same_bits(t.slots[0], rows_of({x, {1, 1}, {0, 0}}));
    // y's first old value, 10, spread over both columns.
    expect_same_bits(t.slots[1], rows_of({{10, 10}, {0, 0}, {0, 0}}));
    // The first sum, 1 + 10, stays stale at 11 until the next walk.
    expect_same_bits(t.slots[2], rows_of({{11, 11}, {0, 0}, {0, 0}}));
}

TEST(ArenaSeeding, SameShapeTouchesOnlyTheSeededSlot) {
    Arena t = inputs();
    t.mul(0, 1);
    t.eval_values(std::vector<double>{1.0, 2.0}, std::vector<double>{3.0, 4.0});
    const std::vector<double> x = {5.0, 6.0};
    const double* storage = t.slots[0].data.data();
    t.seed_var(0, values_seed(x));
    // Same shape, so the seed reuses the slot's buffer instead of reallocating it.
    EXPECT_EQ(t.slots[0].data.data(), storage);  // refilled in place
    expect_same_bits(t.slots[0], rows_of({x}));
    expect_same_bits(t.slots[1], rows_of({{3, 4}}));
    // The product still holds the old points' 1·3 and 2·4.
    expect_same_bits(t.slots[2], rows_of({{3, 8}}));  // until the next walk
}

// ---------------------------------------------------------------------------------------------
// The walk

TEST(ArenaWalk, OperandIdsAreCheckedWhenReached) {
    struct Case { std::uint64_t (*record)(Arena&); const char* text; };
    // Ids past the tape are reported against the tape length, 3 here. For add the first operand is
    // checked first, so add(5, 9) names 5 and add(0, 9) names 9. sin(3) fails because 3 equals the
    // length. UINT64_MAX is printed in full.
    const Case cases[] = {
        {[](Arena& t) { return t.add(5, 9); }, "index out of bounds: the len is 3 but the index is 5"},
        {[](Arena& t) { return t.add(0, 9); }, "index out of bounds: the len is 3 but the index is 9"},
        {[](Arena& t) { return t.sin(3); }, "index out of bounds: the len is 3 but the index is 3"},
        {[](Arena& t) { return t.pow(UINT64_MAX, 2.0); }, "index out of bounds: the len is 3 but the index is 18446744073709551615"},
    };
    for (const Case& c : cases) {
        Arena t = inputs();
        EXPECT_EQ(c.record(t), 2u);
        const std::vector<double> v = {1.0};
        // A single point for both x and y; the walk fails on reaching node 2, since recording
        // accepted the id.
        expect_fatal([&] { t.eval_values(v, v); }, c.text);
    }
}

TEST(ArenaWalk, OperandsMustBeEarlierNodes) {
    // An operand inside the tape but not below the node's own id would read what the previous walk
    // (or a change of shape) left in its slot. It is refused with the index failure measured against
    // the node's id, every time the walk reaches it, whatever was evaluated before; the nodes before it
    // are computed.
    struct Case { const char* what; void (*record)(Arena&); const char* text; };
    // Ids inside the tape but not below the node are reported against the node's own id, not the
    // tape length. In "a node two ahead" node 4 reads node 5, hence length 4. In the last case
    // node 3 reads node 4, which exists but comes later.
    const Case cases[] = {
        {"a later node", [](Arena& t) { t.add(0, 3); t.mul(0, 1); }, "index out of bounds: the len is 2 but the index is 3"},
        {"a later second operand", [](Arena& t) { t.sub(0, 3); t.mul(0, 1); }, "index out of bounds: the len is 2 but the index is 3"},
        {"itself, two operands", [](Arena& t) { t.mul(2, 2); }, "index out of bounds: the len is 2 but the index is 2"},
        {"itself as second operand", [](Arena& t) { t.div(1, 2); }, "index out of bounds: the len is 2 but the index is 2"},
        {"itself, one operand", [](Arena& t) { t.sin(2); }, "index out of bounds: the len is 2 but the index is 2"},
        {"itself, with a constant", [](Arena& t) { t.pow(2, 7.0); }, "index out of bounds: the len is 2 but the index is 2"},
        {"itself, reciprocal pair", [](Arena& t) { t.rev_div_f64(1.0, 2); }, "index out of bounds: the len is 2 but the index is 2"},
        {"a node two ahead", [](Arena& t) { t.sqrt(0); t.cos(1); t.add_f64(5, 1.0); t.neg(0); t.exp(1); },
         "index out of bounds: the len is 4 but the index is 5"},
        {"an input slot recorded later", [](Arena& t) { t.new_cst(2.0); t.inv(4); t.new_var(); },
         "index out of bounds: the len is 3 but the index is 4"},
    };
    const std::vector<double> x = {1.0, 2.0}, y = {3.0, 5.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Arena t = inputs();
        c.record(t);
        // Alternates one-row and three-row walks, so the refusal is met both after a change of
        // shape and after a walk of the same shape.
        for (bool gradients : {false, true, false}) {
            expect_fatal([&] { gradients ? t.eval_gradients(x, y) : t.eval_values(x, y); }, c.text);
        }
    }

    // The walk that fails has computed every node before the offending one.
    Arena t = inputs();
    t.sqrt(0);
    t.cos(1);
    t.add_f64(5, 1.0);
    t.neg(0);
    t.exp(1);
    expect_fatal([&] { t.eval_values(x, y); }, "index out of bounds: the len is 4 but the index is 5");
    // Node 2 is √x at x = {1, 2}, one row because the failing walk was eval_values.
    expect_same_bits(t.slots[2], rows_of({{1.0, std::sqrt(2.0)}}));
    // Node 3 is cos(y) at y = {3, 5}; node 4 reads node 5 and stops the walk there.
    expect_same_bits(t.slots[3], rows_of({{std::cos(3.0), std::cos(5.0)}}));
}

TEST(ArenaWalk, ResultsDoNotDependOnPriorSlotContents) {
    // A tape using every routine: evaluated, then every op slot filled with rubbish of the same
    // shape, then evaluated again at the same points: identical bits. Covers the one-row shape too.
    Arena t = inputs();
    // At the points x + y lies in [0.3, 2.2], so a lies in [0.2, 0.675]; at (1.3, 0.9), a = 2.2 ·
    // 0.25 + 0.125 = 0.675.
    const std::uint64_t a = t.add_f64(t.mul_f64(t.add(0, 1), 0.25), 0.125);  // in (0, 1) at the points
    const std::uint64_t b = t.add_f64(a, 1.5);                                // above 1
    // Routines valid on both a and b. asin, acos, atanh and acosh need narrower domains and are
    // recorded once each below.
    std::uint64_t (Arena::*const one_operand[])(std::uint64_t) = {
        &Arena::inv, &Arena::neg, &Arena::sqrt, &Arena::sin, &Arena::cos, &Arena::tan, &Arena::atan, &Arena::sinh,
        &Arena::cosh, &Arena::tanh, &Arena::asinh, &Arena::exp, &Arena::ln, &Arena::log};
    for (std::uint64_t n : {a, b}) {
        for (auto method : one_operand) (t.*method)(n);
        t.add(n, 0);
        t.sub(n, 1);
        t.mul(n, 1);
        t.div(n, 1);
        t.pow(n, 3.0);
        t.pow(n, -2.0);
        t.add_f64(n, 2.0);
        t.sub_f64(n, 2.0);
        t.mul_f64(n, 3.0);
        t.div_f64(n, 3.0);
        t.rev_add_f64(2.0, n);
        t.rev_sub_f64(2.0, n);
        t.rev_mul_f64(3.0, n);
        t.rev_div_f64(3.0, n);
    }
    // asin, acos and atanh need |a| < 1 and get a; acosh needs an operand above 1 and gets b.
    t.asin(a);
    t.acos(a);
    t.atanh(a);
    t.acosh(b);
    const std::vector<double> x = {0.1, 0.7, 1.3, 0.4, 0.9}, y = {0.2, 0.5, 0.9, 1.1, 0.05};
    // Three rows first, then one row, so the second pass also changes shape before comparing.
    for (bool gradients : {true, false}) {
        SCOPED_TRACE(gradients ? "three rows" : "one row");
        auto run = [&] { gradients ? t.eval_gradients(x, y) : t.eval_values(x, y); };
        run();
        // The snapshot of the first walk's results that the refilled slots are compared against.
        const Arena first = t.clone();
        // Inputs from node 2 on and Leaf nodes are skipped; only op slots get the cycle of NaN,
        // −0.0 and 1e300.
        for (std::uint64_t i = 2; i < t.node_count(); ++i) {
            if (t.ops[i].tag == OpTag::Leaf) continue;
            for (std::size_t k = 0; k < t.slots[i].data.size(); ++k)
                t.slots[i].data[k] = (k % 3 == 0) ? kNaN : (k % 3 == 1 ? -0.0 : 1e300);
        }
        run();
        for (std::uint64_t i = 0; i < t.node_count(); ++i) {
            SCOPED_TRACE(testing::Message() << "node " << i);
            // typ follows the walk's row count: 3 with gradients, 1 without.
            EXPECT_EQ(t.slots[i].typ, gradients ? 3u : 1u);
            expect_same_bits(t.slots[i], first.slots[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Deep copies

TEST(ArenaClone, EvaluatedCopyLeavesItsSourceAsRecorded) {
    Arena source = inputs();
    source.new_cst(3.0);
    source.mul(source.add(0, 2), 1);
    source.pow(3, 3.0);
    // A snapshot of the tape as recorded, before any walk.
    const Arena recorded = source.clone();

    Arena copy = source.clone();
    copy.eval_gradients(std::vector<double>{1.0, 2.0}, std::vector<double>{3.0, 4.0});
    // Node 4 is (x + 3) · y. At x = {1, 2} and y = {3, 4}: values {12, 20}, d/dx = y = {3, 4},
    // d/dy = x + 3 = {4, 5}.
    expect_same_bits(copy.slots[4], rows_of({{12, 20}, {3, 4}, {4, 5}}));

    // The walk on the copy leaves the source without a shape.
    EXPECT_EQ(source.rows, 0u);
    EXPECT_EQ(source.cols, 0u);
    ASSERT_EQ(source.node_count(), recorded.node_count());
    for (std::uint64_t i = 0; i < source.node_count(); ++i) {
        expect_same_bits(source.slots[i], recorded.slots[i]);
        EXPECT_EQ(source.ops[i].tag, copy.ops[i].tag);
        EXPECT_EQ(source.ops[i].a, copy.ops[i].a);
        EXPECT_EQ(source.ops[i].b, copy.ops[i].b);  // also the constant's bits
    }
    // The source's constant keeps its recording-time 1 x 1 slot.
    expect_same_bits(source.slots[2], rows_of({{3.0}}));
}

TEST(ArenaClone, CopyOfAnEvaluatedTapeIsCompleteAndSeparate) {
    Arena t = inputs();
    t.sin(t.mul(0, 1));
    const std::vector<double> x = {0.5, 1.0, 1.5}, y = {2.0, 0.25, -1.0};
    t.eval_gradients(x, y);
    Arena copy = t.clone();
    EXPECT_EQ(copy.rows, 3u);
    EXPECT_EQ(copy.cols, 3u);
    for (std::uint64_t i = 0; i < t.node_count(); ++i) {
        expect_same_bits(copy.slots[i], t.slots[i]);
        // Equal bits but separate buffers, so later walks on the copy cannot change the source.
        EXPECT_NE(copy.slots[i].data.data(), t.slots[i].data.data());
    }
    // Same shape: the copy reseeds only its inputs and reaches the source's results again.
    copy.eval_values(std::vector<double>{9.0, 9.0, 9.0}, y);
    // The one-row walk changed the shape, so this walk reseeds every slot at three rows before
    // recomputing.
    copy.eval_gradients(x, y);
    for (std::uint64_t i = 0; i < t.node_count(); ++i) expect_same_bits(copy.slots[i], t.slots[i]);
}

// ---------------------------------------------------------------------------------------------
// Routines against mathematics

namespace {

void expect_close(double got, double want, double rel, const char* what) {
    // Relative tolerance when |want| ≥ 1 and absolute below it: with want = 1000 and rel = 1e-12
    // the allowed error is 1e-9.
    EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// Evaluates output node `node` of `tape` at (x, y) with gradients and checks the value and both
// derivatives against closed forms, and the derivatives against central differences of the values.
template <class F, class Fx, class Fy>
void check_against_calculus(Arena tape, std::uint64_t node, const std::vector<double>& x,
                            const std::vector<double>& y, F f, Fx fx, Fy fy) {
    tape.eval_gradients(x, y);
    // Copied out, because the value-only walk below overwrites the slot at a new shape.
    const RowMat exact = tape.slots[node];
    const std::size_t n = x.size();
    std::vector<double> xs, ys;
    std::vector<double> hs(n);
    // Step scaled by the larger coordinate, with 1 as a floor: at (40, 1) it is 4e-4, at (0.2, 1)
    // it is 1e-5.
    for (std::size_t j = 0; j < n; ++j) hs[j] = 1e-5 * std::max(1.0, std::max(std::fabs(x[j]), std::fabs(y[j])));
    // Builds 4n points in blocks of n: x + h, y + h, x − h, y − h. After the walk v[j], v[n + j],
    // v[2n + j] and v[3n + j] are the four shifted values of point j.
    for (int side : {1, -1}) {
        for (std::size_t j = 0; j < n; ++j) xs.push_back(x[j] + side * hs[j]), ys.push_back(y[j]);
        for (std::size_t j = 0; j < n; ++j) xs.push_back(x[j]), ys.push_back(y[j] + side * hs[j]);
    }
    // A single one-row walk over all shifted points.
    tape.eval_values(xs, ys);
    const double* v = tape.slots[node].row(0);
    for (std::size_t j = 0; j < n; ++j) {
        SCOPED_TRACE(testing::Message() << "at (" << x[j] << ", " << y[j] << ")");
        const double dx = fx(x[j], y[j]), dy = fy(x[j], y[j]);
        expect_close(exact.row(0)[j], f(x[j], y[j]), 1e-13, "value");
        expect_close(exact.row(1)[j], dx, 1e-12, "d/dx");
        expect_close(exact.row(2)[j], dy, 1e-12, "d/dy");
        // Central difference (f(x + h) − f(x − h)) / 2h; its tolerance of 1e-6 is far looser than
        // the 1e-12 for the closed forms.
        const double cx = (v[j] - v[2 * n + j]) / (2 * hs[j]);
        const double cy = (v[n + j] - v[3 * n + j]) / (2 * hs[j]);
        expect_close(exact.row(1)[j], cx, 1e-6, "d/dx against central difference");
        expect_close(exact.row(2)[j], cy, 1e-6, "d/dy against central difference");
    }
}

// A one-operand routine to record on a given operand node, with its scalar value and derivative
// and the operand values to test at.
struct UnaryCase {
    const char* name;
    std::uint64_t (*record)(Arena&, std::uint64_t);
    double (*f)(double);
    double (*df)(double);
    std::vector<double> points;
};
// Lets the test framework print a case by name instead of by bytes.
void PrintTo(const UnaryCase& c, std::ostream* os) { *os << c.name; }

// kPositive serves sqrt, ln and log; kInsideUnit serves asin, acos and atanh.
const std::vector<double> kAnywhere = {-2.3, -0.7, 0.3, 1.1, 2.9};
const std::vector<double> kPositive = {0.2, 1.5, 3.7, 40.0};
const std::vector<double> kInsideUnit = {-0.9, -0.35, 0.2, 0.75};

}  // namespace

class Routine : public ::testing::TestWithParam<UnaryCase> {};

// The operand is a = x · y, evaluated at y = 1, so d/dx = f′(a) and d/dy = a · f′(a).
TEST_P(Routine, MatchesClosedFormsAndCentralDifferences) {
    const UnaryCase& c = GetParam();
    Arena t = inputs();
    // The operand node is x · y, id 2; with y set to 1 below, the listed points are the operand
    // values.
    const std::uint64_t node = c.record(t, t.mul(0, 1));
    check_against_calculus(
        t, node, c.points, std::vector<double>(c.points.size(), 1.0), [&](double x, double y) { return c.f(x * y); },
        [&](double x, double y) { return c.df(x * y) * y; }, [&](double x, double y) { return c.df(x * y) * x; });
}

// The pow cases show exponent rounding: 2.5 acts as 3, −2.5 as −3, and 0.2 rounds to 0, which
// gives 1 with zero derivatives. The tan points stay inside (−π/2, π/2), and the acosh points stay
// above 1.
INSTANTIATE_TEST_SUITE_P(
    OneOperand, Routine,
    ::testing::Values(
        UnaryCase{"inv", [](Arena& t, std::uint64_t a) { return t.inv(a); }, [](double a) { return 1 / a; },
                  [](double a) { return -1 / (a * a); }, kAnywhere},
        UnaryCase{"neg", [](Arena& t, std::uint64_t a) { return t.neg(a); }, [](double a) { return -a; },
                  [](double) { return -1.0; }, kAnywhere},
        UnaryCase{"sqrt", [](Arena& t, std::uint64_t a) { return t.sqrt(a); }, [](double a) { return std::sqrt(a); },
                  [](double a) { return 1 / (2 * std::sqrt(a)); }, kPositive},
        UnaryCase{"sin", [](Arena& t, std::uint64_t a) { return t.sin(a); }, [](double a) { return std::sin(a); },
                  [](double a) { return std::cos(a); }, kAnywhere},
        UnaryCase{"cos", [](Arena& t, std::uint64_t a) { return t.cos(a); }, [](double a) { return std::cos(a); },
                  [](double a) { return -std::sin(a); }, kAnywhere},
        UnaryCase{"tan", [](Arena& t, std::uint64_t a) { return t.tan(a); }, [](double a) { return std::tan(a); },
                  [](double a) { return 1 / (std::cos(a) * std::cos(a)); }, {-1.2, -0.4, 0.3, 1.0}},
        UnaryCase{"asin", [](Arena& t, std::uint64_t a) { return t.asin(a); }, [](double a) { return std::asin(a); },
                  [](double a) { return 1 / std::sqrt((1 - a) * (1 + a)); }, kInsideUnit},
        UnaryCase{"acos", [](Arena& t, std::uint64_t a) { return t.acos(a); }, [](double a) { return std::acos(a); },
                  [](double a) { return -1 / std::sqrt((1 - a) * (1 + a)); }, kInsideUnit},
        UnaryCase{"atan", [](Arena& t, std::uint64_t a) { return t.atan(a); }, [](double a) { return std::atan(a); },
                  [](double a) { return 1 / (1 + a * a); }, kAnywhere},
        UnaryCase{"sinh", [](Arena& t, std::uint64_t a) { return t.sinh(a); }, [](double a) { return std::sinh(a); },
                  [](double a) { return std::cosh(a); }, kAnywhere},
        UnaryCase{"cosh", [](Arena& t, std::uint64_t a) { return t.cosh(a); }, [](double a) { return std::cosh(a); },
                  [](double a) { return std::sinh(a); }, kAnywhere},
        UnaryCase{"tanh", [](Arena& t, std::uint64_t a) { return t.tanh(a); }, [](double a) { return std::tanh(a); },
                  [](double a) { return 1 / (std::cosh(a) * std::cosh(a)); }, kAnywhere},
        UnaryCase{"asinh", [](Arena& t, std::uint64_t a) { return t.asinh(a); }, [](double a) { return std::asinh(a); },
                  [](double a) { return 1 / std::hypot(a, 1.0); }, kAnywhere},
        UnaryCase{"acosh", [](Arena& t, std::uint64_t a) { return t.acosh(a); }, [](double a) { return std::acosh(a); },
                  [](double a) { return 1 / std::sqrt((a - 1) * (a + 1)); }, {1.2, 2.0, 7.5}},
        UnaryCase{"atanh", [](Arena& t, std::uint64_t a) { return t.atanh(a); }, [](double a) { return std::atanh(a); },
                  [](double a) { return 1 / ((1 - a) * (1 + a)); }, kInsideUnit},
        UnaryCase{"exp", [](Arena& t, std::uint64_t a) { return t.exp(a); }, [](double a) { return std::exp(a); },
                  [](double a) { return std::exp(a); }, kAnywhere},
        UnaryCase{"ln", [](Arena& t, std::uint64_t a) { return t.ln(a); }, [](double a) { return std::log(a); },
                  [](double a) { return 1 / a; }, kPositive},
        UnaryCase{"log", [](Arena& t, std::uint64_t a) { return t.log(a); }, [](double a) { return std::log10(a); },
                  [](double a) { return 1 / (a * std::numbers::ln10); }, kPositive},
        UnaryCase{"add_f64", [](Arena& t, std::uint64_t a) { return t.add_f64(a, 1.5); }, [](double a) { return a + 1.5; },
                  [](double) { return 1.0; }, kAnywhere},
        UnaryCase{"sub_f64", [](Arena& t, std::uint64_t a) { return t.sub_f64(a, 1.5); }, [](double a) { return a - 1.5; },
                  [](double) { return 1.0; }, kAnywhere},
        UnaryCase{"mul_f64", [](Arena& t, std::uint64_t a) { return t.mul_f64(a, -2.5); },
                  [](double a) { return -2.5 * a; }, [](double) { return -2.5; }, kAnywhere},
        UnaryCase{"div_f64", [](Arena& t, std::uint64_t a) { return t.div_f64(a, 3.0); }, [](double a) { return a / 3; },
                  [](double) { return 1.0 / 3; }, kAnywhere},
        UnaryCase{"rev_add_f64", [](Arena& t, std::uint64_t a) { return t.rev_add_f64(1.5, a); },
                  [](double a) { return 1.5 + a; }, [](double) { return 1.0; }, kAnywhere},
        UnaryCase{"rev_sub_f64", [](Arena& t, std::uint64_t a) { return t.rev_sub_f64(1.5, a); },
                  [](double a) { return 1.5 - a; }, [](double) { return -1.0; }, kAnywhere},
        UnaryCase{"rev_mul_f64", [](Arena& t, std::uint64_t a) { return t.rev_mul_f64(-2.5, a); },
                  [](double a) { return -2.5 * a; }, [](double) { return -2.5; }, kAnywhere},
        UnaryCase{"rev_div_f64", [](Arena& t, std::uint64_t a) { return t.rev_div_f64(2.0, a); },
                  [](double a) { return 2 / a; }, [](double a) { return -2 / (a * a); }, kAnywhere},
        UnaryCase{"pow_3", [](Arena& t, std::uint64_t a) { return t.pow(a, 3.0); }, [](double a) { return a * a * a; },
                  [](double a) { return 3 * a * a; }, kAnywhere},
        UnaryCase{"pow_minus_2", [](Arena& t, std::uint64_t a) { return t.pow(a, -2.0); },
                  [](double a) { return 1 / (a * a); }, [](double a) { return -2 / (a * a * a); }, kAnywhere},
        UnaryCase{"pow_2_5_is_cube", [](Arena& t, std::uint64_t a) { return t.pow(a, 2.5); },
                  [](double a) { return a * a * a; }, [](double a) { return 3 * a * a; }, kAnywhere},
        UnaryCase{"pow_minus_2_5_is_inverse_cube", [](Arena& t, std::uint64_t a) { return t.pow(a, -2.5); },
                  [](double a) { return 1 / (a * a * a); }, [](double a) { return -3 / (a * a * a * a); }, kAnywhere},
        UnaryCase{"pow_13", [](Arena& t, std::uint64_t a) { return t.pow(a, 13.0); },
                  [](double a) { return std::pow(a, 13); }, [](double a) { return 13 * std::pow(a, 12); },
                  {-1.3, -0.7, 0.3, 1.1, 1.4}},
        UnaryCase{"pow_zero", [](Arena& t, std::uint64_t a) { return t.pow(a, 0.2); }, [](double) { return 1.0; },
                  [](double) { return 0.0; }, kAnywhere}),
    [](const ::testing::TestParamInfo<UnaryCase>& info) { return std::string(info.param.name); });

TEST(RoutineTwoOperands, MatchClosedFormsAndCentralDifferences) {
    struct Case {
        std::uint64_t (Arena::*method)(std::uint64_t, std::uint64_t);
        double (*f)(double, double);
        double (*fx)(double, double);
        double (*fy)(double, double);
    };
    const Case cases[] = {
        {&Arena::add, [](double x, double y) { return x + y; }, [](double, double) { return 1.0; },
         [](double, double) { return 1.0; }},
        {&Arena::sub, [](double x, double y) { return x - y; }, [](double, double) { return 1.0; },
         [](double, double) { return -1.0; }},
        {&Arena::mul, [](double x, double y) { return x * y; }, [](double, double y) { return y; },
         [](double x, double) { return x; }},
        {&Arena::div, [](double x, double y) { return x / y; }, [](double, double y) { return 1 / y; },
         [](double x, double y) { return -x / (y * y); }},
    };
    // No y is zero, so div and its derivative −x / y² stay finite.
    const std::vector<double> x = {0.3, -2.0, 1.25, 4.0, -0.6}, y = {1.7, 0.6, -3.0, 0.5, -0.45};
    for (const Case& c : cases) {
        Arena t = inputs();
        check_against_calculus(t, (t.*c.method)(0, 1), x, y, c.f, c.fx, c.fy);
    }
}

TEST(RoutineTwoOperands, ComposedExpressionAgainstCalculus) {
    // f = sin(x · y) / (1 + x²) − 3 · exp(−y) + √(x² + y²): every rule of the chain at once.
    Arena t = inputs();
    // sin(x · y), the numerator.
    const std::uint64_t num = t.sin(t.mul(0, 1));
    // Exponent 2.0 rounds to 2, so pow gives x²; adding 1 gives the denominator 1 + x².
    const std::uint64_t den = t.add_f64(t.pow(0, 2.0), 1.0);
    // 3 · exp(−y), built from neg, exp and rev_mul_f64.
    const std::uint64_t decay = t.rev_mul_f64(3.0, t.exp(t.neg(1)));
    // √(x·x + y·y), matched by hypot in the closed forms below.
    const std::uint64_t radius = t.sqrt(t.add(t.mul(0, 0), t.mul(1, 1)));
    const std::uint64_t f = t.add(t.sub(t.div(num, den), decay), radius);
    auto value = [](double x, double y) { return std::sin(x * y) / (1 + x * x) - 3 * std::exp(-y) + std::hypot(x, y); };
    auto fx = [](double x, double y) {
        const double d = 1 + x * x;
        return y * std::cos(x * y) / d - 2 * x * std::sin(x * y) / (d * d) + x / std::hypot(x, y);
    };
    auto fy = [](double x, double y) {
        // −3 · exp(−y) differentiates to +3 · exp(−y), hence the plus sign.
        return x * std::cos(x * y) / (1 + x * x) + 3 * std::exp(-y) + y / std::hypot(x, y);
    };
    // No point is the origin, where √(x² + y²) has no derivative.
    check_against_calculus(t, f, {0.3, -1.2, 2.5, 0.9}, {1.1, 0.4, -0.8, -2.0}, value, fx, fy);
}

// ---------------------------------------------------------------------------------------------
// Routine edge cases: operand x itself, so a′ = 1 in row 1 and 0 in row 2.

namespace {

// The operand is node 0 at the given x with y all zero, so row 1 of the result is f′(x) and row 2
// is zero where f′ is finite.
RowMat at_points(std::uint64_t (*record)(Arena&), const std::vector<double>& x) {
    Arena t = inputs();
    const std::uint64_t node = record(t);
    t.eval_gradients(x, std::vector<double>(x.size(), 0.0));
    return t.slots[node];
}

}  // namespace

TEST(RoutineEdges, QuotientsFollowIeee) {
    Arena t = inputs();
    t.div(0, 1);
    // The points (x, y) are (1, 4), (1, 0), (0, 0) and (−1, 0).
    t.eval_gradients(std::vector<double>{1.0, 1.0, 0.0, -1.0}, std::vector<double>{4.0, 0.0, 0.0, 0.0});
    const RowMat& q = t.slots[2];
    // 1/4; then 1/0 = +inf, 0/0 = NaN and −1/0 = −inf.
    EXPECT_EQ(q.row(0)[0], 0.25);
    EXPECT_EQ(q.row(0)[1], kInf);
    EXPECT_TRUE(std::isnan(q.row(0)[2]));
    EXPECT_EQ(q.row(0)[3], -kInf);
    // At (1, 4): d/dx = 1/y = 0.25 and d/dy = −x/y² = −1/16.
    EXPECT_EQ(q.row(1)[0], 0.25);
    EXPECT_EQ(q.row(2)[0], -1.0 / 16);
}

TEST(RoutineEdges, LogarithmsAndSquareRoot) {
    const RowMat log = at_points([](Arena& t) { return t.log(0); }, {100.0, 1.0});
    // log10(100) is exactly 2, and log10(1) is 0.
    EXPECT_EQ(log.row(0)[0], 2.0);
    EXPECT_EQ(log.row(0)[1], 0.0);
    // The derivative must equal 1 / (2.302585092994046 · x) bit for bit.
    EXPECT_EQ(log.row(1)[0], 1.0 / (2.302585092994046 * 100.0));
    EXPECT_EQ(log.row(1)[1], 1.0 / 2.302585092994046);
    const RowMat ln = at_points([](Arena& t) { return t.ln(0); }, {0.0, -1.0});
    // ln 0 = −inf, and the derivative 1/0 = +inf; ln(−1) is NaN.
    EXPECT_EQ(ln.row(0)[0], -kInf);
    EXPECT_EQ(ln.row(1)[0], kInf);
    EXPECT_TRUE(std::isnan(ln.row(0)[1]));
    // √ divides by the value just computed, then halves.
    const RowMat root = at_points([](Arena& t) { return t.sqrt(0); }, {4.0, 0.0, -1.0});
    // At 4: value 2, d/dx = 1 / 2 / 2 = 0.25, d/dy = 0 / 2 / 2 = +0.0.
    EXPECT_EQ(root.row(0)[0], 2.0);
    EXPECT_EQ(root.row(1)[0], 0.25);
    EXPECT_EQ(bits(root.row(2)[0]), bits(0.0));
    // At 0: value 0, so d/dx = 1/0 = inf and d/dy = 0/0 = NaN.
    EXPECT_EQ(bits(root.row(0)[1]), bits(0.0));
    EXPECT_EQ(root.row(1)[1], kInf);
    EXPECT_TRUE(std::isnan(root.row(2)[1]));
    // At −1 the value is NaN, and every row divides by it.
    for (std::uint64_t r = 0; r < 3; ++r) EXPECT_TRUE(std::isnan(root.row(r)[2])) << "row " << r;
}

TEST(RoutineEdges, InverseHyperbolicFunctions) {
    const RowMat acosh = at_points([](Arena& t) { return t.acosh(0); }, {0.5, 1.0, kNaN});
    // 0.5 is outside acosh's domain, so every row is NaN.
    for (std::uint64_t r = 0; r < 3; ++r) EXPECT_TRUE(std::isnan(acosh.row(r)[0])) << "row " << r;
    EXPECT_EQ(bits(acosh.row(0)[1]), bits(0.0));
    // At 1 the derivative divides by zero; either an infinity or NaN passes.
    EXPECT_TRUE(std::isinf(acosh.row(1)[1]) || std::isnan(acosh.row(1)[1]));
    EXPECT_TRUE(std::isnan(acosh.row(0)[2]));

    const RowMat asinh = at_points([](Arena& t) { return t.asinh(0); }, {-0.0, 0.0, -1.0, 1.0, -3.5, 3.5});
    // asinh keeps the sign of zero.
    EXPECT_EQ(bits(asinh.row(0)[0]), bits(-0.0));
    EXPECT_EQ(bits(asinh.row(0)[1]), bits(0.0));
    // asinh′(0) = 1.
    EXPECT_EQ(asinh.row(1)[0], 1.0);
    for (std::size_t j : {2u, 4u}) {
        EXPECT_EQ(asinh.row(0)[j], -asinh.row(0)[j + 1]);  // odd, exactly
        EXPECT_EQ(asinh.row(1)[j], asinh.row(1)[j + 1]);
    }
    const RowMat atanh = at_points([](Arena& t) { return t.atanh(0); }, {1.0, -1.0, 0.0});
    // atanh(±1) is ±inf.
    EXPECT_EQ(atanh.row(0)[0], kInf);
    EXPECT_EQ(atanh.row(0)[1], -kInf);
    // atanh′(0) = 1.
    EXPECT_EQ(atanh.row(1)[2], 1.0);
}

TEST(RoutineEdges, PowerExponentRounding) {
    struct Case { double c; std::int32_t n; };
    // Halves round away from zero (2.5 → 3, −0.5 → −1), while the largest doubles below 0.5, 1.5
    // and 2.5 round down. Anything beyond the int32 range, infinities included, saturates:
    // 2147483646.6 rounds to INT_MAX. NaN and −0.0 give 0.
    const Case cases[] = {
        {2.5, 3}, {-2.5, -3}, {0.49999999999999994, 0}, {0.5, 1}, {-0.5, -1}, {1.4999999999999998, 1},
        {2.4999999999999996, 2}, {-0.0, 0}, {7.0, 7}, {1e10, INT_MAX}, {-1e10, INT_MIN}, {2147483647.0, INT_MAX},
        {-2147483648.0, INT_MIN}, {2147483646.6, INT_MAX}, {kInf, INT_MAX}, {-kInf, INT_MIN}, {kNaN, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(pow_exponent(c.c), c.n) << "constant " << c.c;
}

TEST(RoutineEdges, PowerAgreesWithItsExponent) {
    const std::vector<double> x = {-1.5, 0.75, 2.0, 0.0, kInf};
    // The seed at_points gives node 0: x in row 0, ones in row 1, zeros in row 2.
    const RowMat input = RowMat::seed_var_new(VarSeed{x.data(), x.size(), 1, 3});
    // NaN and rounding to 0: exactly one with zero derivatives everywhere.
    RowMat one(3, x.size());
    std::fill_n(one.row(0), x.size(), 1.0);
    // NaN rounds to exponent 0, as does 0.49999999999999994.
    expect_same_bits(at_points([](Arena& t) { return t.pow(0, kNaN); }, x), one);
    expect_same_bits(at_points([](Arena& t) { return t.pow(0, 0.49999999999999994); }, x), one);
    // 0.5 rounds to 1: the operand unchanged; 2 is exactly the square v = a · a, d = (a + a) · a′.
    expect_same_bits(at_points([](Arena& t) { return t.pow(0, 0.5); }, x), input);
    RowMat square = input;
    square.sqr_in_place();
    // Must match sqr_in_place bit for bit, not just in value.
    expect_same_bits(at_points([](Arena& t) { return t.pow(0, 2.0); }, x), square);
    RowMat huge = input;
    huge.powi_in_place(INT_MIN);
    // −1e300 saturates to INT_MIN, and the result must equal powi_in_place(INT_MIN) on the same
    // input.
    expect_same_bits(at_points([](Arena& t) { return t.pow(0, -1e300); }, x), huge);
}

TEST(RoutineEdges, SignFlipsAndCopies) {
    // neg, rev_sub_f64: exactly −a′ in every derivative entry; add_f64 and sub_f64 copy a′.
    const std::vector<double> x = {0.0, -2.0, kNaN};
    const RowMat input = RowMat::seed_var_new(VarSeed{x.data(), x.size(), 1, 3});
    const RowMat neg = at_points([](Arena& t) { return t.neg(0); }, x);
    const RowMat rev = at_points([](Arena& t) { return t.rev_sub_f64(0.0, 0); }, x);
    const RowMat add = at_points([](Arena& t) { return t.add_f64(0, 1.0); }, x);
    const RowMat sub = at_points([](Arena& t) { return t.sub_f64(0, 1.0); }, x);
    // Entries from x.size() on are the derivative rows; row 0 is compared only for neg, since the
    // other value rows differ from ±a by design.
    for (std::size_t i = 0; i < input.data.size(); ++i) {
        EXPECT_EQ(bits(neg.data[i]), bits(-input.data[i]));
        if (i >= x.size()) {
            EXPECT_EQ(bits(rev.data[i]), bits(-input.data[i]));
            EXPECT_EQ(bits(add.data[i]), bits(input.data[i]));
            EXPECT_EQ(bits(sub.data[i]), bits(input.data[i]));
        }
    }
    // neg of 0.0 is −0.0, but rev_sub_f64 computes 0.0 − 0.0 = +0.0, so its value row is a
    // subtraction and not a negation.
    EXPECT_EQ(bits(rev.row(0)[0]), bits(0.0));  // 0.0 − 0.0
}
