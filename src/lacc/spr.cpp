#include "lacc/spr.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "lacc/fatal.hpp"
#include "lacc/misc.hpp"

namespace quandel {

namespace {

constexpr std::size_t max_index = std::numeric_limits<std::int32_t>::max();

// The first segment of row i and one past its last; a row pointer may be negated by a row lock.
std::size_t seg_begin(const EqnSystem& s, std::size_t i) { return std::size_t(std::abs(s.row_ptr[i])); }
std::size_t seg_end(const EqnSystem& s, std::size_t i) { return std::size_t(std::abs(s.row_ptr[i + 1])); }
std::size_t seg_len(const EqnSystem& s, std::size_t k) {
    return std::size_t(std::uint32_t(s.segments[k + 1].offset - s.segments[k].offset));
}

// The last segment in [begin, end) whose first column is at or before `col`; `begin` when none is.
std::size_t segment_at(const EqnSystem& s, std::size_t begin, std::size_t end, std::int64_t col) {
    std::size_t k = begin;
    while (k + 1 < end && s.segments[k + 1].first_col <= col) ++k;
    return k;
}

// Whether segment k holds the columns col .. col + count - 1.
bool segment_covers(const EqnSystem& s, std::size_t k, std::int64_t col, std::int64_t count) {
    const std::int64_t first = s.segments[k].first_col;
    return first <= col && col + count <= first + std::int64_t(seg_len(s, k));
}

// Runs body(begin, end) over [0, n): on the calling thread when `serial`, else split by the pool.
template <class Body>
void over_rows(std::size_t n, bool serial, Body&& body) {
    if (serial) {
        body(std::size_t{0}, n);
        return;
    }
    parallel_for(n, body);
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------------

namespace {

struct PatternCounts {
    std::uint64_t segments = 0, values = 0;
    bool empty_row = false;
    PatternCounts operator+(PatternCounts o) const {
        return {segments + o.segments, values + o.values, empty_row || o.empty_row};
    }
};

// Where the row pointers and segments of a compressed pattern are written, and the values and
// right-hand side that the same pass zeroes, each row's with the row (null: left alone).
struct SegmentTarget {
    std::int32_t* row_ptr = nullptr;
    ColSegment* segments = nullptr;
    double* values = nullptr;
    double* rhs = nullptr;
};

// Reports the first bad row: one that no element holds (the index failure for length 0), or the one
// at which the segments or values pass 2^31 - 1. Called only when some row is bad.
[[noreturn]] void refuse_rows(const RowPattern& pattern) {
    std::uint64_t segments = 1, values = 0;  // the leading sentinel is segment 0
    for (std::size_t i = 0; i < pattern.rows(); ++i) {
        const std::size_t runs = pattern.row(i).size();
        if (runs == 0) check_index(0, std::uint64_t{0});
        segments += runs;
        values += pattern.row_distinct(i);
        if (segments > max_index || values > max_index) fatal("sparse system too large");
    }
    QUANDEL_ASSERT(!"a bad row");
}

// Turns the rows' column runs into segments, one per run. Every row is checked before anything is
// written; then prepare(segment count, value count) runs once on the calling thread and says where to
// write. It may allocate, or pick arrays of the right length to overwrite, knowing that nothing fails
// after it.
void compress_pattern(const RowPattern& pattern, FunctionRef<SegmentTarget(std::size_t, std::size_t)> prepare) {
    const std::size_t n = pattern.rows();
    SegmentTarget out{};
    const PatternCounts all = parallel_scan<PatternCounts>(
        n,
        [&](std::size_t begin, std::size_t end) {
            PatternCounts c;
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t g = pattern.group_of[i];
                c.segments += pattern.run_count[g];
                c.values += pattern.distinct[g];
                c.empty_row = c.empty_row || pattern.run_count[g] == 0;
            }
            return c;
        },
        [&](PatternCounts all) {
            if (all.empty_row || 1 + all.segments > max_index || all.values > max_index) refuse_rows(pattern);
            out = prepare(all.segments + 2, all.values);
        },
        [&](std::size_t begin, std::size_t end, PatternCounts at) {
            std::uint64_t k = 1 + at.segments, slot = at.values;
            for (std::size_t i = begin; i < end; ++i) {
                out.row_ptr[i] = std::int32_t(k);
                for (const ColRun run : pattern.row(i)) {
                    out.segments[k++] = {run.first, std::int32_t(slot)};
                    slot += std::uint64_t(run.count);
                }
            }
            // The range's rows hold the values at.values .. slot, in row order.
            if (out.values != nullptr) std::fill(out.values + at.values, out.values + slot, 0.0);
            if (out.rhs != nullptr) std::fill(out.rhs + begin, out.rhs + end, 0.0);
        });
    out.row_ptr[n] = std::int32_t(1 + all.segments);
    out.segments[0] = {0, 0};
    out.segments[1 + all.segments] = {0, std::int32_t(all.values)};
}

// Zeroes a and b in one pass of the pool, as the two halves of one vector.
void zero_on_pool(std::span<double> a, std::span<double> b) {
    const std::size_t na = a.size();
    par_chunks(na + b.size(), [&](std::size_t begin, std::size_t end) {
        if (begin < na) std::fill(a.data() + begin, a.data() + std::min(end, na), 0.0);
        if (end > na) std::fill(b.data() + (std::max(begin, na) - na), b.data() + (end - na), 0.0);
    });
}

}  // namespace

void build_system(EqnSystem& system, std::int32_t next_free, std::size_t elem_count, ElemRuns runs_of) {
    QUANDEL_ASSERT(next_free >= 0);
    const std::size_t n = std::size_t(next_free);
    // The system is not touched until every row has been checked and every new array allocated, so a
    // failure leaves it as it was. Arrays that keep their length are overwritten in place: a rebuild
    // for new loads takes no fresh pages and hands none back. A solution of n entries is kept whole.
    decltype(system.values) values;
    decltype(system.row_ptr) row_ptr;
    decltype(system.segments) segments;
    std::vector<double> rhs, solution;
    bool new_values = false, new_row_ptr = false, new_segments = false, mapped_values = false;
    const bool same_rows = system.rhs.size() == n && system.solution.size() == n;
    {
        const RowPattern pattern = build_pattern(n, elem_count, runs_of);
        compress_pattern(pattern, [&](std::size_t segment_count, std::size_t value_count) {
            new_values = system.values.size() != value_count;
            new_row_ptr = system.row_ptr.size() != n + 1;
            new_segments = system.segments.size() != segment_count;
            mapped_values = new_values && gets_fresh_pages(value_count * sizeof(double));
            if (new_values) values.resize(value_count);
            if (new_row_ptr) row_ptr.resize(n + 1);
            if (new_segments) segments.resize(segment_count);
            if (!same_rows) {
                rhs.assign(n, 0.0);
                solution.assign(n, 0.0);
                std::copy_n(system.solution.begin(), std::min(n, system.solution.size()), solution.begin());
            }
            // Values already in memory are zeroed row by row in the compressing pass; freshly mapped
            // ones read as zero and are only faulted in below, once the pattern is gone.
            return SegmentTarget{(new_row_ptr ? row_ptr : system.row_ptr).data(),
                                 (new_segments ? segments : system.segments).data(),
                                 mapped_values ? nullptr : (new_values ? values : system.values).data(),
                                 same_rows ? system.rhs.data() : nullptr};
        });
    }

    if (mapped_values) {
        // One write per page faults them in, spread over the workers; a scatter that read an
        // untouched page first would fault twice.
        constexpr std::size_t per_page = 4096 / sizeof(double);
        par_chunks(values.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = (begin + per_page - 1) / per_page * per_page; i < end; i += per_page) values[i] = 0.0;
        });
    }
    if (new_values) system.values = std::move(values);
    if (new_row_ptr) system.row_ptr = std::move(row_ptr);
    if (new_segments) system.segments = std::move(segments);
    system.rows = system.cols = n;
    if (!same_rows) {
        system.rhs = std::move(rhs);
        system.solution = std::move(solution);
    }
}

