"""File writers: VTK PolyData / ImageData and LAMMPS dumps.

Files are read back by independent readers: VTK's own XML readers, and a small
LAMMPS dump parser written here. Numbers are checked against Python's printf-style
formatting of the float32 values ("%g" in VTK files and box bounds, "%.6f" in dump
rows)."""

import math
import os

import numpy as np
import pytest
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkIOXML import vtkXMLImageDataReader, vtkXMLPolyDataReader

import gralon.dem as dem

DUMP_COLUMNS = ["id", "type", "x", "y", "z", "radius", "vx", "vy", "vz", "qw", "qx", "qy", "qz"]


def f32(values):
    return np.asarray(values, dtype=np.float32)


def empty():
    return np.zeros(0, np.float32)


def g(value):
    return "%g" % float(np.float32(value))


def fixed(value):
    return "%.6f" % float(np.float32(value))


# ---------------------------------------------------------------- readers

def read_vtk(reader_class, path):
    errors = []
    reader = reader_class()
    reader.AddObserver("ErrorEvent", lambda *_: errors.append(path))
    reader.SetFileName(str(path))
    reader.Update()
    assert not errors, f"VTK could not read {path}"
    return reader.GetOutput()


def point_array(data, name, components):
    array = data.GetPointData().GetArray(name)
    assert array is not None, f"no point array {name}"
    assert array.GetNumberOfComponents() == components
    values = vtk_to_numpy(array)
    return values.reshape(-1, components) if components > 1 else values


def parse_dump(path):
    """One timestep of a LAMMPS text dump, split into its ITEM sections."""
    text = open(path).read()
    assert text.endswith("\n") and "\r" not in text
    sections = []
    for line in text[:-1].split("\n"):
        if line.startswith("ITEM: "):
            sections.append((line[len("ITEM: "):], []))
        else:
            sections[-1][1].append(line)
    (step_header, [step]), (count_header, [count]), (box_header, box_lines), (atoms_header, rows) = sections
    assert (step_header, count_header) == ("TIMESTEP", "NUMBER OF ATOMS")
    assert box_header.startswith("BOX BOUNDS ") and atoms_header.startswith("ATOMS ")
    flags = box_header[len("BOX BOUNDS "):].split(" ")
    assert len(box_lines) == 3
    bounds = [line.split(" ") for line in box_lines]
    assert all(len(b) == 2 for b in bounds)
    columns = atoms_header.split(" ")[1:]
    table = [row.split(" ") for row in rows]
    assert int(count) == len(table)
    assert all(len(row) == len(columns) for row in table)
    return {"step": int(step), "count": int(count), "flags": flags, "bounds": bounds, "columns": columns,
            "rows": table}


def dump_file(tmp_path, pos, vel=None, quats=None, radii=None, name="out.dump", step=0, **kwargs):
    path = tmp_path / name
    dem.export_lammps(str(path), step, f32(pos), empty() if vel is None else f32(vel),
                      empty() if quats is None else f32(quats), empty() if radii is None else f32(radii), **kwargs)
    return parse_dump(path)


def padded_box(lo, hi):
    """Per-axis (lo, hi) padded by 5 % of the extent, in float32 like the writer."""
    lo, hi = f32(lo), f32(hi)
    pad = np.float32(0.05) * (hi - lo)
    return [[g(a), g(b)] for a, b in zip(lo - pad, hi + pad)]


# ---------------------------------------------------------------- LAMMPS dump: module function

def test_dump_of_one_particle(tmp_path, capfd):
    """One particle at (1, 2, 3) of radius 0.5: bounds 0.5..1.5 etc. padded by 0.05."""
    path = tmp_path / "one.dump"
    dem.export_lammps(str(path), 7, f32([1, 2, 3]), empty(), empty(), f32([0.5]))
    assert capfd.readouterr().out == ""
    assert open(path).read() == (
        "ITEM: TIMESTEP\n7\n"
        "ITEM: NUMBER OF ATOMS\n1\n"
        "ITEM: BOX BOUNDS ff ff ff\n0.45 1.55\n1.45 2.55\n2.45 3.55\n"
        "ITEM: ATOMS id type x y z radius vx vy vz qw qx qy qz\n"
        "1 1 1.000000 2.000000 3.000000 0.500000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000\n")


