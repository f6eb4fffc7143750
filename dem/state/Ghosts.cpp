#include "dem/state/Ghosts.hpp"

#include "dem/state/Allocate.hpp"

namespace gralon::dem {
namespace {

// +1 near (or below) the lower face, -1 near the upper face, 0 otherwise. The
// lower face is tested first, so on an axis shorter than two halos a particle
// near both faces gets +1 only.
KOKKOS_INLINE_FUNCTION int faceSign(float x, float lo, float hi, float halo) {
  if (!Kokkos::isfinite(x)) return 0;
  if (lo + halo > x) return 1;
  if (x > hi - halo) return -1;
  return 0;
}

}  // namespace

int generateGhostsKokkos(const ExecSpace& exec, int n, int capacity, Domain domain, float halo, V3 pos, Vf invMass,
                         V3 posPred, V3 vel, V3 velPred, V4 quat, V4 quatPred, V3 angVel, V3 angVelPred, Vf scale,
                         Vi shapeId, Vi realIndices, View<int> topGhost, Vi gid, Vu8 materialId) {
  const int start = topGhost();
  const bool copyGid = gid.extent(0) > 0;
  const bool copyMaterial = materialId.extent(0) > 0;
  int asked = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::generate_ghosts", Kokkos::RangePolicy<ExecSpace>(exec, 0, n > 0 ? n : 0),
      KOKKOS_LAMBDA(int i, int& images) {
        int s[3];
        for (int k = 0; k < 3; ++k)
          s[k] = domain.periodic[k] ? faceSign(pos(i, k), domain.lo[k], domain.hi[k], halo) : 0;
        if (s[0] == 0 && s[1] == 0 && s[2] == 0) return;
        for (int ia = 0; ia <= (s[0] != 0); ++ia)
          for (int ib = 0; ib <= (s[1] != 0); ++ib)
            for (int ic = 0; ic <= (s[2] != 0); ++ic) {
              if (ia == 0 && ib == 0 && ic == 0) continue;
              ++images;
              const int slot = Kokkos::atomic_fetch_add(&topGhost(), 1);
              if (slot >= capacity) {
                Kokkos::atomic_sub(&topGhost(), 1);
                continue;
              }
              const float shift[3] = {static_cast<float>(ia * s[0]) * domain.L[0],
                                      static_cast<float>(ib * s[1]) * domain.L[1],
                                      static_cast<float>(ic * s[2]) * domain.L[2]};
              for (int k = 0; k < 3; ++k) {
                pos(slot, k) = pos(i, k) + shift[k];
                posPred(slot, k) = posPred(i, k) + shift[k];
                vel(slot, k) = vel(i, k);
                velPred(slot, k) = velPred(i, k);
                angVel(slot, k) = angVel(i, k);
                angVelPred(slot, k) = angVelPred(i, k);
              }
              for (int k = 0; k < 4; ++k) {
                quat(slot, k) = quat(i, k);
                quatPred(slot, k) = quatPred(i, k);
              }
              invMass(slot) = invMass(i);
              scale(slot) = scale(i);
              shapeId(slot) = shapeId(i);
              realIndices(slot) = i;
              if (copyGid) gid(slot) = gid(i);
              if (copyMaterial) materialId(slot) = materialId(i);
            }
      },
      asked);
  exec.fence("gralon::dem::generate_ghosts");
  return start + asked;
}

int generateGhostsKokkos(int n, int capacity, Domain domain, float halo, V3 pos, Vf invMass, V3 posPred, V3 vel,
                         V3 velPred, V4 quat, V4 quatPred, V3 angVel, V3 angVelPred, Vf scale, Vi shapeId,
                         Vi realIndices, View<int> topGhost, Vi gid, Vu8 materialId) {
  return generateGhostsKokkos(ExecSpace(), n, capacity, domain, halo, pos, invMass, posPred, vel, velPred, quat,
                              quatPred, angVel, angVelPred, scale, shapeId, realIndices, topGhost, gid, materialId);
}

int generateGhostsWithRegrow(Particles& state, float halo) {
  auto generate = [&state, halo] {
    Kokkos::deep_copy(state.topGhost, state.numParticles);
    return generateGhostsKokkos(state.numParticles, state.capacity, state.domain, halo, state.pos, state.invMass,
                                state.posPred, state.vel, state.velPred, state.quat, state.quatPred, state.angVel,
                                state.angVelPred, state.scale, state.shapeId, state.realIndices, state.topGhost,
                                state.gid, state.materialId);
  };
  const int requested = generate();
  if (requested > state.capacity) {
    // Growth re-creates the views, so the second pass writes into the new ones;
    // the request is the same, so it now fits.
    ensureParticleCapacity(state, requested);
    generate();
  }
  int top = 0;
  Kokkos::deep_copy(top, state.topGhost);
  state.numTotal = top;
  return top;
}

}  // namespace gralon::dem
