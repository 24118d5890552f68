// The exact stages of the predicates in predicates.hpp, taken only where the plain double value
// cannot settle the sign, and the arithmetic they need: error-free transformations of doubles,
// expansions (orientation stages B to D, the last in-circle stage), 256-bit integers (in-circle on a
// common binary grid) and double-double values (in-circle of nearly cocircular points).
#include "lacc/predicates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

// ---------------------------------------------------------------------------------------------
// Error-free transformations. They are exact only because no multiply-add is contracted.

// Error bounds of the later orientation stages, from e = 2^-51 as kOrientBound of the first.
constexpr double kEps = 0x1p-51;
constexpr double kBoundB = (2.0 + 12.0 * kEps) * kEps;
constexpr double kBoundC = (9.0 + 64.0 * kEps) * kEps * kEps;
constexpr double kResultBound = (3.0 + 8.0 * kEps) * kEps;
constexpr double kSplitter = 134217729.0;  // 2^27 + 1
static_assert(kOrientBound == 1.332267629550191e-15 && kBoundB == 8.881784197001276e-16);
static_assert(kBoundC == 1.774937036747282e-30 && kResultBound == 1.3322676295501894e-15);

// hi + lo, exactly, with |lo| at most half an ulp of hi.
struct TwoTerms {
    double hi;
    double lo;
};

inline TwoTerms two_sum(double a, double b) {
    const double x = a + b;
    const double b_virtual = x - a;
    const double a_virtual = x - b_virtual;
    return {x, (a - a_virtual) + (b - b_virtual)};
}

// Requires |a| >= |b| (or a zero).
inline TwoTerms fast_two_sum(double a, double b) {
    const double x = a + b;
    return {x, b - (x - a)};
}

// The rounding error of x = a - b.
inline double two_diff_tail(double a, double b, double x) {
    const double b_virtual = a - x;
    const double a_virtual = x + b_virtual;
    return (a - a_virtual) + (b_virtual - b);
}

inline TwoTerms two_diff(double a, double b) {
    const double x = a - b;
    return {x, two_diff_tail(a, b, x)};
}

// a = hi + lo with both halves of at most 26 significant bits.
inline TwoTerms split(double a) {
    const double c = kSplitter * a;
    const double hi = c - (c - a);
    return {hi, a - hi};
}

inline TwoTerms two_product(double a, double b) {
    const double x = a * b;
    const TwoTerms as = split(a);
    const TwoTerms bs = split(b);
    const double err1 = x - as.hi * bs.hi;
    const double err2 = err1 - as.lo * bs.hi;
    const double err3 = err2 - as.hi * bs.lo;
    return {x, as.lo * bs.lo - err3};
}

// a * b - c * d exactly, as a four-term expansion, smallest term first.
inline std::array<double, 4> product_diff(double a, double b, double c, double d) {
    const TwoTerms ab = two_product(a, b);
    const TwoTerms cd = two_product(c, d);
    // (ab.hi + ab.lo) - cd.lo, then minus cd.hi.
    const TwoTerms low = two_diff(ab.lo, cd.lo);
    const TwoTerms mid = two_sum(ab.hi, low.hi);
    const TwoTerms high_low = two_diff(mid.lo, cd.hi);
    const TwoTerms high = two_sum(mid.hi, high_low.hi);
    return {low.lo, high_low.lo, high.lo, high.hi};
}

// ---------------------------------------------------------------------------------------------
// Expansions: a value as a sum of non-overlapping doubles, smallest magnitude first, for the last
// stages of both predicates.

// Reads the terms of an expansion in order, never past its end.
struct TermCursor {
    std::span<const double> terms;
    std::size_t pos = 0;

    bool more() const { return pos < terms.size(); }
    double now() const {
        check_index(terms.size(), pos);
        return terms[pos];
    }
    double pop() {
        const double t = now();
        ++pos;
        return t;
    }
};

// Writes the terms of an expansion, smallest first, never past the end of its buffer, without zero
// terms (but for a lone zero when the whole value is zero).
class TermWriter {
public:
    explicit TermWriter(std::span<double> out) : out_(out) {}

