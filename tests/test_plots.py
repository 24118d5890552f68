"""Plot lists: shapes, tiling, and values on an exactly reproduced polynomial problem."""
import json
import math
import os
import pathlib
import struct
import subprocess
import sys

import pytest

from conftest import arena_xy, skip_without_proc
from meshes import grid, grid_data, model_of, triangle_edges
from problems import PolynomialProblem, derivative, random_polynomial, solve
from quandel import Arena, Nexus

CONSTS = (1.0, 3.0, 0.5)


def evaluate(coeffs, x, y):
    return sum(c * x**i * y**j for (i, j), c in coeffs.items())


@pytest.fixture(scope="module", params=[1, 3])
def solved(request):
    power = request.param
    problem = PolynomialProblem(random_polynomial(power, seed=3), CONSTS)
    model, boundary = grid(2, power, distort=0.25)
    solve(model, boundary, problem)
    return model, problem, power


def test_plot_sys_lists_every_edge_once():
    model, _ = grid(2, 2)
    xs, ys, zs = model.plot_sys()
    assert len(xs) == len(ys) == len(zs) == 3 * 16
    for k in range(16):
        assert all(math.isnan(v[3 * k + 2]) for v in (xs, ys, zs))
        assert zs[3 * k] == zs[3 * k + 1] == 0.0
    assert Nexus([], {}, []).plot_sys() == [[], [], []]


def is_separator(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0] == 0x7FF8000000000000


def test_plot_sys_segments_are_the_edges_from_first_to_second_vertex():
    pts, triangles, _ = grid_data(2, distort=0.3)
    xs, ys, _ = model_of(pts, triangles, 1).plot_sys()
    segments = [((xs[k], ys[k]), (xs[k + 1], ys[k + 1])) for k in range(0, len(xs), 3)]
    edges = {(pts[a], pts[b]) for t in triangles for a, b in triangle_edges(t)}
    assert len(segments) == len(edges) and set(segments) == edges
    assert all(is_separator(v[k]) for v in (xs, ys) for k in range(2, len(xs), 3))


def test_plot_sys_third_list_is_nan_exactly_where_x_is():
    nan = float("nan")
    model = Nexus([(nan, 0.0), (1.0, 0.0), (0.0, nan)], {k: (1, set()) for k in [(0, 1), (0, 2), (1, 2)]},
                  [((0, 1, 2), 1)])
    xs, ys, zs = model.plot_sys()
    assert [math.isnan(z) for z in zs] == [math.isnan(x) for x in xs]
    assert all(z == 0.0 for x, z in zip(xs, zs) if not math.isnan(x))
    assert all(is_separator(zs[k]) for k in range(2, len(zs), 3))
    # Vertex 2 ends two edges with a finite x and a NaN y: its third entry stays 0.0.
    assert sum(1 for k, y in enumerate(ys) if k % 3 != 2 and math.isnan(y)) == 2


@pytest.mark.parametrize("seg", [0, 1, 2, 5])
def test_curve_lengths_and_values(solved, seg):
    model, problem, power = solved
    xs, ys, vs = model.plot_curves(seg)
    per_edge = seg + 2 if seg >= 2 and power > 1 else 3  # kind-0 edges carry no samples
    assert len(xs) == len(ys) == len(vs) == 16 * per_edge
    for x, y, v in zip(xs, ys, vs):
        if math.isnan(x):
            assert math.isnan(y) and math.isnan(v)
        else:
            assert v == pytest.approx(evaluate(problem.coeffs, x, y), abs=1e-9)


