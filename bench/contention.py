"""step on a machine whose cores are shared: the cost of a substep on 1, 2 and all
threads, alone and while every core is kept busy.

The settling bed of hertz_settle (spheres of 5 mm falling from a loose lattice into
a box) is advanced by step (substeps of 2e-4 s, 10 position and 10 velocity
iterations) at each of --sizes, and by step_hertz beside it for reference. Each
measurement runs in its own interpreter with no OMP_WAIT_POLICY or GOMP_SPINCOUNT
in its environment, as a user's script has, under each wait setting of --policies:

  package   nothing set: the runtime's default waiting, with this tree's engine
  today     GOMP_SPINCOUNT=300000, the runtime's own spin count when no wait policy
            is given; with --baseline DIR, run with the gralon package of DIR (a
            work tree holding an earlier build), so that one run compares the
            engine before and after a change under the same load
  passive   OMP_WAIT_POLICY=passive
  spin=N    GOMP_SPINCOUNT=N

The busy machine is this script's own doing: one plain compute process per core,
started before the busy measurements and stopped after them. Settings alternate
run by run, so a drift in the machine's load hits them alike. Printed per row:
milliseconds per substep (the median of --repeats runs) on 1, 2 and all threads,
and the all-thread time over the 1-thread time (target on the busy machine: at most
1.5); per size, the package's all-thread idle time against today's (target: at most
5 % slower). A run that exceeds --budget seconds of substeps stops early and reports
what it did (its warm-up too). Nothing here asserts a timing.

    python3 bench/contention.py [--sizes 1000 10000 100000] [--policies package today]
        [--repeats 3] [--steps 40] [--budget 20] [--no-hertz] [--no-busy] [--baseline DIR]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

DT = 2e-4
HERTZ_DT = 1e-5
HERTZ_PER_SUBSTEP = round(DT / HERTZ_DT)  # step_hertz steps per impulse substep: the same simulated time
ITERATIONS = (10, 10)
WARMUP = 5
POLICY_ENV = {
    "package": {},
    "today": {"GOMP_SPINCOUNT": "300000"},
    "passive": {"OMP_WAIT_POLICY": "passive"},
}


def policy_env(name):
    if name in POLICY_ENV:
        return POLICY_ENV[name]
    if name.startswith("spin="):
        return {"GOMP_SPINCOUNT": name[5:]}
    raise SystemExit(f"unknown policy {name!r}: package, today, passive or spin=N")


def child(a):
    import hertz_settle

    sim, n, skin = hertz_settle.build(a.size, "grid", 0.3)
    if a.engine == "step":
        sim.set_dt(DT)
        sim.set_solver_iterations(*ITERATIONS)
        sim.set_sleeping(False)

        def advance():
            sim.step(1)
    else:
        def advance():
            sim.step_hertz(HERTZ_PER_SUBSTEP, skin)
    t0 = time.perf_counter()
    for _ in range(WARMUP):
        if time.perf_counter() - t0 > a.budget:
            break  # a stalled run: time what is left of it as it is
        advance()
    done, t0 = 0, time.perf_counter()
    while done < a.steps and time.perf_counter() - t0 < a.budget:
        advance()
        done += 1
    print("RESULT " + json.dumps({"substeps": done, "seconds": time.perf_counter() - t0}), flush=True)


def run_child(engine, size, threads, policy, args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS", "KOKKOS_NUM_THREADS")}
    if policy == "today" and args.baseline:
        env["PYTHONPATH"] = os.path.abspath(args.baseline) + os.pathsep + env.get("PYTHONPATH", "")
    env.setdefault("OMP_PROC_BIND", "false")
    env.update(policy_env(policy))
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--engine", engine, "--size", str(size),
           "--steps", str(args.steps), "--budget", str(args.budget)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"child failed ({engine} {size} {threads} {policy}):\n{out.stderr}")
    r = json.loads(out.stdout.split("RESULT ", 1)[1])
    return 1e3 * r["seconds"] / max(1, r["substeps"])


class Busy:
    """One plain compute process per core while inside the block."""

    def __enter__(self):
        code = "x = 0\nwhile True:\n    x = (x * 1103515245 + 12345) % 2147483648\n"
        self.procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(os.cpu_count() or 1)]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def measure(args, engines, load):
    """{(engine, size, policy, threads): ms per substep}, settings alternating run by run."""
    all_threads = len(os.sched_getaffinity(0))
    thread_counts = [t for t in (1, 2) if t < all_threads] + [0]
    samples = {}
    for size in args.sizes:
        for _ in range(args.repeats):
            for engine in engines:
                for threads in thread_counts:
                    policies = args.policies if engine == "step" else args.policies[:1]
                    for policy in policies:
                        ms = run_child(engine, size, threads, policy, args)
                        samples.setdefault((engine, size, policy, threads), []).append(ms)
                        print(f"  {load} {engine} n={size} threads={threads or all_threads} {policy}: {ms:.2f} ms",
                              file=sys.stderr, flush=True)
    return {k: statistics.median(v) for k, v in samples.items()}, thread_counts, all_threads


def print_table(results, thread_counts, all_threads, args, engines):
    names = [str(t) if t else f"all={all_threads}" for t in thread_counts]
    print(f"\nms per substep (median of {args.repeats}); load average at the end: "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    head = f"{'engine':<11}{'n':>8}  {'policy':<11}{'load':<6}" + "".join(f"{n:>10}" for n in names) + f"{'all/1':>8}"
    print(head)
    print("-" * len(head))
    for size in args.sizes:
        for engine in engines:
            policies = args.policies if engine == "step" else args.policies[:1]
            for policy in policies:
                for load, res in results.items():
                    ms = [res.get((engine, size, policy, t)) for t in thread_counts]
                    if any(m is None for m in ms):
                        continue
                    print(f"{engine:<11}{size:>8}  {policy:<11}{load:<6}" + "".join(f"{m:>10.2f}" for m in ms)
                          + f"{ms[-1] / ms[0]:>8.2f}")
    if "idle" in results and {"package", "today"} <= set(args.policies):
        print("\nidle, all threads, package against today (target: at most 5 % slower)")
        for size in args.sizes:
            p, t = results["idle"][("step", size, "package", 0)], results["idle"][("step", size, "today", 0)]
            print(f"  n={size:>7}: {p:.2f} ms against {t:.2f} ms: {100 * (p / t - 1):+.1f} %")
    if "busy" in results:
        print("\nbusy, all threads over 1 thread (target: at most 1.5)")
        for policy in args.policies:
            worst = max(results["busy"][("step", s, policy, 0)] / results["busy"][("step", s, policy, 1)]
                        for s in args.sizes)
            print(f"  {policy:<11} worst over the sizes: {worst:.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", type=int, nargs="+", default=[1000, 10_000, 100_000])
    p.add_argument("--policies", nargs="+", default=["package", "today"])
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--steps", type=int, default=40, help="timed substeps per run")
    p.add_argument("--budget", type=float, default=20.0, help="seconds of timed substeps per run at most")
    p.add_argument("--no-hertz", action="store_true")
    p.add_argument("--no-busy", action="store_true")
    p.add_argument("--no-idle", action="store_true")
    p.add_argument("--baseline", metavar="DIR",
                   help="a work tree holding an earlier build of the gralon package, run for 'today'")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--engine", default="step", help=argparse.SUPPRESS)
    p.add_argument("--size", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args)
        return
    engines = ["step"] + ([] if args.no_hertz else ["step_hertz"])
    results = {}
    if not args.no_idle:
        results["idle"], counts, all_threads = measure(args, engines, "idle")
    if not args.no_busy:
        with Busy():
            results["busy"], counts, all_threads = measure(args, engines, "busy")
    print_table(results, counts, all_threads, args, engines)


if __name__ == "__main__":
    main()
