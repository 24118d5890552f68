// Triangle element kernels: the local system of one triangle, the static condensation of its interior
// degrees of freedom, and the recovery of the interior values once the global system is solved.
//
// Layout of a triangle of kind p, with ns = 6(p + 1) skeleton and ni = DOF_TABLE[p] interior degrees
// of freedom. Every basis function carries a local index (the one its basis iterator hands out):
//   0, 1, 2                      the displacement functions of the corners A, B, C;
//   3 + p e + k                  the k-th inner displacement function of edge e;
//   3(p + 1) + (p + 1) e + k     the k-th flux function of edge e (k = 0 the Whitney function);
//   −1, −2, …                    the interior displacement functions, then the interior flux functions;
// edges e = 0, 1, 2 being (A, B), (A, C), (B, C). Skeleton index j belongs to the j-th number of the
// element's runs. A pair (row function r, column function c) lands in
//   blocks[0] (ns × ns) at (r, c) when r ≥ 0, c ≥ 0;     blocks[1] (ns × ni) at (r, −c − 1) when r ≥ 0 > c;
//   blocks[2] (ni × ns) at (−r − 1, c) when r < 0 ≤ c;   blocks[3] (ni × ni) when both are negative;
// and a load row r in loads[0] (ns × 1) at r, or in loads[1] (ni × 1) at −r − 1.
//
// The element form, rows the test functions (v, τ) and columns the trial functions (u, σ):
//   a = c0 (∇u, ∇v) − c0 (σ, ∇v) − c0 (∇u, τ) + c1 (σ, τ) + c2 (rot σ, rot τ),   l = (f, v) + (m, τ),
// each product (a, b) being |d| Σ w a b over the points of the kind's rule, which is exact for it.
// The matrix comes from sums formed once per kind on the reference triangle and combined with each
// triangle's map; the loads, whose fields are arbitrary, are summed over the rule points per element.
// Assembly and recovery integrate it with one routine, so the interior rows they build agree bit for
// bit and the recovered interior values solve the interior rows of the assembled system.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/disp.hpp"
#include "elems/elem.hpp"
#include "elems/load_fields.hpp"
#include "lacc/dym.hpp"
#include "lacc/fatal.hpp"

namespace quandel {

// Runs f(std::integral_constant<int, p>) for the kind p = 0..9: the one switch that selects a
// kernel's instance for an element. Any other kind is "undefined element power!" (construction
// admits powers 1..10 only).
template <class F>
decltype(auto) with_kind(std::int32_t kind, F&& f) {
    switch (kind) {
        case 0: return f(std::integral_constant<int, 0>{});
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        case 4: return f(std::integral_constant<int, 4>{});
        case 5: return f(std::integral_constant<int, 5>{});
        case 6: return f(std::integral_constant<int, 6>{});
        case 7: return f(std::integral_constant<int, 7>{});
        case 8: return f(std::integral_constant<int, 8>{});
        case 9: return f(std::integral_constant<int, 9>{});
        default: fatal("undefined element power!");
    }
}

// The element map of a triangle from its stored corners: InvJacT, d, 1/d and |d|.
inline ElemMap element_map(const Elem& e) { return InvJacT::from_corners(e.x0, e.y0, e.x1, e.y1, e.x2, e.y2); }

// The local matrix blocks and loads of one triangle, owned by the caller and reused from element to
// element (each call reshapes and clears them).
using LocalBlocks = std::array<DenseMat, 4>;
using LocalLoads = std::array<DenseMat, 2>;

// The condensed local system of `elem`: on return blocks[0] holds K_ss − K_si K_ii⁻¹ K_is and
// loads[0] holds F_s − K_si K_ii⁻¹ F_i; the other buffers hold intermediate results. The loads are
// evaluated on the caller's copies of the fields, made by `fields` on first use. Fatal: "undefined
// group!" for a force group (looked up first) or moment group without a field, both looked up before
// either field is evaluated, and the index text for a force field without outputs or an output id
// beyond its tape.
void tri_assemble(const Elem& elem, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1, double c2,
                  LoadFields& fields);

// The local system of `elem` before condensation, in the layout above; fails as tri_assemble does.
void tri_build_local(const Elem& elem, LocalBlocks& blocks, LocalLoads& loads, double c0, double c1,
                     double c2, LoadFields& fields);

// Eliminates the interior in place: blocks[3] becomes its Cholesky factor (lower triangle; the upper
// one is neither read nor written), blocks[2] K_ii⁻¹ K_is, loads[1] K_ii⁻¹ F_i, then blocks[0] and
// loads[0] the condensed matrix and load; blocks[1] is unchanged. Nothing happens without an
// interior (kind 0). Pivots are not tested: a block that is not positive definite gives NaNs.
void tri_condense(LocalBlocks& blocks, LocalLoads& loads);

// Recovers the interior values of `elem` from the global solution: gathers its skeleton values
// (solution[d] for a free number d, prescribed[−d] for a constrained one), rebuilds the interior rows
// of its local system, solves them and stores `skel_vals` (ns × 1) and `inner_vals` (ni × 1, the
// interior displacement values first). Kind 0 only gathers; it looks up no group. Fatal, with the
// element left as it was: "element runs do not match its power" unless the runs give exactly ns
// numbers, the index text for a number beyond its vector, and the failures of tri_assemble.
void tri_set_vals(Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                  double c0, double c1, double c2, LoadFields& fields);

// Working space of tri_set_vals, owned by the caller and reused from element to element, so that a
// pass over many elements allocates nothing once the element's own value storage exists.
struct ValsScratch {
    LocalBlocks blocks;
    LocalLoads loads;
    DenseMat skel;
};
void tri_set_vals(Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                  double c0, double c1, double c2, LoadFields& fields, ValsScratch& scratch);

// The values of the element's skeleton numbers in local order into `vals` (its storage reused),
// checked as tri_set_vals checks them.
void gather_skel_vals(const Elem& elem, const std::vector<double>& solution, const std::vector<double>& prescribed,
                      std::vector<double>& vals);

}  // namespace quandel
