#include "dem/velocity/FrictionPass.hpp"

#include "dem/velocity/FaceLoads.hpp"
#include "dem/velocity/PgsMath.hpp"
#include "dem/velocity/PgsRow.hpp"
#include "dem/velocity/detail/BodyMath.hpp"

#include <cstdint>

namespace gralon::dem {

namespace {

using detail::Vec3;

template <class V>
void fillZero(const char* label, const V& view) {
  Kokkos::parallel_for(
      label, rangeOf(static_cast<std::int64_t>(view.extent(0))), KOKKOS_LAMBDA(const std::int64_t i) {
        for (std::size_t d = 0; d < view.extent(1); ++d) view(i, d) = 0.f;
      });
}

KOKKOS_INLINE_FUNCTION Vec3 normalOf(const ContactC& c) { return detail::vec3(c.normal); }

// Arms moved from the detected points to the mid-surface between the bodies.
KOKKOS_INLINE_FUNCTION Vec3 midArmA(const ContactC& c) {
  const float h = c.gap * 0.5f;
  return {c.armA[0] - c.normal[0] * h, c.armA[1] - c.normal[1] * h, c.armA[2] - c.normal[2] * h};
}

KOKKOS_INLINE_FUNCTION Vec3 midArmB(const ContactC& c) {
  const float h = c.gap * 0.5f;
  return {c.armB[0] + c.normal[0] * h, c.armB[1] + c.normal[1] * h, c.armB[2] + c.normal[2] * h};
}

// Whether a body with principal inverse inertias invI turns at all: a fixed
// body (inverse inertia 0) takes no turn, so its patches have none to hold.
KOKKOS_INLINE_FUNCTION bool turns(const Vec3& invI) { return invI[0] > 0.f || invI[1] > 0.f || invI[2] > 0.f; }

KOKKOS_INLINE_FUNCTION Vec3 pointVelocity(const Vec3& v, const Vec3& w, const Vec3& r) {
  return detail::add3(v, detail::cross3(w, r));
}

// Share (0 to 1) of an impulse that changes the kinetic energy by
// rate + work / 2 (rate: its product with the velocities it acts on; work:
// its product with the change it makes) that takes energy out, or none: a
// friction impulse must not hand the bodies energy.
KOKKOS_INLINE_FUNCTION float dissipativeShare(float rate, float work) {
  if (!(rate + 0.5f * work > 0.f)) return 1.f;
  if (!(rate < 0.f) || !(work > 0.f)) return 0.f;
  return Kokkos::fmin(1.f, -2.f * rate / work);
}

// The part of a wanted impulse J that keeps the contact's friction taken so
// far this substep (acc) and J together within its Coulomb bound: the total is
// clamped to the bound, so a later pass may take back what an earlier one
// took too far.
KOKKOS_INLINE_FUNCTION Vec3 withinBound(const Vec3& acc, const Vec3& J, float bound) {
  Vec3 total = detail::add3(acc, J);
  const float size = detail::length3(total);
  if (size > bound) total = detail::scaled3(total, bound / size);
  return detail::sub3(total, acc);
}

// The motion of a boundary as a rigid body, seen at the centre of the grain A
// it touches: its velocity there and its spin.
struct BoundaryFrame {
  Vec3 v{0.f, 0.f, 0.f};
  Vec3 w{0.f, 0.f, 0.f};
};

// The frame of boundary contact c (arm rA on A), with the spin its patch's
// walls turn at (boundaryMotion) where the contact counts in a patch mf; a
// contact outside a patch is taken as on a wall that does not turn.
KOKKOS_INLINE_FUNCTION BoundaryFrame boundaryFrame(const ContactC& c, const Vec3& rA, const ManifoldC* mf) {
  BoundaryFrame f;
  f.v = detail::vec3(c.wallVelocity);
  if (mf == nullptr || mf->count < 1) return f;
  float v[3], w[3];
  boundaryMotion(*mf, 1.f / static_cast<float>(mf->count), v, w);
  f.w = Vec3{w[0], w[1], w[2]};
  f.v = detail::sub3(f.v, detail::cross3(f.w, rA));
  return f;
}

// Applies a friction impulse J on A (-J on B) with angular impulses turnA on
// A and -turnB on B (each end turned by its own inertia), and returns what it
// applied. With bounded set it is first taken only as far as it takes energy
// out of the velocities it acts on (relative to a boundary's frame, wall): a
// friction whose turn across the normal the patch holds acts through the
// centres and the twist, not on the point's own slip, and aimed by that slip
// it can push the centres along against theirs (two faces struck off-centre,
// spinning apart, otherwise left faster than they met). A turning floor
// carries the centre of a box lying on it along: measured against the floor
// under the box's face, the push that keeps the box turning with it read as
// a gain, and the box slid off the floor's axis.
template <class M, class V, class W>
KOKKOS_INLINE_FUNCTION Vec3 applyFrictionImpulse(int a, int b, bool pair, const BoundaryFrame& wall, Vec3 J,
                                                 Vec3 turnA, Vec3 turnB, bool bounded, const M& invMass,
                                                 const Vec3& invIA, const detail::Quat4& qA, const Vec3& invIB,
                                                 const detail::Quat4& qB, const V& vel, const W& angVel, V3 deltaVel,
                                                 V3 deltaAngVel) {
  const float wA = invMass(a);
  const float wB = pair ? invMass(b) : 0.f;
  if (bounded) {
    const Vec3 vB = pair ? detail::row3(vel, b) : wall.v;
    const Vec3 spinB = pair ? Vec3{0.f, 0.f, 0.f} : wall.w;
    float rate = detail::dot3(J, detail::sub3(detail::row3(vel, a), vB)) +
                 detail::dot3(turnA, detail::sub3(detail::row3(angVel, a), spinB));
    float work = (wA + wB) * detail::dot3(J, J) + detail::dot3(turnA, detail::angularResponse(turnA, invIA, qA));
    if (pair) {
      rate -= detail::dot3(turnB, detail::row3(angVel, b));
      work += detail::dot3(turnB, detail::angularResponse(turnB, invIB, qB));
    }
    const float f = dissipativeShare(rate, work);
    J = detail::scaled3(J, f);
    turnA = detail::scaled3(turnA, f);
    turnB = detail::scaled3(turnB, f);
  }
  detail::atomicAddRow3(deltaVel, a, detail::scaled3(J, wA));
  detail::atomicAddRow3(deltaAngVel, a, detail::angularResponse(turnA, invIA, qA));
  if (pair) {
    detail::atomicAddRow3(deltaVel, b, detail::scaled3(J, -wB));
    detail::atomicAddRow3(deltaAngVel, b, detail::angularResponse(detail::scaled3(turnB, -1.f), invIB, qB));
  }
  return J;
}

// Normal rate and unrotated normal mass of a boundary contact of body a. The
// plane load and the accumulation share it, so both get the same bits from
// the same velocities.
struct BoundaryApproach {
  float vn;
  float K;
};

template <class M, class I, class V, class W>
KOKKOS_INLINE_FUNCTION BoundaryApproach boundaryApproach(const ContactC& c, int a, const M& invMass,
                                                         const I& invInertia, const V& vel, const W& angVel) {
  const Vec3 n = normalOf(c);
  const Vec3 arm = detail::vec3(c.armA);
  const Vec3 wall = detail::vec3(c.wallVelocity);
  const float vn =
      detail::dot3(detail::sub3(pointVelocity(detail::row3(vel, a), detail::row3(angVel, a), arm), wall), n);
  const float K = invMass(a) + detail::unrotatedAngularMass(detail::cross3(arm, n), detail::row3(invInertia, a));
  return {vn, K};
}

// How far the patch reaches both ways from its mean point square to the
// larger of two turns across the normal (acrossA, acrossB): the arm at which
// its load holds that turn. 0 where there is no such turn.
KOKKOS_INLINE_FUNCTION float turnRoom(const ManifoldC& mf, const Vec3& acrossA, const Vec3& acrossB, const Vec3& n) {
  const Vec3 toward =
      detail::cross3(detail::length3(acrossA) >= detail::length3(acrossB) ? acrossA : acrossB, n);
  const float towardLen = detail::length3(toward);
  const float nLen = detail::length3(detail::vec3(mf.normalSum));
  if (!(nLen > 0.f) || !(towardLen > 0.f)) return 0.f;
  const Vec3 nHat = detail::scaled3(detail::vec3(mf.normalSum), 1.f / nLen);
  const Vec3 d = detail::scaled3(toward, 1.f / towardLen);
  const Vec3 mean{0.f, 0.f, 0.f};
  return Kokkos::fmin(pgs::patchRoom(mf, nHat, mean, d), pgs::patchRoom(mf, nHat, mean, detail::scaled3(d, -1.f)));
}

// The part of its manifold's load that a counted point of unit normal u
// (into B or its boundary) carries: an even share of the manifold's points,
// or, given the loads on the faces of a boundary manifold on several faces,
// its face's part of them shared evenly over that face's points.
KOKKOS_INLINE_FUNCTION float pointShare(const ManifoldC& mf, bool faces, const Vec3& loads, const Vec3& u) {
  const float even = 1.f / static_cast<float>(mf.count);
  if (!faces) return even;
  const pgs::BoundaryFaces f = pgs::boundaryFaces(mf);
  float total = 0.f;
  for (int k = 0; k < f.count; ++k) total += loads[k];
  if (f.count == 0 || !(total > 0.f)) return even;
  const int own = pgs::faceOf(f, u);
  if (own < 0) return even;
  // Rounding leaves a face the grain barely touches a load of no account.
  if (!(loads[own] > 1e-6f * total)) return 0.f;
  return loads[own] / total / pgs::pointsOnFace(mf, f.u[own]);
}

// The mean point of the patch of contact c, as arms from the ends' centres
// (B's nil for a boundary), and its slip across the normal n.
struct PatchMean {
  Vec3 armA, armB, slip;
};
template <class V, class W>
KOKKOS_INLINE_FUNCTION PatchMean patchMean(const ContactC& c, const ManifoldC& mf, int a, int b, bool pair,
                                           const Vec3& n, const V& vel, const W& angVel) {
  const float inv = 1.f / static_cast<float>(mf.count);
  // A two-way detection stores some points of a pair seen from B.
  const bool swapped = pair && c.bodyA != mf.bodyA;
  PatchMean pm;
  pm.armA = detail::scaled3(detail::vec3(swapped ? mf.armBSum : mf.armASum), inv);
  pm.armB = pair ? detail::scaled3(detail::vec3(swapped ? mf.armASum : mf.armBSum), inv) : Vec3{0.f, 0.f, 0.f};
  const Vec3 other = pair ? pointVelocity(detail::row3(vel, b), detail::row3(angVel, b), pm.armB)
                          : detail::vec3(c.wallVelocity);
  const Vec3 vrel = detail::sub3(pointVelocity(detail::row3(vel, a), detail::row3(angVel, a), pm.armA), other);
  pm.slip = detail::sub3(vrel, detail::scaled3(n, detail::dot3(n, vrel)));
  return pm;
}

// Whether the patch of contact c, on a grain whose inertia is light for its
// mass, holds the turns its friction gives, judged once for the whole patch:
// it is flat, its mean point lies within its reach (patchReach) of the line
// through each end's centre along the normal n, so that its own friction
// holds the twist an impulse there gives, and mu times the arm of the turn
// across the normal that an impulse against its mean point's slip gives (the
// larger end's) is within the patch's reach square to that turn. With no mean
// slip there is no such turn to hold. An end that does not turn (turnsA,
// turnsB) has no turn to hold.
template <class V, class W>
KOKKOS_INLINE_FUNCTION bool lightPatchHolds(const ContactC& c, const ManifoldC& mf, int a, int b, bool pair,
                                            bool turnsA, bool turnsB, const Vec3& n, float mu, const V& vel,
                                            const W& angVel) {
  if (!pgs::patchIsFlat(mf, detail::length3(detail::vec3(mf.normalSum)))) return false;
  const PatchMean pm = patchMean(c, mf, a, b, pair, n, vel, angVel);
  const float inv = 1.f / static_cast<float>(mf.count);
  const float reach = pgs::patchReach(mf, inv, pgs::manifoldArms(mf, inv), n);
  const auto offset = [&](const Vec3& arm) {
    return detail::length3(detail::sub3(arm, detail::scaled3(n, detail::dot3(n, arm))));
  };
  if ((turnsA && offset(pm.armA) > reach) || (turnsB && offset(pm.armB) > reach)) return false;
  const float slide = detail::length3(pm.slip);
  if (!(slide > 1e-9f)) return true;
  const Vec3 u = detail::scaled3(pm.slip, 1.f / slide);
  const auto across = [&](const Vec3& arm) {
    const Vec3 t = detail::cross3(arm, u);
    return detail::sub3(t, detail::scaled3(n, detail::dot3(n, t)));
  };
  const Vec3 acrossA = turnsA ? across(pm.armA) : Vec3{0.f, 0.f, 0.f};
  const Vec3 acrossB = turnsB ? across(pm.armB) : Vec3{0.f, 0.f, 0.f};
  const float lever = Kokkos::fmax(detail::length3(acrossA), detail::length3(acrossB));
  return mu * lever <= turnRoom(mf, acrossA, acrossB, n);
}

// The friction of one point of a flat patch whose points all carry the
// patch's load, where the patch holds the turn it gives across the normal
// (returns false, having applied nothing, where it does not). It is split
// into the slip of the patch's mean point and the point's own slip about it
// (the patch's twist about the normal), each stopped with its own effective
// mass: the mean slip moves the bodies (the turns the points' impulses give
// about the mean point cancel over the patch, and the patch holds the turn
// across the normal), the twist turns them about the normal through the mean
// point. Taken with the point's whole arm as one row, a face's impulses each
// paid for a twist their sum does not give, and a face stopped only part of
// its slip in a substep: a box crept down slopes far below its friction
// angle. The impulse is bounded by the point's Coulomb limit (limit) and
// acts at the point; share is the point's load and div shares the stop over
// the busier end's loaded contacts.
// On a grain whose inertia is light for its mass (light) the caller has
// judged once for the whole patch that it holds its turns (lightPatchHolds),
// so no point's own test may drop it: a patch whose points parted between
// the split and the single row spun the grain. There a mean point a little
// off the line through the centre along the normal gives the mean slip's
// impulse a twist the light inertia cannot take: stopped through it, the mean
// point's slip is traded for a fast spin and a far larger slip of the other
// points. The patch's own friction holds that twist instead: the mean slip
// meets the masses alone and only the twist about the mean point is applied.
template <class M, class V, class W>
KOKKOS_INLINE_FUNCTION bool applyPatchSlip(const ContactC& c, const ManifoldC& mf, int a, int b, bool pair,
                                           const Vec3& n, const Vec3& rA, const Vec3& rB, const Vec3& vt, float share,
                                           float limit, float div, const M& invMass, const Vec3& invIA,
                                           const detail::Quat4& qA, const Vec3& invIB, const detail::Quat4& qB,
                                           const V& vel, const W& angVel, V3 deltaVel, V3 deltaAngVel, bool light,
                                           Vec3& taken) {
  const PatchMean pm = patchMean(c, mf, a, b, pair, n, vel, angVel);
  const Vec3& meanA = pm.armA;
  const Vec3& meanB = pm.armB;
  const Vec3& vtMean = pm.slip;
  const auto along = [&](const Vec3& arm, const Vec3& dir) {
    const Vec3 t = detail::cross3(arm, dir);
    return detail::scaled3(n, detail::dot3(n, t));
  };
  const float wA = invMass(a);
  const float wB = pair ? invMass(b) : 0.f;
  const bool holdTwist = light;
  Vec3 J{0.f, 0.f, 0.f};
  const float meanSlide = detail::length3(vtMean);
  if (meanSlide > 1e-9f) {
    const Vec3 u = detail::scaled3(vtMean, 1.f / meanSlide);
    float K = wA + (holdTwist ? 0.f : angularEffectiveMass(along(meanA, u), invIA, qA));
    if (pair) K += wB + (holdTwist ? 0.f : angularEffectiveMass(along(meanB, u), invIB, qB));
    if (K > 0.f) J = detail::scaled3(vtMean, -1.f / K);
  }
  const Vec3 own = detail::sub3(vt, vtMean);
  const float ownSlide = detail::length3(own);
  if (ownSlide > 1e-9f) {
    const Vec3 u = detail::scaled3(own, 1.f / ownSlide);
    float K = angularEffectiveMass(detail::cross3(detail::sub3(rA, meanA), u), invIA, qA);
    if (pair) K += angularEffectiveMass(detail::cross3(detail::sub3(rB, meanB), u), invIB, qB);
    if (K > 0.f) J = detail::sub3(J, detail::scaled3(own, 1.f / K));
  }
  J = detail::scaled3(J, 1.f / div);
  if (!(detail::length3(J) > 0.f)) return true;
  J = withinBound(taken, J, limit);
  const Vec3 total = detail::add3(taken, J);

  // The patch holds the turn across the normal while its share of the load,
  // moved square to that turn as far as the patch reaches both ways (seen
  // from either end), carries its couple. Past that it holds none of it and
  // the split does not apply (false: nothing applied). A percent of slack
  // keeps a face right at its limit (a cube sliding at mu 1) from tipping on
  // the depth of its points and rounding. The couple held is that of all the
  // friction the point has taken this substep.
  const auto acrossOf = [&](const Vec3& arm, const Vec3& impulse) {
    return detail::sub3(detail::cross3(arm, impulse), along(arm, impulse));
  };
  const Vec3 heldA = turns(invIA) ? acrossOf(rA, total) : Vec3{0.f, 0.f, 0.f};
  const Vec3 heldB = pair && turns(invIB) ? acrossOf(rB, total) : Vec3{0.f, 0.f, 0.f};
  const float coupleA = detail::length3(heldA);
  const float coupleB = detail::length3(heldB);
  const float room = turnRoom(mf, heldA, heldB, n);
  if (!light && Kokkos::fmax(coupleA, coupleB) > 1.01f * share * room) return false;
  Vec3 turnA = holdTwist ? along(detail::sub3(rA, meanA), J) : along(rA, J);
  Vec3 turnB = pair ? (holdTwist ? along(detail::sub3(rB, meanB), J) : along(rB, J)) : Vec3{0.f, 0.f, 0.f};
  // The impulse so applied meets the slip through the centres and the twist,
  // not the point's own slip, so it is bounded by the energy it takes. A
  // grain whose inertia is light for its mass keeps its own rules: the least
  // twist it is given outweighs any slip, and the bound would take all its
  // friction.
  const BoundaryFrame wall = pair || light ? BoundaryFrame{} : boundaryFrame(c, rA, &mf);
  taken = detail::add3(taken, applyFrictionImpulse(a, b, pair, wall, J, turnA, turnB, !light, invMass, invIA, qA,
                                                   invIB, qB, vel, angVel, deltaVel, deltaAngVel));
  return true;
}

KOKKOS_INLINE_FUNCTION float flatLength(const ManifoldC& mf) { return detail::length3(detail::vec3(mf.normalSum)); }

}  // namespace

void computePlaneLoadKokkos(View<ContactC*> contacts, int n, View<const float*> invMass,
                            View<const float* [3]> invInertia, View<const float* [3]> vel,
                            View<const float* [3]> angVel, FrManifoldCounts counts) {
  fillZero("gralon::dem::fric_counts_clear", counts);
  Kokkos::parallel_for(
      "gralon::dem::fric_plane_load", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        ContactC& c = contacts(i);
        if (c.bodyB >= 0) return;
        // Boundary contacts belong to owned particles, which index the views directly.
        const int a = c.bodyA;
        if (invMass(a) <= 0.f) return;
        const BoundaryApproach ap = boundaryApproach(c, a, invMass, invInertia, vel, angVel);
        if (ap.vn >= 0.f) return;
        c.normalImpulse = ap.K > 1e-6f ? -ap.vn / ap.K : 0.f;
      });
  ExecSpace().fence();
}

