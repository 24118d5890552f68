// The evaluation routines of the arena's op nodes.
//
// Values live in row 0 and first derivatives in rows 1.. (forward mode); every routine takes its
// bounds from the output slot and reads an operand row at the operand's own stride. Each arithmetic
// operation is rounded on its own, in the order written; only the product rule (mul_rows) fuses.
// Nothing is read from the output slot before it is written, unless a node names itself as operand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lacc/arena.hpp"

namespace quandel {

namespace {

// out[i] ← f(a[i], b[i]) over all rows and points alike.
template <class F>
void flat(RowMat& out, const RowMat& a, const RowMat& b, F f) {
    double* o = out.data.data();
    const double* x = a.data.data();
    const double* y = b.data.data();
    for (std::uint64_t i = 0; i < out.size(); ++i) o[i] = f(x[i], y[i]);
}

template <class F>
void flat(RowMat& out, const RowMat& a, F f) {
    double* o = out.data.data();
    const double* x = a.data.data();
    for (std::uint64_t i = 0; i < out.size(); ++i) o[i] = f(x[i]);
}

// How a derivative entry follows from the operand's a′ and the slope k of a function at a point.
enum class Chain { Times, Over, NegOver };  // k · a′, a′ / k, (−a′) / k

// A function of one operand, point by point: the value, then (with derivative rows) its slope k at
// the point and every derivative entry from it. A one-row output computes values only.
template <Chain chain, class Value, class Slope>
void elementary(RowMat& out, const RowMat& a, Value value, Slope slope) {
    if (out.typ == 0) return;
    double* v = out.row(0);
    const double* x = a.row(0);
    if (out.typ < 2) {
        for (std::uint64_t j = 0; j < out.cols; ++j) v[j] = value(x[j]);
        return;
    }
    for (std::uint64_t j = 0; j < out.cols; ++j) {
        const double xj = x[j];
        const double vj = value(xj);
        v[j] = vj;
        const double k = slope(xj, vj);
        for (std::uint64_t r = 1; r < out.typ; ++r) {
            const double dx = a.row(r)[j];
            double& d = out.row(r)[j];
            if constexpr (chain == Chain::Times)
                d = k * dx;
            else if constexpr (chain == Chain::Over)
                d = dx / k;
            else
                d = (-dx) / k;
        }
    }
}

// The values by f; the derivative rows copied from the operand unchanged.
template <class F>
void shift(RowMat& out, const RowMat& a, F f) {
    if (out.typ == 0) return;
    double* v = out.row(0);
    const double* x = a.row(0);
    for (std::uint64_t j = 0; j < out.cols; ++j) v[j] = f(x[j]);
    if (a.typ < 2) return;
    // memmove: a node naming itself copies a row onto itself.
    for (std::uint64_t r = 1; r < out.typ; ++r) std::memmove(out.row(r), a.row(r), out.cols * sizeof(double));
}

constexpr double kLn10 = 2.302585092994046;

}  // namespace

void eval_add(RowMat& out, const RowMat& a, const RowMat& b) {
    flat(out, a, b, [](double x, double y) { return x + y; });
}
void eval_sub(RowMat& out, const RowMat& a, const RowMat& b) {
    flat(out, a, b, [](double x, double y) { return x - y; });
}
void eval_mul(RowMat& out, const RowMat& a, const RowMat& b) { mul_rows(out, a, b); }
void eval_div(RowMat& out, const RowMat& a, const RowMat& b) {
    inv_rows(out, b);
    out.mul_in_place(a);
}

void eval_inv(RowMat& out, const RowMat& a) { inv_rows(out, a); }
void eval_neg(RowMat& out, const RowMat& a) {
    flat(out, a, [](double x) { return -x; });
}

void eval_sqrt(RowMat& out, const RowMat& a) {
    if (out.typ == 0) return;
    double* v = out.row(0);
    const double* x = a.row(0);
    for (std::uint64_t j = 0; j < out.cols; ++j) v[j] = std::sqrt(x[j]);
    // (a′ / √a) · 0.5, dividing by the value just computed.
    for (std::uint64_t r = 1; r < out.typ; ++r) {
        double* d = out.row(r);
        const double* dx = a.row(r);
        for (std::uint64_t j = 0; j < out.cols; ++j) d[j] = (dx[j] / v[j]) * 0.5;
    }
}

void eval_sin(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::sin(x); }, [](double x, double) { return std::cos(x); });
}
void eval_cos(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::cos(x); }, [](double x, double) { return -std::sin(x); });
}
void eval_tan(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::tan(x); }, [](double, double t) { return t * t + 1.0; });
}
void eval_asin(RowMat& out, const RowMat& a) {
    elementary<Chain::Over>(
        out, a, [](double x) { return std::asin(x); }, [](double x, double) { return std::sqrt(1.0 - x * x); });
}
void eval_acos(RowMat& out, const RowMat& a) {
    elementary<Chain::NegOver>(
        out, a, [](double x) { return std::acos(x); }, [](double x, double) { return std::sqrt(1.0 - x * x); });
}
void eval_atan(RowMat& out, const RowMat& a) {
    elementary<Chain::Over>(
        out, a, [](double x) { return std::atan(x); }, [](double x, double) { return x * x + 1.0; });
}
void eval_sinh(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::sinh(x); }, [](double x, double) { return std::cosh(x); });
}
void eval_cosh(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::cosh(x); }, [](double x, double) { return std::sinh(x); });
}
void eval_tanh(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::tanh(x); }, [](double, double t) { return 1.0 - t * t; });
}

