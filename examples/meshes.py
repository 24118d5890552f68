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


def grid(n, power, distort=0.0, seed=1):
    """A structured n×n triangulation of the unit square, each cell cut along its rising diagonal.

    Interior vertices move by up to `distort` × h in a reproducible pattern. Returns the model and
    the boundary (vertex set, edge set)."""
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
    cells, edges = [], set()
    for j in range(n):
        for i in range(n):
            a, b, c, d = index[i, j], index[i + 1, j], index[i + 1, j + 1], index[i, j + 1]
            for tri_ in (sorted((a, b, c)), sorted((a, c, d))):
                cells.append((tuple(tri_), power))
                edges.update({(tri_[0], tri_[1]), (tri_[0], tri_[2]), (tri_[1], tri_[2])})
    bvers = {index[i, j] for (i, j) in index if i in (0, n) or j in (0, n)}
    bedges = {e for e in edges if e[0] in bvers and e[1] in bvers and _on_same_side(pts[e[0]], pts[e[1]])}
    model = Nexus(pts, {e: (power, set()) for e in sorted(edges)}, cells)
    return model, (bvers, bedges)


def _on_same_side(p, q):
    return any(p[k] == q[k] and p[k] in (0.0, 1.0) for k in (0, 1))
