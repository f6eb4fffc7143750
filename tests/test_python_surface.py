"""The whole Python surface of Simulation and Diagnostics, member by member, against the module itself."""

import pytest

import gralon.dem as dem

SEQ_F = "collections.abc.Sequence[float]"
SEQ_B = "collections.abc.Sequence[bool]"
SEQ_I = "collections.abc.Sequence[int]"
ND_F = "ndarray[dtype=float32, order='C']"
ND_I = "ndarray[dtype=int32, order='C']"
ND_GRID = "ndarray[dtype=float32, shape=(*, *, *), order='F']"
ARRAY = "numpy.ndarray[dtype=float32]"
ZERO3 = "[0.0, 0.0, 0.0]"
TRIPLE_F = "tuple[float, float, float]"

# How a docstring is checked: the whole text, its first or last sentences, or sentences it contains.
def exact(text): return ("exact", text)
def first(text): return ("first", text)
def last(text): return ("last", text)
def has(*texts): return ("has", texts)


SDF_ARGS = (f"grid: {ND_GRID}, origin: {SEQ_F}, spacing: {SEQ_F}, shell: {ND_F}, inv_inertia: {SEQ_F}, "
            "bounding_radius: float")

# (name, kind, signature after the name -- one per overload --, docstring rule or None)
SIMULATION = [
    ("__init__", "method", "(self, capacity: int) -> None",
     exact("Allocate for up to `capacity` particles (owned + periodic ghost slots); set_positions refuses more.")),
    ("capacity", "property", "-> int", None),
    ("diagnostics", "property", "-> gralon.dem._dem.Diagnostics",
     exact("The developer tier (Diagnostics) of this simulation.")),
    ("initialize_shape", "method",
     "(self, shape: str, radius: float, height: float = 0.0, thickness: float = 0.0) -> None",
     exact("Select the single particle shape and its dimensions: 'sphere' (radius), 'hollow_cylinder' (radius, "
           "height, thickness) or 'box' (half-extent = radius). RESETS the shape registry to this one shape (use "
           "add_shape for a mixture) and records the unit-mass inverse inertia that set_positions applies to every "
           "particle -- so call it BEFORE set_positions.")),
    ("set_sdf_shape", "method", f"(self, {SDF_ARGS}) -> None",
     first("Import a general particle: `grid` is the body-frame signed distance on an (nx, ny, nz) array indexed "
           "[x, y, z] (negative inside), sampled at nodes origin + (x, y, z) * spacing; `shell` the (M,3) surface "
           "point shell (EMPTY = sample the field's own zero level set); `inv_inertia` the unit-mass principal "
           "diagonal inverse inertia; `bounding_radius` the canonical enclosing radius. RESETS the registry to this "
           "one shape.")),
    ("add_shape", "method", "(self, shape: str, radius: float, height: float = 0.0, thickness: float = 0.0) -> int",
     exact("Append an analytic shape ('sphere' | 'hollow_cylinder' | 'box', dimensions as initialize_shape) to the "
           "registry and return its index, for a simulation with a MIXTURE of shapes. initialize_shape stays the "
           "single-shape entry point (it RESETS the registry). Assign the returned index with set_shape_ids.")),
    ("add_sdf_shape", "method", f"(self, {SDF_ARGS}) -> int",
     exact("Append a grid-SDF shape (arguments as set_sdf_shape) and return its index. set_sdf_shape stays the "
           "single-shape entry point (it RESETS the registry).")),
    ("add_scene_shape", "method",
     f"(self, node_ints: {ND_I}, node_reals: {ND_F}, root: int, shell: {ND_F}, inv_inertia: {SEQ_F}, "
     "bounding_radius: float) -> int",
     has("principal inertia frame", "(M, 3)", "inv_inertia", "bounding_radius", "set_shape_ids")),
    ("set_shape_ids", "method", f"(self, ids: {ND_I}) -> None",
     exact("Per-particle shape index (one int per particle, each < num_shapes). Refreshes each particle's inverse "
           "inertia from its new shape. Call it AFTER set_positions: set_positions resets every particle to shape 0 "
           "(and sizes the particle set this call is checked against).")),
    ("num_shapes", "property", "-> int", None),
    ("set_domain", "method",
     [(f"(self, min: {SEQ_F}, max: {SEQ_F}) -> None",
       exact("Set the domain by (min, max) corner tuples (arbitrary origin); keeps current periodicity.")),
      (f"(self, extent: {SEQ_F}, origin: {SEQ_F} = {ZERO3}, periodic: {SEQ_B} = [True, True, False]) -> None",
       has("`extent` is the box SIZE (not the far corner), `origin` the lower corner, `periodic` the per-axis "
           "flags. Equivalent to `set_domain(min=origin, max=origin+extent)` plus `set_periodic(*periodic)`."))],
     None),
    ("set_periodic", "method", "(self, x: bool, y: bool, z: bool) -> None", None),
    ("origin", "property", f"-> {TRIPLE_F}", None),
    ("extent", "property", f"-> {TRIPLE_F}", None),
    ("periodic", "property", "-> tuple[bool, bool, bool]", None),
    ("set_gravity", "method", f"(self, gravity: {SEQ_F}) -> None",
     exact("Set the gravitational acceleration (gx, gy, gz) -- any sequence of three floats. The default is ZERO.")),
    ("gravity", "property", f"-> {TRIPLE_F}", None),
    ("set_thermostat", "method", "(self, temperature: float, tau: float, kB: float = 1.0) -> None",
     exact("Enable a Berendsen-style velocity thermostat (target temperature, coupling time tau; tau = 0 "
           "disables).")),
    ("set_solver_iterations", "method", "(self, pos: int, vel: int) -> None",
     exact("Set the XPBD position- and velocity-solve iteration counts. `vel` defaults to 0 (no velocity solve, "
           "hence no restitution).")),
    ("set_hertz_material", "method", "(self, mat: int, youngs: float, poisson: float) -> None", None),
    ("set_stabilization", "method", "(self, mode: str) -> None", None),
    ("stabilization", "property", "-> str", None),
    ("set_restitution_model", "method", "(self, model: str) -> None", None),
    ("restitution_model", "property", "-> str", None),
    ("set_global_scale", "method", "(self, scale: float) -> None",
     first("Set a global length scale applied to all particles (effective radius = scale x global_scale x base "
           "radius).")),
    ("global_scale", "property", "-> float", None),
    ("set_dt", "method", "(self, dt: float) -> None", None),
    ("dt", "property", "-> float", None),
    ("set_material_params", "method",
     "(self, restitution_normal: float, restitution_tangent: float = 0.0, friction: float = 0.0) -> None", None),
    ("set_material_ids", "method", f"(self, ids: {SEQ_I}) -> None",
     exact("Per-particle material ids (0..7). Pair (e, mu) values come from set_pair_material; without any "
           "set_pair_material call the global material applies everywhere.")),
    ("set_pair_material", "method", "(self, a: int, b: int, restitution: float, friction: float) -> None",
     exact("Symmetric pair material (restitution, friction) for material ids (a, b). The first call seeds every "
           "pair from the current global material.")),
    ("set_wall_material_id", "method", "(self, wid: int, mat: int) -> None", None),
    ("add_analytic_wall", "method",
     f"(self, node_ints: {ND_I}, node_reals: {ND_F}, root: int, invert: bool, restitution: float = 0.0, "
     "friction: float = 0.0) -> int",
     has("Add an ANALYTIC wall from a core shape tree in the flat node encoding (3 ints + 16 reals per node).",
         "invert=False for a stirrer/obstacle (grains outside the solid); invert=True for a container, built from a "
         "SOLID body (a solid cylinder for a drum). The wall is positioned by the node TRANSFORM -- an identity "
         "transform sits at the origin. Returns the wall index.")),
    ("add_plane", "method", f"(self, point: {SEQ_F}, normal: {SEQ_F}) -> None",
     exact("Add an infinite boundary wall plane through `point`, with `normal` pointing into the half-space the "
           "grains occupy (both 3-sequences). XPBD engine only; the Hertz engine takes SDF walls.")),
    ("add_sdf_wall", "method",
     f"(self, grid: {ND_GRID}, origin: {SEQ_F}, spacing: {SEQ_F}, restitution: float = 0.0, "
     "friction: float = 0.0) -> int",
     first("Add a static world-space SDF wall/container (drum barrel, hopper, vibrating tray): `grid` is the signed "
           "distance on an (nx, ny, nz) array indexed [x, y, z] at world nodes origin + (x, y, z) * spacing -- "
           "POSITIVE in the void where grains live, NEGATIVE in the solid wall; restitution / friction are the "
           "binary particle-wall material. Returns the wall index (for set_wall_velocity).")),
    ("set_wall_velocity", "method",
     f"(self, wall_index: int, lin_vel: {SEQ_F} = {ZERO3}, ang_vel: {SEQ_F} = {ZERO3}, "
     f"center: {SEQ_F} = {ZERO3}) -> None",
     exact("Set a wall's rigid-body surface velocity v(x) = lin_vel + ang_vel \u00d7 (x \u2212 center) (felt by "
           "grains in contact even though the geometry is static). Cheap; call every step for a vibrating wall.")),
    ("set_wall_transform", "method",
     f"(self, wall_index: int, translation: {SEQ_F} = {ZERO3}, quat: {SEQ_F} = [0.0, 0.0, 0.0, 1.0]) -> None",
     exact("Place an ANALYTIC wall (add_analytic_wall) rigidly in the world: quat (x,y,z,w) then translation, "
           "composed onto the AUTHORED root transform, so calls are absolute and never compound. This moves the "
           "GEOMETRY -- a stirrer blade sweeps -- where set_wall_velocity only gives the static surface a velocity "
           "field (enough for an axisymmetric drum). Drive both together each step: integrate ang_vel into the "
           "quaternion here and pass the same ang_vel to set_wall_velocity. Grid-SDF walls have no tree and are "
           "refused.")),
    ("set_positions", "method", f"(self, positions: {ND_F}) -> None",
     exact("Set particle positions from an (N, 3) array, or (N, 4) whose column 3 is the INVERSE mass (0 is "
           "remapped to 1; use set_inv_mass for a fixed body). N may not exceed `capacity`. This (re)sizes the "
           "particle set and RESETS every particle's quaternion, scale, inverse mass, shape id (to 0), velocities "
           "and gid -- so every other per-particle setter goes AFTER it.")),
    ("set_velocities", "method", f"(self, velocities: {ND_F}) -> None", None),
    ("set_external_forces", "method", f"(self, forces: {ND_F}) -> None", None),
    ("clear_external_forces", "method", "(self) -> None", None),
    ("set_external_torques", "method", f"(self, torques: {ND_F}) -> None", None),
    ("clear_external_torques", "method", "(self) -> None", None),
    ("set_quaternions", "method", f"(self, quaternions: {ND_F}) -> None",
     exact("Set particle orientation quaternions (x, y, z, w) from an (N, 4) array.")),
    ("set_angular_velocities", "method", f"(self, angular_velocities: {ND_F}) -> None", None),
    ("set_inv_inertia", "method", f"(self, inv_inertia: {ND_F}) -> None", None),
    ("set_inv_mass", "method", f"(self, inv_mass: {ND_F}) -> None",
     exact("Set per-particle inverse mass, an (N,) array (0 = fixed body).")),
    ("set_scales_uniform", "method", "(self, scale: float) -> None", None),
    ("set_scales", "method", f"(self, scales: {ND_F}) -> None", None),
    ("set_growth_params", "method", "(self, rate: float, new_factor: float = -1.0) -> None", None),
    ("growth_factor", "property", "-> float", None),
    ("growth_rate", "property", "-> float", None),
    ("get_masses", "method", f"(self) -> {ARRAY}",
     exact("Return per-particle masses (1 / inverse mass; 0 for fixed bodies) as an (N,) array.")),
    ("get_positions", "method", f"(self) -> {ARRAY}", exact("Return particle positions as an (N, 3) numpy array.")),
    ("get_velocities", "method", f"(self) -> {ARRAY}", exact("Return particle velocities as an (N, 3) numpy array.")),
    ("get_angular_velocities", "method", f"(self) -> {ARRAY}", None),
    ("get_inv_inertia", "method", f"(self) -> {ARRAY}",
     exact("Return the per-particle principal-frame diagonal inverse inertia as an (N, 3) array.")),
    ("get_quaternions", "method", f"(self) -> {ARRAY}",
     exact("Return particle orientation quaternions (x, y, z, w) as an (N, 4) numpy array.")),
    ("get_scales", "method", f"(self) -> {ARRAY}", exact("Return per-particle scales as an (N,) numpy array.")),
    # The zero-copy arrays say that they stop following the engine when its capacity grows.
    ("get_positions_view", "method", f"(self) -> {ARRAY}", has("silently stops following the engine", "first call")),
    ("get_velocities_view", "method", f"(self) -> {ARRAY}", has("silently stops following the engine", "first call")),
    ("get_external_forces_view", "method", f"(self) -> {ARRAY}",
     has("silently stops following the engine", "first call")),
    ("get_inv_mass_view", "method", f"(self) -> {ARRAY}", has("silently stops following the engine", "first call")),
    ("step", "method", "(self, n: int = 1) -> None",
     exact("Advance `n` XPBD substeps of the time step set by set_dt (raises if set_dt was never called).")),
    ("relax", "method", "(self, n: int = 1) -> None", has("time step of 0", "stored time step", "set_dt")),
    ("step_hertz", "method", "(self, substeps: int = 1, skin_frac: float = 0.30000001192092896) -> None",
     last("skin_frac is the Verlet pair-list skin as a fraction of the radius.")),
    ("num_particles", "property", "-> int", None),
    ("num_contacts", "property", "-> int", None),
    ("num_manifolds", "property", "-> int", None),
    ("max_overlap", "property", "-> float", None),
    ("compute_overlaps", "method", "(self) -> float",
     exact("Measure and return the maximum interpenetration of the current committed state: between grains and of "
           "grains into planes and walls.")),
    ("get_sdf_grid", "method", f"(self, resolution: tuple[int, int, int]) -> {ARRAY}",
     exact("Reconstruct the packed-bed SDF (negative inside solid) over the domain on an (rx, ry, rz) grid; returns "
           "an (rx, ry, rz) array indexed [x, y, z].")),
    ("export_sdf", "method", "(self, filename: str, resolution: tuple[int, int, int]) -> None",
     exact("Reconstruct and write the packed-bed SDF on an (rx, ry, rz) grid to a VTI file.")),
    ("write_vtp", "method", "(self, filename: str) -> None", None),
    ("export_lammps", "method", "(self, filename: str, step: int) -> None",
     exact("Export particle state to a LAMMPS dump file.")),
    ("set_sleeping", "method",
     "(self, enabled: bool, threshold_scale: float = 2.0, consecutive: int = 64, wake_scale: float = 40.0, "
     "wake_on_lost_contact: bool = False, immovable_frac: float = 0.0) -> None", None),
    ("sleeping", "property", "-> bool", None),
    ("num_asleep", "property", "-> int", None),
    ("set_verlet_skin", "method", "(self, skin_frac: float) -> None", None),
    ("verlet_skin", "property", "-> float", None),
    ("set_incremental_coloring", "method", "(self, enabled: bool) -> None", None),
    ("incremental_coloring", "property", "-> bool", None),
    ("set_shell_detection", "method", "(self, mode: str) -> None", None),
    ("shell_detection", "property", "-> str", None),
]