// The inverse hyperbolic functions by their logarithmic forms. These overflow for |a| above about
// 1e154, and asinh loses relative accuracy for |a| below about 1e-8.
void eval_asinh(RowMat& out, const RowMat& a) {
    // The logarithm's magnitude takes the sign bit of a, so −0.0 gives −0.0 and asinh is odd.
    elementary<Chain::Over>(
        out, a,
        [](double x) { return std::copysign(std::fabs(std::log(std::fabs(x) + std::sqrt(x * x + 1.0))), x); },
        [](double x, double) { return std::sqrt(x * x + 1.0); });
}
void eval_acosh(RowMat& out, const RowMat& a) {
    // Tested as a < 1, so a NaN operand takes the logarithm and stays NaN.
    elementary<Chain::Over>(
        out, a,
        [](double x) {
            return x < 1.0 ? std::numeric_limits<double>::quiet_NaN() : std::log(x + std::sqrt(x * x - 1.0));
        },
        [](double x, double) { return std::sqrt(x * x - 1.0); });
}
void eval_atanh(RowMat& out, const RowMat& a) {
    elementary<Chain::Over>(
        out, a, [](double x) { return std::log1p((x + x) / (1.0 - x)) * 0.5; },
        [](double x, double) { return 1.0 - x * x; });
}
void eval_exp(RowMat& out, const RowMat& a) {
    elementary<Chain::Times>(
        out, a, [](double x) { return std::exp(x); }, [](double, double e) { return e; });
}
void eval_ln(RowMat& out, const RowMat& a) {
    elementary<Chain::Over>(
        out, a, [](double x) { return std::log(x); }, [](double x, double) { return x; });
}
void eval_log(RowMat& out, const RowMat& a) {
    elementary<Chain::Over>(
        out, a, [](double x) { return std::log10(x); }, [](double x, double) { return kLn10 * x; });
}

void eval_add_cst(RowMat& out, double c, const RowMat& a) {
    shift(out, a, [c](double x) { return c + x; });
}
void eval_sub_cst(RowMat& out, double c, const RowMat& a) {
    shift(out, a, [c](double x) { return x - c; });
}
void eval_rev_sub_cst(RowMat& out, double c, const RowMat& a) { rev_sub_rows(out, c, a); }
void eval_scale(RowMat& out, double c, const RowMat& a) {
    flat(out, a, [c](double x) { return c * x; });
}

void eval_pow(RowMat& out, double c, const RowMat& a) {
    if (&out != &a) std::copy_n(a.data.data(), out.size(), out.data.data());
    out.powi_in_place(pow_exponent(c));
}

std::int32_t pow_exponent(double c) {
    if (std::isnan(c)) return 0;
    // Halves away from zero: truncate c plus the largest double below one half, with c's sign.
    const double t = std::trunc(c + std::copysign(0.49999999999999994, c));
    // Saturate before converting: a double outside the int range has no conversion.
    if (t >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (t <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

}  // namespace quandel
