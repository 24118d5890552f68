"""Boundary values from an expression: argument handling and failures of embed_bcond."""
import pytest

from conftest import arena_xy
from meshes import SQUARE_BOUNDARY, square


@pytest.fixture
def marked():
    model = square(2)
    model.set_boundary(*SQUARE_BOUNDARY)
    return model


@pytest.mark.parametrize("vers, edges, arena, nodes, error, text", [
    ({0}, [], "A", [0], TypeError, "argument 'vers': 'set' object cannot be converted to 'Sequence'"),
    ([0.5], [], "A", [0], TypeError, "argument 'vers': 'float' object cannot be interpreted as an integer"),
    ([2**31], [], "A", [0], OverflowError, None),
    ([], {(0, 1)}, "A", [0], TypeError, "argument 'edges': 'set' object cannot be converted to 'Sequence'"),
    ([], [(0, 1, 2)], "A", [0], ValueError, "expected a sequence of length 2 (got 3)"),
    ([], [5], "A", [0], TypeError, "argument 'edges': 'int' object cannot be converted to 'Sequence'"),
    ([], [], 3, [0], TypeError, "argument 'arena': 'int' object cannot be converted to 'Arena'"),
    ([], [], "A", {0}, TypeError, "argument 'nodes': 'set' object cannot be converted to 'Sequence'"),
    ([], [], "A", [-1], OverflowError, None),
    ({0}, {(0, 1)}, 3, {0}, TypeError, "argument 'vers': 'set' object cannot be converted to 'Sequence'"),
    (5, [], "A", [0], TypeError, "argument 'vers': 'int' object cannot be converted to 'Sequence'"),
    ({0: 0}, [], "A", [0], TypeError, "argument 'vers': 'dict' object cannot be converted to 'Sequence'"),
    ([], [{0, 1}], "A", [0], TypeError, "argument 'edges': 'set' object cannot be converted to 'Sequence'"),
    ([], [(0, "1")], "A", [0], TypeError, "argument 'edges': 'str' object cannot be interpreted as an integer"),
    ([], [(0, 2**31)], "A", [0], OverflowError, None),
    ([], [], "A", [0.0], TypeError, "argument 'nodes': 'float' object cannot be interpreted as an integer"),
    ([], [], "A", [2**64], OverflowError, None),
    ([], [(0, 1, 2)], 3, [0], ValueError, "expected a sequence of length 2 (got 3)"),  # edges before arena
])
def test_argument_errors(marked, vers, edges, arena, nodes, error, text):
    a = arena_xy()
    with pytest.raises(error) as info:
        marked.embed_bcond(vers, edges, a if arena == "A" else arena, nodes)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("vers, edges, text", [
    ([4], [], "index out of bounds: the len is 4 but the index is 4"),
    ([-4], [], "index out of bounds: the len is 4 but the index is 4"),
    ([-2**31], [], "index out of bounds: the len is 4 but the index is 2147483648"),
    ([0, 1], [(1, 0)], "no entry found for key"),
    ([], [(0, 9)], "no entry found for key"),
])
def test_index_failures(fatal, marked, vers, edges, text):
    fatal(lambda: marked.embed_bcond(vers, edges, arena_xy(), [0]), text)


def test_output_ids_are_checked_when_used(fatal, marked):
    fatal(lambda: marked.embed_bcond([0], [], arena_xy(), [7]), "index out of bounds: the len is 2 but the index is 7")
    assert marked.embed_bcond([0], [], arena_xy(), []) is None  # vertices take no value, and need none
    fatal(lambda: marked.embed_bcond([0, 1], [(0, 1)], arena_xy(), []),
          "index out of bounds: the len is 0 but the index is 0")


def test_any_sequence_and_keywords_are_accepted(marked):
    assert marked.embed_bcond(range(4), ((0, 1), [1, 2]), arena_xy(), (0,)) is None
    assert marked.embed_bcond(nodes=[0], arena=arena_xy(), edges=[], vers=[0]) is None


def test_signed_and_repeated_entries_name_one_vertex(marked):
    a = arena_xy()
    assert marked.embed_bcond([1, -1, 1, 0, 2, 3], [(0, 1), (0, 1)], a, [0]) is None