void accumulateNormalImpulseKokkos(View<ContactC*> contacts, int n, View<const float*> invMass,
                                   View<const float* [3]> invInertia, View<const float* [3]> vel,
                                   View<const float* [3]> angVel, View<const int*> map, float growthRate, bool dedupe) {
  Kokkos::parallel_for(
      "gralon::dem::fric_accum", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        ContactC& c = contacts(i);
        if (c.bodyB < 0) {
          const int a = c.bodyA;
          if (invMass(a) <= 0.f) return;
          const BoundaryApproach ap = boundaryApproach(c, a, invMass, invInertia, vel, angVel);
          if (ap.vn >= 0.f || !(ap.K > 1e-6f)) return;
          const float stop = -ap.vn / ap.K;
          // The plane load seeded this contact from the velocities the first
          // sweep starts from; counting them again would give boundary
          // contacts twice the friction bound of pair contacts.
          if (c.normalImpulse == stop) return;
          c.normalImpulse += stop;
          return;
        }
        const int a = map(c.bodyA);
        const int b = map(c.bodyB);
        if (dedupe && b < a) return;
        const Vec3 n = normalOf(c);
        const Vec3 rA = midArmA(c);
        const Vec3 rB = midArmB(c);
        const Vec3 va = pointVelocity(detail::row3(vel, a), detail::row3(angVel, a), rA);
        const Vec3 vb = pointVelocity(detail::row3(vel, b), detail::row3(angVel, b), rB);
        const Vec3 grow = detail::scaled3(detail::sub3(rA, rB), growthRate);
        const float vn = detail::dot3(detail::add3(detail::sub3(va, vb), grow), n);
        if (vn >= 0.f) return;
        const float K = invMass(a) + detail::unrotatedAngularMass(detail::cross3(rA, n), detail::row3(invInertia, a)) +
                        invMass(b) + detail::unrotatedAngularMass(detail::cross3(rB, n), detail::row3(invInertia, b));
        if (K > 1e-6f) c.normalImpulse += -vn / K;
      });
  ExecSpace().fence();
}

