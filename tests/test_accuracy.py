"""The whole road against exact solutions: polynomial reproduction, energy and convergence rates."""
import math
import warnings

import pytest

from conftest import arena_xy
from meshes import grid, grid_data, model_of
from problems import GAVE_UP, PolynomialProblem, SmoothProblem, random_polynomial, solve

CONSTS = (1.0, 3.0, 0.5)


def polynomial_model(power, solver, distort, seed=0):
    problem = PolynomialProblem(random_polynomial(power, seed=power + seed), CONSTS)
    model, boundary = grid(3, power, distort=distort)
    # "cg" and "cr" at powers 9 and 10 near 1e-12 only after 20 to 55 calls, their residual falling by
    # less than half in most calls and that of "cg" standing still for up to five calls in a row: the
    # reproduction asks for the whole allowance of 50, not for a stall test. There, and only there, the
    # loop may give up above tol (at power 10 on the distorted grid its lowest residual lies between
    # 2e-12 and 1.3e-11, by the worker count); the asserts on the errors say whether that is enough.
    tol = 1e-12
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        solve(model, boundary, problem, solver=solver, tol=tol, patience=50)
    slow = solver != "pcg" and power >= 9
    for caught_warning in caught:
        gave_up = GAVE_UP.fullmatch(str(caught_warning.message))
        assert slow and gave_up and float(gave_up.group(3)) < 100 * tol, str(caught_warning.message)
    return model, problem


@pytest.mark.parametrize("distort", [0.0, 0.3], ids=["regular", "distorted"])
@pytest.mark.parametrize("solver", ["cg", "pcg", "cr"])
@pytest.mark.parametrize("power", range(1, 11))
def test_polynomials_of_the_element_power_are_reproduced(power, solver, distort):
    model, problem = polynomial_model(power, solver, distort)
    scale = 1.0 + math.sqrt(2 * problem.energy / (CONSTS[1] - CONSTS[0]))
    assert model.disp_err((problem.arena, [problem.u]), set()) < 1e-9 * scale
    assert model.flux_err((problem.arena, problem.flux), set()) < 1e-8 * scale
    assert model.energy() == pytest.approx(problem.energy, rel=1e-9, abs=1e-12)
    # Vertex values and edge coefficients: the edge curves equal u wherever they are sampled.
    xs, ys, vs = model.plot_curves(power + 1)
    exact = [sum(c * x**i * y**j for (i, j), c in problem.coeffs.items()) for x, y in zip(xs, ys)]
    assert max(abs(v - e) for v, e in zip(vs, exact) if v == v) < 1e-9 * scale


def test_energy_is_linear_in_the_constants():
    model, _ = polynomial_model(3, "pcg", 0.0)
    basis = []
    for consts in ([1, 0, 0], [0, 1, 0], [0, 0, 1]):
        model.set_consts(consts)
        basis.append(model.energy())
    model.set_consts([0.5, 2.0, -3.0])
    assert model.energy() == pytest.approx(0.5 * basis[0] + 2.0 * basis[1] - 3.0 * basis[2], rel=1e-12)


def test_squared_norms_add_over_disjoint_cells():
    model, problem = polynomial_model(2, "pcg", 0.2)
    other = PolynomialProblem(random_polynomial(3, seed=7), CONSTS)  # not reproduced: errors are O(1)
    cells = set(range(18))
    for method, field in ((model.disp_err, (other.arena, [other.u])), (model.flux_err, (other.arena, other.flux))):
        whole = method(field, cells) ** 2
        halves = method(field, set(range(9))) ** 2 + method(field, set(range(9, 18))) ** 2
        assert whole == pytest.approx(halves, rel=1e-12)
        assert method(field, set()) == method(field, cells)  # an empty set selects every cell


def test_read_outs_before_set_vals_fail(fatal):
    problem = PolynomialProblem(random_polynomial(2), CONSTS)
    model, _ = grid(2, 2)
    index = "index out of bounds: the len is 0 but the index is 0"
    fatal(lambda: model.disp_err((problem.arena, [problem.u]), set()), index)
    fatal(lambda: model.flux_err((problem.arena, problem.flux), set()), index)
    fatal(model.energy, index)


