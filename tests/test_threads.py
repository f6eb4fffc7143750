"""The thread count the runtime starts with, observed as the threads of a fresh interpreter."""

import os
import subprocess
import sys

import pytest

# Threads of a team the runtime starts and shrinks at start-up may linger for a
# moment; the pool size is the count once they have exited.
COUNT_THREADS = """
import os, time
import gralon.dem
counts = []
for _ in range(40):
    counts.append(len(os.listdir("/proc/self/task")))
    if len(counts) >= 3 and len(set(counts[-3:])) == 1:
        break
    time.sleep(0.05)
print(counts[-1])
"""


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"KOKKOS_NUM_THREADS": "3", "OMP_NUM_THREADS": None}, 3),
        ({"KOKKOS_NUM_THREADS": None, "OMP_NUM_THREADS": "2"}, 2),
        # An empty variable counts as unset: the other one decides.
        ({"KOKKOS_NUM_THREADS": "", "OMP_NUM_THREADS": "2"}, 2),
        ({"KOKKOS_NUM_THREADS": "", "OMP_NUM_THREADS": ""}, None),
    ],
)
def test_thread_count_from_environment(python_subprocess, env, expected):
    if expected is not None and expected > len(os.sched_getaffinity(0)):
        pytest.skip("not enough CPUs")
    result = python_subprocess(COUNT_THREADS, env=env)
    assert result.returncode == 0, result.stderr
    if expected is not None:
        assert int(result.stdout) == expected


def test_without_variables_threads_follow_the_affinity_mask(python_subprocess):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs")
    result = python_subprocess(
        COUNT_THREADS,
        env={"KOKKOS_NUM_THREADS": None, "OMP_NUM_THREADS": None},
        preexec_fn=lambda: os.sched_setaffinity(0, cpus[:2]),
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == 2


POUR_50_SUBSTEPS = """
import math, time
import numpy as np
import gralon.dem as dem

# n_side^3 spheres of 5 mm falling from a loose lattice into a box.
d, n_side = 0.005, N_SIDE
g = (np.stack(np.meshgrid(*[np.arange(n_side)] * 3, indexing="ij"), -1).reshape(-1, 3) + 0.5) * 1.05 * d
box = np.array([n_side * 1.05 * d] * 2 + [n_side * 1.05 * d + d])
m = 2500.0 * 4 / 3 * math.pi * (d / 2) ** 3
sim = dem.Simulation(len(g))
sim.set_positions(g.astype(np.float32))
sim.set_global_scale(d / 2)
sim.set_inv_mass(np.full(len(g), 1 / m, np.float32))
sim.set_inv_inertia(np.full((len(g), 3), 1 / (0.1 * m * d * d), np.float32))
sim.set_material_params(0.5, 0.0, 0.5)
sim.set_gravity((0.0, 0.0, -9.81))
reals = np.zeros(16, np.float32)
reals[0:3] = reals[8:11] = box / 2
reals[14] = reals[15] = 1.0
sim.add_analytic_wall(np.array([3, -1, -1], np.int32), reals, 0, True, 0.5, 0.5)
sim.set_dt(2e-4)
sim.set_solver_iterations(10, 10)
sim.step(2)  # first substeps size the buffers
t0 = time.perf_counter()
sim.step(50)
print(time.perf_counter() - t0)
"""


def test_all_threads_do_not_stall_on_busy_cores(python_subprocess):
    # A user's script sets no wait policy, so idle pool threads spin. With every
    # core kept busy by other processes, a pool launch waits until each pool thread
    # is scheduled next to the spinners (before: 50 substeps of 1,000 spheres took
    # 13.5 s on all threads against 0.036 s on one, 364 times). Both sizes have
    # pool-sized launches, and the step loop must find the pool slower and leave it
    # (or not try it while other threads hold every core).
    # Expected: t(all) <= 10 * t(1) + 1 s at each size, a bound loose enough for a
    # machine whose load changes while the test runs.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs")
    spin = "while True:\n    pass\n"
    busy = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(os.cpu_count() or 1)]
    try:
        seconds = {}
        for side in (10, 20):
            for threads in ("1", None):
                env = {"OMP_WAIT_POLICY": None, "GOMP_SPINCOUNT": None, "KOKKOS_NUM_THREADS": None,
                       "OMP_NUM_THREADS": threads}
                result = python_subprocess(POUR_50_SUBSTEPS.replace("N_SIDE", str(side)), env=env)
                assert result.returncode == 0, result.stderr
                seconds[side ** 3, threads or "all"] = float(result.stdout)
    finally:
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()
    for n in (1000, 8000):
        assert seconds[n, "all"] <= 10 * seconds[n, "1"] + 1.0, seconds
