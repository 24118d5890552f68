// Exact integer arithmetic on points of the plane, shared by the tests of the predicates and of the
// triangulation: every double of a test input is an integer after scaling by a power of two, so
// orientations and in-circle signs are computed without rounding in 128 bits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "lacc/fatal.hpp"
#include "lacc/predicates.hpp"

namespace quandel::test_support {

using i128 = __int128;
using Points = std::vector<PlanePoint>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The text of the fatal condition `f` raises, or "" when it returns.
inline std::string fatal_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Fatal& e) {
        return e.text();
    }
    return "";
}

struct IPoint {
    std::int64_t x;
    std::int64_t y;
    auto operator<=>(const IPoint&) const = default;
};

// The smallest s >= 0 for which v * 2^s is an integer.
inline int required_shift(double v) {
    int s = 0;
    while (std::ldexp(v, s) != std::trunc(std::ldexp(v, s))) ++s;
    return s;
}

// The points scaled by one power of two to integers below 2^61 in magnitude (fails the test otherwise).
inline std::vector<IPoint> to_exact(std::span<const PlanePoint> points) {
    int shift = 0;
    for (const PlanePoint& p : points) shift = std::max({shift, required_shift(p.x), required_shift(p.y)});
    std::vector<IPoint> out;
    for (const PlanePoint& p : points) {
        const double x = std::ldexp(p.x, shift);
        const double y = std::ldexp(p.y, shift);
        EXPECT_LT(std::max(std::abs(x), std::abs(y)), 0x1p61) << "test input too wide for exact checks";
        out.push_back({static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)});
    }
    return out;
}

inline i128 orient(IPoint a, IPoint b, IPoint c) {
    return i128(a.x - c.x) * (b.y - c.y) - i128(a.y - c.y) * (b.x - c.x);
}

// Positive when d lies strictly inside the circle through a, b, c in counter-clockwise order. Exact
// for coordinates below 2^28.
inline i128 incircle(IPoint a, IPoint b, IPoint c, IPoint d) {
    const i128 adx = a.x - d.x, ady = a.y - d.y;
    const i128 bdx = b.x - d.x, bdy = b.y - d.y;
    const i128 cdx = c.x - d.x, cdy = c.y - d.y;
    return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) + (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
           (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
}

// The integer points of the circle x^2 + y^2 = r^2 around (c, c), with or without the centre.
inline Points circle_points(std::int64_t r, double c, bool with_center) {
    Points p;
    for (std::int64_t x = -r; x <= r; ++x)
        for (std::int64_t y = -r; y <= r; ++y)
            if (x * x + y * y == r * r) p.push_back({c + double(x), c + double(y)});
    if (with_center) p.push_back({c, c});
    return p;
}

}  // namespace quandel::test_support
