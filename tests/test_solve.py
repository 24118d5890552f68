"""The sparse system and the solvers, driven from Python."""
import math

import pytest

from quandel import Arena

from conftest import fatal_type_of

from meshes import square


@pytest.fixture
def numbered():
    """The unit square of power 2, nothing prescribed, assembled without loads."""
    model = square(2)
    model.set_dofs()
    model.set_solver()
    model.set_consts([1.0, 3.0, 0.5])
    model.assemble()
    return model


@pytest.mark.parametrize("name", ["CG", "cg ", "", "gmres", "c\0g", "pcg\0", "c\udc80g"])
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
def test_zero_load_converges_silently(numbered, solver, recwarn):
    assert numbered.solve(tol=0.0, solver=solver) is None
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_set_solver_takes_no_arguments(numbered):
    with pytest.raises(TypeError):
        numbered.set_solver(1)


# A model with zero boundary values and a polynomial moment load, solved and read back as
# {vertex: value}. Run in a subprocess so that the worker count can be set.
ZERO_BOUNDARY_SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from meshes import grid
from expr import plane, poly
from problems import solve_until_converged

out = {}
for solver in ("cg", "pcg", "cr"):
    model, (bvers, bedges) = grid(4, 3, distort=0.2)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    x, y = plane()
    moment = [poly(x, y, {(1, 0): 1.0, (0, 2): 2.0}).node, poly(x, y, {(0, 1): -1.0, (1, 1): 0.5}).node]
    model.set_consts([1, 3, 0.5])
    model.set_moment(0, set(), x.arena, moment)
    model.assemble()
    solve_until_converged(model, 1e-12, solver)
    model.set_vals()
    xs, ys, vs = model.plot_curves(0)
    out[solver] = sorted((a, b, v) for a, b, v in zip(xs, ys, vs) if a == a)