@pytest.mark.parametrize("seg", [1, 2, 3, 6])
def test_disp_triangles_tile_the_mesh_and_values_are_exact(solved, seg):
    model, problem, power = solved
    (xs, ys, vs), tris = model.plot_disp(seg)
    interior = (seg - 1) * (seg - 2) // 2 if seg >= 3 else 0
    on_edges = 3 * (seg - 1) if power > 1 else 0  # kind-0 edges carry no samples
    block = 3 + on_edges + interior
    assert len(xs) == len(ys) == len(vs) == 8 * block

    def area(a, b, c):
        return abs((xs[b] - xs[a]) * (ys[c] - ys[a]) - (xs[c] - xs[a]) * (ys[b] - ys[a])) / 2

    # Each element's points form one block starting with its corners; its triples stay in the block
    # and their areas add up to the element's.
    covered = [0.0] * 8
    for triple in tris:
        assert type(triple) is list and all(type(i) is int for i in triple)
        a, b, c = triple
        assert a < b < c < len(xs) and a // block == c // block
        covered[a // block] += area(a, b, c)
    for k in range(8):
        corners = area(k * block, k * block + 1, k * block + 2)
        assert covered[k] == pytest.approx(corners, rel=1e-12)
    assert sum(covered) == pytest.approx(1.0, abs=1e-12)  # the unit square
    if power > 1:
        assert len(tris) == 8 * seg * seg
    for x, y, v in zip(xs, ys, vs):
        assert v == pytest.approx(evaluate(problem.coeffs, x, y), abs=1e-9)


def test_curve_samples_are_among_disp_points(solved):
    model, _, _ = solved
    for seg in (2, 4):
        xs, ys, vs = model.plot_curves(seg)
        (dx, dy, dv), _ = model.plot_disp(seg)
        points = set(zip(dx, dy, dv))
        assert all((x, y, v) in points for x, y, v in zip(xs, ys, vs) if not math.isnan(x))


@pytest.mark.parametrize("res", [0, 2, 3, 5])
def test_flux_lengths_and_values(solved, res):
    model, problem, power = solved
    x, y, z, fx, fy, fz = model.plot_flux(res)
    interior = (res - 1) * (res - 2) // 2 if res >= 3 else 0
    assert len(x) == len(y) == len(z) == len(fx) == len(fy) == len(fz) == 8 * interior
    assert set(z) <= {0.0} and set(fz) <= {0.0}
    gx, gy = derivative(problem.coeffs, 0), derivative(problem.coeffs, 1)
    for px, py, vx, vy in zip(x, y, fx, fy):
        assert vx == pytest.approx(evaluate(gx, px, py), abs=1e-8)
        assert vy == pytest.approx(evaluate(gy, px, py), abs=1e-8)


def embedded_square():
    """The two-triangle square numbered with every vertex on the prescribed boundary and g = 1 + xy
    embedded there: every vertex holds its value, and set_vals has not run."""
    model, (bvers, bedges) = grid(1, 2)
    a = Arena()
    x, y = a.new_var(), a.new_var()
    g = a.rev_add_f64(1.0, a.mul(x, y))
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.embed_bcond(sorted(bvers), sorted(bedges), a, [g])
    return model, a


READ_OUTS = {
    "plot_curves": lambda model, a: model.plot_curves(2),
    "plot_disp": lambda model, a: model.plot_disp(4),
    "plot_flux": lambda model, a: model.plot_flux(4),
    "energy": lambda model, a: model.energy(),
    "disp_err": lambda model, a: model.disp_err((a, [0]), set()),
    "flux_err": lambda model, a: model.flux_err((a, [0, 1]), set()),
}


@pytest.mark.parametrize("state", ["new", "boundary values embedded"])
@pytest.mark.parametrize("read_out", READ_OUTS)
def test_read_outs_before_set_vals_fail(fatal, state, read_out):
    """Whatever embed_bcond has written, nothing is drawn or measured before set_vals: the curves
    would show the boundary values at the vertices and 0.0 between them."""
    model, a = embedded_square() if state != "new" else (grid(1, 2)[0], arena_xy())
    fatal(lambda: READ_OUTS[read_out](model, a), "index out of bounds: the len is 0 but the index is 0")


def curve_runs(model, seg):
    """The runs of plot_curves(seg), each a list of (x, y, value), sorted by their points."""
    runs, run = [], []
    for point in zip(*model.plot_curves(seg)):
        if math.isnan(point[0]):
            runs.append(run)
            run = []
        else:
            run.append(point)
    assert run == []
    return sorted(runs, key=lambda r: [p[:2] for p in r])


def test_curves_leave_out_edges_that_no_cell_lists():
    """With the reverse of every key in the map too, unused by any cell, the curves draw each edge of
    the mesh once, as the model without those keys does: an unused key has no displacement."""
    pts, triangles, boundary = grid_data(2, distort=0.25)
    problem = PolynomialProblem(random_polynomial(3, seed=3), CONSTS)
    plain = model_of(pts, triangles, 3)
    keys = {e for t in triangles for e in triangle_edges(t)}
    doubled = Nexus(pts, {e: (3, set()) for e in keys | {(b, a) for a, b in keys}}, [(t, 3) for t in triangles])
    for model in (plain, doubled):
        solve(model, boundary, problem)
    for seg in (1, 4):
        got, want = curve_runs(doubled, seg), curve_runs(plain, seg)
        assert len(got) == len(want) == len(keys)
        for run, expected in zip(got, want):
            assert [p[:2] for p in run] == [p[:2] for p in expected]
            assert [p[2] for p in run] == pytest.approx([p[2] for p in expected], abs=1e-12)


@pytest.mark.parametrize("method", ["plot_curves", "plot_disp", "plot_flux"])
def test_plot_argument_errors(solved, method):
    model, _, _ = solved
    with pytest.raises(OverflowError):
        getattr(model, method)(-1)
    with pytest.raises(TypeError, match="^argument '(seg|res)': 'float' object cannot be interpreted as an integer$"):
        getattr(model, method)(2.0)


@pytest.mark.skipif(os.environ.get("QUANDEL_SANITIZED") == "1",
                    reason="the address sanitizer aborts on a failed huge allocation instead of throwing")
@pytest.mark.parametrize("method", ["plot_curves", "plot_disp", "plot_flux"])
def test_huge_sample_counts_fail_cleanly(solved, method):
    model, _, _ = solved
    with pytest.raises(BaseException) as info:
        getattr(model, method)(2**40)
    assert isinstance(info.value, MemoryError) or info.value.args == ("capacity overflow",)


# Children of the test below. Each solves the 2×2 power-3 grid with the workers it is given and takes
# as its room 384 MiB, or less when a limit set before leaves less beside what it maps after the solve
# (so with every worker the pool started already mapped).
#
# "measure METHOD" scales what the result of a small count took to find a count whose result takes
# about a third of the room, and calls the read-out at that count with no limit of its own. It prints
# by how much the call grew the mapped address space at its peak (what an address-space limit counts),
# read in this fresh process only when the call passed the peak its start left.
#
# "check MEASURED" calls each read-out first with counts no machine can serve, then at the measured
# count under an address-space limit that leaves the measured growth / 1.12 beside what the process
# maps, and last under one that leaves 1.4 times the growth. It prints what each call raised, by how
# much the peak of the resident set grew (from a reset peak; the served calls come last so that a
# peak that cannot be reset is small for the others), and for a served call the lengths it returned
# against those of the grid. A refused call must leave the model's plots as they were.
PLOT_ROOM_SCRIPT = r"""
import json
import resource
import sys
sys.path.insert(0, sys.argv[1])
from meshes import grid
from problems import PolynomialProblem, random_polynomial, solve

METHODS = ("plot_curves", "plot_disp", "plot_flux")

def status(key):
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith(key + ":"))) << 10

def shape(method, n):
    # Floats and triples a read-out returns on the 8 triangles and 16 edges of the grid (n >= 2).
    interior = (n - 1) * (n - 2) // 2
    if method == "plot_curves":
        return 3 * 16 * (n + 2), 0
    if method == "plot_flux":
        return 6 * 8 * interior, 0
    return 3 * 8 * (3 + 3 * (n - 1) + interior), 8 * n * n

def lists(method, n):
    # Bytes of the read-out's own lists of doubles and of index triples.
    floats, triples = shape(method, n)
    return floats * 8 + triples * 3 * 8

def least_count(enough):
    # The least n >= 3 with enough(n), which holds from some n on.
    low, high = 2, 4
    while not enough(high):
        low, high = high, 2 * high
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if enough(middle) else (middle, high)
    return high

def call(case, method, count, room=None):
    plot = getattr(model, method)
    try:
        open("/proc/self/clear_refs", "w").write("5")  # the peak restarts from the present size
    except OSError:
        pass  # a fresh process: the peak so far is small
    saved = resource.getrlimit(resource.RLIMIT_AS)
    before = status("VmRSS")
    if room is not None:
        limit = status("VmSize") + int(room)
        if saved[1] != resource.RLIM_INFINITY:
            limit = min(limit, saved[1])
        resource.setrlimit(resource.RLIMIT_AS, (limit, saved[1]))
    try:
        result = plot(count)
        raised = None
    except BaseException as error:
        result, raised = None, [type(error).__name__, str(error)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, saved)
    report = {"case": case, "method": method, "count": count, "raised": raised,
              "growth": status("VmHWM") - before}
    if result is not None:
        floats = sum(map(len, result[0] if method == "plot_disp" else result))
        report["returned"] = [floats, len(result[1]) if method == "plot_disp" else 0]
        report["expected"] = list(shape(method, count))
    return report

def sample():
    x, y, v = model.plot_curves(3)
    return sorted(map(repr, zip(x, y, v)))

model, boundary = grid(2, 3, distort=0.25)
solve(model, boundary, PolynomialProblem(random_polynomial(3, seed=3), (1.0, 3.0, 0.5)))
soft = resource.getrlimit(resource.RLIMIT_AS)[0]
room = 384 << 20 if soft == resource.RLIM_INFINITY else min(384 << 20, soft - status("VmSize"))
if room < 256 << 20:
    print(json.dumps({"room": room}))
    sys.exit()

if sys.argv[2] == "measure":
    method = sys.argv[3]
    plot = getattr(model, method)
    items = lambda n: sum(shape(method, n))
    small = least_count(lambda n: items(n) >= 1 << 18)
    # Counted from before the small call: an allocator that keeps what that call gave back lets the
    # measured call reuse it, which a fresh process could not.
    before = status("VmSize")
    result = plot(small)
    taken = status("VmSize") - before
    assert taken > 0, "the result of the small call took no address space"
    del result
    count = least_count(lambda n: taken * items(n) / items(small) >= room / 3)
    peak = status("VmPeak")
    result = plot(count)
    print(json.dumps({"room": room, "count": count, "growth": status("VmPeak") - before,
                      "passed_peak": status("VmPeak") > peak}))
    sys.exit()

measured = json.loads(sys.argv[3])
before = sample()
calls = [call("huge", method, count) for method in METHODS for count in (2**29, 2**40, 2**62, 2**64 - 1)]
# The read-out's own lists fit three times in the room of the refused call: the result is what does not.
assert all(3 * lists(method, count) < growth / 1.12 for method, (count, growth) in measured.items()), measured
calls += [call("refused", method, count, growth / 1.12) for method, (count, growth) in measured.items()]
calls += [call("served", method, count, 1.4 * growth) for method, (count, growth) in measured.items()]
print(json.dumps({"calls": calls, "unchanged": sample() == before}))
"""


def plot_room_children(env, *arg_lists):
    """Runs PLOT_ROOM_SCRIPT once per argument list, side by side (each measures only itself), in the
    environment `env`; returns their reports in order. Skips where /proc cannot be read."""
    skip_without_proc("the children measure their address space and resident set in /proc/self/status")
    examples = pathlib.Path(__file__).resolve().parent.parent / "examples"
    runs = [subprocess.Popen([sys.executable, "-c", PLOT_ROOM_SCRIPT, str(examples), *args], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for args in arg_lists]
    reports = []
    for run in runs:
        out, err = run.communicate(timeout=600)
        assert run.returncode == 0, err
        reports.append(json.loads(out))
    return reports


# What a read-out counts is held against what its calls really take, on every object allocator the
# interpreter may run (None: the one the suite runs): a count whose measured growth exceeds the room by
# 12% is refused at once, and with 40% more room than that growth it is served. The debug hooks are
# told apart from the allocator they wrap only by being hooks, so there the count may be generous.
@pytest.mark.skipif(os.environ.get("QUANDEL_SANITIZED") == "1",
                    reason="the sanitizers reserve far more address space than a limit here allows")
@pytest.mark.parametrize("workers, allocator", [(None, None), (1, None), (14, None), (64, None), (1024, None),
                                                (64, "malloc"), (14, "debug"), (1, "malloc_debug")])
def test_counts_beyond_the_room_fail_at_once_and_counts_within_it_are_served(workers, allocator):
    env = dict(os.environ)
    if workers is not None:
        env["QUANDEL_NUM_THREADS"] = str(workers)
    if allocator is not None:
        env["PYTHONMALLOC"] = allocator
    measured = {}
    methods = ["plot_curves", "plot_disp", "plot_flux"]
    for method, report in zip(methods, plot_room_children(env, *(["measure", method] for method in methods))):
        if "growth" not in report:
            pytest.skip(f"the address-space limit leaves {report['room']} bytes beside the pool")
        if not report["passed_peak"]:
            pytest.skip(f"{method}({report['count']}) did not pass the peak the process reached before it")
        measured[method] = [report["count"], report["growth"]]
    [report] = plot_room_children(env, ["check", json.dumps(measured)])
    if "calls" not in report:
        pytest.skip(f"the address-space limit leaves {report['room']} bytes beside the pool")
    # Up to 2^61 − 1 entries a list is merely too large for memory; beyond, its byte size overflows.
    overflow = ["FatalError", "capacity overflow"]
    raises = {2**29: ["MemoryError", ""], 2**40: ["MemoryError", ""], 2**62: overflow, 2**64 - 1: overflow}
    calls = report["calls"]
    assert [call["case"] for call in calls] == ["huge"] * 12 + ["refused"] * 3 + ["served"] * 3
    for call in calls:
        if call["case"] == "served":
            assert call["raised"] is None and call["returned"] == call["expected"], call
        else:
            assert call["raised"] == raises.get(call["count"], ["MemoryError", ""]), call
            assert call["growth"] < 16 << 20, call
    assert report["unchanged"]