void takeManifoldLoadKokkos(View<ContactC*> contacts, int n, View<const int*> contactSlot,
                            View<const std::uint8_t*> counted, View<const ManifoldC*> manifolds,
                            View<const float*> normalLoad, View<const float* [3]> faceLoad) {
  const bool faces = faceLoad.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::fric_manifold_load", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        ContactC& c = contacts(i);
        c.normalImpulse = 0.f;
        if (!counted(i)) return;
        const int m = contactSlot(i);
        const float* s = manifolds(m).normalSum;
        float load = normalLoad(m) * Kokkos::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        if (!(load > 0.f)) return;
        const Vec3 loads = faces ? Vec3{faceLoad(m, 0), faceLoad(m, 1), faceLoad(m, 2)} : Vec3{0.f, 0.f, 0.f};
        load *= pointShare(manifolds(m), faces, loads, detail::scaled3(normalOf(c), -1.f));
        if (load > 0.f) c.normalImpulse = load;
      });
  ExecSpace().fence();
}

void computePatchLoadKokkos(View<const ManifoldC*> manifolds, int n, View<const float*> invMass,
                            View<const float* [3]> invInertia, View<const float* [4]> quat,
                            View<const float* [3]> vel, View<const float* [3]> angVel, Vf normalLoad) {
  Kokkos::parallel_for(
      "gralon::dem::fric_patch_load", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t m) {
        const ManifoldC& mf = manifolds(m);
        // Boundary manifolds belong to owned particles, which index the views directly.
        if (mf.count < 1 || mf.bodyB >= 0) return;
        const int a = mf.bodyA;
        if (invMass(a) <= 0.f) return;
        const float inv = 1.f / static_cast<float>(mf.count);
        const Vec3 nrm = detail::vec3(mf.normalSum);
        const float n2 = detail::dot3(nrm, nrm);
        if (!(n2 > 1e-18f)) return;
        const Vec3 jA = detail::vec3(mf.angASum);
        const Vec3 wall = detail::scaled3(detail::vec3(mf.wallVelSum), inv);
        const float W = detail::dot3(detail::sub3(detail::row3(vel, a), wall), nrm) +
                        detail::dot3(detail::row3(angVel, a), jA);
        const float s = detail::dot3(detail::scaled3(detail::vec3(mf.armASum), inv), nrm) > 0.f ? 1.f : -1.f;
        const float K = invMass(a) * n2 + angularEffectiveMass(jA, detail::row3(invInertia, a), detail::row4(quat, a));
        if (s * W > 0.f && K > 0.f) normalLoad(m) = s * W / K;
      });
  ExecSpace().fence();
}

