// The sparsity pattern of the global system, gathered from the elements' degree-of-freedom runs.
//
// Row r couples with every free number of every element that holds r, so its columns are the union
// of those elements' free runs. Consecutive rows held by the same elements (the numbers of one edge,
// say) have the same columns: such a group of rows is worked out once, as a sorted list of maximal
// runs of consecutive columns, found by merging the elements' runs rather than sorting numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/fresh_pages.hpp"
#include "lacc/pool.hpp"

namespace quandel {

// The runs of element e, for every e below the element count.
using ElemRuns = FunctionRef<const DofRuns&(std::size_t)>;

// The columns first .. first + count - 1.
struct ColRun {
    std::int32_t first;
    std::int32_t count;
};

// Row i has the columns of group group_of[i]: the run_count[g] ascending, maximal runs from
// group_runs[g], holding distinct[g] columns in all. A row no element holds is in a group without
// runs. The runs lie in col_runs, which the pattern owns. The arrays are left uninitialised until the
// passes that build them write them whole: the workers touch their pages first, side by side, rather
// than one thread zeroing them beforehand.
struct RowPattern {
    UninitVector<std::uint32_t> group_of;
    UninitVector<const ColRun*> group_runs;
    UninitVector<std::uint32_t> run_count, distinct;
    std::unique_ptr<ColRun[]> col_runs;

    std::size_t rows() const { return group_of.size(); }
    std::span<const ColRun> row(std::size_t i) const {
        const std::uint32_t g = group_of[i];
        return {group_runs[g], run_count[g]};
    }
    std::uint32_t row_distinct(std::size_t i) const { return distinct[group_of[i]]; }
};

// Gathers the rows of an n × n system from `elem_count` elements. A free number at or beyond n is the
// index failure for length n, reported for the first such number of the element.
RowPattern build_pattern(std::size_t n, std::size_t elem_count, ElemRuns runs_of);

}  // namespace quandel
