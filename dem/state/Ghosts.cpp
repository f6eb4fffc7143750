#include "dem/state/Ghosts.hpp"

#include "dem/state/Allocate.hpp"

#include <cstddef>
#include <cstdint>

namespace gralon::dem {
namespace {

// Owned rows per work item. A chunk counts its images first and reserves their
// slots with one atomic add, so the shared counter is touched once per chunk
// instead of once per image; chunks this large also keep the image ranges of
// different threads from sharing cache lines except at their ends.
constexpr int kChunk = 2048;

// Images asked for by a particle: every non-zero combination of 0 or the face
// sign per axis. The face sign is +1 near (or below) the lower face, else -1 near
// the upper face, else 0 (also for a non-finite coordinate). The lower face is
// tested first, so on an axis shorter than two halos only +1 is possible.
struct FaceSigns {
  int s[3];
  int images;
};

KOKKOS_INLINE_FUNCTION FaceSigns faceSigns(const Domain& d, float halo, float x, float y, float z) {
  const float c[3] = {x, y, z};
  FaceSigns f;
  int combos = 1;
  for (int k = 0; k < 3; ++k) {
    const bool finite = Kokkos::fabs(c[k]) <= Kokkos::finite_max_v<float>;
    const bool lower = finite & (d.lo[k] + halo > c[k]);
    const bool upper = finite & !lower & (c[k] > d.hi[k] - halo);
    f.s[k] = d.periodic[k] ? static_cast<int>(lower) - static_cast<int>(upper) : 0;
    combos *= 1 + (f.s[k] != 0);
  }
  f.images = combos - 1;
  return f;
}

// Sources ahead whose rows are requested early.
constexpr int kAhead = 8;

template <class V>
KOKKOS_INLINE_FUNCTION void prefetchRow(const V& v, int i) {
  constexpr std::size_t perRow = V::rank() == 1 ? 1 : V::static_extent(1);
  __builtin_prefetch(v.data() + static_cast<std::size_t>(i) * perRow);
}

}  // namespace

int generateGhostsKokkos(const ExecSpace& exec, int n, int capacity, Domain domain, float halo, V3 pos, Vf invMass,
                         V3 posPred, V3 vel, V3 velPred, V4 quat, V4 quatPred, V3 angVel, V3 angVelPred, Vf scale,
                         Vi shapeId, Vi realIndices, View<int> topGhost, Vi gid, Vu8 materialId) {
  const int start = topGhost();
  const bool copyGid = gid.extent(0) > 0;
  const bool copyMaterial = materialId.extent(0) > 0;
  const int chunks = n > 0 ? (n + kChunk - 1) / kChunk : 0;
  int asked = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::generate_ghosts", rangeOn(exec, 0, chunks, n),
      KOKKOS_LAMBDA(int chunk, int& images) {
        const int r0 = chunk * kChunk;
        const int rows = Kokkos::min(kChunk, n - r0);
        std::uint16_t sources[kChunk];
        int want = 0, found = 0;
        for (int j = 0; j < rows; ++j) {
          const int c = faceSigns(domain, halo, pos(r0 + j, 0), pos(r0 + j, 1), pos(r0 + j, 2)).images;
          sources[found] = static_cast<std::uint16_t>(j);
          found += c > 0;
          want += c;
        }
        if (want == 0) return;
        images += want;

        // Slots [slot, slot + want) are this chunk's; those at or past the capacity
        // are dropped and given back afterwards.
        int slot = Kokkos::atomic_fetch_add(&topGhost(), want);
        int dropped = 0;

        for (int p = 0; p < found; ++p) {
          // The sources lie scattered over the owned rows: request the rows of a
          // source a few ahead so that their misses overlap with the copies.
          if (p + kAhead < found) {
            const int next = r0 + sources[p + kAhead];
            prefetchRow(posPred, next);
            prefetchRow(vel, next);
            prefetchRow(velPred, next);
            prefetchRow(angVel, next);
            prefetchRow(angVelPred, next);
            prefetchRow(quat, next);
            prefetchRow(quatPred, next);
            prefetchRow(invMass, next);
            prefetchRow(scale, next);
            prefetchRow(shapeId, next);
            if (copyGid) prefetchRow(gid, next);
            if (copyMaterial) prefetchRow(materialId, next);
          }
          const int i = r0 + sources[p];
          const FaceSigns f = faceSigns(domain, halo, pos(i, 0), pos(i, 1), pos(i, 2));
          for (int ia = 0; ia <= (f.s[0] != 0); ++ia)
            for (int ib = 0; ib <= (f.s[1] != 0); ++ib)
              for (int ic = 0; ic <= (f.s[2] != 0); ++ic) {
                if (ia == 0 && ib == 0 && ic == 0) continue;
                const int g = slot++;
                if (g >= capacity) {
                  ++dropped;
                  continue;
                }
                const float shift[3] = {static_cast<float>(ia * f.s[0]) * domain.L[0],
                                        static_cast<float>(ib * f.s[1]) * domain.L[1],
                                        static_cast<float>(ic * f.s[2]) * domain.L[2]};
                for (int k = 0; k < 3; ++k) {
                  pos(g, k) = pos(i, k) + shift[k];
                  posPred(g, k) = posPred(i, k) + shift[k];
                  vel(g, k) = vel(i, k);
                  velPred(g, k) = velPred(i, k);
                  angVel(g, k) = angVel(i, k);
                  angVelPred(g, k) = angVelPred(i, k);
                }
                for (int k = 0; k < 4; ++k) {
                  quat(g, k) = quat(i, k);
                  quatPred(g, k) = quatPred(i, k);
                }
                invMass(g) = invMass(i);
                scale(g) = scale(i);
                shapeId(g) = shapeId(i);
                realIndices(g) = i;
                if (copyGid) gid(g) = gid(i);
                if (copyMaterial) materialId(g) = materialId(i);
              }
        }
        if (dropped > 0) Kokkos::atomic_sub(&topGhost(), dropped);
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
    // Host memory: a direct write, where a fill would be a parallel launch.
    state.topGhost() = state.numParticles;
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
  const int top = readScalar(state.topGhost);
  state.numTotal = top;
  return top;
}

}  // namespace gralon::dem
