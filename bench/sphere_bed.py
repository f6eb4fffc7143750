"""Beds of spheres settled by step, run by scene name: throughput, stage shares, bed figures.

Scenes (deep_pour.py's pour: spheres of d = 5 mm +-10 %, glass, restitution 0.5,
friction 0.5, on a lattice of spacing 1.15 d falling into a box of six planes, solved
with set_solver_iterations(10, 10), dt = 2e-4 s and island sleeping on):
  deep_bed      20,000 spheres, 18 x 18 per layer (62 layers): the throughput scene
  deep_bed_5k   5,000 spheres, 9 x 9 per layer (62 layers): the same depth, a quarter
                of the grains, for quick comparisons of two builds

The run stops when the bed has settled (kinetic energy below 1e-6 of its peak, or every
grain asleep), at --time of simulated time, or after --steps substeps. It prints the
particle-substeps per second, the share of the wall time taken by each profiling
region and by the costliest kernels, the broad-phase passes per substep, and the
bed's figures: the simulated time to rest, the solid fraction below the bed's top,
the deepest overlap seen and the one at the end.

The deepest overlap is the largest of compute_overlaps taken every --overlap-every
substeps (250 by default, the interval of the checks for rest). A landing grain's
overlap comes and goes within a few substeps, so samples far apart catch it at a
random moment: compare deepest overlaps only when sampled alike, and sample every
10 substeps or so to find the peak. Each sample makes the next substep build its
pair lists afresh, so a fine sampling lowers the throughput: measure the throughput
at the default.

Region and kernel times come from the Kokkos Tools plug-in libgralon_region_timer.so
(bench/region_timer.cpp, built into the build folder's bench-tools/), which the run
loads through KOKKOS_TOOLS_LIBS unless --no-timer is given; the plug-in adds a little
time to every launch, so compare throughputs measured alike. The scene runs in its
own interpreter so that the thread count is set before the runtime starts. Nothing is
asserted.

    python3 bench/sphere_bed.py [deep_bed | deep_bed_5k] [--threads 8] [--steps N] [--time 2.0]
        [--no-timer] [--kernels 12] [--overlap-every 250] [--json]
"""

import argparse
import ctypes
import json
import math
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deep_pour  # noqa: E402  (the pour's set-up)

SCENES = {
    "deep_bed": {"n": 20_000, "nx": 18},
    "deep_bed_5k": {"n": 5_000, "nx": 9},
}
DT = 2e-4
REPORT_EVERY = 250  # substeps between checks for rest
REGIONS = ("dem::solve::prep", "dem::solve::vel", "dem::solve::stab_fric", "dem::solve::pos")


def plugin_path():
    """The plug-in beside the gralon module that this interpreter imports."""
    import gralon

    top = os.path.dirname(os.path.dirname(os.path.abspath(gralon.__file__)))
    build = os.environ.get("GRALON_BUILD") or os.path.join(top, "build")
    path = os.path.join(build, "bench-tools", "libgralon_region_timer.so")
    return path if os.path.exists(path) else None


def solid_fraction(pos, radii, box):
    """Grain volume over the box's volume up to the bed's top (the 99th percentile of
    the grains' upper ends), both counted below that top."""
    top = float(sorted(pos[:, 2] + radii)[int(0.99 * (len(radii) - 1))])
    volume = 0.0
    for z, r in zip(pos[:, 2].tolist(), radii.tolist()):
        h = min(max(top - (z - r), 0.0), 2 * r)  # height of the cap below the top
        volume += math.pi * h * h * (3 * r - h) / 3
    return volume / (box[0] * box[1] * top), top


def child(options):
    import numpy as np
    import gralon.dem as dem

    scene = SCENES[options["scene"]]
    sim, masses, box = deep_pour.build(scene["n"], scene["nx"], DT)
    rng = np.random.default_rng(2024)  # deep_pour.build's draw, repeated for the radii
    rng.uniform(-0.02 * deep_pour.D, 0.02 * deep_pour.D, (scene["n"], 3))
    radii = deep_pour.D * rng.uniform(0.9, 1.1, scene["n"]) / 2
    lib = ctypes.CDLL(os.environ["KOKKOS_TOOLS_LIBS"]) if os.environ.get("KOKKOS_TOOLS_LIBS") else None
    total = options["steps"] or max(1, round(options["time"] / DT))
    if lib:
        lib.gralon_region_timer_reset()
    wall, done, peak, deepest, settled, ke = 0.0, 0, 0.0, 0.0, None, 0.0
    every = max(1, min(options["overlap_every"], REPORT_EVERY))
    while done < total:
        steps = min(REPORT_EVERY, total - done)
        for k in range(0, steps, every):
            seconds, ke, _ = deep_pour.advance(sim, min(every, steps - k), masses, box)
            wall += seconds
            deepest = max(deepest, sim.compute_overlaps())
        done += steps
        peak = max(peak, ke)
        if peak > 0 and (ke < 1e-6 * peak or sim.num_asleep == scene["n"]):
            settled = done * DT
            break
    totals = None
    if lib:
        with tempfile.NamedTemporaryFile(suffix=".json") as f:
            if lib.gralon_region_timer_write(f.name.encode()) == 0:
                with open(f.name) as g:
                    totals = json.load(g)
    pos = sim.get_positions().astype(np.float64)
    phi, top = solid_fraction(pos, radii, box)
    result = {"scene": options["scene"], "n": scene["n"], "steps": done, "wall": wall,
              "rate": scene["n"] * done / wall if wall > 0 else float("nan"), "settled": settled,
              "solid_fraction": phi, "top": top, "deepest_overlap": deepest / deep_pour.D,
              "end_overlap": sim.compute_overlaps() / deep_pour.D, "asleep": sim.num_asleep,
              "ke_ratio": ke / peak if peak > 0 else 0.0, "threads": options["threads"], "totals": totals,
              "overlap_every": every}
    dem.finalize()
    print("RESULT " + json.dumps(result))


