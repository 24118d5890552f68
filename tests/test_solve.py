"""The sparse system and the solvers, driven from Python."""
import pytest

from meshes import square


@pytest.fixture
def numbered():
    model = square(2)
    model.set_dofs()
    model.set_solver()
    return model


@pytest.mark.parametrize("name", ["CG", "cg ", "", "gmres", "c\0g", "pcg\0"])
def test_unknown_solver_names_are_fatal(fatal, numbered, name):
    fatal(lambda: numbered.solve(1e-10, name), "undefined solver!")


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("x", "cg"), {}, TypeError, "argument 'tol': must be real number, not str"),
    ((1e-8, b"cg"), {}, TypeError, "argument 'solver': 'bytes' object cannot be converted to 'PyString'"),
    ((1e-8, 1), {}, TypeError, "argument 'solver': 'int' object cannot be converted to 'PyString'"),
    (("x", 1), {}, TypeError, "argument 'tol': must be real number, not str"),  # tol converts first
    ((1e-8,), {}, TypeError, "Nexus.solve() missing 1 required positional argument: 'solver'"),
    ((), {"tol": 1e-8, "solve": "cg"}, TypeError, "Nexus.solve() got an unexpected keyword argument 'solve'"),
])
def test_solve_argument_errors(numbered, args, kwargs, error, text):
    with pytest.raises(error) as info:
        numbered.solve(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("solver", ["cg", "pcg", "cr"])
def test_zero_system_converges_silently(numbered, solver, recwarn):
    assert numbered.solve(tol=0.0, solver=solver) is None
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_set_solver_takes_no_arguments(numbered):
    with pytest.raises(TypeError):
        numbered.set_solver(1)