BOX_CASES = {
    # pos shorter than one row: no particles, a zero box, no rows.
    "no particles": (dict(pos=[1, 2]), [["0", "0"]] * 3),
    "corners given": (dict(pos=[[5, 5, 5]], box_min=(-1.5, 1e-5, 0.0001), box_max=(1234567, 0.05, 2)),
                      [["-1.5", "1.23457e+06"], ["1e-05", "0.05"], ["0.0001", "2"]]),
    # Corners are taken as given, even when inverted.
    "inverted corners": (dict(pos=[[5, 5, 5]], box_min=(1, 1, 1), box_max=(0, 0, 0)), [["1", "0"]] * 3),
    "only box_max": (dict(pos=[[0, 0, 0], [1, 2, 4]], radii=[0.5, 0.25], box_max=(9, 9, 9)),
                     padded_box([-0.5, -0.5, -0.5], [1.25, 2.25, 4.25])),
    "only box_min": (dict(pos=[[0, 0, 0], [1, 2, 4]], radii=[0.5, 0.25], box_min=(-9, -9, -9)),
                     padded_box([-0.5, -0.5, -0.5], [1.25, 2.25, 4.25])),
    # Without radii the box encloses the centres only (the rows still say radius 1).
    "empty radii": (dict(pos=[[0, 0, 0], [2, -4, 1]]), padded_box([0, -4, 0], [2, 0, 1])),
    # A particle beyond the radii counts with radius 0.
    "short radii": (dict(pos=[[0, 0, 0], [10, 10, 10]], radii=[1]), padded_box([-1, -1, -1], [10, 10, 10])),
}


@pytest.mark.parametrize("case", list(BOX_CASES))
def test_dump_box_bounds(tmp_path, case):
    kwargs, bounds = BOX_CASES[case]
    dump = dump_file(tmp_path, **kwargs)
    assert dump["flags"] == ["ff", "ff", "ff"]
    assert dump["bounds"] == bounds
    assert dump["count"] == len(np.asarray(kwargs["pos"]).reshape(-1)) // 3


def test_dump_rows_are_fixed_point_with_w_first(tmp_path):
    rng = np.random.default_rng(3)
    n = 6
    pos = f32(rng.normal(0, 1, (n, 3)) * [1, 1e-3, 1e4])
    vel = f32(rng.normal(0, 10, (n, 3)))
    vel[0] = [math.nan, math.inf, -math.inf]
    vel[1] = [-12.25, 0.5, -0.0]
    quats = f32(rng.normal(0, 1, (n, 4)))
    radii = f32(rng.uniform(0.01, 2, n))
    # float64 and Fortran-ordered input is converted by the binding.
    dump = dump_file(tmp_path, pos.astype(np.float64), np.asfortranarray(vel), quats, radii, step=-1)
    assert dump["step"] == -1 and dump["count"] == n
    assert dump["columns"] == DUMP_COLUMNS
    for i, row in enumerate(dump["rows"]):
        x, y, z = pos[i]
        vx, vy, vz = vel[i]
        qx, qy, qz, qw = quats[i]
        assert row == [str(i + 1), "1"] + [fixed(v) for v in (x, y, z, radii[i], vx, vy, vz, qw, qx, qy, qz)]
    assert dump["rows"][0][6:9] == ["nan", "inf", "-inf"]
    assert dump["rows"][1][6:9] == ["-12.250000", "0.500000", "-0.000000"]


def test_dump_short_arrays_take_defaults(tmp_path):
    # pos has 7 values (2 particles, the last value ignored); vel reaches row 0
    # only, quats row 0 only, radii row 0 only.
    dump = dump_file(tmp_path, pos=[1, 2, 3, 4, 5, 6, 99], vel=[7, 8, 9, 10, 11], quats=[0.1, 0.2, 0.3, 0.9, 1, 1],
                     radii=[0.25])
    assert dump["count"] == 2
    assert dump["rows"] == [
        "1 1 1.000000 2.000000 3.000000 0.250000 7.000000 8.000000 9.000000 0.900000 0.100000 0.200000 0.300000"
        .split(" "),
        "2 1 4.000000 5.000000 6.000000 1.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000"
        .split(" "),
    ]


