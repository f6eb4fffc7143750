#include "dem/hertz/HertzStep.hpp"

#include "core/geom/Quat.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/hertz/PairForces.hpp"
#include "dem/hertz/PairList.hpp"
#include "dem/hertz/WallContacts.hpp"
#include "dem/hertz/WallForces.hpp"
#include "dem/state/EulerEquation.hpp"
#include "dem/state/Growth.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace gralon::dem {

namespace {

// The wall law keeps this many history slots per particle.
constexpr int kMaxHertzWalls = 4;
// The displacement test runs after every block of this many steps.
constexpr int kHertzBlockMask = 15;

using Clock = std::chrono::system_clock;

// Adds the time since the last mark to one stage and moves the mark; reads no
// clock while profiling is off.
struct StageClock {
  bool on;
  Clock::time_point mark;
  explicit StageClock(bool enabled) : on(enabled), mark(Clock::now()) {}
  void charge(double& seconds) {
    if (!on) return;
    const Clock::time_point now = Clock::now();
    seconds += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark).count()) / 1e9;
    mark = now;
  }
};

bool anyShapeWithShell(const Particles& s) {
  for (std::size_t k = 0; k < s.shapes.extent(0); ++k)
    if (s.shapes(k).shellCount > 0) return true;
  return false;
}

// True when some owned world radius would grow at the coming refresh: a pair
// the list left out may then already touch, however little anything moved.
bool radiiWillGrow(const Particles& s) {
  const Vf scale = s.scale, rad = s.rad;
  const float globalScale = s.globalScale, baseRadius = s.baseRadius;
  int grown = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::hertz_radius_growth", rangeOf(s.numParticles),
      KOKKOS_LAMBDA(int i, int& count) { count += (scale(i) * globalScale) * baseRadius > rad(i) ? 1 : 0; }, grown);
  return grown > 0;
}

// True when the rows that hold the list no longer describe it: another engine
// wrote `pairs` (its broad phase shares the view), or a row names a slot that
// is not an owned particle.
bool listRowsChanged(const Particles& s) {
  const int count = s.hertzPairCount;
  if (count <= 0) return false;
  if (s.pairs.extent(0) < static_cast<std::size_t>(count) || s.hertzKeys.extent(0) < static_cast<std::size_t>(count))
    return true;
  const View<const int* [2]> pairs = s.pairs;
  const View<const int*> gid = s.gid;
  const View<const std::uint64_t*> keys = s.hertzKeys;
  const int n = s.numParticles;
  int changed = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::hertz_list_check", rangeOf(count),
      KOKKOS_LAMBDA(int k, int& bad) {
        const int i = pairs(k, 0), j = pairs(k, 1);
        if (i < 0 || i >= n || j < 0 || j >= n || hertzPairKey(gid(i), gid(j)) != keys(k)) ++bad;
      },
      changed);
  return changed > 0;
}

void printProfile(int substeps, const Particles& s, int rebuilds, const HertzStepProfile& t) {
  std::printf(
      "[hertz profile] steps=%d pairs=%d wallcand=%d rebuilds=%d | pair %.3fs wall %.3fs integrate %.3fs check %.3fs "
      "rebuild %.3fs\n",
      substeps, s.hertzPairCount, s.hertzNumWallCand, rebuilds, t.pair, t.wall, t.integrate, t.check, t.rebuild);
  std::fflush(stdout);
}

}  // namespace

bool hertzProfileEnabled() {
  static const bool enabled = std::getenv("GRALON_DEM_HERTZ_PROFILE") != nullptr;
  return enabled;
}

void checkHertzScene(const Particles& s) {
  if (s.domain.periodic[0] || s.domain.periodic[1] || s.domain.periodic[2])
    throw std::runtime_error("step_hertz: periodic domains not supported");
  if (s.numPlanes > 0) throw std::runtime_error("step_hertz: analytic planes not supported (use an SDF wall)");
  if (s.numWalls > kMaxHertzWalls) throw std::runtime_error("step_hertz: too many SDF walls");
}

