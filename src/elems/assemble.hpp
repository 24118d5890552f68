// The global system of a model: sizing it from the numbering, and assembling the condensed element
// systems into it.
#pragma once

#include "elems/nexus.hpp"

namespace quandel {

// Builds the system for the model's free numbers: sparsity pattern from the triangles' runs, zero
// matrix and right-hand side; the solution keeps its leading entries as the next starting guess.
// The system is not assembled until assemble next succeeds.
void set_solver(Nexus& model);

// Adds every triangle's condensed system into the matrix and the right-hand side, in parallel over
// blocks of triangles. A second call adds everything again. Fatal before anything is written when
// the system was not built for the current numbering. Any failure on the way (a group without a
// field, an id beyond its tape, no memory) zeroes the matrix and the right-hand side before it is
// rethrown, keeping the pattern and the solution: a failed call leaves no partial sum, and the
// system not assembled. A successful one marks it assembled, also when there is no free number.
void assemble(Nexus& model);

// Zeroes the matrix and the right-hand side and marks the system not assembled: what set_solver
// leaves, and what every failed assemble leaves, its loop started or not.
void discard_sums(Nexus& model);

// Refuses to solve a system that no assemble has filled since set_solver or a failed assemble:
// "system not assembled: call assemble after set_solver".
void check_assembled(const Nexus& model);

}  // namespace quandel
