"""step with island sleeping on and off, on the same settled pile, in one run.

Scene: spheres of radius 5 mm (scales 0.8 to 1.2), density 2500 kg/m^3,
friction 0.4, restitution 0, dt = 1e-3 s, 10 position and 10 velocity
iterations, poured from a jittered lattice of spacing 2.4 r into a box of
five planes and settled for W substeps with sleeping off. From that state two
new simulations (cold: no carried pair values) run S substeps each, one with
sleeping on and one with it off; the last S/2 substeps are timed.

Printed per size: milliseconds per substep with sleeping on and off and their
ratio, the bodies asleep at the end and the deepest overlap of each run in
radii (sleepers nudged by awake neighbours must not sink into each other).

    python3 bench/sleep_pile.py [--sides 12 20] [--layers 12] [--settle W] [--steps S]
"""

import argparse
import time

import numpy as np

import gralon.dem as dem

R = 0.005


def pile(side, layers, seed=1):
    rng = np.random.default_rng(seed)
    spacing = 2.4 * R
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), np.arange(layers), indexing="ij"), -1)
    pos = (grid.reshape(-1, 3) * spacing + spacing).astype(np.float32)
    pos[:, :2] += rng.uniform(-0.1, 0.1, (len(pos), 2)).astype(np.float32) * R
    scales = rng.uniform(0.8, 1.2, len(pos)).astype(np.float32)
    return pos, scales, (side + 1) * spacing


def simulation(pos, scales, hi):
    n = len(pos)
    sim = dem.Simulation(n)
    sim.set_positions(pos)
    sim.set_global_scale(R)
    sim.set_scales(scales)
    mass = 2500.0 * 4 / 3 * np.pi * (R * scales) ** 3
    sim.set_inv_mass((1 / mass).astype(np.float32))
    inertia = 0.4 * mass * (R * scales) ** 2
    sim.set_inv_inertia(np.repeat((1 / inertia)[:, None], 3, axis=1).astype(np.float32))
    sim.set_material_params(0.0, 0.0, 0.4)
    sim.set_gravity((0, 0, -9.81))
    sim.set_solver_iterations(10, 10)
    sim.set_dt(1e-3)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    for axis in (0, 1):
        normal = [0, 0, 0]
        normal[axis] = 1
        sim.add_plane((0, 0, 0), tuple(normal))
        normal[axis] = -1
        sim.add_plane((hi, hi, 1.0), tuple(normal))
    return sim


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sides", type=int, nargs="+", default=[12, 20])
    parser.add_argument("--layers", type=int, default=12)
    parser.add_argument("--settle", type=int, default=600)
    parser.add_argument("--steps", type=int, default=600)
    args, _ = parser.parse_known_args()

    print(f"{'bodies':>8} {'on ms':>8} {'off ms':>8} {'on/off':>7} {'asleep':>7} {'overlap on':>11} {'overlap off':>12}")
    for side in args.sides:
        pos, scales, hi = pile(side, args.layers)
        settling = simulation(pos, scales, hi)
        settling.set_sleeping(False)
        settling.step(args.settle)
        state = (settling.get_positions(), settling.get_velocities(), settling.get_angular_velocities(),
                 settling.get_quaternions())
        results = {}
        for sleeping in (True, False):
            sim = simulation(state[0], scales, hi)
            sim.set_velocities(state[1])
            sim.set_angular_velocities(state[2])
            sim.set_quaternions(state[3])
            sim.set_sleeping(sleeping)
            sim.step(args.steps - args.steps // 2)
            start = time.perf_counter()
            sim.step(args.steps // 2)
            ms = (time.perf_counter() - start) * 1e3 / max(args.steps // 2, 1)
            results[sleeping] = (ms, sim.num_asleep, sim.compute_overlaps() / R)
        on, off = results[True], results[False]
        print(f"{len(pos):>8} {on[0]:>8.2f} {off[0]:>8.2f} {on[0] / off[0]:>7.2f} {on[1]:>7} "
              f"{on[2]:>10.4f}r {off[2]:>11.4f}r")


if __name__ == "__main__":
    main()