float hertzMinRadiusKokkos(View<const float*> rad, int n) {
  float minR = std::numeric_limits<float>::infinity();
  Kokkos::parallel_reduce(
      "gralon::dem::hertz_minrad", rangeOf(n),
      KOKKOS_LAMBDA(int i, float& m) { m = rad(i) < m ? rad(i) : m; }, Kokkos::Min<float>(minR));
  return minR;
}

float hertzMaxDisp2Kokkos(int n, View<const float* [3]> a, View<const float* [3]> b) {
  float maxD2 = -std::numeric_limits<float>::infinity();
  Kokkos::parallel_reduce(
      "gralon::dem::hertz_maxdisp", rangeOf(n),
      KOKKOS_LAMBDA(int i, float& m) {
        const float dx = a(i, 0) - b(i, 0), dy = a(i, 1) - b(i, 1), dz = a(i, 2) - b(i, 2);
        const float d2 = dx * dx + dy * dy + dz * dz;
        m = d2 > m ? d2 : m;
      },
      Kokkos::Max<float>(maxD2));
  return maxD2;
}

namespace {

// q + (dt/2) (w, 0) ⊗ q normalised (kept as it was when too short to normalise):
// a turn by the angle 2 atan(dt |w| / 2) about the world-frame spin w.
template <class Real>
KOKKOS_INLINE_FUNCTION void turnQuat(Real q[4], Real wx, Real wy, Real wz, Real dt) {
  const Real x = q[0], y = q[1], z = q[2], w = q[3];
  const Real h = Real(0.5) * dt;
  const Real nx = x + h * (w * wx + wy * z - wz * y);
  const Real ny = y + h * (w * wy + wz * x - wx * z);
  const Real nz = z + h * (w * wz + wx * y - wy * x);
  const Real nw = w - h * (wx * x + wy * y + wz * z);
  const Real len = Kokkos::sqrt(nx * nx + ny * ny + nz * nz + nw * nw);
  if (len > Real(1e-12f)) {
    q[0] = nx / len;
    q[1] = ny / len;
    q[2] = nz / len;
    q[3] = nw / len;
  }
}

// The spin and orientation of a turning body with three inertias not all
// equal, after one step under the world-frame torque T: Euler's equation in the
// body frame, the torque's kick, then the torque-free turn by the implicit
// midpoint rule, which keeps the angular momentum and the kinetic energy. The
// body turns with the midpoint spin, so that the world-frame momentum stays
// put, and the new spin is read in the turned frame. In double, from the
// stored orientation normalised: the float round trip between the frames drifts
// the energy of a spinning ring by 1 % over 1e5 steps. False, with nothing
// written, for an orientation too short to normalise.
KOKKOS_INLINE_FUNCTION bool turnAnisotropicBody(float q[4], const float w0[3], const float T[3], float Ix, float Iy,
                                                float Iz, float dt, float w1[3]) {
  using D3 = Kokkos::Array<double, 3>;
  using D4 = Kokkos::Array<double, 4>;
  const double len = Kokkos::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] +
                                  double(q[3]) * q[3]);
  if (!(len > 1e-12)) return false;
  const D4 qd{q[0] / len, q[1] / len, q[2] / len, q[3] / len};
  const D3 k{Ix, Iy, Iz};
  const D3 wb = core::geom::quatRotateConj(qd, D3{w0[0], w0[1], w0[2]});
  const D3 tb = core::geom::quatRotateConj(qd, D3{T[0], T[1], T[2]});
  D3 kicked;
  for (int d = 0; d < 3; ++d) kicked[d] = wb[d] + double(dt) * k[d] * tb[d];
  D3 mid;
  const D3 turned = midpointFreeSpinStep(kicked, k, double(dt), mid);
  const D3 spin = core::geom::quatRotate(qd, mid);
  double qn[4] = {qd[0], qd[1], qd[2], qd[3]};
  turnQuat(qn, spin[0], spin[1], spin[2], double(dt));
  const D3 world = core::geom::quatRotate(D4{qn[0], qn[1], qn[2], qn[3]}, turned);
  for (int d = 0; d < 4; ++d) q[d] = static_cast<float>(qn[d]);
  for (int d = 0; d < 3; ++d) w1[d] = static_cast<float>(world[d]);
  return true;
}

