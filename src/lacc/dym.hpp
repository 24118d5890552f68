// The small dense matrix of the element kernels, with product-subtraction and Cholesky solves.
//
// Row-major doubles with a row stride of `cols`; a column vector is an n × 1 matrix. The operations
// work in place on contiguous rows, never reshape or allocate, and take their loop bounds from the
// records as documented below; callers pass consistent shapes (checked in debug builds only).
//
// Each kernel pins its operation order, so any vector width or blocking gives the same bits:
//   dot(x, y), m terms: s[0..3] = +0.0; for k in order s[k % 4] = fma(x[k], y[k], s[k % 4]), but when m
//     is odd the last term is s[0] = s[0] + x[m−1] · y[m−1] (two roundings); result ((s0 + s1) + s2) + s3;
//   z −= e · w, m entries: z[j] = fma(−e, w[j], z[j]), but when m is odd the last entry is
//     z[j] − e · w[j] (two roundings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quandel {

struct DenseMat {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;     // also the row stride
    std::vector<double> data;  // entry (i, j) at i × cols + j

    DenseMat() = default;
    // rows × cols entries, all 0.0.
    DenseMat(std::uint64_t rows, std::uint64_t cols) : rows(rows), cols(cols), data(rows * cols, 0.0) {}

    // Sets the shape and fills every entry with 0.0, keeping the storage of a reused buffer.
    void assign_zero(std::uint64_t new_rows, std::uint64_t new_cols) {
        rows = new_rows;
        cols = new_cols;
        data.assign(new_rows * new_cols, 0.0);
    }

    double* row(std::uint64_t i) { return data.data() + i * cols; }
    const double* row(std::uint64_t i) const { return data.data() + i * cols; }
    double& operator()(std::uint64_t i, std::uint64_t j) { return data[i * cols + j]; }
    double operator()(std::uint64_t i, std::uint64_t j) const { return data[i * cols + j]; }

    // this ← this − a · b, over this->rows rows and the inner dimension a.cols; needs
    // a.rows ≥ rows and b.rows ≥ a.cols.
    //   b of one column: c[i][0] ← c[i][0] − dot(a[i], b) (one subtraction); other columns untouched.
    //   otherwise: for each row i, for k = 0 .. a.cols − 1 in order, the row update
    //   c[i] ← c[i] − a[i][k] · b[k] over the first `cols` entries (needs b.cols ≥ cols).
    void sub_mul(const DenseMat& a, const DenseMat& b);

    // In-place factorisation this = L · Lᵀ of a symmetric positive-definite matrix, row by row
    // (Cholesky–Banachiewicz), without pivoting: for j < i, L[i][j] = (A[i][j] − dot_j(L[i], L[j])) /
    // L[j][j], then L[i][i] = √(A[i][i] − dot_i(L[i], L[i])). Only the lower triangle is read or written;
    // the strict upper triangle keeps what the caller put there. A zero or negative pivot gives
    // infinities or NaNs, undetected.
    void cholesky();

    // With this the factor L: b ← (L · Lᵀ)⁻¹ · b for a single column b of `rows` entries, by dot
    // products forward and row updates backward, dividing by each diagonal entry once in each
    // direction. A diagonal position outside `data` in the forward pass is the index-out-of-range
    // fatal condition.
    void cholesky_solve(DenseMat& b) const;

    // With this the factor L: B ← (L · Lᵀ)⁻¹ · B for all B.cols columns of B's `rows` rows, by row
    // updates both ways and multiplication by the reciprocal of each diagonal entry. On one column
    // the result may differ from cholesky_solve in the last bits.
    void cholesky_solve_mat(DenseMat& b) const;
};

}  // namespace quandel
