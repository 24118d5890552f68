"""Solves at the edges: tolerances below round-off, Ctrl-C during a solve, and a force load with c0 ≠ 1."""
import json
import os
import pathlib
import subprocess
import sys
from types import SimpleNamespace

import pytest

from conftest import interrupted_solve
from expr import plane, poly
from meshes import grid
from problems import derivative, solve

EXAMPLES = str(pathlib.Path(__file__).resolve().parent.parent / "examples")


def run_child(script, threads, *args, timeout=600):
    env = dict(os.environ, QUANDEL_NUM_THREADS=str(threads))
    result = subprocess.run([sys.executable, "-c", script, EXAMPLES, *map(str, args)], env=env,
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# The smooth problem with non-zero boundary data on a 8 x 8 grid at power 3: a reference solved to
# 1e-10, then for every solver a fresh model solved five times in a row at a tolerance that round-off
# does not allow. Reports each call's warning residual, energy and displacement error.
STAGNATION_SCRIPT = r"""
import json, re, sys, warnings
sys.path.insert(0, sys.argv[1])
tol = float(sys.argv[2])
from meshes import grid
from problems import SmoothProblem, solve

problem = SmoothProblem((1.3, 3.7, 0.7))
def model_with(solver, tol, rounds):
    model, boundary = grid(8, 3)
    solve(model, boundary, problem, solver=solver, tol=tol, rounds=rounds)
    return model

def measures(model):
    return {"energy": model.energy(), "err": model.disp_err((problem.arena, [problem.u]), set())}

out = {"reference": measures(model_with("pcg", 1e-10, 50)), "runs": {}}
for solver in ("cg", "pcg", "cr"):
    model = model_with(solver, 1e3, 1)  # assembled, x = 0 left as it is
    calls = []
    for call in range(5):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            model.solve(tol, solver)
        model.set_vals()
        texts = [str(w.message) for w in caught]
        residual = [float(re.search(r"residual (\S+),", t).group(1)) for t in texts]
        calls.append(dict(measures(model), residual=residual))
    out["runs"][solver] = calls
print(json.dumps(out))
"""


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("tol", [0.0, 1e-15])
def test_tolerance_below_round_off_stagnates_near_the_best_solution(threads, tol):
    out = run_child(STAGNATION_SCRIPT, threads, tol)
    ref = out["reference"]
    for solver, calls in out["runs"].items():
        residuals = [c["residual"] for c in calls]
        assert all(len(r) == 1 for r in residuals), (solver, residuals)  # every call warns once
        finals = [r[0] for r in residuals]
        best, median = min(finals), sorted(finals)[len(finals) // 2]
        # Round-off allows about 2e-13 here. Where a call ends near that floor depends on the last bits
        # of the matrix, which above one worker follow the order of the scatter's additions: now and
        # then one call ends a few times above the best (up to 4.2 times in 600 contended runs). An
        # iterate that drifts away from its best, call after call, ends most calls 4 to 100 times above
        # it and some far higher; calls that stay near it keep the median within 1.4 times the best.
        assert best < 1e-12, (solver, finals)
        assert median < 3 * best, (solver, finals)
        assert max(finals) < 30 * best, (solver, finals)
        for call in calls:
            assert call["energy"] == pytest.approx(ref["energy"], rel=1e-10), solver
            assert call["err"] == pytest.approx(ref["err"], rel=1e-6), solver


@pytest.mark.parametrize("solver", ["cg", "cr"])
def test_interrupt_stops_a_solve_and_leaves_the_model_usable(solver):
    result = interrupted_solve(solver, 1e3)
    assert result["ended"] == "interrupted"
    # Stopped where it was: far from the end of the run, at an iterate that left x = 0.
    assert result["error"] > 1e-4
    assert result["moved"]
    assert result["calls"] == 1


def test_force_scales_with_its_own_field_not_with_c0():
    """u polynomial, σ = ∇(u + w) with the bubble w = x(1−x)y(1−y): then −c0 div(∇u − σ) = c0 Δw is the
    force, rot σ = 0 and m = c1 σ − c0 ∇u. Both fields lie in the discrete spaces from power 4 on, so the
    solution is exact up to round-off; a force taken times c0 once more would not be."""
    x, y = plane()
    u = {(0, 0): 0.3, (1, 0): -0.7, (0, 1): 1.1, (2, 0): 0.4, (1, 1): -0.9, (0, 2): 0.25, (2, 1): 0.6}
    w = {(1, 1): 1.0, (2, 1): -1.0, (1, 2): -1.0, (2, 2): 1.0}
    lap_w = {k: v for k, v in {(0, 1): -2.0, (0, 2): 2.0, (1, 0): -2.0, (2, 0): 2.0}.items()}
    for c0, c1, c2 in [(1.7, 4.1, 0.6), (0.4, 2.5, 1.3)]:
        grad_u = [derivative(u, 0), derivative(u, 1)]
        sigma = [{**g} for g in grad_u]
        for axis in (0, 1):
            for k, v in derivative(w, axis).items():
                sigma[axis][k] = sigma[axis].get(k, 0.0) + v
        m = []
        for axis in (0, 1):
            terms = {k: c1 * v for k, v in sigma[axis].items()}
            for k, v in grad_u[axis].items():
                terms[k] = terms.get(k, 0.0) - c0 * v
            m.append(poly(x, y, terms).node)
        problem = SimpleNamespace(arena=x.arena, consts=(c0, c1, c2), u=poly(x, y, u).node,
                                  f=poly(x, y, {k: c0 * v for k, v in lap_w.items()}).node, m=m)
        flux = [poly(x, y, s).node for s in sigma]
        for power in (4, 5):
            model, boundary = grid(2, power, distort=0.2)
            solve(model, boundary, problem, tol=1e-13)
            assert model.disp_err((x.arena, [problem.u]), set()) < 1e-10, (c0, power)
            assert model.flux_err((x.arena, flux), set()) < 1e-9, (c0, power)
