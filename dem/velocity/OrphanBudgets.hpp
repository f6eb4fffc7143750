#pragma once
// Orphan budgets of the Poisson restitution model. When a pair vanishes while
// it is still owed separation impulse, its bank is not lost: it moves onto its
// two bodies, from which the next pair of either body can draw it. Budgets and
// their peak approach speeds fade by 63/64 per Poisson substep.
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// For bodies i < n: peak := 63/64 of it and budget := 63/64 of it, or both 0
// once the decayed peak is no longer above restingFloor or the budget is not
// positive.
void decayBodyOrphanKokkos(Vf bodyOrphan, Vf bodyOrphanVPeak, int n, float restingFloor);

// For committed pairs k < n that found no manifold this substep (matched 0)
// and still hold a positive bank h: the bank goes to the pair's bodies, read
// from the key (A the upper, B the lower 32 bits, B = -1 a boundary). Body A
// receives h share and body B h (1 - share), share = invMass[B] / (invMass[A] +
// invMass[B]): each body takes the part proportional to its own mass, a fixed
// body next to a free one all of it; both fixed, or a boundary key, give all
// to A. A receiving body's peak rises to the pair's committed peak. A body id
// outside the orphan views receives nothing; its partner then receives h / 2.
// The key of all ones is no pair.
void scatterOrphanBanksKokkos(View<const std::uint64_t*> prevPairKeys, View<const float*> prevRestBank,
                              View<const float*> prevRestVPeak, View<const std::uint8_t*> prevMatched, int n,
                              View<const float*> invMass, Vf bodyOrphan, Vf bodyOrphanVPeak);

}  // namespace gralon::dem
