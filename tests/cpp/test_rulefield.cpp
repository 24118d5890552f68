// Expression fields at rule points: the seeding of both inputs, the walk, reshaping between rules,
// and the pairing of the evaluated values with the rule weights.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "lacc/arena.hpp"
#include "lacc/rulefield.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

// Points<N> turns a rule's point count into a type, so each typed test below runs once for every
// triangle rule size in the list.
template <std::size_t N>
using Points = std::integral_constant<std::size_t, N>;
using AllTriRules = testing::Types<Points<6>, Points<12>, Points<16>, Points<28>, Points<42>, Points<60>,
                                   Points<66>, Points<78>, Points<96>>;

template <class P>
class RuleFieldTest : public testing::Test {};
TYPED_TEST_SUITE(RuleFieldTest, AllTriRules);

// x, y, x + y, the constant 2.5, x²y + 3.
struct SampleTape {
    Arena arena;
    // Slot indices of the computed nodes, kept so the tests can read their rows after an
    // evaluation.
    std::uint64_t sum, constant, cubic;
    SampleTape() {
        // x and y are made first, so they take slots 0 and 1, which the tests read as the two
        // seeded inputs.
        const std::uint64_t x = arena.new_var(), y = arena.new_var();
        sum = arena.add(x, y);
        constant = arena.new_cst(2.5);
        // The product is built as (x·x)·y, and the bitwise checks further down repeat that order
        // of rounding.
        cubic = arena.add_f64(arena.mul(arena.mul(x, x), y), 3.0);
    }
};

// The vertices are (0,0), (0,1) and (1,0), so the mapped points should equal the rule's own x and
// eta·(1 − x).
const std::array<double, 6> kReference = {0, 0, 0, 1, 1, 0};  // A, B, C with X = x, Y = eta (1 − x)

}  // namespace

TYPED_TEST(RuleFieldTest, SlotsHoldInputsSumsAndConstantsAtEveryPoint) {
    constexpr std::size_t N = TypeParam::value;
    SampleTape t;
    // One evaluation leaves every slot as a single value row with N columns, one per rule point.
    eval_field_at_rule<N>(kReference, t.arena);
    const TriRule<N>& rule = tri_rule<N>;
    for (const RowMat& slot : t.arena.slots) {
        EXPECT_EQ(slot.typ, 1u);
        EXPECT_EQ(slot.cols, N);
    }
    for (std::size_t k = 0; k < N; ++k) {
        const double x = t.arena.slots[0].data[k], y = t.arena.slots[1].data[k];
        // The checks allow a small margin because mapping the reference points onto the triangle
        // rounds.
        EXPECT_NEAR(x, rule.x[k], 2e-16);
        EXPECT_NEAR(y, rule.eta[k] * (1.0 - rule.x[k]), 2e-16);
        // The sum is compared bit for bit: each point's x + y is a single rounded add.
        EXPECT_EQ(bits(t.arena.slots[t.sum].data[k]), bits(x + y));
        EXPECT_EQ(t.arena.slots[t.constant].data[k], 2.5);
    }
}

TYPED_TEST(RuleFieldTest, WeightsPairWithValuesInPointOrder) {
    constexpr std::size_t N = TypeParam::value;
    Uniform u(N);
    const std::array<double, 6> c = {u(), u(), u(), u(), u(), u()};
    SampleTape t;
    eval_field_at_rule<N>(c, t.arena);
    // d is the cross product of C − A and B − A. Its absolute value is the factor that carries the
    // rule's weighted sum onto triangle c.
    const double d = (c[4] - c[0]) * (c[3] - c[1]) - (c[2] - c[0]) * (c[5] - c[1]);
    long double sum = 0;
    for (std::size_t k = 0; k < N; ++k) sum += tri_rule<N>.w[k] * t.arena.slots[t.cubic].data[k];
    const long double want = triangle_integral(c, {{{2, 1}, 1.0}, {{0, 0}, 3.0}});
    // The relative tolerance of 1e-13 takes each listed rule to integrate this cubic to round-off.
    EXPECT_NEAR(static_cast<double>(std::abs(d) * sum), static_cast<double>(want), 1e-13 * std::abs(static_cast<double>(want)));
}

