"""Solves the smooth example problem and draws it with matplotlib, writing PNG files.

    python3 examples/pictures.py [--out examples/out] [--power 3] [--n 4]

Writes mesh.png (the mesh), disp_map.png (the displacement as a colour map), disp_surface.png (the
displacement as a 3-D surface with the edge curves), flux.png (the flux as arrows) and
convergence.png (errors against mesh size for powers 1 to 4).
"""
import argparse
import math
import pathlib

from meshes import grid
from problems import SmoothProblem, solve
from quickstart import run


def counter_clockwise(xs, ys, tris):
    """The triangles with two corners swapped where needed so that all turn counter-clockwise.

    plot_disp lists each triangle's corners in ascending index order, which leaves about half of them
    clockwise; a 3-D surface lights a face by its normal, so those would come out dark."""
    out = []
    for a, b, c in tris:
        turn = (xs[b] - xs[a]) * (ys[c] - ys[a]) - (ys[b] - ys[a]) * (xs[c] - xs[a])
        out.append((a, b, c) if turn > 0 else (a, c, b))
    return out


def draw(out, power, n, seg=8, res=6):
    # matplotlib is loaded here, not on import, so that counter_clockwise serves without it.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, MaxNLocator, NullFormatter
    from matplotlib.tri import Triangulation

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
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title(f"mesh: {2 * n * n} triangles, power {power}")
    save(fig, "mesh.png")

    # Each mesh triangle comes as its own block of samples and triangles. Where an edge carries no
    # samples (power 1) the block has long thin triangles from a corner to the lattice inside, so the
    # colours are filled by value bands: a gouraud tripcolor blends the end colours of such a sliver in
    # RGB (streaks of colours the map does not have), a flat one paints it with its mean (fans).
    (px, py, pv), tris = model.plot_disp(seg)
    surface = Triangulation(px, py, counter_clockwise(px, py, tris))
    fig, ax = plt.subplots(figsize=(5.6, 5))
    shade = ax.tricontourf(surface, pv, levels=64, cmap="viridis")
    ax.plot(xs, ys, color="w", linewidth=0.4)
    fig.colorbar(shade, ax=ax, label="u", ticks=MaxNLocator(6))
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("displacement u")
    save(fig, "disp_map.png")

    cx, cy, cv = model.plot_curves(seg)
    fig = plt.figure(figsize=(6, 5))
    # Seen from the corner (0, 0), where u is lowest, the surface rises away from the eye and hides
    # hardly any of itself, so the curves can be drawn over it.
    ax = fig.add_subplot(projection="3d", computed_zorder=False)
    ax.view_init(elev=30, azim=-135)
    # Flat shading: one colour, each face lit by its normal. A colour map would paint every sliver
    # with its own mean and show teeth; lighting gives the faces of one plane one shade.
    ax.plot_trisurf(surface, pv, color="#6a9fd0", shade=True, linewidth=0, antialiased=False, zorder=1)
    ax.plot(cx, cy, cv, color="k", linewidth=0.7, zorder=2)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_zlabel("u")
    ax.set_title("displacement surface with edge curves")
    save(fig, "disp_surface.png")

    fx, fy, _, vx, vy, _ = model.plot_flux(res)
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.plot(xs, ys, color="0.7", linewidth=0.6)
    arrows = ax.quiver(fx, fy, vx, vy, [math.hypot(a, b) for a, b in zip(vx, vy)], cmap="plasma")
    fig.colorbar(arrows, ax=ax, label="|σ|", shrink=0.8)
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("flux σ")
    save(fig, "flux.png")

    rows = run([1, 2, 3, 4], 4, "pcg", out=lambda line: None)
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    for p in (1, 2, 3, 4):
        hs = [1.0 / r[1] for r in rows if r[0] == p]
        ax.loglog(hs, [r[2] for r in rows if r[0] == p], "o-", color=f"C{p - 1}", label=f"u, power {p}")
        ax.loglog(hs, [r[3] for r in rows if r[0] == p], "s--", color=f"C{p - 1}", label=f"σ, power {p}")
    # Ticks at the mesh sizes only: the default minor labels 2×10⁻¹, 3×10⁻¹, … run into each other.
    sizes = sorted({1.0 / r[1] for r in rows})
    ax.xaxis.set_major_locator(FixedLocator(sizes))
    ax.xaxis.set_major_formatter(lambda h, _: f"1/{round(1 / h)}")
    ax.xaxis.set_minor_formatter(NullFormatter())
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
