// Value-and-derivative rows over a run-time list of sample points.
//
// A RowMat holds a function at `cols` points together with its first derivatives, one column per
// point: row 0 the values, each further row one first derivative (row-major, row stride `cols`).
// Every operation works column by column in forward mode and takes its loop bounds from the RowMat
// being changed; a second operand is read at its own stride and must have at least as many rows and
// points. Only the products called fused below are single-rounding fused multiply-adds, and a point
// left over at the end of a row of odd length is rounded twice (product, then sum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quandel {

// One input of a seeding: the coordinate at each of `cols` points (borrowed for the call), the row
// that receives the derivative 1.0 of the input by itself (0 for none) and the row count that every
// slot takes (1 for values only; 3 for values, d/dx and d/dy).
struct VarSeed {
    const double* values = nullptr;
    std::uint64_t cols = 0;
    std::uint64_t seed = 0;
    std::uint64_t rows = 1;
};

struct RowMat {
    std::uint64_t typ = 0;   // row count: 1 = values only, 1 + k = values and k derivative rows
    std::uint64_t cols = 0;  // point count, also the row stride of `data`
    std::vector<double> data;

    RowMat() = default;
    // typ × cols entries, all 0.0.
    RowMat(std::uint64_t typ, std::uint64_t cols) : typ(typ), cols(cols), data(typ * cols, 0.0) {}

    double* row(std::uint64_t r) { return data.data() + r * cols; }
    const double* row(std::uint64_t r) const { return data.data() + r * cols; }
    std::uint64_t size() const { return typ * cols; }
    // At least the rows and points of f: what an operand of an operation on f must have.
    bool covers(const RowMat& f) const { return typ >= f.typ && cols >= f.cols; }

    // Sets the shape; kept entries stay in place in `data`, new ones are 0.0.
    void reshape(std::uint64_t rows, std::uint64_t points);

    // A new RowMat of s.rows × s.cols: row 0 the input values, row s.seed all 1.0 when
    // 1 ≤ s.seed < s.rows, every other row 0.0.
    static RowMat seed_var_new(const VarSeed& s);
    // The same filling in place over this RowMat's own shape (s.rows and s.cols are not consulted);
    // s must hold at least `cols` values.
    void seed_var(const VarSeed& s);

    // f ← 1/f: values first, then d ← −((v · v) · d) with the new value.
    void inv_in_place();
    // f ← f²: d ← (v + v) · d with the old value, then v ← v · v.
    void sqr_in_place();
    // f ← fⁿ by reciprocal, squarings and products in a fixed order (see dyr.cpp). The saved powers
    // of the odd steps live in this RowMat's spare capacity, so a repeated power of the same shape
    // allocates nothing.
    void powi_in_place(std::int32_t n);
    // f ← f · g: d ← fma(g′, f, f′ · g) per derivative row, then the values.
    void mul_in_place(const RowMat& g);
    // f ← 1 − f: derivative entries change sign (0.0 becomes −0.0).
    void one_minus_in_place();
    // Values only, all three RowMats of one row: v ← fma(a, b, v).
    void add_product(const RowMat& a, const RowMat& b);
};

// Out-of-place forms over out's shape, shared by the in-place operations and the arena routines;
// out may be one of the operands.
// out ← a · b by the product rule of RowMat::mul_in_place.
void mul_rows(RowMat& out, const RowMat& a, const RowMat& b);
// out ← 1/a by the rule of RowMat::inv_in_place.
void inv_rows(RowMat& out, const RowMat& a);
// out ← c − a: v ← c − a, every derivative entry −a′.
void rev_sub_rows(RowMat& out, double c, const RowMat& a);

}  // namespace quandel