void clear_system(EqnSystem& system) { zero_on_pool(system.values, system.rhs); }

// ---- Scatter of element systems ---------------------------------------------------------------

namespace {

constexpr const char* stale_system_text = "system does not match the numbering: call set_solver after set_dofs";

// The row lock: the row pointer P of a locked row is stored as −P. Row pointers are at least 1, so
// the two never coincide. A waiting thread pauses, and yields once the wait grows long.
std::int32_t lock_row(std::vector<std::int32_t>& row_ptr, std::size_t row) {
    std::atomic_ref<std::int32_t> entry(row_ptr[row]);
    const std::int32_t p = std::abs(entry.load(std::memory_order_relaxed));
    unsigned spins = 0;
    for (;;) {
        std::int32_t expected = p;
        if (entry.compare_exchange_weak(expected, -p, std::memory_order_seq_cst, std::memory_order_relaxed)) return p;
        while (entry.load(std::memory_order_relaxed) == -p) {
            if (++spins < 1024) {
                _mm_pause();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

void unlock_row(std::vector<std::int32_t>& row_ptr, std::size_t row, std::int32_t p) {
    std::atomic_ref<std::int32_t>(row_ptr[row]).store(p, std::memory_order_release);
}

// Reads row pointers that other workers may be negating at this moment.
std::size_t shared_seg(std::vector<std::int32_t>& row_ptr, std::size_t i) {
    return std::size_t(std::abs(std::atomic_ref<std::int32_t>(row_ptr[i]).load(std::memory_order_relaxed)));
}

}  // namespace

void check_system_numbering(const EqnSystem& system, std::int32_t next_free) {
    if (next_free < 0 || system.rows != std::uint64_t(next_free)) fatal(stale_system_text);
}

void scatter_element(EqnSystem& system, const DofRuns& runs, std::span<const double> K, std::span<const double> L,
                     std::span<const double> prescribed, ScatterScratch& scratch) {
    const std::size_t ns = L.size();
    QUANDEL_ASSERT(K.size() == ns * ns);

    // Everything that can fail comes first: the numbers against ns, the system and `prescribed`,
    // and every free run against the segments of every free row.
    scratch.runs.clear();
    scratch.free_rows.clear();
    std::int64_t col0 = 0;
    for (const DofRun& run : runs.runs) {
        if (run.count <= 0) continue;
        if (col0 + run.count > std::int64_t(ns)) fatal("element runs do not match its power");
        if (run.start >= 0) {
            if (std::uint64_t(run.start) + std::uint64_t(run.count) > system.rows) fatal(stale_system_text);
            for (std::int32_t t = 0; t < run.count; ++t)
                scratch.free_rows.push_back({std::int32_t(col0 + t), run.start + t});
        } else {
            check_index(prescribed.size(), std::uint64_t(-std::int64_t(run.start) + run.count - 1));
        }
        scratch.runs.push_back({run.start, run.count, std::int32_t(col0)});
        col0 += run.count;
    }
    if (col0 != std::int64_t(ns)) fatal("element runs do not match its power");
    if (scratch.free_rows.empty()) return;
    QUANDEL_ASSERT(system.row_ptr.size() == system.rows + 1 && system.rhs.size() == system.rows);

    // The free runs by first column, each with its place among the free runs in element order, so
    // that one walk along a row's segments finds them all.
    scratch.by_column.clear();
    for (const ScatterScratch::Run& run : scratch.runs)
        if (run.start >= 0) scratch.by_column.push_back({run.start, run.count, std::int32_t(scratch.by_column.size())});
    std::sort(scratch.by_column.begin(), scratch.by_column.end(),
              [](const ScatterScratch::FreeRun& a, const ScatterScratch::FreeRun& b) { return a.start < b.start; });
    const std::size_t free_runs = scratch.by_column.size();
    scratch.slots.resize(scratch.free_rows.size() * free_runs);
    std::size_t* row_slots = scratch.slots.data();
    for (const ScatterScratch::FreeRow& free : scratch.free_rows) {
        const std::size_t row = std::size_t(free.number);
        const std::size_t begin = shared_seg(system.row_ptr, row), end = shared_seg(system.row_ptr, row + 1);
        if (begin >= end) fatal(stale_system_text);
        std::size_t k = begin;
        for (const ScatterScratch::FreeRun& run : scratch.by_column) {
            // A free run lies in one segment of each of its rows, unless the pattern is stale.
            while (k + 1 < end && system.segments[k + 1].first_col <= run.start) ++k;
            if (!segment_covers(system, k, run.start, run.count)) fatal(stale_system_text);
            const ColSegment seg = system.segments[k];
            row_slots[run.place] = std::size_t(seg.offset) + std::size_t(run.start - seg.first_col);
        }
        row_slots += free_runs;
    }

    // The additions: nothing below can fail, so every lock is released.
    const std::size_t* slot = scratch.slots.data();
    for (const ScatterScratch::FreeRow& free : scratch.free_rows) {
        const std::size_t row = std::size_t(free.number);
        const double* k_row = K.data() + std::size_t(free.local) * ns;
        const std::int32_t p = lock_row(system.row_ptr, row);
        double& rhs = system.rhs[row];
        rhs += L[std::size_t(free.local)];
        for (const ScatterScratch::Run& run : scratch.runs) {
            const double* k_run = k_row + run.col0;
            if (run.start < 0) {
                rhs -= vec_dot(k_run, prescribed.data() - std::int64_t(run.start), std::size_t(run.count));
            } else {
                double* v = system.values.data() + *slot++;
                for (std::int32_t t = 0; t < run.count; ++t) v[t] += k_run[t];
            }
        }
        unlock_row(system.row_ptr, row, p);
    }
}

// ---- Matrix products --------------------------------------------------------------------------

namespace {

// Products that stream less than this (in units of 8 bytes, as `plan_spmv` counts) run on the
// calling thread: waking the pool would cost more than the work.
constexpr std::size_t serial_spmv_work = std::size_t{1} << 17;

double row_dot(const EqnSystem& s, std::size_t i, const double* x) {
    const ColSegment* seg = s.segments.data();
    const double* values = s.values.data();
    double sum = 0.0;
    for (std::size_t k = seg_begin(s, i), end = seg_end(s, i); k < end; ++k) {
        const std::uint32_t offset = std::uint32_t(seg[k].offset);
        sum += vec_dot(values + offset, x + std::uint32_t(seg[k].first_col), seg_len(s, k));
    }
    return sum;
}

}  // namespace

SpmvPlan plan_spmv(const EqnSystem& system) {
    const std::size_t n = system.row_ptr.empty() ? 0 : system.row_ptr.size() - 1;
    SpmvPlan plan;
    plan.row_split = {0};
    if (n == 0) return plan;
    // Work before row i, in units of 8 bytes streamed: the values and segments of the rows before
    // it, and about one unit per row for x, y and the row pointer.
    auto work = [&](std::size_t i) {
        const std::size_t k = seg_begin(system, i);
        return std::size_t(std::uint32_t(system.segments[k].offset)) + k + i;
    };
    const std::size_t total = work(n);
    const std::size_t parts = total < serial_spmv_work ? 1 : std::min(n, 4 * num_workers());
    plan.row_split.resize(parts + 1, n);
    std::size_t row = 0;
    for (std::size_t part = 1; part < parts; ++part) {
        const std::size_t target = total / parts * part + total % parts * part / parts;
        // The first row whose preceding work reaches the target.
        std::size_t lo = row, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (work(mid) < target) lo = mid + 1; else hi = mid;
        }
        plan.row_split[part] = row = lo;
    }
    return plan;
}

void spmv(const EqnSystem& system, const SpmvPlan& plan, std::span<const double> x, std::span<double> y) {
    QUANDEL_ASSERT(x.size() == system.cols && y.size() == system.rows && plan.row_split.back() == y.size());
    auto part = [&](std::size_t p) {
        for (std::size_t i = plan.row_split[p], end = plan.row_split[p + 1]; i < end; ++i)
            y[i] = row_dot(system, i, x.data());
    };
    const std::size_t parts = plan.row_split.size() - 1;
    if (parts == 1) {
        part(0);
        return;
    }
    run_tasks(parts, part);
}

void spmv(const EqnSystem& system, std::span<const double> x, std::span<double> y) {
    spmv(system, plan_spmv(system), x, y);
}

void spmv_sums(const EqnSystem& system, const SpmvPlan& plan, std::span<const double> x, std::span<double> y,
               std::size_t k, double* sums) {
    QUANDEL_ASSERT(x.size() == system.cols && y.size() == system.rows && x.size() == y.size() &&
                   plan.row_split.back() == y.size() && k >= 1 && k <= 2);
    // The chunks of the vector operations, so that the sums have their bits, in blocks that the
    // workers claim one by one; the pool is woken when the product is worth it, as the plan says.
    block_chunk_sums(
        y.size(), k, plan.row_split.size() == 2,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) y[row] = row_dot(system, row, x.data());
        },
        [&](std::size_t begin, std::size_t end, DotSum* partial) {
            partial[0].add(x.data() + begin, y.data() + begin, end - begin);
            if (k == 2) partial[1].add(x.data() + begin, x.data() + begin, end - begin);
        },
        sums);
}

void inv_diagonal(const EqnSystem& system, std::span<double> m) {
    QUANDEL_ASSERT(m.size() == system.rows && (m.empty() || system.row_ptr.size() == m.size() + 1));
    over_rows(m.size(), m.size() < serial_vec_len, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t begin = seg_begin(system, i), end = seg_end(system, i);
            const std::size_t k = segment_at(system, begin, end, std::int64_t(i));
            double diagonal = 0.0;
            if (begin < end && segment_covers(system, k, std::int64_t(i), 1)) {
                const ColSegment seg = system.segments[k];
                diagonal = system.values[std::size_t(seg.offset) + (i - std::size_t(seg.first_col))];
            }
            m[i] = 1.0 / diagonal;
        }
    });
}

