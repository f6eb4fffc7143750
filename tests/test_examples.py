"""The example scripts, run small in their own interpreters: the files they
write parse with independent readers, and the grains in those files do what
the physics says (inside their container, at rest or tumbling)."""

import json
import math
import pathlib
import re
import textwrap

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
DENSITY, G = 2500.0, 9.81
DUMP_COLUMNS = "id type x y z radius vx vy vz qw qx qy qz".split()


def run(python_subprocess, code):
    """Runs `code` with the examples importable; returns its stdout."""
    prelude = f"import json, sys\nsys.path.insert(0, {str(EXAMPLES)!r})\n"
    result = python_subprocess(prelude + textwrap.dedent(code), env={"OMP_NUM_THREADS": "2"})
    assert result.returncode == 0, result.stderr
    return result.stdout


def summary_of(stdout):
    line = next(line for line in stdout.splitlines() if line.startswith("SUMMARY "))
    return json.loads(line[len("SUMMARY "):])


def read_dump(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "ITEM: TIMESTEP" and lines[2] == "ITEM: NUMBER OF ATOMS"
    assert lines[8].split()[2:] == DUMP_COLUMNS
    rows = np.loadtxt(lines[9:], ndmin=2)
    assert rows.shape == (int(lines[3]), len(DUMP_COLUMNS))
    return int(lines[1]), {name: rows[:, k] for k, name in enumerate(DUMP_COLUMNS)}


def read_vtp(path):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLPolyDataReader

    reader = vtkXMLPolyDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    data = reader.GetOutput()
    assert data.GetNumberOfPoints() > 0
    return vtk_to_numpy(data.GetPoints().GetData()), vtk_to_numpy(data.GetPointData().GetArray("Radius"))


def frames(out, name, summary):
    """Checks the frame files against each other; returns the first and last dump."""
    count = summary["frames"]
    for ext in ("vtp", "dump"):
        names = sorted(p.name for p in out.iterdir() if re.fullmatch(rf"{name}_\d+\.{ext}", p.name))
        assert names == [f"{name}_{k:04d}.{ext}" for k in range(count)]
    first_step, first = read_dump(out / f"{name}_0000.dump")
    last_step, last = read_dump(out / f"{name}_{count - 1:04d}.dump")
    assert (first_step, last_step) == (0, summary["steps"])
    points, radii = read_vtp(out / f"{name}_{count - 1:04d}.vtp")
    assert len(points) == len(last["x"]) == summary["particles"]
    np.testing.assert_allclose(points, np.stack([last["x"], last["y"], last["z"]], axis=1), atol=2e-6)
    np.testing.assert_allclose(radii, last["radius"], atol=1e-6)  # the dump keeps 6 decimals
    return first, last


def xyz(d):
    return np.stack([d["x"], d["y"], d["z"]], axis=1)


def sphere_energies(first, last):
    """Potential energy released between two frames, and the translational
    kinetic energy of the last, for solid spheres of the written radii."""
    mass = DENSITY * 4 / 3 * math.pi * last["radius"] ** 3
    released = float(np.sum(mass * G * (first["z"] - last["z"])))
    kinetic = 0.5 * float(np.sum(mass * (last["vx"] ** 2 + last["vy"] ** 2 + last["vz"] ** 2)))
    return released, kinetic


# The impulse engine's resting piles keep overlaps of a few per cent of the radius
# with 10 + 10 iterations (measured 0.01 to 0.055 here, mostly against the sampled wall).
@pytest.mark.parametrize("engine, max_steps, frame_every, name, give", [
    ("hertz", 20000, 5000, "pour_box", 0.05),
    ("impulse", 2000, 500, "pour_box_impulse", 0.1),
])
def test_pour_box_settles_inside_the_box(python_subprocess, tmp_path, engine, max_steps, frame_every, name, give):
    summary = summary_of(run(python_subprocess, f"""
        import pour_box
        s = pour_box.pour(200, {max_steps}, {str(tmp_path)!r}, frame_every={frame_every}, engine={engine!r})
        print("SUMMARY " + json.dumps(s))
    """))
    first, last = frames(tmp_path, name, summary)
    assert summary["frames"] >= 3 and summary["engine"] == engine

    p, r = xyz(last), last["radius"]
    r_mean = 0.0025
    assert 0.8 * r_mean <= r.min() < r.max() <= 1.2 * r_mean  # polydisperse
    box = np.array(summary["box"])
    print(f"deepest wall overlap {max((r[:, None] - p).max(), (p + r[:, None] - box).max()) / r_mean:.4f} "
          "of the mean radius")
    assert np.all(p - r[:, None] > -give * r_mean) and np.all(p + r[:, None] < box + give * r_mean)
    gaps = np.linalg.norm(p[:, None] - p[None], axis=2) - (r[:, None] + r[None])
    np.fill_diagonal(gaps, np.inf)
    print(f"deepest pair overlap {-gaps.min() / r_mean:.4f} of the mean radius")
    assert -gaps.min() < give * r_mean

    released, kinetic = sphere_energies(first, last)
    print(f"released {released:.3e} J, left as kinetic energy {kinetic:.3e} J")
    assert summary["settled"] and released > 0 and kinetic < 1e-3 * released

    # The settled bed's signed distance: negative inside the grains, over a grid spanning the bed.
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader

    reader = vtkXMLImageDataReader()
    reader.SetFileName(str(tmp_path / f"{name}_bed.vti"))
    reader.Update()
    sdf = vtk_to_numpy(reader.GetOutput().GetPointData().GetArray("sdf"))
    assert min(reader.GetOutput().GetDimensions()) > 4
    assert 0.2 < np.mean(sdf < 0) < 0.8


def test_shaped_grains_come_to_rest_turned(python_subprocess, tmp_path):
    summary = summary_of(run(python_subprocess, f"""
        import shaped_grains
        print("SUMMARY " + json.dumps(shaped_grains.settle_shapes(40, 12000, {str(tmp_path)!r}, frame_every=10**6)))
    """))
    first, last = frames(tmp_path, "shaped_grains", summary)
    assert 0 < summary["rods"] < 40

    # Centres at least a rod's radius (0.6 units) from the walls, less the give of
    # its surface points, which are about 0.4 units apart.
    p, unit = xyz(last), 0.0025
    print(f"closest centre to a wall {min(p.min(), (np.array(summary['box']) - p).min()) / unit:.3f} units")
    assert np.all(p > 0.5 * unit) and np.all(p < np.array(summary["box"]) - 0.5 * unit)
    q = np.stack([last["qw"], last["qx"], last["qy"], last["qz"]], axis=1)
    np.testing.assert_allclose(np.linalg.norm(q, axis=1), 1.0, atol=1e-5)
    moved = np.abs(q - np.stack([first["qw"], first["qx"], first["qy"], first["qz"]], axis=1)).max(axis=1)
    assert np.mean(moved > 0.01) > 0.5  # most grains turned on the way down

    drop = first["z"] - last["z"]
    speed2 = last["vx"] ** 2 + last["vy"] ** 2 + last["vz"] ** 2
    print(f"mean drop {drop.mean():.4f} m, final rms speed {math.sqrt(speed2.mean()):.2e} m/s")
    assert drop.mean() > 2 * unit
    assert 0.5 * speed2.mean() < 1e-3 * G * drop.mean()  # kinetic energy per mass vs potential released
    assert summary["max_overlap_over_half_edge"] < 0.05


def test_rotating_drum_drags_the_bed_up_the_rising_side(python_subprocess, tmp_path):
    summary = summary_of(run(python_subprocess, f"""
        import rotating_drum as d
        s = d.tumble(200, 10000, 4.0, {str(tmp_path)!r}, frame_every=10**6)
        s.update(radius=d.DRUM_RADIUS)
        print("SUMMARY " + json.dumps(s))
    """))
    at_rest, last = frames(tmp_path, "rotating_drum", summary)
    R, L, omega = summary["radius"], summary["drum_length"], 4.0

    for frame in (at_rest, last):
        p, r = xyz(frame), frame["radius"]
        assert np.all(np.hypot(p[:, 0], p[:, 2]) + r < R * 1.01)
        assert np.all(np.abs(p[:, 1]) + r < L / 2 * 1.01)

    def tilt(frame):  # angle of the centre of mass from the bottom, positive on the -x side
        return math.degrees(math.atan2(-frame["x"].mean(), -frame["z"].mean()))

    # The barrel turns about +y, its bottom moving towards -x: the bed climbs the -x side.
    p, v = xyz(last), np.stack([last["vx"], last["vy"], last["vz"]], axis=1)
    rho = np.hypot(p[:, 0], p[:, 2])
    along = np.stack([p[:, 2], 0 * rho, -p[:, 0]], axis=1) / rho[:, None]
    on_barrel = (rho + last["radius"] > R - 0.001) & (p[:, 2] < 0)
    drag = np.mean(np.sum(v * along, axis=1)[on_barrel]) / (omega * R)
    print(f"tilt at rest {tilt(at_rest):.1f} deg, turning {tilt(last):.1f} deg; "
          f"barrel grains at {drag:.2f} of the wall speed")
    assert abs(tilt(at_rest)) < 3
    assert tilt(last) > 15
    assert on_barrel.sum() > 10 and drag > 0.3


def test_demo_runs_both_engines_and_reports_their_files(python_subprocess, tmp_path):
    out = tmp_path / "demo out"
    stdout = run(python_subprocess, f"""
        import demo
        demo.PARTICLES = 150
        sys.argv = ["demo.py", {str(out)!r}]
        demo.main()
    """)
    summaries = json.loads((out / "summary.json").read_text())
    assert list(summaries) == ["impulse", "hertz"]
    beds = []
    for engine, name in (("impulse", "pour_box_impulse"), ("hertz", "pour_box")):
        s = summaries[engine]
        assert s["engine"] == engine and s["particles"] == 150 and s["settled"]
        beds.append(frames(out, name, s)[1])
        assert (out / f"{name}_bed.vti").exists()
        assert f"{name}_0000.vtp .. {name}_{s['frames'] - 1:04d}.vtp" in stdout
    # The same bed: the two engines pack it to nearly the same mean grain height. The
    # reported height is the top of the highest grain, which one grain perched on the
    # surface or sunk into a pocket moves by up to a diameter.
    heights = [summaries[e]["bed_height"] for e in summaries]
    centres = [float(np.mean(bed["z"])) for bed in beds]
    diameter = 2 * max(float(np.max(bed["radius"])) for bed in beds)
    print(f"bed heights {heights}, mean grain heights {centres}")
    assert abs(centres[0] - centres[1]) < 0.05 * max(centres)
    assert abs(heights[0] - heights[1]) < diameter
    assert f"Files in {out.resolve()}" in stdout
    for words in ("impulse (step)", "Hertz (step_hertz)", "bed height", "max overlap", "kinetic energy",
                  "wall time", "particle-steps/s", "ParaView", "LAMMPS dump"):
        assert words in stdout


@pytest.mark.parametrize("script, args", [
    ("pour_box.py", ["--particles", "60", "--max-steps", "1000"]),
    ("pour_box_impulse.py", ["--particles", "60", "--max-steps", "100"]),
    ("shaped_grains.py", ["--particles", "12", "--max-steps", "500"]),
    ("rotating_drum.py", ["--particles", "60", "--steps", "500", "--omega", "3"]),
])
def test_command_lines(python_subprocess, tmp_path, script, args):
    stdout = run(python_subprocess, f"""
        import runpy
        sys.argv = [{script!r}, *{args!r}, "--out", {str(tmp_path)!r}]
        runpy.run_path({str(EXAMPLES / script)!r}, run_name="__main__")
    """)
    name = script.removesuffix(".py")
    assert f"{name}: {args[1]} particles" in stdout and "particle-steps/s" in stdout
    assert (tmp_path / f"{name}_0001.dump").exists()
