#include "elems/edge.hpp"

#include "lacc/fatal.hpp"

namespace quandel {

Edge Edge::make(std::int32_t power, std::array<double, 2> start, std::array<double, 2> end) {
    if (power < 1 || power > 10) fatal("undefined edge power!");
    Edge edge;
    edge.kind = power - 1;
    edge.x0 = start[0];
    edge.y0 = start[1];
    edge.x1 = end[0];
    edge.y1 = end[1];
    return edge;
}

std::int32_t Edge::assign_disp_dofs(DofRun start, DofRun end, DofCounter& counter) {
    start_run = start;
    end_run = end;
    // An inner run of count 0 is unnumbered, so a kind-0 edge takes (next, 0) at every visit.
    if (inner_run.count != 0) return 0;
    inner_run = counter.take(kind);
    return kind;
}

}  // namespace quandel
