#pragma once
// Separate friction pass of the velocity solves that carry no friction of
// their own (the plain coloured Gauss-Seidel sweep without gravity and the
// Jacobi solve). It works on the individual contacts in three steps across a
// substep:
//   1. computePlaneLoadKokkos, first in the preparation stage: clears the
//      per-body counters and seeds every approaching boundary contact with the
//      normal impulse that stops its approach;
//   2. accumulateNormalImpulseKokkos, before every velocity sweep of the plain
//      Gauss-Seidel sweep: adds to each contact the impulse that would stop its
//      remaining approach, so that the contact's normal impulse sums what the
//      velocity solve had to do for it. After the Jacobi solve, whose rows
//      record the normal impulse each manifold took, takeManifoldLoadKokkos
//      gives every point of a manifold that load instead;
//   3. countFrictionContactsKokkos, then solveContactFrictionKokkos and
//      applyVelocityDeltasKokkos after every velocity sweep (at least once):
//      one Coulomb impulse per loaded contact, all from the same velocities,
//      shared out over the busier body's loaded contacts, then applied at once;
//      each contact carries its impulse on from pass to pass.
// The contact's normalImpulse is the only contact field written; it lives for
// one substep, since contacts are detected anew in each.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// The state's planeFriction view, one row per real body. Column 1 holds the
// number of the body's contacts with a positive normal impulse, as a float;
// column 0 is not read.
using FrManifoldCounts = View<float* [2]>;

// Zeroes every row of counts, then sets the normal impulse of each approaching
// boundary contact of a free body to -vn / K (0 when K <= 1e-6).
void computePlaneLoadKokkos(View<ContactC*> contacts, int n, View<const float*> invMass,
                            View<const float* [3]> invInertia, View<const float* [3]> vel,
                            View<const float* [3]> angVel, FrManifoldCounts counts);

// Adds -vn / K to the normal impulse of every approaching contact with
// K > 1e-6; pair contacts act at the mid-surface and include the growth rate.
// With dedupe set, the periodic duplicate of a pair (map[B] < map[A]) never
// accumulates. A boundary contact already holding exactly the impulse these
// velocities give was counted from them before (the plane load seeds it from
// the velocities the first sweep starts from) and is not counted twice.
void accumulateNormalImpulseKokkos(View<ContactC*> contacts, int n, View<const float*> invMass,
                                   View<const float* [3]> invInertia, View<const float* [3]> vel,
                                   View<const float* [3]> angVel, View<const int*> map, float growthRate, bool dedupe);

// Sets the normal impulse of every contact that counted into its manifold
// (counted[i] != 0, manifold contactSlot[i]) to an even share, over the
// manifold's counted points, of the normal impulse that manifold's rows
// applied, normalLoad[m] * |normalSum|, and of every other contact to 0. Used
// in place of the accumulation after a solve that records its rows' loads
// (the Jacobi solve): the points of a patch then carry the load the patch
// actually took, so its friction is bounded by mu times that load whatever
// the number and spread of its points, and a body's friction by mu times all
// it carries however many patches carry it. The accumulated stopping
// impulses are not a load: a point off the centre of a face stops its own
// approach with far less than the face carries, and a point whose approach
// the rows leave in place is counted again in every sweep.
// With faceLoad (per manifold, the load its rows put on each face of a
// boundary manifold on several faces, in pgs::boundaryFaces order) the points
// on each face of such a manifold share that face's part of the load instead:
// the friction then holds on each face as far as that face's own load allows,
// and a face without load holds none.
void takeManifoldLoadKokkos(View<ContactC*> contacts, int n, View<const int*> contactSlot,
                            View<const std::uint8_t*> counted, View<const ManifoldC*> manifolds,
                            View<const float*> normalLoad, View<const float* [3]> faceLoad = {});

