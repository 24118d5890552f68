"""Two-field high-order finite elements on triangle meshes. Full reference: docs/reference.md."""

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, final

__all__ = ["Arena", "Nexus"]

# Scalars go through Python's own conversions: an index is anything with __index__ (int, bool, numpy
# integers), a real anything float() takes (float, int, numpy scalars).
_Index: TypeAlias = SupportsIndex
_Real: TypeAlias = SupportsFloat | SupportsIndex
# set and dict are invariant in their items; type variables let set[int], a set of numpy integers or
# {key: (power, set())} pass.
_Member = TypeVar("_Member", bound=SupportsIndex)
_Key = TypeVar("_Key", bound=tuple[SupportsIndex, SupportsIndex])
_EdgeValue = TypeVar("_EdgeValue", bound=tuple[SupportsIndex, set[Any]])
_Lists: TypeAlias = list[list[float]]

@final
class Arena:
    """An expression tape in x and y (nodes 0 and 1); each method returns the id of the last node it appended."""

    def __new__(cls) -> Arena:
        """An empty tape. Any arguments given are ignored."""
    def new_var(self) -> int:
        """Appends a variable: x if it is node 0, y if it is node 1, else 0."""
    def new_cst(self, val: _Real) -> int:
        """Appends the constant val."""
    def inv(self, arg: _Index) -> int:
        """Appends 1 / arg."""
    def add(self, arg0: _Index, arg1: _Index) -> int:
        """Appends arg0 + arg1."""
    def sub(self, arg0: _Index, arg1: _Index) -> int:
        """Appends arg0 − arg1."""
    def mul(self, arg0: _Index, arg1: _Index) -> int:
        """Appends arg0 · arg1."""
    def div(self, arg0: _Index, arg1: _Index) -> int:
        """Appends arg0 / arg1."""
    def pow(self, arg: _Index, cst: _Real) -> int:
        """Appends arg to the power cst rounded to the nearest integer (halves away from zero)."""
    def add_f64(self, arg: _Index, cst: _Real) -> int:
        """Appends arg + cst."""
    def sub_f64(self, arg: _Index, cst: _Real) -> int:
        """Appends arg − cst."""
    def mul_f64(self, arg: _Index, cst: _Real) -> int:
        """Appends cst · arg."""
    def div_f64(self, arg: _Index, cst: _Real) -> int:
        """Appends arg / cst, stored as (1 / cst) · arg."""
    def rev_add_f64(self, cst: _Real, arg: _Index) -> int:
        """Appends cst + arg."""
    def rev_sub_f64(self, cst: _Real, arg: _Index) -> int:
        """Appends cst − arg."""
    def rev_mul_f64(self, cst: _Real, arg: _Index) -> int:
        """Appends cst · arg."""
    def rev_div_f64(self, cst: _Real, arg: _Index) -> int:
        """Appends 1 / arg, then cst · (1 / arg); returns the second id."""
    def neg(self, arg: _Index) -> int:
        """Appends −arg."""
    def sqrt(self, arg: _Index) -> int:
        """Appends the square root of arg."""
    def sin(self, arg: _Index) -> int:
        """Appends sin(arg)."""
    def cos(self, arg: _Index) -> int:
        """Appends cos(arg)."""
    def tan(self, arg: _Index) -> int:
        """Appends tan(arg)."""
    def asin(self, arg: _Index) -> int:
        """Appends asin(arg)."""
    def acos(self, arg: _Index) -> int:
        """Appends acos(arg)."""
    def atan(self, arg: _Index) -> int:
        """Appends atan(arg)."""
    def sinh(self, arg: _Index) -> int:
        """Appends sinh(arg)."""
    def cosh(self, arg: _Index) -> int:
        """Appends cosh(arg)."""
    def tanh(self, arg: _Index) -> int:
        """Appends tanh(arg)."""
    def asinh(self, arg: _Index) -> int:
        """Appends asinh(arg)."""
    def acosh(self, arg: _Index) -> int:
        """Appends acosh(arg)."""
    def atanh(self, arg: _Index) -> int:
        """Appends atanh(arg)."""
    def exp(self, arg: _Index) -> int:
        """Appends exp(arg)."""
    def ln(self, arg: _Index) -> int:
        """Appends the natural logarithm of arg."""
    def log(self, arg: _Index) -> int:
        """Appends the base-10 logarithm of arg."""

