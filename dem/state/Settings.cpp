#include "dem/state/Settings.hpp"

#include "dem/state/Allocate.hpp"
#include "dem/state/CallerWrites.hpp"

#include <cmath>
#include <stdexcept>

namespace gralon::dem {

namespace {

bool allFinite(const F3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

// A box without extent on some axis wraps every grain of a periodic axis onto
// its lower face, and a negative extent turns the box inside out; neither has a
// use, so both forms refuse them.
void setDomainMinMax(Particles& p, const F3& min, const F3& max) {
  if (!allFinite(min) || !allFinite(max)) throw std::invalid_argument("set_domain: min and max must be finite");
  for (int d = 0; d < 3; ++d) {
    const float extent = max[d] - min[d];
    if (!(std::isfinite(extent) && extent > 0.f))
      throw std::invalid_argument("set_domain: max - min must be finite and > 0 on every axis");
  }
  for (int d = 0; d < 3; ++d) {
    p.domain.lo[d] = min[d];
    p.domain.hi[d] = max[d];
    p.domain.L[d] = max[d] - min[d];
  }
}

void setDomainExtent(Particles& p, const F3& extent, const F3& origin, const bool periodic[3]) {
  if (!allFinite(origin)) throw std::invalid_argument("set_domain: origin must be finite");
  for (int d = 0; d < 3; ++d)
    if (!(std::isfinite(extent[d]) && extent[d] > 0.f))
      throw std::invalid_argument("set_domain: extent must be finite and > 0 on every axis");
  for (int d = 0; d < 3; ++d) {
    const float hi = origin[d] + extent[d];
    if (!(std::isfinite(hi) && hi > origin[d]))
      throw std::invalid_argument("set_domain: origin + extent must be finite and above origin on every axis");
  }
  for (int d = 0; d < 3; ++d) {
    p.domain.lo[d] = origin[d];
    p.domain.hi[d] = origin[d] + extent[d];
    p.domain.L[d] = extent[d];  // as given, not recomputed from the corners
    p.domain.periodic[d] = periodic[d];
  }
}

void setPeriodic(Particles& p, bool x, bool y, bool z) {
  p.domain.periodic[0] = x;
  p.domain.periodic[1] = y;
  p.domain.periodic[2] = z;
}

void setSolverIterations(Particles& p, int pos, int vel) {
  // A negative count runs nothing, as 0 does, and is no count at all.
  if (pos < 0) throw std::invalid_argument("set_solver_iterations: pos must be >= 0");
  if (vel < 0) throw std::invalid_argument("set_solver_iterations: vel must be >= 0");
  p.posIterations = pos;
  p.velIterations = vel;
}

void setDt(Simulation& sim, float dt) {
  if (!(dt > 0.f)) throw std::invalid_argument("set_dt: dt must be > 0 (relax() is the dynamics-free substep)");
  if (!std::isfinite(dt)) throw std::invalid_argument("set_dt: dt must be finite");
  sim.particles.dt = dt;
  sim.dtSet = true;
}

void setSleeping(Particles& p, bool enabled, float thresholdScale, int consecutive, float wakeScale,
                 bool wakeOnLostContact, float immovableFrac) {
  // Values failing their test (NaN included) keep the previous setting.
  p.sleeping = enabled;
  // Flags left standing would freeze a body wherever it is when sleeping
  // comes back on, however fast it moves by then.
  if (!enabled) wakeAllBodies(p);
  if (thresholdScale > 0.f) p.sleepThresholdScale = thresholdScale;
  // The per-body quiet counter is one byte: more than 255 quiet substeps
  // could never be counted, so longer waits are stored as 255.
  if (consecutive > 0) p.sleepConsecutive = consecutive < 255 ? consecutive : 255;
  if (wakeScale > 0.f) p.sleepWakeScale = wakeScale;
  p.wakeOnLostContact = wakeOnLostContact;
  if (immovableFrac >= 0.f) p.immovableFrac = immovableFrac;
}

void setGravity(Particles& p, const F3& g) {
  for (int d = 0; d < 3; ++d)
    if (!std::isfinite(g[d])) throw std::invalid_argument("set_gravity: gravity must be finite");
  if (g[0] == p.gravity[0] && g[1] == p.gravity[1] && g[2] == p.gravity[2]) return;
  // Every body feels the change; a sleeper would hold against it.
  for (int d = 0; d < 3; ++d) p.gravity[d] = g[d];
  wakeAllBodies(p);
}

void setVerletSkin(Particles& p, float skinFrac) {
  // A NaN or infinite skin makes every cached pair test fail or pass, and a
  // negative one misses pairs that touch.
  if (!(std::isfinite(skinFrac) && skinFrac >= 0.f))
    throw std::invalid_argument("set_verlet_skin: skin_frac must be finite and >= 0");
  p.verletSkinFrac = skinFrac;
  p.verletState = -1;  // the cached pair list was built for the old skin
}

void setShellDetection(Simulation& sim, const std::string& mode) {
  int value;
  if (mode == "one_way") value = 0;
  else if (mode == "two_way") value = 1;
  else throw std::invalid_argument("set_shell_detection: expected 'one_way' or 'two_way'");
  Particles& p = sim.particles;
  const int previous = p.shellDetection;
  p.shellDetection = value;
  p.maxShellPoints = sim.maxShellCount;
  try {
    ensureContactCapacity(p, contactBodies(p), 0);
  } catch (...) {
    p.shellDetection = previous;
    throw;
  }
}

void setRestitutionModel(Particles& p, const std::string& model) {
  if (model == "newton") p.restitutionModel = 0;
  else if (model == "poisson") p.restitutionModel = 1;
  else throw std::invalid_argument("set_restitution_model: expected 'newton' or 'poisson'");
}

namespace {
constexpr const char* kStabilizationNames[] = {"off", "onesided", "multilevel", "escalate", "ordered"};
}  // namespace

void setStabilization(Particles& p, const std::string& mode, bool measurementModes) {
  const int count = measurementModes ? 5 : 3;
  for (int i = 0; i < count; ++i)
    if (mode == kStabilizationNames[i]) {
      p.stabilizationMode = i;
      return;
    }
  if (measurementModes)
    throw std::invalid_argument(
        "set_stabilization: expected 'off', 'onesided', 'multilevel', 'escalate' or 'ordered'");
  throw std::invalid_argument("set_stabilization: expected 'off', 'onesided' or 'multilevel', got '" + mode +
                              "' ('escalate' / 'ordered' are measurement modes: diagnostics.set_stabilization)");
}

void setVelocitySolver(Particles& p, const std::string& name) {
  if (name == "gauss_seidel") p.velocitySolver = true;
  else if (name == "jacobi") p.velocitySolver = false;
  else throw std::invalid_argument("set_velocity_solver: expected 'gauss_seidel' or 'jacobi', got '" + name + "'");
}

void setFusedSweeps(Particles& p, const std::string& mode) {
  if (mode == "auto") p.fusedSweeps = -1;
  else if (mode == "on") p.fusedSweeps = 1;
  else if (mode == "off") p.fusedSweeps = 0;
  else throw std::invalid_argument("set_fused_sweeps: expected 'auto', 'on' or 'off'");
}

const char* stabilizationName(const Particles& p) { return kStabilizationNames[p.stabilizationMode]; }

const char* velocitySolverName(const Particles& p) { return p.velocitySolver ? "gauss_seidel" : "jacobi"; }

const char* fusedSweepsName(const Particles& p) {
  return p.fusedSweeps < 0 ? "auto" : p.fusedSweeps == 1 ? "on" : "off";
}

const char* shellDetectionName(const Particles& p) { return p.shellDetection == 1 ? "two_way" : "one_way"; }

const char* restitutionModelName(const Particles& p) { return p.restitutionModel == 1 ? "poisson" : "newton"; }

}  // namespace gralon::dem
