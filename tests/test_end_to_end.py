"""One small scene through the whole Python surface, as a script would drive it:
spheres, cubes and composed rods in a box that is a sampled grid wall, with an
analytic pipe lying on its floor; relax pulls the packed start apart, then the
impulse engine (step) and the Hertz engine (step_hertz) take turns, a plane
closes the box, and every writer's file is read back by an independent reader."""

import math
import pathlib
import sys

import numpy as np
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkIOXML import vtkXMLImageDataReader, vtkXMLPolyDataReader

import gralon.dem as dem
from test_output_files import DUMP_COLUMNS, fixed, parse_dump, point_array, read_vtk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from common import encode, kinetic_energy, node  # noqa: E402
from shaped_grains import rod_shape  # noqa: E402

UNIT = 0.0025                # grain length unit [m]
DENSITY, G = 2500.0, 9.81
CUBE_HALF = 0.7              # cube half-edge [units]
BOX = np.array([14.0, 14.0, 24.0]) * UNIT
PIPE_RADIUS, PIPE_WALL = 3.0 * UNIT, 0.6 * UNIT
HOLLOW_CYLINDER = 2


def box_wall(sim):
    """The box as a grid wall: distance to the nearest face, positive inside."""
    h = 0.5 * UNIT
    axes = [np.arange(-2 * h, s + 2.5 * h, h) for s in BOX]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    distance = np.minimum.reduce([x, BOX[0] - x, y, BOX[1] - y, z, BOX[2] - z])
    return sim.add_sdf_wall(distance.astype(np.float32), (-2 * h,) * 3, (h,) * 3, 0.3, 0.5)


def scene(n=216, seed=5):
    """A 6 x 6 x 6 lattice of spheres, cubes and rods packed so tightly that
    neighbours overlap, over a pipe (axis y) lying on the floor of the box."""
    rng = np.random.default_rng(seed)
    sim = dem.Simulation(n)
    sim.initialize_shape("sphere", 1.0)
    cube = sim.add_shape("box", CUBE_HALF)
    tree, shell, rod_inv_inertia, rod_volume = rod_shape()
    rod = sim.add_scene_shape(*tree, shell, tuple(rod_inv_inertia), 1.4)

    side = round(n ** (1 / 3))
    pitch = 1.9 * UNIT  # below a sphere's diameter: the start overlaps
    i, j, k = np.unravel_index(np.arange(n), (side, side, side), order="F")
    pos = np.stack([i, j, k], axis=1) * pitch + [BOX[0] / 2 - 2.5 * pitch, BOX[1] / 2 - 2.5 * pitch, 10 * UNIT]
    ids = rng.permutation(np.arange(n) % 3).astype(np.int32)  # 0 sphere, 1 cube, 2 rod
    sim.set_positions(pos.astype(np.float32))
    sim.set_shape_ids(ids)
    sim.set_global_scale(UNIT)
    sim.set_quaternions(_random_quaternions(rng, n))

    volume = np.choose(ids, [4 / 3 * math.pi, (2 * CUBE_HALF) ** 3, rod_volume]) * UNIT**3
    mass = DENSITY * volume
    sim.set_inv_mass((1 / mass).astype(np.float32))
    # set_shape_ids gave each particle its shape's unit-mass, unit-size inverse inertia
    sim.set_inv_inertia((sim.get_inv_inertia() / (mass * UNIT**2)[:, None]).astype(np.float32))
    sim.set_hertz_material(0, 2e7, 0.3)
    sim.set_material_params(0.3, 0.0, 0.5)
    sim.set_gravity((0.0, 0.0, -G))

    container = box_wall(sim)
    pipe = [node(HOLLOW_CYLINDER, [PIPE_RADIUS, BOX[1], PIPE_WALL], at=(BOX[0] / 2, BOX[1] / 2, PIPE_RADIUS))]
    obstacle = sim.add_analytic_wall(*encode(pipe), 0, False, 0.3, 0.5)
    assert sim.num_shapes == 3 and (cube, rod) == (1, 2)
    return sim, ids, container, obstacle


def _random_quaternions(rng, n):
    q = rng.normal(size=(n, 4))
    return (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)


