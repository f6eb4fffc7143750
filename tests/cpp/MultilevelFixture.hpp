#pragma once
// Multilevel scenes written by hand: bodies in a state of their own (unit
// mass, unit isotropic inertia, identity orientation), manifolds added one by
// one, and the hierarchy built with the pipeline's eligibility flags unless a
// test changes the settings.
#include "dem/multilevel/ContactHierarchy.hpp"
#include "dem/multilevel/MlEligibility.hpp"
#include "dem/multilevel/MultilevelStabilization.hpp"
#include "dem/state/Allocate.hpp"

#include <cstdint>
#include <vector>

namespace gralon::test {

struct MlScene {
  dem::Particles p;
  int nBodies = 0;
  int nManifolds = 0;
  dem::F3 gravityDir{0.f, -1.f, 0.f};
  float threshold = 1.f;
  int flags = dem::kMlRequireTangentialRest;
  bool excludeImmovable = false;
  dem::View<const std::uint8_t*> immovable;

  // capacity (0: the body count) leaves room for slots past the bodies.
  explicit MlScene(int bodies, int capacity = 0, int contactCapacity = 256) : nBodies(bodies) {
    const int cap = capacity > 0 ? capacity : bodies;
    dem::allocateParticles(p, cap, 64, contactCapacity, 1, 1, 8);
    dem::ensureMlNodeViews(p, bodies);
    p.numParticles = p.numTotal = bodies;
    for (int i = 0; i < cap; ++i) {
      p.realIndices(i) = i;
      p.quat(i, 3) = 1.f;
      p.invMass(i) = 1.f;
      for (int k = 0; k < 3; ++k) p.invInertia(i, k) = 1.f;
    }
  }

  void place(int slot, float x, float y, float z) {
    p.posPred(slot, 0) = x;
    p.posPred(slot, 1) = y;
    p.posPred(slot, 2) = z;
  }

  int add(const dem::ManifoldC& m) {
    p.manifolds(nManifolds) = m;
    return nManifolds++;
  }

  // One contact point halfway between a lower body a and an upper body b one
  // unit above it, normal pointing up.
  int stack(int a, int b) {
    dem::ManifoldC m;
    m.bodyA = a;
    m.bodyB = b;
    m.count = 1;
    m.normalSum[1] = 1.f;
    m.armASum[1] = 0.5f;
    m.armBSum[1] = -0.5f;
    return add(m);
  }

  // One floor contact half a unit below body a; a boundary manifold's normal
  // points into the boundary, down.
  int floor(int a) {
    dem::ManifoldC m;
    m.bodyA = a;
    m.bodyB = -1;
    m.count = 1;
    m.normalSum[1] = -1.f;
    m.armASum[1] = -0.5f;
    return add(m);
  }

  // A pair manifold with default geometry (used where only the graph matters).
  int link(int a, int b) {
    dem::ManifoldC m;
    m.bodyA = a;
    m.bodyB = b;
    m.count = 1;
    m.normalSum[1] = 1.f;
    return add(m);
  }

  dem::MlScratch scratch() const { return dem::mlScratchOf(p); }
  dem::MlBodyViews bodies() const { return {p.posPred, p.angVelPred, p.quat, p.invInertia}; }

  dem::ContactHierarchy build() {
    dem::MlScratch s = scratch();
    return dem::buildContactHierarchyKokkos(p.manifolds, nManifolds, p.realIndices, p.manifoldColor, p.vn0, p.vt0,
                                            p.manifoldPersistent, p.posPred, gravityDir, p.invMass, threshold, flags,
                                            nBodies, s, p.bodyWinner, p.bodyColorMask, excludeImmovable, immovable,
                                            bodies());
  }

  // Aggregate of every body at level `level` (1-based), by composing parents.
  std::vector<int> aggregates(const dem::ContactHierarchy& h, int level) const {
    std::vector<int> grp(nBodies);
    for (int b = 0; b < nBodies; ++b) grp[b] = b;
    for (int l = 0; l < level; ++l)
      for (int b = 0; b < nBodies; ++b) grp[b] = p.mlParent(h.levelParentOffset[l] + grp[b]);
    return grp;
  }

  int field(int m, int level) const { return dem::levelColorField(p.mlColorPacked(m), 6 * (level - 1)); }
};

}  // namespace gralon::test
