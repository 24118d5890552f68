"""How soon the repeat loop of examples/problems.py gives up when `tol` is below what rounding allows.

Run with the module to measure on the path, e.g.
    PYTHONPATH=build/<dir> python3 bench/repeat_loop.py [--n 16] [--powers 6-10] [--tol 1e-300]

Each row solves the smooth problem of examples/problems.py, c = (1, 2, 0.5), on the n × n grid with
`problems.solve` (default rounds and patience) at a `tol` no call meets, and prints the calls, the
lowest residual the loop's warning names, the time of the whole road (assembly included, a small
part) and that time per call. Prints a table and asserts nothing.
"""
import argparse
import pathlib
import re
import sys
import time
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

from meshes import grid  # noqa: E402
from problems import SmoothProblem, solve  # noqa: E402

LOWEST = re.compile(r"gave up at call \d+ of solver '\w+' with lowest residual (\S+),")


def span(text):
    low, _, high = text.partition("-")
    return list(range(int(low), int(high or low) + 1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=16)
    parser.add_argument("--powers", type=span, default=span("6-10"))
    parser.add_argument("--solvers", default="cg,pcg,cr")
    parser.add_argument("--tol", type=float, default=1e-300)
    args = parser.parse_args()
    problem = SmoothProblem((1.0, 2.0, 0.5))
    print(f"{'n':>3} {'p':>3} {'solver':<6} {'calls':>5} {'lowest residual':>16} {'time':>8} {'per call':>9}")
    for power in args.powers:
        for solver in args.solvers.split(","):
            model, boundary = grid(args.n, power)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                start = time.perf_counter()
                calls = solve(model, boundary, problem, solver=solver, tol=args.tol)
                elapsed = time.perf_counter() - start
            lowest = [m.group(1) for w in caught if (m := LOWEST.search(str(w.message)))]
            print(f"{args.n:>3} {power:>3} {solver:<6} {calls:>5} {(lowest or ['met'])[0]:>16} {elapsed:>7.1f}s "
                  f"{elapsed / calls:>8.2f}s", flush=True)


if __name__ == "__main__":
    main()
