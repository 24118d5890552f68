// Triangle and edge quadrature rules, and the physical rule points.
//
// The rules are checked against the mathematics alone: exact integrals of monomials, sharp degrees,
// positivity, interior points, symmetry under permutations of the barycentric coordinates, the orbit
// layout of the point order, and, for the edge rules, the Gauss moment conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "lacc/quad.hpp"
#include "numerics_testing.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

// ∫ X^a Y^b over the reference triangle.
long double exact_moment(int a, int b) { return factorial(a) * factorial(b) / factorial(a + b + 2); }

// Σ w X^a Y^b with Y = eta (1 − x), or Y = eta when `collapsed` is false.
template <std::size_t N>
long double rule_moment(const TriRule<N>& rule, int a, int b, bool collapsed = true) {
    // Summing in long double keeps the rounding of the sum itself far below the 1e-12 relative
    // tolerance of the exactness test.
    long double s = 0;
    for (std::size_t k = 0; k < N; ++k) {
        const long double x = rule.x[k];
        // The collapsed map sends the unit-square coordinate eta onto the triangle: for example x
        // = 0.5, eta = 0.5 gives y = 0.25.
        const long double y = collapsed ? rule.eta[k] * (1.0L - x) : rule.eta[k];
        s += rule.w[k] * std::pow(x, a) * std::pow(y, b);
    }
    return s;
}

// Barycentric coordinates (a, b, c) of a rule point together with its weight; bary builds them so
// that a + b + c = 1.
struct Bary {
    double a, b, c, w;
};

// Here c = x, and the remaining 1 − x is split between a and b in the ratio (1 − eta) : eta; for
// example x = 0.2, eta = 0.25 gives (0.6, 0.2, 0.2).
template <std::size_t N>
Bary bary(std::size_t k) {
    const TriRule<N>& r = tri_rule<N>;
    const double one_minus_x = 1.0 - r.x[k];
    return {one_minus_x * (1.0 - r.eta[k]), one_minus_x * r.eta[k], r.x[k], r.w[k]};
}

// The weight is part of the match, so a permuted point that lands on a point of another weight
// does not count as found.
bool close(const Bary& p, const Bary& q, double tol) {
    return std::abs(p.a - q.a) < tol && std::abs(p.b - q.b) < tol && std::abs(p.c - q.c) < tol &&
           std::abs(p.w - q.w) < tol;
}

// Every point, its coordinates permuted by `perm`, is again a point of the rule with the same weight.
template <std::size_t N>
bool invariant_under(const std::array<int, 3>& perm) {
    for (std::size_t k = 0; k < N; ++k) {
        const Bary p = bary<N>(k);
        const double coords[3] = {p.a, p.b, p.c};
        // Slot i of the image takes coordinate perm[i]: {1, 2, 0} maps (a, b, c) to (b, c, a), a
        // rotation, while {1, 0, 2} swaps a and b, a reflection.
        const Bary image{coords[perm[0]], coords[perm[1]], coords[perm[2]], p.w};
        bool found = false;
        // This is a linear search over all points, quadratic in N overall; the 1e-14 tolerance is
        // close to double rounding, so the stored points must be symmetric almost to full
        // precision.
        for (std::size_t l = 0; l < N && !found; ++l) found = close(image, bary<N>(l), 1e-14);
        if (!found) return false;
    }
    return true;
}

// Sorting both triples compares them as multisets of coordinates; the weights are compared
// exactly, so members of one orbit must carry bit-identical weights.
bool same_triple_up_to_permutation(const Bary& p, const Bary& q) {
    std::array<double, 3> u = {p.a, p.b, p.c}, v = {q.a, q.b, q.c};
    std::sort(u.begin(), u.end());
    std::sort(v.begin(), v.end());
    return std::abs(u[0] - v[0]) < 1e-14 && std::abs(u[1] - v[1]) < 1e-14 && std::abs(u[2] - v[2]) < 1e-14 &&
           p.w == q.w;
}

// Here full means invariant under reflections as well as rotations, and the three counts are the
// orbits of size 1, 3 and 6. The point count must equal centroids + 3·three_orbits + 6·six_orbits,
// which PointsAreOrderedByOrbitBlocks asserts.
struct RuleFacts {
    std::size_t points;
    int degree;
    bool full;
    std::size_t centroids, three_orbits, six_orbits;
    // Smallest barycentric coordinate and the weight range, to three significant digits.
    double smallest_coordinate, lightest, heaviest;
};

