import pathlib
import sys

import pytest

import quandel

# The examples' helpers (expression front end, meshes, manufactured solutions) serve the tests too.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))


def fatal_type_of(call):
    """Runs `call`, which must end in the module's fatal-error exception; returns that exception."""
    with pytest.raises(BaseException) as info:
        call()
    error = info.value
    assert not isinstance(error, Exception), f"expected the fatal-error exception, got {error!r}"
    return error


@pytest.fixture
def fatal():
    """fatal(call, text): asserts that `call` raises the fatal-error exception carrying `text`."""

    def check(call, text):
        error = fatal_type_of(call)
        assert error.args == (text,)
        return error

    return check


def arena_xy():
    """An arena whose nodes 0 and 1 are x and y."""
    a = quandel.Arena()
    a.new_var()
    a.new_var()
    return a
