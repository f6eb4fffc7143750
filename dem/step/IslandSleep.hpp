#pragma once
// Island sleeping: a body that stays grounded, away from moving boundaries and
// slower than a resting threshold for enough consecutive substeps falls asleep.
// A sleeper is frozen where it is at the start of every substep, its contacts
// with other sleepers and with boundaries are masked out of the colourings, and
// awake partners see it through a reduced inverse mass. It wakes when an awake
// partner in contact moves faster than the wake threshold, when awake
// partners press on it hard enough to move it, when it touches a moving
// boundary, or (optionally) when it loses a contact.
//
// Per-body values (asleep, sleepCounter, sleepMovingWall, sleepCurCount,
// sleepPrevCount) live at the real body's index; manifold ends, contact ends
// and ghost slots reach it through realIndices. Thresholds are passed as speeds
// and squared once on the host; the kernels compare squared speeds strictly, so
// a NaN speed neither wakes a partner nor counts as quiet.
//
// Every launcher runs on the default execution space and fences before it
// returns.
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Particles.hpp"
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem {

// The u8 quiet counter saturates here: a required count above it could never
// be reached.
inline constexpr int kMaxSleepConsecutive = 255;

// A sleeper is frozen, so awake partners press on it as on a wall; it must
// wake when that push would move it. load gathers, per owned body, the
// impulse awake partners put on it: the momentum an awake partner brings
// into it before the solve (so a grain rolling into a sleeper shares its
// momentum with it in the same substep), and after the solve what the
// velocity rows (normal and friction) and the position push (its multiplier
// over dt) put on it, judged in the next substep. Its supports are what it
// touches that does not move: sleepers, fixed bodies and boundaries. They
// carry the load and its own weight (fall / invMass, with fall = g dt) when
// the two together press it into one of them, or into two of them jointly,
// within kHeldCone of that support's normal or of the arc between the two
// supports' normals; otherwise it wakes. Sideways loads inside a bed (the
// pressure of awake grains around a sleeper) press it into its sleeping
// neighbours and are carried; a grain rolling into a sleeper on a floor, or
// a load lifting it, is not. The test depends on no mass ratio: a grain a
// million times heavier resting in a hollow of sleepers presses each of them
// into the ones below and wakes none. An empty load view gathers and judges
// nothing; without a hold view the judgement only clears the loads.
struct SleeperPress {
  V3 load;
  Vf hold;  // per owned body: the best support's cosine to the load, 0 when none
  View<const std::uint8_t*> asleep;
  View<const float*> invMass;  // the stored inverse masses, not the reduced ones
  F3 down{0.f, 0.f, 0.f};      // unit gravity direction
  float fall = 0.f;            // g dt
  float dt = 0.f;
  Vi best;  // per owned body, scratch: the manifold of that support; empty judges supports one by one
};

// Cosine of the half-angle of the cone about a support's normal within which
// it carries a sleeper's load (60 degrees).
inline constexpr float kHeldCone = 0.5f;

// Owned sleepers [0, n) keep their committed pose and have zero predicted
// velocities; runs before ghost generation so images copy the frozen values.
void freezeAsleepKokkos(int n, View<const std::uint8_t*> asleep, View<const float* [3]> pos,
                        View<const float* [4]> quat, V3 posPred, V4 quatPred, V3 velPred, V3 angVelPred);

// Contacts are found at the first prediction, which moves an awake body by its
// fall over the substep (g dt^2) but leaves a frozen sleeper where it is, so a
// pair of the two is seen parted, or pressed, by that fall alone. A body
// resting under a sleeper, or wedged against one, would then lose the row that
// holds it and fall into the sleeper every substep while the position solve
// hides the fall, and never come to rest. Each contact between a sleeper and
// an awake body that falls (inverse mass > 0, as stored) has its gap measured
// as if the sleeper had fallen along: shifted by that fall along the normal.
// Contacts with a boundary or between two sleepers (or two awake bodies) keep
// their gaps. Contacts [0, nContacts); ends map through realIndices.
void alignSleeperGapsKokkos(View<ContactC*> contacts, int nContacts, View<const int*> realIndices,
                            View<const std::uint8_t*> asleep, View<const float*> invMass, F3 gravity, float dt);

// Clears sleepMovingWall and sleepCurCount of the owned bodies, then, per
// manifold with at least one point: counts it once at each distinct real end,
// wakes a sleeper whose awake partner's |velPred| exceeds wakeThreshold, and
// marks (and wakes) a body whose boundary manifold has a non-zero summed
// surface velocity. Returns the number of such boundary manifolds. With a
// press load, a sleeper that stays asleep gathers the momentum its awake
// partner approaches it with along their normal.
int wakeDisturbedKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                         View<const float* [3]> velPred, float wakeThreshold, Vu8 asleep, Vu8 sleepCounter,
                         Vu8 sleepMovingWall, Vi sleepCurCount, int nOwned, const SleeperPress& press = {},
                         int* pressedPairs = nullptr);

