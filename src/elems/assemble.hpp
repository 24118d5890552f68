// The global system of a model: sizing it from the numbering, and assembling the condensed element
// systems into it.
#pragma once

#include "elems/nexus.hpp"

namespace quandel {

// Builds the system for the model's free numbers: sparsity pattern from the triangles' runs, zero
// matrix and right-hand side; the solution keeps its leading entries as the next starting guess.
void set_solver(Nexus& model);

// Adds every triangle's condensed system into the matrix and the right-hand side, in parallel over
// blocks of triangles. A second call adds everything again. Fatal before anything is written when
// the system was not built for the current numbering. Any failure on the way (a group without a
// field, an id beyond its tape, no memory) zeroes the matrix and the right-hand side before it is
// rethrown, keeping the pattern and the solution: a failed call leaves no partial sum.
void assemble(Nexus& model);

}  // namespace quandel
