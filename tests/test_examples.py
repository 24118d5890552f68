"""The examples run as users run them."""
import importlib.util
import math
import os
import pathlib
import re
import subprocess
import sys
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
    # One BLAS thread: the drawing needs no more, and each thread's buffers would cost address space.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    result = subprocess.run([sys.executable, str(EXAMPLES / "pictures.py"), "--out", str(tmp_path), "--n", "2",
                             "--power", str(power)], env=env, capture_output=True, text=True, timeout=300, check=True)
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


# --- repeating solve: the loops of examples/problems.py and of the reference -------------------------

def reference_loop():
    """The reference's solve_until_converged, taken from its text."""
    text = (EXAMPLES.parent / "docs" / "reference.md").read_text()
    source = re.search(r"^def solve_until_converged\(.*?\n(?=\S)", text, re.S | re.M).group(0)
    namespace = {}
    exec("import re\nimport warnings\n" + source, namespace)
    return namespace["solve_until_converged"]


# Each loop as (call on a model and a tol, its allowance of calls).
LOOPS = {
    "problems": (lambda model, tol: problems.solve_until_converged(model, "pcg", tol), 50),
    "reference": (lambda model, tol: reference_loop()(model, tol), 20),
}


class ScriptedSolves:
    """A model whose successive solve calls stop at the given residuals: None meets tol, a number or
    a string is the residual of the "stopped after" warning, "tol" warns of a negative tol only."""

    def __init__(self, residuals):
        self.residuals = residuals
        self.calls = 0

    def solve(self, tol, solver):
        residual = self.residuals[self.calls]
        self.calls += 1
        if residual == "tol":
            warnings.warn("tol is negative or infinite: solve stops when the residual is below |tol|",
                          RuntimeWarning)
        elif residual is not None:
            text = residual if isinstance(residual, str) else f"{residual:e}"
            warnings.warn(f"solver '{solver}' stopped after 12 iterations with residual {text}, tol {tol:e}",
                          RuntimeWarning)


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("residuals, calls", [
    ([None], 1),
    (["tol"], 1),                                   # a warning that is not a stop ends nothing
    ([1e-6, 1e-9, 2e-11, None], 4),                 # each call lowers the residual until tol is met
    ([3e-12, 5e-12, 4e-12, 6e-12, 1e-13, None], 4),  # three calls in a row above the lowest end the loop
    ([4e-12] * 4 + [None], 4),                      # so do three that only repeat it
    ([1e-6, 2e-6, 3e-6, 1e-7, 2e-7, 1e-9, None], 7),  # two calls that end higher are no stall
    (["-nan", "-nan", None], 1),                    # a singular system: nothing to gain
    ([10.0 ** -k for k in range(60)], None),        # lowering at every call: the allowance ends it
], ids=["met", "tol-warning", "lowering", "raised", "repeated", "recovered", "nan", "allowance"])
def test_repeated_solve_stops_once_the_calls_no_longer_lower_the_residual(loop, residuals, calls):
    run, rounds = LOOPS[loop]
    model = ScriptedSolves(residuals)
    assert run(model, 1e-14) == model.calls == (rounds if calls is None else calls)


def test_repeated_solve_below_round_off_returns_after_a_few_calls():
    """tol 0 is met by no call: the loop returns once the residual stalls at round-off, far from its
    allowance of 50 (4 to 10 calls at 1 to 64 workers, as the rounding falls)."""
    problem = problems.SmoothProblem((1.3, 3.7, 0.7))
    model, boundary = grid(8, 3)
    calls = problems.solve(model, boundary, problem, tol=0.0)
    assert calls <= 20
    assert model.disp_err((problem.arena, [problem.u]), set()) < 1e-4  # it did solve


def test_repeated_solve_meets_a_tol_that_takes_several_calls():
    """Power 8 on a 2 × 2 grid does not meet 1e-12 in one call, but each call lowers the residual."""
    problem = problems.SmoothProblem((1.3, 3.7, 0.7))
    model, boundary = grid(2, 8)
    assert problems.solve(model, boundary, problem, tol=1e-12) > 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        model.solve(1e-12, "pcg")  # the stored solution meets tol: no stop warning