def test_a_scene_through_both_engines_to_every_writer(tmp_path):
    sim, ids, container, obstacle = scene()
    n = len(ids)
    start = sim.get_positions()

    packed = sim.compute_overlaps()
    sim.relax(30)  # needs no time step
    relaxed = sim.compute_overlaps()
    print(f"overlap packed {packed / UNIT:.3f}, relaxed {relaxed / UNIT:.3f} units")
    assert relaxed < 0.2 * packed

    sim.set_solver_iterations(10, 10)
    sim.set_sleeping(True)
    for dt, advance, steps in ((2e-4, sim.step, 150), (2e-5, sim.step_hertz, 1500),
                               (2e-4, sim.step, 150), (2e-5, sim.step_hertz, 1500)):
        sim.set_dt(dt)
        advance(steps)
        assert np.isfinite(sim.get_positions()).all() and np.isfinite(sim.get_velocities()).all()
    sim.add_plane((0.0, 0.0, float(BOX[2])), (0.0, 0.0, -1.0))  # a lid: the impulse engine alone takes planes
    sim.set_dt(2e-4)
    sim.step(50)

    # 0.13 s after the release: the grains fell, stay in the box and out of the pipe wall
    p, v = sim.get_positions(), sim.get_velocities()
    q = sim.get_quaternions()
    assert np.isfinite(p).all() and np.isfinite(v).all() and np.isfinite(q).all()
    np.testing.assert_allclose(np.linalg.norm(q, axis=1), 1.0, atol=1e-5)
    to_box = sim.diagnostics.wall_sdf_at(container, p)
    to_pipe = sim.diagnostics.wall_sdf_at(obstacle, p)
    drop = float(np.mean(start[:, 2] - p[:, 2]))
    overlap = sim.compute_overlaps()
    print(f"mean drop {drop / UNIT:.2f} units, closest centre to the box {to_box.min() / UNIT:.3f}, to the pipe "
          f"{to_pipe.min() / UNIT:.3f} units, max overlap {overlap / UNIT:.3f} units, "
          f"kinetic energy {kinetic_energy(sim):.3e} J, asleep {sim.num_asleep}")
    assert drop > 2 * UNIT
    assert to_box.min() > 0.4 * UNIT and to_pipe.min() > 0.4 * UNIT
    assert overlap < 0.3 * UNIT

    # VTK PolyData: one point per grain, at its position, with its velocity
    vtp = tmp_path / "scene.vtp"
    sim.write_vtp(str(vtp))
    polydata = read_vtk(vtkXMLPolyDataReader, vtp)
    assert polydata.GetNumberOfPoints() == n
    np.testing.assert_allclose(vtk_to_numpy(polydata.GetPoints().GetData()), p, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(point_array(polydata, "Velocity", 3), v, rtol=1e-5, atol=1e-7)
    radii = point_array(polydata, "Radius", 1)
    assert (radii > 0).all()

    # LAMMPS dump of the simulation: ids from 1, positions, radii and orientations w first
    sim.export_lammps(str(tmp_path / "scene.dump"), 3350)
    dump = parse_dump(tmp_path / "scene.dump")
    assert dump["step"] == 3350 and dump["count"] == n and dump["columns"] == DUMP_COLUMNS
    rows = np.array(dump["rows"], dtype=float)
    np.testing.assert_array_equal(rows[:, 0], np.arange(1, n + 1))
    np.testing.assert_allclose(rows[:, 2:5], p, atol=1e-6)
    np.testing.assert_allclose(rows[:, 5], radii, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(rows[:, 9:13], q[:, [3, 0, 1, 2]], atol=1e-6)

    # the module's dump writer with the box as its corners
    path = tmp_path / "arrays.dump"
    dem.export_lammps(str(path), 7, p, v, q, radii, box_min=(0.0, 0.0, 0.0), box_max=tuple(BOX), periodic=False)
    arrays = parse_dump(path)
    assert arrays["flags"] == ["ff", "ff", "ff"] and arrays["count"] == n
    assert arrays["bounds"][2] == ["0", "%g" % np.float32(BOX[2])]
    assert arrays["rows"][0][2:5] == [fixed(x) for x in p[0]]

    # VTK ImageData of the packed bed: the grid get_sdf_grid returns, negative at the grain centres
    sim.set_domain((0.0, 0.0, 0.0), tuple(BOX))
    resolution = (14, 14, 24)
    vti = tmp_path / "bed.vti"
    sim.export_sdf(str(vti), resolution)
    image = read_vtk(vtkXMLImageDataReader, vti)
    assert tuple(image.GetDimensions()) == resolution
    samples = sim.get_sdf_grid(resolution)
    np.testing.assert_allclose(point_array(image, "sdf", 1), samples.reshape(-1, order="F"), rtol=1e-5, atol=1e-6)
    cells = np.minimum((p / (BOX / resolution)).astype(int), np.array(resolution) - 1)
    centre_cells = samples[cells[:, 0], cells[:, 1], cells[:, 2]]
    print(f"bed sdf at the grains' cells: max {centre_cells.max() / UNIT:.3f} units; filled share "
          f"{np.mean(samples < 0):.3f}")
    # a cell centre lies within 0.87 units of its grain's centre, and every grain's
    # inscribed sphere has a radius of at least 0.6 units (the rod's)
    assert (centre_cells < 0.3 * UNIT).all()
    assert 0.0 < np.mean(samples < 0) < 0.5