// Sets normalLoad[m] of every boundary manifold of [0, n) whose free body
// approaches to the normal impulse that stops the patch's approach, s W / K
// (per unit of |normalSum|, as a Jacobi row records it); other rows are left
// alone. Without velocity iterations no row ran, and this plane load of the
// whole patch is what takeManifoldLoadKokkos hands its points: the points' own
// plane loads each stop only their point, and summed they count the body's
// mass once per point.
void computePatchLoadKokkos(View<const ManifoldC*> manifolds, int n, View<const float*> invMass,
                            View<const float* [3]> invInertia, View<const float* [4]> quat,
                            View<const float* [3]> vel, View<const float* [3]> angVel, Vf normalLoad);

// Zeroes counts, then column 1 += 1 at the real body of each end of every
// contact with a positive normal impulse (a boundary has no end to count; the
// solve ignores the count of an end that neither moves nor turns). Each pass
// counts afresh: the loads change between passes.
void countFrictionContactsKokkos(View<const ContactC*> contacts, int n, View<const int*> map, FrManifoldCounts counts);

// Zeroes deltaVel and deltaAngVel, then adds for every loaded, sliding contact
// the impulse -min(mu lambda_n, |vt| / (Kt div)) along its sliding direction,
// div the larger friction-contact count of its two bodies that move or turn
// (at least 1): each contact takes its share of the stop, bounded by its own
// load. mu is the contact's coefficient, or `friction` when that is negative
// or NaN. An end that does not turn (zero inverse inertia) has no turn for a
// patch to hold.
// With the manifolds given (contactSlot, counted), a contact of a patch of
// two or more points has the turn its friction gives across the normal held
// by the patch, as far as its share of the load moved to the patch's far
// reach holds it: that part is neither applied nor in Kt. Friction below a
// face then stops the slip through the mass instead of tipping the face.
// With patchSlip set, the patch of a grain whose inertia is light for its
// mass (pgs::inertiaLightForMass) holds its turns only where the whole patch
// does, judged once from its mean point's slip: it is flat, its mean point
// lies within its reach of the line through the centre along the normal, and
// it reaches far enough square to the friction's turn. Its mean slip then
// meets the masses alone, and only the twist about its mean point is applied.
// With patchSlip set as well (every counted point carries its patch's load,
// as takeManifoldLoadKokkos leaves them), such a point stops the slip of its
// patch's mean point through the bodies' masses and its own slip about that
// point through the twist about the normal, each with its own effective
// mass, instead of its whole slip with the mass its own arm gives: one pass
// then stops a face's slip as far as its load allows. A non-empty
// frictionTaken (per manifold, the friction impulse its rows already put on
// A), given with normalLoad (the manifold's load as takeManifoldLoadKokkos
// reads it), shrinks the bound of each counted point of that manifold by its
// share of that load times that impulse's size, so that a row's friction is
// bounded once.
// A non-empty frictionImpulse (per contact, the friction on A it has taken in
// the earlier passes of this substep, zeroed before the first) makes the call
// one of several passes: each contact's total stays within its bound (a pass
// may take back what an earlier one took too far) and its row is updated.
// The stop a pass shares out converges over the passes to the whole stop, so
// a stack whose lower grain carries the upper one's friction stands where one
// pass lets it slide.
void solveContactFrictionKokkos(View<const ContactC*> contacts, int n, View<const float*> invMass,
                                View<const float* [3]> invInertia, View<const float* [4]> quat,
                                View<const float* [3]> vel, View<const float* [3]> angVel, View<const int*> map,
                                FrManifoldCounts counts, float friction, V3 deltaVel, V3 deltaAngVel,
                                View<const int*> contactSlot = {}, View<const std::uint8_t*> counted = {},
                                View<const ManifoldC*> manifolds = {}, bool patchSlip = false,
                                View<const float* [3]> frictionTaken = {}, View<const float*> normalLoad = {},
                                V3 frictionImpulse = {});

// vel += deltaVel and angVel += deltaAngVel over slots [0, n), clearing both
// change rows.
void applyVelocityDeltasKokkos(int n, V3 vel, V3 angVel, V3 deltaVel, V3 deltaAngVel);

}  // namespace gralon::dem