// hold[s] := the largest cosine between a loaded sleeper's load plus weight
// and the direction from it into one of its supports (manifolds with at least
// one point whose other end is a boundary, a sleeper or a fixed body), or,
// with a best view, the arc from the best such direction to another one; the
// hold of every owned body must be 0 before (the judgement leaves it so).
void holdSleeperLoadsKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                            const SleeperPress& press);

// Per owned body: with wakeOnLostContact a sleeper touching fewer manifolds
// than in the last active substep wakes; a body at a moving boundary restarts
// its quiet count; sleepPrevCount := sleepCurCount. With a press load, a
// sleeper whose gathered load would move it (SleeperPress) wakes, and every
// body's load is cleared.
void wakeContactChangeKokkos(int nOwned, View<const int*> sleepCurCount, Vi sleepPrevCount,
                             View<const std::uint8_t*> sleepMovingWall, Vu8 asleep, Vu8 sleepCounter,
                             bool wakeOnLostContact, const SleeperPress& press = {});

// A bed rests on what holds it: when that moves, the whole bed must follow,
// not only the bodies touching it. Marks in sleepMovingWall, besides the
// bodies already there (touching a moving boundary), those marked in front
// (touching a moved wall) and every body linked to them through a chain of
// contacts (pair manifolds with at least one point); a marked body is woken,
// restarts its quiet count and counts no quiet substep in this one. Returns
// the number of bodies marked through contacts. The passes run until one
// marks nobody; each marks at least the next ring.
int wakeHeldIslandsKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                          Vu8 sleepMovingWall, View<const std::uint8_t*> front, Vu8 asleep, Vu8 sleepCounter,
                          int nOwned);

// front[0, nOwned) := 0.
void clearWakeFrontKokkos(int nOwned, Vu8 front);

// manifoldSleep[m] := 1 when every body end of manifold m is asleep (a
// boundary end counts as asleep); 0 for a manifold without points.
void computeManifoldSleepKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                                View<const std::uint8_t*> asleep, Vu8 manifoldSleep);

// contactSleep[c] := 1 when both ends of contact c are asleep (a boundary end
// counts as asleep) and the contact penetrates by no more than
// penetrationTolerance. Awake partners nudge sleepers through the reduced
// inverse mass, and the velocity solve does not hold a sleeper against its
// sleeping neighbours or the boundaries; a sleeping contact that has been
// pushed in therefore stays in the position solve until it is pushed out, so
// overlaps inside a sleeping pile cannot grow.
// With a yield view, every contact of a yielding sleeper (yield[s] != 0,
// buildInvMassEffKokkos) stays in the solve: the position stage moves it,
// and its supports must hold it there.
void computeContactSleepKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> realIndices,
                               View<const std::uint8_t*> asleep, Vu8 contactSleep, float penetrationTolerance,
                               View<const std::uint8_t*> yield = {});

// invMassEff[i] := invMass[i] x immovableFrac for a slot whose real body is
// asleep, else invMass[i]; slots [0, n) with n = numTotal. The inverse
// inertia takes the same factor: a sleeper's contacts with other sleepers and
// the boundaries are out of the velocity solve, so nothing but its awake
// neighbours' rows would hold its turn, and a sleeper as heavy as a hundred
// grains that turned as freely as one would be a body of far too little
// inertia for its mass, which the rows spin instead of stopping.
//
// A sleeper the position stage held fixed would leave an overlap that an
// awake grain pinched against it (under it on a floor, or caged among
// sleepers) cannot work out alone: the grain is pushed both ways every
// substep and never rests. A sleeper flagged in yield (markPushedBodiesKokkos)
// gives way: with an invMassPos view, invMassPos[i] := invMass[i] for a slot
// whose real body yields, else invMassEff[i]; the position stage moves bodies
// by it. A yielding sleeper gains no velocity (the velocity rows still see it
// through invMassEff), so it stays a support.
void buildInvMassEffKokkos(int n, View<const std::uint8_t*> asleep, View<const int*> realIndices,
                           View<const float*> invMass, Vf invMassEff, View<const float* [3]> invInertia,
                           V3 invInertiaEff, float immovableFrac, View<const std::uint8_t*> yield = {},
                           Vf invMassPos = {});

