/*
 * Publishes one simulation's instruments and solver switches to Python as the Diagnostics class.
 * Each entry is a lambda that goes through the `Simulation*` held by Diagnostics. The methods
 * first pass the simulation and their own name to `usable`, which refuses one that was finalized
 * or is used in a forked child, while the read-only properties return stored settings without that
 * step. Setters change fields of `particles`, and the instruments return plain Python values: a
 * dict, a tuple built by statsTuple, or an array made from a host vector.
 */
#include "core/python/ArrayExchange.hpp"
#include "dem/coloring/ColoringDiagnostics.hpp"
#include "dem/shapes/WallProbes.hpp"
#include "dem/state/Settings.hpp"
#include "dem/velocity/RestBankStats.hpp"
#include "python/Bindings.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <stdexcept>
#include <string>
#include <tuple>

namespace gralon::dem::python {

using namespace nb::literals;

namespace {

// Copies the counters first, so that the dict is built from one snapshot. The key strings are what
// Python callers index by, so renaming one breaks them even though the C++ still compiles.
nb::dict splitStatsDict(const Simulation& sim) {
  const SplitStatsCounters c = sim.particles.splitStats;
  nb::dict d;
  d["vel_hub_copies"] = c.vel_hub_copies;
  d["pos_hub_copies"] = c.pos_hub_copies;
  d["light_hubs"] = c.light_hubs;
  d["split_bodies_vel"] = c.split_bodies_vel;
  d["split_bodies_pos"] = c.split_bodies_pos;
  d["unfired_split_contacts"] = c.unfired_split_contacts;
  d["drift_migrations"] = c.drift_migrations;
  d["ml_hub_aggregated"] = c.ml_hub_aggregated;
  d["vel_iters_used"] = c.vel_iters_used;
  d["pos_iters_used"] = c.pos_iters_used;
  d["orphan_clamps"] = c.orphan_clamps;
  return d;
}

// Reduces the first `n` entries of `values` to (sum, max, number of entries above 0). The caller
// has to pass the count that belongs to the array, since the view's own extent is not consulted
// here.
std::tuple<double, double, int> statsTuple(View<const float*> values, int n) {
  // With nothing to reduce, as before there are particles or after a substep without manifolds,
  // the answer is (0.0, 0.0, 0) and no kernel is launched.
  if (n < 1) return {0.0, 0.0, 0};
  const RestBankStats s = restBankStatsKokkos(values, n);
  return {s.sum, static_cast<double>(s.max), s.count};
}

}  // namespace

void defineDiagnostics(nb::module_& m) {
  // No constructor is bound, so Python code cannot create a Diagnostics itself and has to get one
  // from a simulation. The struct holds a bare pointer, so the Simulation must outlive each
  // Diagnostics that refers to it.
  nb::class_<Diagnostics>(m, "Diagnostics",
                          "Developer tier of a Simulation, reached as `sim.diagnostics`: instruments, ablations and "
                          "execution-policy switches. Nothing here is needed to set up, run or read out a simulation; "
                          "the setters that CHANGE RESULTS say so in their docstring.")
      .def(
          "set_stabilization",
          [](const Diagnostics& d, const std::string& mode) {
            // `usable` is evaluated as part of the argument, so a refused simulation throws before
            // the setter is entered and no setting has changed. The other setters here rely on the
            // same order.
            setStabilization(usable(*d.sim, "set_stabilization").particles, mode, true);
          },
          "mode"_a,
          "CHANGES RESULTS. The full stabilisation mode set: 'off', 'onesided', 'multilevel', and the measurement "
          "modes 'escalate' (up to 256 plain sweeps) and 'ordered' (bottom-up then top-down sweeps by height level).")
      .def(
          "set_velocity_solver",
          [](const Diagnostics& d, const std::string& name) {
            setVelocitySolver(usable(*d.sim, "set_velocity_solver").particles, name);
          },
          "name"_a,
          "CHANGES RESULTS. Velocity solver: 'gauss_seidel' (coloured projected Gauss-Seidel, default) or 'jacobi' "
          "(mass-split Jacobi with a fixed iteration count and a separate friction pass).")
      .def_prop_ro(
          "velocity_solver", [](const Diagnostics& d) { return velocitySolverName(d.sim->particles); },
          "The velocity solver word ('gauss_seidel' or 'jacobi').")
      .def(
          "set_cuda_graphs",
          [](const Diagnostics& d, bool enabled) { usable(*d.sim, "set_cuda_graphs").particles.cudaGraphs = enabled; },
          "enabled"_a, "Stored and reported only: the OpenMP back end launches no graphs.")
      .def_prop_ro(
          "cuda_graphs", [](const Diagnostics& d) { return d.sim->particles.cudaGraphs; },
          "The stored graph-launch switch.")
      .def(
          "set_fused_sweeps",
          [](const Diagnostics& d, const std::string& mode) {
            setFusedSweeps(usable(*d.sim, "set_fused_sweeps").particles, mode);
          },
          "mode"_a, "Stored and reported only ('auto', 'on' or 'off'): the sweeps always run as separate launches.")
      .def_prop_ro(
          "fused_sweeps", [](const Diagnostics& d) { return fusedSweepsName(d.sim->particles); },
          "The stored fused-sweep word.")
      .def(
          "coloring_conflicts",
          [](const Diagnostics& d) { return coloringConflicts(usable(*d.sim, "coloring_conflicts").particles); },
          "(velocity, position) colouring-invariant violations of the last substep: colours met twice at one "
          "vertex. 0 for a valid colouring. Describes the contacts the colouring was made for: the counts found "
          "then are kept when compute_overlaps replaces those contacts, whatever the caller does until the next "
          "substep.")
      .def(
          "coloring_leftovers",
          [](const Diagnostics& d) { return coloringLeftovers(usable(*d.sim, "coloring_leftovers").particles); },
          "(velocity, position) edges of the last substep's contact graphs left without a colour (velocity: "
          "only when that substep ran the Gauss-Seidel solver). Describes the contacts the colouring was made "
          "for: the counts found then are kept when compute_overlaps replaces those contacts, whatever the "
          "caller does until the next substep.")
      .def(
          "multilevel_coloring_conflicts",
          [](const Diagnostics& d) {
            return multilevelColoringConflicts(usable(*d.sim, "multilevel_coloring_conflicts").particles);
          },
          "Same-colour conflicts of the level colourings of the last substep's contact hierarchy (0 when it built "
          "none), kept like coloring_conflicts when compute_overlaps replaces its contacts.")
      .def(
          "split_stats", [](const Diagnostics& d) { return splitStatsDict(usable(*d.sim, "split_stats")); },
          "Hub-copy and iteration statistics of the last substep (ml_hub_aggregated: of the last step/relax call).")
      .def(
          "rest_orphan_stats",
          [](const Diagnostics& d) {
            // The orphaned budgets are stored per body, so the particle count is the length to
            // reduce.
            const Particles& p = usable(*d.sim, "rest_orphan_stats").particles;
            return statsTuple(p.bodyOrphan, p.numParticles);
          },
          "(sum, max, count > 0) of the per-body orphaned restitution budgets (Poisson model).")
      .def(
          "rest_bank_stats",
          [](const Diagnostics& d) {
            const Particles& p = usable(*d.sim, "rest_bank_stats").particles;
            // The banks are stored per manifold, and prevManifoldCount is the count kept with
            // them. The live manifoldCount, which profiling_info reads, can differ from it, for
            // instance once compute_overlaps has replaced the contacts; using it here could cut
            // banks off or read past the committed ones.
            return statsTuple(p.prevRestBank, p.prevManifoldCount);
          },
          "(sum, max, count > 0) of the committed restitution banks of the last substep (Poisson model).")
      .def(
          "wall_sdf_at",
          [](const Diagnostics& d, int wallIndex, const core::FloatArrayC& points) {
            // The simulation is checked before the array, so a finalized simulation is reported as
            // such even when `points` has a bad shape as well.
            Simulation& sim = usable(*d.sim, "wall_sdf_at");
            // The order of the two tests matters: shape(1) exists only when there are at least two
            // axes, and `||` stops before reading it otherwise. A (5, 3) array passes, while a
            // flat array of 15 numbers or a single point of shape (3,) is refused; one point has
            // to come as (1, 3).
            if (points.ndim() != 2 || points.shape(1) != 3)
              throw std::invalid_argument("wall_sdf_at: points must be an (M, 3) array");
            // The points travel as one flat vector of x, y, z triples, so a (5, 3) input becomes
            // 15 floats and yields 5 distances.
            std::vector<float> values = wallSdfAt(sim, wallIndex, core::ndarray_to_vector(points));
            // The length is read before the move. Function arguments are evaluated in unspecified
            // order, so calling values.size() inside the call below could see a vector that has
            // already been emptied.
            const std::size_t m = values.size();
            return core::vectorToNdarray(std::move(values), {m});
          },
          "wall_index"_a, "points"_a,
          "The wall's signed distance at world points: (M,3) in -> (M,) out, POSITIVE in the void where the grains "
          "live -- exactly what the narrow phase reads, so it is the honest check of a set_wall_transform placement "
          "and the way to draw a stirrer.")
      .def(
          "profiling_info",
          [](const Diagnostics& d) {
            const Particles& p = usable(*d.sim, "profiling_info").particles;
            nb::dict info;
            info["num_particles"] = p.numParticles;
            // Unlike num_particles, a plain member, the contact count, manifold count and largest
            // overlap live in views, and each readScalar fetches one of them separately.
            info["num_contacts"] = readScalar(p.contactCount);
            info["num_manifolds"] = readScalar(p.manifoldCount);
            // The widening is exact and adds no precision: an overlap stored as 0.1f appears in
            // Python as 0.10000000149011612.
            info["max_overlap"] = static_cast<double>(readScalar(p.maxOverlap));
            return info;
          },
          "Counts of the last substep: {'num_particles', 'num_contacts', 'num_manifolds', 'max_overlap'}.");
}

}  // namespace gralon::dem::python