// ---- Solvers ----------------------------------------------------------------------------------

std::optional<SolverKind> solver_kind(std::string_view name) {
    if (name == "cg") return SolverKind::cg;
    if (name == "pcg") return SolverKind::pcg;
    if (name == "cr") return SolverKind::cr;
    return std::nullopt;
}

std::size_t refresh_period(std::size_t n) {
    // The largest double below 1/2: adding 1/2 itself would round x.4999... up to the next integer.
    return std::size_t(std::trunc(std::sqrt(double(n)) + 0.49999999999999994));
}

namespace {

using Vec = std::vector<double>;

// Values streamed between two interrupt checks: a few milliseconds of work, so a check costs
// nothing next to the steps and a pending interrupt is noticed promptly.
constexpr std::size_t interrupt_work = std::size_t(1) << 22;

// What a stop test did to r: nothing, replaced it by b − A·x without meeting tol, or met tol.
enum class Stop { go_on, replaced, confirmed };

// Whether a direction's product with a replaced residual is off its recurrence value rho by more
// than a tenth of rho. The mismatch is carried unchanged by later steps, and once it exceeds −rho/2
// every step increases the error; a NaN counts as a mismatch.
bool mismatched(double delta, double rho) { return !(std::abs(delta) <= 0.1 * std::abs(rho)); }

// What the three solvers share: products with A, the stop test, the residual refresh, the
// interrupt check and the report.
class Krylov {
public:
    Krylov(EqnSystem& system, double tol, InterruptCheck interrupt)
        : system_(system), plan_(plan_spmv(system)), b_(system.rhs), x_(system.solution), eps_(tol * tol),
          period_(refresh_period(b_.size())), interrupt_(interrupt),
          step_work_(system.values.size() + 4 * b_.size() + 1) {}

