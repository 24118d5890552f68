import os
import pathlib
import resource
import sys

import pytest

import quandel

# numpy serves the tests (and the pictures example they run) only as small arrays: one BLAS thread,
# since each thread's buffers would take address space that the tests under a limit count on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# The examples' helpers (expression front end, meshes, manufactured solutions) serve the tests too.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))


def skip_below_address_space(mib, what):
    """Skips the calling test when RLIMIT_AS (ulimit -v) allows less than `mib` MiB of address space."""
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    if soft != resource.RLIM_INFINITY and soft < mib << 20:
        pytest.skip(f"{what} needs {mib} MiB of address space; ulimit -v allows {soft >> 20} MiB")


def proc_unreadable():
    """Why /proc cannot be read here (some sandboxes and chroots do not mount it), or None where it can."""
    try:
        with open("/proc/self/status") as f:
            f.read()
    except OSError as error:
        return str(error)
    return None


def skip_without_proc(what):
    """Skips the calling test where /proc cannot be read; `what` says what reads it."""
    error = proc_unreadable()
    if error is not None:
        pytest.skip(f"{what}, and /proc cannot be read here ({error})")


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


# A long solve (tol 0 runs all of its ~22000 steps, many seconds of work) that the parent interrupts
# half a second in: the child reports how the solve ended, the warnings it issued and the displacement
# error of the iterate it left, then shows that the borrow was released and the model still solves,
# to `tol` (argument 3) from where it stopped. "cg" and "cr" are slow here: in the first second their
# error stays near its starting value 0.75, while a run to the end would reach the discretisation
# error, about 8e-10.
INTERRUPT_SCRIPT = r"""
import json, signal, sys, warnings
# A suite started with SIGINT ignored (nohup, a script's background job) passes the ignore on, and
# Python keeps an inherited ignore: the child would finish its solve.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
solver, tol = sys.argv[2], float(sys.argv[3])
from meshes import grid
from problems import SmoothProblem, solve, solve_until_converged

problem = SmoothProblem((1.3, 3.7, 0.7))
model, boundary = grid(32, 4)
solve(model, boundary, problem, solver=solver, tol=1e3, rounds=1)  # assembled, x = 0
error_at_zero = model.disp_err((problem.arena, [problem.u]), set())
print("ready", flush=True)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        model.solve(0.0, solver)
        ended = "finished"
    except KeyboardInterrupt:
        ended = "interrupted"
model.set_vals()  # the borrow was released
error = model.disp_err((problem.arena, [problem.u]), set())
calls = solve_until_converged(model, tol, solver)  # and the model still solves
model.set_vals()
print(json.dumps({"ended": ended, "warnings": [str(w.message) for w in caught], "error": error,
                  "moved": error != error_at_zero, "calls": calls,
                  "continued": model.disp_err((problem.arena, [problem.u]), set())}), flush=True)
"""


def interrupted_solve(solver, tol):
    """Runs INTERRUPT_SCRIPT with two workers, sending SIGINT (what Ctrl-C sends) half a second after
    the child says it is ready; returns the child's report."""
    import json
    import os
    import signal
    import subprocess
    import time

    examples = str(pathlib.Path(__file__).resolve().parent.parent / "examples")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT, examples, solver, str(tol)],
                             env=dict(os.environ, QUANDEL_NUM_THREADS="2"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return json.loads(out)
