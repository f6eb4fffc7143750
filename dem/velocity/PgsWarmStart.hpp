#pragma once
// The two flat launches that prepare the projected Gauss-Seidel velocity
// solve, run over all manifolds after the warm-start gather and in this order:
// the pre-solve rates vn0 and vt0 from the predicted velocities, then the warm
// start, which applies last substep's multipliers to those velocities.
//
// Both skip a manifold without contact points and, with dedupe, the second of
// two periodic duplicates of a pair (slotMap[B] < slotMap[A]); nothing of a
// skipped manifold is written. Neither screens NaN: it propagates.
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// vn0[m] := the summed normal rate W of the row (growthRate (d . n) + n . vA +
// JA . wA - n . vB + JB . wB, a boundary moving at its mean wall velocity), and
// vt0[m] := the tangential part of the relative velocity at the mean contact
// point, (0, 0, 0) when |n| <= 1e-9 or NaN. One launch "gralon::dem::pgs_vn0".
void computeVn0Kokkos(View<const ManifoldC*> manifolds, int n, View<const float* [3]> vel,
                      View<const float* [3]> angVel, View<const int*> slotMap, float growthRate, Vf vn0, V3 vt0,
                      bool dedupe);

// The hold of a patch, carried to the next substep beside the pair's
// multipliers. The rows of a substep build up the turn a patch holds (its
// centre of pressure off the mean point, its twist, or the couple of a patch
// that is not flat); a record that started each substep without it let the
// face turn free under its warm-started multipliers, ten sweeps fell short
// of building it up again, and a bed of cubes crept and never came to rest.
// What is carried is the whole moment of the pair's rows on A about its
// centre (the normal impulse at the centre of pressure, friction at the mean
// arm, twist and couple): points that come and go at the edge of a patch move
// its mean point from one substep to the next, and the same shift about a
// moved point would turn the grain.
//
// commitMomentKokkos: prevMoment[i] := that moment for the manifold
// commitPerm[i], from the committed multipliers at position i, and
// prevNormalSum[i] := its summed normal; run after the pair-key commit.
// gatherWarmMomentKokkos: every manifold whose warm key was committed has its
// normal multiplier set for the load the pair carried when its points came or
// went: a grown normal sum (points came, carrying nothing yet) keeps the
// carried impulse's part along the carried sum, the multiplier never raised;
// a shrunk one (points went, leaving their load to the others) gives the
// impulse along the present sum closest to the carried one; a sum turned
// against the carried one carries nothing. Each manifold of two points or more
// whose warm key was committed gets the hold that, with its warm-started
// multipliers at this substep's mean arm, gives the carried moment, within
// what the patch holds under its load: a flat patch the centre of pressure
// (the moment across the normal over the normal load, taken to the nearest
// point of the patch) and the twist (up to friction x load x reach), any
// other patch of a pair its couple (bounded as the couple step bounds it); a
// particle's boundary manifold that is not flat gets its couple only while it
// touches the same faces (the same normal sum), else nothing.
// With the bodies given (slotMap, invMass, invInertia, quat), a pair whose
// couple falls short of the carried moment and one of whose ends has an
// inertia light for its own mass (pgs::leverTurn against pgs::kLeverDominance
// times its inverse mass) starts cold instead: multipliers and hold zero.
// With `foundRow` (gatherWarmLambdaKokkos's rows of the committed keys) the
// keys are not searched again.
void commitMomentKokkos(View<const ManifoldC*> manifolds, View<const int*> commitPerm, int n,
                        View<const float*> prevLambda, View<const float* [3]> prevLambdaT, V3 prevMoment,
                        V3 prevNormalSum);
void gatherWarmMomentKokkos(View<ManifoldC*> manifolds, int n, View<const std::uint64_t*> pairKeys,
                            View<const std::uint64_t*> prevPairKeys, View<const float* [3]> prevMoment,
                            View<const float* [3]> prevNormalSum, int prevCount, Vf lambdaAcc, V3 lambdaT,
                            View<const float*> posImpulse, float friction, View<const int*> slotMap = {},
                            View<const float*> invMass = {}, View<const float* [3]> invInertia = {},
                            View<const float* [4]> quat = {}, View<const int*> foundRow = {});

// Applies each manifold's lambdaAcc along its summed normal and Jacobians at
// its centre of pressure exactly as the row's impulse -lambda would be, its
// lambdaT at the mean arms after removing (and storing back without) its part
// along the normal, and its patch's twist and couple. A manifold with nothing
// carried writes nothing; one whose lever dominates as the row asks it
// (pgs::patchLeverDominates: the row then solves its patch as one block) has
// its multipliers and its patch's hold set to zero and applies nothing.
// Manifolds that share a body add through atomic float adds, so the last bits
// depend on thread order. One launch "gralon::dem::pgs_warm_apply".
// asleep (optional, per manifold): a non-zero byte skips the manifold. A
// sleeping manifold is not swept, so an impulse applied to it would stay
// uncancelled and set its bodies drifting; its multipliers are kept for when
// it wakes.
// lightEndRate: a pair whose one end is more than kLightEnd times lighter
// than the other hands that end at most this speed through its normal and
// friction multipliers (cut alike, and stored so); its patch's hold is kept.
inline constexpr float kLightEnd = 10.f;
void warmStartApplyKokkos(View<ManifoldC*> manifolds, int n, Vf lambdaAcc, V3 lambdaT,
                          View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> slotMap,
                          View<const float*> invMass, View<const float* [3]> invInertia, bool dedupe,
                          View<const std::uint8_t*> asleep = {},
                          float lightEndRate = Kokkos::Experimental::infinity_v<float>);

}  // namespace gralon::dem
