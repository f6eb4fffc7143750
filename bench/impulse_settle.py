"""step, the impulse engine: throughput, time to settle, sleeping and solvers, stabilisation modes.

Sections (all run when none is named):
  --throughput   the hertz_settle scene (spheres of 5 mm poured into a box) run by
                 step with set_solver_iterations(10, 10), dt = 2e-4 s and the Verlet
                 skin of hertz_settle's pair list (--verlet-skin, 0.3), at each of
                 --sizes (10^6 with --million): particle-substeps per second over S
                 substeps after W warm-up substeps, the share of each profiling region
                 "dem::solve::prep" / "vel" / "stab_fric" / "pos" and of the detection
                 and colouring kernels, the velocity iterations and the non-empty colours
                 of a sweep, warm against cold colouring (set_incremental_coloring),
                 and the speed-up from one thread to all.
  --settle       the same bed of stiff grains (E = 50 GPa) settled by step and by
                 step_hertz at a fifth of its Rayleigh time step: wall time until the
                 kinetic energy is below 1e-6 of its peak and the largest overlap below
                 1 % of the radius, within a wall-time budget per engine.
  --sleeping     a resting pile (close-packed layers on a floor between four side
                 planes): cost per substep with island sleeping on against off once
                 asleep, and the Gauss-Seidel against the Jacobi solver (the velocity
                 solver word switches the position solve too) with the settling quality.
  --shapes       pours of 10^4 boxes and of 10^4 hollow cylinders (--shape-size) into a
                 box of six planes at dt = 1e-3 s: particle-substeps per second, the
                 simulated time to rest and the deepest overlap.
  --convergence  a column of spheres and the deep pile: velocity iterations to the
                 residual tolerance under a large iteration cap and the time per
                 substep and per iteration of each stabilisation mode.

Region and kernel times come from the Kokkos Tools plug-in libgralon_region_timer.so
(bench/region_timer.cpp, built with the benchmarks into the build folder's bench-tools/)
loaded through KOKKOS_TOOLS_LIBS; without it the shares are left out. Every
measurement runs in its own interpreter, so the thread count and the plug-in are set
before the runtime starts. Kernel times are the launches' own wall times; a share is
of the wall time of the timed substeps. Nothing here asserts a timing: each measured
ratio is printed next to its target, met or not met.

    python3 bench/impulse_settle.py [--throughput] [--settle] [--sleeping] [--convergence] [--shapes]
        [--sizes 10000 100000] [--million] [--warmup W] [--steps S] [--threads T] ...
"""

import argparse
import ctypes
import json
import math
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deep_pour  # noqa: E402  (the pour's measures)
import hertz_settle  # noqa: E402  (the scene)

D, R = hertz_settle.D, hertz_settle.D / 2
RHO, NU, REST, MU = hertz_settle.RHO, hertz_settle.NU, hertz_settle.REST, hertz_settle.MU
DT = 2e-4
ITERATIONS = (10, 10)  # (position, velocity)
VERLET_SKIN = 0.3  # the skin of hertz_settle's pair list, so both engines reuse their pairs alike
STIFF_E = 50e9
RAYLEIGH_FRACTION = 0.2
MILESTONES = (1e-2, 1e-3, 1e-4, 1e-5, 1e-6)  # kinetic energy over its peak
MODES = ("off", "onesided", "multilevel", "escalate", "ordered")
REGIONS = ("dem::solve::prep", "dem::solve::vel", "dem::solve::stab_fric", "dem::solve::pos")
SOLVE_REGIONS = set(REGIONS)
# Kernel families by label, after "gralon::dem::". Detection: broad phase, BVH,
# narrow phase and manifold reduction, launched outside the solve regions (the
# warm-start gather and the pair-key commit inside them belong to the solve).
DETECTION = re.compile(r"(bp|bvh|np|cp)::|radix_sort|verlet_disp|max_scale|world_radii")
# Colouring: greedy and warm-started colourings of manifolds, position units and
# multilevel levels, their unit keys and colour buckets.
COLOURING = re.compile(r"[a-z_]*color|cp::u|cp::empty|bucket_(hist|scatter)")
MILLION_BYTES = 6 << 30  # wanted free before a 10^6 run: 10^5 peaks near 350 MiB


# ---------------------------------------------------------------------------
# Plug-in access and shared measurement helpers (child side)
# ---------------------------------------------------------------------------

def plugin_path():
    build = os.environ.get("GRALON_BUILD") or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                           "build")
    path = os.path.join(build, "bench-tools", "libgralon_region_timer.so")
    return path if os.path.exists(path) else None


