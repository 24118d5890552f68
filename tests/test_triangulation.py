"""Displacement-plot triangles of thin elements, checked in exact rational arithmetic.

An element whose third corner lies 1e-9 .. 1e-14 off the line through the other two has sample
points that are collinear only up to rounding. Its plot triangles must still tile the hull of its
samples: none of zero area, no two overlapping, every sample used, and together covering the hull
except for triangles the plot's area threshold drops (each below that threshold)."""
import random
from fractions import Fraction

import pytest

from quandel import Nexus

OFFSETS = [1e-9, 1e-11, 1e-12, 1e-14]
ELEMENTS = 4


def thin_corners(rng, off):
    """Corners a, b, c with c `off` from the line ab, at positions no binary fraction holds."""
    x0, x1 = rng.uniform(-1.0, -0.1), rng.uniform(0.1, 1.0)
    slope, y0 = rng.uniform(-2.0, 2.0), rng.uniform(-1.0, 1.0)
    xm = x0 + (x1 - x0) * rng.uniform(0.05, 0.95)
    return [(x0, y0), (x1, y0 + slope * (x1 - x0)), (xm, y0 + slope * (xm - x0) + off)]


def thin_model(power, off, seed):
    """Separate thin elements, each with its own three vertices and edges, values all zero."""
    rng = random.Random(seed)
    vertices, cells, edges = [], [], {}
    for k in range(ELEMENTS):
        vertices += thin_corners(rng, off)
        a, b, c = 3 * k, 3 * k + 1, 3 * k + 2
        cells.append(((a, b, c), power))
        for key in [(a, b), (a, c), (b, c)]:
            edges[key] = (power, set())
    model = Nexus(vertices, edges, cells)
    model.set_boundary(set(range(len(vertices))), set(edges))
    model.set_dofs()
    model.set_solver()
    model.set_vals()
    return model, vertices


def exact(points):
    return [(Fraction(x), Fraction(y)) for x, y in points]


def cross(o, a, b):
    """Twice the signed area of o, a, b: positive for a left turn."""
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def hull(points):
    """The convex hull, counter-clockwise, without collinear points (monotone chain)."""
    pts = sorted(set(points))
    if len(pts) < 3:
        return pts

    def chain(seq):
        out = []
        for p in seq:
            while len(out) >= 2 and cross(out[-2], out[-1], p) <= 0:
                out.pop()
            out.append(p)
        return out[:-1]

    return chain(pts) + chain(reversed(pts))


def polygon_area2(poly):
    return sum(cross(poly[0], poly[i], poly[i + 1]) for i in range(1, len(poly) - 1))


def separated(t, u):
    """Whether the interiors of counter-clockwise triangles t and u are disjoint: some edge line of one
    has the whole other triangle on its outer side (or on the line)."""
    for first, second in ((t, u), (u, t)):
        for i in range(3):
            a, b = first[i], first[(i + 1) % 3]
            if all(cross(a, b, p) <= 0 for p in second):
                return True
    return False


def check_tiling(points, triples, threshold):
    triangles = []
    for tri in triples:
        corners = [points[i] for i in tri]
        area2 = cross(*corners)
        assert area2 != 0, f"triangle {tri} has zero area"
        triangles.append(corners if area2 > 0 else corners[::-1])

    boxes = [(min(p[0] for p in t), max(p[0] for p in t), min(p[1] for p in t), max(p[1] for p in t))
             for t in triangles]
    for i in range(len(triangles)):
        for j in range(i + 1, len(triangles)):
            bi, bj = boxes[i], boxes[j]
            if bi[1] <= bj[0] or bj[1] <= bi[0] or bi[3] <= bj[2] or bj[3] <= bi[2]:
                continue
            assert separated(triangles[i], triangles[j]), f"triangles {triples[i]} and {triples[j]} overlap"

    assert {points[i] for tri in triples for i in tri} == set(points), "a sample is in no triangle"

    # Disjoint triangles inside the hull: the missing area is what the threshold dropped, at most
    # one triangle of twice-area below it per triangle a triangulation of n points can have beyond
    # those kept (2n - 5 in all). The predicate's area may be off by a small factor, hence the 2.
    missing = polygon_area2(hull(points)) - sum(cross(*t) for t in triangles)
    n = len(set(points))
    assert 0 <= missing <= (2 * n - 5 - len(triangles)) * 2 * threshold


@pytest.mark.parametrize("off", OFFSETS)
@pytest.mark.parametrize("seg", [2, 3, 5, 8])
@pytest.mark.parametrize("power", [1, 2, 3, 4])
def test_thin_elements_plot_as_exact_tilings_of_their_samples(power, seg, off):
    model, vertices = thin_model(power, off, seed=power * 1000 + seg * 10 + OFFSETS.index(off))
    (xs, ys, _), tris = model.plot_disp(seg)
    # Corners, seg - 1 samples per edge where the edges carry inner values (power 2 up), the lattice.
    block = 3 + (3 * (seg - 1) if power >= 2 else 0) + (seg - 1) * (seg - 2) // 2
    assert len(xs) == len(ys) == ELEMENTS * block

    per_block = {}
    for tri in tris:
        owner = {i // block for i in tri}
        assert len(owner) == 1, f"triangle {tri} mixes elements"
        per_block.setdefault(owner.pop(), []).append(tri)
    assert sorted(per_block) == list(range(ELEMENTS))

    for k, triples in per_block.items():
        start = k * block
        # The block's first point is its element's first corner.
        corners = next(vertices[3 * e:3 * e + 3] for e in range(ELEMENTS) if vertices[3 * e] == (xs[start], ys[start]))
        det = float(cross(*exact(corners)))
        points = exact(zip(xs[start:start + block], ys[start:start + block]))
        check_tiling(points, [[i - start for i in tri] for tri in triples], 1e-10 * min(1.0, abs(det)))
