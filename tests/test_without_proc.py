"""The memory guards where /proc cannot be read (some sandboxes and chroots): under an address-space
limit the pool and the read-outs' memory check find the room left without it."""
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys

import pytest

from conftest import proc_unreadable

ROOT = pathlib.Path(__file__).resolve().parent.parent

# A private mount namespace with a tmpfs over /proc. File descriptor 3 keeps the process's status,
# opened before /proc is covered: the child reads its own mapped size there, and the code under test
# cannot. Without root, a user namespace may grant the mount.
UNSHARE = ["unshare", "--mount", "--propagation", "private"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
HIDE_PROC = 'exec 3</proc/self/status && mount -t tmpfs none /proc && exec "$0" "$@"'

LIMIT = 2 << 30


@pytest.fixture(scope="module")
def without_proc():
    """The command prefix that runs a program with /proc hidden; skips where that is not allowed, or
    where /proc is absent already: the child could not read its own status through it."""
    error = proc_unreadable()
    if error is not None:
        pytest.skip(f"/proc is already absent here ({error}); the test needs it to measure a child it hides it from")
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if hard != resource.RLIM_INFINITY and hard < LIMIT:
        pytest.skip(f"the hard address-space limit {hard >> 20} MiB is below the {LIMIT >> 20} MiB asked for")
    prefix = UNSHARE + ["sh", "-c", HIDE_PROC]
    trial = subprocess.run(prefix + ["sh", "-c", "test ! -e /proc/self/statm"], capture_output=True, text=True)
    if trial.returncode != 0:
        pytest.skip(f"/proc cannot be hidden here: {trial.stderr.strip() or trial.returncode}")
    return prefix


# With 200 workers asked for under a 2 GiB limit, the pool starts (in set_solver's loops) with the room
# measured as it starts, and takes about half of it. The 16×16 power-3 road then runs to the exact
# answer: a quadratic displacement that the elements reproduce. Last, plot_flux at a count whose floats
# need more than the room left but less than the limit, at 40 bytes each (the C++ entry, the list slot
# and the float object; the allocator gives more), is refused at once: the resident set's peak does not
# grow.
SCRIPT = r"""
import json
import os
import resource
import sys
sys.path.insert(0, sys.argv[1])
from meshes import grid
from problems import PolynomialProblem, solve

def status(key):
    text = os.pread(3, 1 << 16, 0).decode()
    return int(next(line.split()[1] for line in text.splitlines() if line.startswith(key + ":")))

def room():
    return limit - (status("VmSize") << 10)

limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
problem = PolynomialProblem({(0, 0): 0.5, (1, 0): -0.25, (1, 1): 1.0, (0, 2): 0.75}, (1.0, 3.0, 0.5))
model, boundary = grid(16, 3)
model.set_boundary(*boundary)
model.set_dofs()
report = {"proc": os.path.exists("/proc/self/statm"), "before": room()}
model.set_solver()
report.update(after=room(), workers=status("Threads"))
solve(model, boundary, problem, solver="pcg", tol=1e-12)
report["error"] = model.disp_err((problem.arena, [problem.u]), set())

per_interior_point = sum(map(len, model.plot_flux(3)))  # one lattice point inside each triangle
floats = lambda n: per_interior_point * (n - 1) * (n - 2) // 2
left = room()
count = 3
while floats(count) * 40 < 1.25 * left:
    count += 1
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    model.plot_flux(count)
    raised = None
except MemoryError:
    raised = "MemoryError"
report.update(left=left, need=floats(count) * 40, raised=raised,
              growth=(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10)
print(json.dumps(report))
"""


@pytest.mark.skipif(os.environ.get("QUANDEL_SANITIZED") == "1",
                    reason="the sanitizers reserve far more address space than the limit here allows")
def test_guards_find_the_room_under_a_limit_without_proc(without_proc):
    env = dict(os.environ, QUANDEL_NUM_THREADS="200")
    result = subprocess.run(without_proc + [sys.executable, "-c", SCRIPT, str(ROOT / "examples"), str(LIMIT)],
                            env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert not report["proc"]
    # The pool started some workers and kept half the room; one worker more (about 72 MiB) would not fit.
    assert report["workers"] >= 3, report
    assert report["before"] / 2 <= report["after"] <= report["before"] * 5 / 8, report
    assert report["error"] < 1e-9
    # The plot needed more than the room left, but less than the limit: the limit alone let it pass.
    assert report["left"] < report["need"] < 0.8 * LIMIT, report
    assert report["raised"] == "MemoryError", report
    assert report["growth"] < 16 << 20, report
