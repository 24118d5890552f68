"""quandel and a general finite-element library side by side on one problem and one mesh.

    PYTHONPATH=build/<dir> python3 bench/peers.py [--quick | --unknowns N] [--powers 1 2 ...] [--reps R]

The problem: the structured unit-square grid of examples/meshes.py, constants c = (1, 2, 0.5), loads
f = x + 2 and m = (1 − y, x + 0.5), boundary values u = x·y (so σ·t = ∂u/∂t on the boundary), at about
`--unknowns` condensed unknowns per power (3×10^5; `--quick` 3×10^4). The peer is NGSolve when it is
installed (`pip install ngsolve`): `H1(order=P) * HCurl(order=P, type1=True)` on the same points and
triangles, `condense=True`, the same bilinear form, CG with its Jacobi ("local") preconditioner. Both
solvers stop on the same absolute test, √(r·z) < tol with z the Jacobi-preconditioned residual (quandel
also asks ‖r‖ < tol); r·z does not change when basis functions are rescaled, so the test does not favour
either basis. All integrands are polynomials both quadratures integrate exactly, so the two discrete
solutions are the same function and the energies agree to the solver tolerance; the peer's test alone
is the looser, so its run also solves on to tol/1000 (untimed) and shows that energy too. The peer's BLAS
is held to one thread per process (its own task pool does the parallel work).

Every run is its own subprocess (peak memory is that process's VmHWM); runs are interleaved
(repetition, power, workers, library) and each table shows the best of `--reps`. Measures:
- assembly: quandel `set_solver` + `assemble`; peer bilinear and linear form assembly with condensation
  (pattern, element matrices, Schur complements, Jacobi set-up) and the condensed right-hand side;
- set_vals: quandel `set_vals`; peer recovery of the condensed unknowns (harmonic extension plus the
  interior solve);
- solve: pcg iterations, time per iteration and total, with all workers (`--workers`, by default the
  processors this process may use, as the module counts them: its affinity mask bounded by a cgroup
  CPU quota), with one worker too when `--solve-one-worker` is given (otherwise one-worker runs skip
  the solve and time set_vals on zeros);
- peak memory of the all-worker run: the whole process, and above the process holding the mesh input;
- the energies ½ a(U, U).
quandel's Python API gives no iteration count for a converged solve. When gdb is on the PATH, one more
untimed all-worker run per power reads the count from the solver's report; otherwise the iteration
columns of quandel show "-".

Nothing here asserts: the machine may be shared, so read the ratios (ours/peer, below 1 we are faster or
smaller) rather than the seconds.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

CONSTS = (1.0, 2.0, 0.5)
MARK = "RESULT "


def cgroup_quota(folder, v2):
    """The processors a CPU quota set in one cgroup folder lets the process keep busy, rounded up; None
    when the folder sets none (v2 cpu.max "max", v1 cpu.cfs_quota_us −1) or cannot be read."""
    try:
        if v2:
            with open(os.path.join(folder, "cpu.max")) as f:
                quota, period = f.read().split()[:2]
        else:
            with open(os.path.join(folder, "cpu.cfs_quota_us")) as f, \
                    open(os.path.join(folder, "cpu.cfs_period_us")) as g:
                quota, period = f.read().strip(), g.read().strip()
    except (OSError, ValueError):
        return None
    if not (quota.isdigit() and period.isdigit()) or int(period) == 0:
        return None
    return -(-int(quota) // int(period))


def usable_processors():
    """The processors this process may use, counted as the module counts them for its default worker
    count: the affinity mask, bounded by a CPU quota of its cgroups or their ancestors; at least 1."""
    count = len(os.sched_getaffinity(0))
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split(":", 2)
        if len(fields) < 3:
            continue
        controllers, path = fields[1], fields[2].rstrip("/")
        if not controllers:
            top, v2 = "/sys/fs/cgroup", True
        elif "cpu" in controllers.split(","):
            top, v2 = "/sys/fs/cgroup/cpu", False
        else:
            continue
        # Under a cgroup namespace or a container's own mount the path may not lie below the mount:
        # the mount's root stands for it.
        if not path.startswith("/") or "/.." in path or not os.path.isdir(top + path):
            path = ""
        while True:
            quota = cgroup_quota(top + path, v2)
            if quota is not None:
                count = min(count, quota)
            if not path:
                break
            path = path[:path.rfind("/")]
    return max(count, 1)


def cells_per_side(unknowns, power):
    """Free condensed unknowns of the n×n grid are about n²(6p − 2) for power p."""
    return max(2, round((unknowns / (6.0 * power - 2.0)) ** 0.5))


def interior_per_triangle(power):
    return (power - 1) * (3 * power - 2) // 2


def status_mb(field):
    """A memory figure of this process from /proc/self/status (VmRSS now, VmHWM its peak)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return None


