"""The Arena class: recording, argument matching and conversion, borrow rules."""
import math

import pytest

from quandel import Arena


def test_methods_return_id_of_last_node_appended():
    a = Arena(1, 2, key=3)  # arguments are ignored
    ids = [a.new_cst(2.5), a.new_var(), a.rev_div_f64(2.0, 0), a.add(0, 99), a.sub(arg1=3, arg0=4),
           a.div_f64(0, 0.0), a.pow(0, 2), a.new_cst(val=-1.0)]
    assert ids == [0, 1, 3, 4, 5, 6, 7, 8]


UNARY = ["inv", "neg", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh",
         "asinh", "acosh", "atanh", "exp", "ln", "log"]
BINARY = ["add", "sub", "mul", "div"]
WITH_CST = ["pow", "add_f64", "sub_f64", "mul_f64", "div_f64"]
REV_CST = ["rev_add_f64", "rev_sub_f64", "rev_mul_f64", "rev_div_f64"]


def test_every_method_appends_in_order():
    a = Arena()
    expected = 0
    for name in UNARY:
        assert getattr(a, name)(0) == expected
        expected += 1
    for name in BINARY:
        assert getattr(a, name)(0, 1) == expected
        expected += 1
    for name in WITH_CST:
        assert getattr(a, name)(0, 1.5) == expected
        expected += 1
    for name in REV_CST:
        expected += 2 if name == "rev_div_f64" else 1
        assert getattr(a, name)(1.5, 0) == expected - 1
    assert a.new_var() == expected
    assert a.new_cst(1) == expected + 1
    assert len([m for m in dir(Arena) if not m.startswith("__")]) == 33


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize("call, text", [
    (lambda a: a.add(1), "Arena.add() missing 1 required positional argument: 'arg1'"),
    (lambda a: a.add(), "Arena.add() missing 2 required positional arguments: 'arg0' and 'arg1'"),
    (lambda a: a.add(1, 2, 3), "Arena.add() takes 2 positional arguments but 3 were given"),
    (lambda a: a.add(1, arg0=2), "Arena.add() got multiple values for argument 'arg0'"),
    (lambda a: a.add(0, 1, foo=2), "Arena.add() got an unexpected keyword argument 'foo'"),
    (lambda a: a.add(foo=1), "Arena.add() got an unexpected keyword argument 'foo'"),
    (lambda a: a.pow(cst=1.0), "Arena.pow() missing 1 required positional argument: 'arg'"),
    (lambda a: a.inv(1.5), "argument 'arg': 'float' object cannot be interpreted as an integer"),
    (lambda a: a.rev_sub_f64("x", "y"), "argument 'cst': must be real number, not str"),
    (lambda a: a.mul("x", 1), "argument 'arg0': 'str' object cannot be interpreted as an integer"),
    # texts with no UTF-8 form (a lone surrogate) are carried as they are
    (lambda a: a.inv(**{"\ud800": 1}), "Arena.inv() got an unexpected keyword argument '\ud800'"),
    (lambda a: a.inv(IndexRaises(TypeError("bad \ud800"))), "argument 'arg': bad \ud800"),
])
def test_argument_errors_leave_tape_unchanged(call, text):
    a = Arena()
    a.new_var()
    with pytest.raises(TypeError) as info:
        call(a)
    assert str(info.value) == text
    assert a.new_var() == 1


@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_ids_raise_overflow_unchanged(value):
    a = Arena()
    with pytest.raises(OverflowError) as info:
        a.inv(value)
    assert "argument" not in str(info.value)
    assert a.new_var() == 0


def test_noargs_method_refuses_arguments():
    a = Arena()
    with pytest.raises(TypeError):
        a.new_var(1)
    assert a.new_var() == 0


def test_type_error_rewrap_keeps_cause_and_spares_subclasses():
    class Boom:
        def __index__(self):
            raise TypeError("boom") from KeyError("k")

    class Sub(TypeError):
        pass

    class SubBoom:
        def __index__(self):
            raise Sub("original")

    a = Arena()
    with pytest.raises(TypeError) as info:
        a.inv(Boom())
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'arg': boom"
    assert isinstance(info.value.__cause__, KeyError)
    with pytest.raises(Sub) as info:
        a.inv(SubBoom())
    assert str(info.value) == "original"


def test_float_conversion_accepts_numbers_and_minus_one():
    class F:
        def __float__(self):
            return -1.0

    a = Arena()
    assert a.new_cst(F()) == 0
    assert a.new_cst(-1.0) == 1
    assert a.new_cst(math.inf) == 2
    assert a.mul_f64(0, 10**3) == 3


def test_reentrant_call_during_conversion_is_refused():
    a = Arena()

    class Reenter:
        def __index__(self):
            a.new_var()
            return 0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        a.add(Reenter(), 0)
    assert a.new_var() == 0


@pytest.fixture
def zero_solution():
    """The reference triangle with every number fixed at 0.0 and solved: disp_err(e) is then the L2
    norm of e over the triangle."""
    from meshes import tri

    model = tri(1)
    model.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)})
    model.set_dofs()
    model.set_consts([1, 2, 1])
    model.set_solver()
    model.assemble()
    model.solve(1e-12, "cg")
    model.set_vals()
    return model


# Each expression records its last node on a tape whose nodes 0 and 1 are x and y. Norms over the
# triangle (0,0), (1,0), (0,1): a constant c gives |c| / sqrt(2), x gives sqrt(1/12), x^2 sqrt(1/30).
@pytest.mark.parametrize("record, norm", [
    (lambda a: a.new_cst(val=-1.0), math.sqrt(0.5)),
    (lambda a: a.div(arg1=a.new_cst(4.0), arg0=a.new_cst(2.0)), 0.5 * math.sqrt(0.5)),
    # √ tells a − b from b − a: the wrong order gives NaN
    (lambda a: a.sqrt(a.sub(arg1=a.new_cst(3.0), arg0=a.new_cst(4.0))), math.sqrt(0.5)),
    (lambda a: a.div_f64(a.new_cst(-1.0), 4.0), 0.25 * math.sqrt(0.5)),
    (lambda a: a.rev_div_f64(arg=a.new_cst(4.0), cst=2.0), 0.5 * math.sqrt(0.5)),
    (lambda a: a.sqrt(a.rev_sub_f64(arg=a.new_cst(1.0), cst=5.0)), 2.0 * math.sqrt(0.5)),
    (lambda a: a.pow(0, 2), math.sqrt(1 / 30)),
    (lambda a: a.pow(0, 0.5), math.sqrt(1 / 12)),  # rounds to the power 1
    (lambda a: a.mul_f64(a.add(0, a.new_var()), 1), math.sqrt(1 / 12)),  # a third variable is 0.0
])
def test_recorded_nodes_evaluate_as_recorded(zero_solution, record, norm):
    a = Arena()
    a.new_var()
    a.new_var()
    node = record(a)
    assert zero_solution.disp_err((a, [node]), set()) == pytest.approx(norm, rel=1e-12)


def test_model_keeps_a_copy_made_at_the_call(fatal):
    from meshes import tri

    model = tri(1)
    model.set_dofs()
    model.set_solver()
    model.set_consts([1.0, 3.0, 0.5])
    a = Arena()
    a.new_var()
    a.new_var()
    model.set_force(0, set(), a, [2])  # node 2 does not exist yet
    a.new_cst(1.0)  # recorded after the call: the model's copy never sees it
    fatal(model.assemble, "index out of bounds: the len is 2 but the index is 2")
    model.set_force(0, set(), a, [2])
    model.assemble()
