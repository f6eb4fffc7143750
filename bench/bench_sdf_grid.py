"""Packed-bed signed-distance grid (get_sdf_grid) of 10^5 spheres in a closed box.

The bed fills the lower 60 % of the box at a solid fraction of about one half,
so the upper part is empty and the sweeps have to carry distances across it.
Prints the best of three calls per resolution and the cells per second.
Not part of the tests: ./dev bench
"""

import time

import numpy as np

import gralon.dem as dem

PARTICLES = 100_000
BOX = 50.0
RADIUS = 0.45
RESOLUTIONS = (64, 128)


def packed_bed() -> dem.Simulation:
    rng = np.random.default_rng(1)
    sim = dem.Simulation(PARTICLES)
    sim.initialize_shape("sphere", RADIUS)
    sim.set_domain([0.0, 0.0, 0.0], [BOX, BOX, BOX])
    sim.set_periodic(False, False, False)
    low = RADIUS
    high = np.array([BOX, BOX, 0.6 * BOX]) - RADIUS
    sim.set_positions(rng.uniform(low, high, (PARTICLES, 3)).astype(np.float32))
    return sim


def main() -> None:
    sim = packed_bed()
    print(f"{PARTICLES:,} spheres of radius {RADIUS} in a {BOX:g}^3 box")
    print(f"{'resolution':>10} {'cells':>12} {'seconds':>9} {'cells/s':>12}")
    for r in RESOLUTIONS:
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            grid = sim.get_sdf_grid((r, r, r))
            best = min(best, time.perf_counter() - t0)
        assert grid.min() < 0 < grid.max() < 100
        cells = r**3
        print(f"{r:>8}^3 {cells:>12,} {best:>9.3f} {cells / best:>12.3e}")


if __name__ == "__main__":
    main()
