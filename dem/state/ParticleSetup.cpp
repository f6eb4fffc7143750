/*
 * Host-side writes to the particle views: a reset that sizes the set, followed by setters that
 * change single properties of the bodies in it. The reset comes first, because it fixes
 * numParticles, which bounds the later loops and which the shape check compares against. Array
 * input with inverse masses goes through the same reset and then overwrites the masses. Load and
 * mass setters hand their rows to the caller-write helpers, while the scale and shape setters
 * compare old values with new ones themselves to decide which sleepers to wake.
 */
#include "dem/state/ParticleSetup.hpp"

#include "dem/state/Allocate.hpp"
#include "dem/state/CallerWrites.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace gralon::dem {
namespace {

std::invalid_argument capacityError(std::size_t n, int capacity) {
  return std::invalid_argument("set_positions: " + std::to_string(n) + " particles exceed Simulation(capacity=" +
                               std::to_string(capacity) + ")");
}

// Values land in storage order, so k floats per row fill row 0, then row 1, and so on. The length
// is not compared with the view here; callers must have matched it.
template <class V>
void writeFlat(const V& view, const std::vector<float>& values) {
  if (!values.empty()) std::copy(values.begin(), values.end(), view.data());
}

}  // namespace

void setPositions(Simulation& sim, const std::vector<float>& xyz) {
  Particles& p = sim.particles;
  // Integer division drops an incomplete last triple: 7 floats give 2 particles, though the
  // finiteness check still reads all 7.
  const std::size_t n = xyz.size() / 3;
  if (n > static_cast<std::size_t>(p.capacity)) throw capacityError(n, p.capacity);
  checkFinite("set_positions", "positions", xyz);
  // Room for the new bodies' contacts; refused growth leaves the state as it was.
  ensureContactCapacity(p, static_cast<std::int64_t>(n), 0);

  // The committed manifolds and Hertz pairs belong to the earlier bodies. A pair count of -1,
  // unlike 0, forces the pair list to be rebuilt before the next step.
  p.prevManifoldCount = 0;
  p.hertzPairCount = -1;
  p.hertzPrevPairCount = 0;
  // Equal counts also drop the periodic ghost images, which sit in the slots after the owned
  // particles.
  p.numParticles = p.numTotal = static_cast<int>(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int d = 0; d < 3; ++d) {
      p.pos(i, d) = xyz[3 * i + d];
      p.vel(i, d) = 0.f;
      p.angVel(i, d) = 0.f;
      p.invInertia(i, d) = sim.unitInvInertia[d];
      p.quat(i, d) = 0.f;
    }
    p.quat(i, 3) = 1.f;
    p.invMass(i) = 1.f;
    p.scale(i) = 1.f;
    p.shapeId(i) = 0;
    p.gid(i) = static_cast<int>(i);
  }
  deepCopyOn(p.targetScale, p.scale);
  // Every body is new: none may stay frozen where an earlier one slept.
  wakeAllBodies(p);
}

void setPositionsFromArray(Simulation& sim, const std::vector<float>& values, std::size_t rows, std::size_t columns) {
  const Particles& p = sim.particles;
  // Tested here as well as in setPositions, so that an oversized request fails before the
  // temporary is allocated.
  if (rows > static_cast<std::size_t>(p.capacity)) throw capacityError(rows, p.capacity);
  std::vector<float> xyz(3 * rows);
  // The source stride is the column count: with 4 columns, row 2 is read from values[8..10] into
  // xyz[6..8].
  for (std::size_t i = 0; i < rows; ++i)
    for (int d = 0; d < 3; ++d) xyz[3 * i + d] = values[columns * i + d];
  setPositions(sim, xyz);
  // Has to follow setPositions, which sets every inverse mass to 1.
  if (columns == 4)
    for (std::size_t i = 0; i < rows; ++i) {
      const float invMass = values[4 * i + 3];
      // A 0 therefore cannot fix a body through this path, whereas a negative value is stored as
      // it is and counts as fixed.
      sim.particles.invMass(i) = invMass == 0.f ? 1.f : invMass;
    }
}

void checkParticleRows(const char* method, std::size_t rank, std::size_t rows, std::size_t columns, int k, int n) {
  if (rank != 2 || columns != static_cast<std::size_t>(k))
    throw std::invalid_argument(std::string(method) + ": expected an (N, " + std::to_string(k) + ") array");
  if (rows != static_cast<std::size_t>(n))
    throw std::invalid_argument(std::string(method) + ": " + std::to_string(rows) + " rows but num_particles = " +
                                std::to_string(n) + " (set_positions sizes the particle set; call it first)");
}

