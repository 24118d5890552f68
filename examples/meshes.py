"""Small meshes for the tests. Cells list their vertices ascending; edges are keyed (low, high)."""
from quandel import Nexus


def tri(power):
    """The single triangle (0,0), (1,0), (0,1)."""
    return Nexus([(0, 0), (1, 0), (0, 1)], {k: (power, set()) for k in [(0, 1), (0, 2), (1, 2)]},
                 [((0, 1, 2), power)])


def square(power):
    """The unit square cut along its diagonal (0, 2)."""
    return Nexus([(0, 0), (1, 0), (1, 1), (0, 1)],
                 {k: (power, set()) for k in [(0, 1), (1, 2), (0, 2), (2, 3), (0, 3)]},
                 [((0, 1, 2), power), ((0, 2, 3), power)])


SQUARE_BOUNDARY = ({0, 1, 2, 3}, {(0, 1), (1, 2), (2, 3), (0, 3)})


def grid_data(n, distort=0.0, seed=1):
    """A structured n×n triangulation of the unit square, each cell cut along its rising diagonal.

    Interior vertices move by up to `distort` × h in a reproducible pattern. Returns the points, the
    triangles (ascending vertex triples), and the boundary vertices and edges (low, high)."""
    import random

    rng = random.Random(seed)
    h = 1.0 / n
    pts, index = [], {}
    for j in range(n + 1):
        for i in range(n + 1):
            x, y = i * h, j * h
            if 0 < i < n and 0 < j < n and distort:
                x += distort * h * (2 * rng.random() - 1)
                y += distort * h * (2 * rng.random() - 1)
            index[i, j] = len(pts)
            pts.append((x, y))
    triangles = []
    for j in range(n):
        for i in range(n):
            a, b, c, d = index[i, j], index[i + 1, j], index[i + 1, j + 1], index[i, j + 1]
            triangles += [tuple(sorted((a, b, c))), tuple(sorted((a, c, d)))]
    bvers = {index[i, j] for (i, j) in index if i in (0, n) or j in (0, n)}
    bedges = {e for t in triangles for e in triangle_edges(t)
              if e[0] in bvers and e[1] in bvers and _on_same_side(pts[e[0]], pts[e[1]])}
    return pts, triangles, (bvers, bedges)


def triangle_edges(t):
    """The edges (A, B), (A, C), (B, C) of a triangle whose vertices are listed ascending."""
    return [(t[0], t[1]), (t[0], t[2]), (t[1], t[2])]


def model_of(pts, triangles, power):
    """A model of uniform power whose edges are keyed (low, high) from ascending triangles."""
    edges = {e for t in triangles for e in triangle_edges(t)}
    return Nexus(pts, {e: (power, set()) for e in sorted(edges)}, [(t, power) for t in triangles])


def grid(n, power, distort=0.0, seed=1):
    """The grid of `grid_data` as a model of uniform power, with its boundary (vertex set, edge set)."""
    pts, triangles, boundary = grid_data(n, distort, seed)
    return model_of(pts, triangles, power), boundary


SIDES = {"left": (0, 0.0), "right": (0, 1.0), "bottom": (1, 0.0), "top": (1, 1.0)}


def unmarking(points, boundary, sides):
    """The boundary (vertex set, edge set) of a unit-square grid less its edges on the named sides
    ("left", "right", "bottom", "top"); the vertices kept are those of the edges kept."""
    _, bedges = boundary
    on = [SIDES[side] for side in sides]
    kept = {e for e in bedges if not any(points[e[0]][k] == points[e[1]][k] == v for k, v in on)}
    return {v for e in kept for v in e}, kept


def _on_same_side(p, q):
    return any(p[k] == q[k] and p[k] in (0.0, 1.0) for k in (0, 1))
