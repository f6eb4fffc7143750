"""gralon demo: pours 5000 spheres into a box and lets them settle.

Run it with ./dev demo [OUTDIR]. It runs the pouring example (pour_box.py)
with the explicit Hertz-Mindlin engine, prints its progress, and writes its
frames and the settled bed's signed distance to OUTDIR (default examples/out/).
"""

import json
import pathlib
import sys

import gralon.dem as dem
from common import BLOCK, progress_printer
from pour_box import pour, print_summary

PARTICLES = 5000


def main() -> None:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "out")
    print(f"gralon demo on {dem.execution_space}: pouring {PARTICLES} spheres into a box until they settle")

    summary = pour(PARTICLES, out=out, progress=progress_printer(5 * BLOCK))
    (out / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")

    print()
    print_summary("demo", summary)
    print(f"  settled: {summary['settled']}, bed height {summary['bed_height'] * 1e3:.1f} mm, "
          f"all grains inside the box: {summary['inside_box']}")
    print(f"\nFiles in {out.resolve()}:")
    print(f"  pour_box_0000.vtp .. pour_box_{summary['frames'] - 1:04d}.vtp  particles (ParaView: open the group, "
          "apply Filters > Glyph with Glyph Type Sphere, Scale Array Radius, Scale Factor 2)")
    print(f"  pour_box_0000.dump .. pour_box_{summary['frames'] - 1:04d}.dump  the same frames as LAMMPS dumps "
          "(OVITO or any LAMMPS dump reader)")
    print("  pour_box_bed.vti  signed distance to the settled bed (ParaView: Contour at 0 shows the grain surfaces)")
    print("  summary.json  the figures above")


if __name__ == "__main__":
    main()
