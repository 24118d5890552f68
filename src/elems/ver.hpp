// Mesh vertices.
#pragma once

#include "elems/dofs.hpp"
#include "lacc/dym.hpp"

namespace quandel {

struct Vertex {
    double x = 0.0;
    double y = 0.0;
    DenseMat vals;  // value column: 0 x 0 until the boundary embedding or set_vals writes it
    DofRun dof;     // the displacement number: count 0 (unnumbered) or 1
};

}  // namespace quandel
