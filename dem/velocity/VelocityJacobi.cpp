#include "dem/velocity/VelocityJacobi.hpp"

#include "core/geom/Quat.hpp"
#include "dem/velocity/PgsMath.hpp"
#include "dem/velocity/JacobiBlock.hpp"
#include "dem/velocity/FaceLoads.hpp"
#include "dem/velocity/PgsRowNormal.hpp"

#include <Kokkos_MathematicalFunctions.hpp>

#include <cstdint>

namespace gralon::dem {

namespace {

using A3 = Kokkos::Array<float, 3>;

KOKKOS_INLINE_FUNCTION A3 row3(const View<const float* [3]>& v, int i) { return {v(i, 0), v(i, 1), v(i, 2)}; }

KOKKOS_INLINE_FUNCTION float dot3(const A3& a, const A3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

void countVelocityJacobiKokkos(View<const ManifoldC*> manifolds, int n, View<const int*> map, Vi counts,
                               bool dedupe) {
  Kokkos::parallel_for(
      "gralon::dem::count_velocity_jacobi", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        const ManifoldC& mf = manifolds(i);
        if (mf.count <= 0) return;
        const int a = map(mf.bodyA);
        if (mf.bodyB < 0) {
          Kokkos::atomic_inc(&counts(a));
          return;
        }
        const int b = map(mf.bodyB);
        if (dedupe && a > b) return;  // the other periodic copy of this pair acts
        Kokkos::atomic_inc(&counts(b));
        Kokkos::atomic_inc(&counts(a));
      });
  ExecSpace().fence();
}

void solveVelocityKokkos(View<ManifoldC*> manifolds, int n, View<const float*> invMass,
                         View<const float* [3]> invInertia, View<const float* [4]> quat,
                         View<const float* [3]> vel, View<const float* [3]> angVel, View<const int*> map,
                         float growthRate, float restitution, float restThreshold, V3 deltaVel, V3 deltaAngVel,
                         View<const int*> counts, bool dedupe, float friction, Vf normalLoad,
                         V3 frictionTaken, V3 faceLoad) {
  const bool recordLoad = normalLoad.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0) && n > 0;
  const bool recordFriction = frictionTaken.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0) && n > 0;
  const bool recordFaces = faceLoad.extent(0) >= static_cast<std::size_t>(n > 0 ? n : 0) && n > 0;
  Kokkos::parallel_for(
      "gralon::dem::solve_velocity", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        ManifoldC& mf = manifolds(i);
        if (mf.count < 1) return;
        const bool pair = mf.bodyB >= 0;
        const int a = map(mf.bodyA);
        const int b = pair ? map(mf.bodyB) : -1;
        if (dedupe && pair && a > b) return;

        const float inv = 1.f / static_cast<float>(mf.count);
        float e = mf.restitutionSum * inv;
        if (!(e >= 0.f)) e = restitution;

        const A3 nrm{mf.normalSum[0], mf.normalSum[1], mf.normalSum[2]};
        const float n2 = dot3(nrm, nrm);
        const float nLen = Kokkos::sqrt(n2);
        if (nLen < 1e-9f) return;

        // A flat patch of several points pushes at its centre of pressure,
        // which its steps below move within the patch over the iterations.
        const bool flat = mf.count >= 2 && pgs::patchIsFlat(mf, nLen);
        const A3 shiftArm = pgs::cross(pgs::load3(mf.pressureShift), nrm);
        const A3 jA = pgs::plus(pgs::load3(mf.angASum), shiftArm);
        const A3 jB = pgs::minus(pgs::load3(mf.angBSum), shiftArm);
        A3 lever;
        for (int d = 0; d < 3; ++d) lever[d] = mf.armASum[d] * inv - (pair ? mf.armBSum[d] * inv : 0.f);
        const float leverN = dot3(lever, nrm);

        const A3 vA = row3(vel, a);
        const A3 wA = row3(angVel, a);
        // A boundary moves as its walls do under its points.
        A3 vB, wB;
        if (pair) {
          vB = row3(vel, b);
          wB = row3(angVel, b);
        } else {
          boundaryMotion(mf, inv, vB.data(), wB.data());
        }
        const float W = dot3(vA, nrm) + dot3(wA, jA) - dot3(vB, nrm) + dot3(wB, jB) + growthRate * leverN;

        // The normal impulse this row's steps have taken so far this substep.
        const float lambdaSoFar = recordLoad ? Kokkos::fmax(normalLoad(i), 0.f) : 0.f;
        const bool approaching = W >= 0.f;
        // Below the resting threshold the approach is stopped without a bounce.
        const bool resting = Kokkos::fabs(W) < restThreshold * nLen;
        // A resting row that parts gives back what its steps took this
        // substep, as far as stops the parting: each row of a grain on point
        // supports pushes for its own approach, and pushes that could not be
        // taken back tipped the grain from support to support every substep.
        const bool giveBack = !approaching && resting && lambdaSoFar > 0.f && !flat;
        if (!approaching && !(flat && lambdaSoFar > 0.f) && !giveBack) return;

        const float mA = invMass(a);
        const A3 iA = row3(invInertia, a);
        const Kokkos::Array<float, 4> qA{quat(a, 0), quat(a, 1), quat(a, 2), quat(a, 3)};
        const float kA = angularEffectiveMass(jA, iA, qA) + mA * n2;
        float mB = 0.f, kB = 0.f;
        A3 iB{0.f, 0.f, 0.f};
        Kokkos::Array<float, 4> qB{0.f, 0.f, 0.f, 1.f};
        if (pair) {
          mB = invMass(b);
          iB = row3(invInertia, b);
          qB = {quat(b, 0), quat(b, 1), quat(b, 2), quat(b, 3)};
          kB = angularEffectiveMass(jB, iB, qB) + mB * n2;
        }
        if (kA + kB <= 0.f) return;

        const float cA = static_cast<float>(counts(a));
        const float cB = pair ? static_cast<float>(counts(b)) : 0.f;

        // Each end is seen as in the push below, its mass and inertia
        // multiplied by its count.
        pgs::RowEnds ends;
        ends.pairB = pair;
        ends.a.slot = a;
        ends.a.invMass = cA * mA;
        ends.a.invInertia = A3{cA * iA[0], cA * iA[1], cA * iA[2]};
        ends.a.quat = qA;
        if (pair) {
          ends.b.slot = b;
          ends.b.invMass = cB * mB;
          ends.b.invInertia = A3{cB * iB[0], cB * iB[1], cB * iB[2]};
          ends.b.quat = qB;
        }
        // Adds the share of an impulse p on A (-p on B) with angular parts
        // lA, lB, each end moved by its own mass and inertia.
        const auto addStep = [&](const A3& p, const A3& lA, const A3& lB, float share) {
          const A3 dwA = pgs::invInertiaWorld(qA, iA, pgs::scaled(lA, share));
          for (int d = 0; d < 3; ++d) {
            Kokkos::atomic_add(&deltaVel(a, d), mA * share * p[d]);
            Kokkos::atomic_add(&deltaAngVel(a, d), dwA[d]);
          }
          if (pair) {
            const A3 dwB = pgs::invInertiaWorld(qB, iB, pgs::scaled(lB, share));
            for (int d = 0; d < 3; ++d) {
              Kokkos::atomic_add(&deltaVel(b, d), -mB * share * p[d]);
              Kokkos::atomic_add(&deltaAngVel(b, d), dwB[d]);
            }
          }
        };
        // A grain on several boundaries (a floor and a wall): the push along
        // the summed normal loads each face alike, and so drives the grain
        // off the face that carries little (a ball lying on the floor was
        // pushed off the wall beside it by half its weight, and bounced off
        // the floor as much away from the wall as up); what friction the
        // separate pass has at the points turned that push into a roll away
        // from the wall. The faces' normal loads instead take whatever push
        // splits into them, so across the summed normal the row moves the
        // grain's linear motion to where each face alone would leave it (the
        // motion into the faces, as they split it, stopped or turned back by
        // the row's restitution): the row's push p (on A, taken) is replaced
        // by the split of it together with the impulse that makes that
        // change. The faces take loads a_k >= 0 as a frictionless corner
        // would, and the patch's load is their sum. The split moves the grain
        // through its mass alone: a face's load acts through its points,
        // square to it, which on a ball and on a box lying flush pass through
        // the centre; a row with more lever than that (kFaceSplitLever) keeps
        // its own push.
        const A3 nHat{nrm[0] / nLen, nrm[1] / nLen, nrm[2] / nLen};
        const pgs::BoundaryFaces faces = pgs::boundaryFaces(mf);
        const float eTaken = resting ? 0.f : e;
        const auto spreadOnFaces = [&](const A3& p) {
          const float m = cA * mA;
          if (faces.count == 0 || !(m > 0.f)) return;
          if (!(kA - mA * n2 <= pgs::kFaceSplitLever * mA * n2)) return;
          A3 before, now;
          for (int d = 0; d < 3; ++d) {
            before[d] = vA[d] - vB[d];
            now[d] = before[d] + m * p[d];
          }
          const A3 into = pgs::splitOnFaces(faces, before).normal;
          A3 wanted;
          for (int d = 0; d < 3; ++d) wanted[d] = before[d] - (1.f + eTaken) * into[d];
          const A3 change = pgs::withoutAlong(A3{now[0] - wanted[0], now[1] - wanted[1], now[2] - wanted[2]}, nHat);
          A3 push;
          for (int d = 0; d < 3; ++d) push[d] = change[d] / m - p[d];
          const pgs::FaceSplit sp = pgs::splitOnFaces(faces, push);
          for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&deltaVel(a, d), -mA * (sp.normal[d] + p[d]));
          if (recordLoad) normalLoad(i) += (sp.load + dot3(p, nHat)) / nLen;
          if (recordFaces)
            for (int k = 0; k < 3; ++k) faceLoad(i, k) += sp.loads[k];
        };