    std::size_t n() const { return b_.size(); }
    std::span<double> x() const { return x_; }
    void apply(std::span<const double> v, std::span<double> out) const { spmv(system_, plan_, v, out); }
    // out = A·v, returning v·out.
    double apply_dot(std::span<const double> v, std::span<double> out) const {
        double vw;
        spmv_sums(system_, plan_, v, out, 1, &vw);
        return vw;
    }
    // out = A·v, with sums[0] = v·out and sums[1] = v·v.
    void apply_dot_norm(std::span<const double> v, std::span<double> out, double* sums) const {
        spmv_sums(system_, plan_, v, out, 2, sums);
    }

    // r = b − A·x, leaving A·x in `scratch`.
    void true_residual(std::span<double> r, std::span<double> scratch) const {
        apply(x_, scratch);
        par_copy(r, b_);
        par_sub(r, scratch);
    }

    // Before each step: whether the interrupt check, asked once per `interrupt_work` values, wants
    // the solve to stop.
    bool interrupted() {
        if (interrupt_.pending == nullptr) return false;
        work_ += step_work_;
        if (work_ < interrupt_work) return false;
        work_ = 0;
        report_.interrupted = interrupt_.pending(interrupt_.context);
        return report_.interrupted;
    }

    // The stop test: a small test value is confirmed on the true residual, which replaces r; the
    // solver's scalars and directions are left for the solver to check against the new r.
    Stop stop_test(double test_value, std::span<double> r, std::span<double> scratch) {
        if (!small(test_value)) return Stop::go_on;
        true_residual(r, scratch);
        ++report_.confirmations;
        const double rr = par_norm_sq(r);
        if (!small(rr)) return Stop::replaced;
        report_.converged = true;
        report_.residual = std::sqrt(rr);
        return Stop::confirmed;
    }