// The published facts of each rule, by its point count.
template <std::size_t N>
constexpr RuleFacts kFacts = [] {
    // Any N without its own case falls to default and is checked against the 96-point facts.
    switch (N) {
    case 6: return RuleFacts{6, 4, true, 0, 2, 0, 0.0916, 0.0550, 0.1117};
    case 12: return RuleFacts{12, 6, true, 0, 2, 1, 0.0531, 0.0254, 0.0584};
    case 16: return RuleFacts{16, 8, true, 1, 3, 1, 0.00839, 0.0136, 0.0722};
    case 28: return RuleFacts{28, 11, true, 1, 5, 2, 0.00733, 0.00515, 0.0429};
    case 42: return RuleFacts{42, 14, true, 0, 6, 4, 0.00127, 0.00246, 0.0259};
    case 60: return RuleFacts{60, 17, true, 0, 6, 7, 0.0116, 0.00139, 0.0189};
    // The 66- and 78-point rules are symmetric only under rotations, and all their points lie in
    // three-orbits: 22·3 = 66 and 26·3 = 78.
    case 66: return RuleFacts{66, 18, false, 0, 22, 0, 0.00170, 0.00132, 0.0170};
    case 78: return RuleFacts{78, 20, false, 0, 26, 0, 0.00177, 0.000569, 0.0157};
    default: return RuleFacts{96, 22, true, 0, 8, 12, 0.00180, 0.000320, 0.0109};
    }
}();

// Carries the point count and its facts as a type, so typed tests reach them through TypeParam.
template <std::size_t N>
struct Rule {
    static constexpr RuleFacts facts = kFacts<N>;
    static constexpr std::size_t points = N;
};

using AllTriRules = testing::Types<Rule<6>, Rule<12>, Rule<16>, Rule<28>, Rule<42>, Rule<60>, Rule<66>, Rule<78>, Rule<96>>;

// |got − printed| within half a unit of the printed value's third significant digit.
void expect_rounds_to(double got, double printed) {
    // For printed 0.0916, log10 is about −1.04, the floor is −2 and the half unit is 0.5·10⁻⁴ =
    // 5e-5, so got must lie in [0.09155, 0.09165]; the factor 1 + 1e-9 absorbs rounding in the
    // bound itself.
    const double half_unit = 0.5 * std::pow(10.0, std::floor(std::log10(printed)) - 2);
    EXPECT_LE(std::abs(got - printed), half_unit * (1 + 1e-9)) << got << " printed as " << printed;
}

// An empty fixture that exists only so typed tests can receive a rule type.
template <class R>
class TriRuleTest : public testing::Test {};
TYPED_TEST_SUITE(TriRuleTest, AllTriRules);

}  // namespace

TEST(QuadratureRules, KindsSelectRulesOfEnoughDegree) {
    // The array is indexed by kind 0 to 9; kinds 4 and 5 share the 42-point rule.
    EXPECT_EQ(TRI_RULE_POINTS, (std::array<std::size_t, 10>{6, 12, 16, 28, 42, 42, 60, 66, 78, 96}));
    EXPECT_EQ(tri_points<4>, tri_points<5>);
    EXPECT_EQ(tri_points<9>, 96u);
    EXPECT_EQ(edge_points<0>, 2u);
    EXPECT_EQ(edge_points<9>, 20u);
    // Kind p needs degree at least 2p + 4; for example kind 9 needs 22, which the 96-point rule
    // reaches exactly.
    for (int p = 0; p < 10; ++p) EXPECT_GE(TRI_RULE_DEGREE[p], 2 * p + 4) << "kind " << p;
}

TYPED_TEST(TriRuleTest, WeightsArePositiveAndPointsInside) {
    constexpr std::size_t N = TypeParam::points;
    long double sum = 0;
    // All three coordinates strictly positive means the point is strictly inside the triangle, not
    // on an edge or corner.
    for (std::size_t k = 0; k < N; ++k) {
        const Bary p = bary<N>(k);
        EXPECT_GT(p.w, 0.0) << "point " << k;
        EXPECT_GT(p.a, 0.0) << "point " << k;
        EXPECT_GT(p.b, 0.0) << "point " << k;
        EXPECT_GT(p.c, 0.0) << "point " << k;
        sum += p.w;
    }
    // The weights must sum to 0.5, the area of the reference triangle.
    EXPECT_NEAR(static_cast<double>(sum), 0.5, 2e-14);
}