// The update of one body from its force and torque; the state is read from
// and written to `State`, either the particle arrays or the packed records.
// With `rotate` the orientation follows the spin.
template <class State>
KOKKOS_INLINE_FUNCTION void integrateBody(const State& state, int i, float im, const View<const float* [3]>& invInertia,
                                          const V4& quat, const float F[3], const float T[3], const F3& gravity,
                                          float dt, bool rotate) {
  const float Ix = invInertia(i, 0), Iy = invInertia(i, 1), Iz = invInertia(i, 2);
  float q[4] = {quat(i, 0), quat(i, 1), quat(i, 2), quat(i, 3)};
  // All reads before the first write: the writes may alias them.
  float x0[3], v0[3], w0[3], c0[3];
  for (int d = 0; d < 3; ++d) {
    x0[d] = state.pos(i, d);
    v0[d] = state.vel(i, d);
    w0[d] = state.angVel(i, d);
    c0[d] = state.carry(i, d);
  }
  float w1[3];
  if (Iy == Ix && Iy == Iz) {
    // Isotropic: no gyroscopic term, and the body turns with its new spin.
    for (int d = 0; d < 3; ++d) w1[d] = w0[d] + Ix * T[d] * dt;
    if (rotate) turnQuat(q, w1[0], w1[1], w1[2], dt);
  } else if (!(rotate && turnAnisotropicBody(q, w0, T, Ix, Iy, Iz, dt, w1))) {
    // Orientation not followed: the world-frame inverse inertia R diag(invI)
    // R^T applied to the torque, without the gyroscopic term.
    const F3 body = core::geom::quatRotateConj(q, T);
    const F3 scaled = {Ix * body[0], Iy * body[1], Iz * body[2]};
    const F3 world = core::geom::quatRotate(q, scaled);
    for (int d = 0; d < 3; ++d) w1[d] = w0[d] + world[d] * dt;
  }
  for (int d = 0; d < 3; ++d) {
    const float v = v0[d] + (F[d] * im + gravity[d]) * dt;
    // Compensated sum: the move plus what earlier float adds dropped, and the
    // new carry is what this add drops.
    const float move = v * dt + c0[d];
    const float x = x0[d] + move;
    state.set(i, d, x, v, w1[d], move - (x - x0[d]));
  }
  if (rotate)
    for (int d = 0; d < 4; ++d) quat(i, d) = q[d];
}

// The particle arrays as integrator state; the records, when there are
// any, follow them and hold the carry.
struct ArrayState {
  V3 pos, vel, angVel;
  HertzBodies bodies;
  bool packed;
  KOKKOS_INLINE_FUNCTION float carry(int i, int d) const { return packed ? bodies(i).carry[d] : 0.f; }
  KOKKOS_INLINE_FUNCTION void set(int i, int d, float x, float v, float w, float c) const {
    pos(i, d) = x;
    vel(i, d) = v;
    angVel(i, d) = w;
    if (packed) {
      HertzBody& b = bodies(i);
      b.pos[d] = x;
      b.vel[d] = v;
      b.angVel[d] = w;
      b.carry[d] = c;
    }
  }
};