class Window:
    """The plug-in's totals over a window of substeps (no-op without the plug-in)."""

    def __init__(self):
        lib = os.environ.get("KOKKOS_TOOLS_LIBS")
        self.lib = ctypes.CDLL(lib) if lib else None  # the instance Kokkos loaded

    def reset(self):
        if self.lib:
            self.lib.gralon_region_timer_reset()

    def read(self):
        if not self.lib:
            return None
        with tempfile.NamedTemporaryFile(suffix=".json") as f:
            if self.lib.gralon_region_timer_write(f.name.encode()) != 0:
                return None
            with open(f.name) as g:
                return json.load(g)


def summarise(totals):
    """Region seconds, detection and colouring kernel seconds, sweep launches per region."""
    if totals is None:
        return None
    regions = {r["name"]: r["seconds"] for r in totals["regions"]}
    out = {"regions": {name: regions.get(name, 0.0) for name in REGIONS}, "detection": 0.0, "colouring": 0.0,
           "kernels": 0.0, "vel_sweep_launches": 0, "stab_sweep_launches": 0, "pos_sweep_launches": 0}
    for k in totals["kernels"]:
        label = k["label"].removeprefix("gralon::dem::")
        out["kernels"] += k["seconds"]
        if k["region"] not in SOLVE_REGIONS and DETECTION.match(label):
            out["detection"] += k["seconds"]
        if COLOURING.match(label):
            out["colouring"] += k["seconds"]
        if k["region"] == "dem::solve::vel" and label == "solve_velocity_pgs":
            out["vel_sweep_launches"] += k["count"]
        if k["region"] == "dem::solve::stab_fric" and label == "solve_velocity_pgs":
            out["stab_sweep_launches"] += k["count"]
        if k["region"] == "dem::solve::pos" and label == "solve_position_gs":
            out["pos_sweep_launches"] += k["count"]
    return out


def timed_substeps(sim, count, window):
    """Run `count` substeps one call each; seconds and iteration counts per substep, plug-in totals."""
    seconds, vel_iters, pos_iters = [], [], []
    window.reset()
    for _ in range(count):
        t0 = time.perf_counter()
        sim.step(1)
        seconds.append(time.perf_counter() - t0)
        stats = sim.diagnostics.split_stats()
        vel_iters.append(stats["vel_iters_used"])
        pos_iters.append(stats["pos_iters_used"])
    return {"seconds": seconds, "vel_iters": vel_iters, "pos_iters": pos_iters, "totals": summarise(window.read())}


def pool_size():
    return (int(os.environ.get("KOKKOS_NUM_THREADS") or 0) or int(os.environ.get("OMP_NUM_THREADS") or 0)
            or len(os.sched_getaffinity(0)))


def sphere_mass():
    return RHO * 4 / 3 * math.pi * R**3


def kinetic_energy(sim):
    import numpy as np

    m = sphere_mass()
    v = sim.get_velocities().astype(np.float64)
    w = sim.get_angular_velocities().astype(np.float64)
    return 0.5 * m * float((v * v).sum()) + 0.5 * 0.4 * m * R * R * float((w * w).sum())


def pile_positions(n):
    """Close-packed layers (face-centred cubic, (001) layers) resting on z = 0, about n spheres."""
    import numpy as np

    a = D * math.sqrt(2) * (1 + 1e-4)  # cube edge; the hair of a gap keeps the start free of overlap
    m = max(1, round((n / 2.4) ** (1 / 3)))
    layers = max(1, round(n / (2 * m * m)))
    i, j = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
    i, j = i.ravel(), j.ravel()
    rows = []
    for k in range(layers):
        shift = 0.5 * (k % 2)
        for dx, dy in ((shift, 0.0), (0.5 - shift, 0.5)):
            rows.append(np.stack([(i + dx) * a, (j + dy) * a, np.full(i.shape, R + k * a / 2)], axis=1))
    pos = np.concatenate(rows) + [R, R, 0.0]
    return pos.astype(np.float32)


def impulse_spheres(pos):
    import numpy as np

    import gralon.dem as dem

    n = len(pos)
    m = sphere_mass()
    sim = dem.Simulation(n)
    sim.set_positions(np.ascontiguousarray(pos, np.float32))
    sim.set_global_scale(R)
    sim.set_inv_mass(np.full(n, 1 / m, np.float32))
    sim.set_inv_inertia(np.full((n, 3), 1 / (0.4 * m * R * R), np.float32))
    sim.set_material_params(REST, 0.0, MU)
    sim.set_gravity((0.0, 0.0, -9.81))
    sim.set_dt(DT)
    sim.set_solver_iterations(*ITERATIONS)
    return sim


