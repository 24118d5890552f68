// Plot read-outs of the distributed solution: the edges as curves of the displacement, the
// displacement sampled and triangulated on every triangle, and the flux at lattice points.
//
// Each read-out walks the edges or triangles on the worker pool and appends whole runs (one edge, one
// triangle) to lists kept behind one mutex, so a run is always contiguous and the lists stay aligned;
// the order of the runs is the order in which workers take the mutex, which is not fixed. The edge
// curves and the flux are computed while the mutex is held, so their kernels run one at a time; the
// displacement plot samples and triangulates outside it and holds it only to copy. All of them read
// only what set_vals stored (vertex value columns, edge coefficient vectors, element tables) and fail
// with the index text (length 0, index 0) before it has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "elems/elem.hpp"
#include "elems/nexus.hpp"
#include "elems/sample.hpp"
#include "lacc/dyr.hpp"
#include "lacc/fatal.hpp"
#include "lacc/pool.hpp"

namespace quandel {

// Every edge as a polyline (x, y, value): the start vertex, seg − 1 samples for an edge of kind ≥ 1,
// the end vertex, then a NaN in all three lists.
struct CurveLists {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> vs;
};

// Every triangle's own samples (corners, edge samples, lattice points) and the triples that tile it,
// as indices into the point lists.
struct DispLists {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> vs;
    std::vector<Triple> tris;
};

// The flux (fx, fy) at the lattice points (x, y) of every triangle; z and fz are 0.0.
struct FluxLists {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> z;
    std::vector<double> fx;
    std::vector<double> fy;
    std::vector<double> fz;
};

// Plot lists behind a mutex that is marked failed when an append fails while holding it.
template <class Lists>
class PlotAccumulator {
public:
    explicit PlotAccumulator(Lists lists) : lists_(std::move(lists)) {}

    // Runs fill(lists) under the mutex. A failed mark is "called `Result::unwrap()` on an `Err` value";
    // a failure of fill sets the mark, keeps that failure and propagates.
    template <class Fill>
    void append(Fill&& fill) {
        std::lock_guard lock(mutex_);
        if (failure_) fatal("called `Result::unwrap()` on an `Err` value");
        try {
            fill(lists_);
        } catch (...) {
            failure_ = std::current_exception();
            throw;
        }
    }

    // Rethrows the failure that set the mark, if any; only once no worker appends any more.
    void rethrow_mark() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    // The lists, taken by the holder of the last share: "lock still has multiple owners!" while
    // another share exists, "cannot be unlocked" when the mark is set.
    static Lists take(std::shared_ptr<PlotAccumulator> share) {
        if (share.use_count() != 1) fatal("lock still has multiple owners!");
        if (share->failure_) fatal("cannot be unlocked");
        return std::move(share->lists_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr failure_;
    Lists lists_;
};

using CurvePlot = PlotAccumulator<CurveLists>;
using DispPlot = PlotAccumulator<DispLists>;
using FluxPlot = PlotAccumulator<FluxLists>;

// Runs item(accumulator, i) for every i in [0, n) on the worker pool, each range of items holding a
// share of the accumulator, and returns the lists. When an item fails, the failure that set the mark
// is reported rather than the mark text that later appends meet.
template <class Lists, class Item>
Lists collect_plot(std::size_t n, Lists lists, Item&& item) {
    auto accumulator = std::make_shared<PlotAccumulator<Lists>>(std::move(lists));
    try {
        parallel_for(n, [&](std::size_t begin, std::size_t end) {
            const std::shared_ptr<PlotAccumulator<Lists>> share = accumulator;
            for (std::size_t i = begin; i < end; ++i) item(*share, i);
        });
    } catch (...) {
        accumulator->rethrow_mark();
        throw;
    }
    return PlotAccumulator<Lists>::take(std::move(accumulator));
}

// u_h of the element at the collapsed points (s, t): Σ c_j B_j over the Bernstein functions of degree
// p + 1 in their iteration order, c_j the stored coefficient of local number j. Every coefficient is
// read, also when there are no points.
RowMat lattice_disp(const Elem& elem, std::span<const double> s, std::span<const double> t);

// The element's flux at the collapsed points (s, t): the points and Σ c_H (vx_H, vy_H) over the flux
// basis of index p in its iteration order, accumulated from 0.0. Every coefficient is read, also
// when there are no points.
struct FluxBlock {
    MappedPoints at;
    RowMat fx;
    RowMat fy;
};
FluxBlock elem_plot_flux(const Elem& elem, std::span<const double> s, std::span<const double> t);

// One triangle's block of the displacement plot: its points in the order corners A, B, C; the
// samples of edges (A, B), (A, C), (B, C) at the parameters l; the lattice points; and the triples
// that tile it, local to the block. `bound` is the point count of a triangle whose edges all have
// kind ≥ 1. Fatal: a vertex id out of range (all three checked first), "no entry found for key" for an
// edge missing under its ordered pair, the failures of the value reads and of the triangulation.
struct DispBlock {
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> vs;
    std::vector<Triple> tris;
};
DispBlock elem_plot_disp(const Nexus& model, const Elem& elem, std::span<const double> l, const Lattice& lattice,
                         std::uint64_t bound);

// Bytes the caller adds per value and per triple of a read-out while its lists still exist: its own
// copy of the result. A triple's bytes may depend on how large its indices can be: below `points`.
struct CopyCost {
    std::uint64_t per_value = 0;
    std::uint64_t (*per_triple)(std::uint64_t points) = nullptr;  // none: triples cost nothing more
};

// The read-outs. Before building anything, each adds up every list it will build from `seg` or
// `res` (the parameter list, the lattice, the output lists, the work space of the items running at
// once, and the caller's copy), in the order it builds them, with checked arithmetic: a list beyond
// 2^61 − 1 doubles (or a triple list beyond 64 bits of bytes) is "capacity overflow", and a total
// beyond the memory the process can hold throws std::bad_alloc, at once and without touching
// memory. A size the heap cannot supply all the same throws std::bad_alloc when it is reserved.
// plot_curves draws the edges that carry a displacement: after set_dofs those numbered, which leaves
// out a key that no triangle lists and set_boundary did not; before it every edge. An edge without
// coefficients, as before set_vals, is the index failure of length 0 and index 0.
CurveLists plot_curves(const Nexus& model, std::uint64_t seg, const CopyCost& copy = {});
DispLists plot_disp(const Nexus& model, std::uint64_t seg, const CopyCost& copy = {});
FluxLists plot_flux(const Nexus& model, std::uint64_t res, const CopyCost& copy = {});

}  // namespace quandel
