"""The module object and the class boundary shared by Arena and Nexus."""
import shutil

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


# What runs before the entry has checked the processor: the load-time initialisers of the module and
# the entry itself, with everything they call inside the module except the module creation that the
# entry reaches only once AVX2 and FMA are known to be there.
PRE_CHECK_EXEMPT = {"_ZN7quandel3api13create_moduleEv"}


def _disassembly(path):
    """{start address: (function name, [instruction text])} of the module's code, from objdump. Names
    need not be unique (every translation unit may have its own static initialiser of one name)."""
    import re
    import subprocess

    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True, text=True,
                          check=True).stdout
    functions, current = {}, None
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
        if head:
            current = int(head.group(1), 16)
            functions[current] = (head.group(2), [])
        elif current is not None and re.match(r"^\s+[0-9a-f]+:\t", line):
            functions[current][1].append(line.split("\t", 1)[1].strip())
    return functions


def _init_array(path):
    """The addresses of the load-time initialisers, read from the .init_array section."""
    import subprocess

    dump = subprocess.run(["objdump", "-s", "-j", ".init_array", path], capture_output=True, text=True,
                          check=True).stdout
    # Each dump line: " address", then up to four words of data in a field of 35 characters, then text.
    rows = [line.split(None, 1)[1] for line in dump.splitlines() if line.startswith(" ")]
    data = bytes.fromhex("".join(row[:35].replace(" ", "") for row in rows))
    return [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - len(data) % 8, 8)]


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")
def test_code_before_the_processor_check_uses_no_avx():
    import re

    functions = _disassembly(quandel.__file__)
    entry = [a for a, (name, _) in functions.items() if name == "PyInit_quandel"]
    seen, todo = set(), entry + _init_array(quandel.__file__)
    while todo:
        address = todo.pop()
        name, code = functions[address]
        if address in seen or name in PRE_CHECK_EXEMPT:
            continue
        seen.add(address)
        for ins in code:
            mnemonic = ins.split()[0]
            assert not mnemonic.startswith("v") and "%ymm" not in ins and "%zmm" not in ins, (name, ins)
            target = re.match(r"^(call|jmp)\s+([0-9a-f]+) <", ins)
            if target and int(target.group(2), 16) in functions:
                todo.append(int(target.group(2), 16))
    seen = {functions[a][0] for a in seen}
    assert {"PyInit_quandel", "__cpu_indicator_init"} <= seen