def start_peak():
    """The resident size now and the peak so far; from here on the peak counts afresh where the kernel
    lets us reset it (the model's own memory is then peak − resident size now)."""
    start = status_mb("VmRSS"), status_mb("VmHWM")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return start


def peaks(start):
    """(process peak, peak above the start). Not ru_maxrss: after exec it still holds the parent's
    resident size at the fork, which would charge the driver's memory to every run."""
    peak = status_mb("VmHWM")
    return max(peak, start[1]), peak - start[0]


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


# --- one run in its own process ------------------------------------------------------------------------


def run_quandel(power, n, tol, solve):
    from quandel import Arena
    from meshes import grid_data, model_of

    pts, triangles, (bvers, bedges) = grid_data(n)
    start = start_peak()
    arena = Arena()
    x, y = arena.new_var(), arena.new_var()
    u = arena.mul(x, y)
    f = arena.add_f64(x, 2.0)
    m = [arena.rev_sub_f64(1.0, y), arena.add_f64(x, 0.5)]
    model = model_of(pts, triangles, power)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    out = {"set_solver": timed(model.set_solver)}
    model.embed_bcond(sorted(bvers), sorted(bedges), arena, [u])
    model.set_consts(list(CONSTS))
    model.set_force(0, set(), arena, [f])
    model.set_moment(0, set(), arena, m)
    out["assemble"] = timed(model.assemble)
    out["assembly"] = out["set_solver"] + out["assemble"]
    if solve:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            out["solve"] = timed(lambda: model.solve(tol, "pcg"))
        if caught:
            out["warning"] = str(caught[-1].message)
    out["set_vals"] = timed(model.set_vals)
    out["energy"] = model.energy() if solve else None
    out["unknowns"] = model.tot_dofs()[0] - len(triangles) * interior_per_triangle(power)
    out["peak_mb"], out["extra_mb"] = peaks(start)
    return out


def ngsolve_mesh(pts, triangles, bedges):
    import numpy as np
    from netgen.meshing import Mesh

    xy = np.array(pts, dtype=float)
    tri = np.array(triangles, dtype=np.int32)
    a, b, c = xy[tri[:, 0]], xy[tri[:, 1]], xy[tri[:, 2]]
    clockwise = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0]) < 0
    tri[clockwise] = tri[clockwise][:, [0, 2, 1]]  # netgen wants counter-clockwise triangles
    mesh = Mesh(dim=2)
    mesh.AddPoints(np.column_stack([xy, np.zeros(len(xy))]))
    mesh.AddElements(dim=2, index=mesh.AddRegion("square", dim=2), data=tri, base=0)
    mesh.AddElements(dim=1, index=mesh.AddRegion("bnd", dim=1), data=np.array(sorted(bedges), dtype=np.int32),
                     base=0)
    return mesh


