"""The written reference against the module: the type stubs, the documents' code, the failures table,
and the L-shaped example a newcomer writes from the reference alone."""
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import typing
import warnings

import pytest

import lshape
import quandel
from conftest import fatal_type_of, interrupted_solve, skip_below_address_space, skip_without_proc
from meshes import (SQUARE_BOUNDARY, boundary_of, grid, grid_data, keyed_as_listed, model_of, square, triangle_edges,
                    unmarking)
from problems import ManufacturedProblem, PolynomialProblem, derivative, product, random_polynomial, solve
from quandel import Arena, Nexus

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "quandel.pyi"
REFERENCE = ROOT / "docs" / "reference.md"
README = ROOT / "README.md"


def load_stub():
    """The stub executed as Python, so that its signatures and return types can be inspected."""
    namespace = {"__name__": "quandel_stub"}
    # Postponed annotations: a method may name its own class before the class statement ends.
    exec(compile("from __future__ import annotations\n" + STUB.read_text(), str(STUB), "exec"), namespace)
    return namespace


STUBBED = load_stub()
CLASSES = {"Arena": Arena, "Nexus": Nexus}


def public_names(cls):
    return {name for name in vars(cls) if not name.startswith("_")}


def stub_methods():
    return [(cls, name) for cls in CLASSES for name in sorted(public_names(STUBBED[cls]))]


def stub_parameters(cls, name):
    import inspect

    return [p for p in inspect.signature(getattr(STUBBED[cls], name)).parameters if p not in ("self", "cls")]


# --- the stub against the module ----------------------------------------------------------------------

def test_stub_names_the_same_classes_and_methods_as_the_module():
    assert STUBBED["__all__"] == quandel.__all__
    # Names a stub imports are not part of it: only what it defines or assigns.
    import ast

    defined = set()
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            defined.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            defined |= {t.id for t in (node.targets if isinstance(node, ast.Assign) else [node.target])}
    assert {k for k in defined if not k.startswith("_")} == {k for k in dir(quandel) if not k.startswith("_")}
    for cls, runtime in CLASSES.items():
        assert public_names(STUBBED[cls]) == public_names(runtime), cls


def quoted_names(names):
    quoted = [f"'{n}'" for n in names]
    return quoted[0] if len(quoted) == 1 else " and ".join(quoted) if len(quoted) == 2 else \
        ", ".join(quoted[:-1]) + ", and " + quoted[-1]


@pytest.mark.parametrize("cls, name", stub_methods() + [("Nexus", "__new__")])
def test_stub_parameters_are_the_ones_the_module_asks_for(cls, name):
    """A call without arguments names every missing parameter in order; one without parameters refuses
    any argument."""
    params = stub_parameters(cls, name)
    if name == "__new__":
        call, args = Nexus, ()
    else:
        instance = Arena() if cls == "Arena" else Nexus([], {}, [])
        call = getattr(instance, name)
        args = () if params else (0,)
    with pytest.raises(TypeError) as info:
        call(*args)
    if params:
        word = "argument" if len(params) == 1 else "arguments"
        missing = f"missing {len(params)} required positional {word}: {quoted_names(params)}"
        assert str(info.value) == f"{cls}.{name}() {missing}"
    else:
        assert str(info.value) == f"{cls}.{name}() takes no arguments (1 given)"


def test_stub_arena_constructor_takes_no_parameters():
    assert stub_parameters("Arena", "__new__") == []
    assert isinstance(Arena(), Arena)


