// Error norms and energy of the distributed solution.
//
// Both read only what set_vals stored in the triangles: the coefficient of the basis function with
// local number l is skel_vals row l (l ≥ 0) or inner_vals row −l − 1 (l < 0). Every position is tested
// against the stored data before it is read, so a model whose values were never set fails with the
// index text (length 0, index 0) instead of reading garbage.
//
// Integrals use the rule of the triangle's kind: (a, b) = |d| Σ w_q a(x_q) b(x_q).
//   disp_err: √(Σ_T ‖u_h − u‖²), u the first output of the exact field;
//   flux_err: √(Σ_T ‖σ_h − σ‖²), σ the first two outputs (fewer than two is the index failure);
//   energy:   ½ Σ_T a(U, U) with a(U, U) = c0 (∇u, ∇u) − 2 c0 (σ, ∇u) + c1 (σ, σ) + c2 (rot σ, rot σ).
// The triangles are cut into chunks by chunk_len and the chunk sums are added in chunk order, so a
// result depends on the worker count but never on timing.
#pragma once

#include <cstdint>
#include <span>

#include "elems/elem.hpp"
#include "elems/nexus.hpp"
#include "lacc/dyr.hpp"
#include "lacc/exmat.hpp"

namespace quandel {

// The stored coefficient of the element's basis function with local number `local`.
double elem_coef(const Elem& elem, std::int32_t local);

// acc_x ← c · src_x + acc_x and acc_y ← c · src_y + acc_y over every entry of the accumulators,
// fused except for the last entry of a row of odd length (rounded product, then sum). Each source
// holds at least as many entries as its accumulator, at the same positions.
void axpy_row_pair(RowMat& acc_x, RowMat& acc_y, double c, const RowMat& src_x, const RowMat& src_y);

// One triangle's squared error against the field, which is evaluated in place at the rule points
// (a chunk's private copy). The displacement reads skel_vals rows 0 .. 3p + 2 and the first
// p(p − 1)/2 interior rows; the flux reads the other rows.
double elem_disp_err(const Elem& elem, ExprField& field);
double elem_flux_err(const Elem& elem, ExprField& field);

// One triangle's a(U, U) for the constants c0, c1, c2.
double elem_energy(const Elem& elem, double c0, double c1, double c2);

// The norms over the triangles at the positions `cells` (any order; repeats count once), or over all
// triangles when `cells` is empty. A position beyond the triangle list is the index failure. The
// field is copied once per chunk; the caller's copy is not evaluated.
double disp_err(const Nexus& model, const ExprField& field, std::span<const std::uint64_t> cells);
double flux_err(const Nexus& model, const ExprField& field, std::span<const std::uint64_t> cells);

// Σ a(U, U) over the triangles, and the energy ½ Σ a(U, U) with the model's current constants.
double energy_sum(std::span<const Elem> elems, double c0, double c1, double c2);
double energy(const Nexus& model);

}  // namespace quandel