def run_peer(power, n, tol, solve, workers):
    import ngsolve as ng
    from meshes import grid_data

    pts, triangles, (_, bedges) = grid_data(n)
    start = start_peak()
    ng.SetNumThreads(workers)
    out = {}
    with ng.TaskManager():
        mesh = ng.Mesh(ngsolve_mesh(pts, triangles, bedges))
        space = ng.H1(mesh, order=power, dirichlet="bnd") * ng.HCurl(mesh, order=power, type1=True, dirichlet="bnd")
        (u, s), (v, t) = space.TnT()
        c0, c1, c2 = CONSTS
        form = ng.BilinearForm(space, condense=True)
        form += (c0 * (ng.grad(u) - s) * (ng.grad(v) - t) + (c1 - c0) * s * t + c2 * ng.curl(s) * ng.curl(t)) * ng.dx
        jacobi = ng.Preconditioner(form, "local")
        load = ng.LinearForm(space)
        load += ((ng.x + 2) * v + ng.CF((1 - ng.y, ng.x + 0.5)) * t) * ng.dx
        sol = ng.GridFunction(space)
        sol.components[0].Set(ng.x * ng.y, ng.BND)
        sol.components[1].Set(ng.CF((ng.y, ng.x)), ng.BND)
        lift, rhs, step = (sol.vec.CreateVector() for _ in range(3))
        lift.data = sol.vec
        step[:] = 0.0

        def assemble():
            form.Assemble()
            load.Assemble()
            load.vec.data += form.harmonic_extension_trans * load.vec
            rhs.data = load.vec - form.mat * lift

        def solve_to(tolerance):
            cg = ng.CGSolver(form.mat, jacobi.mat, tol=None, atol=tolerance, maxiter=10**7)
            cg.Solve(rhs=rhs, sol=step, initialize=False)
            return cg.iterations - 1  # its count includes the check of the starting residual

        def recover():
            sol.vec.data = lift + step
            sol.vec.data += form.harmonic_extension * sol.vec
            sol.vec.data += form.inner_solve * load.vec

        def energy():
            uh, sh = sol.components
            density = (c0 * (ng.grad(uh) - sh) * (ng.grad(uh) - sh) + (c1 - c0) * sh * sh
                       + c2 * ng.curl(sh) * ng.curl(sh))
            return 0.5 * ng.Integrate(density, mesh, order=2 * power)

        out["assembly"] = timed(assemble)
        if solve:
            out["solve"] = timed(lambda: out.__setitem__("iterations", solve_to(tol)))
        out["set_vals"] = timed(recover)
        if solve:
            out["energy"] = energy()
            # Its test is on r·z alone, so at the same tol its iterate can sit further from the discrete
            # solution than ours; solved on (untimed), the energy shows the two discretisations agree.
            solve_to(tol * 1e-3)
            recover()
            out["energy_tight"] = energy()
        out["unknowns"] = space.FreeDofs(True).NumSet()
    out["peak_mb"], out["extra_mb"] = peaks(start)
    return out


# --- the driver ----------------------------------------------------------------------------------------

# Stops at the entry of quandel's solve-by-name (found by name, whatever its trailing parameters), keeps
# the address of the report it returns, and prints converged, iterations and residual from it.
GDB_SCRIPT = r"""set pagination off
set confirm off
catch load quandel
run
python
import re
for line in gdb.execute("info functions ^quandel::solve", to_string=True).splitlines():
    found = re.match(r"\s*(0x[0-9a-f]+)\s+quandel::solve\(quandel::EqnSystem&, double, std::basic_string_view.*\)$", line)
    if found:
        gdb.execute("break *" + found.group(1))
        break
end
delete 1
continue
set $report = $rdi
finish
printf "REPORT %d %lu %.17g\n", *(unsigned char*)$report, *(unsigned long*)($report + 8), *(double*)($report + 16)
continue
"""


def child_command(lib, power, n, workers, args, solve):
    cmd = [sys.executable, os.path.abspath(__file__), "--run", lib, "--power", str(power), "--cells", str(n),
           "--workers", str(workers), "--tol", repr(args.tol)]
    return cmd + ([] if solve else ["--no-solve"])


