// Exact integer arithmetic on points of the plane, shared by the tests of the predicates and of the
// triangulation: every double of a test input is an integer after scaling by a power of two, so
// orientations and in-circle signs are computed without rounding, in 128 and 256 bits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// A 256-bit two's-complement integer, eight 32-bit limbs, lowest first: room for the in-circle
// determinant of coordinates below 2^61, whose terms stay below 2^250.
struct Int256 {
    std::array<std::uint32_t, 8> limb{};

    explicit Int256(i128 v) {
        for (int k = 0; k < 8; ++k) limb[k] = static_cast<std::uint32_t>(k < 4 ? v >> (32 * k) : v < 0 ? -1 : 0);
    }
    int sign() const {
        if (limb[7] >> 31) return -1;
        return std::any_of(limb.begin(), limb.end(), [](std::uint32_t l) { return l != 0; }) ? 1 : 0;
    }
    friend Int256 operator+(const Int256& a, const Int256& b) {
        Int256 out(0);
        std::uint64_t carry = 0;
        for (int k = 0; k < 8; ++k) {
            const std::uint64_t t = std::uint64_t(a.limb[k]) + b.limb[k] + carry;
            out.limb[k] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        return out;
    }
    // Modulo 2^256, which is exact while the product fits.
    friend Int256 operator*(const Int256& a, const Int256& b) {
        Int256 out(0);
        for (int i = 0; i < 8; ++i) {
            std::uint64_t carry = 0;
            for (int j = 0; i + j < 8; ++j) {
                const std::uint64_t t = std::uint64_t(a.limb[i]) * b.limb[j] + out.limb[i + j] + carry;
                out.limb[i + j] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
        }
        return out;
    }
};

// 1 when d lies strictly inside the circle through a, b, c in counter-clockwise order, 0 on it, −1
// outside. Exact for every output of to_exact: offsets stay below 2^62, lifts and crosses below 2^125.
inline int incircle(IPoint a, IPoint b, IPoint c, IPoint d) {
    const i128 adx = a.x - d.x, ady = a.y - d.y;
    const i128 bdx = b.x - d.x, bdy = b.y - d.y;
    const i128 cdx = c.x - d.x, cdy = c.y - d.y;
    const auto term = [](i128 ux, i128 uy, i128 vx, i128 vy, i128 wx, i128 wy) {
        return Int256(ux * ux + uy * uy) * Int256(vx * wy - wx * vy);
    };
    return (term(adx, ady, bdx, bdy, cdx, cdy) + term(bdx, bdy, cdx, cdy, adx, ady) +
            term(cdx, cdy, adx, ady, bdx, bdy))
        .sign();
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