    // Writes a rounding error unless it is zero.
    void tail(double t) {
        if (t != 0.0) append(t);
    }
    // q + x, rounded; the rounding error is written.
    double sum(double q, double x) {
        const TwoTerms s = two_sum(q, x);
        tail(s.lo);
        return s.hi;
    }
    // Writes the leading term q and returns the number of terms.
    std::size_t finish(double q) {
        if (q != 0.0 || len_ == 0) append(q);
        return len_;
    }

private:
    void append(double t) {
        check_index(out_.size(), len_);
        out_[len_++] = t;
    }

    std::span<double> out_;
    std::size_t len_ = 0;
};

// The exact sum of two expansions (e non-empty), merged by magnitude, without zero terms.
std::size_t expansion_sum(std::span<const double> e, std::span<const double> f, std::span<double> h) {
    TermCursor ec{e};
    TermCursor fc{f};
    TermWriter out{h};
    // Takes the term of smaller magnitude, from e on a tie.
    const auto pop_smaller = [&] {
        const double en = ec.now();
        const double fn = fc.now();
        return (fn > en) == (fn > -en) ? ec.pop() : fc.pop();
    };

    double q = fc.more() ? pop_smaller() : ec.pop();
    if (ec.more() && fc.more()) {
        const TwoTerms s = fast_two_sum(pop_smaller(), q);
        q = s.hi;
        out.tail(s.lo);
        while (ec.more() && fc.more()) q = out.sum(q, pop_smaller());
    }
    for (TermCursor* rest : {&ec, &fc})
        while (rest->more()) q = out.sum(q, rest->pop());
    return out.finish(q);
}

// An expansion in part of a caller's buffer: at least one term, smallest magnitude first, no zero
// terms except a lone zero.
struct Terms {
    std::span<double> room;
    std::size_t len = 0;

    std::span<const double> terms() const { return room.first(len); }
};

// a - b exactly.
Terms exact_diff(double a, double b, std::span<double> room) {
    const TwoTerms d = two_diff(a, b);
    Terms out{room};
    if (d.lo != 0.0) out.room[out.len++] = d.lo;
    out.room[out.len++] = d.hi;
    return out;
}

// e * b exactly, without zero terms.
std::size_t scale_expansion(std::span<const double> e, double b, std::span<double> h) {
    TermCursor ec{e};
    TermWriter out{h};
    const TwoTerms first = two_product(ec.pop(), b);
    double q = first.hi;
    out.tail(first.lo);
    while (ec.more()) {
        const TwoTerms product = two_product(ec.pop(), b);
        const TwoTerms high = fast_two_sum(product.hi, out.sum(q, product.lo));
        q = high.hi;
        out.tail(high.lo);
    }
    return out.finish(q);
}

// Scratch for products: the running sum in two halves (ping-pong) and one scaled copy.
struct ProductScratch {
    std::span<double> sum_a;
    std::span<double> sum_b;
    std::span<double> scaled;
};

// e * f exactly into out: e scaled by each term of f, the partial products summed.
Terms terms_mul(std::span<const double> e, std::span<const double> f, std::span<double> out, ProductScratch s) {
    std::span<double> acc = s.sum_a;
    std::span<double> spare = s.sum_b;
    std::size_t len = scale_expansion(e, f[0], acc);
    for (std::size_t k = 1; k < f.size(); ++k) {
        const std::size_t scaled = scale_expansion(e, f[k], s.scaled);
        len = expansion_sum(acc.first(len), s.scaled.first(scaled), spare);
        std::swap(acc, spare);
    }
    check_index(out.size() + 1, len);
    std::copy_n(acc.begin(), len, out.begin());
    return {out, len};
}

Terms terms_add(const Terms& e, const Terms& f, std::span<double> out) {
    return {out, expansion_sum(e.terms(), f.terms(), out)};
}

Terms terms_neg(Terms e) {
    for (std::size_t k = 0; k < e.len; ++k) e.room[k] = -e.room[k];
    return e;
}