// The packed records as integrator state.
struct RecordState {
  HertzBodies bodies;
  KOKKOS_INLINE_FUNCTION float pos(int i, int d) const { return bodies(i).pos[d]; }
  KOKKOS_INLINE_FUNCTION float vel(int i, int d) const { return bodies(i).vel[d]; }
  KOKKOS_INLINE_FUNCTION float angVel(int i, int d) const { return bodies(i).angVel[d]; }
  KOKKOS_INLINE_FUNCTION float carry(int i, int d) const { return bodies(i).carry[d]; }
  KOKKOS_INLINE_FUNCTION void set(int i, int d, float x, float v, float w, float c) const {
    HertzBody& b = bodies(i);
    b.pos[d] = x;
    b.vel[d] = v;
    b.angVel[d] = w;
    b.carry[d] = c;
  }
};

// Advances record i by its summed loads F and T and clears its accumulators.
KOKKOS_INLINE_FUNCTION void advanceRecord(const RecordState& state, int i, const View<const float* [3]>& invInertia,
                                          const V4& quat, const float F[3], const float T[3], const F3& gravity,
                                          float dt, const V3& force, const V3& torque) {
  const float im = state.bodies(i).invMass;
  if (im > 0.f) integrateBody(state, i, im, invInertia, quat, F, T, gravity, dt, false);
  for (int d = 0; d < 3; ++d) {
    force(i, d) = 0.f;
    torque(i, d) = 0.f;
  }
}

}  // namespace

void hertzIntegrateKokkos(int n, V3 pos, V3 vel, View<const float*> invMass, View<const float* [3]> invInertia,
                          F3 gravity, float dt, V3 force, V3 torque, V3 angVel, V4 quat, bool rotate,
                          HertzBodies bodies, bool recordsOnly) {
  const bool packed = bodies.extent(0) >= static_cast<std::size_t>(n);
  if (recordsOnly && packed && !rotate) {
    const RecordState state{bodies};
    Kokkos::parallel_for(
        "gralon::dem::hertz_integrate", rangeOf(n), KOKKOS_LAMBDA(int i) {
          const float F[3] = {force(i, 0), force(i, 1), force(i, 2)}, T[3] = {torque(i, 0), torque(i, 1), torque(i, 2)};
          advanceRecord(state, i, invInertia, quat, F, T, gravity, dt, force, torque);
        });
    Kokkos::fence("gralon::dem::hertz_integrate");
    return;
  }
  const ArrayState state{pos, vel, angVel, bodies, packed};
  Kokkos::parallel_for(
      "gralon::dem::hertz_integrate", rangeOf(n), KOKKOS_LAMBDA(int i) {
        const float im = invMass(i);
        if (im > 0.f) {
          const float F[3] = {force(i, 0), force(i, 1), force(i, 2)}, T[3] = {torque(i, 0), torque(i, 1), torque(i, 2)};
          integrateBody(state, i, im, invInertia, quat, F, T, gravity, dt, rotate);
        }
        for (int d = 0; d < 3; ++d) {
          force(i, d) = 0.f;
          torque(i, d) = 0.f;
        }
      });
  Kokkos::fence("gralon::dem::hertz_integrate");
}

void advanceHertzBodiesKokkos(int n, HertzBodies bodies, const HertzBodyLoads& pairLoads, const WallContacts& walls,
                              View<const int*> wallMask, View<const float* [3]> invInertia, V4 quat, F3 gravity,
                              float dt, V3 force, V3 torque) {
  const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n > 0 ? n : 0), bodies.extent(0)));
  const bool withWalls = wallMask.extent(0) >= static_cast<std::size_t>(count);
  const RecordState state{bodies};
  Kokkos::parallel_for(
      "gralon::dem::hertz_advance", rangeOf(count), KOKKOS_LAMBDA(int i) {
        // The loads are summed in the order of the separate stages: the pair
        // loads onto the accumulator, then the walls'.
        float F[3] = {force(i, 0), force(i, 1), force(i, 2)}, T[3] = {torque(i, 0), torque(i, 1), torque(i, 2)};
        float f[3], t[3];
        if (pairLoads(i, f, t))
          for (int d = 0; d < 3; ++d) {
            F[d] += f[d];
            T[d] += t[d];
          }
        const int mask = withWalls ? wallMask(i) : 0;
        if (mask != 0 && walls.sum(i, mask, f, t))
          for (int d = 0; d < 3; ++d) {
            F[d] += f[d];
            T[d] += t[d];
          }
        advanceRecord(state, i, invInertia, quat, F, T, gravity, dt, force, torque);
      });
  Kokkos::fence("gralon::dem::hertz_advance");
}