@pytest.mark.parametrize("method, arg, error, text", [
    ("disp_err", [0], TypeError, "argument 'disp': 'list' object cannot be converted to 'PyTuple'"),
    ("disp_err", ("A",), ValueError, "Expected tuple of length 2, but got tuple of length 1."),
    ("disp_err", ("A", [0], [0]), ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    ("disp_err", (1, [0]), TypeError, "argument 'disp': 'int' object cannot be converted to 'Arena'"),
    ("flux_err", ("A", {0}), TypeError, "argument 'flux': 'set' object cannot be converted to 'Sequence'"),
    ("flux_err", ("A", [-1]), OverflowError, None),
])
def test_error_norm_argument_errors(method, arg, error, text):
    problem = PolynomialProblem(random_polynomial(1), CONSTS)
    model, _ = grid(1, 1)
    arg = tuple(problem.arena if a == "A" else a for a in arg) if isinstance(arg, tuple) else arg
    with pytest.raises(error) as info:
        getattr(model, method)(arg, set())
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("cells, error, text", [
    ([0], TypeError, "argument 'cells': 'list' object cannot be converted to 'PySet'"),
    (frozenset({0}), TypeError, "argument 'cells': 'frozenset' object cannot be converted to 'PySet'"),
    ({0.5}, TypeError, "argument 'cells': 'float' object cannot be interpreted as an integer"),
    ({-1}, OverflowError, None),
])
@pytest.mark.parametrize("method", ["disp_err", "flux_err"])
def test_cells_must_be_a_set_of_indices(method, cells, error, text):
    problem = PolynomialProblem(random_polynomial(1), CONSTS)
    model, _ = grid(1, 1)
    with pytest.raises(error) as info:
        getattr(model, method)((problem.arena, [problem.u, problem.u]), cells)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text


def zero_state(power, distort=0.2):
    """The 2×2 grid after set_vals with every value zero (no loads, boundary data never embedded)."""
    pts, triangles, (bvers, bedges) = grid_data(2, distort)
    model = model_of(pts, triangles, power)
    model.set_consts(list(CONSTS))
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.set_vals()
    return model, pts, triangles


@pytest.mark.parametrize("cells", [set(), {0}, {1, 4, 7}])
@pytest.mark.parametrize("power", [1, 3, 10])
def test_zero_values_measure_a_constant_field_by_the_selected_area(power, cells):
    model, pts, triangles = zero_state(power)
    area = 0.0
    for k in cells or range(len(triangles)):
        (xa, ya), (xb, yb), (xc, yc) = (pts[v] for v in triangles[k])
        area += abs((xb - xa) * (yc - ya) - (xc - xa) * (yb - ya)) / 2
    a = arena_xy()
    minus, two = a.new_cst(-1.5), a.new_cst(2.0)
    assert model.disp_err((a, [minus]), cells) == pytest.approx(1.5 * math.sqrt(area), rel=1e-12)
    assert model.flux_err((a, [minus, two]), cells) == pytest.approx(2.5 * math.sqrt(area), rel=1e-12)
    assert model.energy() == 0.0


def test_error_norms_read_only_their_leading_output_ids(fatal):
    model, _ = polynomial_model(2, "pcg", 0.2)
    other = PolynomialProblem(random_polynomial(3, seed=7), CONSTS)  # not reproduced: errors are O(1)
    unused = 10**9  # beyond the tape: reading it would fail
    disp = model.disp_err((other.arena, [other.u]), set())
    flux = model.flux_err((other.arena, other.flux), set())
    assert disp > 1e-3 and flux > 1e-3
    assert model.disp_err((other.arena, [other.u, unused]), set()) == disp
    assert model.flux_err((other.arena, [*other.flux, unused]), set()) == flux
    fatal(lambda: model.disp_err((other.arena, []), set()), "index out of bounds: the len is 0 but the index is 0")


def test_flux_err_needs_two_outputs(fatal):
    model, problem = polynomial_model(1, "pcg", 0.0)
    fatal(lambda: model.flux_err((problem.arena, problem.flux[:1]), set()),
          "index out of bounds: the len is 1 but the index is 1")


@pytest.mark.parametrize("power", [1, 2, 3, 4])
def test_convergence_rates(power):
    problem = SmoothProblem(CONSTS)
    errors = []
    for n in (2, 4, 8):
        model, boundary = grid(n, power, distort=0.2)
        solve(model, boundary, problem, solver="pcg", tol=1e-12)
        errors.append((model.disp_err((problem.arena, [problem.u]), set()),
                       model.flux_err((problem.arena, problem.flux), set())))
    disp_rate = math.log2(errors[-2][0] / errors[-1][0])
    flux_rate = math.log2(errors[-2][1] / errors[-1][1])
    assert disp_rate > power + 1 - 0.3
    assert flux_rate > power - 0.3


def renumbered_grid(n, power, order, distort=0.2):
    """The distorted grid with vertex v renamed order[v] and its triangles listed in reverse order.
    Triangles stay ascending and edges (low, high), so many triangles change orientation."""
    pts, triangles, (bvers, bedges) = grid_data(n, distort)
    new_pts = [None] * len(pts)
    for v, p in enumerate(pts):
        new_pts[order[v]] = p
    rename = lambda t: tuple(sorted(order[v] for v in t))  # noqa: E731
    model = model_of(new_pts, [rename(t) for t in reversed(triangles)], power)
    return model, ({order[v] for v in bvers}, {rename(e) for e in bedges})


@pytest.mark.parametrize("power", [1, 3])
def test_energy_does_not_depend_on_numbering_or_orientation(power):
    import random

    problem = SmoothProblem(CONSTS)
    reference, boundary = grid(3, power, distort=0.2)
    solve(reference, boundary, problem, tol=1e-12)
    order = list(range(16))
    random.Random(4).shuffle(order)
    model, boundary = renumbered_grid(3, power, order)
    solve(model, boundary, problem, tol=1e-12)
    assert model.energy() == pytest.approx(reference.energy(), rel=1e-10)
    assert model.disp_err((problem.arena, [problem.u]), set()) == pytest.approx(
        reference.disp_err((problem.arena, [problem.u]), set()), rel=1e-8)


def test_energy_is_quadratic_in_the_data():
    from types import SimpleNamespace

    problem = SmoothProblem(CONSTS)
    model, boundary = grid(3, 2)
    solve(model, boundary, problem, tol=1e-12)
    # Doubling the loads and the boundary data doubles the solution.
    a = problem.arena
    doubled = SimpleNamespace(arena=a, consts=CONSTS, u=a.mul_f64(problem.u, 2.0), f=a.mul_f64(problem.f, 2.0),
                              m=[a.mul_f64(problem.m[0], 2.0), a.mul_f64(problem.m[1], 2.0)])
    twice, boundary = grid(3, 2)
    solve(twice, boundary, doubled, tol=1e-12)
    assert twice.energy() == pytest.approx(4 * model.energy(), rel=1e-10)