def test_dump_periodic_flag_and_defaults(tmp_path):
    assert dump_file(tmp_path, [0, 0, 0], periodic=True)["flags"] == ["pp", "pp", "pp"]
    # The six required arguments alone: no corners, not periodic.
    path = tmp_path / "defaults.dump"
    dem.export_lammps(str(path), 3, f32([0, 0, 0, 1, 1, 1]), empty(), empty(), empty())
    dump = parse_dump(path)
    assert dump["flags"] == ["ff", "ff", "ff"]
    assert dump["bounds"] == padded_box([0, 0, 0], [1, 1, 1])


@pytest.mark.parametrize("override", [
    dict(periodic=1),
    dict(box_min=(0, 0)),
    dict(box_max=(0, 0, 0, 0)),
    dict(step=1.0),
    dict(filename=b"x.dump"),
], ids=["periodic-int", "box_min-2", "box_max-4", "step-float", "filename-bytes"])
def test_export_lammps_rejects_argument_types(tmp_path, override):
    args = dict(filename=str(tmp_path / "x.dump"), step=0, pos=f32([0, 0, 0]), vel=empty(), quats=empty(),
                radii=empty())
    args.update(override)
    with pytest.raises(TypeError):
        dem.export_lammps(**args)
    assert not (tmp_path / "x.dump").exists()


def test_writer_signatures_and_docstrings():
    nd = "ndarray[dtype=float32, order='C']"
    seq = "collections.abc.Sequence[float]"
    assert dem.export_lammps.__doc__ == (
        f"export_lammps(filename: str, step: int, pos: {nd}, vel: {nd}, quats: {nd}, radii: {nd}, "
        f"box_min: {seq} = None, box_max: {seq} = None, periodic: bool = False) -> None\n\n"
        "Module-level LAMMPS dump writer from raw arrays (filename, step, pos, vel, quats, radii, box corners, "
        "periodic flag).")
    assert dem.Simulation.export_lammps.__doc__ == (
        "export_lammps(self, filename: str, step: int) -> None\n\nExport particle state to a LAMMPS dump file.")
    assert dem.Simulation.write_vtp.__doc__.split("\n")[0] == "write_vtp(self, filename: str) -> None"
    assert dem.export_lammps is dem._dem.export_lammps


# ---------------------------------------------------------------- simulations

@pytest.fixture
def scene():
    """Four particles of a sphere shape of radius 0.25 with mixed scales, global scale 2."""
    sim = dem.Simulation(8)
    sim.initialize_shape("sphere", 0.25)
    pos = f32([[0.1, 1e-7, 1234567], [-12.25, 0.5, -1e-5], [3, 4, 5], [-0.001, 2.5, 1e5]])
    vel = f32([[1, -2, 3], [0, 0, 0], [0.125, 1e-6, -7], [100, 200, 300]])
    quats = f32([[0, 0, 0, 1], [1, 0, 0, 0], [0.5, 0.5, 0.5, 0.5], [0, 0.6, 0, 0.8]])
    scales = f32([1, 1.5, 0.3, 2])
    sim.set_positions(pos)
    sim.set_velocities(vel)
    sim.set_quaternions(quats)
    sim.set_scales(scales)
    sim.set_global_scale(2)
    radii = (scales * np.float32(2)) * np.float32(0.25)
    return sim, pos, vel, quats, radii


def test_vtp_round_trip(tmp_path, scene, capfd):
    sim, pos, vel, _, radii = scene
    path = tmp_path / "scene.vtp"
    sim.write_vtp(str(path))
    assert capfd.readouterr().out == f"Exported VTP: {path}\n"

    data = read_vtk(vtkXMLPolyDataReader, path)
    assert data.GetNumberOfPoints() == 4 and data.GetNumberOfCells() == 0
    np.testing.assert_allclose(vtk_to_numpy(data.GetPoints().GetData()), pos, rtol=1e-5)
    np.testing.assert_allclose(point_array(data, "Radius", 1), radii, rtol=1e-5)
    np.testing.assert_allclose(point_array(data, "Velocity", 3), vel, rtol=1e-5)
    assert data.GetPointData().GetScalars().GetName() == "Radius"

    # Each array sits on one line of "%g" values, each followed by a space.
    lines = open(path).read().split("\n")
    for name, values in (("Position", pos), ("Radius", radii), ("Velocity", vel)):
        start = next(i for i, line in enumerate(lines) if f'Name="{name}"' in line)
        assert lines[start + 1] == "".join(g(v) + " " for v in values.reshape(-1))
        assert lines[start + 2] == "        </DataArray>"
    position_line = lines[next(i for i, line in enumerate(lines) if 'Name="Position"' in line) + 1]
    assert position_line.startswith("0.1 1e-07 1.23457e+06 -12.25 0.5 -1e-05 ")


