"""Plot lists: shapes, tiling, and values on an exactly reproduced polynomial problem."""
import math
import os
import struct

import pytest

from meshes import grid, grid_data, model_of, triangle_edges
from problems import PolynomialProblem, derivative, random_polynomial, solve
from quandel import Nexus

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


@pytest.mark.parametrize("method", ["plot_curves", "plot_disp", "plot_flux"])
def test_plots_before_set_vals_fail(fatal, method):
    model, _ = grid(1, 2)
    fatal(lambda: getattr(model, method)(4), "index out of bounds: the len is 0 but the index is 0")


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
