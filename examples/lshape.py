"""An L-shaped domain from a mesh generator's triangles, turned into a model by `meshes.model_of` (the
mesh rules of docs/reference.md), solved on a sequence of refined meshes; prints the errors and their
rates.

    python3 examples/lshape.py [--power 2] [--levels 4] [--solver pcg]

The exact solution u = exp(x) sin(2y), σ = ∇u is smooth, so the errors of u and σ fall like
h^(p+1) and h^p for power p.
"""
import argparse
import math

from meshes import boundary_of, model_of
from problems import solve_until_converged
from quandel import Arena


def generate_lshape(n):
    """A stand-in for a mesh generator: the L-shaped domain (−1, 1)² without [0, 1) × (−1, 0], in
    squares of side 1/n, each cut into two triangles.

    Like most generators it numbers the points its own way (row by row from the top) and lists each
    triangle's corners anticlockwise, so neither the cells nor their edges follow the model's rules."""
    def inside(i, j):  # the square whose lower left corner is (i/n − 1, j/n − 1)
        return not (i >= n and j < n)

    points, index = [], {}
    for j in range(2 * n, -1, -1):
        for i in range(2 * n + 1):
            if any(inside(a, b) for a in (i - 1, i) for b in (j - 1, j) if 0 <= a < 2 * n and 0 <= b < 2 * n):
                index[i, j] = len(points)
                points.append((i / n - 1.0, j / n - 1.0))
    triangles = []
    for j in range(2 * n):
        for i in range(2 * n):
            if inside(i, j):
                a, b, c, d = index[i, j], index[i + 1, j], index[i + 1, j + 1], index[i, j + 1]
                triangles += [(b, c, a), (d, a, c)]  # anticlockwise, starting anywhere
    return points, triangles


def exact_fields(consts):
    """u = exp(x) sin(2y) and σ = ∇u on one arena: with σ = ∇u the force is 0 and the moment (c1 − c0)∇u."""
    c0, c1, _ = consts
    a = Arena()
    x, y = a.new_var(), a.new_var()  # nodes 0 and 1: always x and y
    ex, two_y = a.exp(x), a.mul_f64(y, 2.0)
    u = a.mul(ex, a.sin(two_y))
    uy = a.mul_f64(a.mul(ex, a.cos(two_y)), 2.0)
    return {"arena": a, "u": u, "flux": [u, uy], "force": a.new_cst(0.0),
            "moment": [a.mul_f64(u, c1 - c0), a.mul_f64(uy, c1 - c0)]}


def solve(model, boundary, fields, consts, solver="pcg", tol=1e-10, rounds=20):
    """The road from numbering to distributed values; `solve` is repeated while it stops short of `tol`
    and the calls still lower the residual."""
    bvers, bedges = boundary
    a = fields["arena"]
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.embed_bcond(sorted(bvers), sorted(bedges), a, [fields["u"]])
    model.set_consts(list(consts))
    model.set_force(0, set(), a, [fields["force"]])
    model.set_moment(0, set(), a, fields["moment"])
    model.assemble()
    solve_until_converged(model, tol, solver, rounds)
    model.set_vals()


def run(power, levels, solver="pcg", consts=(1.0, 3.0, 0.5), out=print):
    fields = exact_fields(consts)
    out(f"power {power}")
    out(f"{'n':>4} {'dofs':>8} {'disp_err':>11} {'rate':>5} {'flux_err':>11} {'rate':>5}")
    rows, previous = [], None
    for level in range(levels):
        n = 2 ** level
        points, triangles = generate_lshape(n)
        model, boundary = model_of(points, triangles, power), boundary_of(triangles)
        solve(model, boundary, fields, consts, solver)
        errors = (model.disp_err((fields["arena"], [fields["u"]]), set()),
                  model.flux_err((fields["arena"], fields["flux"]), set()))
        rates = ("", "") if previous is None else tuple(f"{math.log2(p / e):5.2f}" for p, e in zip(previous, errors))
        out(f"{n:>4} {model.tot_dofs()[0]:>8} {errors[0]:11.3e} {rates[0]:>5} {errors[1]:11.3e} {rates[1]:>5}")
        rows.append((n, *errors))
        previous = errors
    return rows


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--power", type=int, default=2)
    parser.add_argument("--levels", type=int, default=4)
    parser.add_argument("--solver", default="pcg", choices=["cg", "pcg", "cr"])
    args = parser.parse_args()
    run(args.power, args.levels, args.solver)