def child_env(workers):
    # The peer's dense kernels would otherwise start BLAS threads of their own inside every task of its
    # element loop; on a busy machine that made its condensation at powers 9 and 10 some 60 times slower.
    return dict(os.environ, QUANDEL_NUM_THREADS=str(workers), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


def run_child(lib, power, n, workers, args, solve):
    proc = subprocess.run(child_command(lib, power, n, workers, args, solve), env=child_env(workers),
                          capture_output=True, text=True)
    lines = [line for line in proc.stdout.splitlines() if line.startswith(MARK)]
    if proc.returncode != 0 or not lines:
        sys.stderr.write(f"{lib} power {power} workers {workers} failed:\n{proc.stderr[-2000:]}\n")
        return None
    return json.loads(lines[-1][len(MARK):])


def count_quandel_iterations(power, n, workers, args):
    """Runs one solve under gdb and reads (converged, iterations, residual) from the solver's report."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as script:
        script.write(GDB_SCRIPT)
    try:
        proc = subprocess.run([gdb, "-q", "-batch", "-nx", "-x", script.name, "--args"]
                              + child_command("quandel", power, n, workers, args, True),
                              env=child_env(workers), capture_output=True, text=True)
    finally:
        os.unlink(script.name)
    found = re.search(r"^REPORT (\d+) (\d+) (\S+)$", proc.stdout, re.M)
    if not found:
        return None
    converged, iterations, residual = int(found[1]), int(found[2]), float(found[3])
    # A report that does not look like one (a changed layout) is not trusted.
    if converged != 1 or not 0.0 <= residual < args.tol:
        return None
    return iterations


def peer_available():
    """Looked up, not imported: the driver stays small, and its children start from a small process."""
    import importlib.util

    return importlib.util.find_spec("ngsolve") is not None


def best(results, lib, power, workers, key):
    values = [r[key] for r in results.get((lib, power, workers), []) if r.get(key) is not None]
    return min(values) if values else None


def fmt(value, form):
    return "-" if value is None else format(value, form)


def ratio(ours, theirs):
    return None if ours is None or theirs is None or theirs == 0 else ours / theirs


def table(title, powers, column):
    """One measure: rows of (power, ours, peer, ours/peer); `column(power)` gives (ours, peer, form)."""
    print(f"\n{title}")
    print(f"{'power':>5} {'quandel':>12} {'peer':>12} {'ratio':>7}")
    for power in powers:
        ours, theirs, form = column(power)
        print(f"{power:>5} {fmt(ours, form):>12} {fmt(theirs, form):>12} {fmt(ratio(ours, theirs), '.2f'):>7}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--powers", type=int, nargs="+", default=list(range(1, 11)))
    parser.add_argument("--unknowns", type=float, default=3e5, help="condensed unknowns per power")
    parser.add_argument("--quick", action="store_true", help="3×10^4 unknowns per power")
    parser.add_argument("--reps", type=int, default=2, help="interleaved repetitions; tables show the best")
    parser.add_argument("--tol", type=float, default=1e-10)
    parser.add_argument("--workers", type=int, default=usable_processors(),
                        help="the 'all workers' count (default: the processors this process may use)")
    parser.add_argument("--solve-one-worker", action="store_true", help="also solve in the one-worker runs")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--run", choices=["quandel", "peer"], help=argparse.SUPPRESS)
    parser.add_argument("--power", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--cells", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--no-solve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.run:
        if args.run == "quandel":
            out = run_quandel(args.power, args.cells, args.tol, not args.no_solve)
        else:
            out = run_peer(args.power, args.cells, args.tol, not args.no_solve, args.workers)
        print(MARK + json.dumps(out), flush=True)
        return

    unknowns = 3e4 if args.quick else args.unknowns
    libs = ["quandel"] + ([] if args.no_peer or not peer_available() else ["peer"])
    if "peer" not in libs:
        print("peer library not installed (pip install ngsolve) or disabled: quandel only")
    all_workers = args.workers
    worker_counts = [1] if all_workers == 1 else [1, all_workers]
    sizes = {p: cells_per_side(unknowns, p) for p in args.powers}
    print(f"unit square, c = {CONSTS}, tol {args.tol:g}, about {unknowns:.0e} condensed unknowns per power, "
          f"best of {args.reps}, workers 1 and {all_workers} ({usable_processors()} usable processors); "
          f"load average at start {os.getloadavg()[0]:.1f}")

    results = {}
    for rep in range(args.reps):
        for power in args.powers:
            for workers in worker_counts:
                solve = workers == all_workers or args.solve_one_worker
                for lib in libs:
                    out = run_child(lib, power, sizes[power], workers, args, solve)
                    if out is not None:
                        results.setdefault((lib, power, workers), []).append(out)
                        print(f"  {lib}, power {power}, {workers} worker(s): {json.dumps(out)}", file=sys.stderr,
                              flush=True)
    iterations = {}
    for power in args.powers:
        iterations[power] = count_quandel_iterations(power, sizes[power], all_workers, args)
        print(f"  quandel, power {power}: {iterations[power]} iterations", file=sys.stderr, flush=True)

    def pick(key, workers, scale=1.0, form=".3f"):
        def column(power):
            ours, theirs = best(results, "quandel", power, workers, key), best(results, "peer", power, workers, key)
            return (None if ours is None else ours * scale, None if theirs is None else theirs * scale, form)
        return column

    def per_iteration(power):
        ours, theirs = best(results, "quandel", power, all_workers, "solve"), best(results, "peer", power, all_workers,
                                                                                  "solve")
        its = iterations[power], best(results, "peer", power, all_workers, "iterations")
        return (None if ours is None or not its[0] else 1e3 * ours / its[0],
                None if theirs is None or not its[1] else 1e3 * theirs / its[1], ".3f")

    powers = args.powers
    print(f"\n{'power':>5} {'cells':>6} {'quandel unknowns':>17} {'peer unknowns':>14}")
    for p in powers:
        print(f"{p:>5} {sizes[p]:>6} {fmt(best(results, 'quandel', p, all_workers, 'unknowns'), 'd'):>17} "
              f"{fmt(best(results, 'peer', p, all_workers, 'unknowns'), 'd'):>14}")
    for workers in worker_counts:
        table(f"assembly, {workers} worker(s) [s]", powers, pick("assembly", workers))
    for workers in worker_counts:
        table(f"set_vals (peer: recovery of condensed unknowns), {workers} worker(s) [s]", powers,
              pick("set_vals", workers))
    table("pcg iterations", powers,
          lambda p: (iterations[p], best(results, "peer", p, all_workers, "iterations"), "d"))
    table(f"time per iteration, {all_workers} workers [ms]", powers, per_iteration)
    solve_counts = worker_counts if args.solve_one_worker else [all_workers]
    for workers in solve_counts:
        table(f"solve total, {workers} worker(s) [s]", powers, pick("solve", workers))
    table(f"peak memory of the whole process, {all_workers} workers [MB]", powers,
          pick("peak_mb", all_workers, form=".0f"))
    table(f"peak memory above the process after mesh input, {all_workers} workers [MB]", powers,
          pick("extra_mb", all_workers, form=".0f"))

    print(f"\nenergies ½ a(U, U); the peer's also solved on to tol {args.tol * 1e-3:g}; relative differences to ours")
    print(f"{'power':>5} {'quandel':>19} {'peer':>19} {'diff':>8} {'peer, solved on':>19} {'diff':>8}")
    for p in powers:
        def energies(lib, key):
            return [r[key] for r in results.get((lib, p, all_workers), []) if r.get(key) is not None]

        ours, theirs, tight = energies("quandel", "energy"), energies("peer", "energy"), energies("peer", "energy_tight")

        def spread(others):
            return max(abs(a - b) / abs(b) for a in ours for b in others) if ours and others else None

        print(f"{p:>5} {fmt(ours[0] if ours else None, '.15f'):>19} {fmt(theirs[0] if theirs else None, '.15f'):>19} "
              f"{fmt(spread(theirs), '.1e'):>8} {fmt(tight[0] if tight else None, '.15f'):>19} "
              f"{fmt(spread(tight), '.1e'):>8}")

    for (lib, power, workers), runs in sorted(results.items()):
        for message in sorted({r["warning"] for r in runs if "warning" in r}):
            print(f"{lib}, power {power}, {workers} worker(s): {message}")

    print(f"\nratios ours/peer (below 1 we are faster or smaller); all = {all_workers} workers")
    print("| power | assembly, 1 worker | assembly, all | pcg iterations | time per iteration (all) "
          "| solve total (all) | peak memory |")
    print("|---|---|---|---|---|---|---|")
    for p in powers:
        cells = [pick("assembly", 1)(p), pick("assembly", all_workers)(p),
                 (iterations[p], best(results, "peer", p, all_workers, "iterations"), ""), per_iteration(p),
                 pick("solve", all_workers)(p), pick("peak_mb", all_workers)(p)]
        print(f"| {p} | " + " | ".join(fmt(ratio(a, b), ".2f") for a, b, _ in cells) + " |")


if __name__ == "__main__":
    main()
