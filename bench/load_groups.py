"""Time and memory of assemble and set_vals when every triangle has a force group and a moment group
of its own, the only way to give per-cell loads.

    PYTHONPATH=build/<dir> python3 bench/load_groups.py [--cells 20000,50000] [--workers 1,8,all]
                                                       [--tapes 3,60] [--power 2] [--repeat 3]

Each configuration runs in a fresh child process with QUANDEL_NUM_THREADS set ("all": the processors
this process may run on). The child builds the n × n grid of examples/meshes.py with n chosen for
about the requested cell count, binds to triangle t force group t + 1 and moment group t + 1, each
with a tape of its own of the given node count (3: x, y and one constant; more: a chain of
arithmetic on x and y ending in the triangle's constant), then calls set_solver, assemble and
set_vals `repeat` times. It prints the median time of assemble and of set_vals, and the growth of the
peak resident size (ru_maxrss) over the first assemble and set_vals. Prints one table; asserts
nothing.
"""
import argparse
import gc
import json
import math
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time
import warnings

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def tape(quandel, nodes, value, moment):
    """A tape of about `nodes` nodes whose outputs are `value` (force) or (value, −value) (moment)."""
    arena = quandel.Arena()
    x, y = arena.new_var(), arena.new_var()
    if nodes <= 3:
        out = arena.new_cst(value)
    else:
        # x·0 + y·0 keeps the chain a function of the points while every output stays the constant.
        # Each method returns the id of the node it appended last, so `acc` + 1 is the node count.
        acc = arena.add(arena.mul_f64(x, 0.0), arena.mul_f64(y, 0.0))
        while acc + 3 < nodes:
            acc = arena.add_f64(arena.mul_f64(acc, 1.0), 0.0)
        out = arena.add_f64(acc, value)
    if not moment:
        return arena, [out]
    return arena, [out, arena.neg(out)]


def child(cells, nodes, power, repeat):
    sys.path.insert(0, str(EXAMPLES))
    import quandel
    from meshes import grid

    n = max(1, round(math.sqrt(cells / 2)))
    model, boundary = grid(n, power)
    model.set_boundary(*boundary)
    model.set_dofs()
    model.set_consts([1.0, 2.0, 0.5])
    triangles = 2 * n * n
    for t in range(triangles):
        value = 1.0 + (t % 97) / 97.0
        model.set_force(t + 1, {t}, *tape(quandel, nodes, value, False))
        model.set_moment(t + 1, {t}, *tape(quandel, nodes, value, True))
    gc.collect()
    assemble_times, set_vals_times, growth = [], [], 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for call in range(repeat):
            model.set_solver()
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            start = time.perf_counter()
            model.assemble()
            middle = time.perf_counter()
            model.set_vals()
            end = time.perf_counter()
            if call == 0:
                growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0
            assemble_times.append(middle - start)
            set_vals_times.append(end - middle)
    print(json.dumps({"groups": triangles, "assemble": statistics.median(assemble_times),
                      "set_vals": statistics.median(set_vals_times), "growth": growth}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", default="20000,50000")
    parser.add_argument("--workers", default="1,8,all")
    parser.add_argument("--tapes", default="3")
    parser.add_argument("--power", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", nargs=2, type=int, metavar=("CELLS", "NODES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.power, args.repeat)
        return
    every = len(os.sched_getaffinity(0))
    workers = sorted({every if w == "all" else int(w) for w in args.workers.split(",")})
    print(f"{'groups':>7} {'tape':>5} {'workers':>7} {'assemble [s]':>13} {'set_vals [s]':>13} {'peak growth [MB]':>17}")
    for cells in (int(c) for c in args.cells.split(",")):
        for nodes in (int(k) for k in args.tapes.split(",")):
            for w in workers:
                env = dict(os.environ, QUANDEL_NUM_THREADS=str(w))
                out = subprocess.run([sys.executable, __file__, "--child", str(cells), str(nodes), "--power",
                                      str(args.power), "--repeat", str(args.repeat)],
                                     env=env, check=True, capture_output=True, text=True).stdout
                r = json.loads(out.strip().splitlines()[-1])
                print(f"{r['groups']:>7} {nodes:>5} {w:>7} {r['assemble']:>13.3f} {r['set_vals']:>13.3f} "
                      f"{r['growth']:>17.1f}", flush=True)


if __name__ == "__main__":
    main()