def conforms(value, hint):
    """Whether a returned value has the stub's return type (the few result types the module uses)."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is type(None):
        return value is None
    if hint in (int, float):
        return type(value) is hint
    if origin is list:
        return type(value) is list and all(conforms(v, args[0]) for v in value)
    if origin is tuple:
        return type(value) is tuple and len(value) == len(args) and all(map(conforms, value, args))
    raise AssertionError(f"no check for {hint}")


def return_hint(cls, name):
    return typing.get_type_hints(getattr(STUBBED[cls], name), globalns=STUBBED)["return"]


def test_stub_return_types_along_the_whole_road():
    a = Arena()
    x, y = a.new_var(), a.new_var()
    u = a.mul(x, y)
    m = [a.mul_f64(y, 2.0), a.mul_f64(x, 2.0)]
    model = square(2)
    bvers, bedges = SQUARE_BOUNDARY
    calls = [
        ("set_boundary", (bvers, bedges)), ("set_dofs", ()), ("tot_dofs", ()), ("set_solver", ()),
        ("embed_bcond", (sorted(bvers), sorted(bedges), a, [u])), ("set_consts", ([1.0, 3.0, 0.5],)),
        ("set_force", (0, set(), a, [a.new_cst(0.0)])), ("set_moment", (0, set(), a, m)), ("assemble", ()),
        ("solve", (1e-12, "pcg")), ("set_vals", ()), ("plot_sys", ()), ("plot_curves", (3,)),
        ("plot_disp", (3,)), ("plot_flux", (4,)), ("disp_err", ((a, [u]), set())),
        ("flux_err", ((a, m), {0})), ("energy", ()),
    ]
    assert {name for name, _ in calls} == public_names(Nexus)
    for name, args in calls:
        result = getattr(model, name)(*args)
        assert conforms(result, return_hint("Nexus", name)), (name, result)
    assert model.disp_err((a, [u]), set()) < 1e-12  # the road above solved the problem


@pytest.mark.parametrize("name", sorted(public_names(Arena)))
def test_stub_return_types_of_arena_methods(name):
    a = Arena()
    a.new_var()
    a.new_var()
    values = {"arg": 0, "arg0": 0, "arg1": 1, "cst": 2.0, "val": 2.0}
    result = getattr(a, name)(*(values[p] for p in stub_parameters("Arena", name)))
    assert conforms(result, return_hint("Arena", name))


def test_stub_ships_next_to_the_module():
    """Installed, the stub is the package quandel-stubs; in a build tree it lies beside the module."""
    here = pathlib.Path(quandel.__file__).parent
    shipped = [p for p in (here / "quandel-stubs" / "__init__.pyi", here / "quandel.pyi") if p.exists()]
    assert shipped, f"no stub next to {quandel.__file__}"
    for path in shipped:
        assert path.read_text() == STUB.read_text(), path


def mypy_env(stub_dir):
    env = dict(os.environ)
    env["MYPYPATH"] = str(stub_dir)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quandel.__file__).parent), env.get("PYTHONPATH", "")])
    return env


@pytest.fixture
def stub_dir(tmp_path):
    pytest.importorskip("mypy")
    skip_below_address_space(1024, "mypy")
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "quandel.pyi").write_text(STUB.read_text())
    return tmp_path / "stubs"


def test_stubtest_accepts_the_stub(stub_dir):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quandel"], cwd=stub_dir.parent,
                            env=mypy_env(stub_dir), capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


MISUSES = """\
from quandel import Arena, Nexus
a = Arena()
n = Nexus([(0.0, 0.0)], {}, [])
n.set_boundary(frozenset({0}), set())  # E
n.set_boundary([0], set())  # E
n.embed_bcond({0}, [], a, [0])  # E
n.set_force(0, [0], a, [0])  # E
n.set_force(1.0, {0}, a, [0])  # E
n.disp_err([a, [0]], set())  # E
n.solve(1e-10, b"pcg")  # E
Nexus([(0.0, 0.0)], {(0, 0): [1, set()]}, [])  # E
Nexus([(0.0, 0.0)], {}, [[(0, 0, 0), 1]])  # E
a.add(0, 1.5)  # E
total: str = n.energy()  # E
"""


def test_documented_examples_type_check_and_misuses_do_not(stub_dir, tmp_path):
    """The stub accepts the reference's code and the L-shaped example, and refuses what the module
    refuses: every line marked E, and no other, is an error."""
    (tmp_path / "reference_blocks.py").write_text(python_blocks(REFERENCE))
    (tmp_path / "misuses.py").write_text(MISUSES)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull, "--no-error-summary",
         "reference_blocks.py", str(ROOT / "examples" / "lshape.py"), "misuses.py"],
        cwd=tmp_path, env=mypy_env(stub_dir), capture_output=True, text=True, timeout=300)
    errors = {":".join(line.split(":")[:2]) for line in result.stdout.splitlines() if ": error:" in line}
    marked = {f"misuses.py:{i}" for i, line in enumerate(MISUSES.splitlines(), 1) if line.endswith("# E")}
    assert errors == marked, result.stdout


# --- the documents ------------------------------------------------------------------------------------

def python_blocks(path):
    return "\n".join(re.findall(r"```python\n(.*?)```", path.read_text(), re.S))


@pytest.mark.parametrize("path", [REFERENCE, README], ids=["reference", "readme"])
def test_document_code_runs_as_one_script(path):
    """As the reference says, with examples/ on the path for the helpers it imports."""
    code = python_blocks(path)
    assert code
    paths = [str(ROOT / "examples"), *filter(None, [os.environ.get("PYTHONPATH")])]
    result = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)),
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


def slug(heading):
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("path, target", [(REFERENCE, "#"), (README, "docs/reference.md#")],
                         ids=["reference", "readme"])
def test_links_into_the_reference_name_its_headings(path, target):
    anchors = {slug(h) for h in re.findall(r"^#+ (.*)$", REFERENCE.read_text(), re.M)}
    links = re.findall(r"\]\(" + re.escape(target) + r"([^)]+)\)", path.read_text())
    assert links
    assert set(links) <= anchors


@pytest.mark.parametrize("seg", [1, 3])
def test_vertex_values_stand_in_the_plot_lists_as_the_readme_says(seg):
    """There is no read-out at a point; every vertex is in the lists of plot_disp and plot_curves, at its
    coordinates as given, once per triangle and once per edge that holds it. A cubic u on a distorted
    grid of power 3 is reproduced, so the values listed there are u's."""
    problem = PolynomialProblem(random_polynomial(3, seed=3), (1.0, 3.0, 0.5))
    points, triangles, boundary = grid_data(3, 0.3)
    model = model_of(points, triangles, 3)
    solve(model, boundary, problem)
    edges = {e for t in triangles for e in triangle_edges(t)}
    (xs, ys, values), _ = model.plot_disp(seg)
    for listed, holders in ((zip(xs, ys, values), triangles), (zip(*model.plot_curves(seg)), edges)):
        at = {}
        for x, y, value in listed:
            at.setdefault((x, y), []).append(value)
        for vertex, (x, y) in enumerate(points):
            exact = sum(c * x**i * y**j for (i, j), c in problem.coeffs.items())
            assert len(at[x, y]) == sum(vertex in h for h in holders)
            assert max(abs(value - exact) for value in at[x, y]) < 1e-10


@pytest.mark.parametrize("cls, name", [(c, n) for c, k in CLASSES.items() for n in sorted(public_names(k))])
def test_reference_describes_every_method(cls, name):
    assert re.search(r"`" + name + r"[(`]", REFERENCE.read_text()), f"{cls}.{name}"


# --- the common failures table ------------------------------------------------------------------------

