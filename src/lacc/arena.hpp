// The expression tape.
//
// Python code builds a load or boundary expression by appending nodes to an Arena; each append
// returns the new node's id, which later nodes name as operands. Recording only appends and never
// looks at an operand, so a bad id surfaces when a copy is evaluated. Whatever was recorded as nodes
// 0 and 1, evaluation overwrites them with x and y. A recorded tape is never evaluated: evaluation
// seeds the inputs of a private copy (clone) at a list of sample points and walks its ops in id
// order, leaving every node's values, and on request its x- and y-derivatives, in the node's slot.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "lacc/dyr.hpp"

namespace quandel {

// Evaluation routines by operand form. The output slot is written, operand slots only read; loop
// bounds come from the output slot. The walk only passes operands of lower id, so an operand is never
// the output slot.
using BinaryRoutine = void (*)(RowMat& out, const RowMat& a, const RowMat& b);
using UnaryRoutine = void (*)(RowMat& out, const RowMat& a);
using ConstRoutine = void (*)(RowMat& out, double c, const RowMat& a);  // constant before operand

enum class OpTag : std::uint8_t { Binary = 0, Unary = 1, WithConst = 2, Leaf = 3 };

// One tape entry; `tag` says which fields are present.
struct ArenaOp {
    OpTag tag = OpTag::Leaf;
    union {
        BinaryRoutine binary = nullptr;  // Binary
        UnaryRoutine unary;              // Unary
        ConstRoutine with_const;         // WithConst
    };
    std::uint64_t a = 0;  // first operand: Binary, Unary, WithConst
    union {
        std::uint64_t b = 0;  // Binary: second operand
        double cst;           // WithConst: the constant
    };
};
// Copying a tape copies its op records as plain bytes.
static_assert(std::is_trivially_copyable_v<ArenaOp>);

ArenaOp leaf_op();
ArenaOp binary_op(BinaryRoutine routine, std::uint64_t a, std::uint64_t b);
ArenaOp unary_op(UnaryRoutine routine, std::uint64_t a);
ArenaOp const_op(ConstRoutine routine, std::uint64_t a, double cst);

struct Arena {
    std::vector<RowMat> slots;  // value slot of node i at index i
    std::vector<ArenaOp> ops;   // op record of node i at index i
    std::uint64_t rows = 0;     // shape of the last seeding; 0 × 0 for a tape never seeded
    std::uint64_t cols = 0;

    std::uint64_t node_count() const { return ops.size(); }

    // Appends an empty slot and `op`; returns the new id (the node count before the call).
    std::uint64_t push_op(const ArenaOp& op);
    // Appends a 1 × 1 slot holding `val` and a Leaf op; returns the new id.
    std::uint64_t push_cst(double val);

    // A deep copy sharing nothing with this tape, shape state included.
    Arena clone() const { return *this; }

    // Loads input node `index` from `input`. A new shape (rows or points differing from the last
    // seeding) first reshapes every slot: a non-empty slot keeps its first value over row 0 with zero
    // derivatives, an empty one becomes all 0.0; an index beyond the tape then seeds nothing. With an
    // unchanged shape only slot `index` is refilled, and it must exist.
    void seed_var(std::uint64_t index, const VarSeed& input);
    // Runs every op in id order. Before each routine its operand ids are checked: an operand must be
    // an earlier node, computed in this walk, so a result never depends on what a previous walk left.
    void eval();

    // The usual evaluation: x into node 0, y into node 1 (values only, one row), then the walk.
    void eval_values(std::span<const double> x, std::span<const double> y);
    // The same with gradients: three rows, row 1 d/dx and row 2 d/dy.
    void eval_gradients(std::span<const double> x, std::span<const double> y);

    // Recording, one method per Python Arena method; each returns the id of the last node appended.
    std::uint64_t new_var() { return push_op(leaf_op()); }
    std::uint64_t new_cst(double val) { return push_cst(val); }
    std::uint64_t binary(BinaryRoutine routine, std::uint64_t arg0, std::uint64_t arg1) {
        return push_op(binary_op(routine, arg0, arg1));
    }
    std::uint64_t unary(UnaryRoutine routine, std::uint64_t arg) { return push_op(unary_op(routine, arg)); }
    std::uint64_t with_const(ConstRoutine routine, std::uint64_t arg, double cst) {
        return push_op(const_op(routine, arg, cst));
    }