TYPED_TEST(TriRuleTest, SmallestCoordinateAndWeightRangeAreThePublishedOnes) {
    constexpr std::size_t N = TypeParam::points;
    constexpr RuleFacts facts = TypeParam::facts;
    // The starting values are bounds that the first point replaces: barycentric coordinates never
    // exceed 1 and the weights are positive.
    double smallest = 1.0, lightest = 1.0, heaviest = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
        const Bary p = bary<N>(k);
        smallest = std::min({smallest, p.a, p.b, p.c});
        lightest = std::min(lightest, p.w);
        heaviest = std::max(heaviest, p.w);
    }
    expect_rounds_to(smallest, facts.smallest_coordinate);
    expect_rounds_to(lightest, facts.lightest);
    expect_rounds_to(heaviest, facts.heaviest);
}

TYPED_TEST(TriRuleTest, ExactUpToItsDegreeAndNoFurther) {
    constexpr std::size_t N = TypeParam::points;
    constexpr RuleFacts facts = TypeParam::facts;
    // Every monomial X^a Y^(d−a) of each total degree d up to the stated degree must be integrated
    // to 1e-12 relative error.
    for (int degree = 0; degree <= facts.degree; ++degree)
        for (int a = 0; a <= degree; ++a) {
            const long double want = exact_moment(a, degree - a);
            EXPECT_LT(std::abs(rule_moment(tri_rule<N>, a, degree - a) - want) / want, 1e-12)
                << "X^" << a << " Y^" << degree - a;
        }
    // A rule of degree D must miss at least one monomial of degree D + 1 by more than 1e-8, so a
    // rule more exact than stated would also fail the test.
    double worst_miss = 0;
    for (int a = 0; a <= facts.degree + 1; ++a) {
        const long double want = exact_moment(a, facts.degree + 1 - a);
        worst_miss = std::max(worst_miss, static_cast<double>(std::abs(rule_moment(tri_rule<N>, a, facts.degree + 1 - a) - want) / want));
    }
    EXPECT_GT(worst_miss, 1e-8);
    // Y = eta is not the reference coordinate: the collapsed map matters from degree 1 on.
    EXPECT_GT(std::abs(rule_moment(tri_rule<N>, 0, 1, false) - exact_moment(0, 1)) / exact_moment(0, 1), 0.1);
}

TYPED_TEST(TriRuleTest, SymmetricUnderPermutationsOfCorners) {
    constexpr std::size_t N = TypeParam::points;
    constexpr RuleFacts facts = TypeParam::facts;
    // Both rotations are required of every rule; the two reflections hold exactly when the rule is
    // full.
    EXPECT_TRUE(invariant_under<N>({1, 2, 0}));
    EXPECT_TRUE(invariant_under<N>({2, 0, 1}));
    EXPECT_EQ(invariant_under<N>({1, 0, 2}), facts.full);
    EXPECT_EQ(invariant_under<N>({0, 2, 1}), facts.full);
}

