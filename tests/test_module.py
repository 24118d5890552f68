"""The module object and the class boundary shared by Arena and Nexus."""
import pytest

import quandel
from quandel import Arena, Nexus


def test_module_exports_exactly_the_two_classes():
    assert quandel.__all__ == ["Arena", "Nexus"]
    assert quandel.__doc__ == ""
    assert sorted(k for k in dir(quandel) if not k.startswith("__")) == ["Arena", "Nexus"]


@pytest.mark.parametrize("cls, name", [(Arena, "Arena"), (Nexus, "Nexus")])
def test_class_properties(cls, name):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    for name, attr in vars(cls).items():
        if not name.startswith("__"):
            assert attr.__doc__ is None, name


@pytest.mark.parametrize("cls", [Arena, Nexus])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (cls,), {})


def test_method_descriptor_refuses_foreign_self():
    with pytest.raises(TypeError):
        Arena.new_var(object())
    with pytest.raises(TypeError):
        Arena.add(object(), 0, 1)


def test_constructors_give_instances_of_the_registered_types():
    assert type(Arena()) is quandel.Arena
    assert type(Nexus([], {}, [])) is quandel.Nexus
    assert type(Nexus(pts=[], edges={}, cells=[])) is quandel.Nexus
