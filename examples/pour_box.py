"""Pour polydisperse spheres into a box and let them settle.

Glass-like beads (mean diameter 5 mm, radii spread uniformly by +-20 %) start
from a loose, jittered lattice in the upper part of a closed box and fall under
gravity onto its floor. The box is one sampled signed-distance wall: on a grid,
the distance to the nearest of its six faces, positive inside where the grains
live. The explicit Hertz-Mindlin engine (step_hertz) advances the pile in
blocks until its kinetic energy has died away or the step budget is spent.
pour(engine="impulse") runs the same pour with the impulse engine (step);
pour_box_impulse.py sets the two side by side.

    python3 examples/pour_box.py [--particles 3000] [--max-steps 40000] [--out DIR]

Writes a few frames as pour_box_NNNN.vtp (open in ParaView) and
pour_box_NNNN.dump (LAMMPS dump, for OVITO and other dump readers), and the
settled bed's signed distance as pour_box_bed.vti (ParaView).
"""

import dataclasses
import math
import pathlib

import numpy as np

from common import BLOCK, arguments, progress_printer, run_until_settled, sphere_simulation

DIAMETER = 0.005                  # mean grain diameter [m]
SPREAD = 0.2                      # radii uniform in mean x (1 - SPREAD, 1 + SPREAD)
DENSITY = 2500.0                  # [kg/m^3]
YOUNGS, POISSON = 2e7, 0.3        # a softened glass: contacts last ~20 steps of DT
RESTITUTION, FRICTION = 0.5, 0.5  # grain-grain and grain-wall
DT = 2e-5                         # [s]
G = 9.81                          # [m/s^2]
OUT = pathlib.Path(__file__).parent / "out"  # default output folder
SETTLED_SPEED = 0.005             # rms grain speed below which the bed counts as settled [m/s]
IMPULSE_DT = 2e-4                 # the impulse engine's substep [s]: no contact stiffness to resolve
ITERATIONS = (10, 10)             # the impulse engine's position and velocity iterations per substep


@dataclasses.dataclass(frozen=True)
class Engine:
    """How one engine runs the pour: the Simulation method that advances it, its
    time step, the step budget and frame spacing of a default run (0.8 s and
    0.05 s simulated) and the prefix of its files."""

    label: str
    method: str
    dt: float
    max_steps: int
    frame_every: int
    name: str

    @property
    def block(self):
        """Steps per call: 0.01 s simulated, as BLOCK steps of DT."""
        return max(1, round(BLOCK * DT / self.dt))


ENGINES = {
    "hertz": Engine("Hertz (step_hertz)", "step_hertz", DT, 40000, 2500, "pour_box"),
    "impulse": Engine("impulse (step)", "step", IMPULSE_DT, 4000, 250, "pour_box_impulse"),
}


def rayleigh_dt(radius, density, youngs, poisson):
    """Rayleigh-wave time step estimate, the usual stability bound of explicit Hertz DEM."""
    shear = youngs / (2 * (1 + poisson))
    return math.pi * radius * math.sqrt(density / shear) / (0.1631 * poisson + 0.8766)


def box_wall(sim, size, spacing):
    """A closed box [0, size] as one grid wall: the distance to its nearest face."""
    lo = -2 * spacing  # a margin of solid around the box
    axes = [lo + spacing * np.arange(int(math.ceil((s - 2 * lo) / spacing)) + 1) for s in size]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    distance = np.minimum.reduce([x, size[0] - x, y, size[1] - y, z, size[2] - z])
    return sim.add_sdf_wall(distance.astype(np.float32), (lo, lo, lo), (spacing,) * 3, RESTITUTION, FRICTION)