TYPED_TEST(TriRuleTest, PointsAreOrderedByOrbitBlocks) {
    constexpr std::size_t N = TypeParam::points;
    constexpr RuleFacts f = TypeParam::facts;
    // Uses ASSERT so that a wrong orbit count stops the test before the block indices below can
    // run past N.
    ASSERT_EQ(f.centroids + 3 * f.three_orbits + 6 * f.six_orbits, N);
    for (std::size_t k = 0; k < f.centroids; ++k) {
        const Bary p = bary<N>(k);
        // The centroid has a = b = 1/3, and c follows because the coordinates sum to 1.
        EXPECT_NEAR(p.a, 1.0 / 3, 1e-15);
        EXPECT_NEAR(p.b, 1.0 / 3, 1e-15);
    }
    // Member m of orbit o sits at block start + m × (orbits of that size) + o.
    for (std::size_t o = 0; o < f.three_orbits; ++o) {
        // For the 16-point rule (1 centroid, 3 three-orbits), orbit 1 has its members at indices
        // 2, 5 and 8.
        const Bary first = bary<N>(f.centroids + o);
        for (std::size_t m = 1; m < 3; ++m) {
            const Bary member = bary<N>(f.centroids + m * f.three_orbits + o);
            EXPECT_TRUE(same_triple_up_to_permutation(first, member)) << "three-orbit " << o << " member " << m;
            // Members must also differ from the first, so a repeated point cannot pass as an
            // orbit.
            EXPECT_FALSE(close(first, member, 1e-10)) << "three-orbit " << o << " member " << m;
        }
    }
    // Six-orbits follow the centroids and the three-orbit block; for the 28-point rule they start
    // at 1 + 15 = 16 and fill up to 16 + 12 = 28.
    const std::size_t six_start = f.centroids + 3 * f.three_orbits;
    for (std::size_t o = 0; o < f.six_orbits; ++o) {
        const Bary first = bary<N>(six_start + o);
        for (std::size_t m = 1; m < 6; ++m)
            EXPECT_TRUE(same_triple_up_to_permutation(first, bary<N>(six_start + m * f.six_orbits + o)))
                << "six-orbit " << o << " member " << m;
    }
}

TYPED_TEST(TriRuleTest, OrbitMembersFollowTheirFirstInTheStatedOrder) {
    constexpr std::size_t N = TypeParam::points;
    constexpr RuleFacts f = TypeParam::facts;
    // Member m as positions in the first member's (A, B, C): a full three-orbit (a, b, a) goes on with
    // (a, a, b) and (b, a, a); a rotational one (a, b, c) with (b, c, a) and (c, a, b); a six-orbit
    // with (b, c, a), (c, a, b), (c, b, a), (b, a, c), (a, c, b).
    constexpr int full_three[3][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}};
    constexpr int rotational_three[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    constexpr int six[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
    // Builds the triple whose slot i holds the first member's coordinate at[i]; the weight is
    // copied unchanged.
    auto permuted = [](const Bary& first, const int (&at)[3]) {
        const double p[3] = {first.a, first.b, first.c};
        return Bary{p[at[0]], p[at[1]], p[at[2]], first.w};
    };
    for (std::size_t o = 0; o < f.three_orbits; ++o) {
        const Bary first = bary<N>(f.centroids + o);
        if (f.full) {
            // With a = c, full_three[1] = {0, 2, 1} yields (a, a, b), so the table row and the
            // stated member agree.
            EXPECT_NEAR(first.a, first.c, 1e-14) << "three-orbit " << o << ": the distinct value is on B";
        }
        // Full rules use the table with a repeated value, rotation-only rules the cyclic table.
        for (std::size_t m = 1; m < 3; ++m)
            EXPECT_TRUE(close(permuted(first, f.full ? full_three[m] : rotational_three[m]),
                              bary<N>(f.centroids + m * f.three_orbits + o), 1e-14))
                << "three-orbit " << o << " member " << m;
    }
    const std::size_t six_start = f.centroids + 3 * f.three_orbits;
    for (std::size_t o = 0; o < f.six_orbits; ++o)
        for (std::size_t m = 1; m < 6; ++m)
            EXPECT_TRUE(close(permuted(bary<N>(six_start + o), six[m]), bary<N>(six_start + m * f.six_orbits + o), 1e-14))
                << "six-orbit " << o << " member " << m;
}

TEST(QuadratureRules, SixPointRuleStartsWithThePinnedPoint) {
    const TriRule<6>& r = tri_rule<6>;
    // An exact comparison: the stored x must be exactly the double nearest this literal.
    EXPECT_EQ(r.x[0], 0.445948490915965);
    // Eta is the second barycentric value divided by 1 − x, matching b = (1 − x)·eta in bary.
    EXPECT_NEAR(r.eta[0], 0.108103018168070 / (1.0 - 0.445948490915965), 1e-16);
    EXPECT_NEAR(r.eta[0], 0.195113660725855, 1e-15);
    EXPECT_NEAR(r.w[0], 0.111690794839006, 1e-15);
    // The 42-point rule is the one of kinds 4 and 5; its degree is 14.
    EXPECT_LT(std::abs(rule_moment(tri_rule<42>, 3, 11) - exact_moment(3, 11)) / exact_moment(3, 11), 1e-12);
}

// ---- Physical rule points --------------------------------------------------------------------------

template <class R>
class RulePointsTest : public testing::Test {};
// The physical-point tests run over the same nine triangle rules.
TYPED_TEST_SUITE(RulePointsTest, AllTriRules);

TYPED_TEST(RulePointsTest, ReferenceCornersGiveReferenceCoordinates) {
    constexpr std::size_t N = TypeParam::points;
    const TriRule<N>& r = tri_rule<N>;
    // Corners are laid out as (x0, y0, x1, y1, x2, y2). Corner 1 at (0, 1) receives b and corner 2
    // at (1, 0) receives c = x, so the mapped points are (x, eta(1 − x)).
    const RulePoints<N> p = tri_rule_points<N>({0, 0, 0, 1, 1, 0});
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_NEAR(p.px[k], r.x[k], 2e-16);
        EXPECT_NEAR(p.py[k], r.eta[k] * (1.0 - r.x[k]), 2e-16);
    }
    // With all three corners equal, every point maps onto that corner because the coordinates sum
    // to 1; only rounding remains, hence the loose few-ulp tolerances.
    const RulePoints<N> same = tri_rule_points<N>({-2.5, 7.0, -2.5, 7.0, -2.5, 7.0});
    for (std::size_t k = 0; k < N; ++k) {
        EXPECT_NEAR(same.px[k], -2.5, 2e-15);
        EXPECT_NEAR(same.py[k], 7.0, 4e-15);
    }
}