    // After step i moved x by alpha·(direction): r −= alpha·v, or r = b − A·x on every period-th
    // step, which keeps the recurrence from drifting away from the true residual.
    void update_residual(std::size_t i, std::span<double> r, double alpha, std::span<const double> v,
                         std::span<double> scratch) {
        report_.iterations = i + 1;
        if (i % period_ != 0) {
            par_sub_scaled(r, alpha, v);
            return;
        }
        true_residual(r, scratch);
        ++report_.refreshes;
    }

    // Whether step i recomputes r as b − A·x rather than updating it.
    bool refreshes(std::size_t i) const { return i % period_ == 0; }
    // Step i, which does not refresh, updated r inside a fused pass.
    void updated_in_pass(std::size_t i) { report_.iterations = i + 1; }

    void restarted() { ++report_.restarts; }

    // The report; a solve that ended without a confirmed stop test measures its final residual,
    // unless it was interrupted, which leaves as soon as it can.
    SolveReport finish(std::span<double> r, std::span<double> scratch) {
        if (!report_.converged && !report_.interrupted) {
            true_residual(r, scratch);
            const double rr = par_norm_sq(r);
            report_.converged = small(rr);
            report_.residual = std::sqrt(rr);
        }
        return report_;
    }

private:
    // Below tol²; an exact zero counts too, so that tol = 0 stops on an exact solution instead of
    // dividing 0 by 0.
    bool small(double value) const { return value < eps_ || value == 0.0; }

