#pragma once
// A small velocity-solve scene for the tests of the manifold row, the sweeps
// and the warm start: body slots, manifolds built from contacts the way the
// narrow phase leaves them, and every per-manifold view of the row.
#include "dem/collision/Manifolds.hpp"
#include "dem/velocity/PgsRow.hpp"
#include "dem/velocity/PgsWarmStart.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace gralon::test {

using Vec3 = std::array<float, 3>;

// A contact between a and b (b = ~k for boundary k), normal from B's surface
// towards A, arms from the centres (armB absolute for a boundary), touching.
inline dem::ContactC touching(int a, int b, const Vec3& normal, const Vec3& armA, const Vec3& armB) {
  dem::ContactC c = contact(a, b);
  for (int d = 0; d < 3; ++d) {
    c.normal[d] = normal[d];
    c.armA[d] = armA[d];
    c.armB[d] = armB[d];
  }
  c.gap = 0.f;
  return c;
}

// Sums the contacts into one manifold, as the reduction does; every contact
// must join the same two bodies (bodyA below bodyB) or body A and boundaries.
inline dem::ManifoldC manifoldOf(const std::vector<dem::ContactC>& contacts) {
  dem::ManifoldC m;
  m.bodyA = contacts.front().bodyA;
  m.bodyB = contacts.front().bodyB < 0 ? -1 : contacts.front().bodyB;
  for (const auto& c : contacts) dem::accumulateContact(m, c);
  for (const auto& c : contacts) dem::extendPatchReach(m, c);
  return m;
}

struct PgsScene {
  int nSlots;
  int nManifolds;
  dem::View<dem::ManifoldC*> manifolds;
  dem::Vf invMass;
  dem::V3 invInertia;
  dem::V4 quat;
  dem::V3 vel;
  dem::V3 angVel;
  dem::Vi slotMap;
  dem::View<float> residual{"residual"};
  dem::View<float> slowResidual;  // empty: the residual stands in
  dem::Vf lambdaAcc;
  dem::Vf vn0;
  dem::Vu8 sideFlags;
  dem::V3 lambdaT;
  dem::V3 vt0;
  dem::Vf posImpulse;  // empty unless a test gives it rows
  dem::Vf restBank, restRel, restVPeak;  // Poisson views, empty for Newton
  dem::Vf bodyOrphan, bodyOrphanVPeak;
  dem::SlotOverride slots;
  float growthRate = 0.f;
  float restitution = 0.f;
  float restThreshold = 0.f;
  float friction = 0.f;
  float restitutionTangent = 0.f;

  PgsScene(int slots_, int manifolds_)
      : nSlots(slots_),
        nManifolds(manifolds_),
        manifolds("manifolds", manifolds_),
        invMass("invMass", slots_),
        invInertia("invInertia", slots_),
        quat("quat", slots_),
        vel("vel", slots_),
        angVel("angVel", slots_),
        slotMap("slotMap", slots_),
        lambdaAcc("lambdaAcc", manifolds_),
        vn0("vn0", manifolds_),
        sideFlags("sideFlags", manifolds_),
        lambdaT("lambdaT", manifolds_),
        vt0("vt0", manifolds_) {
    for (int s = 0; s < slots_; ++s) {
      quat(s, 3) = 1.f;
      slotMap(s) = s;
    }
  }

  // A solid sphere of the given mass and radius moving at v.
  void ball(int s, float mass, float radius, const Vec3& v) {
    invMass(s) = 1.f / mass;
    const float invI = 1.f / (0.4f * mass * radius * radius);
    for (int d = 0; d < 3; ++d) {
      invInertia(s, d) = invI;
      vel(s, d) = v[d];
      angVel(s, d) = 0.f;
    }
  }

  // Poisson views with one row per manifold and per slot.
  void enablePoisson() {
    restBank = dem::Vf("restBank", nManifolds);
    restRel = dem::Vf("restRel", nManifolds);
    restVPeak = dem::Vf("restVPeak", nManifolds);
    bodyOrphan = dem::Vf("bodyOrphan", nSlots);
    bodyOrphanVPeak = dem::Vf("bodyOrphanVPeak", nSlots);
  }

  // vn0 and vt0 from the current velocities, as the preparation stage does.
  void presolve() { dem::computeVn0Kokkos(manifolds, nManifolds, vel, angVel, slotMap, growthRate, vn0, vt0, true); }

  dem::PGSManifoldSweep sweep() const {
    return dem::PGSManifoldSweep(manifolds, invMass, invInertia, quat, vel, angVel, slotMap, growthRate, restitution,
                                 restThreshold, residual, slowResidual, lambdaAcc, vn0, sideFlags, lambdaT, friction,
                                 vt0, restitutionTangent, posImpulse, restBank, restRel, restVPeak, bodyOrphan,
                                 bodyOrphanVPeak, slots);
  }

  void row(int m) const { dem::pgsManifoldRow(sweep(), m); }

  // A scene of its own: every view a row or the warm start writes is copied.
  PgsScene detached() const {
    PgsScene c = *this;
    c.manifolds = clone(manifolds);  // rows keep a patch's couple in its manifold
    c.vel = clone(vel);
    c.angVel = clone(angVel);
    c.lambdaAcc = clone(lambdaAcc);
    c.lambdaT = clone(lambdaT);
    c.vn0 = clone(vn0);
    c.vt0 = clone(vt0);
    c.restBank = clone(restBank);
    c.restRel = clone(restRel);
    c.bodyOrphan = clone(bodyOrphan);
    c.residual = clone(residual);
    if (slowResidual.data() != nullptr) c.slowResidual = clone(slowResidual);
    return c;
  }

  template <class V>
  static V clone(const V& v) {
    if (v.data() == nullptr) return V();
    V out(v.label(), v.layout());
    Kokkos::deep_copy(out, v);
    return out;
  }

  Vec3 v(int s) const { return {vel(s, 0), vel(s, 1), vel(s, 2)}; }
  Vec3 w(int s) const { return {angVel(s, 0), angVel(s, 1), angVel(s, 2)}; }
  Vec3 lt(int m) const { return {lambdaT(m, 0), lambdaT(m, 1), lambdaT(m, 2)}; }
};

}  // namespace gralon::test