void checkParticleEntries(const char* method, std::size_t rank, std::size_t entries, int n) {
  if (rank != 1) throw std::invalid_argument(std::string(method) + ": expected an (N,) array");
  if (entries != static_cast<std::size_t>(n))
    throw std::invalid_argument(std::string(method) + ": " + std::to_string(entries) + " entries but num_particles = " +
                                std::to_string(n) + " (set_positions sizes the particle set; call it first)");
}

void checkFinite(const char* method, const char* what, const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(method) + ": " + what + " must be finite");
}

void writeRows(const V3& view, const std::vector<float>& values) { writeFlat(view, values); }
void writeRows(const V4& view, const std::vector<float>& values) { writeFlat(view, values); }
void writeRows(const Vf& view, const std::vector<float>& values) { writeFlat(view, values); }

// A sleeper is held where it lies: a load set on it or taken off wakes it.
void setExternalForces(Particles& p, const std::vector<float>& values) {
  writeBodyRows(p, p.extForce, values);
  p.externalForceFlag = true;
}

void setExternalTorques(Particles& p, const std::vector<float>& values) {
  writeBodyRows(p, p.extTorque, values);
  p.externalTorqueFlag = true;
}

void clearExternalForces(Particles& p) {
  // Read before the flag is cleared below: endLoadBypass runs only if forces had been set since
  // the last clear.
  const bool raised = p.externalForceFlag;
  clearBodyRows(p, p.extForce);
  p.externalForceFlag = false;
  if (raised) endLoadBypass(p);
}

void clearExternalTorques(Particles& p) {
  const bool raised = p.externalTorqueFlag;
  clearBodyRows(p, p.extTorque);
  p.externalTorqueFlag = false;
  if (raised) endLoadBypass(p);
}

// Values pass on as given, without the 0-to-1 substitution of setPositionsFromArray.
void setInvMass(Particles& p, const std::vector<float>& values) { writeBodyRows(p, p.invMass, values); }

namespace {

// A sleeper that changes size would keep the contacts of its old size.
void wakeRescaled(Particles& p, const std::vector<float>& values) {
  for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(p.numParticles); ++i)
    if (p.scale(i) != values[i]) wakeBody(p, static_cast<int>(i));
}

}  // namespace

void setScales(Particles& p, const std::vector<float>& values) {
  // Must precede the writes, since it compares the new values with the sizes still held in
  // p.scale.
  wakeRescaled(p, values);
  writeFlat(p.targetScale, values);
  deepCopyOn(p.scale, p.targetScale);
}

void setScalesUniform(Particles& p, float scale) {
  wakeRescaled(p, std::vector<float>(static_cast<std::size_t>(p.numParticles), scale));
  for (int i = 0; i < p.numParticles; ++i) p.scale(i) = scale;
  deepCopyOn(p.targetScale, p.scale);
}

void setShapeIds(Simulation& sim, const std::vector<int>& ids) {
  Particles& p = sim.particles;
  if (ids.size() != static_cast<std::size_t>(p.numParticles))
    throw std::runtime_error("set_shape_ids: expected one id per particle");
  const auto shapes = static_cast<int>(sim.hostShapes.size());
  for (int id : ids)
    if (id < 0 || id >= shapes) throw std::runtime_error("set_shape_ids: shape id out of range");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The comparisons need the old values, so each comes before its overwrite. A body keeping its
    // id still wakes if its stored inverse inertia differs from the shape table's on some axis.
    bool changed = p.shapeId(i) != ids[i];
    p.shapeId(i) = ids[i];
    for (int d = 0; d < 3; ++d) {
      changed = changed || p.invInertia(i, d) != sim.hostShapeInvInertia[ids[i]][d];
      p.invInertia(i, d) = sim.hostShapeInvInertia[ids[i]][d];
    }
    if (changed) wakeBody(p, static_cast<int>(i));
  }
}

std::vector<float> getMasses(const Particles& p) {
  std::vector<float> masses(p.numParticles);
  for (int i = 0; i < p.numParticles; ++i) {
    const float invMass = p.invMass(i);
    // An inverse mass of 0.25 gives 4; a negative one gives 0.
    masses[i] = invMass > 0.f ? 1.f / invMass : 0.f;
  }
  return masses;
}

}  // namespace gralon::dem
