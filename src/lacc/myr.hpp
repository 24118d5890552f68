// Fixed-length value-and-derivative rows over the N points of a quadrature rule.
//
// `DualRow<N>` is the working number of the one-parameter Bernstein recurrences: a function of one
// parameter t at N points with its derivative in t, combined point by point by the forward-mode rules.
// It is a plain value (no heap); the point loops are written so that the compiler runs them on 256-bit
// vectors. Only the products the rounding rules call fused use std::fma; every other operation is
// rounded on its own, so results are the same bits whatever the vector width or the tail handling.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quandel {

template <std::size_t N>
struct DualRow {
    static_assert(N > 0);
    static constexpr std::size_t points = N;

    alignas(32) std::array<double, N> value;  // the function at the N points
    alignas(32) std::array<double, N> deriv;  // its derivative in the parameter at the same points

    // a ← a · b. The derivative is fma(b.d, a.v, a.d · b.v): the product a.d · b.v is rounded first and
    // b.d · a.v is added with one rounding. `b` must be another row: a's derivatives are rewritten
    // before b's are read.
    void mul_assign(const DualRow& b) { mul_points(value.data(), deriv.data(), b.value.data(), b.deriv.data()); }

    // a ← a / b, formed as a · (1/b): the copy b becomes its reciprocal, then multiplies a.
    void div_assign(DualRow b) {
        b.invert();
        mul_assign(b);
    }

    // x ← 1/x: v ← 1/v, then d ← −((v · v) · d) with the new v.
    void invert() {
        for (std::size_t k = 0; k < N; ++k) {
            const double r = 1.0 / value[k];
            value[k] = r;
            deriv[k] = -((r * r) * deriv[k]);
        }
    }

    // x ← xⁿ by the fixed recursion: a negative n takes the reciprocal and goes on with |n| (as an
    // unsigned value, so INT32_MIN needs no special case); n = 0 gives exactly (1, 0) at every point;
    // an even n squares and halves; an odd n ≥ 3 raises to n − 1 and multiplies by the saved x.
    // So x⁵ = (x²)² · x, x⁶ = (x²)² · x², x⁻³ = r² · r with r = 1/x.
    void powi(std::int32_t n) {
        std::uint32_t m = static_cast<std::uint32_t>(n);
        if (n < 0) {
            invert();
            m = 0u - m;
        }
        pow_unsigned(m);
    }

private:
    // The rows are distinct objects, so the point loop may run on vectors without overlap checks.
    static void mul_points(double* __restrict av, double* __restrict ad, const double* __restrict bv,
                           const double* __restrict bd) {
        for (std::size_t k = 0; k < N; ++k) {
            const double v = av[k];
            ad[k] = std::fma(bd[k], v, ad[k] * bv[k]);
            av[k] = v * bv[k];
        }
    }

    void square() {
        for (std::size_t k = 0; k < N; ++k) {
            const double v = value[k];
            deriv[k] = (v + v) * deriv[k];
            value[k] = v * v;
        }
    }

    // Depth at most 32: every odd step is followed by a squaring.
    void pow_unsigned(std::uint32_t m) {
        for (;;) {
            if (m == 0) {
                value.fill(1.0);
                deriv.fill(0.0);
                return;
            }
            if (m == 1) return;
            if (m % 2 == 0) {
                square();
                m /= 2;
                continue;
            }
            const DualRow saved = *this;
            pow_unsigned(m - 1);
            mul_assign(saved);
            return;
        }
    }
};

}  // namespace quandel
