#pragma once
// The projected Gauss-Seidel row of one contact manifold.
//
// Where each impulse comes from:
// - A row of one point (every contact of a sphere) that is no block row
//   takes pointRow: the plain projected normal step, the release below and
//   friction at the point; a point holds no turn.
// - A block row (patchLeverDominates: the lever dwarfs the row's masses and
//   the ends' inertia is light for their masses; no held end, no hub copy)
//   solves normal, friction and couple together (leverBlockStep); a face
//   whose couple stayed inside its bounds then takes back with its couple
//   step the spin the block leaves.
// - Any other row takes its normal step at the patch's centre of pressure:
//   with the couple's answer to the turn it gives (normalStepWithCouple)
//   while the ends approach, else the plain projected step (a flat patch
//   that holds no load first moves its centre of pressure to where it
//   approaches most). Friction follows at the mean point (frictionStep; a
//   grain on several boundaries where their loads put it), then the couple
//   (coupleStep or, a patch that is not flat, spreadCoupleStep; none for a
//   grain on boundaries of one point each).
// - The Poisson model releases the pair's restitution bank (restRel) while a
//   pair that was separating unloads.
//
// Bounds: the normal multiplier stays >= 0. The plain step stops the
// approach its target asks, the coupled step at most the stop through the
// mass alone, and the block never takes out more approach than the target
// asks (complementarity): no normal load rises to widen the friction disc.
// Friction stays within mu times the normal load and the position stage's
// load (on several boundaries, within what their own loads hold); the
// couple across the normal is that of the load at a centre of pressure on the
// patch (a flat patch) or within the load times the spread of its points,
// the twist within mu times the load times the patch's reach. Steps that
// change several of them at once are taken only as far as takes the most
// kinetic energy out along them, so a row never hands its ends energy beyond
// what its restitution target asks.
#include "dem/velocity/PgsRowBlock.hpp"
#include "dem/velocity/PgsRowFriction.hpp"
#include "dem/velocity/PgsRowNormal.hpp"
#include "dem/velocity/PgsRowPoint.hpp"

