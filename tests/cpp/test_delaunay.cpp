// The sweep-hull triangulation, checked in exact integer arithmetic (exact_plane.hpp): every triangle
// strictly clockwise, the areas adding up to the hull's, half-edges and hull consistent, every point
// used, every circumcircle empty; on grids, cocircular and near-collinear sets, duplicates, the sample
// sets of displacement plots, and the failures of bad coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exact_plane.hpp"
#include "lacc/delaunay.hpp"
#include "lacc/fatal.hpp"
#include "plot_sample_sets.hpp"

using namespace quandel;
using namespace quandel::test_support;

namespace {

using Ids = std::vector<std::uint64_t>;

const std::string kNanText = "called `Option::unwrap()` on a `None` value";

// Twice the area of the convex hull (monotone chain).
i128 hull_area2(std::vector<IPoint> pts) {
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    if (pts.size() < 3) return 0;
    std::vector<IPoint> h(2 * pts.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && orient(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
        h[k++] = pts[i];
    }
    for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && orient(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
        h[k++] = pts[i];
    }
    i128 area2 = 0;
    for (std::size_t i = 0; i + 1 < k; ++i) area2 += i128(h[i].x) * h[i + 1].y - i128(h[i + 1].x) * h[i].y;
    return area2;
}

// ---------------------------------------------------------------------------------------------
// The properties of a Delaunay triangulation, in exact arithmetic.

struct Expect {
    bool strict = true;         // no zero-area triangle
    bool all_points = true;     // every distinct position is used
    bool brute_force = false;   // empty circumcircles against every point, not only neighbours
};

constexpr Expect kBrute{.brute_force = true};

void expect_delaunay(std::span<const PlanePoint> points, const Triangulation& tri, Expect want = {}) {
    const std::vector<IPoint> ip = to_exact(points);
    const std::uint64_t n = points.size();
    const Ids& t = tri.triangles;
    const Ids& he = tri.halfedges;
    ASSERT_EQ(t.size(), he.size());
    ASSERT_EQ(t.size() % 3, 0u);
    for (std::uint64_t id : t) ASSERT_LT(id, n);

    // Orientation: clockwise with y up; the areas fill the convex hull exactly.
    i128 area2 = 0;
    for (std::size_t k = 0; k < t.size(); k += 3) {
        const i128 o = orient(ip[t[k]], ip[t[k + 1]], ip[t[k + 2]]);
        if (want.strict) ASSERT_LT(o, 0) << "triangle " << k / 3;
        else ASSERT_LE(o, 0) << "triangle " << k / 3;
        area2 -= o;
    }
    EXPECT_TRUE(area2 == hull_area2(ip)) << "triangle areas do not add up to the hull area";

    // Half-edges: symmetric, with reversed end points; the hull edges form the cycle `hull`.
    std::map<std::uint64_t, std::uint64_t> hull_edges;
    for (std::uint64_t h = 0; h < he.size(); ++h) {
        const std::uint64_t from = t[h], to = t[next_halfedge(h)];
        if (he[h] == EMPTY) {
            EXPECT_TRUE(hull_edges.emplace(from, to).second) << "two hull edges leave point " << from;
            continue;
        }
        ASSERT_LT(he[h], he.size());
        EXPECT_EQ(he[he[h]], h);
        EXPECT_EQ(t[he[h]], to);
        EXPECT_EQ(t[next_halfedge(he[h])], from);
    }
    if (!t.empty()) {
        ASSERT_EQ(tri.hull.size(), hull_edges.size());
        for (std::size_t k = 0; k < tri.hull.size(); ++k) {
            const auto edge = hull_edges.find(tri.hull[k]);
            ASSERT_NE(edge, hull_edges.end()) << "hull point " << tri.hull[k] << " has no hull edge";
            EXPECT_EQ(edge->second, tri.hull[(k + 1) % tri.hull.size()]);
        }
    }

    // Every distinct position is used by exactly one id.
    std::map<IPoint, std::set<std::uint64_t>> used;
    for (std::uint64_t id : t) used[ip[id]].insert(id);
    for (const auto& [pos, ids] : used) EXPECT_EQ(ids.size(), 1u) << "a position is used under two ids";
    if (want.all_points) {
        const std::set<IPoint> distinct(ip.begin(), ip.end());
        EXPECT_EQ(used.size(), distinct.size()) << "not every distinct point is used";
    }

    // Empty circumcircles: the opposite vertex of every interior edge (which makes the triangulation
    // Delaunay), and with `brute_force` every input point against every triangle.
    std::int64_t widest = 0;
    for (const IPoint& p : ip) widest = std::max({widest, std::abs(p.x), std::abs(p.y)});
    if (widest >= (std::int64_t{1} << 28)) return;
    const auto inside = [&](std::size_t k, IPoint d) {
        return incircle(ip[t[k]], ip[t[k + 2]], ip[t[k + 1]], d) > 0;  // stored clockwise
    };
    for (std::uint64_t h = 0; h < he.size(); ++h) {
        if (he[h] != EMPTY) {
            EXPECT_FALSE(inside(h / 3 * 3, ip[t[prev_halfedge(he[h])]])) << "edge " << h << " is not Delaunay";
        }
    }
    if (!want.brute_force) return;
    for (std::size_t k = 0; k < t.size(); k += 3) {
        for (const IPoint& d : ip) EXPECT_FALSE(inside(k, d)) << "triangle " << k / 3 << " holds a point";
    }
}

// ---------------------------------------------------------------------------------------------
// PlanePoint sets.

Points grid(int nx, int ny, double step = 1.0) {
    Points p;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) p.push_back({i * step, j * step});
    return p;
}

Points random_ints(std::size_t count, int range, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> coord(0, range);
    Points p(count);
    for (PlanePoint& q : p) q = {double(coord(rng)), double(coord(rng))};
    return p;
}

// Uniform in [0, 1)^2 with `bits` fractional bits.
Points random_fixed(std::size_t count, int bits, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Points p(count);
    for (PlanePoint& q : p)
        q = {std::ldexp(double(rng() >> (64 - bits)), -bits), std::ldexp(double(rng() >> (64 - bits)), -bits)};
    return p;
}

Points concat(Points a, const Points& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Points shuffled(Points p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::shuffle(p.begin(), p.end(), rng);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Geometry helpers

TEST(Geometry, CircumcircleOfRightTriangles) {
    // The circumcentre of a right triangle is the midpoint of its hypotenuse.
    struct Case { PlanePoint p0, p1, p2, center; };
    const Case cases[] = {
        {{0, 0}, {4, 0}, {0, 2}, {2, 1}},
        {{1, 1}, {1, 7}, {-7, 1}, {-3, 4}},
        {{0, 0}, {0, 6}, {8, 0}, {4, 3}},
    };
    for (const Case& c : cases) {
        const PlanePoint m = circumcenter(c.p0, c.p1, c.p2);
        EXPECT_EQ(m.x, c.center.x);
        EXPECT_EQ(m.y, c.center.y);
        const double r2 = (c.p0.x - m.x) * (c.p0.x - m.x) + (c.p0.y - m.y) * (c.p0.y - m.y);
        EXPECT_EQ(circumradius2(c.p0, c.p1, c.p2), r2);
        EXPECT_EQ(circumradius2(c.p2, c.p0, c.p1), r2);
    }
    // Collinear points have no finite circumcircle.
    EXPECT_FALSE(circumradius2({0, 0}, {1, 1}, {3, 3}) < kInf);
    EXPECT_FALSE(circumradius2({0, 0}, {2, 0}, {1, 0}) < kInf);
}

TEST(Geometry, HashKeyFollowsThePseudoAngle) {
    // The pseudo-angle grows counter-clockwise from the negative x axis; buckets follow it.
    for (std::uint64_t buckets : {1u, 2u, 7u, 31u, 1000u}) {
        Hull hull;
        hull.center = {0.25, -0.5};
        hull.hash.assign(buckets, EMPTY);
        std::uint64_t last = 0;
        for (int k = 0; k < 720; ++k) {
            const double angle = M_PI + 2.0 * M_PI * (k + 0.5) / 720.0;
            const std::uint64_t key =
                hull.hash_key({hull.center.x + 3.0 * std::cos(angle), hull.center.y + 3.0 * std::sin(angle)});
            ASSERT_LT(key, buckets);
            ASSERT_GE(key, last) << "angle step " << k;
            last = key;
        }
        EXPECT_GE(last + 1 + buckets / 100, buckets);  // the sweep reaches the last buckets
        EXPECT_EQ(hull.hash_key(hull.center), 0u);  // no angle at the centre itself
    }
    Hull empty;
    EXPECT_EQ(fatal_text([&] { empty.hash_key({1, 1}); }), "attempt to calculate the remainder with a divisor of zero");
}

// ---------------------------------------------------------------------------------------------
// triangulate: exact results

TEST(Triangulate, UnitSquare) {
    const Points square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    EXPECT_FALSE(in_circle(square[0], square[1], square[2], square[3]));  // cocircular: exactly 0
    const Triangulation t = triangulate(square);
    EXPECT_EQ(t.triangles, (Ids{0, 2, 1, 0, 3, 2}));
    EXPECT_EQ(t.hull, (Ids{0, 3, 2, 1}));
    EXPECT_EQ(t.halfedges, (Ids{5, EMPTY, EMPTY, EMPTY, EMPTY, 0}));
}

TEST(Triangulate, ThreePointsGiveTheSeedTriangle) {
    const Points sets[] = {
        {{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {0, 1}, {1, 0}}, {{5, -2}, {-3, 7}, {0.5, 0.25}}, {{1e-9, 0}, {0, 1e-9}, {0, 0}},
    };
    for (const Points& p : sets) {
        const Triangulation t = triangulate(p);
        ASSERT_EQ(t.triangles.size(), 3u);
        EXPECT_LT(orient2d(p[t.triangles[0]], p[t.triangles[1]], p[t.triangles[2]]), 0.0);
        EXPECT_EQ(t.halfedges, (Ids{EMPTY, EMPTY, EMPTY}));
        EXPECT_EQ(t.hull, t.triangles);  // the hull starts at the first seed
    }
}

// Positions of the hull ids.
std::vector<std::pair<double, double>> positions(const Points& p, const Ids& ids) {
    std::vector<std::pair<double, double>> out;
    for (std::uint64_t id : ids) out.emplace_back(p[id].x, p[id].y);
    return out;
}

TEST(Triangulate, WithoutSeedTriangleTheHullRunsAlongTheLine) {
    using Pos = std::vector<std::pair<double, double>>;
    struct Case { const char* name; Points points; Pos hull; };
    const Case cases[] = {
        {"no points", {}, {}},
        {"one point", {{3, 4}}, {{3, 4}}},
        {"one NaN point", {{kNaN, 1}}, {}},  // its key NaN - NaN is not above -inf
        {"two points", {{3, 4}, {1, 5}}, {{1, 5}, {3, 4}}},
        {"two equal points", {{2, 2}, {2, 2}}, {{2, 2}}},
        {"many equal points", Points(7, PlanePoint{-1, 0.5}), {{-1, 0.5}}},
        {"horizontal line", {{3, 1}, {-2, 1}, {0, 1}, {3, 1}, {7.5, 1}, {0, 1}}, {{-2, 1}, {0, 1}, {3, 1}, {7.5, 1}}},
        {"vertical line", {{4, 3}, {4, -2}, {4, 9}, {4, 3}, {4, 0}}, {{4, -2}, {4, 0}, {4, 3}, {4, 9}}},
        {"diagonal line", {{2, 2}, {0, 0}, {4, 4}, {1, 1}, {3, 3}}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Triangulation t = triangulate(c.points);
        EXPECT_TRUE(t.triangles.empty());
        EXPECT_TRUE(t.halfedges.empty());
        const Pos got = positions(c.points, t.hull);
        ASSERT_EQ(got.size(), c.hull.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_TRUE(got[k].first == c.hull[k].first || (std::isnan(got[k].first) && std::isnan(c.hull[k].first)));
            EXPECT_EQ(got[k].second, c.hull[k].second);
        }
    }
}

TEST(Triangulate, NaNCoordinateIsFatal) {
    const Points cases[] = {
        {{0, 0}, {kNaN, 0}},
        {{0, 0}, {1, kNaN}},                 // y alone, two points
        {{0, 0}, {1, kNaN}, {0, 1}},         // y alone, the others collinear
        {{0, 0}, {2, 0}, {1, 0}, {5, kNaN}}, // y alone, the others on a horizontal line
        concat(grid(5, 5), {{kNaN, kNaN}}),
        concat({{2.5, kNaN}}, grid(4, 3)),
    };
    for (const Points& p : cases) EXPECT_EQ(fatal_text([&] { triangulate(p); }), kNanText) << p.size() << " points";
}

TEST(Triangulate, InfiniteOrOverflowingCoordinatesEndCleanly) {
    // An infinite extent leaves no finite distance to the box centre: the collinear fallback, or the
    // NaN failure where a fallback key becomes NaN. Overflowing products must not hang either.
    const Points cases[] = {
        concat(grid(3, 3), {{kInf, 0}}),
        concat(grid(3, 3), {{0, -kInf}}),
        {{kInf, 0}, {0, 0}, {1, 1}},
        {{kInf, kInf}, {-kInf, 1}, {0, 0}},
        concat(grid(3, 3), {{1e200, 1e200}, {-1e200, 3e200}, {1e300, -1e300}}),
        concat(grid(4, 4, 1e150), {{1e200, 2e160}, {-1e160, 1e200}}),
    };
    for (const Points& p : cases) {
        try {
            const Triangulation t = triangulate(p);
            for (std::uint64_t id : t.triangles) EXPECT_LT(id, p.size());
            for (std::uint64_t id : t.hull) EXPECT_LT(id, p.size());
        } catch (const Fatal&) {
            // a clean failure is acceptable
        }
    }
}

TEST(Triangulate, DuplicatesAreUsedOnce) {
    // Exact duplicates, neighbours in the sweep order or not, and a copy a few ulps away.
    const Points base = random_ints(40, 50, 3);
    const Points twice = shuffled(concat(base, base), 5);
    ASSERT_NO_FATAL_FAILURE(expect_delaunay(twice, triangulate(twice), kBrute));

    // A copy 2^-52 away in x, below the absolute tolerance of 2^-51.
    Points near = random_ints(30, 100, 8);
    for (PlanePoint& q : near) q = {q.x / 128.0, q.y / 128.0};
    const std::uint64_t original = 10, copy = near.size();
    near.push_back({near[original].x + 0x1p-52, near[original].y});
    ASSERT_NE(near[copy].x, near[original].x);
    const Triangulation t = triangulate(near);
    ASSERT_NO_FATAL_FAILURE(expect_delaunay(near, t, {.all_points = false, .brute_force = true}));
    const bool used_original = std::count(t.triangles.begin(), t.triangles.end(), original) > 0;
    const bool used_copy = std::count(t.triangles.begin(), t.triangles.end(), copy) > 0;
    EXPECT_NE(used_original, used_copy) << "exactly one of two nearly equal points is used";
}

// ---------------------------------------------------------------------------------------------
// triangulate: properties on degenerate and random sets

struct SetCase {
    std::string name;
    std::function<Points()> make;
    Expect want;
};

class DelaunayProperties : public testing::TestWithParam<SetCase> {};

TEST_P(DelaunayProperties, HoldExactly) {
    const Points points = GetParam().make();
    const Triangulation t = triangulate(points);
    ASSERT_FALSE(t.triangles.empty());
    expect_delaunay(points, t, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DelaunayProperties,
    testing::Values(
        SetCase{"grid_2x2", [] { return grid(2, 2); }, kBrute},
        SetCase{"grid_7x5", [] { return grid(7, 5); }, kBrute},
        SetCase{"grid_30x30_shuffled", [] { return shuffled(grid(30, 30), 1); }, kBrute},
        SetCase{"grid_dyadic_steps", [] { return grid(17, 9, 0.125); }, kBrute},
        SetCase{"random_ints_heavy_duplicates", [] { return random_ints(300, 9, 2); }, kBrute},
        SetCase{"random_ints_small_range", [] { return random_ints(600, 40, 4); }, kBrute},
        SetCase{"random_ints_wide_range", [] { return random_ints(3000, 1000, 6); }, {}},
        SetCase{"cocircular_with_center", [] { return circle_points(65, 100, true); }, kBrute},
        SetCase{"cocircular_only", [] { return shuffled(circle_points(325, 0, false), 9); }, kBrute},
        SetCase{"concentric_circles_with_copies",
                [] { return shuffled(concat(circle_points(25, 3, true), concat(circle_points(5, 3, false), circle_points(25, 3, false))), 12); },
                kBrute},
        SetCase{"slanted_line_and_one_point",
                [] {
                    Points p;
                    for (int i = -10; i <= 10; ++i) p.push_back({double(i), 2.0 * i + 1.0});
                    p.push_back({3, -4});
                    return p;
                },
                kBrute},
        SetCase{"square_perimeter",
                [] {
                    Points p;
                    for (int i = 0; i < 20; ++i) p.insert(p.end(), {{double(i), 0}, {20, double(i)}, {double(20 - i), 20}, {0, double(20 - i)}});
                    return p;
                },
                kBrute},
        SetCase{"lattice_of_a_triangle", [] { return plot_sample_set({0, 0}, {1, 0}, {0, 1}, 16); }, kBrute},
        SetCase{"random_26_bit", [] { return random_fixed(20000, 26, 13); }, {}},
        SetCase{"random_53_bit", [] { return random_fixed(20000, 53, 17); }, {}},
        SetCase{"random_clustered_copies",
                [] {
                    Points p = random_fixed(2000, 20, 19);
                    Points q = random_fixed(500, 20, 23);
                    for (PlanePoint& r : q) r = {r.x * 0x1p-10, r.y * 0x1p-10};
                    return shuffled(concat(concat(p, q), q), 29);
                },
                {}}),
    [](const testing::TestParamInfo<SetCase>& info) { return info.param.name; });

// Thousands of small sets on tiny grids: nearly every configuration of collinear, cocircular and
// repeated points, including the rare flips across a hull edge.
TEST(Triangulate, SmallDegenerateSetsFuzz) {
    std::mt19937_64 rng(31);
    for (int trial = 0; trial < 4000; ++trial) {
        const int range = std::array<int, 5>{1, 2, 3, 5, 9}[rng() % 5];
        const Points p = random_ints(1 + rng() % 40, range, rng());
        SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << p.size() << " points up to " << range);
        const Triangulation t = triangulate(p);
        if (!t.triangles.empty()) {
            ASSERT_NO_FATAL_FAILURE(expect_delaunay(p, t, kBrute));
            continue;
        }
        // No triangle: all points on one line, the hull lists each distinct position once.
        const std::vector<IPoint> ip = to_exact(p);
        for (const IPoint& q : ip) ASSERT_TRUE(orient(ip[0], ip[t.hull.back()], q) == 0);
        const std::set<IPoint> distinct(ip.begin(), ip.end());
        std::set<IPoint> on_hull;
        for (std::uint64_t id : t.hull) on_hull.insert(ip[id]);
        ASSERT_EQ(on_hull.size(), t.hull.size());
        ASSERT_EQ(on_hull, distinct);
    }
}

// The sample sets of `plot_disp`: points along edges are collinear only up to rounding, yet no triangle
// has zero area, the areas add up to the hull exactly, and the triangles above the plot's area
// threshold tile the element in seg^2 pieces.
TEST(Triangulate, PlotSampleSetsTileTheTriangle) {
    struct Shape { PlanePoint a, b, c; };
    const Shape shapes[] = {
        {{0, 0}, {1, 0}, {0, 1}},
        {{0.25, 0.5}, {1.75, 0.75}, {0.5, 1.5}},
        {{1, 1}, {0.5, 1.25}, {1.5, 1.75}},
    };
    for (const Shape& s : shapes) {
        for (int seg = 1; seg <= 12; ++seg) {
            SCOPED_TRACE(testing::Message() << "corner " << s.a.x << ", seg " << seg);
            const Points p = plot_sample_set(s.a, s.b, s.c, seg);
            const Triangulation t = triangulate(p);
            ASSERT_NO_FATAL_FAILURE(expect_delaunay(p, t));
            int kept = 0;
            for (std::size_t k = 0; k < t.triangles.size(); k += 3) {
                std::array<std::uint64_t, 3> v{t.triangles[k], t.triangles[k + 1], t.triangles[k + 2]};
                std::sort(v.begin(), v.end());
                const PlanePoint a = p[v[0]], b = p[v[1]], c = p[v[2]];
                kept += std::abs((b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x)) > 1e-10;
            }
            EXPECT_EQ(kept, seg * seg);
        }
    }
}

// Points collinear only up to rounding, and the sample sets of thin elements: the sweep order and the
// in-circle values are at the mercy of rounding there, yet the result must be a valid triangulation of
// every point: each triangle strictly clockwise under the exact sign, areas summing exactly to the
// hull's, half-edges and hull consistent. (Exactly collinear sets have no triangle.) The coordinates
// are kept on one 61-bit binary grid so the checks run in 128-bit integers.
struct NearCollinearCase {
    std::string name;
    std::function<Points(std::mt19937_64&)> make;
};

void PrintTo(const NearCollinearCase& c, std::ostream* out) { *out << c.name; }

class NearlyCollinear : public testing::TestWithParam<NearCollinearCase> {};

TEST_P(NearlyCollinear, GiveValidTriangulationsOfEveryPoint) {
    std::mt19937_64 rng(std::hash<std::string>{}(GetParam().name));
    int with_area = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Points p = GetParam().make(rng);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << p.size() << " points");
        const Triangulation t = triangulate(p);
        if (hull_area2(to_exact(p)) == 0) {
            EXPECT_TRUE(t.triangles.empty());
            continue;
        }
        ++with_area;
        ASSERT_NO_FATAL_FAILURE(expect_delaunay(p, t));
        // Too wide for the 128-bit circle test: every interior edge is checked with in_circle, whose
        // exactness the tables above establish.
        for (std::uint64_t h = 0; h < t.halfedges.size(); ++h) {
            const std::uint64_t g = t.halfedges[h];
            if (g == EMPTY) continue;
            const std::uint64_t k = h - h % 3;
            ASSERT_FALSE(in_circle(p[t.triangles[k]], p[t.triangles[k + 1]], p[t.triangles[k + 2]], p[t.triangles[prev_halfedge(g)]]))
                << "edge " << h << " is not Delaunay";
        }
    }
    EXPECT_GT(with_area, 150);
}

// Uniform in [lo, hi).
double uniform_in(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Corners of a triangle whose third corner lies `off` from the line through the other two, all in
// [1, 2)^2 so the samples share one binary grid.
std::array<PlanePoint, 3> thin_corners(std::mt19937_64& rng, double off) {
    const double x0 = uniform_in(rng, 1.0, 1.3), x1 = uniform_in(rng, 1.6, 1.9);
    const double slope = uniform_in(rng, -0.5, 0.5), y0 = uniform_in(rng, 1.3, 1.6);
    const double xm = x0 + (x1 - x0) * uniform_in(rng, 0.05, 0.95);
    const auto on_line = [&](double x) { return y0 + slope * (x - x0); };
    return {PlanePoint{x0, on_line(x0)}, {x1, on_line(x1)}, {xm, on_line(xm) + off}};
}

INSTANTIATE_TEST_SUITE_P(
    Sets, NearlyCollinear,
    testing::Values(
        NearCollinearCase{"multiples_of_a_decimal_step",
                          [](std::mt19937_64& rng) {
                              // i (0.1, 0.3): collinear in exact arithmetic, not after rounding.
                              Points p;
                              const int n = 3 + int(rng() % 58);
                              for (int i = 0; i < n; ++i) p.push_back({i * 0.1, i * 0.3});
                              return rng() % 2 ? shuffled(p, rng()) : p;
                          }},
        NearCollinearCase{"line_with_noise_of_1e_minus_14",
                          [](std::mt19937_64& rng) {
                              // x, 0.3 x + 1e-14 noise.
                              Points p(3 + rng() % 200);
                              for (PlanePoint& q : p) {
                                  const double x = uniform_in(rng, 1.0, 2.0);
                                  q = {x, 0.3 * x + 1e-14 * uniform_in(rng, -1.0, 1.0) + 1.0};
                              }
                              return p;
                          }},
        NearCollinearCase{"decimal_steps_and_noisy_line_with_one_point_off",
                          [](std::mt19937_64& rng) {
                              Points p;
                              const int n = 3 + int(rng() % 40);
                              for (int i = 0; i < n; ++i) p.push_back({1.0 + i * 0.1, 1.0 + i * 0.3});
                              for (int i = 0; i < n; ++i) {
                                  const double x = uniform_in(rng, 1.0, 1.0 + n * 0.1);
                                  p.push_back({x, 1.0 + 3.0 * (x - 1.0) + 1e-13 * uniform_in(rng, -1.0, 1.0)});
                              }
                              p.push_back({uniform_in(rng, 1.0, 2.0), uniform_in(rng, 1.0, 2.0)});
                              return shuffled(p, rng());
                          }},
        NearCollinearCase{"thin_element_samples",
                          [](std::mt19937_64& rng) {
                              // Third corner 1e-9 .. 1e-14 off the line; seg from 2, never a power of two only.
                              const double off = std::pow(10.0, -uniform_in(rng, 9.0, 14.0));
                              const auto [a, b, c] = thin_corners(rng, off);
                              return plot_sample_set(a, b, c, 2 + int(rng() % 11));
                          }}),
    [](const testing::TestParamInfo<NearCollinearCase>& info) { return info.param.name; });

}  // namespace