DIAGNOSTICS = [
    ("set_stabilization", "method", "(self, mode: str) -> None", None),
    ("set_velocity_solver", "method", "(self, name: str) -> None", None),
    ("velocity_solver", "property", "-> str", None),
    ("set_cuda_graphs", "method", "(self, enabled: bool) -> None", None),
    ("cuda_graphs", "property", "-> bool", None),
    ("set_fused_sweeps", "method", "(self, mode: str) -> None", None),
    ("fused_sweeps", "property", "-> str", None),
    ("coloring_conflicts", "method", "(self) -> tuple[int, int]", None),
    ("coloring_leftovers", "method", "(self) -> tuple[int, int]", None),
    ("multilevel_coloring_conflicts", "method", "(self) -> int", None),
    ("split_stats", "method", "(self) -> dict", None),
    ("rest_orphan_stats", "method", "(self) -> tuple[float, float, int]", None),
    ("rest_bank_stats", "method", "(self) -> tuple[float, float, int]", None),
    ("wall_sdf_at", "method", f"(self, wall_index: int, points: {ND_F}) -> {ARRAY}",
     exact("The wall's signed distance at world points: (M,3) in -> (M,) out, POSITIVE in the void where the grains "
           "live -- exactly what the narrow phase reads, so it is the honest check of a set_wall_transform placement "
           "and the way to draw a stirrer.")),
    ("profiling_info", "method", "(self) -> dict", None),
]

