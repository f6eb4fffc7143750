"""Construction and release of a Simulation at 10^4 .. 10^6 particles, from Python.

Prints the best of three runs per size, with the ratio to the smallest size
measured in the same run. Not part of the tests: ./dev bench
"""

import gc
import time

import gralon.dem as dem

SIZES = (10_000, 100_000, 1_000_000)


def main() -> None:
    print(f"{'particles':>10} {'construct s':>12} {'x base':>8} {'release s':>10}")
    base = None
    for n in SIZES:
        construct = release = float("inf")
        for _ in range(3):
            gc.collect()
            t0 = time.perf_counter()
            sim = dem.Simulation(n)
            t1 = time.perf_counter()
            del sim
            gc.collect()
            t2 = time.perf_counter()
            construct, release = min(construct, t1 - t0), min(release, t2 - t1)
        base = base or construct
        print(f"{n:>10,} {construct:>12.4f} {construct / base:>8.1f} {release:>10.4f}")


if __name__ == "__main__":
    main()
