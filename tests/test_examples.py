"""The examples run as users run them."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_quickstart_prints_a_convergence_table():
    result = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), "--powers", "2", "--levels", "2"],
                            capture_output=True, text=True, timeout=300, check=True)
    lines = result.stdout.splitlines()
    assert lines[0] == "power 2"
    assert "disp_err" in lines[1] and "flux_err" in lines[1]
    assert len(lines) == 4


def test_readme_example_solves_exactly():
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    disp_err, energy = map(float, result.stdout.split())
    assert disp_err < 1e-12
    assert abs(energy - 2.0 / 3.0) < 1e-12  # ½(c1 − c0)∫|∇(xy)|² over the unit square


@pytest.mark.parametrize("power", [1, 3])
def test_pictures_are_written(tmp_path, power):
    pytest.importorskip("matplotlib")
    result = subprocess.run([sys.executable, str(EXAMPLES / "pictures.py"), "--out", str(tmp_path), "--n", "2",
                             "--power", str(power)], capture_output=True, text=True, timeout=300, check=True)
    names = {pathlib.Path(line).name for line in result.stdout.split()}
    assert names == {"mesh.png", "disp_map.png", "disp_surface.png", "flux.png", "convergence.png"}
    for name in names:
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_surface_triangles_are_turned_counter_clockwise():
    pytest.importorskip("matplotlib")
    from meshes import grid
    from pictures import counter_clockwise
    from problems import SmoothProblem, solve

    model, boundary = grid(2, 1, distort=0.25)
    solve(model, boundary, SmoothProblem((1.0, 3.0, 0.5)))
    (xs, ys, _), tris = model.plot_disp(8)
    turned = counter_clockwise(xs, ys, tris)
    assert [sorted(t) for t in turned] == [sorted(t) for t in tris]  # the same corners
    for a, b, c in turned:
        assert (xs[b] - xs[a]) * (ys[c] - ys[a]) - (ys[b] - ys[a]) * (xs[c] - xs[a]) > 0
    assert any(list(t) != list(u) for t, u in zip(turned, tris))  # some came clockwise