def pile(n):
    """The resting pile between a floor and four side planes touching its outer spheres."""
    pos = pile_positions(n)
    sim = impulse_spheres(pos)
    lo, hi = pos.min(axis=0) - R, pos.max(axis=0) + R
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    for axis in (0, 1):
        normal = [0.0, 0.0, 0.0]
        normal[axis] = 1.0
        sim.add_plane(tuple(float(x) for x in lo), tuple(normal))
        normal[axis] = -1.0
        sim.add_plane(tuple(float(x) for x in hi), tuple(normal))
    return sim


def column(n):
    import numpy as np

    pos = np.zeros((n, 3), np.float32)
    pos[:, 2] = R + np.arange(n) * D * (1 + 1e-4)
    sim = impulse_spheres(pos)
    sim.add_plane((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
    return sim


def snapshot(sim):
    return (sim.get_positions(), sim.get_velocities(), sim.get_quaternions(), sim.get_angular_velocities())


def restore(sim, state):
    pos, vel, quat, ang = state
    sim.set_positions(pos)
    sim.set_velocities(vel)
    sim.set_quaternions(quat)
    sim.set_angular_velocities(ang)


# ---------------------------------------------------------------------------
# Children: one measurement each, printed as a RESULT line of JSON
# ---------------------------------------------------------------------------

def child_throughput(a):
    sim, n, _ = hertz_settle.build(a.size, "grid", 0.3)
    sim.set_dt(DT)
    sim.set_solver_iterations(*ITERATIONS)
    sim.set_sleeping(False)
    sim.set_incremental_coloring(a.incremental)
    sim.set_verlet_skin(a.verlet_skin)
    window = Window()
    sim.step(a.warmup)
    result = timed_substeps(sim, a.steps, window)
    result.update(n=n, threads=pool_size(), contacts=sim.num_contacts, manifolds=sim.num_manifolds,
                  peak_rss=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    return result


def child_settle(a):
    sim, n, skin = hertz_settle.build(a.size, "grid", 0.3)
    sim.set_hertz_material(0, STIFF_E, NU)
    if a.engine == "step":
        sim.set_dt(DT)
        sim.set_solver_iterations(*ITERATIONS)
        sim.set_verlet_skin(a.verlet_skin)
        dt, per = DT, 5
        advance = sim.step
    else:
        shear = STIFF_E / (2 * (1 + NU))
        rayleigh = math.pi * R * math.sqrt(RHO / shear) / (0.1631 * NU + 0.8766)
        dt = RAYLEIGH_FRACTION * rayleigh
        sim.set_dt(dt)
        per = max(1, round(1e-3 / dt))  # one check per millisecond of simulated time

        def advance(k):
            sim.step_hertz(k, skin)
    peak, history = 0.0, []
    steps, start = 0, time.perf_counter()
    settled = False
    while True:
        advance(per)
        steps += per
        wall = time.perf_counter() - start
        ke = kinetic_energy(sim)
        peak = max(peak, ke)
        overlap = sim.compute_overlaps() / R
        history.append((wall, steps * dt, ke, overlap))
        settled = peak > 0 and ke <= 1e-6 * peak and overlap < 0.01
        if settled or wall > a.budget:
            break
    # Wall time from which KE / peak stayed at or below each level to the end of the run.
    milestones = {}
    for level in MILESTONES:
        above = [i for i, h in enumerate(history) if not h[2] <= level * peak]
        if peak > 0 and (not above or above[-1] + 1 < len(history)):
            milestones[str(level)] = history[above[-1] + 1][0] if above else history[0][0]
    return {"n": n, "engine": a.engine, "dt": dt, "settled": settled, "wall": history[-1][0], "milestones": milestones,
            "sim_time": history[-1][1], "ke_ratio": history[-1][2] / peak if peak > 0 else 0.0,
            "min_ke_ratio": min(h[2] for h in history) / peak if peak > 0 else 0.0, "overlap": history[-1][3],
            "sleeping": bool(getattr(sim, "sleeping", False)), "threads": pool_size()}


def child_sleeping(a):
    sim = pile(a.size)
    n = sim.num_particles
    sim.set_sleeping(False)
    sim.step(a.warmup)
    state = snapshot(sim)
    window = Window()
    runs = {}
    for solver in ("gauss_seidel", "jacobi"):
        restore(sim, state)
        sim.diagnostics.set_velocity_solver(solver)
        r = timed_substeps(sim, a.steps, window)
        r.update(ke=kinetic_energy(sim), overlap=sim.compute_overlaps() / R)
        runs[solver] = r
    sim.diagnostics.set_velocity_solver("gauss_seidel")
    restore(sim, state)
    sim.set_sleeping(True)
    waited = 0
    while sim.num_asleep < 0.99 * n and waited < a.sleep_wait:
        sim.step(8)
        waited += 8
    r = timed_substeps(sim, a.steps, window)
    r.update(ke=kinetic_energy(sim), overlap=sim.compute_overlaps() / R, num_asleep=sim.num_asleep, waited=waited)
    runs["asleep"] = r
    return {"n": n, "runs": runs, "threads": pool_size()}


def child_convergence(a):
    runs = {}
    window = Window()
    for cap in (a.cap, ITERATIONS[1]):
        for mode in MODES:
            # Each run from its own fresh scene brought to rest in its own mode, so
            # no run inherits another's warm start.
            sim = column(a.size) if a.scene == "column" else pile(a.size)
            sim.set_sleeping(False)
            sim.set_solver_iterations(ITERATIONS[0], cap)
            sim.diagnostics.set_stabilization(mode)
            sim.step(a.warmup)
            r = timed_substeps(sim, a.steps, window)
            r.update(overlap=sim.compute_overlaps() / R, cap=cap)
            runs[f"{mode}@{cap}"] = r
    return {"n": sim.num_particles, "scene": a.scene, "runs": runs, "threads": pool_size()}


SHAPES = {"box": ("box", 0.3), "hollow_cylinder": ("hollow_cylinder", 0.32, 0.4, 0.12)}
SHAPE_SPACING = 1.15  # lattice spacing of the shaped pours [m]


def child_shapes(a):
    """A pour of a.size grains of one shape kind from a lattice into a box of six planes at dt 1e-3."""
    import numpy as np

    import gralon.dem as dem

    nx = max(1, round(math.sqrt(a.size / 25)))  # about 25 layers
    nz = -(-a.size // (nx * nx))
    k = np.arange(a.size)
    rng = np.random.default_rng(7)
    pos = np.stack([(k % nx + 0.5), ((k // nx) % nx + 0.5), (k // (nx * nx) + 0.5)], 1) * SHAPE_SPACING
    pos += rng.uniform(-0.02, 0.02, pos.shape)
    box = np.array([nx * SHAPE_SPACING, nx * SHAPE_SPACING, nz * SHAPE_SPACING + 1.0])
    sim = dem.Simulation(a.size)
    sim.initialize_shape(*SHAPES[a.shape])
    sim.set_positions(pos.astype(np.float32))
    sim.set_gravity((0, 0, -9.81))
    sim.set_dt(1e-3)
    sim.set_solver_iterations(*ITERATIONS)
    deep_pour.close_box(sim, box)
    m = sim.get_masses().astype(np.float64)
    per, steps, wall, peak, deepest, outside, rest = 50, 0, 0.0, 0.0, 0.0, 0, None
    while wall < a.budget and steps * 1e-3 < a.sim_time:
        seconds, ke, out = deep_pour.advance(sim, per, m, box)
        wall += seconds
        steps += per
        peak = max(peak, ke)
        outside = max(outside, out)
        deepest = max(deepest, sim.compute_overlaps())
        if peak > 0 and (ke < 1e-6 * peak or sim.num_asleep == a.size):
            rest = steps * 1e-3
            break
    return {"n": a.size, "shape": a.shape, "rate": a.size * steps / wall if wall > 0 else float("nan"),
            "rest": rest, "sim_time": steps * 1e-3, "wall": wall, "overlap": deepest, "outside": outside,
            "ke_ratio": ke / peak if peak > 0 else 0.0, "threads": pool_size()}


CHILDREN = {"throughput": child_throughput, "settle": child_settle, "sleeping": child_sleeping,
            "convergence": child_convergence, "shapes": child_shapes}


def run_child(kind, threads, timer, **options):
    env = dict(os.environ)
    env.setdefault("OMP_PROC_BIND", "false")
    env.pop("KOKKOS_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    else:
        env.pop("OMP_NUM_THREADS", None)
    env.pop("KOKKOS_TOOLS_LIBS", None)
    if timer:
        env["KOKKOS_TOOLS_LIBS"] = timer
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--options", json.dumps(options)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{kind} child failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.split("RESULT ", 1)[1])


# ---------------------------------------------------------------------------
# Reports (parent side)
# ---------------------------------------------------------------------------

def verdict(measured, target, at_least=True):
    if measured is None or not math.isfinite(measured):
        return "n/a"
    return "met" if (measured >= target if at_least else measured <= target) else "not met"


def mean(xs):
    return sum(xs) / len(xs) if xs else float("nan")


def colours(r):
    """Non-empty colours of a velocity and of a position sweep: launches per iteration."""
    t = r["totals"]
    if not t:
        return float("nan"), float("nan")
    vi, pi = sum(r["vel_iters"]), sum(r["pos_iters"])
    return (t["vel_sweep_launches"] / vi if vi else float("nan"), t["pos_sweep_launches"] / pi if pi else float("nan"))


def throughput(args, timer):
    sizes = list(args.sizes)
    if args.million and 1_000_000 not in sizes:
        available = available_memory()
        if available is not None and available < MILLION_BYTES:
            print(f"10^6: skipped, {available / 2**30:.1f} GiB available (wants {MILLION_BYTES / 2**30:.0f} GiB)")
        else:
            sizes.append(1_000_000)
    serial = args.serial_sizes if args.serial_sizes is not None else sizes[:1]
    print(f"\n== throughput: hertz_settle scene by step, iterations {ITERATIONS}, dt {DT:g} s, sleeping off, "
          f"Verlet skin {args.verlet_skin:g}, {args.warmup} warm-up + {args.steps} timed substeps")
    head = (f"{'N':>8} {'threads':>7} {'colouring':>9} {'Mps/s':>7} {'contacts':>8} {'vel it':>6} {'colours v/p':>11}  "
            + " ".join(f"{name.split('::')[-1]:>9}" for name in REGIONS) + f" {'detect':>7} {'colour':>7} {'MiB':>6}")
    print(head)
    rates, warm_cold = {}, []
    for size in sizes:
        runs = {}
        plan = [(args.threads, True), (args.threads, False)] + ([(1, True)] if size in serial and args.threads != 1
                                                                  else [])
        for threads, incremental in plan:
            r = run_child("throughput", threads, timer, size=size, incremental=incremental, warmup=args.warmup,
                          steps=args.steps, verlet_skin=args.verlet_skin)
            runs[(threads, incremental)] = r
            wall = sum(r["seconds"])
            rate = r["n"] * len(r["seconds"]) / wall
            if incremental:
                rates.setdefault(threads, {})[size] = rate
            t = r["totals"]
            shares = (" ".join(f"{100 * t['regions'][name] / wall:>8.1f}%" for name in REGIONS)
                      + f" {100 * t['detection'] / wall:>6.1f}% {100 * t['colouring'] / wall:>6.1f}%") if t else ""
            cv, cp = colours(r)
            label = threads or r["threads"]
            print(f"{r['n']:>8} {label:>7} {'warm' if incremental else 'cold':>9} {rate / 1e6:>7.3f} "
                  f"{r['contacts']:>8} {mean(r['vel_iters']):>6.1f} {cv:>5.1f}/{cp:<5.1f}  {shares} "
                  f"{r['peak_rss'] / 2**20:>6.0f}", flush=True)
        warm, cold = runs[(args.threads, True)]["totals"], runs[(args.threads, False)]["totals"]
        if warm and cold and cold["colouring"] > 0:
            warm_cold.append((size, warm["colouring"] / cold["colouring"]))
        if (1, True) in runs and args.threads != 1:
            pool = runs[(args.threads, True)]["threads"]
            speedup = rates[args.threads][size] / rates[1][size]
            print(f"{'':>8} speed-up from 1 thread to {pool}: {speedup:.2f}x, parallel efficiency "
                  f"{speedup / pool:.2f} (target >= 0.6: {verdict(speedup / pool, 0.6)})", flush=True)
    print("targets:")
    top = rates.get(args.threads, {})
    if 100_000 in top:
        print(f"  rate on all threads at 10^5: {top[100_000] / 1e6:.3f} M particle-substeps/s "
              f"(target >= 5: {verdict(top[100_000], 5e6)})")
    if len(top) > 1:
        lo, hi = min(top), max(top)
        ratio = top[lo] / top[hi]  # cost per particle-substep, largest size over smallest
        print(f"  cost per particle-substep, N = {hi} over N = {lo}: {ratio:.2f}x "
              f"(target <= 1.5: {verdict(ratio, 1.5, at_least=False)})")
    for size, ratio in warm_cold:
        print(f"  colouring kernel time warm / cold at N = {size}: {ratio:.2f} "
              f"(target < 0.33: {verdict(ratio, 1 / 3, at_least=False)})")
    if not timer:
        print("  (no region timer: shares, colours and the colouring ratio left out)")


def settle(args, timer):
    print(f"\n== settle: {args.settle_size} spheres, E = {STIFF_E:g} Pa; step dt {DT:g} s (Verlet skin "
          f"{args.verlet_skin:g}), step_hertz at "
          f"{RAYLEIGH_FRACTION:g} x Rayleigh; settled: KE < 1e-6 peak and max overlap < 1 % R; "
          f"budget {args.budget:g} s wall each")
    print(f"{'engine':>10} {'dt [s]':>9} {'settled':>7} {'wall [s]':>9} {'sim t [s]':>9} {'KE/peak':>9} "
          f"{'min KE/pk':>9} {'overlap/R':>9}")
    res = {}
    for engine in ("step", "step_hertz"):
        r = run_child("settle", args.threads, None, size=args.settle_size, engine=engine, budget=args.budget,
                      verlet_skin=args.verlet_skin)
        res[engine] = r
        print(f"{engine:>10} {r['dt']:>9.3g} {'yes' if r['settled'] else 'no':>7} {r['wall']:>9.2f} "
              f"{r['sim_time']:>9.4f} {r['ke_ratio']:>9.2e} {r['min_ke_ratio']:>9.2e} {r['overlap']:>9.2e}",
              flush=True)
    s, h = res["step"], res["step_hertz"]
    print(f"  (step ran with island sleeping {'on' if s['sleeping'] else 'off'}, its default)")
    print("  wall seconds from which KE / peak stayed at or below " + ", ".join(f"{m:g}" for m in MILESTONES) + ":")
    for engine, r in res.items():
        print(f"{engine:>12}: " + " ".join(f"{r['milestones'].get(str(m), float('nan')):>7.1f}" for m in MILESTONES))
    common = [m for m in MILESTONES if str(m) in s["milestones"] and str(m) in h["milestones"]]
    if common:
        m = common[-1]
        ratio = h["milestones"][str(m)] / s["milestones"][str(m)]
        print(f"  to KE / peak {m:g}: step_hertz wall time over step's {ratio:.2f}")
    print(f"  simulated time per wall second: step {s['sim_time'] / s['wall']:.3g}, step_hertz "
          f"{h['sim_time'] / h['wall']:.3g} (ratio {s['sim_time'] / s['wall'] / (h['sim_time'] / h['wall']):.1f})")
    if s["settled"]:
        ratio = h["wall"] / s["wall"]
        bound = "" if h["settled"] else " at least (step_hertz did not settle within its budget)"
        print(f"  step settles {ratio:.1f}x sooner{bound} (target >= 10: "
              f"{verdict(ratio, 10) if h['settled'] or ratio >= 10 else 'open'})")
    else:
        print("  step did not settle within its budget: no ratio (target >= 10x sooner: not met)")


def shapes(args, timer):
    print(f"\n== shaped pours: {args.shape_size} grains of each kind from a lattice of spacing {SHAPE_SPACING:g} m "
          f"into a box of six planes, dt 1e-3 s, set_solver_iterations{ITERATIONS}; at rest: KE < 1e-6 peak or all "
          f"asleep; up to {args.shape_time:g} s simulated or {args.budget:g} s wall each")
    print(f"{'shape':>16} {'p-substeps/s':>12} {'rest at [s]':>11} {'sim t [s]':>9} {'wall [s]':>8} "
          f"{'KE/peak':>9} {'overlap':>9} {'outside':>7}")
    for shape in SHAPES:
        r = run_child("shapes", args.threads, None, size=args.shape_size, shape=shape, budget=args.budget,
                      sim_time=args.shape_time)
        rest = f"{r['rest']:.3f}" if r["rest"] is not None else "no"
        print(f"{shape:>16} {r['rate']:>12.3g} {rest:>11} {r['sim_time']:>9.3f} {r['wall']:>8.1f} "
              f"{r['ke_ratio']:>9.2e} {r['overlap']:>9.2e} {r['outside']:>7}", flush=True)
    print("  (overlap: the deepest measured over the run, in metres; outside: the most grains outside the box)")


def sleeping(args, timer):
    r = run_child("sleeping", args.threads, timer, size=args.pile, warmup=args.pile_warmup, steps=args.pile_steps,
                  sleep_wait=args.sleep_wait)
    runs = r["runs"]
    print(f"\n== sleeping and solvers: resting pile of {r['n']} spheres, {args.pile_warmup} substeps to rest, "
          f"{args.pile_steps} timed substeps each, {r['threads']} threads")
    print(f"{'run':>13} {'ms/substep':>10} {'vel it':>6} {'pos it':>6} {'colours v/p':>11} {'asleep':>8} {'KE [J]':>9} "
          f"{'overlap/R':>9}")
    for name, x in runs.items():
        cv, cp = colours(x)
        print(f"{name:>13} {1e3 * mean(x['seconds']):>10.2f} {mean(x['vel_iters']):>6.1f} {mean(x['pos_iters']):>6.1f} "
              f"{cv:>5.1f}/{cp:<5.1f} {x.get('num_asleep', 0):>8} {x['ke']:>9.2e} {x['overlap']:>9.2e}", flush=True)
    awake, asleep = mean(runs["gauss_seidel"]["seconds"]), mean(runs["asleep"]["seconds"])
    print(f"  asleep after {runs['asleep']['waited']} substeps with sleeping on: {runs['asleep']['num_asleep']} "
          f"of {r['n']}")
    print(f"  sleeping on is {awake / asleep:.2f}x cheaper per substep (target >= 3: {verdict(awake / asleep, 3)})")
    print(f"  jacobi / gauss_seidel cost per substep: {mean(runs['jacobi']['seconds']) / awake:.2f}")


def convergence(args, timer):
    print(f"\n== convergence of the stabilisation modes: each run from its own fresh scene of touching spheres at "
          f"rest,\n   after warm-up substeps in its own mode, sleeping off. The stabilisation runs only when the "
          f"velocity loop\n   stops above the resting speed, so under the large cap ({args.cap}) the modes differ "
          f"little; the runs with\n   {ITERATIONS[1]} iterations show the stabilisation's own sweeps (stab sw: "
          f"sweeps over all colours, from launch counts).")
    column_runs = None
    for scene, size, warmup, steps in (("column", args.column, args.column_warmup, args.column_steps),
                                       ("pile", args.deep, args.deep_warmup, args.deep_steps)):
        if size <= 0:
            continue
        r = run_child("convergence", args.threads, timer, scene=scene, size=size, cap=args.cap, warmup=warmup,
                      steps=steps)
        print(f"{scene} of {r['n']} spheres, substeps {warmup} .. {warmup + steps} timed, {r['threads']} threads:")
        print(f"{'':>12} {'cap ' + str(args.cap):-^40} {str(ITERATIONS[1]) + ' iterations':-^47}")
        print(f"{'mode':>12} {'vel it':>6} {'max':>5} {'ms/substep':>10} {'ms/iter':>8} {'overlap/R':>8} "
              f"{'vel it':>6} {'stab sw':>7} {'ms/substep':>10} {'ms/sweep':>8} {'overlap/R':>9}")
        for mode in MODES:
            big, small = r["runs"][f"{mode}@{args.cap}"], r["runs"][f"{mode}@{ITERATIONS[1]}"]
            stats = {key: iteration_costs(x, mode) for key, x in (("big", big), ("small", small))}
            capped = "*" if max(big["vel_iters"]) >= args.cap else ""
            print(f"{mode:>12} {mean(big['vel_iters']):>6.1f} {max(big['vel_iters']):>4}{capped:1} "
                  f"{1e3 * mean(big['seconds']):>10.2f} {1e3 * stats['big']['per_sweep']:>8.3f} {big['overlap']:>8.1e} "
                  f"{mean(small['vel_iters']):>6.1f} {stats['small']['stab_sweeps']:>7.1f} "
                  f"{1e3 * mean(small['seconds']):>10.2f} {1e3 * stats['small']['per_sweep']:>8.3f} "
                  f"{small['overlap']:>9.2e}", flush=True)
        if scene == "column":
            column_runs = r["runs"]
    print(f"  (* the cap was reached in some substep; ms/iter and ms/sweep: the velocity and stabilisation stages "
          f"over their sweeps; the ordered mode's sweeps are not counted)")
    if column_runs:
        ml, os_ = column_runs[f"multilevel@{args.cap}"], column_runs[f"onesided@{args.cap}"]
        it_ml, it_os = mean(ml["vel_iters"]), mean(os_["vel_iters"])
        ratio = it_ml / it_os if it_os else float("nan")
        cost = iteration_costs(ml)["per_sweep"] / iteration_costs(os_)["per_sweep"]
        print(f"  column, cap {args.cap}: multilevel / onesided iterations {ratio:.2f} (target <= 0.25: "
              f"{verdict(ratio, 0.25, at_least=False)}), cost per iteration {cost:.2f} (target <= 2: "
              f"{verdict(cost, 2, at_least=False)})")
        ml, os_ = (iteration_costs(column_runs[f"{m}@{ITERATIONS[1]}"]) for m in ("multilevel", "onesided"))
        if os_["sweeps"] > 0:
            print(f"  column, {ITERATIONS[1]} iterations: multilevel / onesided sweeps (velocity + stabilisation) "
                  f"{ml['sweeps'] / os_['sweeps']:.2f} (target <= 0.25: "
                  f"{verdict(ml['sweeps'] / os_['sweeps'], 0.25, at_least=False)}), cost per sweep "
                  f"{ml['per_sweep'] / os_['per_sweep']:.2f} (target <= 2: "
                  f"{verdict(ml['per_sweep'] / os_['per_sweep'], 2, at_least=False)})")


def iteration_costs(x, mode=""):
    """Sweeps per substep (velocity iterations plus stabilisation sweeps) and the seconds of one."""
    t = x["totals"]
    if mode == "ordered" and t:
        # Its level-bucket sweeps launch under no "gralon::dem::" label: not countable.
        t = dict(t, stab_sweep_launches=float("nan"))
    iters = sum(x["vel_iters"])
    steps = len(x["vel_iters"])
    if not t:
        return {"stab_sweeps": float("nan"), "sweeps": mean(x["vel_iters"]),
                "per_sweep": sum(x["seconds"]) / iters if iters else float("nan")}
    per_sweep_launches = t["vel_sweep_launches"] / iters if iters and t["vel_sweep_launches"] else float("nan")
    stab = t["stab_sweep_launches"] / per_sweep_launches / steps if t["stab_sweep_launches"] else 0.0
    spent = t["regions"]["dem::solve::vel"] + t["regions"]["dem::solve::stab_fric"]
    sweeps = iters + (stab * steps if math.isfinite(stab) else 0.0)
    return {"stab_sweeps": stab, "sweeps": sweeps / steps, "per_sweep": spent / sweeps if sweeps else float("nan")}


def available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in CHILDREN:
        parser.add_argument(f"--{name}", action="store_true", help=f"run the {name} section")
    parser.add_argument("--threads", type=int, default=0, help="threads of the parallel runs (0: the runtime's choice)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000], help="throughput sizes")
    parser.add_argument("--million", action="store_true", help="add 10^6 to the throughput sizes (memory allowing)")
    parser.add_argument("--serial-sizes", type=int, nargs="*", default=None,
                        help="throughput sizes also run on one thread (default: the smallest)")
    parser.add_argument("--verlet-skin", type=float, default=VERLET_SKIN,
                        help="set_verlet_skin of the throughput and settle runs by step (0: no cached pair list)")
    parser.add_argument("--warmup", type=int, default=30, help="throughput warm-up substeps W")
    parser.add_argument("--steps", type=int, default=20, help="throughput timed substeps S")
    parser.add_argument("--settle-size", type=int, default=2000, help="spheres of the settle bed")
    parser.add_argument("--budget", type=float, default=60.0, help="settle: wall-time budget per engine [s]")
    parser.add_argument("--shape-size", type=int, default=10_000, help="grains of each shaped pour")
    parser.add_argument("--shape-time", type=float, default=5.0, help="shaped pours: most simulated time [s]")
    parser.add_argument("--pile", type=int, default=100_000, help="spheres of the sleeping pile")
    parser.add_argument("--pile-warmup", type=int, default=5, help="substeps bringing a pile to rest")
    parser.add_argument("--pile-steps", type=int, default=3, help="timed substeps per sleeping/solver run")
    parser.add_argument("--sleep-wait", type=int, default=100, help="most substeps waiting for the pile to sleep")
    parser.add_argument("--column", type=int, default=50, help="spheres of the convergence column (0: none)")
    parser.add_argument("--column-warmup", type=int, default=100, help="column substeps before the timed ones")
    parser.add_argument("--column-steps", type=int, default=40, help="timed substeps of the column per mode")
    parser.add_argument("--deep", type=int, default=100_000, help="spheres of the convergence pile (0: none)")
    parser.add_argument("--deep-warmup", type=int, default=2, help="deep-pile substeps before the timed ones")
    parser.add_argument("--deep-steps", type=int, default=2, help="timed substeps of the deep pile per mode")
    parser.add_argument("--cap", type=int, default=100, help="velocity iteration cap of the convergence runs")
    parser.add_argument("--child", choices=tuple(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--options", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark
    if args.child:
        result = CHILDREN[args.child](argparse.Namespace(**json.loads(args.options)))
        print("RESULT " + json.dumps(result), flush=True)
        import gralon.dem as dem

        dem.finalize()
        return

    chosen = [name for name in CHILDREN if getattr(args, name)] or list(CHILDREN)
    timer = plugin_path()
    print(f"impulse settle: d = {D * 1e3:g} mm, sections {', '.join(chosen)}")
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, "
          f"OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(unset)')}, region timer "
          f"{timer or 'not built (shares left out)'}")
    start = time.perf_counter()
    sections = {"throughput": throughput, "settle": settle, "sleeping": sleeping, "convergence": convergence,
                "shapes": shapes}
    failed = []
    for name in chosen:
        t0 = time.perf_counter()
        try:
            sections[name](args, timer)
        except RuntimeError as err:  # a failed measurement ends its section only
            print(f"{name}: {err}", flush=True)
            failed.append(name)
        print(f"({name}: {time.perf_counter() - t0:.0f} s)", flush=True)
    print(f"total {time.perf_counter() - start:.0f} s" + (f", failed: {', '.join(failed)}" if failed else ""))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