    const EqnSystem& system_;
    SpmvPlan plan_;
    std::span<const double> b_;
    std::span<double> x_;
    double eps_;
    std::size_t period_;
    InterruptCheck interrupt_;
    std::size_t step_work_, work_ = 0;
    SolveReport report_;
};

// A step scalar that is infinite or NaN comes from a zero denominator or from non-finite data:
// taking the step would only spoil x.
bool breakdown(double scalar) { return !std::isfinite(scalar); }

// Conjugate gradients, plain or preconditioned by the inverse diagonal m, with z = m ⊙ r or z = r
// (r·r gives the bits of ‖r‖², the same kernel). Invariant: p·r = rho = r·z.
template <bool jacobi>
SolveReport solve_cg(EqnSystem& system, double tol, InterruptCheck interrupt) {
    Krylov k(system, tol, interrupt);
    const std::size_t n = k.n();
    // q holds A·p, serves as the scratch for A·x and, preconditioned, holds z.
    Vec r(n), p(n), q(n), m(jacobi ? n : 0);
    k.true_residual(r, q);
    if constexpr (jacobi) inv_diagonal(system, m);
    // p = z; returns rho = r·z.
    auto restart = [&] {
        if constexpr (jacobi) par_mul(p, r, m);
        else par_copy(p, r);
        return par_dot(r, p);
    };
    double rho = restart();
    // The test value is rho, for "pcg" until a confirmation fails: r·z can lie far below ‖r‖², and
    // the test would then fire, and replace r, on every step. From then on it is ‖r‖².
    bool test_norm = false;
    // ‖r‖² of the current r, when the last pass summed it.
    double rr = 0.0;
    bool rr_known = false;
    const std::span<double> x = k.x(), z = jacobi ? std::span<double>(q) : std::span<double>(r);
    for (std::size_t i = 0; i < n; ++i) {
        if (k.interrupted()) break;
        const double test = !(jacobi && test_norm) ? rho : rr_known ? rr : par_norm_sq(r);
        const Stop stop = k.stop_test(test, r, q);
        if (stop == Stop::confirmed) break;
        if (stop == Stop::replaced) {
            test_norm = true;
            if (mismatched(par_dot(p, r) - rho, rho)) {
                rho = restart();
                k.restarted();
            }
        }
        const double alpha = rho / k.apply_dot(p, q);
        if (breakdown(alpha)) break;
        const bool refreshed = k.refreshes(i);
        double rho_next, drift = 0.0;
        rr_known = false;
        if (!refreshed) {
            // x += alpha·p, r −= alpha·q, z = m ⊙ r over q, then r·z (and ‖r‖² for the next
            // test): one pass, each kernel as its own operation would run it.
            const std::size_t sums_wanted = jacobi && test_norm ? 2 : 1;
            double sums[2] = {0.0, 0.0};
            block_chunk_sums(
                n, sums_wanted, n < serial_vec_len,
                [&](std::size_t begin, std::size_t end) {
                    for_each_piece(begin, end, [&](std::size_t j, std::size_t len) {
                        apply_add_scaled(x.data() + j, alpha, p.data() + j, len);
                        apply_sub_scaled(r.data() + j, alpha, q.data() + j, len);
                        if constexpr (jacobi) vec_mul(q.data() + j, m.data() + j, r.data() + j, len);
                    });
                },
                [&](std::size_t begin, std::size_t end, DotSum* partial) {
                    partial[0].add(r.data() + begin, z.data() + begin, end - begin);
                    if (sums_wanted == 2) partial[1].add(r.data() + begin, r.data() + begin, end - begin);
                },
                sums);
            k.updated_in_pass(i);
            rho_next = sums[0];
            rr = sums[1];
            rr_known = sums_wanted == 2;
        } else {
            par_add_scaled(x, alpha, p);
            k.update_residual(i, r, alpha, q, q);
            // The old direction against the recomputed r: zero (up to the carried mismatch) for
            // the recurrence's r.
            drift = par_dot(p, r);
            if constexpr (jacobi) par_mul(q, m, r);
            rho_next = par_dot(r, z);
        }
        double beta = rho_next / rho;
        if (breakdown(beta)) break;
        // The new direction's mismatch p·r − rho_next is beta·drift; a large one restarts p at z.
        if (refreshed && mismatched(beta * drift, rho_next)) {
            beta = 0.0;
            k.restarted();
        }
        par_scale_add(p, beta, z);
        rho = rho_next;
    }
    return k.finish(r, q);
}

// Conjugate residuals: c = A·r, and d = A·p kept by recurrence instead of a second product.
// Invariant: d·r = rho = r·c.
SolveReport solve_cr(EqnSystem& system, double tol, InterruptCheck interrupt) {
    Krylov k(system, tol, interrupt);
    const std::size_t n = k.n();
    Vec r(n), p(n), c(n), d(n);
    k.true_residual(r, c);
    auto restart = [&] {
        par_copy(p, r);
        k.apply(r, c);
        par_copy(d, c);
    };
    restart();
    // Sums the last passes left over the current vectors: r·c and ‖r‖² (both or neither), ‖d‖².
    double rc = 0.0, rr = 0.0, dd = 0.0;
    bool rc_rr_known = false, dd_known = false;
    const std::span<double> x = k.x();
    for (std::size_t i = 0; i < n; ++i) {
        if (k.interrupted()) break;
        double rho = rc_rr_known ? rc : par_dot(r, c);
        const Stop stop = k.stop_test(rc_rr_known ? rr : par_norm_sq(r), r, c);
        if (stop == Stop::confirmed) break;
        if (stop == Stop::replaced && mismatched(par_dot(d, r) - rho, rho)) {
            restart();
            rho = par_dot(r, c);
            dd_known = false;
            k.restarted();
        }
        const double alpha = rho / (dd_known ? dd : par_norm_sq(d));
        if (breakdown(alpha)) break;
        const bool refreshed = k.refreshes(i);
        double drift = 0.0;
        if (!refreshed) {
            // x += alpha·p and r −= alpha·d in one pass.
            par_chunks(n, [&](std::size_t begin, std::size_t end) {
                for_each_piece(begin, end, [&](std::size_t j, std::size_t len) {
                    apply_add_scaled(x.data() + j, alpha, p.data() + j, len);
                    apply_sub_scaled(r.data() + j, alpha, d.data() + j, len);
                });
            });
            k.updated_in_pass(i);
        } else {
            par_add_scaled(x, alpha, p);
            k.update_residual(i, r, alpha, d, c);
            drift = par_dot(d, r);
        }
        // c = A·r with r·c, which is also the next step's rho, and ‖r‖² for the next test.
        double sums[2];
        k.apply_dot_norm(r, c, sums);
        const double rho_next = sums[0];
        rc = sums[0];
        rr = sums[1];
        rc_rr_known = true;
        double beta = (1.0 / rho) * rho_next;
        if (breakdown(beta)) break;
        if (refreshed && mismatched(beta * drift, rho_next)) {
            beta = 0.0;
            k.restarted();
        }
        // p = beta·p + r and d = beta·d + c, with ‖d‖² for the next step, in one pass.
        block_chunk_sums(
            n, 1, n < serial_vec_len,
            [&](std::size_t begin, std::size_t end) {
                for_each_piece(begin, end, [&](std::size_t j, std::size_t len) {
                    apply_scale_add(p.data() + j, beta, r.data() + j, len);
                    apply_scale_add(d.data() + j, beta, c.data() + j, len);
                });
            },
            [&](std::size_t begin, std::size_t end, DotSum* partial) {
                partial[0].add(d.data() + begin, d.data() + begin, end - begin);
            },
            &dd);
        dd_known = true;
    }
    return k.finish(r, c);
}

}  // namespace

SolveReport solve(EqnSystem& system, double tol, SolverKind kind, InterruptCheck interrupt) {
    const std::size_t n = system.rhs.size();
    QUANDEL_ASSERT(system.solution.size() == n && system.rows == n && system.cols == n &&
                   (n == 0 || system.row_ptr.size() == n + 1));
    if (n == 0) return {.converged = true};
    switch (kind) {
        case SolverKind::cg: return solve_cg<false>(system, tol, interrupt);
        case SolverKind::pcg: return solve_cg<true>(system, tol, interrupt);
        case SolverKind::cr: return solve_cr(system, tol, interrupt);
    }
    return {};
}

SolverKind solver_named(std::string_view name) {
    const std::optional<SolverKind> kind = solver_kind(name);
    if (!kind) fatal("undefined solver!");
    return *kind;
}

SolveReport solve(EqnSystem& system, double tol, std::string_view solver, InterruptCheck interrupt) {
    return solve(system, tol, solver_named(solver), interrupt);
}

}  // namespace quandel
