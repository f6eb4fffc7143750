"""A short run of the random caller (tests/fuzz/random_caller.py): seeded
sequences of valid and hostile calls of the whole Python surface, each in its
own interpreter; none may hang, crash, raise an undocumented error or read
back NaN after finite input. The README's development section gives the long
run."""

import pathlib
import subprocess
import sys

import pytest

CALLER = pathlib.Path(__file__).parent / "fuzz" / "random_caller.py"


def test_short_random_run_finds_no_failure(tmp_path):
    result = subprocess.run(
        [sys.executable, str(CALLER), "--sequences", "250", "--calls", "20", "--seed", "1", "--jobs", "2",
         "--threads", "1", "--timeout", "60", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip().endswith("250 passed, 0 failed")


# Scenario checks the random caller draws now and then, each run here on the
# cases that once failed: (check, arguments).
SCENARIOS = [
    ("check_wall_moved_sleeper", (1,)), ("check_wall_moved_sleeper", (3,)), ("check_wall_moved_sleeper", (64,)),
    ("check_kicked_ball", (0.5,)),
    ("check_contact_memory", (2000, "one_way", 2)),
    ("check_periodic_wrap", (5.0,)), ("check_periodic_wrap", (100.0,)),
    ("check_zero_scale_grid", (True,)), ("check_zero_scale_grid", (False,)),
    ("check_grid_wall_memory", (6, False)), ("check_grid_wall_memory", (6, True)),
    *[("check_refused_wall_node", (kind,)) for kind in ["all_zero", "zero_rotation", "zero_scale", "negative_scale",
                                                        "nan_param", "inf_translation"]],
    *[("check_refused_setting", (call,)) for call in [
        "b.set_solver_iterations(-5, -5)", "b.set_material_params(1e30)", "b.set_pair_material(0, 0, 1e30, 0.0)",
        "b.set_domain((0.25, -1, 1e6))", "b.set_domain((-math.inf, -1, 0.1))",
        "b.add_sdf_wall(np.ones((2, 2, 2), np.float32), [0, 0, 0], [1, 1, 1], 1e30)"]],
    ("check_zero_scale_pair", ((1, 0), "step")), ("check_zero_scale_pair", ((0, 1), "step")),
    ("check_zero_scale_pair", ((1, 0), "relax")),
    ("check_fast_spin", (("hollow_cylinder", 0.32, 0.4, 0.12), 0.1)),
    ("check_fast_spin", (("hollow_cylinder", 0.5, 1.0, 0.05), 1.0)),
    ("check_periodic_fast_rings", (2.0, 1)),
    ("check_hop_sleep", (0.2, 2.0, 1)), ("check_hop_sleep", (0.1, 2.0, 4)), ("check_hop_sleep", (0.3, 2.0, 8)),
    ("check_side_wall_ball", (2.0, 1)), ("check_side_wall_ball", (50.0, 64)),
    ("check_moved_container", (-0.1, 2.0, 1)), ("check_moved_container", (-0.1, 2.0, 4)),
    ("check_moved_container", (0.15, 10.0, 2)),
    ("check_heavy_rod_landing", (1e4, 2)), ("check_heavy_rod_landing", (1e6, 2)),
    ("check_hertz_heavy_grain", (5, 2, 1e7, 3e-4)), ("check_hertz_heavy_grain", (2, 2, 1e6, 1e-3)),
]


@pytest.fixture(scope="module")
def scenario_checks():
    sys.path.insert(0, str(CALLER.parent))
    try:
        import random_caller
    finally:
        sys.path.pop(0)
    namespace = {}
    exec(random_caller.HEADER, namespace)
    return namespace


@pytest.mark.parametrize("name, args", SCENARIOS, ids=[f"{n}{a}" for n, a in SCENARIOS])
def test_scenario_check_holds(scenario_checks, name, args):
    assert scenario_checks[name](*args) is None
