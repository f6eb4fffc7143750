"""The "multilevel" stabilisation of the impulse engine: resting columns and
piles stay upright with valid level colourings."""

import numpy as np
import pytest

from test_impulse_engine import box_planes, column, spheres


def settled_column(mode, n=20, r=0.01, steps=300):
    sim = spheres(column(n, r), radius=r, friction=0.3, dt=1e-3)
    sim.add_plane((0, 0, 0), (0, 0, 1))
    sim.set_sleeping(False)
    sim.set_stabilization(mode)
    sim.step(steps)
    return sim


def test_resting_column_stays_at_rest():
    r = 0.01
    runs = {mode: settled_column(mode, r=r) for mode in ("onesided", "multilevel")}
    ml = runs["multilevel"]
    pos = ml.get_positions()
    print({m: (s.max_overlap, s.diagnostics.multilevel_coloring_conflicts()) for m, s in runs.items()})
    assert ml.stabilization == "multilevel"
    assert ml.diagnostics.multilevel_coloring_conflicts() == 0
    assert float(np.abs(pos[:, :2]).max()) < 0.01 * r
    assert ml.max_overlap <= runs["onesided"].max_overlap * 1.05 + 1e-7


def test_pile_stays_at_rest_with_valid_level_colourings():
    rng = np.random.default_rng(4)
    r = 0.005
    side, layers = 9, 8
    spacing = 2.4 * r
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), np.arange(layers), indexing="ij"), -1).reshape(-1, 3)
    pos = (grid * spacing + spacing).astype(np.float32)
    pos[:, :2] += rng.uniform(-0.1, 0.1, (len(pos), 2)).astype(np.float32) * r
    sim = spheres(pos, radius=r, friction=0.4, dt=1e-3)
    sim.set_sleeping(False)
    sim.set_stabilization("multilevel")
    hi = (side + 1) * spacing
    box_planes(sim, (0, 0, 0), (hi, hi, 1.0))
    sim.step(200)
    conflicts = []
    for _ in range(4):
        sim.step(20)
        conflicts.append(sim.diagnostics.multilevel_coloring_conflicts())
    v = sim.get_velocities()
    print(conflicts, sim.compute_overlaps() / r, float(np.abs(v).max()))
    assert conflicts == [0] * 4
    assert sim.compute_overlaps() < 0.05 * r
    assert np.isfinite(sim.get_positions()).all()
