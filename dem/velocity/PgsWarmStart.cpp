#include "dem/velocity/PgsWarmStart.hpp"

#include "dem/collision/Manifolds.hpp"
#include "dem/collision/WarmStart.hpp"
#include "dem/velocity/PgsMath.hpp"
#include "dem/velocity/PgsRow.hpp"

namespace gralon::dem {

namespace {

KOKKOS_INLINE_FUNCTION bool skipManifold(const ManifoldC& mf, const View<const int*>& slotMap, bool dedupe) {
  return mf.count < 1 || (dedupe && isPeriodicDuplicate(mf, slotMap));
}

KOKKOS_INLINE_FUNCTION void atomicAdd3(const V3& v, int slot, const F3& x) {
  for (int k = 0; k < 3; ++k) Kokkos::atomic_add(&v(slot, k), x[k]);
}

// Whether a body's inertia is light for its own mass: the turn a push at
// the arm r gives it (pgs::leverTurn) dwarfs (pgs::kLeverDominance) its
// inverse mass m (a heavy grain with the inertia of a light one).
KOKKOS_INLINE_FUNCTION bool bodyLightForMass(const F3& r, float m, const F3& invI, const F4& q) {
  return pgs::leverTurn(r, invI, q) > pgs::kLeverDominance * m;
}

}  // namespace

void computeVn0Kokkos(View<const ManifoldC*> manifolds, int n, View<const float* [3]> vel,
                      View<const float* [3]> angVel, View<const int*> slotMap, float growthRate, Vf vn0, V3 vt0,
                      bool dedupe) {
  using namespace pgs;
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::pgs_vn0", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(const int m) {
        const ManifoldC& mf = manifolds(m);
        if (skipManifold(mf, slotMap, dedupe)) return;
        const float inv = 1.f / static_cast<float>(mf.count);
        const ManifoldArms arms = manifoldArms(mf, inv);
        const int a = slotMap(mf.bodyA);
        const F3 vA = row3(vel, a), wA = row3(angVel, a);
        F3 vB, wB{0.f, 0.f, 0.f};
        if (mf.bodyB >= 0) {
          const int b = slotMap(mf.bodyB);
          vB = row3(vel, b);
          wB = row3(angVel, b);
        } else {
          vB = scaled(load3(mf.wallVelSum), inv);
        }
        const F3 nSum = load3(mf.normalSum);
        vn0(m) = growthRate * dot(arms.lever, nSum) + dot(nSum, vA) + dot(load3(mf.angASum), wA) - dot(nSum, vB) +
                 dot(load3(mf.angBSum), wB);

        const float nLen = Kokkos::sqrt(dot(nSum, nSum));
        F3 tangential{0.f, 0.f, 0.f};
        if (nLen > 1e-9f) {
          const F3 nHat = scaled(nSum, 1.f / nLen);
          const F3 rel = minus(plus(vA, cross(wA, arms.armA)), plus(vB, cross(wB, arms.armB)));
          tangential = withoutAlong(rel, nHat);
        }
        for (int k = 0; k < 3; ++k) vt0(m, k) = tangential[k];
      });
  space.fence("gralon::dem::pgs_vn0");
}

namespace {

// Moment on A about its centre of a patch's rows: the normal multiplier lambda
// at the centre of pressure, the friction impulse t at the mean arm, and the
// patch's twist and couple.
KOKKOS_INLINE_FUNCTION F3 rowMomentOnA(const ManifoldC& mf, const pgs::ManifoldArms& arms, float lambda, F3 t) {
  using namespace pgs;
  const F3 n = load3(mf.normalSum);
  const float nLen = Kokkos::sqrt(dot(n, n));
  if (!(nLen > 1e-9f)) return F3{0.f, 0.f, 0.f};
  const F3 nHat = scaled(n, 1.f / nLen);
  t = withoutAlong(t, nHat);
  const float applied = -lambda;
  const F3 held = plus(scaled(nHat, mf.twist), load3(mf.couple));
  // On several faces the rows turn A as the faces' loads and friction do.
  const FaceMoment faces = carriedFaceMoment(mf, lambda, t);
  if (faces.faces) return plus(faces.moment, held);
  const F3 normal = scaled(plus(load3(mf.angASum), cross(load3(mf.pressureShift), n)), applied);
  return plus(plus(normal, cross(arms.armA, t)), held);
}

}  // namespace

