"""Throughput of step over a whole pour, this tree's engine against earlier builds, in one run.

The deep pour of bench/deep_pour.py (spheres of d = 5 mm +-10 % falling from a loose
lattice into a box of six planes, set_solver_iterations(10, 10), sleeping on) is
advanced for a fixed simulated time in chunks of --chunk substeps, as a user's
script steps a pour. Unlike a window of substeps on a settled bed, a pour's
substeps grow heavier as the grains land, which is what the step loop's choice
between the pool and the calling thread has to follow.

Each run is its own interpreter with the gralon package of one work tree
(--baseline LABEL=DIR, a tree holding a build, e.g. a `git worktree` of an earlier
commit; this tree is "this"), under the wait settings of --policies:

  package   no OMP_WAIT_POLICY or GOMP_SPINCOUNT, as a user's script has: each
            build's own default (a build may set its own policy on import)
  spin      GOMP_SPINCOUNT=300000, the runtime's default spin count when no
            policy is given, for every build alike

Runs alternate build by build, --repeats times, so a drift of the machine hits
them alike; confine the whole script (taskset) to measure on quiet cores. Printed
per build and policy: the median particle-substeps per second, the median wall
time, the ratio against the first build of the list (this tree's package row
first), the grains asleep and the mean height at the end. Nothing is asserted.

    python3 bench/pour_throughput.py [--n 5000] [--nx 18] [--dt 2e-4] [--time 0.25]
        [--baseline before=/path/to/tree ...] [--policies package spin] [--repeats 2]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)
POLICY_ENV = {"package": {}, "spin": {"GOMP_SPINCOUNT": "300000"}}


def child(a):
    sys.path.insert(0, HERE)
    import deep_pour

    import gralon.dem as dem

    sim, _, _ = deep_pour.build(a.n, a.nx, a.dt)
    total = max(1, round(a.time / a.dt))
    done = 0
    start = time.perf_counter()
    while done < total:
        k = min(a.chunk, total - done)
        sim.step(k)
        done += k
    wall = time.perf_counter() - start
    z = sim.get_positions()[:, 2]
    print("RESULT " + json.dumps({"wall": wall, "rate": a.n * done / wall, "asleep": int(sim.num_asleep),
                                  "zmean": float(z.mean())}), flush=True)
    dem.finalize()


def run(tree, policy, a):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(POLICY_ENV[policy])
    env["PYTHONPATH"] = tree + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    args = [sys.executable, os.path.abspath(__file__), "--child", "--n", str(a.n), "--nx", str(a.nx), "--dt",
            str(a.dt), "--time", str(a.time), "--chunk", str(a.chunk)]
    out = subprocess.run(args, env=env, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise SystemExit(f"run of {tree} ({policy}) failed:\n{out.stderr[-2000:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=5000, help="spheres")
    parser.add_argument("--nx", type=int, default=18, help="spheres per lattice row")
    parser.add_argument("--dt", type=float, default=2e-4, help="substep [s]")
    parser.add_argument("--time", type=float, default=0.25, help="simulated time [s]")
    parser.add_argument("--chunk", type=int, default=250, help="substeps per step call")
    parser.add_argument("--baseline", nargs="*", default=[], metavar="LABEL=DIR",
                        help="earlier builds: work trees holding a built gralon package")
    parser.add_argument("--policies", nargs="+", default=["package", "spin"], choices=sorted(POLICY_ENV))
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    a, _ = parser.parse_known_args()  # ./dev bench passes its arguments to every benchmark
    if a.child:
        child(a)
        return

    builds = [("this", TREE)]
    for item in a.baseline:
        label, _, tree = item.partition("=")
        if not tree:
            raise SystemExit(f"--baseline wants LABEL=DIR, got {item!r}")
        builds.append((label, os.path.abspath(tree)))
    threads = os.environ.get("OMP_NUM_THREADS") or str(len(os.sched_getaffinity(0)))
    print(f"pour of {a.n} spheres, dt {a.dt:g} s, {a.time:g} s simulated, {threads} threads on CPUs "
          f"{sorted(os.sched_getaffinity(0))}")
    results = {(label, p): [] for label, _ in builds for p in a.policies}
    for _ in range(a.repeats):
        for policy in a.policies:
            for label, tree in builds:
                results[label, policy].append(run(tree, policy, a))
    first = None
    print(f"{'build':>10} {'policy':>8} {'M p-substeps/s':>15} {'wall [s]':>9} {'ratio':>6} {'asleep':>7} "
          f"{'mean z [m]':>10}")
    for policy in a.policies:
        for label, _ in builds:
            rs = results[label, policy]
            rate = statistics.median(r["rate"] for r in rs)
            first = first or rate
            print(f"{label:>10} {policy:>8} {rate / 1e6:>15.4f} {statistics.median(r['wall'] for r in rs):>9.2f} "
                  f"{rate / first:>6.3f} {rs[-1]['asleep']:>7} {rs[-1]['zmean']:>10.5f}")


if __name__ == "__main__":
    main()