TYPED_TEST(RulePointsTest, FusedSumsFromZeroInCornerOrder) {
    constexpr std::size_t N = TypeParam::points;
    const TriRule<N>& r = tri_rule<N>;
    Uniform u(N);
    // Six pseudo-random corner coordinates, so the triangle has no special shape.
    const std::array<double, 6> c = {u(), u(), u(), u(), u(), u()};
    const RulePoints<N> p = tri_rule_points<N>(c);
    for (std::size_t k = 0; k < N; ++k) {
        const double om = 1.0 - r.x[k];
        const double a = om * (1.0 - r.eta[k]), b = om * r.eta[k], cc = r.x[k];
        // Bit equality pins the evaluation order: an fma chain starting from 0.0, then corner 0,
        // corner 1 and corner 2. Any other order or an unfused multiply-add may differ in the last
        // bits.
        EXPECT_EQ(bits(p.px[k]), bits(std::fma(cc, c[4], std::fma(b, c[2], std::fma(a, c[0], 0.0))))) << k;
        EXPECT_EQ(bits(p.py[k]), bits(std::fma(cc, c[5], std::fma(b, c[3], std::fma(a, c[1], 0.0))))) << k;
    }
}

TYPED_TEST(RulePointsTest, IntegratesACubicOnARandomTriangle) {
    constexpr std::size_t N = TypeParam::points;
    Uniform u(77 + N);
    const std::array<double, 6> c = {u(), u(), u(), u(), u(), u()};
    const PlanePoly cubic = {{{2, 1}, 1.0}, {{3, 0}, -0.5}, {{0, 3}, 2.0}, {{1, 1}, 0.25}, {{0, 0}, 3.0}};
    const RulePoints<N> p = tri_rule_points<N>(c);
    // d is the cross product of two edges, twice the signed area; for the reference corners it is
    // 1·1 − 0·0 = 1. Since the weights sum to 1/2, |d|·Σ w f is the integral.
    const double d = (c[4] - c[0]) * (c[3] - c[1]) - (c[2] - c[0]) * (c[5] - c[1]);
    long double sum = 0;
    for (std::size_t k = 0; k < N; ++k) sum += tri_rule<N>.w[k] * eval_poly(cubic, p.px[k], p.py[k]);
    const long double want = triangle_integral(c, cubic);
    // Every rule has degree at least 4, so the cubic is integrated exactly up to rounding, and a
    // relative 1e-13 tolerance applies.
    EXPECT_NEAR(static_cast<double>(std::abs(d) * sum), static_cast<double>(want), 1e-13 * std::abs(static_cast<double>(want)));
}

// ---- Edge rules ------------------------------------------------------------------------------------

