"""Problems with known solutions on the unit square, built as Arena tapes.

Each problem gives the expressions a model needs (boundary data u, force f, moment m) and the exact
fields to measure against (u and σ), for the two-field problem

    −c0 div(∇u − σ) = f,    c2 curl rot σ + c1 σ − c0 ∇u = m,    u and σ·t given on the boundary,

with rot σ = ∂x σy − ∂y σx and curl w = (∂y w, −∂x w).
"""
import math
import random
import re
import warnings

from expr import cos, plane, poly, sin


def random_polynomial(degree, seed=0):
    """Coefficients {(i, j): c} of a polynomial of total degree `degree`."""
    rng = random.Random(seed)
    return {(i, j): rng.uniform(-1, 1) for i in range(degree + 1) for j in range(degree + 1 - i)}


def derivative(coeffs, axis):
    out = {}
    for (i, j), c in coeffs.items():
        k = (i, j)[axis]
        if k:
            key = (i - 1, j) if axis == 0 else (i, j - 1)
            out[key] = out.get(key, 0.0) + c * k
    return out


def product(a, b):
    out = {}
    for (i, j), c in a.items():
        for (k, l), d in b.items():
            out[i + k, j + l] = out.get((i + k, j + l), 0.0) + c * d
    return out


def square_integral(coeffs):
    """∫ over the unit square of the polynomial."""
    return sum(c / ((i + 1) * (j + 1)) for (i, j), c in coeffs.items())


class PolynomialProblem:
    """u a polynomial, σ = ∇u, so f = 0 and m = (c1 − c0)∇u: every element of power ≥ deg u
    reproduces it exactly."""

    def __init__(self, coeffs, consts):
        c0, c1, _ = consts
        self.consts = consts
        self.coeffs = coeffs
        x, y = plane()
        self.arena = x.arena
        ux, uy = derivative(coeffs, 0), derivative(coeffs, 1)
        self.u = poly(x, y, coeffs).node
        self.grad = [poly(x, y, ux).node, poly(x, y, uy).node]
        self.f = poly(x, y, {}).node
        self.m = [poly(x, y, {k: (c1 - c0) * v for k, v in d.items()}).node for d in (ux, uy)]
        self.energy = 0.5 * (c1 - c0) * square_integral(poly_sum(product(ux, ux), product(uy, uy)))

    @property
    def flux(self):
        return self.grad


def poly_sum(*terms):
    """The sum of polynomials given as coefficient dicts."""
    out = {}
    for term in terms:
        for k, v in term.items():
            out[k] = out.get(k, 0.0) + v
    return out


def poly_scaled(coeffs, s):
    """The polynomial times the number s."""
    return {k: s * v for k, v in coeffs.items()}


class ManufacturedProblem:
    """u a polynomial and σ = ∇u + w, w a pair of polynomials, all as coefficient dicts {(i, j): c}, with
    the loads of the strong form f = −c0 div(∇u − σ) = c0 div w and m = c1 σ − c0 ∇u + c2 curl rot σ.
    `energy` is ½ a(U, U) and `work` ½ ((f, u) + (m, σ)) over the unit square."""

    def __init__(self, u, w, consts):
        c0, c1, c2 = consts
        self.consts = consts
        wx, wy = w
        ux, uy = derivative(u, 0), derivative(u, 1)
        sx, sy = poly_sum(ux, wx), poly_sum(uy, wy)
        rot = poly_sum(derivative(sy, 0), poly_scaled(derivative(sx, 1), -1.0))
        curl = (derivative(rot, 1), poly_scaled(derivative(rot, 0), -1.0))
        f = poly_scaled(poly_sum(derivative(wx, 0), derivative(wy, 1)), c0)
        m = [poly_sum(poly_scaled(s, c1), poly_scaled(g, -c0), poly_scaled(c, c2))
             for s, g, c in zip((sx, sy), (ux, uy), curl)]
        density = poly_sum(poly_scaled(poly_sum(product(wx, wx), product(wy, wy)), c0),
                           poly_scaled(poly_sum(product(sx, sx), product(sy, sy)), c1 - c0),
                           poly_scaled(product(rot, rot), c2))
        self.energy = 0.5 * square_integral(density)
        self.work = 0.5 * square_integral(poly_sum(product(f, u), product(m[0], sx), product(m[1], sy)))
        x, y = plane()
        self.arena = x.arena
        self.u = poly(x, y, u).node
        self.flux = [poly(x, y, sx).node, poly(x, y, sy).node]
        self.f = poly(x, y, f).node
        self.m = [poly(x, y, c).node for c in m]


