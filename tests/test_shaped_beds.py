"""Beds of 300 cubes or rings poured by `step`: under the default island sleeping, once they have landed they
stay at rest; without it they come to rest by themselves. The scene is the one of
bench/shaped_beds.py (a closed box of six planes, density 2500, restitution 0.5, friction 0.5, dt 1e-3,
set_solver_iterations(10, 10))."""

import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import shaped_beds  # noqa: E402


# A sleeper is held where it is, and its contacts with other sleepers and the boundaries are out of the
# solve; an awake neighbour's rows alone act on it. Were it heavy there but as easy to turn as ever, those
# rows would spin it about its centre: it would turn into the sleepers beside it, and grains resting on it
# would be kicked to hundreds of rad/s and blow the bed up. Were it movable at all, it would give way under a
# grain resting on it, nothing holding it back, and the two would creep on together until the grain slipped
# off an edge and stirred the bed again, late in the run.
@pytest.mark.parametrize("kind, seed", [(kind, seed) for kind in ("cube", "ring") for seed in (1, 2, 3)])
def test_settled_bed_stays_settled_under_sleeping(kind, seed):
    # From 0.5 s on (the landing is over by about 0.35-0.55 s) the kinetic energy never exceeds 3 % of the
    # pour's peak, and after 1.5 s it is below 1e-5 of it.
    summary = shaped_beds.run(kind, seed, sleeping=True, sim_time=1.5)
    assert summary["late"] <= 0.03
    assert summary["final"] <= 1e-5
    assert summary["outside"] == 0


# A face holds its grain through the turn its rows build up: its centre of pressure off the mean point and
# its twist (a patch of a pair that is not flat: its couple). Started from nothing in every substep, that hold
# had to be rebuilt by the sweeps each time, ten sweeps fell short, and the grains crept and toppled without
# end. Carried from substep to substep, it lowered the creep tenfold, but the far points of edges, tilted faces
# and rims still crossed the touch gap every few substeps (a rim point listed twice in its grain's outline
# crossed it twice over), and each time the carried hold no longer fitted the patch.
# Two beds known to rest, not the seeds above: without sleeping, about a third of the beds stir again late on
# (a grain wedged in a pocket slips, or rings roll on their outer wall over the top of the bed: there is no
# rolling resistance), and which seeds do is chaotic: any change to the solve's rounding reshuffles them. What
# this checks is that a bed that has come to rest stays at rest; the beds of every seed are covered under
# sleeping above.
# A bed's pour is chaotic and the order of a parallel run's floating-point sums depends on the thread count, so
# the same seed rests on one thread and creeps on four: the bed runs in its own interpreter on one thread, where
# every run takes the same path.
@pytest.mark.parametrize("kind, seed", [("cube", 4), ("ring", 17)])
def test_bed_comes_to_rest_without_sleeping(kind, seed, python_subprocess):
    code = f"""
        import json, sys
        sys.path.insert(0, {str(pathlib.Path(shaped_beds.__file__).parent)!r})
        import shaped_beds
        print(json.dumps(shaped_beds.run({kind!r}, {seed}, sleeping=False, sim_time=1.5)))
    """
    result = python_subprocess(code, env={"OMP_NUM_THREADS": "1", "KOKKOS_NUM_THREADS": None}, timeout=900)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout.splitlines()[-1])
    assert summary["final"] <= 1e-5
    assert summary["outside"] == 0
    # At rest the rows' changes fall below the resting tolerance within a sweep or two, and the velocity
    # iterations stop there. A friction step that turned the grain without sliding it once measured its
    # change as a division by its zero slip, which kept every resting substep at the full ten sweeps.
    assert summary["sweeps"] < 10