// The sign of the in-circle determinant of in_circle, from the exact coordinates: the offsets are
// formed without rounding and every product and sum is kept as an expansion.
[[gnu::noinline]] bool in_circle_exact(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    // Sizes: offsets 2 terms, squares and products of offsets 8, lifts and crosses 16, their
    // products 512, the total 1536.
    std::array<double, 2> offset_room[6];
    const Terms dx = exact_diff(p0.x, p1.x, offset_room[0]), dy = exact_diff(p0.y, p1.y, offset_room[1]);
    const Terms ex = exact_diff(pr.x, p1.x, offset_room[2]), ey = exact_diff(pr.y, p1.y, offset_room[3]);
    const Terms fx = exact_diff(pl.x, p1.x, offset_room[4]), fy = exact_diff(pl.y, p1.y, offset_room[5]);

    std::array<double, 512> sum_a, sum_b;
    std::array<double, 32> scaled;
    const ProductScratch scratch{sum_a, sum_b, scaled};
    std::array<double, 8> left, right;
    std::array<double, 16> lift_room, cross_room;
    const auto lift = [&](const Terms& x, const Terms& y) {
        return terms_add(terms_mul(x.terms(), x.terms(), left, scratch),
                         terms_mul(y.terms(), y.terms(), right, scratch), lift_room);
    };
    const auto cross = [&](const Terms& ux, const Terms& uy, const Terms& vx, const Terms& vy) {
        return terms_add(terms_mul(ux.terms(), vy.terms(), left, scratch),
                         terms_neg(terms_mul(uy.terms(), vx.terms(), right, scratch)), cross_room);
    };
    // cp (d x e) - bp (d x f) + ap (e x f), the expansion of the plain formula by its lifted column.
    std::array<double, 512> product;
    std::array<double, 1536> total_a, total_b;
    // Lifts and crosses land in rooms of their own, so either may be formed first.
    const auto lifted_product = [&](const Terms& lifted, std::span<double> out, const Terms& crossed) {
        return terms_mul(lifted.terms(), crossed.terms(), out, scratch);
    };
    Terms total = lifted_product(lift(fx, fy), total_a, cross(dx, dy, ex, ey));
    total = terms_add(total, terms_neg(lifted_product(lift(ex, ey), product, cross(dx, dy, fx, fy))), total_b);
    total = terms_add(total, lifted_product(lift(dx, dy), product, cross(ex, ey, fx, fy)), total_a);
    return total.room[total.len - 1] < 0.0;  // the largest term carries the sign
}

// ---------------------------------------------------------------------------------------------
// Exact in-circle sign in integers, for points on a common binary grid (the usual case of exactly
// cocircular input: integer grids, lattices of plot samples).

// A signed 256-bit integer in two's complement, four 64-bit limbs, lowest first.
struct Int256 {
    std::array<std::uint64_t, 4> limb{};

    bool negative() const { return (limb[3] >> 63) != 0; }
    bool zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
};

Int256 int256_add(const Int256& a, const Int256& b) {
    Int256 out;
    unsigned __int128 carry = 0;
    for (int k = 0; k < 4; ++k) {
        const unsigned __int128 sum = static_cast<unsigned __int128>(a.limb[k]) + b.limb[k] + carry;
        out.limb[k] = static_cast<std::uint64_t>(sum);
        carry = sum >> 64;
    }
    return out;
}

Int256 int256_neg(const Int256& a) {
    Int256 out;
    for (int k = 0; k < 4; ++k) out.limb[k] = ~a.limb[k];
    return int256_add(out, Int256{{1, 0, 0, 0}});
}