template <std::size_t n>
using EdgeSize = std::integral_constant<std::size_t, n>;
using AllEdgeRules = testing::Types<EdgeSize<2>, EdgeSize<4>, EdgeSize<6>, EdgeSize<8>, EdgeSize<10>, EdgeSize<12>,
                                    EdgeSize<14>, EdgeSize<16>, EdgeSize<18>, EdgeSize<20>>;

template <class S>
class EdgeRuleTest : public testing::Test {};
TYPED_TEST_SUITE(EdgeRuleTest, AllEdgeRules);

// The two-point rule stores no weights (see the static_assert below), so 0.5 is returned for both
// of its points.
template <std::size_t n>
double edge_weight(std::size_t k) {
    if constexpr (n == 2)
        return 0.5;
    else
        return edge_rule<n>.w[k];
}

TYPED_TEST(EdgeRuleTest, NodesAscendAndMirror) {
    constexpr std::size_t n = TypeParam::value;
    const EdgeRule<n>& r = edge_rule<n>;
    // Nodes must be strictly inside (0, 1), strictly ascending and mirrored about 1/2; the
    // mirrored weights must be bit-equal and positive.
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_GT(r.t[k], 0.0);
        EXPECT_LT(r.t[k], 1.0);
        if (k > 0) {
            EXPECT_LT(r.t[k - 1], r.t[k]);
        }
        EXPECT_NEAR(r.t[k] + r.t[n - 1 - k], 1.0, 1e-15);
        EXPECT_EQ(edge_weight<n>(k), edge_weight<n>(n - 1 - k));
        EXPECT_GT(edge_weight<n>(k), 0.0);
    }
}

TYPED_TEST(EdgeRuleTest, IntegratesEveryDegreeUpToTwoNMinusOne) {
    constexpr std::size_t n = TypeParam::value;
    const EdgeRule<n>& r = edge_rule<n>;
    // On [0, 1] the integral of t^j is 1/(j + 1), so s·(j + 1) must be 1 for every j up to 2n − 1.
    for (std::size_t j = 0; j < 2 * n; ++j) {
        long double s = 0;
        for (std::size_t k = 0; k < n; ++k) s += edge_weight<n>(k) * std::pow(static_cast<long double>(r.t[k]), j);
        EXPECT_NEAR(static_cast<double>(s * (j + 1)), 1.0, 1e-14) << "t^" << j;
    }
}

// P_n(ξ) and P_n′(ξ) by the three-term recurrence.
std::pair<long double, long double> legendre(std::size_t n, long double xi) {
    // The recurrence is k P_k = (2k − 1) ξ P_{k−1} − (k − 1) P_{k−2}; at the end p1 is P_n and p0
    // is P_{n−1}.
    long double p0 = 1, p1 = xi;
    for (std::size_t k = 2; k <= n; ++k) {
        const long double p2 = ((2 * k - 1) * xi * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
    }
    // The derivative uses P_n′ = n(ξ P_n − P_{n−1}) / (ξ² − 1), which divides by zero at ξ = ±1;
    // the nodes tested here lie strictly inside.
    return {p1, n * (xi * p1 - p0) / (xi * xi - 1)};
}

TYPED_TEST(EdgeRuleTest, NodesAndWeightsAreTheGaussLegendreOnesToTheStatedAccuracy) {
    constexpr std::size_t n = TypeParam::value;
    const EdgeRule<n>& r = edge_rule<n>;
    for (std::size_t k = 0; k < n; ++k) {
        // Newton on P_n in extended precision from the stored node finds the root it approximates.
        long double xi = 2.0L * r.t[k] - 1;
        // Newton converges quadratically, so eight steps from a start already accurate to double
        // precision settle the root in long double.
        for (int step = 0; step < 8; ++step) {
            const auto [p, dp] = legendre(n, xi);
            xi -= p / dp;
        }
        const long double dp = legendre(n, xi).second;
        // 6e-16 allows a few ulps of a node in (0, 1).
        EXPECT_LE(std::abs(r.t[k] - (1 + xi) / 2), 6e-16L) << "node " << k;
        // The usual weight 2 / ((1 − ξ²) P_n′(ξ)²), halved.
        EXPECT_LE(std::abs(edge_weight<n>(k) - 1 / ((1 - xi * xi) * dp * dp)), 1e-15L) << "weight " << k;
    }
}

TYPED_TEST(EdgeRuleTest, DerivedArraysFollowFromTheNodes) {
    constexpr std::size_t n = TypeParam::value;
    const EdgeRule<n>& r = edge_rule<n>;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = 1.0 - r.t[k];
        // The stored 1 − t must be bit-identical to computing it here.
        EXPECT_EQ(bits(r.one_minus_t[k]), bits(u));
        // Here ratio is t / (1 − t) and d_ratio is its derivative 1 / (1 − t)², both checked to a
        // few ulps relative.
        EXPECT_NEAR(r.ratio[k], r.t[k] / u, 4e-16 * r.ratio[k]);
        EXPECT_NEAR(r.d_ratio[k], 1.0 / (u * u), 4e-16 * r.d_ratio[k]);
        // The ratio's derivative really is d/dt of t/(1 − t): a central difference agrees.
        const double h = 1e-6, t = r.t[k];
        // The central difference with h = 1e-6 has error of order h², so agreement to 1e-6
        // relative confirms the formula.
        EXPECT_NEAR((((t + h) / (1 - t - h)) - ((t - h) / (1 - t + h))) / (2 * h), r.d_ratio[k], 1e-6 * r.d_ratio[k]);
        // For n = 2 the first term is (1 − t) with derivative −1; for n = 4 it is (1 − t)² with
        // derivative −2(1 − t).
        if constexpr (n == 2) {
            EXPECT_EQ(r.start[k], u);
            EXPECT_EQ(r.d_start[k], -1.0);
        }
        if constexpr (n == 4) {
            EXPECT_NEAR(r.start[k], u * u, 2e-16);
            EXPECT_EQ(r.d_start[k], -2.0 * u);
        }
    }
}

