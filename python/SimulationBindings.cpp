// The Simulation class: one row per member, in registration order. Bindings
// convert and check arguments; behaviour lives in the engine functions.
#include "core/LiveObjects.hpp"
#include "core/python/ArrayExchange.hpp"
#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/CallerWrites.hpp"
#include "dem/state/Growth.hpp"
#include "dem/state/Materials.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Settings.hpp"
#include "dem/step/IslandSleep.hpp"
#include "dem/step/OverlapMeasure.hpp"
#include "python/Bindings.hpp"
#include "python/HertzBindings.hpp"
#include "python/StepBindings.hpp"
#include "python/OutputBindings.hpp"

#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

namespace gralon::dem::python {

using namespace nb::literals;
using core::FloatArrayC;
using core::IntArrayC;
using core::NumpyFloat;
using Vec3 = std::array<float, 3>;

// The fork half of the entry check, kept apart from usable() because the constructor needs it
// before there is a Simulation to pass. The method name leads the message, so the Python caller
// sees which call was refused.
void checkRuntimeUsable(const char* method) {
  if (core::runtimeForked())
    throw std::runtime_error(std::string(method) +
                             ": the parallel runtime cannot be used after fork (this process was forked after "
                             "gralon.dem was imported, and its OpenMP threads did not survive); start worker "
                             "processes with the 'spawn' start method, e.g. multiprocessing.get_context('spawn')");
}

// The gate that engine calls pass through. It hands back the same reference, so a row can check
// and use the simulation in one expression, as in usable(sim, "set_dt"). A new row that touches
// engine storage needs it too, or it would reach views that finalize() has released. Properties
// that return plain members, such as dt and capacity, do not call it.
Simulation& usable(Simulation& sim, const char* method) {
  checkRuntimeUsable(method);
  // The fork test comes first, so a process that is both forked and finalized is told about the
  // fork, which is the condition it has to solve by starting its workers differently.
  if (core::runtimeFinalized())
    throw std::runtime_error(std::string(method) +
                             ": this Simulation was released by gralon.dem.finalize() and can no longer be used");
  return sim;
}

namespace {

F3 f3(const Vec3& v) { return {v[0], v[1], v[2]}; }

// A sampled grid as the engine takes it: samples x fastest and the extents.
struct GridSamples {
  // Sample (i, j, k) sits at i + nx (j + ny k): in a 5 x 4 x 3 grid, (2, 1, 2) is at 2 + 5 (1 + 8)
  // = 47. The extents must travel with the samples, since the flat vector alone cannot tell a 5 x
  // 4 x 3 grid from a 3 x 4 x 5 one.
  std::vector<float> samples;
  int nx, ny, nz;
};

GridSamples gridSamples(const core::GridArrayF& grid) {
  // The array reports its extents as unsigned sizes while the engine functions take int, hence the
  // casts.
  return {core::ndarray_to_vector(grid), static_cast<int>(grid.shape(0)), static_cast<int>(grid.shape(1)),
          static_cast<int>(grid.shape(2))};
}

// The zero-copy arrays keep the storage they were taken from; growing the
// capacity moves the engine to new storage.
#define STALE_AFTER_GROWTH                                                                                          \
  "The array stays bound to the storage it was taken from: when the engine grows its capacity (step, relax and "    \
  "compute_overlaps do so whenever the slots they reserve for periodic images plus a spare exceed it, usually on "  \
  "the first call even in a closed box) the array silently stops following the engine, so fetch it again after "    \
  "that. Do not use it after finalize()."

constexpr const char* kSetSdfShapeDoc =
    "Import a general particle: `grid` is the body-frame signed distance on an (nx, ny, nz) array indexed [x, y, z] "
    "(negative inside), sampled at nodes origin + (x, y, z) * spacing; `shell` the (M,3) surface point shell (EMPTY = "
    "sample the field's own zero level set); `inv_inertia` the unit-mass principal diagonal inverse inertia; "
    "`bounding_radius` the canonical enclosing radius. RESETS the registry to this one shape. The grid's frame must "
    "be the principal frame of `inv_inertia`.";

// A 0-D counter view, or its default before allocation and after finalize.
template <class T>
T readCounter(const View<T>& counter) {
  // An unallocated view has a null data pointer, and calling counter() on it would dereference
  // that null. Testing data() first lets the same helper serve the contact and manifold counts and
  // the overlap, which then read as zero.
  return counter.data() ? counter() : T(0);
}

// The values are copied into a tuple, so Python gets a snapshot of gravity or of the domain and
// has to go through a setter to change them.
std::tuple<float, float, float> tuple3(const float* v) { return {v[0], v[1], v[2]}; }

// The values of an (N, k) argument: shape checks against the particle count,
// then the copy, refused when a value is not finite (`what` names it).
std::vector<float> particleRows(Simulation& sim, const char* method, const char* what, const FloatArrayC& array,
                                int k) {
  // The usability check comes before the array is looked at. Callers rely on it: setRows and the
  // force and torque setters use sim.particles directly and call usable() nowhere else.
  const Particles& p = usable(sim, method).particles;
  // The extents are read behind tests on ndim, because asking for shape(1) of a one-dimensional
  // array would read past its shape. An (N,) array passed where (N, 3) is wanted therefore arrives
  // as ndim 1, N rows and 0 columns, and the check can refuse it with a proper message.
  checkParticleRows(method, array.ndim(), array.ndim() > 0 ? array.shape(0) : 0,
                    array.ndim() > 1 ? array.shape(1) : 0, k, p.numParticles);
  // Finiteness is tested on the copy rather than on the caller's array, so the values that passed
  // the test are exactly the ones handed on to be written.
  std::vector<float> values = core::ndarray_to_vector(array);
  checkFinite(method, what, values);
  return values;
}

// The (N, k) setters that copy straight into one view.
// The (N, k) setters that copy straight into one view; a body whose row
// changes wakes.
template <class V>
void setRows(Simulation& sim, const char* method, const char* what, const FloatArrayC& array, int k,
             V Particles::*member) {
  // All checks and the copy finish before anything is written, so a refused call leaves the
  // particles as they were. The column count k has to agree with the chosen view: 3 for
  // velocities, angular velocities and inverse inertia, 4 for quaternions.
  const std::vector<float> values = particleRows(sim, method, what, array, k);
  // The pointer to member picks the view, which lets one template serve several setters. Writing
  // through writeBodyRows instead of into the view directly is what wakes a sleeping body whose
  // row changed; a plain copy would leave it frozen with its new values.
  writeBodyRows(sim.particles, sim.particles.*member, values);
}

std::vector<float> particleEntries(Simulation& sim, const char* method, const char* what, const FloatArrayC& array) {
  // The counterpart of particleRows for one value per particle, used for inverse masses and
  // scales. It follows the same order: usable simulation, matching length, copy, finite values. A
  // throw from any of these steps leaves the engine state untouched.
  const Particles& p = usable(sim, method).particles;
  checkParticleEntries(method, array.ndim(), array.ndim() > 0 ? array.shape(0) : 0, p.numParticles);
  std::vector<float> values = core::ndarray_to_vector(array);
  checkFinite(method, what, values);
  return values;
}

// A scalar setting that no computation can use when it is NaN or infinite.
float finite(const char* method, const char* what, float value) {
  // The braces wrap the scalar as a one-element list, so single settings and whole arrays go
  // through the same test. The value is then returned, which lets a caller check and assign in one
  // expression.
  checkFinite(method, what, {value});
  return value;
}

// A scalar setting that must also be >= 0 (or > 0 when zero has no meaning).
float atLeastZero(const char* method, const char* what, float value, bool zeroAllowed = true) {
  // The condition states what is accepted and is then negated, so a NaN, for which every
  // comparison is false, ends up refused. Infinity passes value > 0 and is caught by isfinite.
  // Zero depends on the flag: 0 is accepted for tau, but with zeroAllowed false both halves of the
  // bracket fail and the call throws.
  if (!(std::isfinite(value) && (value > 0.f || (zeroAllowed && value == 0.f))))
    throw std::invalid_argument(std::string(method) + ": " + what + " must be finite and " +
                                (zeroAllowed ? ">= 0" : "> 0"));
  return value;
}

// Returns an independent copy of one per-particle view, so the array keeps its values when the
// simulation steps on. The shape comes from the view type at compile time: a rank-1 view such as
// the scales gives (N,), while positions give (N, 3) and quaternions (N, 4).
template <class V>
NumpyFloat copyRows(Simulation& sim, const char* method, V Particles::*member) {
  Particles& p = usable(sim, method).particles;
  // The views are sized for the capacity, which also covers the slots for periodic ghosts.
  // Limiting the copy to numParticles keeps the result to the owned particles: with 100 particles
  // in a capacity of 160, the array has 100 rows.
  const auto n = static_cast<std::size_t>(p.numParticles);
  constexpr std::size_t k = V::rank == 1 ? 1 : V::static_extent(1);
  // The choice is made with if constexpr because the two shapes are initializer lists of different
  // length. A single column is returned without a trailing axis, so callers get (N,) and not (N,
  // 1).
  if constexpr (k == 1) return core::vectorToNdarray(core::toVector(p.*member, n), {n});
  else return core::vectorToNdarray(core::toVector(p.*member, n), {n, k});
}

// Returns an array that shares memory with the engine instead of a copy. Since NumPy writes then
// reach the engine without any setter being called, a view of body state has to be registered for
// watching, or sleeping bodies would not notice the change. The external forces pass bodyState =
// false, so writing a drag force at each step does not count as a disturbance.
template <class V>
NumpyFloat viewRows(Simulation& sim, const char* method, V Particles::*member, bool bodyState = true) {
  Particles& p = usable(sim, method).particles;
  // Writes through the array bypass the setters; the substeps look for them.
  if (bodyState) watchCallerViews(p);
  // The length is fixed when the array is fetched. If set_positions later changes the number of
  // particles, an array taken earlier keeps its old row count and has to be fetched again.
  return core::viewToNdarray(p.*member, static_cast<std::size_t>(p.numParticles));
}

}  // namespace

// Registers the class and its members in one pass over the same nb::class_ object, which is also
// handed to the binders for stepping, the packed-bed grid and the particle writers, so their
// methods become members of Simulation too. The lambdas check and convert, then call an engine
// function. The order of registration matters where a name is bound twice, as set_domain is.
void defineSimulation(nb::module_& m) {
  // nanobind types do not support weak references unless asked to, so without
  // is_weak_referenceable a Python weakref to a Simulation would raise a TypeError.
  nb::class_<Simulation> cls(
      m, "Simulation", nb::is_weak_referenceable(),
      "One granular-dynamics simulation (XPBD impulse engine + explicit Hertz-Mindlin engine, the same particle set). "
      "Set up shapes -> domain -> positions -> materials, `set_dt`, then `step(n)`; read out with the `get_*` arrays. "
      "Developer instruments live on `.diagnostics`.");

  // The diagnostics property returns a small handle that holds only a pointer to the simulation.
  // Its keep_alive<0, 1> ties the simulation's life to that handle, so code that stores
  // sim.diagnostics and drops sim does not end up with a dangling pointer.
  cls.def(
         "__init__",
         [](Simulation* self, int capacity) {
           // nanobind passes __init__ raw storage in which no Simulation exists yet, so usable()
           // cannot be called here. The check has to come before the placement new, since the
           // constructor allocates for the given capacity and needs a working runtime to do so.
           checkRuntimeUsable("Simulation");
           // Placement new builds the object inside the memory that nanobind allocated with the
           // Python instance. Assigning to *self instead would operate on an object that was never
           // constructed.
           new (self) Simulation(capacity);
         },
         "capacity"_a,
          "Allocate for up to `capacity` particles (owned + periodic ghost slots); set_positions refuses more.")
      .def_prop_ro(
          "capacity", [](const Simulation& sim) { return sim.particles.capacity; },
          "The current particle capacity (owned plus periodic ghost slots).")
      .def_prop_ro(
          "diagnostics", [](Simulation& sim) { return Diagnostics{&sim}; }, nb::keep_alive<0, 1>(),
          "The developer tier (Diagnostics) of this simulation.");


  // Shapes.
  cls.def(
         "initialize_shape",
         [](Simulation& sim, const std::string& shape, float radius, float height, float thickness) {
           // Called for its check alone; the returned reference is not needed, because the engine
           // function takes sim itself.
           usable(sim, "initialize_shape");
           // Dimensions that a shape does not have stay at their default of 0: a sphere needs the
           // radius alone, and a box reads the radius as its half-extent, so radius 0.5 gives a
           // cube of side 1.
           initializeShape(sim, shapeKindFromName(shape, "initialize_shape"), radius, height, thickness);
         },
         "shape"_a, "radius"_a, "height"_a = 0.0f, "thickness"_a = 0.0f,
         "Select the single particle shape and its dimensions: 'sphere' (radius), 'hollow_cylinder' (radius, height, "
         "thickness) or 'box' (half-extent = radius). RESETS the shape registry to this one shape (use add_shape for a "
         "mixture) and records the unit-mass inverse inertia that set_positions applies to every particle -- so call it "
         "BEFORE set_positions.")
      .def(
          "set_sdf_shape",
          [](Simulation& sim, const core::GridArrayF& grid, const Vec3& origin, const Vec3& spacing,
             const FloatArrayC& shell, const Vec3& invInertia, float boundingRadius) {
            // The check stands before the conversions, so a finalized simulation is refused
            // without first copying what may be a large grid.
            usable(sim, "set_sdf_shape");
            const GridSamples g = gridSamples(grid);
            // An empty shell array simply becomes an empty vector. That is a meaningful input and
            // not an error: it asks for the surface points to be sampled from the grid's own zero
            // level set.
            const std::vector<float> points = core::ndarray_to_vector(shell);
            setSdfShape(sim, g.samples, g.nx, g.ny, g.nz, points, f3(origin), f3(spacing), f3(invInertia),
                        boundingRadius);
          },
          "grid"_a, "origin"_a, "spacing"_a, "shell"_a, "inv_inertia"_a, "bounding_radius"_a, kSetSdfShapeDoc)
      .def(
          "add_shape",
          [](Simulation& sim, const std::string& shape, float radius, float height, float thickness) {
            usable(sim, "add_shape");
            // The index follows the registry's order. After initialize_shape there is one shape,
            // index 0, so the first add_shape returns 1 and num_shapes becomes 2. Particles stay
            // on shape 0 until set_shape_ids assigns them the new index.
            return addShape(sim, shapeKindFromName(shape, "add_shape"), radius, height, thickness);
          },
          "shape"_a, "radius"_a, "height"_a = 0.0f, "thickness"_a = 0.0f,
          "Append an analytic shape ('sphere' | 'hollow_cylinder' | 'box', dimensions as initialize_shape) to the "
          "registry and return its index, for a simulation with a MIXTURE of shapes. initialize_shape stays the "
          "single-shape entry point (it RESETS the registry). Assign the returned index with set_shape_ids.")
      .def(
          "add_sdf_shape",
          [](Simulation& sim, const core::GridArrayF& grid, const Vec3& origin, const Vec3& spacing,
             const FloatArrayC& shell, const Vec3& invInertia, float boundingRadius) {
            // Same conversions as set_sdf_shape, with the difference in the engine call: this one
            // appends and leaves earlier indices valid, while set_sdf_shape drops the registered
            // shapes, after which ids handed out before no longer name the same shapes.
            usable(sim, "add_sdf_shape");
            const GridSamples g = gridSamples(grid);
            const std::vector<float> points = core::ndarray_to_vector(shell);
            return addSdfShape(sim, g.samples, g.nx, g.ny, g.nz, points, f3(origin), f3(spacing), f3(invInertia),
                               boundingRadius);
          },
          "grid"_a, "origin"_a, "spacing"_a, "shell"_a, "inv_inertia"_a, "bounding_radius"_a,
          "Append a grid-SDF shape (arguments as set_sdf_shape) and return its index. set_sdf_shape stays the "
          "single-shape entry point (it RESETS the registry).")
      .def(
          "add_scene_shape",
          [](Simulation& sim, const IntArrayC& nodeInts, const FloatArrayC& nodeReals, int root,
             const FloatArrayC& shell, const Vec3& invInertia, float boundingRadius) {
            usable(sim, "add_scene_shape");
            // The tree arrives as two flat arrays that are read in step, 3 ints and 16 reals per
            // node. A tree of two nodes thus needs 6 ints and 32 reals, and root is the index of a
            // node, not an offset into either array.
            const std::vector<int> ints = core::ndarray_to_ints(nodeInts);
            const std::vector<float> reals = core::ndarray_to_vector(nodeReals);
            const std::vector<float> points = core::ndarray_to_vector(shell);
            // The inertia and the bounding radius are passed on as the caller gives them; this row
            // does not derive them from the tree, so they must be recomputed by the caller
            // whenever the tree changes.
            return addSceneShape(sim, ints, reals, root, points, f3(invInertia), boundingRadius);
          },
          "node_ints"_a, "node_reals"_a, "root"_a, "shell"_a, "inv_inertia"_a, "bounding_radius"_a,
          "Append a composed particle shape: a shape tree in the flat node encoding (3 ints + 16 reals per node) with "
          "root index `root`; `shell` the (M, 3) surface probe points, `inv_inertia` the unit-mass principal diagonal "
          "inverse inertia, `bounding_radius` the canonical enclosing radius. The tree's canonical frame MUST be its "
          "principal inertia frame: the rotational update uses the diagonal inverse inertia in that frame, and a tree "
          "authored in another frame is accepted but rotates wrongly without any error. Returns the shape id for "
          "set_shape_ids.");

  cls.def(
         "set_shape_ids",
         [](Simulation& sim, const IntArrayC& ids) {
           // With three registered shapes the valid ids are 0, 1 and 2. The workable order is to
           // register the shapes, call set_positions, and then call this: positions set afterwards
           // would put every particle back on shape 0.
           setShapeIds(usable(sim, "set_shape_ids"), core::ndarray_to_ints(ids));
         },
         "ids"_a,
         "Per-particle shape index (one int per particle, each < num_shapes). Refreshes each particle's inverse inertia "
         "from its new shape. Call it AFTER set_positions: set_positions resets every particle to shape 0 (and sizes "
         "the particle set this call is checked against).")
      .def_prop_ro(
          "num_shapes", [](const Simulation& sim) { return static_cast<int>(sim.hostShapes.size()); },
          "Number of registered particle shapes.");

  // Domain and periodicity.
  cls.def(
         "set_domain",
         [](Simulation& sim, const Vec3& min, const Vec3& max) {
           // First of two overloads with the same name. nanobind tries overloads in the order they
           // were registered, so two positional triples are taken as (min, max). To pass an extent
           // and an origin, name the arguments or give the periodic flags as well.
           setDomainMinMax(usable(sim, "set_domain").particles, f3(min), f3(max));
         },
         "min"_a, "max"_a,
         "Set the domain by (min, max) corner tuples (arbitrary origin); keeps current periodicity.")
      .def(
          "set_domain",
          [](Simulation& sim, const Vec3& extent, const Vec3& origin, const std::array<bool, 3>& periodic) {
            // Unlike the (min, max) form, this one also sets the periodicity. Leaving out periodic
            // applies its default of x and y periodic and z closed, which replaces flags set
            // earlier. For example, extent (2, 2, 4) with origin (1, 0, 0) spans (1, 0, 0) to (3,
            // 2, 4).
            setDomainExtent(usable(sim, "set_domain").particles, f3(extent), f3(origin), periodic.data());
          },
          "extent"_a, "origin"_a = Vec3{0.f, 0.f, 0.f}, "periodic"_a = std::array<bool, 3>{true, true, false},
          "Set the domain from its size and lower corner. `extent` is the box SIZE (not the far corner), `origin` the "
          "lower corner, `periodic` the per-axis flags. Equivalent to `set_domain(min=origin, max=origin+extent)` "
          "plus `set_periodic(*periodic)`.")
      .def(
          "set_periodic",
          [](Simulation& sim, bool x, bool y, bool z) { setPeriodic(usable(sim, "set_periodic").particles, x, y, z); },
          "x"_a, "y"_a, "z"_a, "Set the per-axis periodicity of the domain.")
      .def_prop_ro(
          "origin", [](const Simulation& sim) { return tuple3(sim.particles.domain.lo); },
          "The domain's lower corner (x, y, z).")
      .def_prop_ro(
          "extent", [](const Simulation& sim) { return tuple3(sim.particles.domain.L); },
          "The domain's size (x, y, z).")
      .def_prop_ro(
          "periodic",
          [](const Simulation& sim) {
            // The three flags are copied by value, as tuple3 does for the float members; it cannot
            // be reused here because it reads floats.
            const bool* f = sim.particles.domain.periodic;
            return std::tuple<bool, bool, bool>{f[0], f[1], f[2]};
          },
          "The per-axis periodic flags (x, y, z).");

  // Physical settings and materials.
  cls.def(
         "set_gravity",
         [](Simulation& sim, const Vec3& g) {
           setGravity(usable(sim, "set_gravity").particles, f3(g));
         },
         "gravity"_a,
         "Set the gravitational acceleration (gx, gy, gz) -- any sequence of three floats. The default is ZERO.")
      .def_prop_ro(
          "gravity", [](const Simulation& sim) { return tuple3(sim.particles.gravity); },
          "The gravitational acceleration (gx, gy, gz).")
      .def(
          "set_thermostat",
          [](Simulation& sim, float temperature, float tau, float kB) {
            // The reference is taken first so that an unusable simulation is reported before any
            // complaint about the arguments.
            Particles& p = usable(sim, "set_thermostat").particles;
            // A NaN or negative target stops every particle, an infinite one
            // gives NaN velocities; tau and kB <= 0 or NaN would switch the
            // thermostat off without a word (tau = 0 is the documented off).
            const float t = atLeastZero("set_thermostat", "temperature", temperature);
            const float coupling = atLeastZero("set_thermostat", "tau", tau);
            // Zero is refused for kB but accepted for tau: a zero tau is the documented way to
            // disable the thermostat, whereas a zero kB has no such meaning.
            const float boltzmann = atLeastZero("set_thermostat", "kB", kB, false);
            // The members are assigned after all three values have passed. Storing each one as it
            // is checked would let a bad kB leave a new temperature paired with the old coupling.
            p.thermostatTemperature = t;
            p.thermostatTau = coupling;
            p.thermostatKB = boltzmann;
          },
          "temperature"_a, "tau"_a, "kB"_a = 1.0f,
          "Enable a Berendsen-style velocity thermostat (target temperature, coupling time tau; tau = 0 disables).")
      .def(
          "set_solver_iterations",
          [](Simulation& sim, int pos, int vel) {
            setSolverIterations(usable(sim, "set_solver_iterations").particles, pos, vel);
          },
          "pos"_a, "vel"_a,
          "Set the XPBD position- and velocity-solve iteration counts. `vel` defaults to 0 (no velocity solve, hence no "
          "restitution).")
      .def(
          "set_hertz_material",
          [](Simulation& sim, int mat, float youngs, float poisson) {
            setHertzMaterial(usable(sim, "set_hertz_material").particles, mat, youngs, poisson);
          },
          "mat"_a, "youngs"_a, "poisson"_a,
          "Young's modulus and Poisson ratio of material id `mat` (0..7) for the Hertz-Mindlin engine.")
      .def(
          "set_stabilization",
          [](Simulation& sim, const std::string& mode) {
            setStabilization(usable(sim, "set_stabilization").particles, mode, false);
          },
          "mode"_a,
          "Stabilisation of resting contacts after the velocity iterations: 'off', 'onesided' (default: rows of "
          "resting stacks push only the upper body) or 'multilevel' (coarse corrections on aggregates of resting "
          "bodies).")
      .def_prop_ro(
          "stabilization", [](const Simulation& sim) { return stabilizationName(sim.particles); },
          "The stabilisation mode word.")
      .def(
          "set_restitution_model",
          [](Simulation& sim, const std::string& model) {
            setRestitutionModel(usable(sim, "set_restitution_model").particles, model);
          },
          "model"_a, "Select the restitution model: 'newton' or 'poisson'.")
      .def_prop_ro(
          "restitution_model", [](const Simulation& sim) { return restitutionModelName(sim.particles); },
          "The restitution model word ('newton' or 'poisson').")
      .def(
          "set_global_scale",
          [](Simulation& sim, float scale) {
            // The check runs before the write, so a refused value leaves the old scale in place.
            // The factor multiplies with the particle's own scale: a scale of 0.5, a global scale
            // of 2 and a base radius of 0.01 give an effective radius of 0.01.
            usable(sim, "set_global_scale").particles.globalScale = finite("set_global_scale", "scale", scale);
          },
          "scale"_a,
          "Set a global length scale applied to all particles (effective radius = scale x global_scale x base "
          "radius).")
      .def_prop_ro(
          "global_scale", [](const Simulation& sim) { return sim.particles.globalScale; }, "The global length scale.")
      .def(
          "set_dt", [](Simulation& sim, float dt) { setDt(usable(sim, "set_dt"), dt); }, "dt"_a,
          "Set the time step (> 0). step() and step_hertz() refuse to run until it has been set.")
      .def_prop_ro(
          "dt", [](const Simulation& sim) { return sim.particles.dt; },
          "The stored time step (0.001 until set_dt, although the steppers refuse to run before set_dt).")
      .def(
          "set_material_params",
          [](Simulation& sim, float restitutionNormal, float restitutionTangent, float friction) {
            Particles& p = usable(sim, "set_material_params").particles;
            // A non-finite restitution turns every contact impulse into NaN,
            // one above 1 makes contacts add energy.
            checkRestitution("set_material_params", "restitution_normal", restitutionNormal);
            // The tangential coefficient gets an explicit bound of -1, which the call for the
            // normal coefficient leaves at its default, because a tangential restitution may be
            // negative.
            checkRestitution("set_material_params", "restitution_tangent", restitutionTangent, -1.f);
            checkFinite("set_material_params", "friction", {friction});
            // Nothing is stored until the three checks are done, so a bad friction does not leave
            // half of a new material behind. Call this before the first set_pair_material, since
            // that call fills the pair table from the values held here.
            p.restitutionNormal = restitutionNormal;
            p.restitutionTangent = restitutionTangent;
            p.friction = friction;
          },
          "restitution_normal"_a, "restitution_tangent"_a = 0.0f, "friction"_a = 0.0f,
          "Set the global body-body material: normal and tangential restitution and Coulomb friction.")
      .def(
          "set_material_ids",
          [](Simulation& sim, const std::vector<int>& ids) {
            // The ids come in as a std::vector, so any Python sequence of ints is converted
            // element by element, whereas set_shape_ids takes an array.
            setMaterialIds(usable(sim, "set_material_ids").particles, ids);
          },
          "ids"_a,
          "Per-particle material ids (0..7). Pair (e, mu) values come from set_pair_material; without any "
          "set_pair_material call the global material applies everywhere.")
      .def(
          "set_pair_material",
          [](Simulation& sim, int a, int b, float restitution, float friction) {
            // One call covers both orders of the pair, (a, b) and (b, a). If the global material
            // is (0.5, 0.3) and the first call sets (0, 1) to (0.2, 0.6), the pair (0, 0) keeps
            // 0.5 and 0.3 from the seeding.
            setPairMaterial(usable(sim, "set_pair_material").particles, a, b, restitution, friction);
          },
          "a"_a, "b"_a, "restitution"_a, "friction"_a,
          "Symmetric pair material (restitution, friction) for material ids (a, b). The first call seeds every pair "
          "from the current global material.")
      .def(
          "set_wall_material_id",
          [](Simulation& sim, int wid, int mat) { setWallMaterialId(usable(sim, "set_wall_material_id"), wid, mat); },
          "wid"_a, "mat"_a, "Material id (0..7, or -1 for none) of wall `wid` for particle-wall contacts.");


  // Walls.
  cls.def(
         "add_analytic_wall",
         [](Simulation& sim, const IntArrayC& nodeInts, const FloatArrayC& nodeReals, int root, bool invert,
            float restitution, float friction) {
           // The node arrays use the encoding of add_scene_shape, but here the root's transform
           // places the solid in the world, while for a particle shape the tree is authored in the
           // body frame.
           usable(sim, "add_analytic_wall");
           const std::vector<int> ints = core::ndarray_to_ints(nodeInts);
           const std::vector<float> reals = core::ndarray_to_vector(nodeReals);
           return addAnalyticWall(sim, ints, reals, root, invert, restitution, friction);
         },
         "node_ints"_a, "node_reals"_a, "root"_a, "invert"_a, "restitution"_a = 0.0f, "friction"_a = 0.0f,
         "Add an ANALYTIC wall from a core shape tree in the flat node encoding (3 ints + 16 reals per node). "
         "invert=False for a stirrer/obstacle (grains outside the solid); invert=True for a container, built from a "
         "SOLID body (a solid cylinder for a drum). The wall is positioned by the node TRANSFORM -- an identity "
         "transform sits at the origin. Returns the wall index.")
      .def(
          "add_plane",
          [](Simulation& sim, const Vec3& point, const Vec3& normal) {
            // This row returns nothing, unlike add_analytic_wall and add_sdf_wall, whose returned
            // index is what set_wall_velocity expects. The normal's direction decides which side
            // is open: for a floor with grains above it, it points up.
            addPlane(usable(sim, "add_plane"), point, normal);
          },
          "point"_a, "normal"_a,
          "Add an infinite boundary wall plane through `point`, with `normal` pointing into the half-space the grains "
          "occupy (both 3-sequences). XPBD engine only; the Hertz engine takes SDF walls.")
      .def(
          "add_sdf_wall",
          [](Simulation& sim, const core::GridArrayF& grid, const Vec3& origin, const Vec3& spacing, float restitution,
             float friction) {
            usable(sim, "add_sdf_wall");
            const GridSamples g = gridSamples(grid);
            // Restitution and friction are stored with the wall as it is added. The sign of the
            // samples is a matter of side: a drum barrel's grid is positive inside the barrel and
            // negative in its shell, so a grid of the solid body of the drum has to be negated
            // first.
            return addSdfWall(sim, g.samples, g.nx, g.ny, g.nz, origin, spacing, restitution, friction);
          },
          "grid"_a, "origin"_a, "spacing"_a, "restitution"_a = 0.0f, "friction"_a = 0.0f,
          "Add a static world-space SDF wall/container (drum barrel, hopper, vibrating tray): `grid` is the signed "
          "distance on an (nx, ny, nz) array indexed [x, y, z] at world nodes origin + (x, y, z) * spacing -- POSITIVE "
          "in the void where grains live, NEGATIVE in the solid wall; restitution / friction are the binary "
          "particle-wall material. Returns the wall index (for set_wall_velocity).")
      .def(
          "set_wall_velocity",
          [](Simulation& sim, int wallIndex, const Vec3& linVel, const Vec3& angVel, const Vec3& center) {
            // Each call passes all three vectors, and an omitted one is zero, so giving just
            // ang_vel also clears a linear velocity set before. With ang_vel (0, 0, 2) about the
            // origin, the surface at (0.5, 0, 0) moves with (0, 1, 0).
            setWallVelocity(usable(sim, "set_wall_velocity"), wallIndex, linVel, angVel, center);
          },
          "wall_index"_a, "lin_vel"_a = Vec3{0.f, 0.f, 0.f}, "ang_vel"_a = Vec3{0.f, 0.f, 0.f},
          "center"_a = Vec3{0.f, 0.f, 0.f},
          "Set a wall's rigid-body surface velocity v(x) = lin_vel + ang_vel \u00d7 (x \u2212 center) (felt by grains in "
          "contact even though the geometry is static). Cheap; call every step for a vibrating wall.")
      .def(
          "set_wall_transform",
          [](Simulation& sim, int wallIndex, const Vec3& translation, const std::array<float, 4>& quat) {
            // Because placement is absolute, calling twice with translation (0, 0, 1) leaves the
            // wall one unit above its authored place, not two. Calling it with the defaults, a
            // zero translation and the identity quaternion, returns the wall to where it was
            // authored.
            setWallTransform(usable(sim, "set_wall_transform"), wallIndex, translation, quat);
          },
          "wall_index"_a, "translation"_a = Vec3{0.f, 0.f, 0.f},
          "quat"_a = std::array<float, 4>{0.f, 0.f, 0.f, 1.f},
          "Place an ANALYTIC wall (add_analytic_wall) rigidly in the world: quat (x,y,z,w) then translation, composed "
          "onto the AUTHORED root transform, so calls are absolute and never compound. This moves the GEOMETRY -- a "
          "stirrer blade sweeps -- where set_wall_velocity only gives the static surface a velocity field (enough for "
          "an axisymmetric drum). Drive both together each step: integrate ang_vel into the quaternion here and pass "
          "the same ang_vel to set_wall_velocity. Grid-SDF walls have no tree and are refused.");

  // Per-particle state.
  cls.def(
         "set_positions",
         [](Simulation& sim, const FloatArrayC& positions) {
           usable(sim, "set_positions");
           // The shape is checked here and not by particleRows, because that compares the row
           // count with the current number of particles, and this call is the one that sets that
           // number. Testing ndim first keeps shape(1) from being read on a one-dimensional array.
           if (positions.ndim() != 2 || (positions.shape(1) != 3 && positions.shape(1) != 4))
             throw std::invalid_argument("set_positions: expected an (N, 3) or (N, 4) array");
           // The flat copy loses the row length, so both extents go along. Twenty floats may be
           // five rows of four, with inverse masses in the last column, and the column count is
           // what tells the engine to read them.
           setPositionsFromArray(sim, core::ndarray_to_vector(positions), positions.shape(0), positions.shape(1));
         },
         "positions"_a,
         "Set particle positions from an (N, 3) array, or (N, 4) whose column 3 is the INVERSE mass (0 is remapped to "
         "1; use set_inv_mass for a fixed body). N may not exceed `capacity`. This (re)sizes the particle set and "
         "RESETS every particle's quaternion, scale, inverse mass, shape id (to 0), velocities and gid -- so every "
         "other per-particle setter goes AFTER it.")
      .def(
          "set_velocities",
          [](Simulation& sim, const FloatArrayC& a) {
            // Velocities go through setRows, so a sleeping particle that is given a new velocity
            // wakes; the same holds for the other setters built on it.
            setRows(sim, "set_velocities", "velocities", a, 3, &Particles::vel);
          },
          "velocities"_a, "Set particle velocities from an (N, 3) array.")
      .def(
          "set_external_forces",
          [](Simulation& sim, const FloatArrayC& a) {
            // Forces do not use setRows, since setting them must also suspend island sleeping. The
            // particleRows argument is evaluated before setExternalForces starts, so the
            // usability, shape and finiteness checks are complete by the time forces are written.
            setExternalForces(sim.particles, particleRows(sim, "set_external_forces", "forces", a, 3));
          },
          "forces"_a,
          "Set persistent per-particle external forces from an (N, 3) array (kept until set again or cleared; island "
          "sleeping is bypassed while they are set).")
      .def(
          "clear_external_forces",
          [](Simulation& sim) { clearExternalForces(usable(sim, "clear_external_forces").particles); },
          "Zero every external force and let island sleeping resume.")
      .def(
          "set_external_torques",
          [](Simulation& sim, const FloatArrayC& a) {
            // Torques follow the same path as forces and have their own clear call. They are given
            // in the world frame, while the inverse inertia belongs to the particle's principal
            // frame.
            setExternalTorques(sim.particles, particleRows(sim, "set_external_torques", "torques", a, 3));
          },
          "torques"_a,
          "Set persistent per-particle external torques (world frame) from an (N, 3) array (island sleeping is bypassed "
          "while they are set).")
      .def(
          "clear_external_torques",
          [](Simulation& sim) { clearExternalTorques(usable(sim, "clear_external_torques").particles); },
          "Zero every external torque and let island sleeping resume.")
      .def(
          "set_quaternions",
          [](Simulation& sim, const FloatArrayC& a) {
            setRows(sim, "set_quaternions", "quaternions", a, 4, &Particles::quat);
          },
          "quaternions"_a, "Set particle orientation quaternions (x, y, z, w) from an (N, 4) array.")
      .def(
          "set_angular_velocities",
          [](Simulation& sim, const FloatArrayC& a) {
            setRows(sim, "set_angular_velocities", "angular_velocities", a, 3, &Particles::angVel);
          },
          "angular_velocities"_a, "Set particle angular velocities (world frame) from an (N, 3) array.")
      .def(
          "set_inv_inertia",
          [](Simulation& sim, const FloatArrayC& a) {
            // Call this after set_positions and set_shape_ids. Both write the inverse inertia of
            // the particles from their shapes, so values set here before either of them would be
            // overwritten.
            setRows(sim, "set_inv_inertia", "inv_inertia", a, 3, &Particles::invInertia);
          },
          "inv_inertia"_a, "Set the per-particle principal-frame diagonal inverse inertia from an (N, 3) array.")
      .def(
          "set_inv_mass",
          [](Simulation& sim, const FloatArrayC& a) {
            // This is the way to fix a body in place: a 0 in column 3 of set_positions is turned
            // into 1, while a 0 given here is kept. An entry of 0.5 means a mass of 2.
            setInvMass(sim.particles, particleEntries(sim, "set_inv_mass", "inv_mass", a));
          },
          "inv_mass"_a, "Set per-particle inverse mass, an (N,) array (0 = fixed body).")
      .def(
          "set_scales_uniform",
          [](Simulation& sim, float scale) {
            setScalesUniform(usable(sim, "set_scales_uniform").particles, finite("set_scales_uniform", "scale", scale));
          },
          "scale"_a, "Give every particle the same scale (and growth target).")
      .def(
          "set_scales",
          [](Simulation& sim, const FloatArrayC& a) {
            // The growth targets are set along with the scales; otherwise active growth, which
            // computes scale as target times factor, would pull the particles back towards their
            // former sizes.
            setScales(sim.particles, particleEntries(sim, "set_scales", "scales", a));
          },
          "scales"_a, "Set per-particle scales (and growth targets) from an (N,) array.")
      .def(
          "set_growth_params",
          [](Simulation& sim, float rate, float newFactor) {
            Particles& p = usable(sim, "set_growth_params").particles;
            // A non-finite rate makes the factor NaN at the next substep, and an
            // infinite factor makes every scale infinite at once.
            checkFinite("set_growth_params", "rate", {rate});
            checkFinite("set_growth_params", "new_factor", {newFactor});
            // The default new_factor of -1 is not positive, so a call with the rate alone leaves
            // the current factor as it is. With a target scale of 2, a factor of 0.5 shows the
            // particle at scale 1. Both numbers are checked above before either is applied.
            setGrowthParams(p, rate, newFactor);
          },
          "rate"_a, "new_factor"_a = -1.0f,
          "Set the particle growth rate and, when `new_factor` > 0, the current growth factor (scale = target scale x "
          "factor).")
      .def_prop_ro(
          "growth_factor", [](const Simulation& sim) { return sim.particles.growthFactor; },
          "The growth factor, -1 when growth is inactive.")
      .def_prop_ro(
          "growth_rate", [](const Simulation& sim) { return sim.particles.growthRate; }, "The growth rate.");

  // Read-back.
  cls.def(
         "get_masses",
         [](Simulation& sim) {
           std::vector<float> masses = getMasses(usable(sim, "get_masses").particles);
           // The length is taken before the move. Reading masses.size() inside the call below
           // would depend on the order in which the arguments are evaluated and could see an
           // emptied vector.
           const std::size_t n = masses.size();
           return core::vectorToNdarray(std::move(masses), {n});
         },
         "Return per-particle masses (1 / inverse mass; 0 for fixed bodies) as an (N,) array.")
      .def(
          "get_positions", [](Simulation& sim) { return copyRows(sim, "get_positions", &Particles::pos); },
          "Return particle positions as an (N, 3) numpy array.")
      .def(
          "get_velocities", [](Simulation& sim) { return copyRows(sim, "get_velocities", &Particles::vel); },
          "Return particle velocities as an (N, 3) numpy array.")
      .def(
          "get_angular_velocities",
          [](Simulation& sim) { return copyRows(sim, "get_angular_velocities", &Particles::angVel); },
          "Return particle angular velocities (world frame) as an (N, 3) numpy array.")
      .def(
          "get_inv_inertia", [](Simulation& sim) { return copyRows(sim, "get_inv_inertia", &Particles::invInertia); },
          "Return the per-particle principal-frame diagonal inverse inertia as an (N, 3) array.")
      .def(
          "get_quaternions", [](Simulation& sim) { return copyRows(sim, "get_quaternions", &Particles::quat); },
          "Return particle orientation quaternions (x, y, z, w) as an (N, 4) numpy array.")
      .def(
          "get_scales", [](Simulation& sim) { return copyRows(sim, "get_scales", &Particles::scale); },
          "Return per-particle scales as an (N,) numpy array.")
      .def(
          "get_positions_view", [](Simulation& sim) { return viewRows(sim, "get_positions_view", &Particles::pos); },
          "Zero-copy (N, 3) array over the engine's positions: reads see the latest values, writes move particles. "
          STALE_AFTER_GROWTH)
      .def(
          "get_velocities_view",
          [](Simulation& sim) { return viewRows(sim, "get_velocities_view", &Particles::vel); },
          "Zero-copy (N, 3) array over the engine's velocities: reads see the latest values, writes change them. "
          STALE_AFTER_GROWTH)
      .def(
          "get_external_forces_view",
          [](Simulation& sim) { return viewRows(sim, "get_external_forces_view", &Particles::extForce, false); },
          "Zero-copy (N, 3) array over the external forces, for writing per-step loads such as fluid drag; writes "
          "through it do not suspend island sleeping. " STALE_AFTER_GROWTH)
      .def(
          "get_inv_mass_view",
          [](Simulation& sim) { return viewRows(sim, "get_inv_mass_view", &Particles::invMass); },
          "Zero-copy (N,) array over the inverse masses: reads see the latest values, writes change them. "
          STALE_AFTER_GROWTH);
#undef STALE_AFTER_GROWTH

  // The steppers are registered on the same class object by their own binders, so step() and
  // step_hertz() share the particle set configured by the rows above.
  bindStepping(cls);
  bindStepHertz(cls);

  // The particle count is a plain member and can be read directly. The contact, manifold and
  // overlap values live in views that may be unallocated, so they go through readCounter and give
  // 0 before the first substep has allocated them.
  cls.def_prop_ro(
         "num_particles", [](const Simulation& sim) { return sim.particles.numParticles; },
         "The number of owned particles (set by set_positions).")
      .def_prop_ro(
          "num_contacts", [](const Simulation& sim) { return readCounter(sim.particles.contactCount); },
          "The number of contacts stored by the last narrow phase (a substep or compute_overlaps).")
      .def_prop_ro(
          "num_manifolds", [](const Simulation& sim) { return readCounter(sim.particles.manifoldCount); },
          "The number of contact manifolds of the last substep.")
      .def_prop_ro(
          "max_overlap", [](const Simulation& sim) { return readCounter(sim.particles.maxOverlap); },
          "The largest overlap met by the last position iteration of the last substep (the narrow phase's when none "
          "ran; under the Jacobi solver the largest of the narrow phase and every pass), or the last compute_overlaps "
          "result.")
      .def(
          "compute_overlaps", [](Simulation& sim) { return computeOverlapsKokkos(usable(sim, "compute_overlaps")); },
          "Measure and return the maximum interpenetration of the current committed state: between grains and of "
          "grains into planes and walls.");

  // Adds get_sdf_grid and export_sdf, which rebuild the signed distance of the bed from the
  // current particle state each time they are called.
  bindPackedBedGrid(cls);
  bindParticleWriters(cls);

  // Solver options.
  cls.def(
         "set_sleeping",
         [](Simulation& sim, bool enabled, float thresholdScale, int consecutive, float wakeScale, bool wakeOnLost,
            float immovableFrac) {
           // Leaving out an argument does not keep its previous value: the Python defaults 2, 64
           // and 40 are passed on and replace earlier settings. To switch sleeping on again with a
           // threshold chosen before, pass a non-positive one. The default immovable_frac of 0 is
           // a value as well; it takes a negative number to keep the old fraction.
           setSleeping(usable(sim, "set_sleeping").particles, enabled, thresholdScale, consecutive, wakeScale,
                       wakeOnLost, immovableFrac);
         },
         "enabled"_a, "threshold_scale"_a = 2.0f, "consecutive"_a = 64, "wake_scale"_a = 40.0f,
         "wake_on_lost_contact"_a = false, "immovable_frac"_a = 0.f,
         "Island sleeping: resting bodies are frozen after `consecutive` quiet substeps and woken by disturbance. "
         "Non-positive thresholds (or a negative immovable_frac) keep the previous values. enabled=False wakes every "
         "body. A body whose position, velocity, orientation, mass, inertia or scale a setter or a zero-copy array "
         "changes wakes at the next substep; so does every body when gravity or the set of boundaries changes, and every "
         "body a wall touches before or after a change of its placement or velocity.")
      .def_prop_ro(
          "sleeping", [](const Simulation& sim) { return sim.particles.sleeping; },
          "Whether island sleeping is enabled.")
      .def_prop_ro(
          "num_asleep", [](Simulation& sim) { return numAsleep(usable(sim, "num_asleep").particles); },
          "The number of particles currently asleep (frozen by island sleeping).")
      .def(
          "set_verlet_skin",
          [](Simulation& sim, float skinFrac) { setVerletSkin(usable(sim, "set_verlet_skin").particles, skinFrac); },
          "skin_frac"_a,
          "Verlet skin as a fraction of the largest radius (0 = no cached pair list); invalidates the cached list. "
          "Refuses a negative or non-finite value.")
      .def_prop_ro(
          "verlet_skin", [](const Simulation& sim) { return sim.particles.verletSkinFrac; },
          "The Verlet skin fraction.")
      .def(
          "set_incremental_coloring",
          [](Simulation& sim, bool enabled) { usable(sim, "set_incremental_coloring").particles.incrementalColoring = enabled; },
          "enabled"_a, "Enable or disable the warm-started contact colouring.")
      .def_prop_ro(
          "incremental_coloring", [](const Simulation& sim) { return sim.particles.incrementalColoring; },
          "Whether the contact colouring is warm-started.")
      .def(
          "set_shell_detection",
          [](Simulation& sim, const std::string& mode) { setShellDetection(usable(sim, "set_shell_detection"), mode); },
          "mode"_a,
          "Shell probing: 'one_way' (each pair probed from one side) or 'two_way' (both sides; doubles the contact "
          "budget).")
      .def_prop_ro(
          "shell_detection", [](const Simulation& sim) { return shellDetectionName(sim.particles); },
          "The shell detection mode word ('one_way' or 'two_way').");
}

}  // namespace gralon::dem::python