void commitMomentKokkos(View<const ManifoldC*> manifolds, View<const int*> commitPerm, int n,
                        View<const float*> prevLambda, View<const float* [3]> prevLambdaT, V3 prevMoment,
                        V3 prevNormalSum) {
  using namespace pgs;
  if (n <= 0) return;
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::commit_moment", rangeOn(space, 0, n), KOKKOS_LAMBDA(const int i) {
        const ManifoldC& mf = manifolds(commitPerm(i));
        F3 moment{0.f, 0.f, 0.f};
        const F3 n3 = load3(mf.normalSum);
        for (int k = 0; k < 3; ++k) prevNormalSum(i, k) = mf.count >= 1 ? n3[k] : 0.f;
        if (mf.count >= 1) {
          const ManifoldArms arms = manifoldArms(mf, 1.f / static_cast<float>(mf.count));
          moment = rowMomentOnA(mf, arms, prevLambda(i), row3(prevLambdaT, i));
        }
        for (int k = 0; k < 3; ++k) prevMoment(i, k) = moment[k];
      });
  space.fence("gralon::dem::commit_moment");
}

void gatherWarmMomentKokkos(View<ManifoldC*> manifolds, int n, View<const std::uint64_t*> pairKeys,
                            View<const std::uint64_t*> prevPairKeys, View<const float* [3]> prevMoment,
                            View<const float* [3]> prevNormalSum, int prevCount, Vf lambdaAcc, V3 lambdaT,
                            View<const float*> posImpulse, float friction, View<const int*> slotMap,
                            View<const float*> invMass, View<const float* [3]> invInertia,
                            View<const float* [4]> quat, View<const int*> foundRow) {
  using namespace pgs;
  if (n <= 0 || prevCount <= 0) return;
  const bool bodies = slotMap.extent(0) > 0;
  const bool rowsKnown = foundRow.extent(0) > 0;
  ExecSpace space;
  Kokkos::parallel_for(
      "gralon::dem::gather_warm_moment", rangeOn(space, 0, n), KOKKOS_LAMBDA(const int i) {
        ManifoldC& mf = manifolds(i);
        const std::uint64_t key = pairKeys(i);
        if (mf.count < 1 || key == kNoPairKey) return;
        const int found = rowsKnown ? foundRow(i) : findPairKey(prevPairKeys, prevCount, key, i);
        if (found < 0) return;
        const F3 n3 = load3(mf.normalSum);
        const float nLen = Kokkos::sqrt(dot(n3, n3));
        if (!(nLen > 1e-9f)) return;
        // The normal multiplier scales the patch's summed normal: when points
        // come or go between substeps (a corner crossing the touch gap, more
        // points on a ring's curved side, an edge point whose normal faces
        // another way) the same multiplier would re-apply a load in
        // proportion to their count and direction, and kick a resting grain.
        // Points that come carry nothing yet: the multiplier is cut until the
        // impulse's part along the carried one is the carried load, never
        // raised. Points that go leave their load to the others: the impulse
        // along the present sum comes closest to the carried one. A patch
        // that turned away carries nothing.
        const F3 prevSum = row3(prevNormalSum, found);
        const float prevSq = dot(prevSum, prevSum), along = dot(prevSum, n3);
        if (prevSq > 0.f)
          lambdaAcc(i) *= !(along > 0.f)         ? 0.f
                          : nLen * nLen >= prevSq ? Kokkos::fmin(1.f, prevSq / along)
                                                  : along / (nLen * nLen);
        // One point holds no turn, nor do points on faces of their own.
        if (mf.count < 2 || pointsOnFaces(mf)) return;
        const bool flat = patchHoldsAsFlat(mf, nLen);
        const float lambda = maxOf(lambdaAcc(i), 0.f);
        const float load = lambda * nLen + maxOf(posImpulse(i), 0.f);
        if (!(load > 0.f)) return;
        const float inv = 1.f / static_cast<float>(mf.count);
        const ManifoldArms arms = manifoldArms(mf, inv);
        const F3 nHat = scaled(n3, 1.f / nLen);
        // The record is fresh (no shift, twist or couple): what the warm
        // multipliers at the mean point leave of the carried moment is the
        // patch's own.
        const F3 carried = minus(row3(prevMoment, found), rowMomentOnA(mf, arms, lambdaAcc(i), row3(lambdaT, i)));
        float mu = mf.frictionSum * inv;
        if (!(mu >= 0.f)) mu = friction;
        const float twistMost = mu > 0.f ? mu * load * patchReach(mf, inv, arms, nHat) : 0.f;
        const float twist = Kokkos::fmax(-twistMost, Kokkos::fmin(dot(carried, nHat), twistMost));
        F3 tip = withoutAlong(carried, nHat);
        if (flat) {
          // The couple of a shift is -lambda (shift x n): the shift that
          // gives tip lies across the normal, within the patch.
          if (lambda > 0.f) {
            const F3 shift = patchNearest(mf, nHat, scaled(cross(nHat, tip), -1.f / (lambda * nLen)));
            for (int k = 0; k < 3; ++k) mf.pressureShift[k] = shift[k];
          }
          mf.twist = twist;
          return;
        }
        // A particle's boundary manifold gathers its contacts with every
        // plane and wall: touching a floor and a wall, its mean point jumps
        // between the floor's point and the middle of both as the wall's
        // point comes and goes, and the carried moment of its friction would
        // turn into a couple the grain never had (a sphere by a wall was set
        // spinning on the floor). It holds its couple afresh each substep
        // unless it touches the same faces as before (the same normal sum):
        // a grain in a corner of floor and walls was kicked every substep.
        const F3 moved = minus(prevSum, n3);
        if (mf.bodyB < 0 && dot(moved, moved) > 1e-6f * nLen * nLen) return;
        const float tipSize = Kokkos::sqrt(dot(tip, tip));
        const float tipMost = spreadTipBound(mf, inv, arms, nHat, tip, load);
        // A pair whose carried load passes where its present points cannot
        // hold it (points went, and the rest spread too little for the
        // couple) would apply the moment left over as a kick. On a body whose
        // inertia is light for its mass that kick is a spin the sweeps cannot
        // take back: the whole load of a heavy box pinching a light grain
        // against the floor (2600 N s) lost 140 N s m of its hold when its
        // edge patch went from 10 points to 7, spun the box at 1700 rad/s and
        // the grain at 4700 rad/s, and the grain was thrown at 60 m/s. Such a
        // pair starts cold, as a new one does.
        if (tipSize > tipMost && bodies && mf.bodyB >= 0) {
          const int a = slotMap(mf.bodyA), b = slotMap(mf.bodyB);
          if (bodyLightForMass(arms.armA, invMass(a), row3(invInertia, a), row4(quat, a)) ||
              bodyLightForMass(arms.armB, invMass(b), row3(invInertia, b), row4(quat, b))) {
            lambdaAcc(i) = 0.f;
            for (int k = 0; k < 3; ++k) lambdaT(i, k) = 0.f;
            return;
          }
        }
        if (tipSize > tipMost) tip = tipMost > 0.f ? scaled(tip, tipMost / tipSize) : F3{0.f, 0.f, 0.f};
        const F3 couple = plus(tip, scaled(nHat, twist));
        for (int k = 0; k < 3; ++k) mf.couple[k] = couple[k];
      });
  space.fence("gralon::dem::gather_warm_moment");
}