        float mu = mf.frictionSum * inv;
        if (!(mu >= 0.f)) mu = friction;
        const float bias = -eTaken * W;

        const pgs::ManifoldArms arms = pgs::manifoldArms(mf, inv);
        // Adds the couple that stops the ends' relative turn across the
        // normal (spin, as a row sees it), at most load times the spread of
        // the patch's points along the lever.
        const auto holdTip = [&](const A3& spin, float load) {
          const A3 tipSpin = pgs::withoutAlong(spin, nHat);
          const float tipLen = Kokkos::sqrt(dot3(tipSpin, tipSpin));
          if (!(tipLen > 1e-9f)) return;
          const A3 u{tipSpin[0] / tipLen, tipSpin[1] / tipLen, tipSpin[2] / tipLen};
          float kTip = cA * angularEffectiveMass(u, iA, qA);
          if (pair) kTip += cB * angularEffectiveMass(u, iB, qB);
          if (!(kTip > 0.f)) return;
          const float most = pgs::spreadTipBound(mf, inv, arms, nHat, u, load);
          const float size = Kokkos::fmin(tipLen / kTip, most);
          if (!(size > 0.f)) return;
          const A3 couple{-size * u[0], -size * u[1], -size * u[2]};
          const A3 cwA = pgs::invInertiaWorld(qA, iA, couple);
          for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&deltaAngVel(a, d), cwA[d]);
          if (pair) {
            const A3 cwB = pgs::invInertiaWorld(qB, iB, A3{-couple[0], -couple[1], -couple[2]});
            for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&deltaAngVel(b, d), cwB[d]);
          }
        };

        // A flat patch holds the ends' relative turn with all the load its
        // steps took this substep, moving its centre of pressure as the
        // Gauss-Seidel couple step does. The couple of one step's own load
        // fades with the approach it stops: a box resting off-centre on
        // another turned the lower one, and both crept off their friction.
        if (!approaching && !giveBack) {
          const float load = lambdaSoFar * nLen;
          const pgs::CoupleMove mv = pgs::coupleAnswer(mf, inv, arms, ends, nHat, true, load, load, mu,
                                                       A3{wA[0] - wB[0], wA[1] - wB[1], wA[2] - wB[2]});
          const A3& c = mv.couple;
          if (c[0] == 0.f && c[1] == 0.f && c[2] == 0.f) return;
          addStep(A3{0.f, 0.f, 0.f}, c, pgs::scaled(c, -1.f), 1.f);
          pgs::takeCoupleMove(mf, true, nHat, mv, 1.f);
          return;
        }

        // Where the lever carries nearly all of the row's inverse effective
        // mass, normal and friction are solved together
        // (pgs::normalFrictionBlock), pushing along the line from the mean
        // point to the centre, which meets the mass. The couple's step
        // below, where a strip along one edge of a heavy box's face (or the
        // floor and a wall in one patch) holds too little couple for one
        // iteration's load, stopped little of the fall, and the friction pass
        // turned back the tip it gave: the box gained 13-15 % of its energy.
        // A sphere's lever is nil, so its rows never take this step. A patch
        // then holds the turn the ends are left with, up to the step's load:
        // the block stops the slip at the mean point only, and without the
        // hold a heavy box's rows, summed over its patches, spun it up to
        // 880 rad/s and it threw a light grain at 12 m/s.
        // The gate is the rule every row asks (pgs::leverDominates), at the
        // centre of pressure where this row pushes, each end seen as in the push.
        if (approaching && pgs::leverDominates(jA, jB, n2, 0.f, arms, pair, ends.a.invMass, ends.a.invInertia, qA,
                                               ends.b.invMass, ends.b.invInertia, qB)) {
          const pgs::NormalFrictionBlock st =
              pgs::normalFrictionBlock(ends, arms, nLen, nHat, jA, jB, W,
                                       growthRate * leverN, bias, mu, vA, wA, vB, wB);
          // Where the block has nothing to take (stopping both the approach
          // and the slip at the mean point would take a pull), the row stops
          // the approach as any other does below. Left to the position solve,
          // an approach that comes of a spin (a heavy box with a light inertia
          // turning a corner into the floor) is met by lifting the body, not
          // by stopping the spin, and every substep the body climbs again.
          if (st.share > 0.f) {
            addStep(st.p, st.lA, st.lB, st.share);
            if (recordLoad) normalLoad(i) -= st.share * dot3(st.p, nHat) / nLen;
            // The step's friction on A: the friction pass spends only what is
            // left of the row's Coulomb bound.
            if (recordFriction)
              for (int d = 0; d < 3; ++d) frictionTaken(i, d) += st.share * (st.p[d] + st.c[0] * nHat[d]);
            if (mf.count < 2) return;
            const A3 dwA = pgs::invInertiaWorld(qA, iA, pgs::scaled(st.lA, st.share));
            A3 spin;
            for (int d = 0; d < 3; ++d) spin[d] = wA[d] + cA * dwA[d] - wB[d];
            if (pair) {
              const A3 dwB = pgs::invInertiaWorld(qB, iB, pgs::scaled(st.lB, st.share));
              for (int d = 0; d < 3; ++d) spin[d] -= cB * dwB[d];
            }
            holdTip(spin, st.share * st.c[0]);
            return;
          }
        }

        // A patch of several points takes its step with the couple's answer to
        // the turn the step gives, as the Gauss-Seidel row does. Pushing at
        // the mean point alone, a heavy grain with the inertia of a light one
        // lying on the floor met an inverse mass of 847 where its mass gives
        // 0.025, and twenty iterations stopped 1e-4 m/s of a fall of 3.6 m/s
        // (the position solve then held it up while its velocity grew by g dt
        // a substep). The answer is refined from the patch it moved: taken
        // once, a ring (whose inertia differs between its axes) kept part of
        // each step's turn, and the iterations spun it up to 6,000 rad/s.
        // Where the step gives no turn to answer (a sphere's points all face
        // its centre) the push below is the same step.
        // A flat patch answers with the load taken so far as well; a patch
        // that is not flat keeps no couple between steps and answers with
        // the step's own.
        if (approaching && mf.count >= 2) {
          const A3 held = flat ? A3{wA[0] - wB[0], wA[1] - wB[1], wA[2] - wB[2]} : A3{0.f, 0.f, 0.f};
          const float before = flat ? lambdaSoFar : 0.f;
          const pgs::CoupledNormalStep st =
              pgs::coupledNormalStep(mf, ends, inv, arms, nrm, nLen, nHat, flat, jA, jB, W, growthRate * leverN, bias,
                                     before, 0.f, mu, held, vA, wA, vB, wB, 8);
          const A3& c = st.mv.couple;
          // A flat patch whose step has nothing to take stops its approach as
          // any other row does below: a box lying on a floor that turns off
          // its axis, lifted by the floor, was left to the position solve
          // every substep and rocked on its edges down the floor. A patch
          // whose points face different ways keeps to the step.
          if (st.stop > 0.f && !(c[0] == 0.f && c[1] == 0.f && c[2] == 0.f) && (st.share > 0.f || !flat)) {
            if (st.share > 0.f) {
              addStep(st.pn, st.lA, st.lB, st.share);
              if (recordLoad) normalLoad(i) -= st.share * dot3(st.pn, nHat) / nLen;
              spreadOnFaces(pgs::scaled(st.pn, st.share));
              if (flat) pgs::takeCoupledStep(mf, true, nHat, st.mv, st.share, before, st.stop);
            }
            return;
          }
        }

        float K = cA * kA;
        if (pair) K += cB * kB;
        const float delta = giveBack ? Kokkos::fmin(-W / K, lambdaSoFar) : resting ? -W / K : -(1.f + e) * W / K;
        if (recordLoad) normalLoad(i) -= delta;

        const A3 dwA = pgs::invInertiaWorld(qA, iA, A3{delta * jA[0], delta * jA[1], delta * jA[2]});
        for (int d = 0; d < 3; ++d) {
          Kokkos::atomic_add(&deltaVel(a, d), mA * delta * nrm[d]);
          Kokkos::atomic_add(&deltaAngVel(a, d), dwA[d]);
        }
        if (pair) {
          const A3 dwB = pgs::invInertiaWorld(qB, iB, A3{delta * jB[0], delta * jB[1], delta * jB[2]});
          for (int d = 0; d < 3; ++d) {
            Kokkos::atomic_add(&deltaVel(b, d), -mB * delta * nrm[d]);
            Kokkos::atomic_add(&deltaAngVel(b, d), dwB[d]);
          }
        }

        if (giveBack) return;
        spreadOnFaces(A3{delta * nrm[0], delta * nrm[1], delta * nrm[2]});

        // A frictionless patch of several points also holds the turn the ends
        // bring, up to this push's load times the spread of its points along
        // the lever: the spin of a resting heavy body is energy it later hands
        // to a light one. Each end's share is seen as in the push: its turn
        // scaled by its count. Where friction acts, the friction pass turns
        // the bodies after these rows and its turn would be integrated before
        // the next substep could hold it; there the push's own turn keeps
        // countering it instead.
        if (mf.count < 2) return;
        if (mu > 0.f) return;
        const float load = Kokkos::fabs(delta) * nLen;
        if (!(load > 0.f)) return;
        A3 spin;
        for (int d = 0; d < 3; ++d) spin[d] = wA[d] + cA * dwA[d] - (pair ? wB[d] : 0.f);
        if (pair) {
          const A3 dwB = pgs::invInertiaWorld(qB, iB, A3{delta * jB[0], delta * jB[1], delta * jB[2]});
          for (int d = 0; d < 3; ++d) spin[d] -= cB * dwB[d];
        }
        holdTip(spin, load);
      });
  ExecSpace().fence();
}

void applyVelocityDeltasAveragedKokkos(int n, V3 vel, V3 angVel, V3 deltaVel, V3 deltaAngVel, Vi counts) {
  Kokkos::parallel_for(
      "gralon::dem::apply_vel_avg", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        if (counts(i) <= 0) return;
        for (int d = 0; d < 3; ++d) {
          vel(i, d) += deltaVel(i, d);
          angVel(i, d) += deltaAngVel(i, d);
          deltaVel(i, d) = 0.f;
          deltaAngVel(i, d) = 0.f;
        }
        counts(i) = 0;
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