namespace gralon::dem {

namespace pgs {

// The steps of the row of manifold m, set up as r.
KOKKOS_INLINE_FUNCTION void manifoldRowSteps(const PGSManifoldSweep& s, ManifoldC& mf, int m, float inv,
                                             RowSetup& r) {
  const bool block = blockRow(mf, r);
  // One point holds no turn: its own lean row.
  if (mf.count == 1 && !block) {
    pointRow(s, mf, m, r);
    return;
  }

  const RowEnds& e = r.e;
  const ManifoldArms& arms = r.arms;
  const F3& n = r.n;
  const float nLen = r.nLen;
  // The normal impulse acts at the patch's centre of pressure (at the mean
  // point unless the patch is flat).
  F3 jA, jB;
  float k = normalRowMass(mf, e, n, nLen, load3(mf.pressureShift), jA, jB);
  if (0.f >= k) return;
  const F3 nHat = scaled(n, 1.f / nLen);
  const bool flat = patchHoldsAsFlat(mf, nLen);
  const float posLoad = posLoadOf(s, m, r.vn0Abs, r.restLimit);
  const float mu = frictionOf(s, mf, inv);

  if (block) {
    const bool holdsTurn = leverBlockStep(s, mf, e, m, inv, arms, n, nLen, nHat, flat, r.growth, r.bias, posLoad, mu,
                                          r.side, r.restLimit, r.vn0Abs, r.slowRow);
    k = normalRowMass(mf, e, n, nLen, load3(mf.pressureShift), jA, jB);
    releaseBank(s, r, m, jA, jB, k);
    if (!holdsTurn) return;
    const float lambda = maxOf(s.lambdaAcc(m), 0.f);
    coupleStep(s, mf, e, inv, arms, n, nHat, lambda, lambda * nLen + posLoad, mu, r.slowRow);
    return;
  }

  // Normal step.
  float delta = (normalRate(s, e, n, jA, jB, r.growth) - r.bias) / k;
  // A flat patch that holds no load yet and whose centre of pressure does
  // not approach takes its load where the patch approaches most, if it
  // does anywhere: the edge of a face tipping about it, whose middle rises.
  // With no load there, moving the centre of pressure hands out nothing.
  if (s.lambdaAcc(m) == 0.f && !(delta > 0.f) && flat) {
    F3 at, jAt, jBt;
    if (approachingPatchPoint(s, mf, e, n, nLen, at)) {
      const float kAt = normalRowMass(mf, e, n, nLen, at, jAt, jBt);
      const float deltaAt = kAt > 0.f ? (normalRate(s, e, n, jAt, jBt, r.growth) - r.bias) / kAt : 0.f;
      if (deltaAt > 0.f) {
        for (int c = 0; c < 3; ++c) mf.pressureShift[c] = at[c];
        jA = jAt;
        jB = jBt;
        k = kAt;
        delta = deltaAt;
      }
    }
  }
  if (r.splitEnd) delta *= s.slotOverride.splitScale;
  // The patch takes its step with the couple's answer while its ends approach.
  // A ball on several faces (r.arms.faces) is turned by its points alone.
  const bool turns = !r.arms.faces;
  if (r.splitEnd || !turns || !normalStepWithCouple(s, mf, e, m, inv, arms, n, nLen, nHat, flat, jA, jB, r.growth, r.bias,
                                          posLoad, mu, r.slowRow)) {
    const float x = s.lambdaAcc(m) + delta;
    moveNormalMultiplier(s, e, s.lambdaAcc, m, x < 0.f ? 0.f : x, k, n, nLen, jA, jB, r.slowRow);
  }
  releaseBank(s, r, m, jA, jB, k);

  frictionStep(s, e, m, mf, inv, arms, nHat, r.side, r.restLimit, r.vn0Abs, maxOf(s.lambdaAcc(m), 0.f) * nLen,
               posLoad, r.slowRow);
  const float lambda = maxOf(s.lambdaAcc(m), 0.f);
  const bool parted = lambda == 0.f && -r.restLimit > normalRate(s, e, n, jA, jB, r.growth);
  if (!turns) return;
  coupleStep(s, mf, e, inv, arms, n, nHat, lambda, lambda * nLen + posLoad, mu, r.slowRow, parted);
}

// A grain on several faces: its rows turn it as the faces' own loads and
// friction would (faceMoment), and as the steps move the load between the
// faces that turn moves with it. The steps turn it through the summed normal
// and where the friction turned it at the row's start (FaceTurnStart); the
// grain takes what that leaves of the turn its carried multipliers give now,
// so that it has always been turned as they turn it.
struct FaceTurnStart {
  float normal = 0.f;
  F3 friction{0.f, 0.f, 0.f};
  F3 moment{0.f, 0.f, 0.f};
};
KOKKOS_INLINE_FUNCTION FaceTurnStart faceTurnStart(const PGSManifoldSweep& s, const ManifoldC& mf, int m) {
  FaceTurnStart t;
  t.normal = maxOf(s.lambdaAcc(m), 0.f);
  t.friction = row3(s.lambdaT, m);
  t.moment = carriedFaceMoment(mf, t.normal, t.friction).moment;
  return t;
}
KOKKOS_INLINE_FUNCTION void retakeFaceTurn(const PGSManifoldSweep& s, const ManifoldC& mf, int m, const RowSetup& r,
                                           const FaceTurnStart& start) {
  if (r.e.a.held) return;
  const F3 l = row3(s.lambdaT, m);
  const float lambda = maxOf(s.lambdaAcc(m), 0.f);
  const FaceMoment now = carriedFaceMoment(mf, lambda, l);
  if (!now.faces) return;
  const F3 normalTurn = scaled(plus(load3(mf.angASum), cross(load3(mf.pressureShift), r.n)), start.normal - lambda);
  const F3 taken = plus(plus(start.moment, normalTurn), frictionTurnA(r.arms, minus(l, start.friction)));
  const F3 moved = minus(now.moment, taken);
  if (moved[0] == 0.f && moved[1] == 0.f && moved[2] == 0.f) return;
  applyRowImpulse(s, r.e, F3{0.f, 0.f, 0.f}, moved, F3{0.f, 0.f, 0.f});
}

}  // namespace pgs

// Runs the row of manifold m. It keeps the state of the manifold's patch (its
// centre of pressure and twist) in the manifold record, which is rebuilt every
// substep; every other write goes through the sweep's views. NaN inputs are
// not screened: they pass the |n| and effective-mass tests and propagate into
// the multipliers and the residuals.
KOKKOS_INLINE_FUNCTION void pgsManifoldRow(const PGSManifoldSweep& s, int m) {
  using namespace pgs;
  ManifoldC& mf = s.manifolds(m);
  const float inv = 1.f / static_cast<float>(mf.count);
  RowSetup r;
  if (!rowSetup(s, mf, m, inv, r)) return;
  // One call of the steps whatever the faces.
  const bool faces = r.arms.faces;
  FaceTurnStart start;
  if (faces) start = faceTurnStart(s, mf, m);
  manifoldRowSteps(s, mf, m, inv, r);
  if (faces) retakeFaceTurn(s, mf, m, r, start);
}

}  // namespace gralon::dem
