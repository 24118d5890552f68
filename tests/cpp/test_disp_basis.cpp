// The element map and the displacement basis. Linear precision pins the local-number contract: with
// every local number's Bernstein control point as coefficients, the basis reproduces x and y and
// their gradients only if each number sits at the place (corner, edge position, interior point) the
// numbering promises.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bezier.hpp"
#include "base/disp.hpp"
#include "basis_testing.hpp"
#include "lacc/quad.hpp"

namespace quandel {
namespace {

using namespace test_support;

// ---- Element map --------------------------------------------------------------------------------

struct MapCase {
    Triangle tri;
    double det;
    std::array<double, 4> q;
};

TEST(ElementMap, ReferenceAndReversedCorners) {
    const MapCase cases[] = {{TRIANGLES[0], 1.0, {1.0, 0.0, 0.0, 1.0}}, {TRIANGLES[1], -1.0, {0.0, 1.0, 1.0, 0.0}}};
    for (const MapCase& c : cases) {
        const ElemMap g = c.tri.map();
        EXPECT_EQ(g.det, c.det) << c.tri.name;
        EXPECT_EQ(g.inv_det, c.det) << c.tri.name;
        EXPECT_EQ(g.abs_det, 1.0) << c.tri.name;
        // Zero entries may be −0.0: compared by value.
        EXPECT_EQ(g.map.q0, c.q[0]) << c.tri.name;
        EXPECT_EQ(g.map.q1, c.q[1]) << c.tri.name;
        EXPECT_EQ(g.map.q2, c.q[2]) << c.tri.name;
        EXPECT_EQ(g.map.q3, c.q[3]) << c.tri.name;
    }
}

// For f = αx + βy the reference gradient is Jᵀ(α, β) = ((C − A)·(α, β), (B − A)·(α, β)); the map
// must carry it back to (α, β). |d| is twice the area and d < 0 for counter-clockwise corners.
TEST(ElementMap, InvertsTheTransposedJacobian) {
    for (const Triangle& t : TRIANGLES) {
        const ElemMap g = t.map();
        const double area2 = (t.b.x - t.a.x) * (t.c.y - t.a.y) - (t.c.x - t.a.x) * (t.b.y - t.a.y);
        EXPECT_NEAR(g.det, -area2, 1e-15) << t.name;
        EXPECT_NEAR(g.abs_det, std::fabs(area2), 1e-15) << t.name;
        EXPECT_NEAR(g.det * g.inv_det, 1.0, 1e-15) << t.name;
        for (const auto& [alpha, beta] : {std::array<double, 2>{1, 0}, {0, 1}, {0.7, -1.3}}) {
            const double fx = (t.c.x - t.a.x) * alpha + (t.c.y - t.a.y) * beta;
            const double fy = (t.b.x - t.a.x) * alpha + (t.b.y - t.a.y) * beta;
            const std::array<double, 2> grad = g.map.apply(fx, fy);
            EXPECT_NEAR(grad[0], alpha, 1e-14) << t.name;
            EXPECT_NEAR(grad[1], beta, 1e-14) << t.name;
        }
    }
}

TEST(ElementMap, DegenerateTriangleGivesNonFiniteEntries) {
    const ElemMap g = InvJacT::from_corners(0.0, 0.0, 1.0, 1.0, 2.0, 2.0);
    EXPECT_EQ(g.det, 0.0);
    EXPECT_EQ(g.abs_det, 0.0);
    EXPECT_FALSE(std::isfinite(g.inv_det));
    for (double q : {g.map.q0, g.map.q1, g.map.q2, g.map.q3}) EXPECT_FALSE(std::isfinite(q));
}

// In place, from the old values: the swap map exchanges the rows, the identity keeps them (by value:
// a −0.0 may come back as +0.0), and any map agrees bit for bit with the pointwise `apply`. Lengths 96
// and 7 (a lone last entry).
TEST(ElementMap, ApplyRowsInPlace) {
    std::array<double, 96> a, b;
    for (std::size_t k = 0; k < 96; ++k) a[k] = 0.5 + k, b[k] = -1.25 * k;
    const std::array<double, 96> a0 = a, b0 = b;
    mat2_apply_rows<96>(a, b, InvJacT{0.0, 1.0, 1.0, 0.0});
    EXPECT_EQ(a, b0);
    EXPECT_EQ(b, a0);
    mat2_apply_rows<96>(a, b, InvJacT{1.0, 0.0, 0.0, 1.0});
    EXPECT_EQ(a, b0);
    EXPECT_EQ(b, a0);

    const InvJacT q = TRIANGLES[2].map().map;
    std::vector<double> x = {0.1, -2.0, 3.5, 1e-3, 7.0, -0.25, 1.0}, y = {1.0, 0.5, -1.5, 2.0, 1e5, 0.75, -3.0};
    const std::vector<double> x0 = x, y0 = y;
    mat2_apply_rows<std::dynamic_extent>(x, y, q);
    for (std::size_t k = 0; k < x.size(); ++k) {
        const std::array<double, 2> want = q.apply(x0[k], y0[k]);
        EXPECT_EQ(x[k], want[0]);
        EXPECT_EQ(y[k], want[1]);
    }
}

// ---- Displacement basis -------------------------------------------------------------------------

// The Bernstein control point that local number l of kind p names.
Point control_point(const Triangle& t, int p, std::int32_t l) {
    const int n = p + 1;
    if (l >= 0 && l < 3) return l == 0 ? t.a : l == 1 ? t.b : t.c;
    if (l >= 3) {
        const Point ends[3][2] = {{t.a, t.b}, {t.a, t.c}, {t.b, t.c}};
        const int e = (l - 3) / p, k = (l - 3) % p;
        const double f = static_cast<double>(k + 1) / n;
        const Point s = ends[e][0], end = ends[e][1];
        return {s.x + f * (end.x - s.x), s.y + f * (end.y - s.y)};
    }
    // Interior functions in iteration order, i ascending, then j.
    std::int32_t local = -1;
    for (int i = 1; i < n; ++i)
        for (int j = 1; i + j < n; ++j, --local)
            if (local == l) return t.at(static_cast<double>(n - i - j) / n, static_cast<double>(j) / n,
                                        static_cast<double>(i) / n);
    ADD_FAILURE() << "no interior function with local " << l;
    return {0.0, 0.0};
}

template <class K>
class DispBasis : public ::testing::Test {};
TYPED_TEST_SUITE(DispBasis, AllKinds);

// Every local number once; the values are the Bernstein functions and the gradients their mapped
// reference derivatives; partition of unity; linear precision through the control points.
TYPED_TEST(DispBasis, NumbersEveryFunctionOnceWithLinearPrecision) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    for (const Triangle& t : TRIANGLES) {
        SCOPED_TRACE(t.name);
        const ElemMap g = t.map();
        const RulePoints<N> phys = tri_rule_points<N>(t.corners());
        DispBasisIter<N> it(tri_rule<N>, p, g.map);
        TriBernsteinIter<N> tri(p + 1, tri_rule<N>);
        std::set<std::int32_t> seen;
        std::array<double, N> sum{}, sgx{}, sgy{};
        // Σ control · value, Σ control · gradient, and the sizes of their terms.
        std::array<std::array<double, N>, 2> pos{}, gxc{}, gyc{}, size{};
        while (std::optional<DispItem<N>> item = it.next()) {
            const std::optional<TriBernsteinItem<N>> ref = tri.next();
            ASSERT_TRUE(ref.has_value());
            EXPECT_TRUE(seen.insert(item->local).second) << "local " << item->local << " twice";
            expect_identical(item->value, ref->value, N);
            const Point ctrl = control_point(t, p, item->local);
            for (std::size_t k = 0; k < N; ++k) {
                const std::array<double, 2> grad = g.map.apply(ref->dx[k], ref->dy[k]);
                EXPECT_EQ(item->gx[k], grad[0]);
                EXPECT_EQ(item->gy[k], grad[1]);
                sum[k] += item->value[k];
                sgx[k] += item->gx[k];
                sgy[k] += item->gy[k];
                for (int c = 0; c < 2; ++c) {
                    const double v = c == 0 ? ctrl.x : ctrl.y;
                    pos[c][k] += v * item->value[k];
                    gxc[c][k] += v * item->gx[k];
                    gyc[c][k] += v * item->gy[k];
                    // The recurrences carry terms larger than the gradients by up to 1/(1 − eta).
                    const double grad = std::fabs(item->gx[k]) + std::fabs(item->gy[k]);
                    size[c][k] += (std::fabs(v) * grad + 1.0) / (1.0 - tri_rule<N>.eta[k]);
                }
            }
        }
        EXPECT_FALSE(tri.next().has_value());
        EXPECT_EQ(seen.size(), static_cast<std::size_t>((p + 2) * (p + 3) / 2));
        std::set<std::int32_t> want;
        for (std::int32_t l = 0; l < 3 + 3 * p; ++l) want.insert(l);
        for (std::int32_t l = -1; l >= -p * (p - 1) / 2; --l) want.insert(l);
        EXPECT_EQ(seen, want);
        for (std::size_t k = 0; k < N; ++k) {
            EXPECT_NEAR(sum[k], 1.0, 1e-14);
            EXPECT_NEAR(sgx[k], 0.0, 1e-14 * size[0][k] + 1e-12);
            EXPECT_NEAR(sgy[k], 0.0, 1e-14 * size[0][k] + 1e-12);
            EXPECT_NEAR(pos[0][k], phys.px[k], 1e-14);
            EXPECT_NEAR(pos[1][k], phys.py[k], 1e-14);
            EXPECT_NEAR(gxc[0][k], 1.0, 1e-14 * size[0][k]);
            EXPECT_NEAR(gyc[0][k], 0.0, 1e-14 * size[0][k]);
            EXPECT_NEAR(gxc[1][k], 0.0, 1e-14 * size[1][k]);
            EXPECT_NEAR(gyc[1][k], 1.0, 1e-14 * size[1][k]);
        }
        for (int again = 0; again < 3; ++again) EXPECT_FALSE(it.next().has_value());
    }
}

// The counted point-list form at the rule's points hands out the same functions under the same
// local numbers.
TYPED_TEST(DispBasis, PointListFormAgreesAtRulePoints) {
    constexpr int p = TypeParam::p;
    constexpr std::size_t N = TypeParam::N;
    const ElemMap g = TRIANGLES[2].map();
    DispBasisIter<N> it(tri_rule<N>, p, g.map);
    CountedTriBernstein list = TriBernsteinIter<>::over_points(p + 1, tri_rule<N>.x, tri_rule<N>.eta);
    while (std::optional<DispItem<N>> want = it.next()) {
        std::optional<TriBernsteinItem<>> item = list.tri.next_over_points();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(list.counters.take_class(item->cls), want->local);
        for (std::size_t k = 0; k < N; ++k) EXPECT_NEAR(item->value.data[k], want->value[k], 1e-14);
    }
    EXPECT_FALSE(list.tri.next_over_points().has_value());
}

TEST(DispBasis, LocalSequencesOfTheFirstKinds) {
    const ElemMap g = TRIANGLES[0].map();
    const auto locals = [](auto it) {
        std::vector<std::int32_t> out;
        while (auto item = it.next()) out.push_back(item->local);
        return out;
    };
    EXPECT_EQ(locals(DispBasisIter<6>(tri_rule<6>, 0, g.map)), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(locals(DispBasisIter<12>(tri_rule<12>, 1, g.map)), (std::vector<std::int32_t>{0, 3, 1, 4, 5, 2}));
    EXPECT_EQ(locals(DispBasisIter<16>(tri_rule<16>, 2, g.map)),
              (std::vector<std::int32_t>{0, 3, 4, 1, 5, -1, 7, 6, 8, 2}));
    // Kinds 4 and 5 share the 42-point rule and differ in degree and counters.
    const std::vector<std::int32_t> k4 = locals(DispBasisIter<42>(tri_rule<42>, 4, g.map));
    const std::vector<std::int32_t> k5 = locals(DispBasisIter<42>(tri_rule<42>, 5, g.map));
    EXPECT_EQ(k4.size(), 21u);
    EXPECT_EQ(k5.size(), 28u);
    EXPECT_EQ(k5[2], 4);  // edge (A, B) runs over 3..7, and edge (A, C) starts at 3 + p = 8
    EXPECT_EQ(k5[7], 8);
}

TEST(DispBasis, DegenerateTriangleGivesNonFiniteGradientsWithoutError) {
    const ElemMap g = InvJacT::from_corners(0.0, 0.0, 1.0, 1.0, 2.0, 2.0);
    DispBasisIter<12> it(tri_rule<12>, 1, g.map);
    int count = 0;
    while (std::optional<DispItem<12>> item = it.next()) {
        ++count;
        for (std::size_t k = 0; k < 12; ++k) {
            EXPECT_TRUE(std::isfinite(item->value[k]));
            EXPECT_FALSE(std::isfinite(item->gx[k]) && std::isfinite(item->gy[k]));
        }
    }
    EXPECT_EQ(count, 6);
}

}  // namespace
}  // namespace quandel