namespace {

// The pair kernel of the scene: loads into the rows, not yet onto the bodies.
void hertzPairRows(Particles& s, bool anyShell, float dt) {
  if (anyShell) {
    hertzShapePairForcesKokkos(s.pairs, s.hertzPairCount, s.pos, s.quat, s.vel, s.angVel, s.invMass, s.invInertia,
                               s.shapeId,
                               s.shapes, s.shell, s.sdfGrid, s.shapeNodes, s.globalScale, s.hertzShellRadiusFactor,
                               s.scale, s.materialId, s.pairMaterials, s.restitutionNormal, s.friction, s.hertzE,
                               s.hertzNu, dt, s.hertzXi, s.hertzSnPair, s.hertzRowLoads);
  } else {
    hertzPairForcesKokkos(s.pairs, s.hertzPairCount, s.hertzBodies, s.pairMaterials, s.restitutionNormal, s.friction,
                          s.hertzE, s.hertzNu, dt, s.hertzXi, s.hertzRowLoads);
  }
}

}  // namespace

void hertzPairStage(Particles& s, bool anyShell, float dt) {
  hertzPairRows(s, anyShell, dt);
  gatherHertzPairLoadsKokkos(s.numParticles, s.hertzLoadIndex, s.hertzRowLoads, s.deltaVel, s.deltaAngVel);
}

namespace {

// The committed state as the other engines' predicted state.
void copyToPredicted(Particles& s) {
  deepCopyOn(s.posPred, s.pos);
  deepCopyOn(s.velPred, s.vel);
  Kokkos::fence("gralon::dem::hertz_step");
}

}  // namespace