    std::uint64_t add(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t sub(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t mul(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t div(std::uint64_t arg0, std::uint64_t arg1);
    std::uint64_t pow(std::uint64_t arg, double cst);
    std::uint64_t add_f64(std::uint64_t arg, double cst);
    std::uint64_t sub_f64(std::uint64_t arg, double cst);
    std::uint64_t mul_f64(std::uint64_t arg, double cst);
    std::uint64_t div_f64(std::uint64_t arg, double cst);  // stores 1.0 / cst
    std::uint64_t rev_add_f64(double cst, std::uint64_t arg);
    std::uint64_t rev_sub_f64(double cst, std::uint64_t arg);
    std::uint64_t rev_mul_f64(double cst, std::uint64_t arg);
    std::uint64_t rev_div_f64(double cst, std::uint64_t arg);  // two nodes: 1 / arg, then cst · that
    std::uint64_t inv(std::uint64_t arg);
    std::uint64_t neg(std::uint64_t arg);
    std::uint64_t sqrt(std::uint64_t arg);
    std::uint64_t sin(std::uint64_t arg);
    std::uint64_t cos(std::uint64_t arg);
    std::uint64_t tan(std::uint64_t arg);
    std::uint64_t asin(std::uint64_t arg);
    std::uint64_t acos(std::uint64_t arg);
    std::uint64_t atan(std::uint64_t arg);
    std::uint64_t sinh(std::uint64_t arg);
    std::uint64_t cosh(std::uint64_t arg);
    std::uint64_t tanh(std::uint64_t arg);
    std::uint64_t asinh(std::uint64_t arg);
    std::uint64_t acosh(std::uint64_t arg);
    std::uint64_t atanh(std::uint64_t arg);
    std::uint64_t exp(std::uint64_t arg);
    std::uint64_t ln(std::uint64_t arg);
    std::uint64_t log(std::uint64_t arg);  // base 10
};

// The evaluation routines (arena_ops.cpp). For a point, a and b are operand values, a′ and b′ the
// entries of the derivative row being computed, c the constant, v the output value.
void eval_add(RowMat& out, const RowMat& a, const RowMat& b);  // a + b, flat
void eval_sub(RowMat& out, const RowMat& a, const RowMat& b);  // a − b, flat
void eval_mul(RowMat& out, const RowMat& a, const RowMat& b);  // a · b, d = fma(b′, a, a′ · b)
void eval_div(RowMat& out, const RowMat& a, const RowMat& b);  // (1 / b) · a
void eval_inv(RowMat& out, const RowMat& a);                   // 1 / a
void eval_neg(RowMat& out, const RowMat& a);                   // −a, flat sign flip
void eval_sqrt(RowMat& out, const RowMat& a);
void eval_sin(RowMat& out, const RowMat& a);
void eval_cos(RowMat& out, const RowMat& a);
void eval_tan(RowMat& out, const RowMat& a);
void eval_asin(RowMat& out, const RowMat& a);
void eval_acos(RowMat& out, const RowMat& a);
void eval_atan(RowMat& out, const RowMat& a);
void eval_sinh(RowMat& out, const RowMat& a);
void eval_cosh(RowMat& out, const RowMat& a);
void eval_tanh(RowMat& out, const RowMat& a);
void eval_asinh(RowMat& out, const RowMat& a);
void eval_acosh(RowMat& out, const RowMat& a);
void eval_atanh(RowMat& out, const RowMat& a);
void eval_exp(RowMat& out, const RowMat& a);
void eval_ln(RowMat& out, const RowMat& a);
void eval_log(RowMat& out, const RowMat& a);                      // log10
void eval_add_cst(RowMat& out, double c, const RowMat& a);        // c + a
void eval_sub_cst(RowMat& out, double c, const RowMat& a);        // a − c
void eval_rev_sub_cst(RowMat& out, double c, const RowMat& a);    // c − a
void eval_scale(RowMat& out, double c, const RowMat& a);          // c · a, flat
void eval_pow(RowMat& out, double c, const RowMat& a);            // a to the integer nearest c

// The integer exponent of eval_pow: c rounded to nearest with halves away from zero, saturated to
// the 32-bit range; NaN gives 0.
std::int32_t pow_exponent(double c);

}  // namespace quandel