def test_lammps_round_trip(tmp_path, scene):
    sim, pos, vel, quats, radii = scene
    path = tmp_path / "scene.dump"
    sim.export_lammps(str(path), 42)
    dump = parse_dump(path)
    assert dump["step"] == 42 and dump["count"] == 4 and dump["columns"] == DUMP_COLUMNS
    assert dump["flags"] == ["ff", "ff", "ff"]  # the default domain is not periodic
    assert dump["bounds"] == padded_box((pos - radii[:, None]).min(axis=0), (pos + radii[:, None]).max(axis=0))
    for i, row in enumerate(dump["rows"]):
        expected = [*pos[i], radii[i], *vel[i], quats[i, 3], *quats[i, :3]]
        assert row == [str(i + 1), "1"] + [fixed(v) for v in expected]


def test_worked_vtp_particle(tmp_path):
    """(0.5, 0, -1), scale 1, global scale 2, bounding radius 0.25: radius 0.5."""
    sim = dem.Simulation(2)
    sim.initialize_shape("sphere", 0.25)
    sim.set_positions(f32([[0.5, 0, -1]]))
    sim.set_global_scale(2)
    path = tmp_path / "one.vtp"
    sim.write_vtp(str(path))
    text = open(path).read()
    assert ('format="ascii">\n0.5 0 -1 \n        </DataArray>\n      </Points>\n' in text)
    assert 'Name="Radius" NumberOfComponents="1" format="ascii">\n0.5 \n        </DataArray>\n' in text


def test_vtp_without_particles_replaces_a_longer_file(tmp_path):
    path = tmp_path / "empty.vtp"
    path.write_text("x" * 10000)
    dem.Simulation(4).write_vtp(str(path))
    assert open(path).read() == (
        '<?xml version="1.0"?>\n'
        '<VTKFile type="PolyData" version="0.1" byte_order="LittleEndian">\n'
        "  <PolyData>\n"
        '    <Piece NumberOfPoints="0" NumberOfVerts="0" NumberOfLines="0" NumberOfStrips="0" NumberOfPolys="0">\n'
        "      <Points>\n"
        '        <DataArray type="Float32" Name="Position" NumberOfComponents="3" format="ascii">\n'
        "\n        </DataArray>\n"
        "      </Points>\n"
        '      <PointData Scalars="Radius">\n'
        '        <DataArray type="Float32" Name="Radius" NumberOfComponents="1" format="ascii">\n'
        "\n        </DataArray>\n"
        '        <DataArray type="Float32" Name="Velocity" NumberOfComponents="3" format="ascii">\n'
        "\n        </DataArray>\n"
        "      </PointData>\n"
        "    </Piece>\n"
        "  </PolyData>\n"
        "</VTKFile>\n")
    assert read_vtk(vtkXMLPolyDataReader, path).GetNumberOfPoints() == 0


def test_lammps_periodic_simulation(tmp_path):
    sim = dem.Simulation(2)
    sim.set_positions(f32([[0, 0, 0]]))
    sim.set_periodic(False, True, False)
    path = tmp_path / "periodic.dump"
    sim.export_lammps(str(path), 0)
    assert parse_dump(path)["flags"] == ["pp", "pp", "pp"]


# ---------------------------------------------------------------- errors and console lines

def one_particle():
    sim = dem.Simulation(2)
    sim.set_positions(f32([[0, 0, 0]]))
    return sim


def export_sdf(path):
    sim = one_particle()
    sim.set_domain([-1, -1, -1], [1, 1, 1])
    sim.export_sdf(path, (2, 2, 2))


