// The global sparse system: a block-segment matrix with its right-hand side and solution, its
// construction from the elements' numbering, the scatter of element systems into it, the matrix
// products and the three Krylov solvers.
//
// A row is stored as its maximal runs of consecutive columns ("segments"). Segment k covers the
// columns first_col(k) .. first_col(k) + len(k) - 1, whose values lie contiguously at
// values[offset(k) ...], with len(k) = offset(k + 1) - offset(k). Row i owns the segments
// |row_ptr[i]| .. |row_ptr[i + 1]| - 1. A leading sentinel (0, 0) makes row_ptr[0] = 1, so every
// row pointer is at least 1 and its negation can mark the row as locked while elements are
// scattered; a closing sentinel (0, number of values) ends the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "elems/dofs.hpp"
#include "lacc/fresh_pages.hpp"
#include "lacc/pattern.hpp"

namespace quandel {

// No default values: the segment array is allocated uninitialised and every entry written once.
struct ColSegment {
    std::int32_t first_col;
    std::int32_t offset;
};

struct EqnSystem {
    UninitVector<double> values;
    std::vector<std::int32_t> row_ptr;
    UninitVector<ColSegment> segments;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<double> rhs;
    std::vector<double> solution;
};

// ---- Construction -----------------------------------------------------------------------------

// Rebuilds the system for the free numbers 0 .. next_free - 1 of `elem_count` elements: the pattern,
// zero values, rows = cols = next_free. The right-hand side becomes next_free zeros; the solution is
// resized, keeping its leading entries as the next starting guess. A row that no element holds is the
// index failure for length 0 and index 0; more than 2^31 - 1 values or segments is "sparse system too
// large". On failure the system is unchanged.
void build_system(EqnSystem& system, std::int32_t next_free, std::size_t elem_count, ElemRuns runs_of);

// Zeroes the values and the right-hand side, keeping the pattern and the solution.
void clear_system(EqnSystem& system);

// ---- Scatter of element systems ---------------------------------------------------------------

// Refuses to assemble into a system that was not built for the current count of free numbers.
void check_system_numbering(const EqnSystem& system, std::int32_t next_free);

// Working space of one assembling task, reused for every element of its chunk.
struct ScatterScratch {
    struct Run {
        std::int32_t start, count, col0;  // a run with numbers, and its first local column
    };
    struct FreeRow {
        std::int32_t local, number;
    };
    struct FreeRun {
        std::int32_t start, count, place;  // a run with numbers, and its place among the free runs
    };
    std::vector<Run> runs;
    std::vector<FreeRun> by_column;  // the free runs by first column
    std::vector<FreeRow> free_rows;
    std::vector<std::size_t> slots;  // value index per (free row, free run)
};

// Adds one condensed element system into the matrix and right-hand side. K is ns × ns row-major and
// L has ns entries, row and column j standing for the j-th number of `runs`. For a free row r with
// local index j: rhs[r] += L[j] − Σ K[j][c]·prescribed[−d_c] over the constrained columns, and
// entry (r, d_c) += K[j][c] over the free ones; constrained rows are skipped. Every index is checked
// before the first row is locked, so a mismatched element is a fatal condition and writes nothing;
// each row's additions are made under that row's lock (the sign of its row pointer).
void scatter_element(EqnSystem& system, const DofRuns& runs, std::span<const double> K, std::span<const double> L,
                     std::span<const double> prescribed, ScatterScratch& scratch);

// ---- Matrix products --------------------------------------------------------------------------

// Row ranges holding about equal shares of the stored values, so that workers stream equal amounts
// of memory. A small system gets a single range and runs on the calling thread.
struct SpmvPlan {
    std::vector<std::size_t> row_split;
};
SpmvPlan plan_spmv(const EqnSystem& system);

// y = A·x. Each row sums its segments' dot products in segment order, so the result does not depend
// on the plan or the worker count.
void spmv(const EqnSystem& system, const SpmvPlan& plan, std::span<const double> x, std::span<double> y);
void spmv(const EqnSystem& system, std::span<const double> x, std::span<double> y);

// y = A·x in one pass over the chunks of the vector operations, each chunk also summing x·y into
// sums[0] and, for k = 2, x·x into sums[1]: the bits of spmv followed by par_dot and par_norm_sq,
// with y read back from cache. The pool is woken when the plan has more than one part; its workers
// claim the rows in blocks of the chunks, so a stalled worker holds up one block.
void spmv_sums(const EqnSystem& system, const SpmvPlan& plan, std::span<const double> x, std::span<double> y,
               std::size_t k, double* sums);

// m[i] = 1 / A[i][i] (a missing diagonal counts as 0.0).
void inv_diagonal(const EqnSystem& system, std::span<double> m);

// ---- Solvers ----------------------------------------------------------------------------------

enum class SolverKind { cg, pcg, cr };

// "cg", "pcg" or "cr", compared by length and bytes; nothing otherwise.
std::optional<SolverKind> solver_kind(std::string_view name);
// The same, where any other name is the fatal condition "undefined solver!".
SolverKind solver_named(std::string_view name);

struct SolveReport {
    bool converged = false;         // ‖b − A·x‖² < tol² (or exactly 0) for the final x
    bool interrupted = false;       // the interrupt check asked to stop; x is the last iterate
    std::size_t iterations = 0;     // steps that updated x
    double residual = 0.0;          // ‖b − A·x‖ for the final x (not measured after an interrupt)
    std::size_t refreshes = 0;      // steps that recomputed the residual as b − A·x
    std::size_t restarts = 0;       // directions restarted from a replaced residual
    std::size_t confirmations = 0;  // stop tests that fired and recomputed b − A·x, met tol or not
};

// The residual is recomputed as b − A·x every `refresh_period(n)` steps: √n rounded half away from zero.
std::size_t refresh_period(std::size_t n);

// Asked on the calling thread between steps, at most about once per few million values streamed;
// returning true stops the solve with x at the last iterate. It must not throw.
struct InterruptCheck {
    bool (*pending)(void* context) = nullptr;
    void* context = nullptr;
};

// Solves system.values · x = system.rhs from x = system.solution, in place, with at most n steps.
// A step whose scalar would be infinite or NaN (breakdown) is not taken: x keeps the last iterate
// and the report says whether the tolerance was met.
//
// Replacing the recurrence residual r by b − A·x (the periodic refresh, or a stop test whose
// confirmation fails) leaves the direction built for the old r. When the direction's mismatch with
// the new r is large, the direction restarts from r, so that a tolerance below the attainable
// accuracy ends in stagnation near the best residual instead of divergence. For cg and cr, a
// solve that never meets a large mismatch takes exactly the steps of the plain recurrences. So
// does pcg until its first failed confirmation; from then on it tests ‖r‖² instead of r·z, so its
// later confirmations (each replacing r by b − A·x) and its stop can fall on other steps.
SolveReport solve(EqnSystem& system, double tol, SolverKind kind, InterruptCheck interrupt = {});
// The same by name; any other name is the fatal condition "undefined solver!", before anything is
// read or written.
SolveReport solve(EqnSystem& system, double tol, std::string_view solver, InterruptCheck interrupt = {});

}  // namespace quandel
