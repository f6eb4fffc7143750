"""The pour of pour_box.py run by the impulse engine, beside step_hertz.

The same bed as pour_box.py (polydisperse glass-like spheres falling from a
loose lattice into a box that is one grid wall) is advanced by the impulse
engine, Simulation.step: substeps of 2e-4 s, ten times the explicit engine's
step, with 10 position and 10 velocity iterations each and island sleeping
on. A resting contact there is a constraint, not a spring, so the substep is
not bound by the grains' stiffness. The same pour then runs with the explicit
Hertz-Mindlin engine (step_hertz) for the same simulated time, and the two are
set side by side: wall time, settled bed height, largest overlap relative to
the mean radius, kinetic energy.

    python3 examples/pour_box_impulse.py [--particles 1000] [--max-steps 4000] [--hertz-only | --no-hertz] [--out DIR]

Writes a few frames per engine as pour_box_impulse_NNNN.vtp / .dump and
pour_box_NNNN.vtp / .dump, and each settled bed's signed distance as
pour_box_impulse_bed.vti and pour_box_bed.vti.
"""

import math

from common import arguments, progress_printer
from pour_box import ENGINES, OUT, YOUNGS, pour, print_side_by_side, print_summary

GLASS_YOUNGS = 6.3e10  # soda-lime glass [Pa], unsoftened


def compare(particles=1000, max_steps=4000, out=OUT / "pour_box_impulse", frame_every=250, engines=("impulse", "hertz"),
            progress_blocks=10):
    """Runs the pour with each engine for the same simulated time, `max_steps`
    and `frame_every` counted in impulse substeps; prints each summary and
    returns {engine: summary}."""
    summaries = {}
    for engine in engines:
        e = ENGINES[engine]
        ratio = round(ENGINES["impulse"].dt / e.dt)  # steps of this engine per impulse substep
        print(f"{e.label}: {particles} spheres, steps of {e.dt:g} s", flush=True)
        s = pour(particles, max_steps * ratio, out, frame_every * ratio, engine=engine,
                 progress=progress_printer(progress_blocks * e.block))
        print_summary("pour_box_impulse", s)
        summaries[engine] = s
    return summaries


def print_stiff_glass_estimate(summaries):
    """What step_hertz would take on unsoftened glass, where its stable step is
    shorter by sqrt(E) while the impulse engine's substep stays as it is."""
    if "hertz" not in summaries:
        return
    factor = math.sqrt(GLASS_YOUNGS / YOUNGS)
    print(f"On unsoftened glass (E = {GLASS_YOUNGS / 1e9:g} GPa) step_hertz needs a {factor:.0f} times shorter step: "
          f"about {factor * summaries['hertz']['wall_time']:.0f} s of wall time for this pour.")


def main():
    parser = arguments(__doc__, 1000, "--max-steps", 4000, 250, OUT / "pour_box_impulse",
                       steps_help="budget in impulse substeps of 2e-4 s; step_hertz gets the same simulated time")
    only = parser.add_mutually_exclusive_group()
    only.add_argument("--no-hertz", action="store_true", help="run the impulse engine only")
    only.add_argument("--hertz-only", action="store_true", help="run step_hertz only")
    args = parser.parse_args()
    engines = ("hertz",) if args.hertz_only else ("impulse",) if args.no_hertz else ("impulse", "hertz")
    summaries = compare(args.particles, args.max_steps, args.out, args.frame_every, engines)
    print()
    print_side_by_side(summaries)
    print_stiff_glass_estimate(summaries)
    print(f"files in {args.out}")


if __name__ == "__main__":
    main()