TYPED_TEST(RuleFieldTest, TwoFieldsShareThePointsAndMatchOneFieldCalls) {
    constexpr std::size_t N = TypeParam::value;
    Uniform u(100 + N);
    const std::array<double, 6> c = {u(), u(), u(), u(), u(), u()};
    SampleTape first, second, alone;
    eval_fields_at_rule<N>(c, first.arena, second.arena);
    eval_field_at_rule<N>(c, alone.arena);
    for (std::size_t s = 0; s < alone.arena.slots.size(); ++s) {
        // Equal bits show that the two-field call evaluates the same points as two one-field
        // calls.
        expect_same_bits(first.arena.slots[s].data, alone.arena.slots[s].data, N);
        expect_same_bits(second.arena.slots[s].data, alone.arena.slots[s].data, N);
    }
}

TEST(RuleField, ANewRuleReshapesEverySlot) {
    SampleTape t;
    eval_field_at_rule<6>({0, 0, 1, 0, 0, 1}, t.arena);
    // A gradient pass between two evaluations changes the slots, so the later calls must reshape
    // every slot again.
    t.arena.eval_gradients(std::array<double, 3>{1, 2, 3}, std::array<double, 3>{4, 5, 6});
    eval_field_at_rule<6>({0, 0, 1, 0, 0, 1}, t.arena);
    const std::array<double, 6> second = {2, 2, 3, 2, 2, 4};
    eval_field_at_rule<12>(second, t.arena);
    // These points are computed apart from the arena and serve as the expected x and y.
    const RulePoints<12> p = tri_rule_points<12>(second);
    for (const RowMat& slot : t.arena.slots) {
        EXPECT_EQ(slot.typ, 1u);
        EXPECT_EQ(slot.cols, 12u);
    }
    expect_same_bits(t.arena.slots[0].data, p.px, 12);
    expect_same_bits(t.arena.slots[1].data, p.py, 12);
    // The computed slots hold the second triangle's values only.
    for (std::size_t k = 0; k < 12; ++k) {
        EXPECT_EQ(bits(t.arena.slots[t.sum].data[k]), bits(p.px[k] + p.py[k]));
        EXPECT_EQ(t.arena.slots[t.constant].data[k], 2.5);
        EXPECT_EQ(bits(t.arena.slots[t.cubic].data[k]), bits((p.px[k] * p.px[k]) * p.py[k] + 3.0));
    }
}

TEST(RuleField, ATapeOfOneNodeFailsWhileLoadingY) {
    Arena one;
    one.new_var();
    // Only slot 0 exists, so loading y at index 1 is what fails.
    expect_fatal([&] { eval_field_at_rule<6>(kReference, one); }, "index out of bounds: the len is 1 but the index is 1");

    SampleTape untouched;
    expect_fatal([&] { eval_fields_at_rule<6>(kReference, one, untouched.arena); },
                 "index out of bounds: the len is 1 but the index is 1");
    // A columns count of zero shows the second arena was never touched, because the first arena
    // failed first.
    EXPECT_EQ(untouched.arena.cols, 0u);  // never seeded
}

TEST(RuleField, AnOperandBeyondTheTapeFailsWhenReachedAndStopsBeforeTheSecondField) {
    Arena bad;
    const std::uint64_t x = bad.new_var(), y = bad.new_var();
    bad.add(x, y);
    // Recording an operand beyond the tape is accepted here. The failure comes only when the walk
    // reaches it.
    bad.mul(x, 7);  // node 3 names node 7 of a tape of 4
    SampleTape untouched;
    expect_fatal([&] { eval_fields_at_rule<12>(kReference, bad, untouched.arena); },
                 "index out of bounds: the len is 4 but the index is 7");
    const RulePoints<12> p = tri_rule_points<12>(kReference);
    // Slot 2 holding x + y at every point shows the walk ran in order up to the bad node.
    for (std::size_t k = 0; k < 12; ++k)  // the ops before the bad one ran
        EXPECT_EQ(bits(bad.slots[2].data[k]), bits(p.px[k] + p.py[k]));
    EXPECT_EQ(untouched.arena.cols, 0u);
}