MODULE_FUNCTIONS = [
    ("export_lammps", "function",
     f"(filename: str, step: int, pos: {ND_F}, vel: {ND_F}, quats: {ND_F}, radii: {ND_F}, "
     f"box_min: {SEQ_F} = None, box_max: {SEQ_F} = None, periodic: bool = False) -> None",
     exact("Module-level LAMMPS dump writer from raw arrays (filename, step, pos, vel, quats, radii, box corners, "
           "periodic flag).")),
    ("finalize", "function", "() -> None",
     exact("Release every live object and zero-copy array of this module, then Kokkos::finalize() (deterministic "
           "teardown; also run automatically at interpreter exit). Idempotent. After it, the module's solver "
           "objects and *_view arrays must not be used.")),
]

CLASS_DOCS = {
    dem.Simulation: "One granular-dynamics simulation (XPBD impulse engine + explicit Hertz-Mindlin engine, the same "
                    "particle set). Set up shapes -> domain -> positions -> materials, `set_dt`, then `step(n)`; read "
                    "out with the `get_*` arrays. Developer instruments live on `.diagnostics`.",
    dem.Diagnostics: "Developer tier of a Simulation, reached as `sim.diagnostics`: instruments, ablations and "
                     "execution-policy switches. Nothing here is needed to set up, run or read out a simulation; the "
                     "setters that CHANGE RESULTS say so in their docstring.",
}