// a * b for |a|, |b| < 2^126.
Int256 int256_mul(__int128 a, __int128 b) {
    const bool negative = (a < 0) != (b < 0);
    const unsigned __int128 ua = a < 0 ? -static_cast<unsigned __int128>(a) : a;
    const unsigned __int128 ub = b < 0 ? -static_cast<unsigned __int128>(b) : b;
    const std::uint64_t a0 = static_cast<std::uint64_t>(ua), a1 = static_cast<std::uint64_t>(ua >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(ub), b1 = static_cast<std::uint64_t>(ub >> 64);
    const auto part = [](std::uint64_t x, std::uint64_t y, int shift) {
        const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
        Int256 out;
        out.limb[shift] = static_cast<std::uint64_t>(p);
        out.limb[shift + 1] = static_cast<std::uint64_t>(p >> 64);
        return out;
    };
    const Int256 product =
        int256_add(int256_add(part(a0, b0, 0), part(a0, b1, 1)), int256_add(part(a1, b0, 1), part(a1, b1, 2)));
    return negative ? int256_neg(product) : product;
}

// A finite non-zero double as sign * mantissa * 2^exponent with an integer mantissa below 2^53.
struct Binary {
    std::int64_t mantissa;  // signed
    int exponent;
    int low() const { return exponent + std::countr_zero(static_cast<std::uint64_t>(std::abs(mantissa))); }
    int high() const { return exponent + std::bit_width(static_cast<std::uint64_t>(std::abs(mantissa))); }
};

Binary binary(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased != 0) mantissa |= std::uint64_t{1} << 52;
    const auto magnitude = static_cast<std::int64_t>(mantissa);
    return {(bits >> 63) ? -magnitude : magnitude, (biased != 0 ? biased : 1) - 1075};
}

// The in-circle sign as in_circle_exact when the eight coordinates, scaled by one power of two, are
// integers below 2^61 (then offsets stay below 2^62, lifts and crosses below 2^125 and their products
// below 2^250); nullopt otherwise.
std::optional<bool> in_circle_on_grid(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1) {
    const double coords[8] = {p0.x, p0.y, pr.x, pr.y, pl.x, pl.y, p1.x, p1.y};
    Binary parts[8];
    int low = std::numeric_limits<int>::max();
    int high = std::numeric_limits<int>::min();
    for (int k = 0; k < 8; ++k) {
        parts[k] = binary(coords[k]);
        if (parts[k].mantissa == 0) continue;
        low = std::min(low, parts[k].low());
        high = std::max(high, parts[k].high());
    }
    if (low == std::numeric_limits<int>::max()) return false;  // all zero: no circle
    if (high - low > 61) return std::nullopt;
    std::int64_t scaled[8];
    for (int k = 0; k < 8; ++k) {
        // Exact either way: the bits below `low` are zero, and |mantissa| 2^shift < 2^61.
        const std::int64_t m = parts[k].mantissa;
        const int shift = parts[k].exponent - low;
        scaled[k] = m == 0 ? 0 : shift >= 0 ? m * (std::int64_t{1} << shift) : m / (std::int64_t{1} << -shift);
    }
    const auto offset = [&](int k) { return __int128{scaled[k] - scaled[6]}; };
    const auto offset_y = [&](int k) { return __int128{scaled[k + 1] - scaled[7]}; };
    const __int128 dx = offset(0), dy = offset_y(0), ex = offset(2), ey = offset_y(2), fx = offset(4),
                   fy = offset_y(4);
    const __int128 ap = dx * dx + dy * dy, bp = ex * ex + ey * ey, cp = fx * fx + fy * fy;
    const Int256 det = int256_add(
        int256_add(int256_mul(cp, dx * ey - dy * ex), int256_neg(int256_mul(bp, dx * fy - dy * fx))),
        int256_mul(ap, ex * fy - ey * fx));
    return det.negative();
}

// ---------------------------------------------------------------------------------------------
// In-circle sign in double-double arithmetic, for points rounding made nearly (not exactly) cocircular.

// A double-double value hi + lo, |lo| at most an ulp of hi.
struct Wide {
    double hi;
    double lo;
};

inline Wide wide(TwoTerms t) { return {t.hi, t.lo}; }

// Each operation below errs by at most 8 * 2^-106 times the product (or sum) of its operands'
// magnitudes; the low-by-low product is dropped on purpose.
inline Wide wide_mul(Wide a, Wide b) {
    const double p = a.hi * b.hi;
    double e = std::fma(a.hi, b.hi, -p);  // exact tail of the leading product
    e += a.hi * b.lo + a.lo * b.hi;
    return wide(two_sum(p, e));
}

inline Wide wide_add(Wide a, Wide b) {
    const TwoTerms s = two_sum(a.hi, b.hi);
    return wide(two_sum(s.hi, s.lo + (a.lo + b.lo)));
}

inline Wide wide_neg(Wide a) { return {-a.hi, -a.lo}; }

