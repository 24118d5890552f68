"""Solves the smooth example problem and draws it with matplotlib, writing PNG files.

    python3 examples/pictures.py [--out examples/out] [--power 3] [--n 4]

Writes mesh.png (the mesh), disp_map.png (the displacement as a colour map), disp_surface.png (the
displacement as a 3-D surface with the edge curves), flux.png (the flux as arrows) and
convergence.png (errors against mesh size for powers 1 to 4).
"""
import argparse
import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.tri import Triangulation  # noqa: E402

from meshes import grid  # noqa: E402
from problems import SmoothProblem, solve  # noqa: E402
from quickstart import run  # noqa: E402


def draw(out, power, n, seg=8, res=6):
    out.mkdir(parents=True, exist_ok=True)
    problem = SmoothProblem((1.0, 3.0, 0.5))
    model, boundary = grid(n, power, distort=0.25)
    solve(model, boundary, problem)
    written = []

    def save(fig, name):
        fig.savefig(out / name, dpi=120, bbox_inches="tight")
        plt.close(fig)
        written.append(out / name)

    xs, ys, _ = model.plot_sys()
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.plot(xs, ys, color="k", linewidth=0.8)  # NaN separators split the edges
    ax.set_aspect("equal")
    ax.set_title(f"mesh: {2 * n * n} triangles, power {power}")
    save(fig, "mesh.png")

    (px, py, pv), tris = model.plot_disp(seg)
    surface = Triangulation(px, py, tris)
    fig, ax = plt.subplots(figsize=(5.6, 5))
    shade = ax.tripcolor(surface, pv, shading="gouraud", cmap="viridis")
    ax.plot(xs, ys, color="w", linewidth=0.4)
    fig.colorbar(shade, ax=ax, label="u")
    ax.set_aspect("equal")
    ax.set_title("displacement u")
    save(fig, "disp_map.png")

    cx, cy, cv = model.plot_curves(seg)
    fig = plt.figure(figsize=(6, 5))
    ax = fig.add_subplot(projection="3d")
    ax.plot_trisurf(surface, pv, cmap="viridis", linewidth=0, alpha=0.85)
    ax.plot(cx, cy, cv, color="k", linewidth=0.7)
    ax.set_title("displacement surface with edge curves")
    save(fig, "disp_surface.png")

    fx, fy, _, vx, vy, _ = model.plot_flux(res)
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.plot(xs, ys, color="0.7", linewidth=0.6)
    ax.quiver(fx, fy, vx, vy, [math.hypot(a, b) for a, b in zip(vx, vy)], cmap="plasma")
    ax.set_aspect("equal")
    ax.set_title("flux σ")
    save(fig, "flux.png")

    rows = run([1, 2, 3, 4], 4, "pcg", out=lambda line: None)
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    for p in (1, 2, 3, 4):
        hs = [1.0 / r[1] for r in rows if r[0] == p]
        ax.loglog(hs, [r[2] for r in rows if r[0] == p], "o-", color=f"C{p - 1}", label=f"u, power {p}")
        ax.loglog(hs, [r[3] for r in rows if r[0] == p], "s--", color=f"C{p - 1}", label=f"σ, power {p}")
    ax.set_xlabel("h")
    ax.set_ylabel("L2 error")
    ax.legend(fontsize=7, ncol=2)
    ax.set_title("convergence: rates p + 1 for u, p for σ")
    save(fig, "convergence.png")
    return written


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path(__file__).parent / "out")
    parser.add_argument("--power", type=int, default=3)
    parser.add_argument("--n", type=int, default=4)
    args = parser.parse_args()
    for path in draw(args.out, args.power, args.n):
        print(path)
