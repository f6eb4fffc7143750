"""The thread count the runtime starts with, observed as the threads of a fresh interpreter."""

import os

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
