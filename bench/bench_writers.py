"""File writers at 10^4 .. 10^6 particles: VTK PolyData (write_vtp) and LAMMPS dumps
(the Simulation method and the module function over raw arrays).

Prints the best of a few runs per size in seconds and in MB/s of file written.
Files go to a temporary folder that is removed afterwards. Not part of the tests:
./dev bench
"""

import contextlib
import os
import sys
import tempfile
import time

import numpy as np

import gralon.dem as dem

SIZES = (10_000, 100_000, 1_000_000)


@contextlib.contextmanager
def quiet_stdout():
    """Drops the writers' confirmation lines (printed below Python's sys.stdout)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def best_time(write, path, runs):
    best = float("inf")
    for _ in range(runs):
        with quiet_stdout():
            t0 = time.perf_counter()
            write(path)
            best = min(best, time.perf_counter() - t0)
    return best, os.path.getsize(path)


def main() -> None:
    rng = np.random.default_rng(0)
    print(f"{'particles':>10} {'writer':>22} {'seconds':>9} {'MB':>8} {'MB/s':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for n in SIZES:
            pos = rng.uniform(-10, 10, (n, 3)).astype(np.float32)
            vel = rng.normal(0, 1, (n, 3)).astype(np.float32)
            quats = rng.normal(0, 1, (n, 4)).astype(np.float32)
            quats /= np.linalg.norm(quats, axis=1, keepdims=True)
            radii = rng.uniform(0.5, 1.5, n).astype(np.float32)
            sim = dem.Simulation(n)
            sim.set_positions(pos)
            sim.set_velocities(vel)
            sim.set_quaternions(quats)
            sim.set_scales(radii)
            writers = {
                "write_vtp": (lambda p: sim.write_vtp(p), "vtp"),
                "export_lammps (method)": (lambda p: sim.export_lammps(p, 0), "dump"),
                "export_lammps (arrays)": (lambda p: dem.export_lammps(p, 0, pos, vel, quats, radii), "dump"),
            }
            runs = 3 if n < 1_000_000 else 2
            for name, (write, suffix) in writers.items():
                seconds, size = best_time(write, os.path.join(folder, f"bench.{suffix}"), runs)
                mb = size / 1e6
                print(f"{n:>10,} {name:>22} {seconds:>9.3f} {mb:>8.1f} {mb / seconds:>8.1f}")
            del sim


if __name__ == "__main__":
    main()