def pour(particles=3000, max_steps=None, out=OUT / "pour_box", frame_every=None, seed=1, progress=None,
         engine="hertz"):
    """Runs the pour with `engine` ("hertz" or "impulse", see ENGINES) and returns
    a summary dict. `max_steps` and `frame_every` count the engine's own steps
    (None: its defaults); `progress(step, time, ke, rate)` is called after every
    block of steps. The bed is the same for both engines."""
    e = ENGINES[engine]
    max_steps = e.max_steps if max_steps is None else max_steps
    frame_every = e.frame_every if frame_every is None else frame_every
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)

    # Grain sizes and the box: a square base about 1.3 N^(1/3) diameters wide.
    r_mean = DIAMETER / 2
    scales = rng.uniform(1 - SPREAD, 1 + SPREAD, particles)
    radii = r_mean * scales
    pitch = 1.25 * 2 * radii.max()  # lattice pitch: no two grains touch at the start
    per_row = max(2, int(1.3 * particles ** (1 / 3) * DIAMETER / pitch))
    layers = math.ceil(particles / per_row**2)
    side = per_row * pitch
    size = np.array([side, side, (layers + 2) * pitch])

    # A loose lattice with a little jitter and random velocities breaks the symmetry.
    i, j, k = np.unravel_index(np.arange(particles), (per_row, per_row, layers), order="F")
    pos = (np.stack([i, j, k], axis=1) + 0.5) * pitch
    pos += rng.uniform(-0.1, 0.1, pos.shape) * pitch
    vel = rng.normal(0.0, 0.05, pos.shape)

    sim = sphere_simulation(pos, r_mean, scales, DENSITY)
    sim.set_velocities(vel.astype(np.float32))
    sim.set_hertz_material(0, YOUNGS, POISSON)
    sim.set_material_params(RESTITUTION, 0.0, FRICTION)
    sim.set_gravity((0.0, 0.0, -G))
    sim.set_dt(e.dt)
    if engine == "impulse":
        sim.set_solver_iterations(*ITERATIONS)  # the default of no velocity sweep never lets a pile come to rest
        sim.set_sleeping(True)
    wall = box_wall(sim, size, r_mean)
    # Explicit Hertz DEM stays stable for a step below about a fifth of this.
    dt_limit = rayleigh_dt(radii.min(), DENSITY, YOUNGS, POISSON)

    run = run_until_settled(sim, out, e.name, max_steps, frame_every, e.dt, SETTLED_SPEED, progress,
                            getattr(sim, e.method), e.block)

    p = sim.get_positions().astype(float)
    to_wall = sim.diagnostics.wall_sdf_at(wall, p.astype(np.float32)).astype(float)
    summary = {
        "engine": engine,
        "particles": particles,
        "dt": e.dt,
        "steps": run.steps,
        "simulated_time": run.steps * e.dt,
        "wall_time": run.seconds,
        "particle_steps_per_second": particles * run.steps / run.seconds,
        "dt_over_rayleigh": e.dt / dt_limit,
        "kinetic_energy_peak": run.kinetic_energy_peak,
        "kinetic_energy": run.kinetic_energy,
        "settled": run.settled,
        "max_overlap_over_radius": sim.compute_overlaps() / r_mean,
        "max_wall_overlap_over_radius": float(np.max(radii - to_wall)) / r_mean,
        "inside_box": bool(np.all(p > 0) and np.all(p < size)),
        "bed_height": float(np.max(p[:, 2] + radii)),
        "asleep": sim.num_asleep,
        "box": size.tolist(),
        "frames": run.frames,
        "out": str(out),
    }
    # The packed bed's signed distance, sampled over the bed at half a mean radius.
    sim.set_domain((0.0, 0.0, 0.0), (side, side, summary["bed_height"] + r_mean))
    sim.export_sdf(str(out / f"{e.name}_bed.vti"), tuple(math.ceil(x / (0.5 * r_mean)) for x in sim.extent))
    return summary


def print_summary(name, s):
    if s["engine"] == "impulse":
        steps = (f"{s['steps']} impulse substeps of {s['dt']:g} s ({ITERATIONS[0]} position and {ITERATIONS[1]} "
                 f"velocity iterations, {s['dt_over_rayleigh']:.2f} of the Rayleigh time step")
    else:
        steps = f"{s['steps']} steps of {s['dt']:g} s ({s['dt_over_rayleigh']:.2f} of the Rayleigh time step"
    print(f"{name}: {s['particles']} particles, {steps}; {s['simulated_time']:.3f} s simulated) in "
          f"{s['wall_time']:.1f} s wall time, {s['particle_steps_per_second'] / 1e6:.2f} M particle-steps/s")
    print(f"  kinetic energy {s['kinetic_energy']:.3e} J (peak {s['kinetic_energy_peak']:.3e} J), "
          f"max overlap {100 * s['max_overlap_over_radius']:.2f} % of the mean radius "
          f"(against the wall {100 * s['max_wall_overlap_over_radius']:.2f} %)")


SIDE_BY_SIDE = [  # row label, summary key, format
    ("time step [s]", "dt", "{:g}"),
    ("steps", "steps", "{}"),
    ("simulated time [s]", "simulated_time", "{:.3f}"),
    ("wall time [s]", "wall_time", "{:.1f}"),
    ("M particle-steps/s", "particle_steps_per_second", lambda v: f"{v / 1e6:.3f}"),
    ("settled", "settled", "{}"),
    ("bed height [mm]", "bed_height", lambda v: f"{1e3 * v:.1f}"),
    ("max overlap [% of mean radius]", "max_overlap_over_radius", lambda v: f"{100 * v:.2f}"),
    ("  against the wall", "max_wall_overlap_over_radius", lambda v: f"{100 * v:.2f}"),
    ("kinetic energy [J]", "kinetic_energy", "{:.3e}"),
    ("asleep", "asleep", "{}"),
]


def print_side_by_side(summaries):
    """One column per engine of the figures of their summaries ({engine: summary})."""
    engines = list(summaries)
    width = max(20, *(len(ENGINES[e].label) + 2 for e in engines))
    print(f"{'':32}" + "".join(f"{ENGINES[e].label:>{width}}" for e in engines))
    for label, key, form in SIDE_BY_SIDE:
        show = form if callable(form) else form.format
        print(f"{label:32}" + "".join(f"{show(summaries[e][key]):>{width}}" for e in engines))


def main():
    args = arguments(__doc__, 3000, "--max-steps", 40000, 2500, OUT / "pour_box").parse_args()
    progress = progress_printer(10 * BLOCK)
    summary = pour(args.particles, args.max_steps, args.out, args.frame_every, progress=progress)
    print_summary("pour_box", summary)
    print(f"  settled: {summary['settled']}, bed height {summary['bed_height'] * 1e3:.1f} mm, "
          f"all grains inside the box: {summary['inside_box']}; files in {summary['out']}")


if __name__ == "__main__":
    main()
