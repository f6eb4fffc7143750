#pragma once
// Side flags of the one-sided stabilisation: for a persistent, resting
// body-body manifold whose bodies are in clear vertical order, the lower body
// is held (treated as immovable by the stabilisation sweeps) when it is
// grounded and not rising faster than a limit, so the sweeps correct the
// approach by moving the upper body.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

inline constexpr std::uint8_t kSideNoHold = 0;
inline constexpr std::uint8_t kSideHoldB = 1;
inline constexpr std::uint8_t kSideHoldA = 2;

// sideFlags[0, n) := 0, raised to kSideHoldB (B below A) or kSideHoldA (A below
// B) for a manifold with points, a particle B, a non-zero eligible byte and
// |vn0| not above restLimit, whose lower body (mapped slot) has a non-zero
// grounded level and an upward speed -(vel·gravityDir) not above riseLimit.
// Vertical order is judged at the raw bodies' positions, so a periodic image
// is judged where it stands. With skipReversed, a manifold whose mapped slots
// come in descending order keeps 0: of a pair and its periodic twin only the
// one listing the lower slot first is flagged. One launch, rows from n on are
// not touched.
void computeSideFlagsKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map,
                            View<const std::uint8_t*> eligible, View<const std::uint8_t*> groundedLevel,
                            View<const float* [3]> positions, View<const float* [3]> velocities, F3 gravityDir,
                            float riseLimit, Vu8 sideFlags, View<const float*> vn0, float restLimit,
                            bool skipReversed);

// A held row pushes one end only: the load it gathers while its lower body is
// held is carried by that body's own supports, which the held sweeps never
// load. Carried whole to the next substep as the pair's load, it hands the
// lower body the momentum the upper one lost (a heavy grain landing on a light
// one threw the light one far faster than anything had landed). So a flagged
// row carries at most what hands its held body a resting rate: with restore
// false, keptLambda/keptLambdaT := lambdaAcc/lambdaT at the rows flagged in
// sideFlags[0, n); with restore true, the change of each since then is cut to
// the held body's mass (invMass at the mapped slot) times restLimit, the
// normal one as a physical impulse (times the summed normal's length), where
// the upper body is more than kHeavyOnHeld times as heavy as the held one.
// The patch's hold (centre of pressure, twist and couple) of such a row is
// put back as it was: the held sweeps turn the upper body alone with it, and
// carried on, the warm start would hand the held body that turn whole.
// keptHold holds a patch's hold per row. Other rows are not touched.
inline constexpr float kHeavyOnHeld = 10.f;
void keepHeldMultipliersKokkos(View<ManifoldC*> manifolds, View<const std::uint8_t*> sideFlags, int n,
                               View<const int*> map, View<const float*> invMass, float restLimit, Vf lambdaAcc,
                               V3 lambdaT, Vf keptLambda, V3 keptLambdaT, View<float* [kPatchHoldFloats]> keptHold,
                               bool restore);

}  // namespace gralon::dem