def documented_failures():
    """The message column of the reference's failures table, as (kind, text) pairs; kind is the Python
    exception or warning named before the text, or "fatal"."""
    section = REFERENCE.read_text().split("## Common failures", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ") and not line.startswith("| message")]
    out = set()
    for row in rows:
        cell = row.split(" | ")[0][2:]
        kind = "fatal"
        prefix = re.match(r"`(\w+)` ", cell)
        if prefix:
            kind, cell = prefix.group(1), cell[prefix.end():]
        out |= {(kind, text.replace("\\|", "|")) for text in cell.split(" / ")}
    return out


def road(skip=(), power=2):
    """The road of the reference on the unit square, leaving out the steps in `skip`; u = xy is exact."""
    a = Arena()
    x, y = a.new_var(), a.new_var()
    u = a.mul(x, y)
    model = square(power)
    bvers, bedges = SQUARE_BOUNDARY
    steps = [
        ("set_boundary", lambda: model.set_boundary(bvers, bedges)), ("set_dofs", model.set_dofs),
        ("set_solver", model.set_solver),
        ("embed_bcond", lambda: model.embed_bcond(sorted(bvers), sorted(bedges), a, [u])),
        ("set_consts", lambda: model.set_consts([1.0, 3.0, 0.5])),
        ("set_moment", lambda: model.set_moment(0, set(), a, [a.mul_f64(y, 2.0), a.mul_f64(x, 2.0)])),
        ("assemble", model.assemble), ("solve", lambda: model.solve(1e-10, "pcg")), ("set_vals", model.set_vals),
        ("energy", model.energy),
    ]
    for name, step in steps:
        if name not in skip:
            step()
    return model, (a, [u])


def two_powers_sharing_an_edge(edge_power):
    edges = {e: (2, set()) for e in [(0, 1), (1, 2)]}
    edges.update({e: (3, set()) for e in [(2, 3), (0, 3)]})
    edges[0, 2] = (edge_power, set())
    Nexus([(0, 0), (1, 0), (1, 1), (0, 1)], edges, [((0, 1, 2), 2), ((0, 2, 3), 3)]).set_dofs()


def three_cells_on_an_edge():
    """Triangles above, below and again above the edge (0, 1)."""
    keyed_as_listed([(0, 0), (1, 0), (0, 1), (0, -1), (1, 1)], [(0, 1, 2), (0, 1, 3), (0, 1, 4)], 1).set_dofs()


def generator_square_keyed_as_listed():
    """The square as a generator lists it, anticlockwise from some corner, with each edge keyed as
    the cells list it: the diagonal is (2, 0) to the first cell and (0, 2) to the second."""
    keyed_as_listed([(0, 0), (1, 0), (1, 1), (0, 1)], [(1, 2, 0), (3, 0, 2)], 1).set_dofs()


class Reenter:
    """An index whose conversion calls back into the model being converted for."""

    def __init__(self, model, call):
        self.model, self.call = model, call

    def __index__(self):
        self.call(self.model)
        return 0


def only_boundary_edges():
    model = square(2)
    model.set_boundary(set(), {(0, 1)})
    model.set_dofs()
    a = Arena()
    a.new_var()
    a.new_var()
    model.embed_bcond([], [(0, 1)], a, [0])


def edge_value_without_nodes():
    """A constrained edge whose boundary value names no node: its fit has nothing to follow."""
    model = square(2)
    model.set_boundary({0, 1}, {(0, 1)})
    model.set_dofs()
    a = Arena()
    a.new_var()
    a.new_var()
    model.embed_bcond([0, 1], [(0, 1)], a, [])


TRI = ([(0, 0), (1, 0), (0, 1)], {k: (1, set()) for k in [(0, 1), (0, 2), (1, 2)]}, [((0, 1, 2), 1)])
NO_ENTRY = ("fatal", "no entry found for key")
INDEX = ("fatal", "index out of bounds: the len is L but the index is I")
EMPTY = ("fatal", "index out of bounds: the len is 0 but the index is 0")
NOT_ASSEMBLED = ("fatal", "system not assembled: call assemble after set_solver")


def evaluate_node_2(record):
    """Records nodes 2, 3, ... with `record` on a tape that starts with x and y, and lets a model
    evaluate the tape for node 2 (embed_bcond does so at a prescribed vertex)."""
    a = Arena()
    a.new_var()
    a.new_var()
    record(a)
    model = Nexus(*TRI)
    model.set_boundary({0}, set())
    model.set_dofs()
    model.embed_bcond([0], [], a, [2])


def set_vals_with_vertex_0_numbered_late():
    """Two triangles, the first without vertex 0: its 3 vertices and 3 edges take the free numbers
    0 to 5, so vertex 0, the first free unknown set_vals meets, has number 6."""
    cells = [((1, 2, 3), 1), ((0, 4, 5), 1)]
    edges = {e: (1, set()) for (a, b, c), _ in cells for e in [(a, b), (a, c), (b, c)]}
    model = Nexus([(0, 0), (1, 0), (2, 0), (1, 1), (3, 0), (2, 1)], edges, cells)
    model.set_dofs()
    model.set_vals()

# (documented message, what triggers it, the exception type or None for a fatal condition, exact text)
FAILURES = [
    pytest.param(NO_ENTRY, lambda: Nexus(TRI[0], {(0, 1): (1, set()), (1, 2): (1, set())}, TRI[2]).set_dofs(),
                 None, "no entry found for key", id="missing-edge"),
    pytest.param(NO_ENTRY, lambda: Nexus(TRI[0], TRI[1], [((1, 2, 0), 1)]).set_dofs(),
                 None, "no entry found for key", id="unsorted-cell"),
    pytest.param(NO_ENTRY, lambda: Nexus(*TRI).embed_bcond([], [(1, 0)], Arena(), [0]),
                 None, "no entry found for key", id="reversed-key-in-embed"),
    pytest.param(("fatal", "edge power differs from element power!"), lambda: two_powers_sharing_an_edge(2),
                 None, "edge power differs from element power!", id="shared-edge-of-the-lower-power"),
    pytest.param(("fatal", "edge power differs from element power!"), lambda: two_powers_sharing_an_edge(3),
                 None, "edge power differs from element power!", id="shared-edge-of-the-higher-power"),
    pytest.param(("fatal", "edge (a, b) belongs to more than two cells"), three_cells_on_an_edge, None,
                 "edge (0, 1) belongs to more than two cells", id="edge-of-three-cells"),
    pytest.param(("fatal", "the two cells of edge (a, b) lie on the same side of it"),
                 lambda: Nexus(TRI[0], TRI[1], TRI[2] * 2).set_dofs(), None,
                 "the two cells of edge (0, 1) lie on the same side of it", id="triangle-listed-twice"),
    pytest.param(("fatal", "cells list both (a, b) and (b, a)"), generator_square_keyed_as_listed, None,
                 "cells list both (0, 2) and (2, 0)", id="pair-keyed-both-ways"),
    pytest.param(("fatal", "cell t lists vertex v twice"), lambda: Nexus(TRI[0], TRI[1], [((0, 2, 2), 1)]).set_dofs(),
                 None, "cell 0 lists vertex 2 twice", id="vertex-twice"),
    pytest.param(("fatal", "index out of bounds: the len is 0 but the index is 0"),
                 lambda: road(skip=("set_vals", "energy"))[0].plot_curves(2), None,
                 "index out of bounds: the len is 0 but the index is 0", id="curves-before-set_vals"),
    pytest.param(("fatal", "undefined edge power!"), lambda: Nexus(TRI[0], {(0, 1): (11, set())}, []),
                 None, "undefined edge power!", id="edge-power"),
    pytest.param(("fatal", "undefined element power!"), lambda: Nexus(TRI[0], {}, [((0, 1, 2), 0)]),
                 None, "undefined element power!", id="element-power"),
    pytest.param(("fatal", "index out of bounds: the len is 0 but the index is 0"),
                 lambda: road(skip=("set_vals",)), None, "index out of bounds: the len is 0 but the index is 0",
                 id="read-out-before-set_vals"),
    pytest.param(("fatal", "index out of bounds: the len is 0 but the index is 0"),
                 lambda: road(skip=("set_solver", "assemble", "solve")), None,
                 "index out of bounds: the len is 0 but the index is 0", id="set_vals-before-set_solver"),
    pytest.param(EMPTY, edge_value_without_nodes, None, EMPTY[1], id="edge-value-without-nodes"),
    pytest.param(("fatal", "index out of bounds: the len is L but the index is I"),
                 lambda: Nexus(*TRI).set_boundary({-1}, set()), None,
                 "index out of bounds: the len is 3 but the index is 18446744073709551615", id="negative-vertex"),
    pytest.param(INDEX, lambda: evaluate_node_2(lambda a: (a.add(3, 0), a.new_cst(1.0))), None,
                 "index out of bounds: the len is 2 but the index is 3", id="operand-recorded-later"),
    pytest.param(INDEX, lambda: evaluate_node_2(lambda a: (a.add(2, 0), a.new_cst(1.0))), None,
                 "index out of bounds: the len is 2 but the index is 2", id="operand-naming-its-own-node"),
    pytest.param(INDEX, lambda: evaluate_node_2(lambda a: (a.add(9, 0), a.new_cst(1.0))), None,
                 "index out of bounds: the len is 4 but the index is 9", id="operand-past-the-tape"),
    pytest.param(INDEX, set_vals_with_vertex_0_numbered_late, None,
                 "index out of bounds: the len is 0 but the index is 6", id="set_vals-before-set_solver-from-6"),
    pytest.param(("fatal", "element runs do not match its power"), lambda: road(skip=("set_dofs",)),
                 None, "element runs do not match its power", id="no-set_dofs"),
    pytest.param(("fatal", "system does not match the numbering: call set_solver after set_dofs"),
                 lambda: road(skip=("set_solver",)), None,
                 "system does not match the numbering: call set_solver after set_dofs", id="no-set_solver"),
    pytest.param(NOT_ASSEMBLED, lambda: road(skip=("assemble",)), None, NOT_ASSEMBLED[1], id="assemble-skipped"),
    pytest.param(NOT_ASSEMBLED, lambda: Nexus(*TRI).solve(1e-10, "pcg"), None, NOT_ASSEMBLED[1],
                 id="solve-before-set_solver"),
    pytest.param(("fatal", "boundary edge end vertex is not prescribed"), only_boundary_edges,
                 None, "boundary edge end vertex is not prescribed", id="edge-without-vertices"),
    pytest.param(("fatal", "undefined solver!"), lambda: Nexus(*TRI).solve(1e-10, "PCG"),
                 None, "undefined solver!", id="solver-name"),
    pytest.param(("RuntimeError", "Already borrowed"),
                 lambda: (n := Nexus(*TRI)).set_boundary({Reenter(n, Nexus.set_dofs)}, set()),
                 RuntimeError, "Already borrowed", id="exclusive-inside-exclusive"),
    pytest.param(("RuntimeError", "Already mutably borrowed"),
                 lambda: (n := Nexus(*TRI)).set_boundary({Reenter(n, Nexus.tot_dofs)}, set()),
                 RuntimeError, "Already mutably borrowed", id="shared-inside-exclusive"),
    pytest.param(("TypeError", "argument 'vers': 'list' object cannot be converted to 'PySet'"),
                 lambda: Nexus(*TRI).set_boundary([0], set()),
                 TypeError, "argument 'vers': 'list' object cannot be converted to 'PySet'", id="list-for-set"),
    pytest.param(("TypeError", "argument 'vers': 'set' object cannot be converted to 'Sequence'"),
                 lambda: Nexus(*TRI).embed_bcond({0}, [], Arena(), [0]),
                 TypeError, "argument 'vers': 'set' object cannot be converted to 'Sequence'", id="set-for-sequence"),
    pytest.param(("TypeError", "argument 'cells': 'list' object cannot be converted to 'PyTuple'"),
                 lambda: Nexus(TRI[0], TRI[1], [[(0, 1, 2), 1]]),
                 TypeError, "argument 'cells': 'list' object cannot be converted to 'PyTuple'", id="list-for-tuple"),
]
# Documented as out of reach of the methods.
UNREACHABLE = {("fatal", "undefined group!")}

CONSTS_WARNING = ("the material constants make the form singular or indefinite: call set_consts with c1 > c0 > 0 "
                  "and c2 >= 0")
TOL_WARNING = "tol is negative or infinite: solve stops when the residual is below |tol|"


# (documented message, what triggers it, the warnings it issues as patterns)
WARNINGS = [
    pytest.param(("RuntimeWarning", CONSTS_WARNING), lambda: road(skip=("set_consts", "solve", "set_vals", "energy")),
                 [re.escape(CONSTS_WARNING)], id="constants"),
    # tol 0 runs all n = 5 iterations: the square's free unknowns at power 3 are its diagonal's 2 + 3.
    pytest.param(("RuntimeWarning", "solver '…' stopped after n iterations with residual r, tol t"),
                 lambda: road(skip=("solve", "set_vals", "energy"), power=3)[0].solve(0.0, "cg"),
                 [r"solver 'cg' stopped after 5 iterations with residual \S+, tol 0\.000000e\+00"], id="residual"),
    # −1e-10 acts as 1e-10, which the solve meets; tol 0 would run all 5 iterations and warn.
    pytest.param(("RuntimeWarning", TOL_WARNING),
                 lambda: road(skip=("solve", "set_vals", "energy"), power=3)[0].solve(-1e-10, "pcg"),
                 [re.escape(TOL_WARNING)], id="negative-tol"),
    # The starting guess is taken as it is: no solve ran, so no other warning.
    pytest.param(("RuntimeWarning", TOL_WARNING),
                 lambda: road(skip=("solve", "set_vals", "energy"), power=3)[0].solve(-math.inf, "pcg"),
                 [re.escape(TOL_WARNING)], id="minus-infinite-tol"),
]


def test_failures_table_lists_exactly_the_checked_messages():
    checked = {p.values[0] for p in FAILURES} | {p.values[0] for p in WARNINGS}
    assert documented_failures() == checked | UNREACHABLE


@pytest.mark.parametrize("doc, trigger, error_type, text", FAILURES)
def test_each_documented_failure_has_its_text(doc, trigger, error_type, text):
    if error_type is None:
        error = fatal_type_of(trigger)
        assert error.args == (text,)
    else:
        with pytest.raises(error_type) as info:
            trigger()
        assert type(info.value) is error_type and str(info.value) == text


def test_boundary_values_without_nodes_leave_the_vertices_as_they_were():
    """With vertices alone, an empty nodes list stores nothing: solved again, u = xy is still exact,
    where a value stored at the corners (here 5) would move the free diagonal."""
    bvers, _ = SQUARE_BOUNDARY
    other = Arena()
    other.new_var()
    other.new_var()
    for nodes, exact in (([], True), ([other.new_cst(5.0)], False)):
        model, field = road()
        model.embed_bcond(sorted(bvers), [], other, nodes)
        model.set_solver()
        model.assemble()
        model.solve(1e-12, "pcg")
        model.set_vals()
        assert (model.disp_err(field, set()) < 1e-12) == exact


def test_fatal_error_cannot_be_pickled():
    """It is not a module attribute, so pickle cannot find its class: it cannot cross to another process."""
    import pickle

    error = fatal_type_of(lambda: Nexus(*TRI).solve(1e-10, "PCG"))
    with pytest.raises(pickle.PicklingError, match="FatalError"):
        pickle.dumps(error)
    assert not hasattr(quandel, type(error).__name__)


@pytest.mark.parametrize("doc, trigger, patterns", WARNINGS)
def test_each_documented_warning_has_its_text(doc, trigger, patterns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        trigger()
    assert [w.category for w in caught] == [RuntimeWarning] * len(patterns)
    for pattern, warning in zip(patterns, caught):
        assert re.fullmatch(pattern, str(warning.message)), str(warning.message)


@pytest.mark.parametrize("power", [1, 2, 3])
def test_forgotten_constants(power):
    """The default constants make the system singular: assemble says so; from power 3 the condensation
    also meets a zero pivot and the solver warns of a NaN residual, at power 2 the solve ends on a wrong
    answer (at power 1 the square's boundary fixes every number, so only the warning shows)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        model, exact = road(skip=("set_consts", "energy"), power=power)
    error = model.disp_err(exact, set())
    assert [w.category for w in caught] == [RuntimeWarning] * (2 if power >= 3 else 1)
    assert "call set_consts" in str(caught[0].message)
    if power >= 3:
        assert re.fullmatch(r"solver 'pcg' stopped after \d+ iterations with residual -?nan, tol 1\.000000e-10",
                            str(caught[1].message))
        assert error != error  # NaN
    elif power == 2:
        assert error > 1e-3
        model, exact = road(power=power)
        assert model.disp_err(exact, set()) < 1e-12


# --- the L-shaped example -----------------------------------------------------------------------------

def orientation(points, t):
    (ax, ay), (bx, by), (cx, cy) = (points[v] for v in t)
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)


def test_generator_triangles_need_the_mesh_rules():
    """The stand-in generator lists anticlockwise, unsorted triangles; taken as they come (edges keyed
    low, high) they fail at set_dofs, converted by the rules they number."""
    points, triangles = lshape.generate_lshape(2)
    assert len(triangles) == 2 * 3 * 2 * 2
    assert all(orientation(points, t) > 0 for t in triangles)
    assert any(list(t) != sorted(t) for t in triangles)
    edges = {tuple(sorted(e)): (1, set()) for t in triangles for e in [(t[0], t[1]), (t[0], t[2]), (t[1], t[2])]}
    raw = Nexus(points, edges, [(t, 1) for t in triangles])
    assert fatal_type_of(raw.set_dofs).args == ("no entry found for key",)
    model, (bvers, bedges) = model_of(points, triangles, 1), boundary_of(triangles)
    model.set_dofs()
    # Euler: vertices − edges + triangles = 1 on a simply connected domain; the boundary is a closed
    # polygon of 8 × 2 sides of length 1/2.
    assert len(points) - len(edges) + len(triangles) == 1
    assert len(bedges) == len(bvers) == 16
    assert model.tot_dofs() == [len(points) + len(edges), -1]  # power 1: vertices and one flux per edge
    # A generator's numpy arrays (integer indices, rows of reals) give the same model and boundary.
    np = pytest.importorskip("numpy")
    from_arrays = model_of(np.array(points), np.array(triangles), 1)
    from_arrays.set_dofs()
    assert from_arrays.tot_dofs() == model.tot_dofs()
    assert boundary_of(np.array(triangles)) == (bvers, bedges)


@pytest.mark.parametrize("power", [1, 2, 3])
def test_lshape_example_reaches_the_theoretical_rates(power):
    """Run as a user runs it; the last rates of u and σ are p + 1 and p."""
    command = [sys.executable, str(ROOT / "examples" / "lshape.py"), "--power", str(power), "--levels", "4"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, check=True)
    lines = result.stdout.splitlines()
    assert lines[0] == f"power {power}" and len(lines) == 2 + 4
    last = lines[-1].split()
    disp_rate, flux_rate = float(last[3]), float(last[5])
    assert abs(disp_rate - (power + 1)) < 0.15
    assert abs(flux_rate - power) < 0.15


def polynomial_fields(coeffs, consts):
    """u = Σ c x^i y^j, σ = ∇u, force 0, moment (c1 − c0)∇u, in the form lshape.solve takes."""
    problem = PolynomialProblem(coeffs, consts)
    return {"arena": problem.arena, "u": problem.u, "flux": problem.grad, "force": problem.f, "moment": problem.m}


def lshape_integral(coeffs):
    """∫ Σ c x^i y^j over the L: the squares (−1, 0)², (−1, 0) × (0, 1) and (0, 1)²."""
    def box(i, j, x0, x1, y0, y1):
        return (x1 ** (i + 1) - x0 ** (i + 1)) / (i + 1) * (y1 ** (j + 1) - y0 ** (j + 1)) / (j + 1)

    return sum(c * (box(i, j, -1, 0, -1, 0) + box(i, j, -1, 0, 0, 1) + box(i, j, 0, 1, 0, 1))
               for (i, j), c in coeffs.items())


@pytest.mark.parametrize("power", [1, 2, 3, 4])
def test_lshape_reproduces_polynomials_of_its_power(power):
    """A polynomial u of degree p with σ = ∇u lies in the discrete space: errors vanish to rounding and
    the energy is ½(c1 − c0)∫|∇u|² over the L."""
    coeffs = random_polynomial(power, seed=power)
    consts = (1.0, 3.0, 0.5)
    fields = polynomial_fields(coeffs, consts)
    points, triangles = lshape.generate_lshape(2)
    model, boundary = model_of(points, triangles, power), boundary_of(triangles)
    lshape.solve(model, boundary, fields, consts, tol=1e-12)
    a = fields["arena"]
    assert model.disp_err((a, [fields["u"]]), set()) < 1e-11
    assert model.flux_err((a, fields["flux"]), set()) < 1e-9
    ux, uy = derivative(coeffs, 0), derivative(coeffs, 1)
    grad_sq = lshape_integral(product(ux, ux)) + lshape_integral(product(uy, uy))
    assert model.energy() == pytest.approx(0.5 * (consts[1] - consts[0]) * grad_sq, rel=1e-10, abs=1e-12)


def test_meshes_sharing_only_a_vertex_may_have_different_powers():
    """Two triangles meeting at vertex 0, of powers 2 and 3: each reproduces a quadratic."""
    pts = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0)]
    cells = [((0, 1, 2), 2), ((0, 3, 4), 3)]
    edges = {e: (p, set()) for (a, b, c), p in cells for e in [(a, b), (a, c), (b, c)]}
    model = Nexus(pts, edges, cells)
    bedges = set(edges)
    fields = polynomial_fields({(2, 0): 1.0, (1, 1): -2.0, (0, 1): 0.5}, (1.0, 3.0, 0.5))
    lshape.solve(model, (set(range(5)), bedges), fields, (1.0, 3.0, 0.5), tol=1e-13)
    # Constrained: 5 vertices, 3 edges × (1 + 2) and 3 edges × (2 + 3); free: the 2 + 7 interior ones.
    assert model.tot_dofs() == [2 + 7, -1 - (5 + 9 + 15)]
    assert model.disp_err((fields["arena"], [fields["u"]]), set()) < 1e-12
    assert model.flux_err((fields["arena"], fields["flux"]), set()) < 1e-10


# --- the model: boundary conditions, energy, the iteration cap ----------------------------------------

U_QUADRATIC = {(0, 0): 0.2, (1, 0): 0.3, (2, 0): 0.5, (1, 1): -1.0, (0, 2): 0.25}
# σ = ∇u + w, with w of degree ≤ 3, and the right side x = 1 the one left unmarked in some cases.
W_FIELDS = {
    # w·t = 0 on the left, bottom and top; w·n = 0 and rot w = 0 on the right: w = (y(1−y)(1−x), x(2−x)).
    "natural": ({(0, 1): 1.0, (0, 2): -1.0, (1, 1): -1.0, (1, 2): 1.0}, {(1, 0): 2.0, (2, 0): -1.0}),
    # rot w = 0 everywhere, but w·n = y(1−y) on the right: w = ∇(xy(1−y)).
    "normal": ({(0, 1): 1.0, (0, 2): -1.0}, {(1, 0): 1.0, (1, 1): -2.0}),
    # w·n = 0 on the right, but rot w = 1: w = (0, x).
    "rot": ({}, {(1, 0): 1.0}),
    # w·t = 0 on the whole boundary, w·n ≠ 0 on it: w = (y(1−y)(1+x), x(1−x)(2+y)).
    "tangent-free": ({(0, 1): 1.0, (0, 2): -1.0, (1, 1): 1.0, (1, 2): -1.0},
                     {(1, 0): 2.0, (2, 0): -2.0, (1, 1): 1.0, (2, 1): -1.0}),
}


@pytest.mark.parametrize("w, right_marked, c2, exact", [
    ("natural", False, 0.5, True),
    ("natural", True, 0.5, False),       # marked, the right side asks σ·t = ∂u/∂t, which w·t = 1 breaks
    ("normal", False, 0.5, False),       # c0 (∇u − σ)·n = 0 fails
    ("normal", False, 0.0, False),
    ("rot", False, 0.5, False),          # c2 rot σ = 0 fails
    ("rot", False, 0.0, True),           # ... unless c2 = 0
    ("tangent-free", True, 0.5, True),   # σ·n is free on a marked side
    ("tangent-free", False, 0.5, False),
])
def test_boundary_conditions_are_the_documented_ones(w, right_marked, c2, exact):
    """Power 4 holds u and σ exactly, so the discrete solution is the manufactured one exactly when the
    boundary conditions the model imposes are those the manufactured solution satisfies: u = g and
    σ·t = ∂g/∂t on the marked sides, c0 (∇u − σ)·n = 0 and c2 rot σ = 0 on the unmarked one. When it is,
    `energy` is ½ a(U, U) of the whole solution, which differs from the loads' work ½ ((f, u) + (m, σ))
    by the boundary terms of non-zero boundary data."""
    problem = ManufacturedProblem(U_QUADRATIC, W_FIELDS[w], (1.0, 3.0, c2))
    points, triangles, boundary = grid_data(2)
    model = model_of(points, triangles, 4)
    solve(model, boundary if right_marked else unmarking(points, boundary, ["right"]), problem, tol=1e-12)
    flux_error = model.flux_err((problem.arena, problem.flux), set())
    if exact:
        assert model.disp_err((problem.arena, [problem.u]), set()) < 1e-11
        assert flux_error < 1e-10
        assert model.energy() == pytest.approx(problem.energy, rel=1e-11)
        assert abs(problem.energy - problem.work) > 1e-2
    else:
        assert flux_error > 1e-2


@pytest.mark.parametrize("power, n", [(1, 8), (2, 4)])
def test_energy_with_zero_boundary_values_converges_from_below_at_twice_the_power(power, n):
    """With zero boundary values a(Uh, Uh) = (f, uh) + (m, σh), so Eh − E = −½ a(U − Uh, U − Uh):
    rate 2p, from below, natural conditions or not. u = xy(1 − y) vanishes on the marked left,
    bottom and top sides; w ("natural") meets the natural conditions on the unmarked right side."""
    problem = ManufacturedProblem({(1, 1): 1.0, (1, 2): -1.0}, W_FIELDS["natural"], (1.0, 3.0, 0.5))
    misses = []
    for level in (n, 2 * n):
        points, triangles, boundary = grid_data(level)
        model = model_of(points, triangles, power)
        solve(model, unmarking(points, boundary, ["right"]), problem, tol=1e-13)
        misses.append(model.energy() - problem.energy)
    assert misses[0] < misses[1] < 0
    assert math.log2(misses[0] / misses[1]) == pytest.approx(2 * power, abs=0.15)


@pytest.mark.parametrize("n, power, marked", [(2, 1, "all"), (3, 2, "all"), (4, 3, "all"), (3, 4, "bottom"),
                                              (2, 5, "all")])
def test_iteration_cap_is_the_count_of_condensed_unknowns(n, power, marked):
    """tol 0 runs a call's whole allowance: the warning names n = tot_dofs()[0] less the interior
    unknowns, which is 1 per free vertex and 2p − 1 per free edge."""
    points, triangles, (bvers, bedges) = grid_data(n)
    if marked == "bottom":
        bedges = {e for e in bedges if points[e[0]][1] == points[e[1]][1] == 0.0}
        bvers = {v for e in bedges for v in e}
    model = model_of(points, triangles, power)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    a = Arena()
    a.new_var()
    a.new_var()
    model.set_consts([1.0, 3.0, 0.5])
    model.set_force(0, set(), a, [a.new_cst(1.0)])
    model.assemble()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.solve(0.0, "cg")
    edges = {e for t in triangles for e in triangle_edges(t)}
    skeleton = (len(points) - len(bvers)) + (len(edges) - len(bedges)) * (2 * power - 1)
    interior = len(triangles) * (power - 1) * (3 * power - 2) // 2
    assert model.tot_dofs()[0] - interior == skeleton
    assert [str(w.message).split(" with ")[0] for w in caught] == [f"solver 'cg' stopped after {skeleton} iterations"]


# --- threads and Ctrl-C --------------------------------------------------------------------------------

# The pool starts at the first parallel step (set_solver here); /proc counts the threads it added to
# the main one, and the room under RLIMIT_AS (the limit less the address space mapped) before and
# after it. Given a room in MiB, the child first lowers its limit to leave that much. After the first
# solve it takes a quarter of the room it had: the pool must have left the program that much.
THREADS_SCRIPT = r"""
import json
import resource
import sys
sys.path.insert(0, sys.argv[1])
from meshes import grid
from problems import PolynomialProblem, solve

def status(key):
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith(key + ":"))) << (10 if key == "VmSize" else 0)

