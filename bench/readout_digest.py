"""Bit digests of the road as Python sees it: for each power and solver, one hash per output of a
solve (the plot lists, the error norms, the energy) on a distorted grid with non-zero loads and
boundary data. It runs on one worker, where every loop and reduction has a fixed order, so two builds
print the same table exactly when they give the same bits; a change meant to leave the arithmetic of
the solve and of the read-outs alone must leave the table unchanged.

    PYTHONPATH=build/dev python3 bench/readout_digest.py
"""
import hashlib
import os
import pathlib
import struct
import sys
import warnings

os.environ["QUANDEL_NUM_THREADS"] = "1"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

from meshes import grid  # noqa: E402
from problems import SmoothProblem, solve  # noqa: E402


def digest(value):
    """A short hash of the raw bytes of a float, or of nested lists and tuples of floats and ints."""
    h = hashlib.blake2b(digest_size=8)

    def walk(v):
        if isinstance(v, (list, tuple)):
            for item in v:
                walk(item)
        elif isinstance(v, int):
            h.update(struct.pack("<q", v))
        else:
            h.update(struct.pack("<d", v))

    walk(value)
    return h.hexdigest()


def road(power, solver):
    problem = SmoothProblem((1.3, 3.7, 0.7))
    model, boundary = grid(4, power, distort=0.25)
    with warnings.catch_warnings():  # one call, whatever it reaches: the loop's warning says so
        warnings.filterwarnings("ignore", "solve_until_converged gave up", RuntimeWarning)
        solve(model, boundary, problem, solver=solver, tol=1e-10, rounds=1)
    return {
        "curves": model.plot_curves(3),
        "disp": model.plot_disp(3),
        "flux": model.plot_flux(3),
        "disp_err": model.disp_err((problem.arena, [problem.u]), set()),
        "flux_err": model.flux_err((problem.arena, problem.flux), set()),
        "energy": model.energy(),
    }


def main():
    names = ["curves", "disp", "flux", "disp_err", "flux_err", "energy"]
    print(f"{'power':>5} {'solver':>6} " + " ".join(f"{n:>16}" for n in names))
    for power in range(1, 7):
        for solver in ("cg", "cr", "pcg"):
            out = road(power, solver)
            print(f"{power:>5} {solver:>6} " + " ".join(f"{digest(out[n]):>16}" for n in names))


if __name__ == "__main__":
    main()
