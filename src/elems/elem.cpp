/*
 * Builds unnumbered triangle records. It checks the power, stores the kind, corners and vertices,
 * and fixes the exact turn sign that set_dofs reads.
 */
#include "elems/elem.hpp"

#include "lacc/fatal.hpp"
#include "lacc/predicates.hpp"

namespace quandel {

Elem Elem::make(std::int32_t power, std::array<std::int32_t, 3> verts, std::array<double, 2> a,
                std::array<double, 2> b, std::array<double, 2> c) {
    if (power < 1 || power > 10) fatal("undefined element power!");
    Elem elem;
    elem.kind = power - 1;
    elem.x0 = a[0];
    elem.y0 = a[1];
    elem.x1 = b[0];
    elem.y1 = b[1];
    elem.x2 = c[0];
    elem.y2 = c[1];
    const double turn = orient2d({a[0], a[1]}, {b[0], b[1]}, {c[0], c[1]});
    elem.turn = static_cast<std::int8_t>((turn > 0.0) - (turn < 0.0));  // 0 for NaN too
    // Reserves room once for the nine runs a triangle holds at most.
    elem.dofs.runs.reserve(MAX_ELEM_RUNS);
    elem.verts = verts;
    return elem;
}

}  // namespace quandel
