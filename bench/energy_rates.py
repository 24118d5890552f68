"""How fast `energy()` approaches ½ a(U, U): the table of docs/reference.md ("The model").

Run with the module to measure on the path, e.g.
    PYTHONPATH=build/<dir> python3 bench/energy_rates.py [--levels 8,16] [--powers 1-4]

Each row solves one problem on the unit square, (c0, c1, c2) = (1, 3, 0.5) unless said, with the named
sides unmarked (natural conditions), to round-off, on two grids n × n, and prints Eh − E on both and
the rate log2 of their ratio. E is ½ a(U, U) of the exact solution: in closed form for polynomial
fields, by a 40 × 40 Gauss–Legendre product rule otherwise. The last problem's loads come from a
(u, σ) that does not meet the natural conditions, so its E is the energy of a power-8 solution on
the finer grid. The last rows solve the L-shaped domain of examples/lshape.py (squares of side 1/n)
with zero boundary values, f = 1 and m = 0, whose E has no closed form: they print En − E2n, which
falls at the rate of En − E. Needs numpy. Prints a table and asserts nothing.
"""
import argparse
import math
import pathlib
import sys
import time
import warnings
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

from expr import const, cos, plane, sin  # noqa: E402
from lshape import generate_lshape  # noqa: E402
from meshes import boundary_of, grid_data, model_of, unmarking  # noqa: E402
from problems import ManufacturedProblem, SmoothProblem, solve  # noqa: E402

CONSTS = (1.0, 3.0, 0.5)
PI = math.pi
U_QUADRATIC = {(0, 0): 0.2, (1, 0): 0.3, (2, 0): 0.5, (1, 1): -1.0, (0, 2): 0.25}
U_ZERO_ON_THREE_SIDES = {(1, 1): 1.0, (1, 2): -1.0}  # xy(1 − y): zero on the left, bottom and top
# w = (y(1−y)(1−x), x(2−x)): w·t = 0 on the left, bottom and top, w·n = rot w = 0 on the right.
W_CUBIC = ({(0, 1): 1.0, (0, 2): -1.0, (1, 1): -1.0, (1, 2): 1.0}, {(1, 0): 2.0, (2, 0): -1.0})


def square_quadrature(density, points=40):
    t, w = np.polynomial.legendre.leggauss(points)
    t, w = 0.5 * (t + 1.0), 0.5 * w
    x, y = np.meshgrid(t, t, indexing="ij")
    return float(np.sum(np.outer(w, w) * density(x, y)))


def grad_u(x, y):
    """∇ of u = sin(πx) sin(πy) + xy, the displacement of both smooth problems."""
    return (PI * np.cos(PI * x) * np.sin(PI * y) + y, PI * np.sin(PI * x) * np.cos(PI * y) + x)


def half_a(consts, w, rot):
    """½ a(U, U) of a smooth problem, σ = ∇u + w (so ∇u − σ = −w), with w and rot σ = rot w given as
    numpy functions of (x, y)."""
    c0, c1, c2 = consts

    def density(x, y):
        (ux, uy), (wx, wy) = grad_u(x, y), w(x, y)
        sx, sy = ux + wx, uy + wy
        return c0 * (wx ** 2 + wy ** 2) + (c1 - c0) * (sx ** 2 + sy ** 2) + c2 * rot(x, y) ** 2

    return 0.5 * square_quadrature(density)


def quickstart_energy(consts):
    """SmoothProblem: w = (x sin(πy), y sin(πx))."""
    def w(x, y):
        return x * np.sin(PI * y), y * np.sin(PI * x)

    return half_a(consts, w, lambda x, y: PI * (y * np.cos(PI * x) - x * np.cos(PI * y)))


class NaturalSmoothProblem:
    """u as in SmoothProblem, σ = ∇u + w with w = (cos(πx/2) sin(πy/2), sin(πx/2) cos(πy/2) + x(1−x)²(1−y)²):
    w·t = 0 on the left and bottom, w·n = 0 and rot w = (1−x)(1−3x)(1−y)² = 0 on the right and top, so
    (u, σ) meets the natural conditions there."""

    def __init__(self, consts):
        c0, c1, c2 = consts
        self.consts = consts
        x, y = plane()
        self.arena = x.arena
        sx, sy, cx, cy = sin(x * PI), sin(y * PI), cos(x * PI), cos(y * PI)
        hx, hy, kx, ky = sin(x * (PI / 2)), sin(y * (PI / 2)), cos(x * (PI / 2)), cos(y * (PI / 2))
        one_x, one_y = 1.0 - x, 1.0 - y
        self.u = (sx * sy + x * y).node
        ux, uy = cx * sy * PI + y, sx * cy * PI + x
        wx, wy = kx * hy, hx * ky + x * one_x * one_x * one_y * one_y
        self.flux = [(ux + wx).node, (uy + wy).node]
        self.f = ((hx * hy * (-PI) - x * one_x * one_x * one_y * 2.0) * c0).node  # c0 div w
        curl_x = one_x * (1.0 - 3.0 * x) * one_y * (-2.0)  # ∂y rot w
        curl_y = (4.0 - 6.0 * x) * one_y * one_y            # −∂x rot w
        self.m = [(curl_x * c2 + ux * (c1 - c0) + wx * c1).node, (curl_y * c2 + uy * (c1 - c0) + wy * c1).node]

    @staticmethod
    def exact_energy(consts):
        def w(x, y):
            return (np.cos(PI * x / 2) * np.sin(PI * y / 2),
                    np.sin(PI * x / 2) * np.cos(PI * y / 2) + x * (1 - x) ** 2 * (1 - y) ** 2)

        return half_a(consts, w, lambda x, y: (1 - x) * (1 - 3 * x) * (1 - y) ** 2)


