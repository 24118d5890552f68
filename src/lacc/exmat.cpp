/*
 * Resolves a field's output ids to slots of its own tape, testing each id against the node count
 * only when it is read, and builds the zero field whose outputs all share one constant node.
 */
#include "lacc/exmat.hpp"

#include "lacc/fatal.hpp"

namespace quandel {

namespace {

const RowMat& slot_of(const Arena& arena, std::uint64_t id) {
    // An id past the tape ends the call here, before any slot is read.
    check_index(arena.node_count(), id);
    return arena.slots[id];
}

}  // namespace

const RowMat& OutputRange::iterator::operator*() const { return slot_of(*arena_, *id_); }

ExprField ExprField::zero(std::uint64_t n) {
    ExprField field;
    field.arena.new_var();
    field.arena.new_var();
    const std::uint64_t zero = field.arena.push_cst(0.0);
    field.rows = 1;
    field.cols = n;
    field.nodes.assign(n, zero);
    return field;
}

const RowMat& ExprField::output(std::uint64_t k) const {
    check_index(nodes.size(), k);
    return slot_of(arena, nodes[k]);
}

}  // namespace quandel
