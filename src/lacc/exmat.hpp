// Expression fields: a private copy of an Arena tape, the shape of the quantity it describes and the
// caller's output node ids.
//
// Forces, boundary values and exact displacements are 1 × 1; moments and exact fluxes 1 × 2. The ids
// are stored exactly as given (any length, repeats, ids beyond the tape) and tested only when read,
// after the tape was seeded and walked: output k is the slot of node nodes[k]. Consumers read the
// leading outputs they need, by position, never by the shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <vector>

#include "lacc/arena.hpp"

namespace quandel {

// A lazy walk over a field's outputs: each id is tested against the node count when its slot is
// taken, so a consumer that stops early never tests the ids behind.
class OutputRange : public std::ranges::view_interface<OutputRange> {
public:
    class iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::forward_iterator_tag;
        using value_type = RowMat;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        iterator(const Arena* arena, const std::uint64_t* id) : arena_(arena), id_(id) {}

        const RowMat& operator*() const;
        iterator& operator++() {
            ++id_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++id_;
            return old;
        }
        bool operator==(const iterator& other) const { return id_ == other.id_; }

    private:
        const Arena* arena_ = nullptr;
        const std::uint64_t* id_ = nullptr;
    };

    OutputRange() = default;
    OutputRange(const Arena* arena, const std::vector<std::uint64_t>* nodes) : arena_(arena), nodes_(nodes) {}

    iterator begin() const { return {arena_, nodes_->data()}; }
    iterator end() const { return {arena_, nodes_->data() + nodes_->size()}; }
    std::size_t size() const { return nodes_->size(); }

private:
    const Arena* arena_ = nullptr;
    const std::vector<std::uint64_t>* nodes_ = nullptr;
};

struct ExprField {
    Arena arena;
    std::uint64_t rows = 1;
    std::uint64_t cols = 1;  // 1 for a scalar field, 2 for a two-component field
    std::vector<std::uint64_t> nodes;

    // The default force (n = 1) or moment (n = 2) field: 0.0 with zero derivatives everywhere. Its
    // tape is x, y and the constant 0.0 (node 2); shape 1 × n; n outputs, all node 2.
    static ExprField zero(std::uint64_t n);

    // A deep copy: the tape by Arena::clone, the shape and the ids.
    ExprField clone() const { return *this; }

    // The outputs in list order (after the tape was seeded and walked).
    OutputRange outputs() const { return {&arena, &nodes}; }
    // Output k directly: k must be below the number of ids, then the id below the node count.
    const RowMat& output(std::uint64_t k) const;
};

}  // namespace quandel
