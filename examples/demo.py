"""gralon demo: builds a simulation, reports its state and tears the runtime down.

Run it with ./dev demo. Output files go to examples/out/ (or the folder given as
the first argument).
"""

import json
import pathlib
import sys
import time

import gralon.dem as dem


def main() -> None:
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "out")
    out.mkdir(parents=True, exist_ok=True)

    capacity = 100_000
    t0 = time.perf_counter()
    sim = dem.Simulation(capacity)
    alloc_s = time.perf_counter() - t0

    summary = {
        "execution_space": dem.execution_space,
        "capacity": sim.capacity,
        "num_shapes": sim.num_shapes,
        "allocation_seconds": round(alloc_s, 4),
    }
    (out / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")

    print(f"gralon.dem on {dem.execution_space}")
    print(f"  simulation of capacity {sim.capacity:,} with {sim.num_shapes} shape(s), allocated in {alloc_s:.3f} s")
    print(f"  summary written to {out / 'summary.json'}")

    dem.finalize()
    print(f"  runtime finalized; the released simulation reports capacity {sim.capacity}")


if __name__ == "__main__":
    main()
