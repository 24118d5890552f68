"""Solves a smooth two-field problem on a sequence of refined meshes and prints the errors and rates.

    python3 examples/quickstart.py [--powers 1 2 3] [--levels 4] [--solver pcg]
"""
import argparse
import math
import time

from meshes import grid
from problems import SmoothProblem, solve


def run(powers, levels, solver, consts=(1.0, 3.0, 0.5), out=print):
    problem = SmoothProblem(consts)
    rows = []
    for power in powers:
        out(f"power {power}")
        out(f"{'n':>4} {'dofs':>8} {'disp_err':>11} {'rate':>5} {'flux_err':>11} {'rate':>5} {'time':>7}")
        previous = None
        for level in range(levels):
            n = 2 ** (level + 1)
            start = time.perf_counter()
            model, boundary = grid(n, power)
            solve(model, boundary, problem, solver=solver, tol=1e-11)
            cells = set(range(2 * n * n))
            disp = model.disp_err((problem.arena, [problem.u]), cells)
            flux = model.flux_err((problem.arena, problem.flux), cells)
            seconds = time.perf_counter() - start
            rates = ("", "") if previous is None else tuple(
                f"{math.log2(p / e):5.2f}" for p, e in zip(previous, (disp, flux)))
            out(f"{n:>4} {model.tot_dofs()[0]:>8} {disp:11.3e} {rates[0]:>5} {flux:11.3e} {rates[1]:>5} {seconds:7.3f}")
            rows.append((power, n, disp, flux))
            previous = (disp, flux)
    return rows


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--powers", type=int, nargs="+", default=[1, 2, 3, 4])
    parser.add_argument("--levels", type=int, default=4)
    parser.add_argument("--solver", default="pcg", choices=["cg", "pcg", "cr"])
    args = parser.parse_args()
    run(args.powers, args.levels, args.solver)