print(json.dumps(out))
"""


def run_zero_boundary(threads):
    import json
    import os
    import pathlib
    import subprocess
    import sys

    examples = pathlib.Path(__file__).resolve().parent.parent / "examples"
    env = dict(os.environ, QUANDEL_NUM_THREADS=str(threads))
    result = subprocess.run([sys.executable, "-c", ZERO_BOUNDARY_SCRIPT, str(examples)], env=env,
                            capture_output=True, text=True, timeout=300, check=True)
    return json.loads(result.stdout)


def test_solvers_and_worker_counts_agree_on_vertex_values():
    runs = [run_zero_boundary(threads) for threads in (1, 4)]
    reference = runs[0]["pcg"]
    assert max(abs(v) for _, _, v in reference) > 1e-3  # the load moves the solution
    for run in runs:
        for solver, values in run.items():
            assert [p[:2] for p in values] == [p[:2] for p in reference]
            assert max(abs(a[2] - b[2]) for a, b in zip(values, reference)) < 1e-9, solver


def test_repeated_set_solver_and_assemble_give_the_same_solution():
    from problems import PolynomialProblem, random_polynomial, solve
    from meshes import grid

    problem = PolynomialProblem(random_polynomial(2, seed=5), (1.0, 3.0, 0.5))
    values = []
    for repeats in (1, 2):
        model, boundary = grid(2, 2)
        solve(model, boundary, problem)
        for _ in range(repeats - 1):
            model.set_solver()
            model.assemble()
            model.solve(1e-12, "pcg")
            model.set_vals()
        values.append(sorted(p for p in zip(*model.plot_curves(3)) if p[0] == p[0]))
    assert [v[:2] for v in values[0]] == [v[:2] for v in values[1]]
    assert max(abs(a[2] - b[2]) for a, b in zip(*values)) < 1e-12


def test_second_assemble_doubles_matrix_and_rhs_leaving_the_solution():
    from problems import PolynomialProblem, random_polynomial, solve, solve_until_converged
    from meshes import grid

    problem = PolynomialProblem(random_polynomial(2, seed=6), (1.0, 3.0, 0.5))
    model, boundary = grid(2, 2)
    solve(model, boundary, problem)
    energy = model.energy()
    model.assemble()  # 2A x = 2b has the same solution
    solve_until_converged(model, 1e-12, "pcg")
    model.set_vals()
    assert model.energy() == pytest.approx(energy, rel=1e-12)
    assert model.disp_err((problem.arena, [problem.u]), set()) < 1e-10


def test_nonconvergence_warns(numbered):
    import warnings
    from problems import PolynomialProblem, random_polynomial

    problem = PolynomialProblem(random_polynomial(2, seed=1), (1.0, 3.0, 0.5))
    numbered.set_consts(list(problem.consts))
    numbered.set_moment(0, set(), problem.arena, problem.m)
    numbered.assemble()
    with pytest.warns(RuntimeWarning, match=r"^solver 'cg' stopped after \d+ iterations"):
        numbered.solve(1e-300, "cg")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            numbered.solve(1e-300, "cg")  # a warning turned into an error propagates cleanly
    numbered.set_vals()  # the model stays usable


SINGULAR = "the material constants make the form singular or indefinite: call set_consts with c1 > c0 > 0 and c2 >= 0"
NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("power", [1, 2, 3])
@pytest.mark.parametrize("consts, warned", [
    ((1.0, 3.0, 0.5), False), ((1.0, 3.0, 0.0), False), ((1e-3, 2e-3, 1e3), False),  # c2 = 0 is still definite
    ((1.0, 1.0, 1.0), True),  # the defaults: c1 = c0 leaves the gradients in the kernel
    ((0.0, 3.0, 0.5), True), ((-1.0, 3.0, 0.5), True), ((2.0, 1.0, 0.5), True), ((1.0, 3.0, -0.5), True),
    ((NAN, 3.0, 0.5), True), ((1.0, NAN, 0.5), True), ((1.0, 3.0, NAN), True),
    # infinite constants in every place, the ones that c1 > c0 > 0 and c2 >= 0 alone would let pass included
    ((INF, 3.0, 0.5), True), ((1.0, INF, 0.5), True), ((1.0, 3.0, INF), True),
    ((-INF, 3.0, 0.5), True), ((1.0, -INF, 0.5), True), ((1.0, 3.0, -INF), True),
])
def test_assemble_warns_exactly_when_the_constants_are_not_definite(power, consts, warned):
    import warnings
    from meshes import grid

    model, boundary = grid(2, power)
    model.set_boundary(*boundary)
    model.set_dofs()
    model.set_solver()
    model.set_consts(list(consts))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert model.assemble() is None
    assert [(w.category, str(w.message)) for w in caught] == ([(RuntimeWarning, SINGULAR)] if warned else [])


def test_a_failing_assemble_gives_its_error_without_the_constants_warning(recwarn):
    from meshes import grid

    model, boundary = grid(1, 2)
    model.set_solver()
    model.set_dofs()  # the defaults stay, and the system predates the numbering
    assert "set_solver" in fatal_type_of(model.assemble).args[0]
    assert not recwarn.list


NOT_ASSEMBLED = "system not assembled: call assemble after set_solver"


def quadratic_road(k):
    """grid(4, 2), constants (1, 3, 0.5), u = k x² and σ = ∇u: f = 0, m = (c1 − c0)∇u = (4k x, 0), the
    boundary values u. Power 2 reproduces u, so a right solve leaves an error at rounding level.
    Returns the model numbered with its system built, and load(k) that prescribes and loads for k."""
    from meshes import grid

    model, (bvers, bedges) = grid(4, 2)
    model.set_boundary(bvers, bedges)
    model.set_dofs()
    model.set_solver()
    model.set_consts([1.0, 3.0, 0.5])

    def load(k):
        a = Arena()
        x, y = a.new_var(), a.new_var()
        u = a.mul_f64(a.mul(x, x), k)
        zero = a.new_cst(0.0)
        model.embed_bcond(sorted(bvers), sorted(bedges), a, [u])
        model.set_force(0, set(), a, [zero])
        model.set_moment(0, set(), a, [a.mul_f64(x, 4.0 * k), zero])
        return a, [u]

    return model, load


def error_after_set_vals(model, exact):
    model.set_vals()
    return model.disp_err(exact, set())


def forget_assemble(model):
    pass


def ignore_failed_assemble(model):
    a = Arena()
    a.new_var()
    a.new_var()
    model.set_force(0, set(), a, [1000])  # an id beyond the tape
    with pytest.raises(BaseException, match="the len is 2 but the index is 1000"):
        model.assemble()


def mend_force(model):
    a = Arena()
    a.new_var()
    a.new_var()
    model.set_force(0, set(), a, [a.new_cst(0.0)])


# Each case reaches solve with a system that set_solver or a failed assemble left zero; solve must
# refuse it, keep the last solution, and the road taken again from assemble must give the new answer.
@pytest.mark.parametrize("first_pass", [True, False], ids=["first pass", "re-solve"])
@pytest.mark.parametrize("skip, mend", [(forget_assemble, None), (ignore_failed_assemble, mend_force)],
                         ids=["assemble forgotten", "failed assemble ignored"])
def test_solve_refuses_a_system_not_assembled_and_keeps_the_last_solution(fatal, first_pass, skip, mend):
    model, load = quadratic_road(1.0)
    scale = 5.0
    if not first_pass:
        old = load(1.0)
        model.assemble()
        model.solve(1e-13, "pcg")
        assert error_after_set_vals(model, old) < 1e-10
        model.set_solver()
    new = load(scale)
    skip(model)
    for solver in ("cg", "pcg", "cr"):
        fatal(lambda: model.solve(1e-13, solver), NOT_ASSEMBLED)
    if mend is not None:
        mend(model)
    # The free values are the last solution's: zero on a first pass, x² from the last solve; the
    # vertices strictly inside the square are free.
    model.set_vals()
    xs, ys, vs = model.plot_curves(1)
    inside = [(x, v) for x, y, v in zip(xs, ys, vs) if 0 < x < 1 and 0 < y < 1]
    assert len(inside) > 9
    for x, v in inside:
        assert v == (0.0 if first_pass else pytest.approx(x * x, abs=1e-12))
    model.assemble()
    model.solve(1e-8, "pcg")
    model.solve(1e-13, "pcg")  # again on the same assembled system, to a tighter tol
    assert error_after_set_vals(model, new) < 1e-10 * scale


def test_a_system_without_free_numbers_solves_once_assembled(fatal):
    from meshes import tri

    model = tri(1)
    model.set_boundary({0, 1, 2}, {(0, 1), (0, 2), (1, 2)})
    model.set_dofs()
    assert model.tot_dofs()[0] == 0
    model.set_solver()
    fatal(lambda: model.solve(1e-10, "cg"), NOT_ASSEMBLED)
    model.set_consts([1.0, 3.0, 0.5])
    model.assemble()
    for solver in ("cg", "pcg", "cr"):
        assert model.solve(1e-10, solver) is None


# grid(4, 2), zero boundary values and f = 1. A filter that makes the constants warning an error fails
# assemble before anything is added, and leaves the sums zero even where a complete sum stood (made
# with other definite constants, so that a sum left behind would change the solution): mending the
# constants and assembling once gives a clean run's energy, and solve refuses in between.
@pytest.mark.parametrize("bad", [(1.0, 1.0, 1.0), (1.0, 3.0, -0.1)], ids=["defaults", "negative c2"])
@pytest.mark.parametrize("summed_before", [False, True], ids=["fresh system", "after a sum"])
def test_a_constants_warning_made_an_error_leaves_no_sum(fatal, bad, summed_before):
    import warnings
    from problems import unit_force_grid

    good = [1.0, 3.0, 0.5]

    def energy(consts_before):
        model = unit_force_grid(4, 2)[0]
        for consts in consts_before:
            model.set_consts(list(consts))
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                if consts == bad:
                    with pytest.raises(RuntimeWarning, match="make the form singular or indefinite"):
                        model.assemble()
                    fatal(lambda: model.solve(1e-13, "pcg"), NOT_ASSEMBLED)
                else:
                    model.assemble()
        model.set_consts(good)
        model.assemble()
        model.solve(1e-13, "pcg")
        model.set_vals()
        return model.energy()

    clean = energy([])
    assert clean > 0
    assert energy([(2.0, 5.0, 1.0), bad] if summed_before else [bad]) == pytest.approx(clean, rel=1e-9)


@pytest.mark.parametrize("tol", [-1e-10, -math.inf, math.inf])
def test_negative_or_infinite_tol_warns_and_stops_on_its_absolute_value(tol):
    import warnings
    from problems import PolynomialProblem, random_polynomial
    from meshes import grid

    problem = PolynomialProblem(random_polynomial(2, seed=3), (1.0, 3.0, 0.5))
    exact = (problem.arena, [problem.u])

    def error_after(solve_tol):
        model, (bvers, bedges) = grid(3, 2)
        model.set_boundary(bvers, bedges)
        model.set_dofs()
        model.set_solver()
        model.embed_bcond(sorted(bvers), sorted(bedges), problem.arena, [problem.u])
        model.set_consts(list(problem.consts))
        model.set_moment(0, set(), problem.arena, problem.m)
        model.set_force(0, set(), problem.arena, [problem.f])
        model.assemble()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if solve_tol is not None:
                model.solve(solve_tol, "pcg")
        model.set_vals()
        return model.disp_err(exact, set()), [str(w.message) for w in caught]

    error, warned = error_after(tol)
    assert warned == ["tol is negative or infinite: solve stops when the residual is below |tol|"]
    if math.isinf(tol):  # met at once: the zero starting guess is kept
        assert error == error_after(None)[0] > 1e-3
    else:
        assert error < 1e-9 and error == pytest.approx(error_after(-tol)[0], abs=1e-12)


def test_set_vals_before_set_solver_fails_and_after_is_idempotent(fatal):
    from meshes import grid

    model, boundary = grid(1, 2)
    model.set_boundary(*boundary)
    model.set_dofs()
    fatal(model.set_vals, "index out of bounds: the len is 0 but the index is 0")
    model.set_solver()
    model.set_vals()  # zeros everywhere: the solution starts at zero
    first = sorted(zip(*model.plot_disp(3)[0]))  # elements arrive in no fixed order
    model.set_vals()
    assert sorted(zip(*model.plot_disp(3)[0])) == first
    assert {v for _, _, v in first} == {0.0}


def _solve_in_child(queue):
    from meshes import grid
    from problems import PolynomialProblem, random_polynomial, solve

    problem = PolynomialProblem(random_polynomial(2, seed=2), (1.0, 3.0, 0.5))
    model, boundary = grid(4, 2)
    solve(model, boundary, problem)
    queue.put(model.disp_err((problem.arena, [problem.u]), set()))


def test_forked_child_uses_the_pool():
    import contextlib
    import multiprocessing
    import os
    import queue
    import sys
    import threading

    _solve_in_child(queue.SimpleQueue())  # the parent's pool is running; this queue starts no thread
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    child = context.Process(target=_solve_in_child, args=(results,))
    # From 3.12 on, Python warns when it forks a process that runs more than one thread, as the pool's
    # workers are (a pool of one worker runs on the caller and starts none). It counts them in /proc;
    # where /proc cannot be read, it counts only the threads the threading module knows, and the
    # pool's are not among them.
    try:
        threads = len(os.listdir("/proc/self/task"))
    except OSError:
        threads = threading.active_count()
    threaded = sys.version_info >= (3, 12) and threads > 1
    with pytest.warns(DeprecationWarning, match=r"use of fork\(\) may lead to deadlocks") if threaded \
            else contextlib.nullcontext():
        child.start()
    child.join(timeout=120)
    if child.is_alive():
        child.kill()
    assert child.exitcode == 0, "the forked child hung or failed"
    assert results.get(timeout=5) < 1e-10


# The parent runs 4 workers and forks after its pool has started; the child changes its own setting or
# affinity mask, runs a parallel step and reports the threads it runs then: its pool's workers.
FORK_COUNT_SCRIPT = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from meshes import grid


def threads_after_a_parallel_step():
    model, boundary = grid(4, 2)
    model.set_boundary(*boundary)
    model.set_dofs()
    model.set_solver()
    return len(os.listdir("/proc/self/task"))


parent = threads_after_a_parallel_step()
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    setting, cpus = sys.argv[2], int(sys.argv[3])
    if setting == "unset":
        del os.environ["QUANDEL_NUM_THREADS"]
    else:
        os.environ["QUANDEL_NUM_THREADS"] = setting
    if cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    os.write(write_end, str(threads_after_a_parallel_step()).encode())
    os._exit(0)
os.close(write_end)
child = int(os.read(read_end, 64))
os.waitpid(pid, 0)
print(parent, child)
"""


