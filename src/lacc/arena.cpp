/*
 * Records load and boundary expressions as a tape of op records and evaluates private copies of it
 * at sample points. Each recording method builds one op record and appends it, together with an
 * empty or constant slot, so the node's id is its index in both vectors. Evaluation first seeds
 * nodes 0 and 1 through seed_var, which reshapes every slot whenever the point count or row count
 * changes. It then walks the ops in id order, checking each operand id against the nodes already
 * computed.
 */
#include "lacc/arena.hpp"

#include <algorithm>

#include "lacc/fatal.hpp"

namespace quandel {

ArenaOp leaf_op() { return ArenaOp{}; }
ArenaOp binary_op(BinaryRoutine routine, std::uint64_t a, std::uint64_t b) {
    return ArenaOp{.tag = OpTag::Binary, .binary = routine, .a = a, .b = b};
}
ArenaOp unary_op(UnaryRoutine routine, std::uint64_t a) {
    return ArenaOp{.tag = OpTag::Unary, .unary = routine, .a = a, .b = 0};
}
ArenaOp const_op(ConstRoutine routine, std::uint64_t a, double cst) {
    return ArenaOp{.tag = OpTag::WithConst, .with_const = routine, .a = a, .cst = cst};
}

// The slot and op vectors grow together, so they always have the same length.
std::uint64_t Arena::push_op(const ArenaOp& op) {
    slots.emplace_back();
    ops.push_back(op);
    return ops.size() - 1;
}

std::uint64_t Arena::push_cst(double val) {
    RowMat slot(1, 1);
    slot.data[0] = val;
    slots.push_back(std::move(slot));
    ops.push_back(leaf_op());
    return ops.size() - 1;
}

namespace {

void load_input(RowMat& slot, const VarSeed& s) {
    slot.reshape(s.rows, s.cols);
    slot.seed_var(s);
}

// A slot carried over to a new shape: its first value at every point with zero derivatives
// (0.0 throughout for an empty slot).
void broadcast_first(RowMat& slot, std::uint64_t rows, std::uint64_t points) {
    // The first value is read before the reshape, which may discard it.
    double first = 0.0;
    if (slot.size() != 0) {
        QUANDEL_ASSERT(!slot.data.empty());
        first = slot.data[0];
    }
    slot.reshape(rows, points);
    if (rows == 0) return;
    std::fill_n(slot.row(0), points, first);
    // The rows after row 0 are written as one run starting at row 1, so this zeroes every
    // derivative row; with one row the count is zero.
    std::fill_n(slot.row(1), slot.size() - points, 0.0);
}

}  // namespace

void Arena::seed_var(std::uint64_t index, const VarSeed& input) {
    // A differing shape must reach every slot, not only the seeded one, because routines take
    // their bounds from the output slot and operands must cover it.
    if (input.rows != rows || input.cols != cols) {
        for (std::uint64_t j = 0; j < slots.size(); ++j) {
            if (j == index)
                load_input(slots[j], input);
            else
                broadcast_first(slots[j], input.rows, input.cols);
        }
        // Recording the shape sends a following seeding at the same shape down the short path
        // below.
        rows = input.rows;
        cols = input.cols;
        return;
    }
    check_index(node_count(), index);
    load_input(slots[index], input);
}

void Arena::eval() {
    const std::uint64_t n = node_count();
    // Operand ids are only tested here: recording accepts any id. An id past the tape is measured
    // against the node count; one inside the tape but not below node i against i, the nodes this
    // walk has computed when it reaches node i.
    std::uint64_t i = 0;
    // i is captured by reference, so the second check always measures against the node currently
    // being computed.
    auto operand = [&](std::uint64_t id, const RowMat& out) -> const RowMat& {
        check_index(n, id);
        check_index(i, id);
        const RowMat& slot = slots[id];
        // Routines read operand rows at the operand's stride but loop to the output's bounds, so
        // the operand must be at least as large.
        QUANDEL_ASSERT(slot.covers(out));
        return slot;
    };
    for (; i < n; ++i) {
        const ArenaOp& op = ops[i];
        RowMat& out = slots[i];
        switch (op.tag) {
            case OpTag::Binary: {
                // The first operand is fetched and checked before the second.
                const RowMat& a = operand(op.a, out);
                op.binary(out, a, operand(op.b, out));
                break;
            }
            case OpTag::Unary:
                op.unary(out, operand(op.a, out));
                break;
            case OpTag::WithConst:
                op.with_const(out, op.cst, operand(op.a, out));
                break;
            // Leaf slots hold the seeded inputs or recorded constants and are left as they are.
            case OpTag::Leaf:
                break;
        }
    }
}

void Arena::eval_values(std::span<const double> x, std::span<const double> y) {
    QUANDEL_ASSERT(x.size() == y.size());
    // Seeding x changes the shape when it differs, so the y call finds the shape already set and
    // refills only slot 1.
    seed_var(0, VarSeed{x.data(), x.size(), 0, 1});
    seed_var(1, VarSeed{y.data(), y.size(), 0, 1});
    eval();
}

void Arena::eval_gradients(std::span<const double> x, std::span<const double> y) {
    QUANDEL_ASSERT(x.size() == y.size());
    // Three rows differ from the one-row shape, so switching between values and gradients reshapes
    // every slot.
    seed_var(0, VarSeed{x.data(), x.size(), 1, 3});
    seed_var(1, VarSeed{y.data(), y.size(), 2, 3});
    eval();
}

// Each method appends exactly one node and returns its id.
std::uint64_t Arena::add(std::uint64_t arg0, std::uint64_t arg1) { return binary(eval_add, arg0, arg1); }
std::uint64_t Arena::sub(std::uint64_t arg0, std::uint64_t arg1) { return binary(eval_sub, arg0, arg1); }
std::uint64_t Arena::mul(std::uint64_t arg0, std::uint64_t arg1) { return binary(eval_mul, arg0, arg1); }
std::uint64_t Arena::div(std::uint64_t arg0, std::uint64_t arg1) { return binary(eval_div, arg0, arg1); }

std::uint64_t Arena::pow(std::uint64_t arg, double cst) { return with_const(eval_pow, arg, cst); }
std::uint64_t Arena::add_f64(std::uint64_t arg, double cst) { return with_const(eval_add_cst, arg, cst); }
std::uint64_t Arena::sub_f64(std::uint64_t arg, double cst) { return with_const(eval_sub_cst, arg, cst); }
std::uint64_t Arena::mul_f64(std::uint64_t arg, double cst) { return with_const(eval_scale, arg, cst); }
// A quotient is always a product with a reciprocal, formed once here.
std::uint64_t Arena::div_f64(std::uint64_t arg, double cst) { return with_const(eval_scale, arg, 1.0 / cst); }

// Addition and scaling commute, so the reversed forms reuse the forward routines; subtraction
// needs its own routine for c − a.
std::uint64_t Arena::rev_add_f64(double cst, std::uint64_t arg) { return with_const(eval_add_cst, arg, cst); }
std::uint64_t Arena::rev_sub_f64(double cst, std::uint64_t arg) { return with_const(eval_rev_sub_cst, arg, cst); }
std::uint64_t Arena::rev_mul_f64(double cst, std::uint64_t arg) { return with_const(eval_scale, arg, cst); }
// The reciprocal node stays on the tape; only the scaled node's id is returned.
std::uint64_t Arena::rev_div_f64(double cst, std::uint64_t arg) {
    const std::uint64_t reciprocal = unary(eval_inv, arg);
    return with_const(eval_scale, reciprocal, cst);
}

std::uint64_t Arena::inv(std::uint64_t arg) { return unary(eval_inv, arg); }
std::uint64_t Arena::neg(std::uint64_t arg) { return unary(eval_neg, arg); }
std::uint64_t Arena::sqrt(std::uint64_t arg) { return unary(eval_sqrt, arg); }
std::uint64_t Arena::sin(std::uint64_t arg) { return unary(eval_sin, arg); }
std::uint64_t Arena::cos(std::uint64_t arg) { return unary(eval_cos, arg); }
std::uint64_t Arena::tan(std::uint64_t arg) { return unary(eval_tan, arg); }
std::uint64_t Arena::asin(std::uint64_t arg) { return unary(eval_asin, arg); }
std::uint64_t Arena::acos(std::uint64_t arg) { return unary(eval_acos, arg); }
std::uint64_t Arena::atan(std::uint64_t arg) { return unary(eval_atan, arg); }
std::uint64_t Arena::sinh(std::uint64_t arg) { return unary(eval_sinh, arg); }
std::uint64_t Arena::cosh(std::uint64_t arg) { return unary(eval_cosh, arg); }
std::uint64_t Arena::tanh(std::uint64_t arg) { return unary(eval_tanh, arg); }
std::uint64_t Arena::asinh(std::uint64_t arg) { return unary(eval_asinh, arg); }
std::uint64_t Arena::acosh(std::uint64_t arg) { return unary(eval_acosh, arg); }
std::uint64_t Arena::atanh(std::uint64_t arg) { return unary(eval_atanh, arg); }
std::uint64_t Arena::exp(std::uint64_t arg) { return unary(eval_exp, arg); }
std::uint64_t Arena::ln(std::uint64_t arg) { return unary(eval_ln, arg); }
std::uint64_t Arena::log(std::uint64_t arg) { return unary(eval_log, arg); }

}  // namespace quandel
