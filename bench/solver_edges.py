"""Solvers asked for more than round-off allows: a table over powers × meshes × tolerances × solvers.

Run with the module to measure on the path, e.g.
    PYTHONPATH=build/<dir> python3 bench/solver_edges.py [--powers 1-6] [--meshes 8,16,32] [--out file.json]

Each row solves the smooth problem (non-zero boundary data, c = (1.3, 3.7, 0.7)) from zero at one
tolerance, then calls solve a second time at the same tolerance from where the first stopped. Printed per
row: whether each call converged, the final residual of each call (from the warning; "<tol" when it
converged), the smallest residual any run reached on that problem, the displacement error of the
result relative to the converged solution's, and the iteration count (from the warning; "-" when the
call converged, which the module does not report). Prints a table and asserts nothing.
"""
import argparse
import json
import math
import pathlib
import re
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

from meshes import grid  # noqa: E402
from problems import SmoothProblem  # noqa: E402

CONSTS = (1.3, 3.7, 0.7)
WARNING = re.compile(r"^solver '(\w+)' stopped after (\d+) iterations with residual (\S+), tol (\S+)$")


def fresh_model(n, power, problem):
    model, (bvers, bedges) = grid(n, power)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.embed_bcond(sorted(bvers), sorted(bedges), problem.arena, [problem.u])
    model.set_consts(list(CONSTS))
    model.set_force(0, set(), problem.arena, [problem.f])
    model.set_moment(0, set(), problem.arena, problem.m)
    model.assemble()
    return model


def one_solve(model, tol, solver):
    """(converged, iterations or None, residual or None)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        model.solve(tol, solver)
    for w in caught:
        match = WARNING.match(str(w.message))
        if match:
            return False, int(match.group(2)), float(match.group(3))
    return True, None, None


def disp_error(model, problem):
    model.set_vals()
    return model.disp_err((problem.arena, [problem.u]), set())


def span(text):
    if "-" in text:
        a, b = text.split("-")
        return list(range(int(a), int(b) + 1))
    return [int(v) for v in text.split(",")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--powers", default="1-6")
    parser.add_argument("--meshes", default="8,16,32")
    parser.add_argument("--tols", default="1e-8,1e-10,1e-12,1e-14")
    parser.add_argument("--solvers", default="cg,pcg,cr")
    parser.add_argument("--out", help="also write the rows as JSON lines to this file")
    args = parser.parse_args()
    tols = [float(t) for t in args.tols.split(",")]
    problem = SmoothProblem(CONSTS)
    out = open(args.out, "w") if args.out else None
    head = ("p", "mesh", "unknowns", "solver", "tol", "conv1", "res1", "iters1", "conv2", "res2", "iters2",
            "err1/conv", "err2/conv")
    print(" ".join(f"{h:>10}" for h in head), flush=True)
    for power in span(args.powers):
        for n in span(args.meshes):
            # The reference: pcg to a tolerance every solver reaches, repeated until it stops warning.
            ref = fresh_model(n, power, problem)
            kind = power - 1  # the system holds the free skeleton numbers: all free ones but the interiors
            unknowns = ref.tot_dofs()[0] - 2 * n * n * (kind * (3 * kind + 1) // 2)
            for _ in range(20):
                if one_solve(ref, 1e-9, "pcg")[0]:
                    break
            err_conv = disp_error(ref, problem)
            for solver in args.solvers.split(","):
                for tol in tols:
                    model = fresh_model(n, power, problem)
                    c1, it1, r1 = one_solve(model, tol, solver)
                    e1 = disp_error(model, problem)
                    c2, it2, r2 = one_solve(model, tol, solver)
                    e2 = disp_error(model, problem)
                    row = dict(power=power, mesh=n, unknowns=unknowns, solver=solver, tol=tol, conv1=c1, res1=r1,
                               iters1=it1, conv2=c2, res2=r2, iters2=it2, err1=e1 / err_conv, err2=e2 / err_conv,
                               err_conv=err_conv)
                    if out:
                        out.write(json.dumps(row) + "\n")
                        out.flush()
                    fmt = lambda r: "<tol" if r is None else f"{r:.2e}"  # noqa: E731
                    cells = (power, n, unknowns, solver, f"{tol:.0e}", "yes" if c1 else "no", fmt(r1),
                             "-" if it1 is None else it1, "yes" if c2 else "no", fmt(r2),
                             "-" if it2 is None else it2, f"{e1 / err_conv:.3g}", f"{e2 / err_conv:.3g}")
                    print(" ".join(f"{c:>10}" for c in cells), flush=True)
    if out:
        out.close()


if __name__ == "__main__":
    main()
