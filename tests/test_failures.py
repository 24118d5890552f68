"""Failures as a user meets them: one report on standard error per failed call, naming the source
file relative to the source tree; tape operands that name a later node refused at evaluation; a
failed assemble that leaves nothing for a mended call to count twice."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import quandel
from conftest import skip_without_proc
from meshes import grid

ROOT = pathlib.Path(__file__).resolve().parent.parent
INDEX_0 = "index out of bounds: the len is 0 but the index is 0"
REPORT = re.compile(r"quandel: thread (\S+): fatal condition at (\S+):(\d+): (.*)")

# Every call runs in a child with eight workers on a mesh of many chunks; a marker line on stderr
# before each call splits the reports by call.
READ_OUTS_SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
import quandel
from meshes import grid

model, boundary = grid(24, 2)
model.set_boundary(*boundary)
model.set_dofs()
model.set_solver()
a = quandel.Arena()
a.new_var()
a.new_var()
calls = {
    "energy": model.energy,
    "disp_err": lambda: model.disp_err((a, [0]), set()),
    "flux_err": lambda: model.flux_err((a, [0, 1]), set()),
    "plot_curves": lambda: model.plot_curves(4),
    "plot_disp": lambda: model.plot_disp(4),
    "plot_flux": lambda: model.plot_flux(4),
    "set_boundary": lambda: model.set_boundary({10**6}, set()),
    "Nexus": lambda: quandel.Nexus([(0, 0)], {(0, 1): (1, set())}, []),
}
for name, call in calls.items():
    sys.stderr.write(f"call {name}\n")
    sys.stderr.flush()
    try:
        call()
        print(name, "returned")
    except BaseException as error:
        print(name, type(error).__name__, isinstance(error, Exception), repr(error.args))
    sys.stderr.flush()
"""

EXPECTED_FAILURES = {
    "energy": INDEX_0,
    "disp_err": INDEX_0,
    "flux_err": INDEX_0,
    "plot_curves": INDEX_0,
    "plot_disp": INDEX_0,
    "plot_flux": INDEX_0,
    "set_boundary": "index out of bounds: the len is 625 but the index is 1000000",
    "Nexus": "index out of bounds: the len is 1 but the index is 1",
}