def members(cls):
    """The class's own members in registration order (the class dict keeps it)."""
    own = {"__new__", "__doc__", "__module__", "__dict__", "__weakref__", "__nb_signature__"}
    if cls is dem.Diagnostics:
        own.add("__init__")  # no constructor: the slot is the plain type's
    return [name for name in cls.__dict__ if name not in own]


def overloads(name, func):
    """(rendered signature without the name, raw docstring) per overload."""
    lines = func.__doc__.split("\n\n", 1)[0].split("\n")
    docs = [entry[1] for entry in func.__nb_signature__]
    assert len(lines) == len(docs)
    return [(line.removeprefix(name), doc) for line, doc in zip(lines, docs)]


def check_doc(doc, rule):
    if rule is None:
        assert doc, "every member has a docstring"
        return
    how, text = rule
    if how == "exact":
        assert doc == text
    elif how == "first":
        assert doc.startswith(text)
    elif how == "last":
        assert doc.endswith(text)
    else:
        for sentence in text:
            assert sentence in doc


def check_member(cls, row):
    name, kind, signature, rule = row
    obj = cls.__dict__[name]
    if kind == "property":
        assert isinstance(obj, property) and obj.fset is None and obj.fdel is None, name
        [(rendered, doc)] = overloads("", obj.fget)
        assert rendered == "(self) " + signature
        check_doc(doc, rule)
        assert obj.__doc__ == doc  # the property takes its docstring from its getter
        return
    assert kind == "method" and type(obj).__name__ == "nb_method", name
    forms = signature if isinstance(signature, list) else [(signature, rule)]
    found = overloads(name, obj)
    assert [r for r, _ in found] == [s for s, _ in forms]
    for (_, doc), (_, form_rule) in zip(found, forms):
        check_doc(doc, form_rule)