template <class Law, class Hooks>
void demStepForce(Particles& s, float dt, int substeps, float skinFrac, const Law&, const Hooks&,
                  const BetweenBlocks& betweenBlocks) {
  checkHertzScene(s);
  // Ghost images an impulse step left behind are stale here; nothing of this
  // engine may see them.
  s.numTotal = s.numParticles;
  const int n = s.numParticles;

  const bool radiiGrew = substeps >= 1 && radiiWillGrow(s);
  fillWorldRadiiKokkos(s.scale, s.rad, s.globalScale, s.baseRadius, n);
  packHertzBodies(s);
  const float skin = hertzMinRadiusKokkos(s.rad, n) * skinFrac;
  const float threshold = (0.25f * skin) * skin;
  const bool anyShell = anyShapeWithShell(s);
  const bool profile = hertzProfileEnabled();
  // Without shapes one launch after the pair kernel sums each body's loads
  // and advances it. The profile times the stages, so there they run as
  // separate launches (the sums come out the same).
  const bool fused = !anyShell && !profile;
  const F3 gravity{s.gravity[0], s.gravity[1], s.gravity[2]};
  // Walls, records and wall history stay put within a call: their law table
  // is built once.
  const WallContacts wallContacts = fused ? hertzWallContacts(s, false, dt) : WallContacts{};

  HertzStepProfile times;
  int rebuilds = 0;
  StageClock clock(profile);

  if (substeps >= 1) {
    // Whatever happened since the last call counts: the particles moved
    // (this engine's own last block included), the skin or a radius changed,
    // the user reset the particles, or another engine took over the rows.
    bool rebuildPending = s.hertzPairCount < 0 || radiiGrew || !(s.hertzListSkin == skin) || listRowsChanged(s) ||
                          hertzMaxDisp2Kokkos(n, s.pos, s.hertzRefPos) > threshold;
    // Walls may have been added or moved between calls: list them afresh.
    if (!rebuildPending && s.numWalls > 0) {
      hertzBuildWallCandidates(s, skin);
      clock.charge(times.rebuild);
    } else {
      clock.charge(times.check);
    }

    int i = 0;
    for (;;) {
      // A block of steps is timed like a substep of the impulse engine: on
      // busy cores it runs on the calling thread instead of waiting for the pool.
      const core::TimedSubstep timed(core::SubstepLoop::Hertz);
      if (rebuildPending) {
        hertzCommitHistory(s);
        hertzRebuildPairs(s, skin);
        s.hertzListSkin = skin;
        if (s.numWalls > 0) hertzBuildWallCandidates(s, skin);
        ++rebuilds;
        clock.charge(times.rebuild);
      }
      for (;;) {
        const bool wallsOn = s.numWalls > 0 && s.hertzNumWallCand > 0;
        if (fused) {
          hertzPairRows(s, false, dt);
          advanceHertzBodiesKokkos(n, s.hertzBodies, hertzBodyLoads(s.hertzLoadIndex, s.hertzRowLoads), wallContacts,
                                   wallsOn ? s.hertzWallMask : Vi(), s.invInertia, s.quat, gravity, dt, s.deltaVel,
                                   s.deltaAngVel);
        } else {
          hertzPairStage(s, anyShell, dt);
          clock.charge(times.pair);
          if (wallsOn) hertzWallStage(s, anyShell, dt);
          clock.charge(times.wall);
          hertzIntegrateKokkos(n, s.pos, s.vel, s.invMass, s.invInertia, gravity, dt, s.deltaVel, s.deltaAngVel,
                               s.angVel, s.quat, anyShell, s.hertzBodies, !anyShell);
          clock.charge(times.integrate);
        }
        if ((i & kHertzBlockMask) == kHertzBlockMask || i == substeps - 1) break;
        ++i;
      }
      // Without shapes the records alone were advanced: the arrays catch up here.
      const float disp2 = anyShell ? hertzMaxDisp2Kokkos(n, s.pos, s.hertzRefPos)
                                   : unpackHertzBodiesKokkos(n, s.hertzBodies, s.pos, s.vel, s.angVel, s.hertzRefPos);
      rebuildPending = disp2 > threshold;
      clock.charge(times.check);
      if (++i == substeps) break;
      if (betweenBlocks) {
        try {
          betweenBlocks();
        } catch (...) {
          copyToPredicted(s);
          throw;
        }
      }
    }
  }

  if (profile) printProfile(substeps, s, rebuilds, times);

  copyToPredicted(s);
}

template void demStepForce<HertzMindlinLaw, SoloForceHooks>(Particles&, float, int, float, const HertzMindlinLaw&,
                                                            const SoloForceHooks&, const BetweenBlocks&);

void stepHertz(Simulation& sim, int substeps, float skinFrac, const BetweenBlocks& betweenBlocks) {
  if (!sim.dtSet) throw std::runtime_error("step_hertz: call set_dt(dt) first (there is no default time step)");
  // A negative or NaN skin shrinks the broad-phase boxes below the radii and
  // would drop every contact without a word.
  if (!(std::isfinite(skinFrac) && skinFrac >= 0.f))
    throw std::invalid_argument("step_hertz: skin_frac must be finite and >= 0");
  checkHertzScene(sim.particles);
  // The pair kernels index the shape table with the particles' shape ids.
  checkShapeIds(sim, "step_hertz");
  demStepForce(sim.particles, sim.particles.dt, substeps, skinFrac, HertzMindlinLaw{}, SoloForceHooks{},
               betweenBlocks);
}

}  // namespace gralon::dem
