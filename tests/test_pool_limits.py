"""The worker pool under a limit on threads or memory: it runs with the threads it could start, never
hangs, and never ends the process."""
import os
import pathlib
import resource
import subprocess
import sys

import pytest

from conftest import skip_without_proc

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The child asks for 1024 workers under an address-space limit that leaves room for a few workers
# only, so the pool starts part of them. A ballast block keeps room for the model until the pool has
# started, and is freed afterwards. The whole road must then run to the exact answer: a quadratic
# displacement that power-2 elements reproduce.
SCRIPT = r"""
import resource
import sys
sys.path.insert(0, sys.argv[1])
import quandel
from meshes import grid
from problems import PolynomialProblem, solve

def status(key):
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith(key + ":")))

problem = PolynomialProblem({(0, 0): 0.5, (1, 0): -0.25, (1, 1): 1.0, (0, 2): 0.75}, (1.0, 3.0, 0.5))
model, boundary = grid(8, 2)
headroom = 256 << 20
limit = status("VmSize") * 1024 + headroom + (64 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
ballast = bytearray(64 << 20)
model.set_boundary(*boundary)
model.set_dofs()
model.set_solver()  # parallel loops: the pool has started
del ballast
solve(model, boundary, problem, solver="pcg", tol=1e-12)
print(status("Threads"), model.disp_err((problem.arena, [problem.u]), set()))
"""


SANITIZED = pytest.mark.skipif(os.environ.get("QUANDEL_SANITIZED") == "1",
                               reason="the sanitizers reserve far more address space than any limit here allows")


@SANITIZED
def test_pool_runs_with_the_threads_it_could_start_under_a_thread_limit():
    skip_without_proc("the child reads its mapped size and its threads in /proc/self/status")
    env = dict(os.environ, QUANDEL_NUM_THREADS="1024")
    # A hang (the fault this guards against) ends in the timeout, which fails the test.
    result = subprocess.run([sys.executable, "-c", SCRIPT, str(ROOT / "examples")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    threads, error = result.stdout.split()
    assert 1 <= int(threads) < 1024  # the limit stopped the start part-way
    assert float(error) < 1e-9


# The child asks for 1024 workers and runs a 16×16 power-3 road under a fixed address-space limit set
# before the pool starts. The pool stops starting workers at half the room, and the road runs on the
# rest, to the exact answer or to MemoryError. When the pool took the whole room, fills in workers
# failed too, and a worker whose first exception had to allocate its thread-local exception state
# ended the process (status 127, "cannot allocate memory for thread-local data") in about one run in
# five at these limits; four runs per limit catch that again should the pool's share grow.
SWEEP_SCRIPT = r"""
import resource
import sys
sys.path.insert(0, sys.argv[1])
from meshes import grid
from problems import PolynomialProblem, solve

problem = PolynomialProblem({(0, 0): 0.5, (1, 0): -0.25, (1, 1): 1.0, (0, 2): 0.75}, (1.0, 3.0, 0.5))
model, boundary = grid(16, 3)
limit = int(sys.argv[2]) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
# Every call from here on may meet the limit, the read-out and its text included; the outcome is
# printed through the output buffer allocated at start-up.
try:
    solve(model, boundary, problem, solver="pcg", tol=1e-12)
    outcome = repr(model.disp_err((problem.arena, [problem.u]), set()))
except MemoryError:
    outcome = "MemoryError"
print(outcome)
"""


@SANITIZED
@pytest.mark.parametrize("limit_mb", [150, 175, 200, 225, 250, 400, 600])
def test_road_under_an_address_space_limit_ends_in_an_answer_or_memory_error(limit_mb):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if hard != resource.RLIM_INFINITY and hard < limit_mb << 20:
        pytest.skip(f"the hard address-space limit, {hard >> 20} MiB, is below {limit_mb} MiB and cannot be raised")
    env = dict(os.environ, QUANDEL_NUM_THREADS="1024")
    runs = [subprocess.Popen([sys.executable, "-c", SWEEP_SCRIPT, str(ROOT / "examples"), str(limit_mb)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, err
        if out.strip() != "MemoryError":
            assert float(out) < 1e-9  # the exact answer with however many workers started
