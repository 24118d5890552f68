"""Messages write numbers alike in every locale: a host program that sets a decimal-comma locale still
reads "8.680354e-15", which parses back as a float."""
import json
import math
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOL = 2.5e-300  # never met: the solve runs all its steps and warns

# Takes the same solve's warning in the C locale, then in the decimal-comma one, each on a fresh model;
# with one worker the two solves are bit-identical, so the texts must be too.
STOPPED_SCRIPT = r"""
import json, locale, sys, warnings
sys.path.insert(0, sys.argv[1])
from meshes import grid
from problems import SmoothProblem, solve

def stopped_warnings():
    problem = SmoothProblem((1.0, 3.0, 0.5))
    model, boundary = grid(4, 2)
    solve(model, boundary, problem, tol=1e3, rounds=1)  # assembled, x = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.solve(float(sys.argv[2]), "cg")
    return [str(w.message) for w in caught]

plain = stopped_warnings()
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
print(json.dumps({"decimal_point": locale.localeconv()["decimal_point"], "C": plain, "de_DE": stopped_warnings()}))
"""


@pytest.fixture(scope="module")
def comma_locale_path(tmp_path_factory):
    """A folder for LOCPATH holding de_DE.UTF-8, built here since few machines have it installed."""
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is missing: cannot build a decimal-comma locale")
    folder = tmp_path_factory.mktemp("locales")
    result = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                            capture_output=True, text=True, timeout=120)
    if not (folder / "de_DE.UTF-8" / "LC_NUMERIC").exists():
        pytest.skip(f"localedef could not build de_DE.UTF-8 (its source or charmap is missing): {result.stderr}")
    return folder


def test_stopped_after_warning_writes_reals_with_a_point_under_a_decimal_comma_locale(comma_locale_path):
    import os

    env = dict(os.environ, LOCPATH=str(comma_locale_path), QUANDEL_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", STOPPED_SCRIPT, str(ROOT / "examples"), repr(TOL)], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["decimal_point"] == ",", "the locale did not take"
    [message] = outcome["de_DE"]
    assert outcome["de_DE"] == outcome["C"]
    found = re.fullmatch(r"solver 'cg' stopped after \d+ iterations with residual (\S+), tol (\S+)", message)
    assert found, message
    residual, tol = (float(text) for text in found.groups())
    assert 0.0 < residual < math.inf
    assert tol == pytest.approx(TOL, rel=5e-7)