// Both weights of the two-point rule are 1/2 and not stored; only the two smallest rules carry their
// first Bernstein term.
template <class R>
concept StoresWeights = requires(const R& r) { r.w; };
template <class R>
concept StoresFirstTerm = requires(const R& r) { r.start; r.d_start; };
// Compile-time checks of which EdgeRule sizes have the w, start and d_start members.
static_assert(!StoresWeights<EdgeRule<2>> && StoresWeights<EdgeRule<4>> && StoresWeights<EdgeRule<20>>);
static_assert(StoresFirstTerm<EdgeRule<2>> && StoresFirstTerm<EdgeRule<4>> && !StoresFirstTerm<EdgeRule<6>>);

TEST(EdgeRules, SmallRulesMatchClosedForms) {
    const EdgeRule<2>& two = edge_rule<2>;
    EXPECT_EQ(two.t[0], 0.21132486540518702);
    EXPECT_EQ(two.t[1], 0.788675134594813);
    // The nodes ±1/√3 on [−1, 1] map to (3 ∓ √3)/6 on [0, 1].
    EXPECT_NEAR(two.t[0], (3 - std::sqrt(3.0)) / 6, 6e-16);
    EXPECT_NEAR(two.t[1], (3 + std::sqrt(3.0)) / 6, 6e-16);

    // Four points: xi = ±sqrt(3/7 ∓ (2/7) sqrt(6/5)), weights (18 ± sqrt 30) / 36 on [−1, 1].
    const long double inner = std::sqrt(3.0L / 7 - 2.0L / 7 * std::sqrt(6.0L / 5));
    const long double outer = std::sqrt(3.0L / 7 + 2.0L / 7 * std::sqrt(6.0L / 5));
    const long double xi[4] = {-outer, -inner, inner, outer};
    // Dividing by 72 = 2·36 halves the [−1, 1] weights for the [0, 1] interval.
    const long double w_outer = (18 - std::sqrt(30.0L)) / 72, w_inner = (18 + std::sqrt(30.0L)) / 72;
    const long double w[4] = {w_outer, w_inner, w_inner, w_outer};
    for (std::size_t k = 0; k < 4; ++k) {
        // Each node maps through t = (1 + ξ)/2.
        EXPECT_NEAR(edge_rule<4>.t[k], static_cast<double>((1 + xi[k]) / 2), 6e-16);
        EXPECT_NEAR(edge_rule<4>.w[k], static_cast<double>(w[k]), 1e-15);
    }
}