def run(scene, threads, steps, sim_time, timer, overlap_every=REPORT_EVERY):
    env = dict(os.environ)
    env.setdefault("OMP_PROC_BIND", "false")
    env.pop("KOKKOS_NUM_THREADS", None)
    env["OMP_NUM_THREADS"] = str(threads)
    env.pop("KOKKOS_TOOLS_LIBS", None)
    if timer:
        env["KOKKOS_TOOLS_LIBS"] = timer
    options = {"scene": scene, "threads": threads, "steps": steps, "time": sim_time, "overlap_every": overlap_every}
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(options)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"scene {scene} failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.split("RESULT ", 1)[1])


def report(r, kernels):
    print(f"{r['scene']}: {r['n']} spheres, dt {DT:g} s, {r['threads']} threads, {r['steps']} substeps "
          f"in {r['wall']:.1f} s")
    print(f"  throughput      {r['rate'] / 1e6:.3f} M particle-substeps/s")
    settled = f"{r['settled']:.3f} s" if r["settled"] is not None else f"not settled (KE/peak {r['ke_ratio']:.1e})"
    print(f"  time to rest    {settled}; asleep {r['asleep']} of {r['n']}")
    print(f"  solid fraction  {r['solid_fraction']:.4f} below the bed's top at {r['top'] * 1e3:.2f} mm")
    print(f"  overlaps / d    deepest {r['deepest_overlap']:.3e} (sampled every {r['overlap_every']} substeps), "
          f"at the end {r['end_overlap']:.3e}")
    totals = r["totals"]
    if totals is None:
        print("  (no stage shares: the region timer plug-in was not loaded)")
        return
    wall = r["wall"]
    regions = {x["name"]: x["seconds"] for x in totals["regions"]}
    solve = sum(regions.get(name, 0.0) for name in REGIONS)
    outside = sum(k["seconds"] for k in totals["kernels"] if k["region"] not in REGIONS)
    print("  stage shares of the wall time:")
    for name in REGIONS:
        print(f"    {name:<28} {regions.get(name, 0.0) / wall:6.1%}")
    print(f"    {'kernels outside the solve':<28} {outside / wall:6.1%}")
    print(f"    {'rest (host, copies, Python)':<28} {max(wall - solve - outside, 0.0) / wall:6.1%}")
    # Each broad-phase pass makes one hierarchy query; more than one per substep
    # means lists found again for struck bodies (or pair rows regrown).
    passes = sum(k["count"] for k in totals["kernels"] if k["label"].endswith("bvh::query_count"))
    print(f"  broad-phase passes per substep {passes / r['steps']:.3f}")
    print(f"  costliest kernels (region: label, launches, share):")
    ranked = sorted(totals["kernels"], key=lambda k: -k["seconds"])[:kernels]
    for k in ranked:
        label = k["label"].removeprefix("gralon::dem::")
        print(f"    {(k['region'] or '-'):<22} {label:<40} {k['count']:>8} {k['seconds'] / wall:6.1%}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scene", nargs="?", default="deep_bed", choices=sorted(SCENES))
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--steps", type=int, default=0, help="stop after this many substeps (0: at rest or --time)")
    parser.add_argument("--time", type=float, default=2.0, help="most simulated time [s]")
    parser.add_argument("--no-timer", action="store_true", help="leave the region timer plug-in out")
    parser.add_argument("--kernels", type=int, default=12, help="kernels listed")
    parser.add_argument("--overlap-every", type=int, default=REPORT_EVERY,
                        help=f"substeps between samples of the deepest overlap (at most {REPORT_EVERY})")
    parser.add_argument("--json", action="store_true", help="print the result as JSON too")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark
    if args.child:
        child(json.loads(args.child))
        return
    timer = None if args.no_timer else plugin_path()
    r = run(args.scene, args.threads, args.steps, args.time, timer, args.overlap_every)
    report(r, args.kernels)
    if args.json:
        print("JSON " + json.dumps(r))


if __name__ == "__main__":
    main()