class SmoothProblem:
    """u = sin(πx) sin(πy) + x y, σ = ∇u + w with w = (x sin(πy), y sin(πx)), which is tangent-free on
    the square's boundary (so σ·t = ∂u/∂t there) and has rot w = π (y cos(πx) − x cos(πy)) ≠ 0."""

    def __init__(self, consts):
        c0, c1, c2 = consts
        self.consts = consts
        pi = math.pi
        x, y = plane()
        self.arena = x.arena
        sx, sy, cx, cy = sin(x * pi), sin(y * pi), cos(x * pi), cos(y * pi)
        self.u = (sx * sy + x * y).node
        ux = cx * sy * pi + y
        uy = sx * cy * pi + x
        wx, wy = x * sy, y * sx
        self.flux = [(ux + wx).node, (uy + wy).node]
        # f = −c0 div(∇u − σ) = c0 div w
        self.f = ((sy + sx) * c0).node
        # rot σ = rot w = r;  curl r = (∂y r, −∂x r)
        curl_x = cx * pi + x * sy * (pi * pi)
        curl_y = y * sx * (pi * pi) + cy * pi
        self.m = [(curl_x * c2 + ux * (c1 - c0) + wx * c1).node,
                  (curl_y * c2 + uy * (c1 - c0) + wy * c1).node]


def unit_force_grid(n, power):
    """grid(n, power) numbered, its system built, zero boundary values and f = 1 on group 0 (every
    triangle not tagged otherwise); the constants are left to the caller. Returns (model, arena, one,
    zero): the tape and its nodes for the constants 1.0 and 0.0, for further loads."""
    from quandel import Arena
    from meshes import grid

    model, (bvers, bedges) = grid(n, power)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    a = Arena()
    a.new_var()
    a.new_var()
    one, zero = a.new_cst(1.0), a.new_cst(0.0)
    model.embed_bcond(sorted(bvers), sorted(bedges), a, [zero])
    model.set_force(0, set(), a, [one])
    return model, a, one, zero


def solve(model, boundary, problem, solver="pcg", tol=1e-12, rounds=50, patience=3):
    """Runs the whole road on a model whose degrees of freedom are not yet numbered.

    A solve runs at most as many iterations as there are unknowns; it is repeated from where it
    stopped, up to `rounds` times, until it meets `tol` or the calls no longer lower the residual, and
    warns when it gives up (see `solve_until_converged`). Returns the number of solves."""
    bvers, bedges = boundary
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.embed_bcond(sorted(bvers), sorted(bedges), problem.arena, [problem.u])
    model.set_consts(list(problem.consts))
    model.set_force(0, set(), problem.arena, [problem.f])
    model.set_moment(0, set(), problem.arena, problem.m)
    model.assemble()
    count = solve_until_converged(model, tol, solver, rounds, patience)
    model.set_vals()
    return count


# The residual a call stopped at, read from its "stopped after" warning.
STOPPED_AT = re.compile(r"stopped after \d+ iterations with residual (\S+), tol ")
# The warning of solve_until_converged when it gives up: its call count, solver, lowest residual, tol.
GAVE_UP = re.compile(r"solve_until_converged gave up at call (\d+) of solver '(\w+)' with lowest residual "
                     r"(\S+), tol (\S+) \(.+\)")

# A call makes progress when its residual falls below the lowest one before it divided by PROGRESS.
# At the rounding floor the residual wanders about ±15% from call to call, its highest and lowest
# values there less than a factor 1.4 apart, so no wander counts. A descent by less than the factor
# per call counts as none either: "cr" at high powers creeps down by 10–30% a call (power 8 on a
# 16 × 16 grid: a dozen calls from 2e-11 to its floor 7e-13), and `patience` bounds what such calls cost.
PROGRESS = 2.0


def solve_until_converged(model, tol, solver="pcg", rounds=50, patience=3):
    """Repeats `model.solve(tol, solver)` (each call starts from the last iterate) while it warns that it
    stopped short of `tol`, up to `rounds` calls. A call makes progress when its residual is below half
    the lowest one before it (see PROGRESS). After `patience` calls in a row without progress, `tol` is
    below what rounding allows for this system, or the solver gets there too slowly to be worth its
    calls. (One call that ends higher is no sign: between calls the residual of "cg" at high powers
    rises and falls on its way down.)

    When it stops short of `tol` (no progress, no calls left, or a residual of nan) it issues one
    `RuntimeWarning` naming the lowest residual reached and `tol`; the other warnings of `solve` pass
    through. Returns the number of calls."""
    lowest, idle, count = math.inf, 0, 0
    for count in range(1, rounds + 1):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model.solve(tol, solver)
        stops = []
        for caught_warning in caught:
            stop = STOPPED_AT.search(str(caught_warning.message))
            if stop:
                stops.append(float(stop.group(1)))
            else:
                warnings.warn(caught_warning.message, stacklevel=2)
        if not stops:
            return count
        residual = stops[-1]
        if math.isnan(residual):
            lowest = residual if lowest == math.inf else lowest
            reason = "a residual of nan: the system is singular or the data are not finite"
            break
        idle = 0 if residual < lowest / PROGRESS else idle + 1
        lowest = min(lowest, residual)
        if idle == patience:
            reason = (f"patience = {patience} calls in a row did not lower it by a factor {PROGRESS:g}: tol is "
                      "below what rounding allows here, or the solver nears it too slowly")
            break
    else:
        reason = f"no calls left of rounds = {rounds}"
    warnings.warn(f"solve_until_converged gave up at call {count} of solver '{solver}' with lowest residual "
                  f"{lowest:e}, tol {tol:e} ({reason})", RuntimeWarning, stacklevel=2)
    return count