# An expression field: an arena and its output node ids.
_Field: TypeAlias = tuple[Arena, Sequence[_Index]]

@final
class Nexus:
    """One finite-element model: mesh, numbering, constants, loads, sparse system, solution and read-outs."""

    def __new__(
        cls,
        pts: Sequence[Sequence[_Real]],
        edges: dict[_Key, _EdgeValue],
        cells: Sequence[tuple[Sequence[_Index], _Index]],
    ) -> Nexus:
        """Points (x, y); edges {(low, high): (power, set())}; cells [((a, b, c) ascending, power)]."""
    def set_boundary(self, vers: set[_Member], edges: set[_Key]) -> None:
        """Gives the listed vertices and edges constrained (negative) numbers; call before set_dofs."""
    def set_dofs(self) -> None:
        """Numbers every degree of freedom not yet numbered as free, triangle by triangle."""
    def set_solver(self) -> None:
        """Builds the sparse system of the current numbering with zero matrix and rhs; keeps the solution."""
    def tot_dofs(self) -> list[int]:
        """[free count including interior ones, next constrained number (−1 minus the constrained count)]."""
    def embed_bcond(
        self, vers: Sequence[_Index], edges: Sequence[Sequence[_Index]], arena: Arena, nodes: Sequence[_Index]
    ) -> None:
        """Prescribes the value of arena node nodes[0] on the listed constrained vertices and edges."""
    def set_consts(self, consts: Sequence[_Real]) -> None:
        """Sets the material constants [c0, c1, c2]; assemble warns unless c1 > c0 > 0 and c2 >= 0, all finite."""
    def set_force(self, group: _Index, cells: set[_Member], arena: Arena, nodes: Sequence[_Index]) -> None:
        """Binds force nodes[0] to group and moves the listed triangles into it; group 0 holds the rest."""
    def set_moment(self, group: _Index, cells: set[_Member], arena: Arena, nodes: Sequence[_Index]) -> None:
        """Binds moment (nodes[0], nodes[1]) to group and moves the listed triangles into it; group 0 holds the rest."""
    def assemble(self) -> None:
        """Adds every triangle's condensed system into the sparse system (a second call adds again); warns,
        before adding, on constants that make the form singular or indefinite. A failure leaves zero sums."""
    def solve(self, tol: _Real, solver: str) -> None:
        """Iterates "cg", "pcg" or "cr" from the stored solution until ‖b − A·x‖ < |tol|, at most n steps;
        refuses a system not assembled since set_solver or a failed assemble."""
    def plot_sys(self) -> _Lists:
        """[xs, ys, zeros]: every edge as a segment, NaN after each edge."""
    def set_vals(self) -> None:
        """Distributes the solution to vertices, edges and triangles; read-outs need it."""
    def plot_curves(self, seg: _Index) -> _Lists:
        """[xs, ys, values]: every edge with seg − 1 inner samples, NaN after each edge."""
    def plot_disp(self, seg: _Index) -> tuple[_Lists, list[list[int]]]:
        """([xs, ys, values], triangles): each triangle sampled on a grid of step 1/seg and triangulated."""
    def plot_flux(self, res: _Index) -> _Lists:
        """[x, y, z, fx, fy, fz]: the flux at the interior points of a grid of step 1/res (none for res < 3)."""
    def disp_err(self, disp: _Field, cells: set[_Member]) -> float:
        """L2 norm of u_h − (arena node nodes[0]) over the listed triangles; an empty set means all."""
    def flux_err(self, flux: _Field, cells: set[_Member]) -> float:
        """L2 norm of σ_h − (nodes[0], nodes[1]) over the listed triangles; an empty set means all."""
    def energy(self) -> float:
        """Half the element form a(U, U) summed over all triangles, with the current constants."""
