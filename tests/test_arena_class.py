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
