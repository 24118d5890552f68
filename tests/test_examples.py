"""The examples run as users run them."""
import importlib.util
import math
import pathlib
import subprocess
import sys
import types
import warnings

import pytest

import problems
from meshes import grid

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_quickstart_prints_a_convergence_table():
    result = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), "--powers", "2", "--levels", "2"],
                            capture_output=True, text=True, timeout=300, check=True)
    lines = result.stdout.splitlines()
    assert lines[0] == "power 2"
    assert "disp_err" in lines[1] and "flux_err" in lines[1]
    assert len(lines) == 4


def test_readme_example_solves_exactly():
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    disp_err, energy = map(float, result.stdout.split())
    assert disp_err < 1e-12
    assert abs(energy - 2.0 / 3.0) < 1e-12  # ½(c1 − c0)∫|∇(xy)|² over the unit square


@pytest.mark.parametrize("power", [1, 3])
def test_pictures_are_written(tmp_path, power):
    # Looked up, not imported: numpy's BLAS threads and buffers would stay in the test process.
    if importlib.util.find_spec("matplotlib") is None:
        pytest.skip("matplotlib is not installed")
    result = subprocess.run([sys.executable, str(EXAMPLES / "pictures.py"), "--out", str(tmp_path), "--n", "2",
                             "--power", str(power)], capture_output=True, text=True, timeout=300, check=True)
    names = {pathlib.Path(line).name for line in result.stdout.split()}
    assert names == {"mesh.png", "disp_map.png", "disp_surface.png", "flux.png", "convergence.png"}
    for name in names:
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_surface_triangles_are_turned_counter_clockwise():
    from meshes import grid
    from pictures import counter_clockwise
    from problems import SmoothProblem, solve

    model, boundary = grid(2, 1, distort=0.25)
    solve(model, boundary, SmoothProblem((1.0, 3.0, 0.5)))
    (xs, ys, _), tris = model.plot_disp(8)
    turned = counter_clockwise(xs, ys, tris)
    assert [sorted(t) for t in turned] == [sorted(t) for t in tris]  # the same corners
    for a, b, c in turned:
        assert (xs[b] - xs[a]) * (ys[c] - ys[a]) - (ys[b] - ys[a]) * (xs[c] - xs[a]) > 0
    assert any(list(t) != list(u) for t, u in zip(turned, tris))  # some came clockwise


# --- repeating solve: the loop of examples/problems.py ----------------------------------------------

TOL_TEXT = "tol is negative or infinite: solve stops when the residual is below |tol|"
CONSTS_TEXT = ("the material constants make the form singular or indefinite: call set_consts with c1 > c0 > 0 "
               "and c2 >= 0")


class ScriptedSolves:
    """A model whose successive solve calls stop at the given residuals: None meets tol, a number or a
    string is the residual of the "stopped after" warning, "tol" warns of a negative tol only. Every
    call first issues the warnings `also` lists. The other methods of the road do nothing."""

    def __init__(self, residuals, also=()):
        self.residuals = residuals
        self.also = also
        self.calls = 0

    def solve(self, tol, solver):
        residual = self.residuals[self.calls]
        self.calls += 1
        for text in self.also:
            warnings.warn(text, RuntimeWarning)
        if residual == "tol":
            warnings.warn(TOL_TEXT, RuntimeWarning)
        elif residual is not None:
            text = residual if isinstance(residual, str) else f"{residual:e}"
            warnings.warn(f"solver '{solver}' stopped after 12 iterations with residual {text}, tol {tol:e}",
                          RuntimeWarning)

    def __getattr__(self, name):
        return lambda *args: None


# The problem problems.solve hands to the scripted model's no-op road.
NO_PROBLEM = types.SimpleNamespace(arena=None, u=0, f=0, m=[0, 0], consts=(1.0, 3.0, 0.5))

# The loop called directly and through problems.solve, each with its own defaults.
LOOPS = {
    "solve_until_converged": lambda model, tol: problems.solve_until_converged(model, tol),
    "problems.solve": lambda model, tol: problems.solve(model, (set(), set()), NO_PROBLEM, tol=tol),
}