void warmStartApplyKokkos(View<ManifoldC*> manifolds, int n, Vf lambdaAcc, V3 lambdaT,
                          View<const float* [4]> quat, V3 vel, V3 angVel, View<const int*> slotMap,
                          View<const float*> invMass, View<const float* [3]> invInertia, bool dedupe,
                          View<const std::uint8_t*> asleep, float lightEndRate) {
  using namespace pgs;
  ExecSpace space;
  const bool masked = asleep.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::pgs_warm_apply", rangeOn(space, 0, n > 0 ? n : 0), KOKKOS_LAMBDA(const int m) {
        if (masked && asleep(m) != 0) return;
        const float lambda = lambdaAcc(m);
        F3 t = row3(lambdaT, m);
        const bool noFriction = t[0] == 0.f && t[1] == 0.f && t[2] == 0.f;
        ManifoldC& mf = manifolds(m);
        const F3 couple = load3(mf.couple);
        const bool noTurn = mf.twist == 0.f && couple[0] == 0.f && couple[1] == 0.f && couple[2] == 0.f;
        if (lambda == 0.f && noFriction && noTurn) return;
        if (skipManifold(mf, slotMap, dedupe)) return;

        const float inv = 1.f / static_cast<float>(mf.count);
        const ManifoldArms arms = manifoldArms(mf, inv);
        const F3 nSum = load3(mf.normalSum);
        const float nLen = Kokkos::sqrt(dot(nSum, nSum));
        float applied = -lambda;
        F3 p = scaled(nSum, applied);
        // The normal impulse acts at the centre of pressure, as in the rows.
        const F3 shiftArm = cross(load3(mf.pressureShift), nSum);
        const F3 turn = nLen > 1e-9f ? plus(couple, scaled(nSum, mf.twist / nLen)) : couple;

        const bool pairB = mf.bodyB >= 0;
        const int a = slotMap(mf.bodyA);
        const int b = pairB ? slotMap(mf.bodyB) : -1;
        const float mA = invMass(a);
        const F4 qA = row4(quat, a);
        const F3 iA = row3(invInertia, a);
        float mB = 0.f;
        F4 qB{0.f, 0.f, 0.f, 1.f};
        F3 iB{0.f, 0.f, 0.f};
        if (pairB) {
          mB = invMass(b);
          qB = row4(quat, b);
          iB = row3(invInertia, b);
        }
        // A row whose lever dominates (pgs::patchLeverDominates, as the row
        // asks) solves its patch as one block from its own totals, and starts
        // cold, its patch's hold too: its carried multipliers held the grain
        // together with the patch's couple, and applied at the mean point
        // without that hold they turn a grain whose inertia is light for its
        // mass, which the first normal step, meeting an approach at its
        // centre of pressure, then answers by throwing the grain off.
        if (patchLeverDominates(mf, nLen, arms, pairB, mA, iA, qA, mB, iB, qB)) {
          lambdaAcc(m) = 0.f;
          for (int k = 0; k < 3; ++k) {
            lambdaT(m, k) = 0.f;
            mf.pressureShift[k] = 0.f;
            mf.couple[k] = 0.f;
          }
          mf.twist = 0.f;
          return;
        }
        // A carried load is the momentum the pair exchanged last substep. On
        // a much lighter end it is that end's whole motion, and where the
        // contact changed since (a light grain squeezed out from under a heavy
        // one, its normal turning) handing it back whole throws the light end
        // off faster than anything arrived. So such a pair carries at most
        // what gives its light end lightEndRate; the sweeps build the rest
        // afresh. The patch's hold (couple and twist) is kept: a heavy grain
        // with the inertia of a light one needs it to stay held on its light
        // neighbours.
        if (pairB && mA > 0.f && mB > 0.f && (mA > kLightEnd * mB || mB > kLightEnd * mA)) {
          const float most = lightEndRate / Kokkos::fmax(mA, mB);
          const float size = Kokkos::fmax(Kokkos::fabs(applied) * nLen, Kokkos::sqrt(dot(t, t)));
          if (size > most) {
            const float f = most / size;
            lambdaAcc(m) = f * lambda;
            applied *= f;
            p = scaled(p, f);
            t = scaled(t, f);
            for (int k = 0; k < 3; ++k) lambdaT(m, k) = t[k];
          }
        }
        // On several faces the multipliers turn A as the faces' loads and
        // friction do (the rows keep to that).
        const FaceMoment faces =
            carriedFaceMoment(mf, lambdaAcc(m), nLen > 1e-9f ? withoutAlong(t, scaled(nSum, 1.f / nLen)) : t);
        atomicAdd3(vel, a, scaled(p, mA));
        atomicAdd3(angVel, a,
                   invInertiaWorld(qA, iA,
                                   faces.faces ? plus(faces.moment, turn)
                                               : plus(scaled(plus(load3(mf.angASum), shiftArm), applied), turn)));
        if (pairB) {
          atomicAdd3(vel, b, scaled(p, -mB));
          atomicAdd3(angVel, b,
                     invInertiaWorld(qB, iB, minus(scaled(minus(load3(mf.angBSum), shiftArm), applied), turn)));
        }
        if (noFriction) return;

        if (nLen > 1e-9f) t = withoutAlong(t, scaled(nSum, 1.f / nLen));
        for (int k = 0; k < 3; ++k) lambdaT(m, k) = t[k];
        atomicAdd3(vel, a, scaled(t, mA));
        if (!faces.faces) atomicAdd3(angVel, a, invInertiaWorld(qA, iA, cross(arms.armA, t)));
        if (pairB) {
          atomicAdd3(vel, b, scaled(t, -mB));
          atomicAdd3(angVel, b, invInertiaWorld(qB, iB, cross(arms.armB, scaled(t, -1.f))));
        }
      });
  space.fence("gralon::dem::pgs_warm_apply");
}

}  // namespace gralon::dem