def room():
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    return None if limit == resource.RLIM_INFINITY else limit - status("VmSize")

problem = PolynomialProblem({(0, 0): 0.5, (1, 0): -0.25, (1, 1): 1.0, (0, 2): 0.75}, (1.0, 3.0, 0.5))
model, boundary = grid(4, 2)
if len(sys.argv) > 2:
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limits = [status("VmSize") + (int(sys.argv[2]) << 20)] + [l for l in (soft, hard) if l != resource.RLIM_INFINITY]
    resource.setrlimit(resource.RLIMIT_AS, (min(limits), hard))
model.set_boundary(*boundary)
model.set_dofs()
before, threads = room(), status("Threads")
model.set_solver()
result = {"threads": status("Threads") - threads + 1, "before": before, "after": room()}
solve(model, boundary, problem, solver="pcg", tol=1e-12)
if before is not None:
    try:
        bytearray(before // 4)
        result["quarter"] = True
    except MemoryError:
        result["quarter"] = False
print(json.dumps(result))
"""

# set_solver's own lists on the 4×4 grid, mapped after the pool has started.
MODEL_LISTS = 1 << 20


def working_threads(value, cpus=None, room_mib=None):
    """THREADS_SCRIPT's report from a child with QUANDEL_NUM_THREADS set to `value` (None: unset),
    on the processors `cpus` (None: those of this process), and given `room_mib` if any. Skips
    where /proc cannot be read: threads can be counted only there."""
    skip_without_proc("the child counts the pool's threads in /proc/self/status")
    env = dict(os.environ)
    env.pop("QUANDEL_NUM_THREADS", None)
    if value is not None:
        env["QUANDEL_NUM_THREADS"] = value
    script = THREADS_SCRIPT
    if cpus is not None:
        script = f"import os\nos.sched_setaffinity(0, {sorted(cpus)!r})\n" + script
    args = [sys.executable, "-c", script, str(ROOT / "examples")]
    if room_mib is not None:
        args.append(str(room_mib))
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def assert_working_threads(value, count, room_mib=None, cpus=None):
    """The pool has `count` threads, the caller included; under an address-space limit, from 1 up
    to `count`, as many as fit in half the room, and the program keeps the rest."""
    out = working_threads(value, cpus, room_mib)
    if out["before"] is None:
        assert out["threads"] == count
        return
    assert 1 <= out["threads"] <= count
    assert out["after"] >= out["before"] // 2 - MODEL_LISTS, out
    assert out["quarter"], out


def cgroup_sets_cpu_quota():
    """Whether a cgroup of this process, or an ancestor, may set a CPU quota: a cpu.max (v2) or
    cpu.cfs_quota_us (v1) with a quota on the process's path under the mount or at the mount's root.
    Without /proc/self/cgroup the module does not know its cgroups either and applies no quota: False."""
    try:
        lines = pathlib.Path("/proc/self/cgroup").read_text().splitlines()
    except OSError:
        return False
    for line in lines:
        if line.count(":") < 2:
            continue
        _, controllers, path = line.split(":", 2)
        if not controllers:
            top, name, none = "/sys/fs/cgroup", "cpu.max", "max"
        elif "cpu" in controllers.split(","):
            top, name, none = "/sys/fs/cgroup/cpu", "cpu.cfs_quota_us", "-1"
        else:
            continue
        parts = [part for part in path.split("/") if part]
        for depth in range(len(parts) + 1):
            try:
                fields = pathlib.Path(top, *parts[:depth], name).read_text().split()
            except OSError:
                continue
            if fields and fields[0] != none:
                return True
    return False


@pytest.fixture(scope="module")
def default_threads():
    """The pool's threads with QUANDEL_NUM_THREADS unset; under an address-space limit, where the
    pool may start fewer, the processors of this process's mask, as a bound."""
    out = working_threads(None)
    return out["threads"] if out["before"] is None else len(os.sched_getaffinity(0))


@pytest.mark.parametrize("value, count", [
    ("1", 1), ("3", 3), (" +3", 3), ("1024", 1024), ("1025", 1024), ("99999999999999999999", 1024),
    ("0", None), ("-2", None), ("", None), ("abc", None), ("2.5", None), ("0x10", None), ("3 ", None),
])
def test_num_threads_counts_the_caller_is_capped_and_ignores_what_is_not_a_positive_integer(
        value, count, default_threads):
    """None: the value is ignored, and the pool has as many threads as unset."""
    assert_working_threads(value, default_threads if count is None else count)


def test_num_threads_default_is_one_per_processor_of_the_affinity_mask():
    if cgroup_sets_cpu_quota():
        pytest.skip("a cgroup CPU quota may lower the default below the mask (the C++ tests read quotas)")
    assert_working_threads(None, len(os.sched_getaffinity(0)))


@pytest.mark.parametrize("processors, value, count", [(1, None, 1), (2, None, 2), (1, "3", 3)])
def test_num_threads_default_follows_a_narrower_mask_and_the_variable_wins_over_it(
        processors, value, count, default_threads):
    """The child narrows its mask to `processors` of this process's before the pool starts. A cgroup
    CPU quota bounds the default under any mask alike: at most as many threads as without one."""
    mask = sorted(os.sched_getaffinity(0))
    if len(mask) < processors:
        pytest.skip(f"the process may use {len(mask)} processor, fewer than {processors}")
    expected = count if value is not None else min(count, default_threads)
    assert_working_threads(value, expected, cpus=mask[:processors])


@pytest.mark.parametrize("count, room_mib", [(32, 2048), (64, 4096), (1024, 2048), (1024, 4096)])
def test_pool_leaves_half_the_room_under_an_address_space_limit(count, room_mib):
    assert_working_threads(str(count), count, room_mib)


def test_ctrl_c_raises_keyboard_interrupt_from_solve_and_keeps_the_iterate():
    """Ctrl-C half a second into a "cg" solve that would run for many seconds."""
    result = interrupted_solve("cg", 1e3)
    assert result["ended"] == "interrupted"
    assert result["warnings"] == []  # neither the residual nor any other warning
    # Stopped at once, not after the solve's end (the discretisation error, about 8e-10), at an
    # iterate of its own, not the starting zero.
    assert result["error"] > 1e-4 and result["moved"]
    # Solving again starts from that iterate: a tol it already meets leaves it as it is.
    assert result["calls"] == 1 and result["continued"] == pytest.approx(result["error"], rel=1e-9)