void countFrictionContactsKokkos(View<const ContactC*> contacts, int n, View<const int*> map, FrManifoldCounts counts) {
  fillZero("gralon::dem::fric_counts_clear", counts);
  Kokkos::parallel_for(
      "gralon::dem::fric_count", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        const ContactC& c = contacts(i);
        if (!(c.normalImpulse > 0.f)) return;
        Kokkos::atomic_add(&counts(map(c.bodyA), 1), 1.f);
        if (c.bodyB >= 0) Kokkos::atomic_add(&counts(map(c.bodyB), 1), 1.f);
      });
  ExecSpace().fence();
}

void solveContactFrictionKokkos(View<const ContactC*> contacts, int n, View<const float*> invMass,
                                View<const float* [3]> invInertia, View<const float* [4]> quat,
                                View<const float* [3]> vel, View<const float* [3]> angVel, View<const int*> map,
                                FrManifoldCounts counts, float friction, V3 deltaVel, V3 deltaAngVel,
                                View<const int*> contactSlot, View<const std::uint8_t*> counted,
                                View<const ManifoldC*> manifolds, bool patchSlip,
                                View<const float* [3]> frictionTaken, View<const float*> normalLoad,
                                V3 frictionImpulse) {
  const bool patches = contactSlot.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0) &&
                       counted.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0) && manifolds.extent(0) > 0;
  const bool taken = patches && frictionTaken.extent(0) > 0 && normalLoad.extent(0) > 0;
  const bool carried = frictionImpulse.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0);
  fillZero("gralon::dem::fric_deltas_clear", deltaVel);
  fillZero("gralon::dem::fric_deltas_clear", deltaAngVel);
  Kokkos::parallel_for(
      "gralon::dem::fric_solve", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        const ContactC& c = contacts(i);
        const float lambdaN = c.normalImpulse;
        if (!(lambdaN > 0.f)) return;
        const bool pair = c.bodyB >= 0;
        const int a = map(c.bodyA);
        const int b = pair ? map(c.bodyB) : -1;
        const Vec3 n = normalOf(c);
        const Vec3 rA = pair ? midArmA(c) : detail::vec3(c.armA);
        const Vec3 rB = pair ? midArmB(c) : Vec3{0.f, 0.f, 0.f};
        const Vec3 other =
            pair ? pointVelocity(detail::row3(vel, b), detail::row3(angVel, b), rB) : detail::vec3(c.wallVelocity);
        const Vec3 vrel = detail::sub3(pointVelocity(detail::row3(vel, a), detail::row3(angVel, a), rA), other);
        const Vec3 vt = detail::sub3(vrel, detail::scaled3(n, detail::dot3(n, vrel)));
        const float slide = detail::length3(vt);
        if (slide < 1e-7f) return;
        const Vec3 t = detail::scaled3(vt, 1.f / slide);
        Vec3 acc = carried ? detail::row3(frictionImpulse, i) : Vec3{0.f, 0.f, 0.f};

        const Vec3 invIA = detail::row3(invInertia, a);
        const detail::Quat4 qA = detail::row4(quat, a);
        Vec3 armTA = detail::cross3(rA, t);
        Vec3 invIB{0.f, 0.f, 0.f}, armTB{0.f, 0.f, 0.f};
        detail::Quat4 qB{0.f, 0.f, 0.f, 1.f};
        if (pair) {
          invIB = detail::row3(invInertia, b);
          qB = detail::row4(quat, b);
          armTB = detail::cross3(rB, t);
        }
        // The stop is shared over the loaded contacts of the busier end that
        // moves: a fixed end takes none of it, however many grains rest on it.
        const float countA = invMass(a) > 0.f || turns(invIA) ? counts(a, 1) : 0.f;
        const float countB = pair && (invMass(b) > 0.f || turns(invIB)) ? counts(b, 1) : 0.f;
        const float div = Kokkos::fmax(Kokkos::fmax(countA, countB), 1.f);
        const float mu = c.friction >= 0.f ? c.friction : friction;
        // A negative or NaN default would push the sliding on instead of braking it.
        if (!(mu > 0.f)) return;
        // The Coulomb bound of the contact's own load, less its part of what
        // its row's block steps already spent: a row's friction is bounded
        // once. It is not shared out like the stop: the bounds of a body's
        // contacts add up to mu times the load they carry, however many
        // patches that load is split over.
        float bound = mu * lambdaN;
        if (taken && counted(i)) {
          const int m = contactSlot(i);
          const float spent = detail::length3(Vec3{frictionTaken(m, 0), frictionTaken(m, 1), frictionTaken(m, 2)});
          const float load = normalLoad(m) * flatLength(manifolds(m));
          if (spent > 0.f) bound -= load > 0.f ? spent * lambdaN / load : spent;
          if (!(bound > 0.f)) return;
        }

        // The patch holds the turn across the normal where its share of the
        // load, moved to the patch's far reach, carries the couple of the
        // Coulomb limit.
        bool holdable = false;
        bool hold = false;
        bool light = false;
        if (patches && counted(i)) {
          const ManifoldC& mf = manifolds(contactSlot(i));
          const float most = pgs::patchMost(mf);
          const Vec3 acrossA = detail::sub3(armTA, detail::scaled3(n, detail::dot3(n, armTA)));
          const Vec3 acrossB = detail::sub3(armTB, detail::scaled3(n, detail::dot3(n, armTB)));
          const float lever = Kokkos::fmax(turns(invIA) ? detail::length3(acrossA) : 0.f,
                                           turns(invIB) ? detail::length3(acrossB) : 0.f);
          const pgs::ManifoldArms arms = pgs::manifoldArms(mf, 1.f / static_cast<float>(mf.count));
          light = pgs::inertiaLightForMass(arms, pair, invMass(a), invIA, qA, pair ? invMass(b) : 0.f, invIB,
                                           qB);
          holdable = mf.count >= 2 && !light;
          hold = holdable && mu * lever <= most;
          // A grain whose inertia is light for its mass turns at the least
          // couple. Without the hold a heavy box of that kind sliding on its
          // face pitched, left the floor and barely slowed. Its patch holds
          // the turn only where it reaches far enough square to the turn's
          // axis (a face slid along does, the line of an edge slid across
          // does not: held by the farthest reach in any direction, an edge
          // held the turn about itself and a box landing on it spun), and
          // the patch judges that once for all its points, from its mean
          // point's slip: points of one patch that judged apart spun it.
          if (patchSlip && light && mf.count >= 2) {
            hold = lightPatchHolds(c, mf, a, b, pair, turns(invIA), turns(invIB), n, mu, vel, angVel);
            holdable = hold;
          }
          // A patch on several faces with one point on each (a ball in a
          // corner) holds no turn: its load moves only between the faces,
          // each through its one point. Held, a ball sliding along a wall
          // slid on without rolling.
          if (pgs::boundaryFaces(mf).count > 0 && pgs::pointsOnFullestFace(mf) < 1.5f) hold = holdable = false;
          if (hold) {
            armTA = detail::sub3(armTA, acrossA);
            armTB = detail::sub3(armTB, acrossB);
          }
        }
        // Only a flat patch turns about its normal alone. On a grain whose
        // inertia is light for its mass the twist's stop is a fair share of
        // each point's own only where the patch holds the friction's turn (on
        // the line of an edge slid across it spun a landing box up to
        // hundreds of rad/s). A patch that does not hold its friction's turn
        // stops each point's own slip.
        if (patchSlip && holdable) {
          const ManifoldC& mf = manifolds(contactSlot(i));
          if (pgs::patchIsFlat(mf, flatLength(mf)) &&
              applyPatchSlip(c, mf, a, b, pair, n, rA, rB, vt, lambdaN, bound, div, invMass, invIA,
                             qA, invIB, qB, vel, angVel, deltaVel, deltaAngVel, light, acc)) {
            if (carried) detail::storeRow3(frictionImpulse, i, acc);
            return;
          }
        }
        float Kt = invMass(a) + angularEffectiveMass(armTA, invIA, qA);
        if (pair) Kt += invMass(b) + angularEffectiveMass(armTB, invIB, qB);
        // Any positive Kt: an absolute floor would leave a heavy grain (Kt the
        // inverse of its mass) without friction.
        if (!(Kt > 0.f)) return;
        // The contact's share of the impulse that stops the sliding, as far
        // as the Coulomb limit leaves room for it beside what the contact
        // took in earlier passes.
        const Vec3 J = withinBound(acc, detail::scaled3(t, -slide / Kt / div), bound);
        // The turn it gives: about the normal alone where the patch holds it
        // across the normal.
        const auto turnOf = [&](const Vec3& arm) {
          const Vec3 turn = detail::cross3(arm, J);
          return hold ? detail::scaled3(n, detail::dot3(n, turn)) : turn;
        };
        // A held impulse moves the centres and twists about the normal only:
        // where the point slides by the spin across the normal more than by
        // those, it is bounded by the energy it takes.
        // Only a bounded impulse reads the boundary's frame.
        const bool bounded = hold && !light;
        const BoundaryFrame wall =
            pair || !bounded ? BoundaryFrame{}
                             : boundaryFrame(c, rA, patches && counted(i) ? &manifolds(contactSlot(i)) : nullptr);
        const Vec3 applied = applyFrictionImpulse(a, b, pair, wall, J, turnOf(rA),
                                                  pair ? turnOf(rB) : Vec3{0.f, 0.f, 0.f}, bounded, invMass, invIA,
                                                  qA, invIB, qB, vel, angVel, deltaVel, deltaAngVel);
        if (carried) detail::storeRow3(frictionImpulse, i, detail::add3(acc, applied));
      });
  ExecSpace().fence();
}

void applyVelocityDeltasKokkos(int n, V3 vel, V3 angVel, V3 deltaVel, V3 deltaAngVel) {
  Kokkos::parallel_for(
      "gralon::dem::apply_velocity_deltas", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        for (int d = 0; d < 3; ++d) {
          vel(i, d) += deltaVel(i, d);
          angVel(i, d) += deltaAngVel(i, d);
          deltaVel(i, d) = 0.f;
          deltaAngVel(i, d) = 0.f;
        }
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