WRITERS = {
    "write_vtp": lambda path: one_particle().write_vtp(path),
    "export_lammps method": lambda path: one_particle().export_lammps(path, 1),
    "export_lammps function": lambda path: dem.export_lammps(path, 1, f32([0, 0, 0]), empty(), empty(), empty()),
    "export_sdf": export_sdf,
}


@pytest.mark.parametrize("writer", list(WRITERS))
def test_unopenable_path(tmp_path, capfd, writer):
    path = str(tmp_path / "missing" / "out.file")
    with pytest.raises(RuntimeError) as error:
        WRITERS[writer](path)
    assert str(error.value) == "Could not open file for writing: " + path
    assert not os.path.exists(os.path.dirname(path))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("writer", list(WRITERS))
def test_failed_write_is_reported(capfd, writer):
    # /dev/full opens fine and fails every write with "no space left".
    with pytest.raises(RuntimeError) as error:
        WRITERS[writer]("/dev/full")
    assert str(error.value) == "Could not write file: /dev/full"
    assert capfd.readouterr().out == ""


def test_console_lines(python_subprocess, tmp_path):
    """The whole standard output of a script: one line per VTK file written, none
    for dumps or failed writes."""
    vtp, vti = tmp_path / "a.vtp", tmp_path / "a.vti"
    result = python_subprocess(f"""
        import numpy as np
        import gralon.dem as dem
        sim = dem.Simulation(2)
        sim.set_domain([-1, -1, -1], [1, 1, 1])
        sim.set_positions(np.zeros((1, 3), np.float32))
        sim.write_vtp({str(vtp)!r})
        sim.export_lammps({str(tmp_path / "a.dump")!r}, 0)
        sim.export_sdf({str(vti)!r}, (2, 2, 2))
        for path in ("/dev/full", {str(tmp_path / "no" / "b")!r}):
            for write in (sim.write_vtp, lambda p: sim.export_sdf(p, (2, 2, 2))):
                try:
                    write(path)
                except RuntimeError:
                    pass
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"Exported VTP: {vtp}\nExported SDF VTI: {vti}\n"


# ---------------------------------------------------------------- image data (packed-bed grid)

@pytest.mark.parametrize("resolution, header, origin, spacing, extent", [
    # Samples at cell centres: origin lo + d/2, spacing d = (hi - lo) / r.
    ((4, 4, 4), 'WholeExtent="0 3 0 3 0 3" Origin="0.125 0.125 0.125" Spacing="0.25 0.25 0.25"',
     (0.125, 0.125, 0.125), (0.25, 0.25, 0.25), (0, 3, 0, 3, 0, 3)),
    # An axis of one cell has its single sample at the centre and spacing 1.
    ((1, 4, 2), 'WholeExtent="0 0 0 3 0 1" Origin="0.5 0.125 0.25" Spacing="1 0.25 0.5"',
     (0.5, 0.125, 0.25), (1.0, 0.25, 0.5), (0, 0, 0, 3, 0, 1)),
])
def test_export_sdf_image(tmp_path, capfd, resolution, header, origin, spacing, extent):
    sim = dem.Simulation(4)
    sim.set_domain([0, 0, 0], [1, 1, 1])
    sim.set_global_scale(0.2)
    sim.set_positions(f32([[0.5, 0.5, 0.5]]))
    path = tmp_path / "bed.vti"
    sim.export_sdf(str(path), resolution)
    assert capfd.readouterr().out == f"Exported SDF VTI: {path}\n"

    data = read_vtk(vtkXMLImageDataReader, path)
    assert tuple(data.GetExtent()) == extent
    np.testing.assert_allclose(data.GetOrigin(), origin, rtol=1e-6)
    np.testing.assert_allclose(data.GetSpacing(), spacing, rtol=1e-6)
    assert data.GetPointData().GetScalars().GetName() == "sdf"
    # The same samples as get_sdf_grid, x fastest, each "%g" and a space.
    samples = sim.get_sdf_grid(resolution).reshape(-1, order="F")
    np.testing.assert_allclose(point_array(data, "sdf", 1), samples, rtol=1e-5, atol=1e-6)
    lines = open(path).read().split("\n")
    assert lines[2] == f"  <ImageData {header}>"
    assert lines[3] == f'    <Piece Extent="{" ".join(map(str, extent))}">'
    assert lines[6] == "".join(g(v) + " " for v in samples)
