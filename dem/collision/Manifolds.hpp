#pragma once
// Contact manifolds: the contacts of a substep grouped by body pair and summed,
// one ManifoldC per pair, in ascending pair-key order.
//
// A pair key is (lower body << 32) | higher body, both taken as unsigned 32-bit
// values; every plane and wall contact of a particle shares the boundary key
// (particle << 32) | 0xFFFFFFFF, so a particle has at most one boundary manifold
// whatever it touches. Sorting keys as unsigned numbers orders pairs by lower
// body, then higher body, with a particle's boundary pair after all its pairs.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem {

// All 64 bits set: no key. No pair of real bodies ever produces it.
inline constexpr std::uint64_t kNoPairKey = ~std::uint64_t(0);
inline constexpr std::uint32_t kBoundaryKeyLow = 0xFFFFFFFFu;

// Key of bodies a and b; a negative b (a boundary, or the -1 of a boundary
// manifold) gives the boundary key of a.
KOKKOS_INLINE_FUNCTION std::uint64_t pairKey(int a, int b) {
  const auto ua = static_cast<std::uint32_t>(a);
  if (b < 0) return (std::uint64_t(ua) << 32) | kBoundaryKeyLow;
  const auto ub = static_cast<std::uint32_t>(b);
  const std::uint32_t lo = ua < ub ? ua : ub;
  const std::uint32_t hi = ua < ub ? ub : ua;
  return (std::uint64_t(lo) << 32) | hi;
}

// Key of a contact from its raw slots: a periodic pair seen through two
// different ghost images yields two keys.
KOKKOS_INLINE_FUNCTION std::uint64_t contactPairKey(const ContactC& c) { return pairKey(c.bodyA, c.bodyB); }

// Adds contact c into manifold m (count and sums, atomically unless one
// thread owns m) when it touches or penetrates (gap <= touchGap). Both arms
// move to the mid-surface and the normal is turned to point from the
// manifold's body A towards its body B.
template <bool Atomic = true>
KOKKOS_INLINE_FUNCTION void accumulateContact(ManifoldC& m, const ContactC& c, float touchGap = 0.f) {
  const float g = c.gap;
  if (g > touchGap) return;
  float a[3], b[3];
  for (int d = 0; d < 3; ++d) {
    a[d] = c.armA[d] - c.normal[d] * g * 0.5f;
    b[d] = c.armB[d] + c.normal[d] * g * 0.5f;
  }
  // The contact normal points from B's surface towards A; when the contact's
  // body B is the manifold's lower body the roles swap and it already points A to B.
  const bool swapped = c.bodyB >= 0 && c.bodyB < c.bodyA;
  float n[3], rA[3], rB[3];
  for (int d = 0; d < 3; ++d) {
    n[d] = swapped ? c.normal[d] : -c.normal[d];
    rA[d] = swapped ? b[d] : a[d];
    rB[d] = swapped ? a[d] : b[d];
  }
  const float angA[3] = {rA[1] * n[2] - rA[2] * n[1], rA[2] * n[0] - rA[0] * n[2], rA[0] * n[1] - rA[1] * n[0]};
  // rB x (-n)
  const float angB[3] = {rB[2] * n[1] - rB[1] * n[2], rB[0] * n[2] - rB[2] * n[0], rB[1] * n[0] - rB[0] * n[1]};

  const auto add = [](auto& sum, auto value) {
    if constexpr (Atomic)
      Kokkos::atomic_add(&sum, value);
    else
      sum += value;
  };
  add(m.count, 1);
  for (int d = 0; d < 3; ++d) {
    add(m.normalSum[d], n[d]);
    add(m.angASum[d], angA[d]);
    add(m.angBSum[d], angB[d]);
    add(m.armASum[d], rA[d]);
    add(m.armBSum[d], rB[d]);
    add(m.wallVelSum[d], c.wallVelocity[d]);
  }
  add(m.restitutionSum, c.restitution);
  add(m.frictionSum, c.friction);
  add(m.armASqSum[0], rA[0] * rA[0]);
  add(m.armASqSum[1], rA[1] * rA[1]);
  add(m.armASqSum[2], rA[2] * rA[2]);
  add(m.armASqSum[3], rA[0] * rA[1]);
  add(m.armASqSum[4], rA[0] * rA[2]);
  add(m.armASqSum[5], rA[1] * rA[2]);
}

// Groups contacts 0 .. n-1 by pair key into manifolds 0 .. M-1 (ascending key),
// stores M in manifoldCount and the manifold of every contact in contactSlot.
// The outputs need at least n rows. With n = 0 only manifoldCount is written.
//
// The set of manifolds, their order, bodies and counts do not depend on the
// storage order of the contacts; the float sums do in their last bits.
//
// split / splitCount: with split >= 0 and splitCount given, *splitCount receives
// the number of manifolds whose body A lies below slot `split` (a prefix of the
// key order). split < 0 or no splitCount leaves it off.
//
// touchGap: contacts separated by at most this much count as touching. The
// impulse engine passes a small fraction of its skin, so a resting pair that
// the position solve left a hair apart keeps its row.
void reduceContactsToManifoldsKokkos(View<const ContactC*> contacts, int n, View<ManifoldC*> manifolds,
                                     View<int> manifoldCount, Vi contactSlot, int split = -1,
                                     int* splitCount = nullptr, float touchGap = 0.f);

}  // namespace gralon::dem
