"""Helpers the example scripts share: shape-tree nodes, sphere set-up, kinetic
energy, frame output, the stepping loop and the progress line."""

import argparse
import dataclasses
import math
import time

import numpy as np

import gralon.dem as dem

BLOCK = 500  # steps per step_hertz call (progress, frames, settling test)


def node(kind, params=(), a=-1, b=-1, at=(0.0, 0.0, 0.0)):
    """One node of the flat encoding: (type, a, b) and 16 reals
    (8 parameters, translation, quaternion x y z w, scale)."""
    reals = np.zeros(16, np.float32)
    reals[: len(params)] = params
    reals[8:11] = at
    reals[14] = reals[15] = 1.0  # identity rotation, unit scale
    return [kind, a, b], reals


def encode(nodes):
    """The integer and real arrays of a list of nodes."""
    return np.array([n[0] for n in nodes], np.int32), np.array([n[1] for n in nodes], np.float32)


def sphere_simulation(pos, r_mean, scales, density):
    """A simulation of solid spheres of radii r_mean x scales at `pos`, with
    their masses and moments of inertia."""
    radii = r_mean * scales
    mass = density * 4 / 3 * math.pi * radii**3
    sim = dem.Simulation(len(pos))
    sim.set_positions(pos.astype(np.float32))
    sim.set_global_scale(r_mean)  # the default shape, a unit sphere: radius = scale x global scale
    sim.set_scales(scales.astype(np.float32))
    sim.set_inv_mass((1 / mass).astype(np.float32))
    sim.set_inv_inertia(np.repeat(1 / (0.4 * mass * radii**2), 3).reshape(-1, 3).astype(np.float32))
    return sim


def rotate(q, v):
    """Rotates the rows of v by the unit quaternions q (x, y, z, w)."""
    u, w = q[:, :3], q[:, 3:]
    t = 2 * np.cross(u, v)
    return v + w * t + np.cross(u, t)


def kinetic_energy(sim):
    """Translational plus rotational kinetic energy [J]; the rotational part in
    each grain's principal frame, where its inverse inertia is diagonal."""
    m = sim.get_masses().astype(float)
    v = sim.get_velocities().astype(float)
    conjugate = sim.get_quaternions().astype(float) * [-1, -1, -1, 1]  # world into body frame
    w_body = rotate(conjugate, sim.get_angular_velocities().astype(float))
    rotational = np.sum(w_body**2 / sim.get_inv_inertia().astype(float), axis=1)
    return 0.5 * float(np.sum(m * np.sum(v * v, axis=1)) + np.sum(rotational))


def write_frame(sim, out, name, frame, step):
    """Writes frame number `frame` as out/name_NNNN.vtp and out/name_NNNN.dump."""
    sim.write_vtp(str(out / f"{name}_{frame:04d}.vtp"))
    sim.export_lammps(str(out / f"{name}_{frame:04d}.dump"), step)


@dataclasses.dataclass
class Run:
    """What run_until_settled did: steps taken, frames written, final and peak
    kinetic energy [J], whether the grains settled, and the wall time [s]."""

    steps: int
    frames: int
    kinetic_energy: float
    kinetic_energy_peak: float
    settled: bool
    seconds: float


def run_until_settled(sim, out, name, max_steps, frame_every, dt, settled_speed, progress=None, advance=None,
                      block=BLOCK):
    """Advances `sim` with `advance(n)` (default: its step_hertz) in blocks of
    `block` steps until, past 0.1 s, its rms grain speed is below `settled_speed`
    [m/s] (None: never, run all `max_steps`). Writes frame 0 first, then one
    after every `frame_every` steps and one at the end; calls
    `progress(step, time, ke, rate)` after every block."""
    advance = advance or sim.step_hertz
    m = sim.get_masses().astype(float)
    frame, step, settled = 0, 0, False
    ke = ke_peak = kinetic_energy(sim)
    write_frame(sim, out, name, frame, step)
    start = time.perf_counter()
    while step < max_steps:
        n = min(block, max_steps - step)
        advance(n)
        step += n
        ke = kinetic_energy(sim)
        ke_peak = max(ke_peak, ke)
        if progress:
            progress(step, step * dt, ke, len(m) * step / (time.perf_counter() - start))
        settled = settled_speed is not None and step * dt > 0.1 and math.sqrt(2 * ke / m.sum()) < settled_speed
        if step % frame_every < n or settled or step == max_steps:
            frame += 1
            write_frame(sim, out, name, frame, step)
        if settled:
            break
    return Run(step, frame + 1, ke, ke_peak, settled, time.perf_counter() - start)


def progress_printer(every):
    """A progress callback that prints a line every `every` steps."""

    def progress(step, t, ke, rate):
        if step % every == 0:
            print(f"  step {step:6d}  t = {t:.3f} s  kinetic energy {ke:.3e} J  {rate / 1e6:5.2f} M particle-steps/s",
                  flush=True)

    return progress


def arguments(doc, particles, steps_option, steps, frame_every, out, steps_help=None):
    """A command-line parser with the options every example takes: the particle
    count, the step budget (`steps_option`), the frame spacing and the output folder."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--particles", type=int, default=particles)
    parser.add_argument(steps_option, type=int, default=steps, help=steps_help)
    parser.add_argument("--frame-every", type=int, default=frame_every, help="steps between output frames")
    parser.add_argument("--out", default=str(out))
    return parser