// The position solve moves bodies without giving them velocity, so a body it
// is still pushing out of overlaps would look quiet. A contact moves each of
// its owned bodies by invMass x multiplier over the substep; pushed[i] := 1
// where some contact moves body i farther than reach (the distance a quiet
// body covers in a substep), else 0, over [0, nOwned).
// With a press load, a sleeper also gathers the push (multiplier / dt) of a
// contact with an awake partner. With invMassPos (the position stage's masses,
// by slot), a yield view (1 for the sleepers that yielded in this substep) and
// the tolerance of the position stage, yield[s] := 1 over [0, nOwned) for a
// sleeper s that gives way in the next substep, else 0. It does when a
// contact's multiplier moved its partner farther than reach (the partner is
// pinched against it), when it yielded and is still in a contact deeper than
// the tolerance, or when a sleeper that yielded and is still that deep presses
// on it (a positive multiplier): a pinch one sleeper cannot relieve reaches
// the sleepers behind it, and once the overlaps are worked out all hold still
// again. A heavy grain resting on sleepers moves little and makes none yield.
// With an overlap view (per slot: the least deepest overlap a sleeper has been
// in since it went deeper than the tolerance, this substep's, and the substeps
// since the least last fell by a hundredth), a sleeper in such an overlap gives
// way only while that overlap keeps falling: one its centre cannot be moved out
// of (a ring jammed in another's hole) holds it still instead of walking it
// through the bed.
void markPushedBodiesKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> realIndices,
                            View<const float*> invMass, View<const float*> multipliers, int nOwned, float reach,
                            Vu8 pushed, const SleeperPress& press = {}, View<const float*> invMassPos = {},
                            Vu8 yield = {}, float penetrationTolerance = 0.f, View<float* [3]> overlap = {});

// The pull of a held gap (measureClosableGapsKokkos) moves a body by about
// gravity's fall in a substep, below reach, so a body that landed a little
// above its support would fall asleep hovering there. pushed[i] := 1 also
// where a contact below nClosable that pulls body i held it apart by more
// than reach beyond this substep's pull: it still has farther to travel than
// a quiet body covers in a substep.
void markClosingBodiesKokkos(View<const ContactC*> contacts, int nClosable, View<const float*> closable,
                             View<const int*> realIndices, int nOwned, float reach, Vu8 pushed);

// A body within touching distance of its support but hovering over it (at
// the top of a hop) takes no load from it and is not resting there.
// supported[i] := 1 for an owned body [0, nOwned) that a support carried in
// this substep: a manifold with a positive normal multiplier whose push
// lifts it against gravityDir (from a boundary or another body), or a fixed
// body (inverse mass 0), else 0.
// With a press load, a sleeper also gathers the normal (lambda) and
// friction (lambdaT) impulses of a manifold with an awake partner.
void markSupportedBodiesKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                               F3 gravityDir, View<const float*> lambda,
                               View<const float*> invMass, int nOwned, Vu8 supported,
                               View<const float* [3]> lambdaT = {}, const SleeperPress& press = {});

// Per awake owned body: quiet when |vel| and |angVel| x rad are below the
// threshold, it is grounded, supported, not at a moving boundary and not
// pushed (an empty pushed or supported view counts nobody as pushed and
// everybody as supported). The counter counts quiet substeps (0
// otherwise); reaching sleepConsecutive puts the body to
// sleep with vel and angVel zeroed. sleepConsecutive is taken within
// [1, kMaxSleepConsecutive]. velOut and angVelOut are the same storage as vel
// and angVel.
void updateSleepKokkos(int nOwned, View<const float* [3]> vel, View<const float* [3]> angVel,
                       View<const float*> rad, View<const std::uint8_t*> groundedLevel,
                       View<const std::uint8_t*> sleepMovingWall, Vu8 asleep, Vu8 sleepCounter, float threshold,
                       int sleepConsecutive, V3 velOut, V3 angVelOut,
                       View<const std::uint8_t*> pushed = View<const std::uint8_t*>(),
                       View<const std::uint8_t*> supported = View<const std::uint8_t*>());

// Number of bodies [0, nOwned) flagged asleep.
int countAsleepKokkos(int nOwned, View<const std::uint8_t*> asleep);

// The asleep count of a state, whether or not sleeping is active.
inline int numAsleep(const Particles& p) { return countAsleepKokkos(p.numParticles, p.asleep); }

}  // namespace gralon::dem
