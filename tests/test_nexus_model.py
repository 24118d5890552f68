"""Nexus construction, boundary marking, numbering, constants and load groups."""
import math
import re
from fractions import Fraction

import pytest

from conftest import arena_xy, fatal_type_of
from meshes import SQUARE_BOUNDARY, grid, grid_data, keyed_as_listed, listed_keys, model_of, square, tri
from problems import PolynomialProblem, SmoothProblem, random_polynomial, solve, solve_until_converged
from quandel import Arena, Nexus


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "Nexus.__new__() missing 3 required positional arguments: 'pts', 'edges', and 'cells'"),
    (([],), {}, "Nexus.__new__() missing 2 required positional arguments: 'edges' and 'cells'"),
    (([], {}), {}, "Nexus.__new__() missing 1 required positional argument: 'cells'"),
    (([], {}, [], 0), {}, "Nexus.__new__() takes 3 positional arguments but 4 were given"),
    (([], {}, []), {"pts": []}, "Nexus.__new__() got multiple values for argument 'pts'"),
    (([], {}, []), {"mesh": 1}, "Nexus.__new__() got an unexpected keyword argument 'mesh'"),
])
def test_constructor_argument_matching(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        Nexus(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("pts, edges, cells, error, text", [
    (5, {}, [], TypeError, "argument 'pts': 'int' object cannot be converted to 'Sequence'"),
    ({(0, 0)}, {}, [], TypeError, "argument 'pts': 'set' object cannot be converted to 'Sequence'"),
    ([(0, 0, 0)], {}, [], ValueError, "expected a sequence of length 2 (got 3)"),
    ([("a", 0)], {}, [], TypeError, "argument 'pts': must be real number, not str"),
    ([], [], [], TypeError, "argument 'edges': 'list' object cannot be converted to 'PyDict'"),
    ([(0, 0)], {(0, 0): (1, set(), 0)}, [], ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    ([(0, 0)], {(0, 0): [1, set()]}, [], TypeError, "argument 'edges': 'list' object cannot be converted to 'PyTuple'"),
    ([(0, 0)], {(0, 0): (1, frozenset())}, [], TypeError,
     "argument 'edges': 'frozenset' object cannot be converted to 'PySet'"),
    ([(0, 0)], {(0, 0): (1, {"s"})}, [], TypeError, "argument 'edges': 'str' object cannot be interpreted as an integer"),
    ([(0, 0)], {(0, 0, 0): (1, set())}, [], ValueError, "expected a sequence of length 2 (got 3)"),
    ([(0, 0)], {}, [[(0, 0, 0), 1]], TypeError, "argument 'cells': 'list' object cannot be converted to 'PyTuple'"),
    ([(0, 0)], {}, [((0, 0), 1)], ValueError, "expected a sequence of length 3 (got 2)"),
    ([(0, 0)], {}, [((0, 0, 1.0), 1)], TypeError,
     "argument 'cells': 'float' object cannot be interpreted as an integer"),
    ([(0, 0)], {}, [((0, 0, 2**31), 1)], OverflowError, None),
    ([(0, 0)], {(0, -2**31 - 1): (1, set())}, [], OverflowError, None),
    ([5], {}, [], TypeError, "argument 'pts': 'int' object cannot be converted to 'Sequence'"),
    ([(2**1024, 0)], {}, [], OverflowError, None),
    ([(0, 0)], {5: (1, set())}, [], TypeError, "argument 'edges': 'int' object cannot be converted to 'Sequence'"),
    ([(0, 0)], {(0, 0.0): (1, set())}, [], TypeError,
     "argument 'edges': 'float' object cannot be interpreted as an integer"),
    ([(0, 0)], {(0, 0): ("1", set())}, [], TypeError,
     "argument 'edges': 'str' object cannot be interpreted as an integer"),
    ([(0, 0)], {(0, 0): (1, [])}, [], TypeError, "argument 'edges': 'list' object cannot be converted to 'PySet'"),
    ([(0, 0)], {}, 5, TypeError, "argument 'cells': 'int' object cannot be converted to 'Sequence'"),
    ([(0, 0)], {}, [((0, 0, 0), 1, 0)], ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    ([(0, 0)], {}, [(5, 1)], TypeError, "argument 'cells': 'int' object cannot be converted to 'Sequence'"),
    ([(0, 0)], {}, [((0, 0, 0), 1.0)], TypeError, "argument 'cells': 'float' object cannot be interpreted as an integer"),
    ([(0, 0)], {}, [((0, 0, 0), -2**31 - 1)], OverflowError, None),
])
def test_constructor_conversion_errors(pts, edges, cells, error, text):
    with pytest.raises(error) as info:
        Nexus(pts, edges, cells)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("pts, edges, cells, text", [
    ([(0, 0)], {(0, 1): (1, set())}, [], "index out of bounds: the len is 1 but the index is 1"),
    ([(0, 0)], {(-1, 0): (1, set())}, [], "index out of bounds: the len is 1 but the index is 18446744073709551615"),
    ([(0, 0)], {(0, 0): (11, set())}, [], "undefined edge power!"),
    ([(0, 0)], {(0, 0): (0, set())}, [], "undefined edge power!"),
    ([(0, 0)], {}, [((0, 0, 0), 0)], "undefined element power!"),
    ([(0, 0)], {}, [((0, 0, 0), 11)], "undefined element power!"),
    ([(0, 0)], {}, [((0, 3, 0), 1)], "index out of bounds: the len is 1 but the index is 3"),
    # every edge is checked before any cell
    ([(0, 0)], {(0, 0): (0, set())}, [((0, 0, 5), 1)], "undefined edge power!"),
])
def test_constructor_fatal_conditions(fatal, pts, edges, cells, text):
    error = fatal(lambda: Nexus(pts, edges, cells), text)
    assert type(error).__mro__[1:] == (BaseException, object)


def test_fatal_exception_type_is_hidden_and_not_an_exception():
    error = fatal_type_of(lambda: Nexus([(0, 0)], {}, [((0, 0, 0), 0)]))
    import quandel
    assert not hasattr(quandel, type(error).__name__)
    try:
        try:
            Nexus([(0, 0)], {}, [((0, 0, 0), 0)])
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("the fatal-error exception was caught as Exception")
    except BaseException as e:  # noqa: B036
        assert e.args == ("undefined element power!",)


def test_power_ten_and_keywords_accepted():
    Nexus([(0, 0)], {(0, 0): (10, set())}, [((0, 0, 0), 10)])
    a = Nexus(cells=[((0, 1, 2), 2)], pts=[(0, 0), (1, 0), (0, 1)],
              edges={k: (2, set()) for k in [(0, 1), (0, 2), (1, 2)]})
    b = tri(2)
    a.set_dofs()
    b.set_dofs()
    assert a.tot_dofs() == b.tot_dofs() == [14, -1]


def test_edge_dict_mutated_during_conversion_is_safe():
    edges = {}

    class Key:
        def __index__(self):
            edges.clear()
            for k in range(100):
                edges[(k, k)] = (1, set())
            return 0

    edges[(Key(), 0)] = (1, set())
    model = Nexus([(0, 0)], edges, [])
    model.set_dofs()


def test_huge_reported_length_does_not_abort():
    class Points:
        def __len__(self):
            return 10**18

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return [(0, 0), (1, 0), (0, 1)][i]

    model = Nexus(Points(), {(0, 1): (1, set()), (0, 2): (1, set()), (1, 2): (1, set())}, [((0, 1, 2), 1)])
    model.set_dofs()
    assert model.tot_dofs() == [6, -1]


class Raising:
    """A sequence of length n whose item access raises `error`."""

    def __init__(self, error, n=1):
        self.error, self.n = error, n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise self.error


class SubTypeError(TypeError):
    pass


def _type_error_with_cause():
    error = TypeError("boom")
    error.__cause__ = KeyError("k")
    return error


# An error raised by the caller's own objects while they are read: only an exact TypeError gets the
# argument's name, and keeps its cause.
@pytest.mark.parametrize("make_args, error, text", [
    (lambda e: (Raising(e), {}, []), TypeError, "argument 'pts': boom"),
    (lambda e: ([Raising(e, 2)], {}, []), TypeError, "argument 'pts': boom"),
    (lambda e: ([(0, 0)], {Raising(e, 2): (1, set())}, []), TypeError, "argument 'edges': boom"),
    (lambda e: ([(0, 0)], {}, Raising(e)), TypeError, "argument 'cells': boom"),
    (lambda e: ([(0, 0)], {}, [(Raising(e, 3), 1)]), TypeError, "argument 'cells': boom"),
])
def test_constructor_errors_from_callers_objects(make_args, error, text):
    with pytest.raises(TypeError) as info:
        Nexus(*make_args(_type_error_with_cause()))
    assert type(info.value) is TypeError
    assert str(info.value) == text
    assert isinstance(info.value.__cause__, KeyError)
    for passing in (SubTypeError("sub"), KeyError("key")):
        with pytest.raises(type(passing)) as info:
            Nexus(*make_args(passing))
        assert info.value is passing


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Points:
    """A sequence that is neither a list nor a tuple, whose length cannot be asked."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


def test_constructor_accepts_every_documented_shape():
    class Dict(dict):
        pass

    class Tuple(tuple):
        pass

    class Set(set):
        pass

    pts = Points([[0, 0], (Real(1.5), Index(0)), (0.0, 1)])
    edges = Dict({(0, 1): Tuple((1, Set({-5}))), (1, 0): (1, set()), (Index(0), 2): (1, {Index(3)}),
                  (1, 2): (Index(1), set())})
    cells = [Tuple(([0, 1, Index(2)], 1))]
    model = Nexus(pts, edges, cells)
    # Edges in ascending key order, each from its key's first to its second point; (0, 1) and (1, 0)
    # are two edges.
    xs, ys, _ = model.plot_sys()
    assert xs[0::3] == [0.0, 0.0, 1.5, 1.5] and xs[1::3] == [1.5, 0.0, 0.0, 0.0]
    assert ys[0::3] == [0.0, 0.0, 0.0, 0.0] and ys[1::3] == [0.0, 1.0, 0.0, 1.0]
    assert all(type(v) is float for v in xs + ys)
    model.set_dofs()
    assert model.tot_dofs() == [6, -1]


def test_later_dict_entry_under_the_same_pair_wins():
    pts = [(0, 0), (1, 0), (0, 1)]
    cells = [((0, 1, 2), 2)]
    for first, last, outcome in [(3, 2, [14, -1]), (2, 3, None)]:
        edges = {(0, 1): (first, set()), (Index(0), 1): (last, set()), (0, 2): (2, set()), (1, 2): (2, set())}
        model = Nexus(pts, edges, cells)
        if outcome is None:
            error = fatal_type_of(model.set_dofs)
            assert error.args == ("edge power differs from element power!",)
        else:
            model.set_dofs()
            assert model.tot_dofs() == outcome


def thin_pair(power):
    """Two cells on opposite sides of their edge (0, 1), the first so thin that the textbook turn
    (b − a) × (c − a) puts it on the wrong side: judged by it, the pair would share one side."""
    pts = [(0.1, 0.2), (1.1, 12.2), (float.fromhex("0x1.6e0d0e7b1a8a5p-1"), float.fromhex("0x1.e51395b8a7cf7p+2")),
           (1.0, 0.0)]
    a, b, c = ([Fraction(v) for v in p] for p in pts[:3])
    exact = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    assert turn(pts, (0, 1, 2)) < 0 < exact  # the textbook formula in doubles, and exactly
    return keyed_as_listed(pts, [(0, 1, 2), (0, 1, 3)], power)


# tot_dofs after set_dofs. Single triangle of power P: 3 vertices + 3(P-1) inner + 3P flux numbers,
# plus the interior count p(3p+1)/2 with p = P-1. Square and thin pair: 4 vertices, 5 edges, 2 triangles.
@pytest.mark.parametrize("make, power, expected", [
    (tri, 1, [6, -1]),      # 3 + 0 + 3
    (tri, 2, [14, -1]),     # 3 + 3 + 6 + 2
    (tri, 3, [25, -1]),     # 3 + 6 + 9 + 7
    (tri, 10, [186, -1]),   # 3 + 27 + 30 + 126
    (square, 1, [9, -1]),   # 4 + 0 + 5
    (square, 2, [23, -1]),  # 4 + 5 + 10 + 2·2
    (square, 3, [43, -1]),  # 4 + 10 + 15 + 2·7
    (square, 10, [351, -1]),
    (thin_pair, 3, [43, -1]),
])
def test_tot_dofs(make, power, expected):
    model = make(power)
    model.set_dofs()
    assert model.tot_dofs() == expected
    model.set_dofs()  # a second numbering changes nothing
    assert model.tot_dofs() == expected


def test_tot_dofs_counts_interiors_before_numbering():
    assert Nexus([], {}, []).tot_dofs() == [0, -1]
    assert tri(2).tot_dofs() == [2, -1]


# With the square's boundary marked: the 4 vertices and 4 boundary edges (P-1 inner + P flux each)
# are constrained; the diagonal's numbers and the interiors are free.
@pytest.mark.parametrize("power, expected", [(1, [1, -9]), (2, [7, -17]), (3, [19, -25])])
def test_tot_dofs_with_boundary(power, expected):
    model = square(power)
    model.set_boundary(*SQUARE_BOUNDARY)
    model.set_dofs()
    assert model.tot_dofs() == expected


def test_boundary_worked_example():
    model = tri(2)
    model.set_boundary({0}, set())
    assert model.tot_dofs()[1] == -2
    model.set_boundary({0, 1}, set())
    assert model.tot_dofs()[1] == -3
    model.set_boundary(set(), {(1, 0)})  # a reversed key names no edge
    assert model.tot_dofs()[1] == -3
    model.set_boundary(set(), {(0, 1)})  # one inner and two flux numbers
    assert model.tot_dofs() == [2, -6]
    model.set_dofs()
    assert model.tot_dofs() == [9, -6]
    model.set_boundary({2}, set())  # already numbered
    model.set_dofs()
    assert model.tot_dofs() == [9, -6]


@pytest.mark.parametrize("vers, edges, error, text", [
    ({3}, set(), None, "index out of bounds: the len is 3 but the index is 3"),
    ({-1}, set(), None, "index out of bounds: the len is 3 but the index is 18446744073709551615"),
    ({0, 5}, set(), None, "index out of bounds: the len is 3 but the index is 5"),
    (set(), {(0, 3)}, None, "index out of bounds: the len is 3 but the index is 3"),
    ([0], set(), TypeError, "argument 'vers': 'list' object cannot be converted to 'PySet'"),
    (frozenset(), set(), TypeError, "argument 'vers': 'frozenset' object cannot be converted to 'PySet'"),
    (set(), {(0, 1, 2)}, ValueError, "expected a sequence of length 2 (got 3)"),
    (set(), {5}, TypeError, "argument 'edges': 'int' object cannot be converted to 'Sequence'"),
    ({2**31}, set(), OverflowError, None),
    (set(), [(0, 1)], TypeError, "argument 'edges': 'list' object cannot be converted to 'PySet'"),
    (set(), frozenset(), TypeError, "argument 'edges': 'frozenset' object cannot be converted to 'PySet'"),
    ({"0"}, set(), TypeError, "argument 'vers': 'str' object cannot be interpreted as an integer"),
    (set(), {(0, 1.0)}, TypeError, "argument 'edges': 'float' object cannot be interpreted as an integer"),
    (set(), {(0, -2**31 - 1)}, OverflowError, None),
    ({0}, {(0, 1, 2)}, ValueError, "expected a sequence of length 2 (got 3)"),  # vers converted, nothing numbered
])
def test_set_boundary_errors_leave_model_unchanged(fatal, vers, edges, error, text):
    model = tri(1)
    if error is None:
        fatal(lambda: model.set_boundary(vers, edges), text)
    else:
        with pytest.raises(error) as info:
            model.set_boundary(vers, edges)
        if text is not None:
            assert str(info.value) == text
    assert model.tot_dofs() == [0, -1]
    model.set_dofs()
    assert model.tot_dofs() == [6, -1]


def test_tot_dofs_without_triangles_gives_the_counters():
    # Two vertices, one edge of power 3 (2 inner, 3 flux numbers), no triangle.
    model = Nexus([(0, 0), (1, 0)], {(0, 1): (3, set())}, [])
    model.set_boundary(vers={0, 1}, edges={(0, 1)})
    model.set_dofs()
    assert model.tot_dofs() == [0, -8]


def test_kind_zero_boundary_edge_gets_one_flux_number():
    model = tri(1)
    model.set_boundary(set(), {(0, 1)})
    model.set_dofs()
    assert model.tot_dofs() == [5, -2]


# Meshes of power 2: the points, the edges' powers by key (None: every key as the cells list it, of
# power 2), the cells, and the refusal.
@pytest.mark.parametrize("pts, edges, cells, text", [
    ([(0, 0), (1, 0), (0, 1)], {(0, 1): 2, (2, 0): 2, (1, 2): 2}, [(0, 1, 2)], "no entry found for key"),
    ([(0, 0), (1, 0), (0, 1)], {(0, 1): 2, (0, 2): 3, (1, 2): 2}, [(0, 1, 2)], "edge power differs from element power!"),
    # Both cells below the edge, each turning clockwise: the same side on the right.
    ([(0, 0), (1, 0), (0.5, -1), (0.5, -0.5)], None, [(0, 1, 2), (0, 1, 3)],
     "the two cells of edge (0, 1) lie on the same side of it"),
    # (0, 3, 1) is (0, 1, 3) with B and C swapped, as a cell is turned around: its one descending key
    # is (B, C) = (3, 1), which its neighbour lists as (1, 3).
    ([(0, 0), (1, 0), (1, 1), (0, 1)], None, [(0, 3, 1), (1, 2, 3)], "cells list both (1, 3) and (3, 1)"),
], ids=["edge keyed backwards", "edge of another power", "both cells right of their edge",
        "B and C swapped against a neighbour"])
def test_set_dofs_refuses_inconsistent_meshes(fatal, pts, edges, cells, text):
    if edges is None:
        model = keyed_as_listed(pts, cells, 2)
    else:
        model = Nexus(pts, {key: (power, set()) for key, power in edges.items()}, [(c, 2) for c in cells])
    fatal(model.set_dofs, text)
    assert model.tot_dofs() == [2 * len(cells), -1]  # nothing numbered: 2 interior unknowns a triangle


@pytest.mark.parametrize("fault", ["triangle listed twice", "third triangle on an edge"])
def test_set_dofs_refuses_an_edge_of_three_cells(fatal, fault):
    """On an 8 × 8 grid of power 3, an inner triangle (A, B, C) listed again, or a new triangle laid
    on its edge (A, B): the edge (A, B) already has its two triangles, and the text names it. Numbered,
    such a mesh would solve to a wrong answer without a word."""
    pts, triangles, _ = grid_data(8)
    a, b, c = triangles[2 * (3 * 8 + 3)]  # the lower triangle of square (3, 3)
    if fault == "triangle listed twice":
        triangles = triangles + [(a, b, c)]
    else:
        triangles = triangles + [(a, b, len(pts))]
        pts = pts + [(0.5, 0.5)]
    model = model_of(pts, triangles, 3)
    fatal(model.set_dofs, f"edge ({a}, {b}) belongs to more than two cells")
    assert model.tot_dofs() == [7 * len(triangles), -1]  # nothing numbered: 7 interior unknowns a triangle


def turn(pts, t):
    (ax, ay), (bx, by), (cx, cy) = (pts[v] for v in t)
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)


def anticlockwise_from_some_corner(pts, triangles):
    """The triangles as a generator lists them: anticlockwise, each starting at some corner."""
    out = []
    for k, t in enumerate(triangles):
        if turn(pts, t) < 0:
            t = (t[0], t[2], t[1])
        out.append(t[k % 3:] + t[:k % 3])
    return out


def same_side_fault(pts, triangles, fault):
    """An 8 × 8 grid where two cells lie on one side of an edge they share."""
    pts = list(pts)
    if fault == "folded over a boundary edge":
        a, b, c = triangles[0]  # (0, 1, 10): its edge (0, 1) lies on the boundary y = 0
        pts.append((0.75 / 8, 0.25 / 8))  # inside the triangle
        return model_of(pts, triangles + [(a, b, len(pts) - 1)], 3), (a, b)
    # The inner vertex at (3/8, 3/8) moved across the far edge of its lower left neighbour.
    v = 3 * 9 + 3
    pts[v] = (1.5 / 8, 2.5 / 8)
    return model_of(pts, triangles, 3), None


@pytest.mark.parametrize("fault", ["generator cells keyed as listed", "a copy in another order, keys reversed",
                                   "folded over a boundary edge", "a vertex moved across a far edge",
                                   "a vertex listed twice"])
def test_set_dofs_refuses_cells_that_disagree_about_an_edge(fault):
    """Each of these meshes is numbered and solved to a wrong answer without a word unless refused:
    cells that list a shared edge in both orders cut the mesh along it, and two cells on one side of
    their edge overlap. The text names the pair, the edge or the cell; nothing is numbered."""
    pts, triangles, _ = grid_data(8)
    count = len(triangles)
    if fault == "generator cells keyed as listed":
        model = keyed_as_listed(pts, anticlockwise_from_some_corner(pts, triangles), 3)
        pattern = r"cells list both \((\d+), (\d+)\) and \(\2, \1\)"
    elif fault == "a copy in another order, keys reversed":
        a, b, c = triangles[2 * (3 * 8 + 3)]
        model, count = keyed_as_listed(pts, triangles + [(c, b, a)], 3), count + 1
        pattern = rf"cells list both \(({a}, {b}|{a}, {c}|{b}, {c})\) and \(\d+, \d+\)"
    elif fault == "a vertex listed twice":
        a, b, c = triangles[5]
        model = Nexus(pts, {e: (3, set()) for e in listed_keys(triangles)},
                      [(t, 3) for t in triangles[:5]] + [((a, b, b), 3)] + [(t, 3) for t in triangles[6:]])
        pattern = rf"cell 5 lists vertex {b} twice"
    else:
        model, edge = same_side_fault(pts, triangles, fault)
        count = len(triangles) + (edge is not None)
        pattern = (rf"the two cells of edge \({edge[0]}, {edge[1]}\)" if edge else
                   r"the two cells of edge \((\d+), (\d+)\)") + " lie on the same side of it"
    error = fatal_type_of(model.set_dofs)
    assert re.fullmatch(pattern, error.args[0]), error.args[0]
    if fault == "generator cells keyed as listed":
        a, b = map(int, re.fullmatch(pattern, error.args[0]).groups())
        assert a < b and sum({a, b} <= set(t) for t in triangles) == 2  # an interior edge of the grid
    assert model.tot_dofs() == [7 * count, -1]  # nothing numbered: 7 interior unknowns a triangle


@pytest.mark.parametrize("order", ["descending", "by a ranking of the vertices", "reverse keys in the map too"])
def test_cells_that_agree_on_every_edge_solve_as_the_sorted_mesh(order):
    """Cells may list their vertices in any order that their neighbours share, and the map may hold
    both keys of a pair: the discrete space is the same, and so is the solution."""
    pts, triangles, boundary = grid_data(8)
    problem = SmoothProblem((1.0, 3.0, 0.5))
    reference = model_of(pts, triangles, 3)
    solve(reference, boundary, problem)
    expected = reference.disp_err((problem.arena, [problem.u]), set())
    assert expected < 3e-5

    bvers, bedges = boundary
    if order == "reverse keys in the map too":
        model = keyed_as_listed(pts, triangles, 3, {(b, a) for a, b in listed_keys(triangles)})
    else:
        rank = (lambda v: -v) if order == "descending" else (lambda v: (v * 37) % len(pts))
        model = keyed_as_listed(pts, [tuple(sorted(t, key=rank)) for t in triangles], 3)
        bedges = {(a, b) if rank(a) < rank(b) else (b, a) for a, b in bedges}
    solve(model, (bvers, bedges), problem)
    assert model.disp_err((problem.arena, [problem.u]), set()) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("consts, error, text", [
    ((1.0, 2.0), ValueError, "expected a sequence of length 3 (got 2)"),
    ([1, 2, "x"], TypeError, "argument 'consts': must be real number, not str"),
    ({1, 2, 3}, TypeError, "argument 'consts': 'set' object cannot be converted to 'Sequence'"),
])
def test_set_consts_errors(consts, error, text):
    model = tri(1)
    with pytest.raises(error) as info:
        model.set_consts(consts)
    assert str(info.value) == text
    model.set_consts([1, 2, 3])
    model.set_consts(consts=(1.0, 2.0, 3.0))


def test_load_groups_accept_and_convert():
    a = arena_xy()
    a.mul(0, 1)
    model = square(1)
    assert model.set_force(3, {0, 1, 1000}, a, [2]) is None
    assert model.set_moment(-7, {0}, a, [0, 1]) is None
    assert model.set_force(0, {5}, a, []) is None


@pytest.mark.parametrize("args, error, text", [
    ((0, [0], "A", [0]), TypeError, "argument 'cells': 'list' object cannot be converted to 'PySet'"),
    ((0, set(), 5, [0]), TypeError, "argument 'arena': 'int' object cannot be converted to 'Arena'"),
    ((0, set(), "A", {0}), TypeError, "argument 'nodes': 'set' object cannot be converted to 'Sequence'"),
    ((0, {-1}, "A", [0]), OverflowError, None),
    ((0, set(), "A", [-1]), OverflowError, None),
    (("0", set(), "A", [0]), TypeError, "argument 'group': 'str' object cannot be interpreted as an integer"),
    ((2**31, set(), "A", [0]), OverflowError, None),
])
@pytest.mark.parametrize("method", ["set_force", "set_moment"])
def test_load_group_errors(method, args, error, text):
    a = arena_xy()
    args = tuple(a if x == "A" else x for x in args)
    with pytest.raises(error) as info:
        getattr(square(1), method)(*args)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text


CONSTS = (1.0, 3.0, 0.5)


def solved_polynomial(keywords=False):
    """A 2×2 grid of power 2 reproducing a quadratic exactly; every call by keyword if asked."""
    problem = PolynomialProblem(random_polynomial(2, seed=5), CONSTS)
    model, (bvers, bedges) = grid(2, 2)
    if not keywords:
        solve(model, (bvers, bedges), problem)
        return model, problem
    model.set_boundary(edges=bedges, vers=bvers)
    model.set_dofs()
    model.set_solver()
    model.embed_bcond(nodes=[problem.u], arena=problem.arena, edges=sorted(bedges), vers=sorted(bvers))
    model.set_consts(consts=list(CONSTS))
    model.set_force(nodes=[problem.f], arena=problem.arena, cells=set(), group=0)
    model.set_moment(nodes=problem.m, arena=problem.arena, cells=set(), group=0)
    model.assemble()
    solve_until_converged(model, 1e-12, "pcg")
    model.set_vals()
    return model, problem


def assert_reproduced(model, problem):
    assert model.disp_err((problem.arena, [problem.u]), set()) < 1e-9
    assert model.flux_err((problem.arena, problem.flux), set()) < 1e-8
    assert model.energy() == pytest.approx(problem.energy, rel=1e-9)


# Each call fails in conversion after converting what would change the solution, had it been stored:
# other constants, a non-zero load, triangles moved into a group without a field.
@pytest.mark.parametrize("method, make_args, error", [
    ("set_consts", lambda p: [(5.0, 7.0)], ValueError),
    ("set_consts", lambda p: [[5.0, 7.0, "x"]], TypeError),
    ("set_force", lambda p: (0, {-1}, p.arena, [p.u]), OverflowError),
    ("set_force", lambda p: (0, [0], p.arena, [p.u]), TypeError),
    ("set_force", lambda p: (1, {0, 1}, p.arena, {p.u}), TypeError),
    ("set_moment", lambda p: (0, set(), p.arena, [p.u, -1]), OverflowError),
    ("set_moment", lambda p: (2, {0}, 5, [p.u, p.u]), TypeError),
])
def test_failed_constant_and_load_calls_leave_the_model_unchanged(method, make_args, error):
    model, problem = solved_polynomial()
    with pytest.raises(error):
        getattr(model, method)(*make_args(problem))
    model.set_solver()
    model.assemble()
    solve_until_converged(model, 1e-12, "pcg")
    model.set_vals()
    assert_reproduced(model, problem)


def test_every_argument_can_be_given_by_keyword():
    model, problem = solved_polynomial(keywords=True)
    assert_reproduced(model, problem)
    assert model.solve(solver="cg", tol=1e-12) is None
    other = PolynomialProblem(random_polynomial(3, seed=7), CONSTS)  # not reproduced: errors are O(1)
    disp, flux = (other.arena, [other.u]), (other.arena, other.flux)
    assert model.disp_err(cells={0, 3}, disp=disp) == pytest.approx(model.disp_err(disp, {0, 3}), rel=1e-12)
    assert model.flux_err(cells={0, 3}, flux=flux) == pytest.approx(model.flux_err(flux, {0, 3}), rel=1e-12)
    assert model.disp_err(disp, {0, 3}) > 1e-3
    assert len(model.plot_curves(seg=3)[0]) == len(model.plot_curves(3)[0]) == 16 * 5
    assert len(model.plot_disp(seg=3)[0][0]) == len(model.plot_disp(3)[0][0])
    assert len(model.plot_flux(res=4)[0]) == len(model.plot_flux(4)[0]) == 8 * 3


@pytest.mark.parametrize("name", ["set_dofs", "tot_dofs", "assemble", "set_vals", "plot_sys", "energy"])
def test_methods_without_parameters_refuse_arguments(name):
    model = tri(1)
    with pytest.raises(TypeError):
        getattr(model, name)(1)
    with pytest.raises(TypeError):
        getattr(model, name)(x=1)


@pytest.mark.parametrize("method, make_args, error, text", [
    ("flux_err", lambda f: (f, {2**64}), OverflowError, None),
    ("flux_err", lambda f: ((f[0], ["x", 0]), set()), TypeError,
     "argument 'flux': 'str' object cannot be interpreted as an integer"),
    ("flux_err", lambda f: ((f[0], 0), set()), TypeError,
     "argument 'flux': 'int' object cannot be converted to 'Sequence'"),
    ("flux_err", lambda f: ((f[0], [0, 1]), [0]), TypeError,  # converted in order: disp or flux, then cells
     "argument 'cells': 'list' object cannot be converted to 'PySet'"),
])
def test_error_norm_field_and_cells_conversion(method, make_args, error, text):
    problem = PolynomialProblem(random_polynomial(1), CONSTS)
    field = (problem.arena, [problem.u] if method == "disp_err" else problem.flux)
    with pytest.raises(error) as info:
        getattr(tri(1), method)(*make_args(field))
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text


class Hook:
    """An integer whose conversion first runs `callback`."""

    def __init__(self, callback, value=0):
        self.callback, self.value = callback, value

    def __index__(self):
        self.callback()
        return self.value


# The read-outs borrow the model shared before converting: a conversion that calls an exclusive method
# on the same model meets the borrow, and the model stays usable.
@pytest.mark.parametrize("call", [
    lambda m, p, h: m.plot_curves(h),
    lambda m, p, h: m.plot_disp(seg=h),
    lambda m, p, h: m.plot_flux(h),
    lambda m, p, h: m.disp_err((p.arena, [p.u]), {h}),
    lambda m, p, h: m.flux_err((p.arena, [h, p.flux[1]]), set()),
])
def test_read_outs_borrow_before_converting(call):
    model, problem = solved_polynomial()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        call(model, problem, Hook(model.set_dofs))
    model.set_dofs()
    assert model.tot_dofs()[0] > 0


# set_vals takes the model exclusively, so it is refused under the shared borrow of a read-out as under
# the exclusive borrow of a setter; the refused call distributes nothing, and a later one works.
@pytest.mark.parametrize("call", [
    lambda m, p, h: m.plot_curves(h),
    lambda m, p, h: m.disp_err((p.arena, [p.u]), {h}),
    lambda m, p, h: m.set_consts([h, 1.0, 1.0]),
    lambda m, p, h: m.solve(h, "cg"),
    lambda m, p, h: m.embed_bcond([h], [], p.arena, [p.u]),
])
def test_set_vals_is_refused_under_any_borrow(fatal, call):
    problem = PolynomialProblem(random_polynomial(2, seed=5), CONSTS)
    model, (bvers, bedges) = grid(2, 2)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.embed_bcond(sorted(bvers), sorted(bedges), problem.arena, [problem.u])
    model.set_consts(list(CONSTS))
    model.set_moment(0, set(), problem.arena, problem.m)
    model.assemble()
    solve_until_converged(model, 1e-12, "pcg")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        call(model, problem, Hook(model.set_vals))
    fatal(lambda: model.disp_err((problem.arena, [problem.u]), set()),
          "index out of bounds: the len is 0 but the index is 0")  # no triangle received values
    model.set_vals()
    assert_reproduced(model, problem)


# Without triangles nothing is free: the vertex and edge passes still hand the prescribed values to the
# mesh records and the element pass has no chunk. A polynomial of degree ≤ power along each edge is
# fitted exactly, so every curve point carries its value; vertex 3 lies on no edge and stays unnumbered.
@pytest.mark.parametrize("power", [1, 2, 4])
def test_set_vals_without_triangles_distributes_the_boundary_values(power):
    edges = {(0, 1): (power, set()), (1, 2): (power, set()), (0, 2): (power, set())}
    model = Nexus([(0, 0), (1, 0), (0.25, 1), (3, 3)], edges, [])
    model.set_boundary({0, 1, 2}, set(edges))
    model.set_dofs()
    model.set_solver()
    assert model.tot_dofs() == [0, -1 - 3 - 3 * (2 * power - 1)]
    coeffs = random_polynomial(power, seed=power)
    problem = PolynomialProblem(coeffs, CONSTS)
    model.embed_bcond([0, 1, 2], sorted(edges), problem.arena, [problem.u])
    assert model.set_vals() is None
    seg = 5
    xs, ys, vs = model.plot_curves(seg)
    per_edge = 2 if power == 1 else seg + 1  # a straight edge is drawn through its ends alone
    assert len(xs) == 3 * (per_edge + 1)
    points = [(x, y, v) for x, y, v in zip(xs, ys, vs) if not math.isnan(x)]
    assert len(points) == 3 * per_edge
    for x, y, v in points:
        assert v == pytest.approx(sum(c * x**i * y**j for (i, j), c in coeffs.items()), abs=1e-13)


def test_reentrant_calls_are_refused_and_objects_stay_usable():
    a = Arena()
    model = tri(1)

    class IndexNewVar:
        def __index__(self):
            a.new_var()
            return 0

    class FloatTotDofs:
        def __float__(self):
            model.tot_dofs()
            return 1.0

    class IndexSetDofs:
        def __index__(self):
            model.set_dofs()
            return 0

    class IndexSetForce:
        def __index__(self):
            model.set_force(1, set(), a, [0])
            return 0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        a.add(IndexNewVar(), 0)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        model.set_consts([FloatTotDofs(), 2, 3])
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        model.set_boundary({IndexSetDofs()}, set())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a.add(IndexSetForce(), 0)
    assert a.new_var() == 0
    model.set_dofs()
    assert model.tot_dofs() == [6, -1]


def test_model_usable_after_fatal_condition(fatal):
    model = tri(1)
    fatal(lambda: model.set_boundary({7}, set()), "index out of bounds: the len is 3 but the index is 7")
    model.set_dofs()
    assert model.tot_dofs() == [6, -1]


def test_method_contract_refuses_foreign_self():
    with pytest.raises(TypeError):
        Nexus.set_dofs(Arena())
