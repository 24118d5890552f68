"""The examples run as users run them."""
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_quickstart_prints_a_convergence_table():
    result = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), "--powers", "2", "--levels", "2"],
                            capture_output=True, text=True, timeout=300, check=True)
    lines = result.stdout.splitlines()
    assert lines[0] == "power 2"
    assert "disp_err" in lines[1] and "flux_err" in lines[1]
    assert len(lines) == 4
