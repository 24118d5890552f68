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
    return pts, triangles, boundary_of(triangles)


def triangle_edges(t):
    """The edges (A, B), (A, C), (B, C) of a triangle whose vertices are listed ascending."""
    return [(t[0], t[1]), (t[0], t[2]), (t[1], t[2])]


def ascending(t):
    """A triangle as a tuple of its vertex indices (any integers, numpy ones too) in ascending order."""
    return tuple(sorted(int(v) for v in t))


def model_of(points, triangles, power):
    """A model of uniform power from any triangle list, as a mesh generator gives it: each triangle is
    sorted and its edges keyed (low, high) from the sorted triple, which applies the mesh rules of
    docs/reference.md. Points may be any pairs of reals."""
    cells = [ascending(t) for t in triangles]
    edges = {e for cell in cells for e in triangle_edges(cell)}
    return Nexus([(float(x), float(y)) for x, y in points], {e: (power, set()) for e in sorted(edges)},
                 [(cell, power) for cell in cells])


def listed_keys(cells):
    """The edges (A, B), (A, C), (B, C) of every cell, keyed exactly as the cell lists them."""
    return {(t[i], t[j]) for t in cells for i, j in [(0, 1), (0, 2), (1, 2)]}


def keyed_as_listed(points, cells, power, extra_keys=frozenset()):
    """A model of uniform power whose cells are taken as given and whose edges are keyed as the cells
    list them, with `extra_keys` beside: cells that list a shared edge in one order work whatever that
    order, and set_dofs refuses cells that list it in both."""
    return Nexus(points, {e: (power, set()) for e in listed_keys(cells) | extra_keys},
                 [(tuple(t), power) for t in cells])


def boundary_of(triangles):
    """The boundary (vertex set, edge set) of a mesh given as any triangle list: the edges, keyed (low,
    high), that belong to one triangle only, and their end vertices."""
    uses = {}
    for t in triangles:
        for edge in triangle_edges(ascending(t)):
            uses[edge] = uses.get(edge, 0) + 1
    bedges = {edge for edge, count in uses.items() if count == 1}
    return {v for edge in bedges for v in edge}, bedges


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

