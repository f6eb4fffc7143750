#pragma once
// A velocity row stops a pair's approach even while the pair is still apart
// (within the touch gap), so a body that lands or rests there stops where the
// substep began and hovers up to a substep's travel above its support for
// good: at rest its approach (gravity over one step) never lets it close.
//
// Letting the row allow approach instead hands speed to the pair (pours gain
// energy, stacked faces rock). Here the position solve may pull a body resting
// on a wall, a plane or another body onto it, by no more than the row's own
// impulse held it off: under the trapezoid update an impulse P shifts a body
// of inverse mass w by w P dt/2 over the substep (a pair by (wA + wB) P dt/2
// relative to each other). The pull moves positions only and leaves the
// velocities as the rows set them, so it adds no kinetic energy. It is a
// translation, so it is kept to faces that lie level over their support and
// to bodies that do not slide: a tilted or sliding face would meet its
// support with one edge, and closing it only feeds the rocking that the rows,
// which can turn the body, have to settle.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"
#include "dem/step/ContactGap.hpp"

namespace gralon::dem {

// closable(c) for contacts [0, nContacts), a distance >= 0. It is 0 unless
// contact c is the first (lowest index) contact its manifold's row held
// (counted into its manifold: detection gap <= touchGap, or see counted;
// lambdaAcc > 0 per unit of the summed normal),
// every held contact of the manifold is apart at the current posPred and
// their gaps differ by at most half the smallest, and the sliding speed at
// the manifold's mean arms (of A over the boundary or over body B; vel and
// angVel after the solve) is at most restingSpeed. Then it is the smaller of
// the shift (wA + wB) P dt/2 (wB = 0 against a boundary) of the row's impulse
// P = lambda |n| and the smallest gap. One contact carries the manifold's
// whole pull: shares of it over many contacts can each fall below the
// rounding of a position far from the origin and vanish. deepest is scratch
// of at least 2 nManifolds rows. Slots map to bodies through realIndices.
// Gaps are measured as the position solve measures them, under `rule`.
// Every entry below nContacts is written. counted (per contact, may be empty):
// whether each contact counted into its manifold (a held point counts past
// the touch gap), in place of the test of its detection gap.
void measureClosableGapsKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> contactSlot,
                               View<const ManifoldC*> manifolds, int nManifolds, View<const float*> lambdaAcc,
                               View<const int*> realIndices, View<const float*> invMass,
                               View<const float* [3]> posPred, View<const float* [4]> quatPred,
                               View<const float* [4]> quat, View<const float* [3]> vel,
                               View<const float* [3]> angVel, float touchGap, float restingSpeed, float dt,
                               Vf closable, Vf deepest, ContactPointRule rule = {},
                               View<const std::uint8_t*> counted = {}, View<const float*> positionInvMass = {});

}  // namespace gralon::dem
