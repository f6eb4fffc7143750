/*
 * Gives copy slots their starting values in two independent steps. One walks the extra slots and
 * copies per-body state from the vertex in base; the other walks the groups, which can also hold
 * base slots such as ghost images, and records the seeds that foldCopiesKokkos later subtracts.
 * The groups must be built before the second step, and that step must run before the first fold.
 */
#include "dem/copies/CopySeeding.hpp"

#include "dem/copies/CopyGroups.hpp"

#include <cstdint>

namespace gralon::dem {

void seedCopySlotStateKokkos(Particles& P, const PhaseCopies& pc) {
  if (pc.numExtraSlots <= 0) return;
  constexpr const char* op = "seedCopySlotStateKokkos";
  // Summed in 64 bits so that it cannot wrap before the row checks. With a first extra slot of 100
  // and 5 extras, the state views need 105 rows but base only 5.
  const std::int64_t end = static_cast<std::int64_t>(pc.firstExtraSlot) + pc.numExtraSlots;
  requireViewRows(P.quat.extent(0), end, op, "quat");
  requireViewRows(P.quatPred.extent(0), end, op, "quatPred");
  requireViewRows(P.invInertia.extent(0), end, op, "invInertia");
  requireViewRows(P.groundedLevel.extent(0), end, op, "groundedLevel");
  requireViewRows(pc.base.extent(0), pc.numExtraSlots, op, "base");

  const V4 quat = P.quat, quatPred = P.quatPred;
  const V3 invInertia = P.invInertia;
  const Vu8 grounded = P.groundedLevel;
  const View<const int*> base = pc.base;
  const int first = pc.firstExtraSlot;
  Kokkos::parallel_for(
      "gralon::dem::copies_seed_state", rangeOf(pc.numExtraSlots), KOKKOS_LAMBDA(const std::int64_t i) {
        const std::int64_t slot = first + i;
        // In the position phase this vertex can itself be a ghost image; its own row is read, so
        // that row must be current by now.
        const int owner = base(i);
        for (int c = 0; c < 4; ++c) {
          quat(slot, c) = quat(owner, c);
          quatPred(slot, c) = quatPred(owner, c);
        }
        for (int c = 0; c < 3; ++c) invInertia(slot, c) = invInertia(owner, c);
        grounded(slot) = grounded(owner);
      });
  Kokkos::fence("gralon::dem::copies_seed_state");
}

void markCopySeedsKokkos(const PhaseCopies& pc, View<float* [3]> x, View<float* [3]> w, View<float*> a,
                         View<float*> b, bool undivided) {
  if (pc.numGroups <= 0) return;
  constexpr const char* op = "markCopySeedsKokkos";
  const bool withW = w.extent(0) > 0;
  const bool withScalars = a.extent(0) > 0;
  requireCopySlotRows(pc, x.extent(0), op, "x");
  if (withW) requireCopySlotRows(pc, w.extent(0), op, "w");
  if (withScalars) {
    requireCopySlotRows(pc, a.extent(0), op, "a");
    requireCopySlotRows(pc, b.extent(0), op, "b");
  }

  ExecSpace space;
  const View<const int*> gstart = pc.gstart, gslot = pc.gslot, gk = pc.gk;
  const View<const float* [3]> gshift = pc.gshift;
  const V3 seedx = pc.seedx, seedw = pc.seedw;
  Kokkos::parallel_for(
      "gralon::dem::copies_mark", rangeOn(space, 0, pc.numGroups),
      KOKKOS_LAMBDA(const std::int64_t g) {
        const int j0 = gstart(g), j1 = gstart(g + 1);
        // Slots ascend within a group, so the first entry is the body's own slot and the source
        // for all others.
        const int body = gslot(j0);
        float sx[3], sw[3] = {0.f, 0.f, 0.f};
        for (int c = 0; c < 3; ++c) {
          sx[c] = x(body, c);
          seedx(g, c) = sx[c];
          if (withW) {
            sw[c] = w(body, c);
            seedw(g, c) = sw[c];
          }
        }
        for (int j = j0; j < j1; ++j) {
          const int s = gslot(j);
          if (s == body) continue;
          for (int c = 0; c < 3; ++c) {
            // The same sum that the fold subtracts, so a copy that no sweep moves contributes no
            // change.
            x(s, c) = gshift(j, c) + sx[c];
            if (withW) w(s, c) = sw[c];
          }
        }
        // gk counts active entries alone: with a = 6 and two active slots out of three, all three
        // receive 3, and the active ones still add up to 6.
        if (withScalars) {
          // Each copy draws on its share; the folds gather the shares back.
          const float A = undivided ? a(body) : a(body) / static_cast<float>(gk(g));
          const float B = b(body);
          // The body's row is the first to be overwritten, so A and B have to be read before this
          // loop; dividing inside it would shrink the later shares.
          for (int j = j0; j < j1; ++j) {
            a(gslot(j)) = A;
            b(gslot(j)) = B;
          }
        }
      });
  space.fence("gralon::dem::copies_mark");
}

}  // namespace gralon::dem