@pytest.fixture(scope="module")
def read_outs_before_set_vals():
    env = dict(os.environ, QUANDEL_NUM_THREADS="8")
    result = subprocess.run([sys.executable, "-c", READ_OUTS_SCRIPT, str(ROOT / "examples")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    reports, current = {}, None
    for line in result.stderr.splitlines():
        if line.startswith("call "):
            current = line[5:]
            reports[current] = []
        else:
            reports[current].append(line)
    return outcomes, reports


@pytest.mark.parametrize("call", list(EXPECTED_FAILURES))
def test_a_failed_call_writes_one_report_naming_a_source_file_of_the_tree(read_outs_before_set_vals, call):
    outcomes, reports = read_outs_before_set_vals
    text = EXPECTED_FAILURES[call]
    # The exception is the module's fatal error with its text, as before.
    assert outcomes[call] == f"FatalError False {(text,)!r}"
    assert len(reports[call]) == 1, reports[call]
    match = REPORT.fullmatch(reports[call][0])
    assert match, reports[call][0]
    _, path, line, reported = match.groups()
    assert reported == text
    # A path inside the source tree, not the build machine's: it names the line that raised.
    assert path.startswith("src/") and not os.path.isabs(path)
    lines = (ROOT / path).read_text().splitlines()
    assert "check_index" in lines[int(line) - 1]


@pytest.mark.parametrize("record, text", [
    (lambda a: (a.add(3, 0), a.mul(0, 1)), "index out of bounds: the len is 2 but the index is 3"),
    (lambda a: (a.sin(2),), "index out of bounds: the len is 2 but the index is 2"),
    (lambda a: (a.mul(0, 1), a.pow(3, 2.0)), "index out of bounds: the len is 3 but the index is 3"),
], ids=["later node", "itself", "itself with a constant"])
@pytest.mark.parametrize("use", ["force", "exact displacement"])
def test_an_operand_that_is_not_an_earlier_node_fails_at_evaluation(fatal, record, text, use):
    a = quandel.Arena()
    a.new_var()
    a.new_var()
    ids = record(a)
    assert ids[0] == 2  # recording accepts any id
    model, boundary = grid(6, 2)
    model.set_boundary(*boundary)
    model.set_dofs()
    model.set_solver()
    model.set_consts([1.0, 3.0, 0.5])
    if use == "force":
        model.set_force(0, set(), a, [2])
        for _ in range(2):  # the same failure however often the tape was walked before
            fatal(model.assemble, text)
    else:
        model.set_vals()
        for _ in range(2):
            fatal(lambda: model.disp_err((a, [2]), set()), text)


# grid(4, 2) with zero boundary values, f = 1 on group 0 and triangles 16 to 31 moved to group 1, whose
# loads are zero. For each fault the child binds group 1 to a broken load, lets assemble fail the
# given number of times, mends the load and solves; it reports the failures' texts and the energy.
MENDED_ASSEMBLE_SCRIPT = r"""
import json, sys, warnings
sys.path.insert(0, sys.argv[1])
from problems import unit_force_grid

warnings.simplefilter("error")


def run(fault, failures):
    model, a, _, zero = unit_force_grid(4, 2)
    model.set_consts([1.0, 3.0, 0.5])
    group_1 = set(range(16, 32))
    model.set_force(1, group_1, a, [zero])
    model.set_moment(1, group_1, a, [zero, zero])
    texts = []
    if fault is not None:
        setter, ids = {"empty force list": (model.set_force, []),
                       "force id beyond the arena": (model.set_force, [1000]),
                       "moment id beyond the arena": (model.set_moment, [1000])}[fault]
        setter(1, group_1, a, ids)
        for _ in range(failures):
            try:
                model.assemble()
                texts.append(None)
            except BaseException as error:
                texts.append(error.args[0])
        setter(1, group_1, a, [zero, zero])
    model.assemble()
    model.solve(1e-13, "pcg")
    model.set_vals()
    return {"texts": texts, "energy": model.energy()}


print(json.dumps({"clean": run(None, 0),
                  "faults": {f"{fault}/{failures}": run(fault, failures)
                             for fault in ["empty force list", "force id beyond the arena",
                                           "moment id beyond the arena"]
                             for failures in (1, 2)}}))
"""


@pytest.fixture(scope="module", params=[1, 8], ids=lambda w: f"{w} workers")
def mended_assembles(request):
    env = dict(os.environ, QUANDEL_NUM_THREADS=str(request.param))
    result = subprocess.run([sys.executable, "-c", MENDED_ASSEMBLE_SCRIPT, str(ROOT / "examples")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("fault, text", [
    ("empty force list", INDEX_0),
    ("force id beyond the arena", "index out of bounds: the len is 4 but the index is 1000"),
    ("moment id beyond the arena", "index out of bounds: the len is 4 but the index is 1000"),
], ids=["empty force list", "force id beyond the arena", "moment id beyond the arena"])
def test_a_failed_assemble_leaves_nothing_a_mended_one_counts_twice(mended_assembles, fault, text):
    """Group 1's triangles come last, so the blocks before them have been added when assemble fails;
    after one or two failures, mending the load and assembling once must give the clean energy."""
    clean = mended_assembles["clean"]["energy"]
    assert clean > 0
    for failures in (1, 2):
        run = mended_assembles["faults"][f"{fault}/{failures}"]
        assert run["texts"] == [text] * failures
        assert run["energy"] == pytest.approx(clean, rel=1e-9), failures


# grid(2, 10) with f = 1 and triangles 4 to 7 in group 1, whose force is the last of 2·10⁵ constants
# (2.0). At one worker the blocks run in triangle order, so triangles 0 to 3 have been added when the
# first triangle of group 1 evaluates that tape. A copy of the tape takes about 100 bytes a node
# (20 MiB); its evaluation at the 96 rule points of power 10 takes 8 bytes a point and node more
# (160 MiB). The child allows itself MARGIN more address space than it has mapped, enough for the copy
# wherever it is made, too little for the evaluation, so assemble fails part-way with MemoryError; with
# the limit back and the force mended to a short tape of the same value, one assemble must give the
# energy of a model that had the short tape all along.
MEMORY_ERROR_SCRIPT = r"""
import json, resource, sys, warnings
sys.path.insert(0, sys.argv[1])
import quandel
from problems import solve_until_converged, unit_force_grid

warnings.simplefilter("error")
MARGIN = 64 << 20


def mapped():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10
    print(json.dumps({"skip": "/proc/self/status has no VmSize here"}))
    sys.exit()


def short_tape():
    a = quandel.Arena()
    a.new_var()
    a.new_var()
    return a, [a.new_cst(2.0)]


def model_with(force_1):
    model = unit_force_grid(2, 10)[0]
    model.set_consts([1.0, 3.0, 0.5])
    model.set_force(1, set(range(4, 8)), *force_1)
    return model


def energy(model):
    model.assemble()
    solve_until_converged(model, 1e-10)  # power 10 on two cells a side takes a few calls
    model.set_vals()
    return model.energy()


clean = energy(model_with(short_tape()))  # also builds what power 10 keeps for every later call
long_tape = quandel.Arena()
long_tape.new_var()
long_tape.new_var()
for _ in range(200000):
    last = long_tape.new_cst(2.0)
model = model_with((long_tape, [last]))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = mapped() + MARGIN
if hard != resource.RLIM_INFINITY and hard < limit:
    print(json.dumps({"skip": f"the child needs {limit >> 20} MiB of address space; ulimit -Hv allows "
                              f"{hard >> 20} MiB"}))
    sys.exit()
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
try:
    model.assemble()
    failure = None
except BaseException as error:
    failure = type(error).__name__
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
model.set_force(1, set(range(4, 8)), *short_tape())
print(json.dumps({"clean": clean, "failure": failure, "mended": energy(model)}))
"""


@pytest.mark.skipif(os.environ.get("QUANDEL_SANITIZED") == "1",
                    reason="the sanitizers reserve far more address space than the child's limit allows")
def test_an_assemble_out_of_memory_part_way_leaves_nothing_a_mended_one_counts_twice():
    skip_without_proc("the child sets its address-space limit from its VmSize in /proc/self/status")
    env = dict(os.environ, QUANDEL_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", MEMORY_ERROR_SCRIPT, str(ROOT / "examples")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    run = json.loads(result.stdout)
    if "skip" in run:
        pytest.skip(run["skip"])
    assert run["failure"] == "MemoryError"
    assert run["clean"] > 0
    assert run["mended"] == pytest.approx(run["clean"], rel=1e-9)