struct WideOffset {
    Wide x;
    Wide y;
};

inline Wide wide_lift(const WideOffset& v) { return wide_add(wide_mul(v.x, v.x), wide_mul(v.y, v.y)); }
inline Wide wide_cross(const WideOffset& u, const WideOffset& v) {
    return wide_add(wide_mul(u.x, v.y), wide_neg(wide_mul(u.y, v.x)));
}

// The double-double evaluation from exact offsets: at most 11 operations deep, each erring by
// 2^-103 relative to its operands, so 2^-96 times the same magnitude bounds its error generously.
constexpr double kInCircleWideBound = 0x1p-96;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The exact stages behind the inline filters.

// Stages B to D of the orientation test, for the cases stage A could not decide.
[[gnu::noinline]] double orient2d_adapt(PlanePoint a, PlanePoint b, PlanePoint c, double detsum) {
    const double acx = a.x - c.x;
    const double bcx = b.x - c.x;
    const double acy = a.y - c.y;
    const double bcy = b.y - c.y;

    const std::array<double, 4> lead = product_diff(acx, bcy, acy, bcx);
    double det = lead[0] + lead[1] + lead[2] + lead[3];
    double errbound = kBoundB * detsum;
    if (det >= errbound || -det >= errbound) return det;

    const double acxtail = two_diff_tail(a.x, c.x, acx);
    const double bcxtail = two_diff_tail(b.x, c.x, bcx);
    const double acytail = two_diff_tail(a.y, c.y, acy);
    const double bcytail = two_diff_tail(b.y, c.y, bcy);
    if (acxtail == 0.0 && acytail == 0.0 && bcxtail == 0.0 && bcytail == 0.0) return det;

    errbound = kBoundC * detsum + kResultBound * std::abs(det);
    det += (acx * bcytail + bcy * acxtail) - (acy * bcxtail + bcx * acytail);
    if (det >= errbound || -det >= errbound) return det;

    std::array<double, 8> c1;
    const std::size_t c1_len =
        fast_expansion_sum_zeroelim(lead, product_diff(acxtail, bcy, acytail, bcx), c1);
    std::array<double, 12> c2;
    const std::size_t c2_len = fast_expansion_sum_zeroelim(
        std::span<const double>(c1).first(c1_len), product_diff(acx, bcytail, acy, bcxtail), c2);
    std::array<double, 16> d;
    const std::size_t d_len = fast_expansion_sum_zeroelim(
        std::span<const double>(c2).first(c2_len), product_diff(acxtail, bcytail, acytail, bcxtail), d);
    return d[d_len - 1];
}

// The in-circle sign where the plain value was uncertain: in integers when the points share a
// binary grid narrow enough; else in double-double from the exact offsets, which settles points that
// rounding made nearly (not exactly) cocircular; only then in exact expansion arithmetic.
[[gnu::noinline]] bool in_circle_careful(PlanePoint p0, PlanePoint pr, PlanePoint pl, PlanePoint p1,
                                         double magnitude) {
    if (const std::optional<bool> inside = in_circle_on_grid(p0, pr, pl, p1)) return *inside;
    const WideOffset d{wide(two_diff(p0.x, p1.x)), wide(two_diff(p0.y, p1.y))};
    const WideOffset e{wide(two_diff(pr.x, p1.x)), wide(two_diff(pr.y, p1.y))};
    const WideOffset f{wide(two_diff(pl.x, p1.x)), wide(two_diff(pl.y, p1.y))};
    const Wide det = wide_add(wide_add(wide_mul(wide_lift(f), wide_cross(d, e)),
                                       wide_neg(wide_mul(wide_lift(e), wide_cross(d, f)))),
                              wide_mul(wide_lift(d), wide_cross(e, f)));
    if (std::abs(det.hi) > kInCircleWideBound * magnitude) return det.hi < 0.0;
    return in_circle_exact(p0, pr, pl, p1);
}

std::size_t fast_expansion_sum_zeroelim(std::span<const double> e, const std::array<double, 4>& f,
                                        std::span<double> h) {
    return expansion_sum(e, f, h);
}

}  // namespace quandel
