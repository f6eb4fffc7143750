#pragma once
// Fixtures of the velocity-solve tests: bodies in slots, contacts built from
// geometry, and manifolds reduced from those contacts the way a substep does.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/state/Views.hpp"

#include <array>
#include <vector>

namespace gralon::test {

using D3 = std::array<float, 3>;

// Per-slot views of n bodies: unit inverse mass, isotropic inverse inertia 2.5
// (a solid unit sphere of unit mass), identity orientation, at rest, each slot
// its own real body.
struct Bodies {
  int n;
  dem::Vf invMass;
  dem::V3 invInertia, vel, angVel;
  dem::V4 quat;
  dem::Vi map;

  explicit Bodies(int count)
      : n(count),
        invMass("invMass", count),
        invInertia("invInertia", count),
        vel("vel", count),
        angVel("angVel", count),
        quat("quat", count),
        map("realIndices", count) {
    for (int i = 0; i < n; ++i) {
      invMass(i) = 1.f;
      for (int d = 0; d < 3; ++d) invInertia(i, d) = 2.5f;
      quat(i, 3) = 1.f;
      map(i) = i;
    }
  }

  void setVel(int i, D3 v) {
    for (int d = 0; d < 3; ++d) vel(i, d) = v[d];
  }
  void setAngVel(int i, D3 w) {
    for (int d = 0; d < 3; ++d) angVel(i, d) = w[d];
  }
  D3 v(int i) const { return {vel(i, 0), vel(i, 1), vel(i, 2)}; }
  D3 w(int i) const { return {angVel(i, 0), angVel(i, 1), angVel(i, 2)}; }
};

// A contact as the detectors store it: bodyB ~k for boundary k, the normal
// from B's surface towards A, arms from the body centres (armB the absolute
// point for a boundary).
inline dem::ContactC makeContact(int a, int b, D3 normal, D3 armA, D3 armB, float gap, float restitution = -1.f,
                                 float friction = -1.f, D3 wallVel = {0.f, 0.f, 0.f}) {
  dem::ContactC c;
  c.bodyA = a;
  c.bodyB = b;
  for (int d = 0; d < 3; ++d) {
    c.normal[d] = normal[d];
    c.armA[d] = armA[d];
    c.armB[d] = armB[d];
    c.wallVelocity[d] = wallVel[d];
  }
  c.gap = gap;
  c.restitution = restitution;
  c.friction = friction;
  return c;
}

struct ContactSet {
  dem::View<dem::ContactC*> contacts;
  dem::View<dem::ManifoldC*> manifolds;
  int nContacts = 0;
  int nManifolds = 0;
};

// The contacts and their manifolds, in ascending pair-key order.
inline ContactSet reduceToManifolds(const std::vector<dem::ContactC>& list) {
  ContactSet s;
  s.nContacts = static_cast<int>(list.size());
  s.contacts = dem::View<dem::ContactC*>("contacts", list.size());
  s.manifolds = dem::View<dem::ManifoldC*>("manifolds", list.size());
  for (std::size_t i = 0; i < list.size(); ++i) s.contacts(i) = list[i];
  dem::View<int> count("manifoldCount");
  dem::Vi slot("contactSlot", list.size());
  dem::reduceContactsToManifoldsKokkos(s.contacts, s.nContacts, s.manifolds, count, slot);
  s.nManifolds = count();
  return s;
}

}  // namespace gralon::test