def energy(problem, points, triangles, boundary, power):
    model = model_of(points, triangles, power)
    with warnings.catch_warnings():
        # tol 0 asks for round-off, where the loop is meant to give up.
        warnings.filterwarnings("ignore", "solve_until_converged gave up", RuntimeWarning)
        solve(model, boundary, problem, tol=0.0)
    return model.energy()


def square_energy(problem, n, power, unmarked):
    points, triangles, boundary = grid_data(n)
    return energy(problem, points, triangles, unmarking(points, boundary, unmarked), power)


def lshape_energy(n, power):
    """The L-shape of squares of side 1/n, every side marked with u = 0, f = 1, m = 0."""
    x, _ = plane()
    zero, one = const(x, 0.0).node, const(x, 1.0).node
    problem = SimpleNamespace(arena=x.arena, consts=CONSTS, u=zero, f=one, m=[zero, zero])
    points, triangles = generate_lshape(n)
    return energy(problem, points, triangles, boundary_of(triangles), power)


def cases():
    """(name, unmarked sides, problem, E or None for a power-8 reference)."""
    c2_free = (1.0, 3.0, 0.0)
    zero = ManufacturedProblem(U_ZERO_ON_THREE_SIDES, W_CUBIC, CONSTS)
    quadratic = ManufacturedProblem(U_QUADRATIC, W_CUBIC, CONSTS)
    quadratic_c2_free = ManufacturedProblem(U_QUADRATIC, W_CUBIC, c2_free)
    return [
        ("u = xy(1-y), w cubic (zero data)", ["right"], zero, zero.energy),
        ("quickstart", [], SmoothProblem(CONSTS), quickstart_energy(CONSTS)),
        ("smooth, natural conditions met", ["right", "top"], NaturalSmoothProblem(CONSTS),
         NaturalSmoothProblem.exact_energy(CONSTS)),
        ("u quadratic, w cubic", ["right"], quadratic, quadratic.energy),
        ("u quadratic, w cubic, c2 = 0", ["right"], quadratic_c2_free, quadratic_c2_free.energy),
        ("quickstart, natural conditions not met", ["right", "top"], SmoothProblem(CONSTS), None),
    ]


def span(text):
    low, _, high = text.partition("-")
    return list(range(int(low), int(high or low) + 1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--levels", default="8,16", help="the two grids, n1,n2")
    parser.add_argument("--powers", type=span, default=span("1-4"))
    args = parser.parse_args()
    coarse, fine = (int(v) for v in args.levels.split(","))
    print(f"{'problem':<40} {'unmarked':<10} {'p':>2} {'Eh-E, n=' + str(coarse):>14} "
          f"{'Eh-E, n=' + str(fine):>14} {'rate':>6} {'time':>7}")
    for name, unmarked, problem, exact in cases():
        if exact is None:
            exact = square_energy(problem, fine, 8, unmarked)
        for power in args.powers:
            start = time.perf_counter()
            misses = [square_energy(problem, n, power, unmarked) - exact for n in (coarse, fine)]
            row(name, unmarked, power, misses, start)
    for power in args.powers:
        start = time.perf_counter()
        energies = {n: lshape_energy(n, power) for n in {coarse, 2 * coarse, fine, 2 * fine}}
        row("L-shape, f = 1, zero data: En - E2n", [], power,
            [energies[n] - energies[2 * n] for n in (coarse, fine)], start)


def row(name, unmarked, power, misses, start):
    rate = math.log2(abs(misses[0] / misses[1])) if misses[1] else math.inf
    print(f"{name:<40} {','.join(unmarked) or 'none':<10} {power:>2} {misses[0]:>14.3e} {misses[1]:>14.3e} "
          f"{rate:>6.2f} {time.perf_counter() - start:>6.1f}s", flush=True)


if __name__ == "__main__":
    main()