def repeated(loop, model, tol):
    """Runs the loop on the model; returns its count and the texts of the warnings it let through."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        calls = LOOPS[loop](model, tol)
    assert all(w.category is RuntimeWarning for w in caught)
    return calls, [str(w.message) for w in caught]


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("residuals, calls", [
    ([None], 1),
    ([1e-6, 1e-9, 2e-11, None], 4),                 # each call lowers the residual until tol is met
    ([0.75 ** k for k in range(12)] + [None], 4),   # a descent slower than halving is no progress
    ([1e-6, 2e-6, 3e-6, 1e-7, 2e-7, 1e-9, None], 7),  # two calls that end higher are no stall
    ([3e-12, 5e-12, 4e-12, 6e-12, 1e-13, None], 4),  # three calls in a row above the lowest end the loop
    ([4e-12] * 4 + [None], 4),                      # so do three that only repeat it
    # The rounding floor: ±15% around 1e-12, every other call a new lowest value by a hair.
    ([1e-12 * (1.15 if k % 2 else 0.85 - 0.001 * k) for k in range(20)] + [None], 4),
    ([5e-12, "-nan", 1e-13, None], 2),              # a singular system: nothing to gain
    (["-nan", None], 1),                            # no residual reached: the lowest is nan
    ([10.0 ** -k for k in range(60)], 50),          # lowering at every call: the allowance ends it
], ids=["met", "lowering", "slow", "recovered", "raised", "repeated", "floor", "nan", "nan-first", "allowance"])
def test_repeated_solve_stops_once_no_call_halves_the_lowest_residual(loop, residuals, calls):
    """It stops at once when tol is met; otherwise after three calls in a row that do not halve the
    lowest residual before them, on a nan, or after 50 calls, and then warns once, with the lowest
    residual reached and tol."""
    model = ScriptedSolves(residuals)
    count, texts = repeated(loop, model, 1e-14)
    assert count == model.calls == calls
    if residuals[calls - 1] is None:
        assert texts == []
    else:
        assert len(texts) == 1
        gave_up = problems.GAVE_UP.fullmatch(texts[0])
        assert gave_up, texts[0]
        lowest = min((float(r) for r in residuals[:calls] if not math.isnan(float(r))), default=math.nan)
        count, solver, reached, tol = gave_up.groups()
        assert (int(count), solver, float(tol)) == (calls, "pcg", 1e-14)
        assert float(reached) == pytest.approx(lowest, rel=1e-6, nan_ok=True)  # as %e writes it


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("residuals, gives_up", [([1e-6, None], False), ([4e-12] * 4, True), (["tol"], False)],
                         ids=["met", "gave-up", "tol-warning"])
def test_repeated_solve_passes_the_other_warnings_through(loop, residuals, gives_up):
    """Only the "stopped after" warnings are consumed: the others reach the caller, one per call and in
    order, before the loop's own warning."""
    model = ScriptedSolves(residuals, also=[CONSTS_TEXT])
    count, texts = repeated(loop, model, 1e-14)
    passed = [TOL_TEXT if r == "tol" else None for r in residuals[:count]]
    expected = [t for r in passed for t in (CONSTS_TEXT, r) if t]
    assert texts[:len(expected)] == expected
    assert len(texts) == len(expected) + gives_up
    assert all(problems.GAVE_UP.fullmatch(t) for t in texts[len(expected):])


@pytest.mark.parametrize("solver", ["cg", "pcg", "cr"])
def test_repeated_solve_below_round_off_gives_up_with_one_warning(solver):
    """tol 0 is met by no call: the residual stalls at round-off, where it wanders by about ±15%, and
    the loop gives up a few calls later, far from its allowance of 50, with one warning."""
    problem = problems.SmoothProblem((1.3, 3.7, 0.7))
    model, boundary = grid(8, 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        calls = problems.solve(model, boundary, problem, solver=solver, tol=0.0)
    assert calls <= 10
    assert len(caught) == 1
    gave_up = problems.GAVE_UP.fullmatch(str(caught[0].message))
    count, named, reached, tol = gave_up.groups()
    assert (int(count), named, float(tol)) == (calls, solver, 0.0)
    assert 0.0 < float(reached) < 1e-9
    assert model.disp_err((problem.arena, [problem.u]), set()) < 1e-4  # it did solve


def test_repeated_solve_meets_a_tol_that_takes_several_calls():
    """Power 8 on a 2 × 2 grid does not meet 1e-12 in one call, but each call lowers the residual."""
    problem = problems.SmoothProblem((1.3, 3.7, 0.7))
    model, boundary = grid(2, 8)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # no give-up warning
        assert problems.solve(model, boundary, problem, tol=1e-12) > 1
        model.solve(1e-12, "pcg")  # the stored solution meets tol: no stop warning
