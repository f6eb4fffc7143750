"""The "multilevel" stabilisation of the impulse engine: resting columns and
piles stay upright with valid level colourings and overlaps no larger than the
one-sided mode leaves, and the split-aggregation statistic."""

import numpy as np
import pytest

from test_impulse_engine import box_planes, column, fibonacci_sphere, spheres


def sampled(sim, samples, every):
    """Steps `samples` x `every` substeps; per sample the largest overlap, the
    level-colouring conflicts and the mean speed."""
    out = []
    for _ in range(samples):
        sim.step(every)
        speed = float(np.linalg.norm(sim.get_velocities(), axis=1).mean())
        out.append((sim.max_overlap, sim.diagnostics.multilevel_coloring_conflicts(), speed))
    return out


def test_resting_column_stays_upright_and_no_deeper_than_onesided():
    # The overlaps of this column are set by the position stage, which every
    # mode shares: one-sided, multilevel and no stabilisation end within 3% of
    # each other. Sampling the last 100 substeps keeps a single unlucky substep
    # from deciding; 5% allows for that spread, not for a worse solve.
    r = 0.01
    runs = {}
    for mode in ("onesided", "multilevel"):
        sim = spheres(column(20, r), radius=r, friction=0.3, dt=1e-3)
        sim.add_plane((0, 0, 0), (0, 0, 1))
        sim.set_sleeping(False)
        sim.set_stabilization(mode)
        sim.step(200)
        runs[mode] = (sim, sampled(sim, 10, 10))
    ml, samples = runs["multilevel"]
    deepest = {mode: max(s[0] for s in run[1]) for mode, run in runs.items()}
    print({mode: depth / r for mode, depth in deepest.items()})
    assert ml.stabilization == "multilevel"
    assert [s[1] for s in samples] == [0] * 10
    pos = ml.get_positions()
    assert float(np.abs(pos[:, :2]).max()) < 0.01 * r
    assert (np.diff(np.sort(pos[:, 2])) > r).all(), "the column keeps its order"
    assert deepest["multilevel"] <= 1.05 * deepest["onesided"]


def test_pile_of_two_thousand_settles_no_deeper_than_onesided():
    # 2028 spheres dropped from a jittered lattice into a box, 250 substeps,
    # the last 50 sampled. A settling pile is chaotic, so the window mean of
    # the deepest overlap is compared with 25% allowance; once both modes hold
    # the pile (overlaps of a few 1e-4 r) what is left is noise, so 0.1% of r
    # stands in for the reference below it. The pile is still coming to rest
    # here (mean speeds of 1 to 3 cm/s, the multilevel mode's the higher).
    rng = np.random.default_rng(4)
    r = 0.005
    side, layers = 13, 12
    spacing = 2.4 * r
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), np.arange(layers), indexing="ij"), -1).reshape(-1, 3)
    pos = (grid * spacing + spacing).astype(np.float32)
    pos[:, :2] += rng.uniform(-0.1, 0.1, (len(pos), 2)).astype(np.float32) * r
    hi = (side + 1) * spacing
    runs = {}
    for mode in ("onesided", "multilevel"):
        sim = spheres(pos, radius=r, friction=0.4, dt=1e-3)
        sim.set_sleeping(False)
        sim.set_stabilization(mode)
        box_planes(sim, (0, 0, 0), (hi, hi, 1.0))
        sim.step(200)
        runs[mode] = (sim, sampled(sim, 5, 10))
    means = {}
    for mode, (_, samples) in runs.items():
        means[mode] = np.mean([s[0] for s in samples]), np.mean([s[2] for s in samples])
        print(mode, [(round(o / r, 4), c, round(v, 4)) for o, c, v in samples], means[mode])
    ml, samples = runs["multilevel"]
    assert [s[1] for s in samples] == [0] * 5
    assert means["multilevel"][0] <= max(1.25 * means["onesided"][0], 1e-3 * r)
    assert means["multilevel"][1] < 0.05
    assert ml.compute_overlaps() < 0.05 * r
    final = ml.get_positions()
    assert np.isfinite(final).all()
    assert (final[:, 2] > 0.9 * r).all() and (final[:, :2] > 0.9 * r).all() and (final[:, :2] < hi - 0.9 * r).all()


def hub_scene(landing):
    """A sphere of radius 10 r touching 70 unit spheres (degree 70: its
    velocity constraints are split over copies). Free: the issue's floating
    cluster, all falling together. Landing: the hub on a floor carrying the 70
    on its upper part, each with a second sphere on top, all landing at 4 cm/s
    with 2 velocity iterations, which leave a residual the stabilisation takes
    up."""
    r = 0.01
    if not landing:
        pos = np.vstack([[0, 0, 0], fibonacci_sphere(70) * (11 * r - 1e-4)]).astype(np.float32)
        sim = spheres(pos, radius=r, scales=np.r_[10.0, np.ones(70)], dt=1e-3)
    else:
        cap = fibonacci_sphere(200)
        cap = cap[cap[:, 2] > 0.2][:70]
        hub = np.array([[0, 0, 10 * r]])
        pos = np.vstack([hub, hub + cap * (11 * r - 1e-5), hub + cap * (13 * r - 2e-5)]).astype(np.float32)
        sim = spheres(pos, radius=r, scales=np.r_[10.0, np.ones(140)], friction=0.5, dt=1e-3, iterations=(10, 2))
        sim.add_plane((0, 0, 0), (0, 0, 1))
        sim.set_velocities(np.tile(np.float32([0, 0, -0.04]), (len(pos), 1)))
    sim.set_sleeping(False)
    sim.set_stabilization("multilevel")
    return sim


@pytest.mark.parametrize("landing, aggregated", [(False, 0), (True, 1)])
@pytest.mark.parametrize("restart", ["step", "relax"])
def test_split_hub_counts_when_paired_by_the_hierarchy(landing, aggregated, restart):
    # Only a substep whose velocity loop leaves an approach above 2 dt |g|
    # builds a hierarchy. The free cluster never does: nothing rests on
    # anything, so nothing is counted. The landing hub does, and the first
    # level pairs it (the only split body) with a neighbour. The next step or
    # relax call starts the count from 0, even when it runs no substep.
    sim = hub_scene(landing)
    sim.step(3)
    stats = sim.diagnostics.split_stats()
    print(stats)
    assert stats["ml_hub_aggregated"] == aggregated
    assert sim.diagnostics.multilevel_coloring_conflicts() == 0
    getattr(sim, restart)(0)
    assert sim.diagnostics.split_stats()["ml_hub_aggregated"] == 0
