// The sparsity pattern of the global system, gathered from the elements' degree-of-freedom runs.
//
// Row r holds every free number that shares an element with r: each element adds its whole free set
// to each of its free rows. Duplicates stay until the rows are compressed into segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/pool.hpp"

namespace quandel {

// The runs of element e, for every e below the element count.
using ElemRuns = FunctionRef<const DofRuns&(std::size_t)>;

// The column lists of all rows in one array: row i is row_cols[row_start[i] .. row_start[i + 1]).
struct RowPattern {
    std::vector<std::size_t> row_start;
    std::unique_ptr<std::int32_t[]> row_cols;

    std::size_t rows() const { return row_start.empty() ? 0 : row_start.size() - 1; }
    std::span<std::int32_t> row(std::size_t i) const {
        return {row_cols.get() + row_start[i], row_start[i + 1] - row_start[i]};
    }
};

// Gathers the rows of an n × n system from `elem_count` elements. Each row's length is counted
// first and its slice then filled, so workers sharing a row only meet in an atomic counter. A free
// number at or beyond n is the index failure for length n.
RowPattern build_pattern_rows(std::size_t n, std::size_t elem_count, ElemRuns runs_of);

// Sorts every row ascending.
void sort_pattern_rows(RowPattern& pattern);

}  // namespace quandel
