"""gralon demo: pours 1000 spheres into a box with both engines.

Run it with ./dev demo [OUTDIR]. It runs the pouring example (pour_box.py)
on the same bed twice: with the impulse engine (step: substeps of 2e-4 s,
10 position and 10 velocity iterations, island sleeping) and with the
explicit Hertz-Mindlin engine (step_hertz: steps of 2e-5 s), each until the
grains settle. It prints their progress and a summary side by side, and
writes each engine's frames and settled bed's signed distance to OUTDIR
(default examples/out/).
"""

import json
import pathlib
import sys

import gralon.dem as dem
from pour_box import ENGINES, print_side_by_side
from pour_box_impulse import compare, print_stiff_glass_estimate

PARTICLES = 1000


def main() -> None:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "out")
    print(f"gralon demo on {dem.execution_space}: pouring {PARTICLES} spheres into a box until they settle, "
          "once with each engine")

    summaries = compare(PARTICLES, out=out)
    (out / "summary.json").write_text(json.dumps(summaries, indent=2) + "\n")

    print()
    print_side_by_side(summaries)
    print_stiff_glass_estimate(summaries)
    print(f"\nFiles in {out.resolve()}:")
    for engine, s in summaries.items():
        name, last = ENGINES[engine].name, s["frames"] - 1
        print(f"  {ENGINES[engine].label}:")
        print(f"    {name}_0000.vtp .. {name}_{last:04d}.vtp  particles (ParaView: open the group, apply "
              "Filters > Glyph with Glyph Type Sphere, Scale Array Radius, Scale Factor 2)")
        print(f"    {name}_0000.dump .. {name}_{last:04d}.dump  the same frames as LAMMPS dumps "
              "(OVITO or any LAMMPS dump reader)")
        print(f"    {name}_bed.vti  signed distance to the settled bed (ParaView: Contour at 0 shows the grain "
              "surfaces)")
    print("  summary.json  the figures above, per engine")


if __name__ == "__main__":
    main()