def test_members_are_registered_in_order():
    assert members(dem.Simulation) == [row[0] for row in SIMULATION]
    assert members(dem.Diagnostics) == [row[0] for row in DIAGNOSTICS]
    # The constructor, 22 properties and 62 methods, set_domain being one name with two overloads.
    def count(rows, kind):
        return sum(len(r[2]) if isinstance(r[2], list) else 1 for r in rows if r[1] == kind)
    assert (count(SIMULATION[1:], "property"), count(SIMULATION[1:], "method")) == (22, 62)
    assert (count(DIAGNOSTICS, "property"), count(DIAGNOSTICS, "method")) == (3, 12)


@pytest.mark.parametrize("row", SIMULATION, ids=[r[0] for r in SIMULATION])
def test_simulation_member(row):
    check_member(dem.Simulation, row)


@pytest.mark.parametrize("row", DIAGNOSTICS, ids=[r[0] for r in DIAGNOSTICS])
def test_diagnostics_member(row):
    check_member(dem.Diagnostics, row)


@pytest.mark.parametrize("row", MODULE_FUNCTIONS, ids=[r[0] for r in MODULE_FUNCTIONS])
def test_module_function(row):
    name, _, signature, rule = row
    [(rendered, doc)] = overloads(name, getattr(dem, name))
    assert rendered == signature
    check_doc(doc, rule)


@pytest.mark.parametrize("cls", list(CLASS_DOCS), ids=lambda c: c.__name__)
def test_class_docstring(cls):
    assert cls.__doc__ == CLASS_DOCS[cls]
