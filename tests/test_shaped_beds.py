"""Beds of 300 cubes or rings poured by `step` under the default island sleeping: once they have landed they
stay at rest. The scene is the one of bench/shaped_beds.py (a closed box of six planes, density 2500,
restitution 0.5, friction 0.5, dt 1e-3, set_solver_iterations(10, 10))."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import shaped_beds  # noqa: E402


# A sleeper is held where it is, and its contacts with other sleepers and the boundaries are out of the
# velocity solve; an awake neighbour's rows alone act on it. Were it a hundred times heavier there but as easy
# to turn as ever, those rows would spin it about its centre: it would turn into the sleepers beside it, and
# grains resting on it would be kicked to hundreds of rad/s and blow the bed up.
@pytest.mark.parametrize("kind, seed", [(kind, seed) for kind in ("cube", "ring") for seed in (1, 2, 3)])
def test_settled_bed_stays_settled_under_sleeping(kind, seed):
    # From 0.5 s on (the landing is over by about 0.35-0.55 s) the kinetic energy never exceeds 3 % of the
    # pour's peak, and after 1.5 s it is below 1e-5 of it.
    summary = shaped_beds.run(kind, seed, sleeping=True, sim_time=1.5)
    assert summary["late"] <= 0.03
    assert summary["final"] <= 1e-5
    assert summary["outside"] == 0