@pytest.mark.parametrize("setting, cpus, expected", [
    ("2", 0, 2), ("3", 0, 3), ("1", 0, 1),
    ("unset", 1, 1),  # the default: one worker per processor of the child's own mask
], ids=["2 workers", "3 workers", "1 worker", "pinned to one processor"])
def test_a_forked_child_sizes_its_pool_from_its_own_setting(setting, cpus, expected):
    import os
    import pathlib
    import subprocess
    import sys
    from conftest import skip_without_proc

    skip_without_proc("the child counts its threads in /proc/self/task")
    examples = pathlib.Path(__file__).resolve().parent.parent / "examples"
    env = dict(os.environ, QUANDEL_NUM_THREADS="4")
    result = subprocess.run([sys.executable, "-c", FORK_COUNT_SCRIPT, str(examples), setting, str(cpus)],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert [int(n) for n in result.stdout.split()] == [4, expected]


class Hook:
    """Runs a callback from inside an argument conversion."""

    def __init__(self, callback, value=1.0):
        self.callback, self.value = callback, value

    def __float__(self):
        self.callback()
        return float(self.value)

    def __index__(self):
        self.callback()
        return int(self.value)


# An argument conversion that calls back into the model meets the borrow its method already holds:
# exclusive for solve and embed_bcond, shared for a read-out. set_solver and solve refuse any borrow,
# assemble and tot_dofs only an exclusive one.
@pytest.mark.parametrize("outer, inner, text", [
    ("solve", "assemble", "Already mutably borrowed"),
    ("solve", "set_solver", "Already borrowed"),
    ("solve", "solve", "Already borrowed"),
    ("embed_bcond", "tot_dofs", "Already mutably borrowed"),
    ("embed_bcond", "embed_bcond", "Already borrowed"),
    ("plot_curves", "set_solver", "Already borrowed"),
    ("plot_curves", "solve", "Already borrowed"),
])
def test_borrow_is_taken_before_conversion(numbered, outer, inner, text):
    from conftest import arena_xy

    inner_calls = {
        "assemble": numbered.assemble,
        "set_solver": numbered.set_solver,
        "solve": lambda: numbered.solve(1e-8, "cg"),
        "tot_dofs": numbered.tot_dofs,
        "embed_bcond": lambda: numbered.embed_bcond([], [], arena_xy(), [0]),
    }
    outer_calls = {
        "solve": lambda hook: numbered.solve(tol=hook, solver="cg"),
        "embed_bcond": lambda hook: numbered.embed_bcond([hook], [], arena_xy(), [0]),
        "plot_curves": lambda hook: numbered.plot_curves(hook),
    }
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        outer_calls[outer](Hook(inner_calls[inner], 0))
    numbered.solve(1e-8, "cg")


def test_empty_system_and_stale_system(fatal):
    from meshes import grid

    model, boundary = grid(1, 2)
    model.set_solver()  # nothing numbered yet: an empty system, which assemble cannot fill
    for solver in ("cg", "pcg", "cr"):
        fatal(lambda: model.solve(1e-8, solver), NOT_ASSEMBLED)
    model.set_dofs()
    error = fatal_type_of(model.assemble)
    assert "set_solver" in error.args[0]  # the system predates the numbering


def test_homogeneous_problem_with_zero_tolerance_stays_zero(recwarn):
    from meshes import grid

    model, boundary = grid(2, 2)
    model.set_boundary(*boundary)
    model.set_dofs()
    model.set_solver()
    model.set_consts([1, 3, 0.5])
    model.assemble()
    model.solve(0.0, "cg")
    model.set_vals()
    assert model.energy() == 0.0
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_breakdown_keeps_a_finite_iterate_and_warns():
    from expr import plane, poly
    from meshes import grid

    model, boundary = grid(2, 1)
    model.set_boundary(*boundary)
    model.set_dofs()
    model.set_solver()
    model.set_consts([0, 0, 0])  # A = 0 while b ≠ 0
    x, y = plane()
    model.set_moment(0, set(), x.arena, [poly(x, y, {(1, 0): 1.0}).node, poly(x, y, {(0, 1): 1.0}).node])
    with pytest.warns(RuntimeWarning, match="call set_consts"):
        model.assemble()
    for solver in ("cg", "pcg", "cr"):
        with pytest.warns(RuntimeWarning, match=f"^solver '{solver}'"):
            model.solve(1e-10, solver)
    model.set_vals()
    values = model.plot_curves(0)[2]
    assert all(math.isfinite(v) for v in values if v == v)


def test_warm_start_leaves_a_converged_solution_unchanged():
    from meshes import grid
    from problems import SmoothProblem, solve

    problem = SmoothProblem((1.0, 3.0, 0.5))
    model, boundary = grid(3, 2)
    solve(model, boundary, problem, tol=1e-10)
    before = sorted(p for p in zip(*model.plot_curves(2)) if p[0] == p[0])
    model.solve(1e-10, "pcg")
    model.set_vals()
    assert sorted(p for p in zip(*model.plot_curves(2)) if p[0] == p[0]) == before
