#pragma once
// The lever block of a Gauss-Seidel row: normal, friction and couple solved
// together where the lever dwarfs the row's masses.
#include "dem/velocity/PgsPatch.hpp"

namespace gralon::dem {

namespace pgs {

// Whether a row's lever dominates (leverDominates) wherever on the patch its
// centre of pressure lies: the arms at the mean point lengthened by the
// patch's farthest reach. It depends on the patch and the ends alone, so a
// row keeps to one kind of step through a substep however its centre of
// pressure moves between sweeps, and the warm start asks the same. One point
// reaches nowhere.
KOKKOS_INLINE_FUNCTION bool patchLeverDominates(const ManifoldC& mf, float nLen, const ManifoldArms& arms, bool pairB,
                                                float mA, const F3& iA, const F4& qA, float mB, const F3& iB,
                                                const F4& qB) {
  const float reach = mf.count > 1 ? patchMost(mf) * nLen : 0.f;
  return leverDominates(load3(mf.angASum), load3(mf.angBSum), nLen * nLen, reach, arms, pairB, mA, iA, qA, mB, iB, qB);
}

// Centre of pressure (across the normal, from the mean point) at which the
// normal load N (a physical impulse) gives the couple c across the normal;
// none without a load.
KOKKOS_INLINE_FUNCTION F3 shiftOfCouple(const F3& c, const F3& nHat, double N) {
  if (!(N > 1e-30)) return F3{0.f, 0.f, 0.f};
  const F3 at = scaled(cross(c, nHat), static_cast<float>(1.0 / N));
  return Kokkos::isfinite(at[0] + at[1] + at[2]) ? at : F3{0.f, 0.f, 0.f};
}

// Normal, friction and couple of a Gauss-Seidel row whose lever dwarfs its
// masses (patchLeverDominates), solved as one block. Taken one by one, each
// step meets the light inertia of a heavy grain through its arm and turns it,
// and the next takes the turn back, so the sweeps stop almost none of its
// approach and leave the position solve to hold it up while its fall grows by
// g dt every substep. Together the
// normal load N at the mean point, the friction along the patch's tangents t1,
// t2 and the couple about t1, t2 and the normal (on A, minus it on B) can push
// through the grain's centre, which meets its mass.
//
// The six totals x are solved as Gauss-Seidel accumulates them, from those the
// row carries (x0), so a later sweep takes back what an earlier one
// over-applied: the x that minimises 1/2 d^T K d - want . d (d = x - x0,
// K = J M^-1 J^T in double precision, its smallest eigenvalues being the
// inverse masses; want the changes of the six rates that meet the normal
// target and stop slip and relative spin), within the bounds: N >= 0; friction
// inside mu (N + position load); the couple across the normal that of the
// load at a centre of pressure on the patch (a flat patch) or within the load
// times the points' spread along its lever; the twist within mu times the load
// times the patch's reach. Solved by a primal active set, so a clamped couple
// is met by the other parts with it held, and never a step that gives the
// ends energy beyond what the target asks. (Holding the clamped parts along
// fixed directions instead, friction along the free solve's and the couple at
// the patch's edge that way, can leave the load far short of what the
// approach asks where a face lands on a strip along one edge.)
// The totals are the row's own state: lambdaAcc, lambdaT, and the patch's
// centre of pressure and twist (a flat patch) or its couple. The normal load
// is bounded from above as well: the step never takes out more approach than
// the normal target asks (complementarity), so the load never rises to widen
// the friction disc.
// Returns whether the patch holds the turn the block leaves: it spreads both
// ways (a face, not an edge) and its couple and twist stayed inside their
// bounds; the row's couple step then takes back the spin that the block,
// meeting it through the grain's mass as well, resolves only coarsely.
KOKKOS_INLINE_FUNCTION bool leverBlockStep(const PGSManifoldSweep& s, ManifoldC& mf, const RowEnds& e, int m,
                                           float inv, const ManifoldArms& arms, const F3& n, float nLen,
                                           const F3& nHat, bool flat, float growth, float bias,
                                           float posLoad, float mu, std::uint8_t side, float restLimit, float vn0Abs,
                                           bool slowRow) {
  float t1a[3], t2a[3];
  const float nh[3] = {nHat[0], nHat[1], nHat[2]};
  patchTangents(nh, t1a, t2a);
  const F3 t1{t1a[0], t1a[1], t1a[2]}, t2{t2a[0], t2a[1], t2a[2]};
  const F3 jA = load3(mf.angASum), jB = load3(mf.angBSum);
  // Rows: separation (per unit of normal impulse), slip along t1 and t2,
  // relative spin about t1, t2 and the normal. Linear parts on A (minus on
  // B), angular parts per end.
  F3 lin[6], angA[6], angB[6];
  lin[0] = scaled(nHat, -1.f);
  angA[0] = scaled(jA, -1.f / nLen);
  angB[0] = scaled(jB, -1.f / nLen);
  lin[1] = t1;
  angA[1] = frictionTurnA(arms, t1);
  angB[1] = scaled(cross(arms.armB, t1), -1.f);
  lin[2] = t2;
  angA[2] = frictionTurnA(arms, t2);
  angB[2] = scaled(cross(arms.armB, t2), -1.f);
  const F3 axes[3] = {t1, t2, nHat};
  for (int k = 0; k < 3; ++k) {
    lin[3 + k] = F3{0.f, 0.f, 0.f};
    angA[3 + k] = axes[k];
    angB[3 + k] = scaled(axes[k], -1.f);
  }
  double K[6][6];
  rowBlockMatrix(e, lin, angA, angB, K);

  F3 vA, wA, vB, wB;
  currentVelocity(s, e, false, vA, wA);
  currentVelocity(s, e, true, vB, wB);
  F3 vt = withoutAlong(minus(frictionVelocityA(arms, vA, wA), plus(vB, cross(wB, arms.armB))), nHat);
  if (s.restitutionTangent != 0.f && side == 0 && s.vt0.extent(0) > 0 && !(restLimit > vn0Abs))
    vt = plus(vt, scaled(withoutAlong(row3(s.vt0, m), nHat), s.restitutionTangent));
  const F3 spin = minus(wA, wB);
  const float w = dot(vA, n) + dot(wA, jA) - dot(vB, n) + dot(wB, jB) + growth;
  // Wanted changes of the six rates: the normal step's target, no slip, no
  // relative spin.
  double want[6] = {(w - bias) / nLen, -dot(vt, t1), -dot(vt, t2), -dot(spin, t1), -dot(spin, t2),
                    -dot(spin, nHat)};

  // The totals as they stand.
  const F3 carriedT = row3(s.lambdaT, m);
  const float lambda0 = maxOf(s.lambdaAcc(m), 0.f);
  F3 tip0;
  float twist0;
  if (flat) {
    tip0 = shiftCouple(load3(mf.pressureShift), n, lambda0);
    twist0 = mf.twist;
  } else {
    tip0 = withoutAlong(load3(mf.couple), nHat);
    twist0 = dot(load3(mf.couple), nHat);
  }
  const double x0[6] = {static_cast<double>(lambda0) * nLen, dot(carriedT, t1), dot(carriedT, t2), dot(tip0, t1),
                        dot(tip0, t2), twist0};

  const bool couples = mf.count >= 2;
  const double reach = couples ? patchReach(mf, inv, arms, nHat) : 0.0;
  const double muD = mu > 0.f ? mu : 0.0;
  const double pos = posLoad;
  // The totals' bounds as half-spaces a . x <= b (the friction disc as a
  // polygon of 16 sides within it, the couple across the normal within the
  // patch's octagon) and the parts that must stay nil.
  constexpr int kMaxRows = 28;
  double A[kMaxRows][6], bnd[kMaxRows];
  int rows = 0;
  const auto addRow = [&](double aN, double a1, double a2, double a3, double a4, double a5, double b) {
    A[rows][0] = aN;
    A[rows][1] = a1;
    A[rows][2] = a2;
    A[rows][3] = a3;
    A[rows][4] = a4;
    A[rows][5] = a5;
    bnd[rows] = b;
    ++rows;
  };
  const bool fixedNil[6] = {false, !(muD > 0.0), !(muD > 0.0), !couples, !couples, !couples || !(muD > 0.0)};
  addRow(-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  // Complementarity: the step never takes out more approach than the normal
  // target asks. Minimising energy alone raises the load past that wherever
  // friction is at its bound, to widen the disc: a sliding box was pushed off
  // the floor to stop its slip.
  addRow(K[0][0], K[0][1], K[0][2], K[0][3], K[0][4], K[0][5],
         K[0][0] * x0[0] + K[0][1] * x0[1] + K[0][2] * x0[2] + K[0][3] * x0[3] + K[0][4] * x0[4] +
             K[0][5] * x0[5] + Kokkos::fmax(want[0], 0.0));
  if (!fixedNil[1]) {
    const double ring = Kokkos::cos(3.14159265358979 / 16.0);
    // A corner of the polygon lies along the carried friction (against the
    // slip where none is carried), so that a sliding contact gets the disc's
    // whole friction, not the 98 % of a side, and the carried friction stays
    // inside.
    const bool carries = x0[1] != 0.0 || x0[2] != 0.0;
    const double against =
        (carries ? Kokkos::atan2(x0[2], x0[1]) : Kokkos::atan2(want[2], want[1])) + 3.14159265358979 / 16.0;
    for (int k = 0; k < 16; ++k) {
      const double th = against + 2.0 * 3.14159265358979 * k / 16.0;
      // Within the disc: its sides touch mu load cos(pi / 16).
      addRow(-muD * ring, Kokkos::cos(th), Kokkos::sin(th), 0.0, 0.0, 0.0, muD * ring * pos);
    }
  }
  const int firstCoupleRow = rows;
  if (!fixedNil[3]) {
    for (int k = 0; k < 8; ++k) {
      const F3 u = plus(scaled(t1, PatchOctagon::kCos[k]), scaled(t2, PatchOctagon::kSin[k]));
      if (flat) {
        // The centre of pressure (C x n) / N along u within the reach.
        const F3 lever = cross(nHat, u);
        addRow(-static_cast<double>(octagonReach(mf, k)), 0.0, 0.0, dot(lever, t1), dot(lever, t2), 0.0, 0.0);
      } else {
        const double sp = patchSpread(mf, inv, arms, cross(nHat, u));
        addRow(-sp, 0.0, 0.0, PatchOctagon::kCos[k], PatchOctagon::kSin[k], 0.0, sp * pos);
      }
    }
  }
  if (!fixedNil[5]) {
    addRow(-muD * reach, 0.0, 0.0, 0.0, 0.0, 1.0, muD * reach * pos);
    addRow(-muD * reach, 0.0, 0.0, 0.0, 0.0, -1.0, muD * reach * pos);
  }

  // The totals that take the most energy out within the bounds: the
  // quadratic program min 1/2 d^T K d - want . d, d = x - x0, by a primal
  // active set from the carried totals (from nil where those fall outside).
  double x[6];
  for (int i = 0; i < 6; ++i) x[i] = fixedNil[i] ? 0.0 : x0[i];
  {
    bool inside = true;
    for (int r = 0; r < rows && inside; ++r) {
      double v = 0.0, scale = Kokkos::fabs(bnd[r]);
      for (int i = 0; i < 6; ++i) {
        v += A[r][i] * x[i];
        scale += Kokkos::fabs(A[r][i] * x[i]);
      }
      if (v > bnd[r] + 1e-9 * scale) inside = false;
    }
    if (!inside)
      for (int i = 0; i < 6; ++i) x[i] = 0.0;
    // Started a little inside every cone about the load: at nil load all
    // their faces meet, and the steps there have no room.
    if (!fixedNil[0]) {
      const double scaleN = Kokkos::fmax(x[0], K[0][0] > 0.0 ? Kokkos::fabs(want[0]) / K[0][0] : 0.0);
      x[0] += 1e-3 * scaleN + 1e-30;
    }
  }
  bool active[kMaxRows];
  for (int r = 0; r < rows; ++r) active[r] = false;
  for (int iter = 0; iter < 60; ++iter) {
    // Equality-constrained step p from x: K p + A_W^T l = -grad, A_W p = 0,
    // with the nil parts held.
    int idx[6], nv = 0;
    for (int i = 0; i < 6; ++i)
      if (!fixedNil[i]) idx[nv++] = i;
    int act[6], na = 0;
    for (int r = 0; r < rows; ++r)
      if (active[r]) {
        if (na == nv) {
          // More bounds than unknowns: the last taken is dependent.
          active[r] = false;
          continue;
        }
        act[na++] = r;
      }
    const int dim = nv + na;
    double M[144], rhs[12];
    for (int a = 0; a < dim * dim; ++a) M[a] = 0.0;
    for (int a = 0; a < nv; ++a) {
      const int i = idx[a];
      double g = -want[i];
      for (int j = 0; j < 6; ++j) g += K[i][j] * (x[j] - x0[j]);
      rhs[a] = -g;
      for (int c = 0; c < nv; ++c) M[a * dim + c] = K[i][idx[c]];
      for (int c = 0; c < na; ++c) {
        M[a * dim + nv + c] = A[act[c]][i];
        M[(nv + c) * dim + a] = A[act[c]][i];
      }
    }
    for (int c = 0; c < na; ++c) rhs[nv + c] = 0.0;
    if (dim > 0 && !solveDense(M, rhs, dim)) {
      // Dependent bounds: let go of the last one taken.
      if (na > 0) active[act[na - 1]] = false;
      continue;
    }
    double p[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double pn = 0.0, xn = 0.0;
    for (int a = 0; a < nv; ++a) {
      p[idx[a]] = rhs[a];
      pn = Kokkos::fmax(pn, Kokkos::fabs(rhs[a]));
      xn = Kokkos::fmax(xn, Kokkos::fabs(x[idx[a]]));
    }
    if (!(pn > 1e-12 * (xn + 1e-30))) {
      // At the minimum on the working set: let go of a bound that pulls.
      int worst = -1;
      double most = 0.0;
      for (int c = 0; c < na; ++c)
        if (rhs[nv + c] < most) {
          most = rhs[nv + c];
          worst = act[c];
        }
      if (worst < 0) break;
      active[worst] = false;
      continue;
    }
    double step = 1.0;
    int block = -1;
    for (int r = 0; r < rows; ++r) {
      if (active[r]) continue;
      double ap = 0.0, ax = 0.0;
      for (int i = 0; i < 6; ++i) {
        ap += A[r][i] * p[i];
        ax += A[r][i] * x[i];
      }
      if (!(ap > 0.0)) continue;
      const double room = Kokkos::fmax(bnd[r] - ax, 0.0) / ap;
      if (room < step) {
        step = room;
        block = r;
      }
    }
    for (int i = 0; i < 6; ++i) x[i] += step * p[i];
    if (block >= 0) active[block] = true;
  }

  // Only as far as takes the most energy out along the step.
  double dx[6], g = 0.0, h = 0.0;
  for (int i = 0; i < 6; ++i) dx[i] = x[i] - x0[i];
  double kdx[6];
  for (int i = 0; i < 6; ++i) {
    double v = 0.0;
    for (int j = 0; j < 6; ++j) v += K[i][j] * dx[j];
    kdx[i] = v;
    g += want[i] * dx[i];
    h += dx[i] * v;
  }
  float least = 3.0e38f;
  for (int k = 0; k < 8; ++k) least = minOf(least, mf.reach[k]);
  bool coupleFree = least > 0.25f * patchMost(mf);
  for (int r = firstCoupleRow; r < rows; ++r) coupleFree = coupleFree && !active[r];
  if (!(g > 0.0) || !(h > 0.0)) return coupleFree;
  const double share = g < h ? g / h : 1.0;
  double next[6];
  for (int i = 0; i < 6; ++i) {
    dx[i] *= share;
    kdx[i] *= share;
    next[i] = x0[i] + dx[i];
  }
  if (!Kokkos::isfinite(next[0] + next[1] + next[2] + next[3] + next[4] + next[5])) return false;

  const float N = static_cast<float>(next[0] > 0.0 ? next[0] : 0.0);
  s.lambdaAcc(m) = N / nLen;
  const F3 fT = plus(scaled(t1, static_cast<float>(next[1])), scaled(t2, static_cast<float>(next[2])));
  for (int c = 0; c < 3; ++c) s.lambdaT(m, c) = fT[c];
  const F3 tip = plus(scaled(t1, static_cast<float>(next[3])), scaled(t2, static_cast<float>(next[4])));
  if (flat) {
    const F3 at = patchNearest(mf, nHat, shiftOfCouple(tip, nHat, next[0]));
    for (int c = 0; c < 3; ++c) mf.pressureShift[c] = at[c];
    mf.twist = static_cast<float>(next[5]);
  } else {
    const F3 couple = plus(tip, scaled(nHat, static_cast<float>(next[5])));
    for (int c = 0; c < 3; ++c) mf.couple[c] = couple[c];
  }
  F3 p{0.f, 0.f, 0.f}, lA{0.f, 0.f, 0.f}, lB{0.f, 0.f, 0.f};
  for (int i = 0; i < 6; ++i) {
    const float d = static_cast<float>(dx[i]);
    p = plus(p, scaled(lin[i], d));
    lA = plus(lA, scaled(angA[i], d));
    lB = plus(lB, scaled(angB[i], d));
  }
  const double slipChange = Kokkos::sqrt(kdx[1] * kdx[1] + kdx[2] * kdx[2]);
  const double spinChange = Kokkos::sqrt(kdx[3] * kdx[3] + kdx[4] * kdx[4] + kdx[5] * kdx[5]) * reach;
  raiseRowResidual(s, slowRow,
                   static_cast<float>(Kokkos::fmax(Kokkos::fabs(kdx[0]), Kokkos::fmax(slipChange, spinChange))));
  applyRowImpulse(s, e, p, lA, lB);
  return coupleFree;
}

// Whether row r takes the lever block. A held end (the one-sided
// stabilisation) is a wall to the other: a heavy grain's block against a
// light one so held would load the pair with the heavy grain's momentum,
// which the next substep's warm start hands the light one. A hub copy's
// scaled step has no block form.
KOKKOS_FORCEINLINE_FUNCTION bool blockRow(const ManifoldC& mf, const RowSetup& r) {
  const RowEnds& e = r.e;
  const bool heldGrain = r.side == 2 || (r.side == 1 && e.pairB);
  return !heldGrain && !r.splitEnd &&
         patchLeverDominates(mf, r.nLen, r.arms, e.pairB, e.a.invMass, e.a.invInertia, e.a.quat, e.b.invMass,
                             e.b.invInertia, e.b.quat);
}

}  // namespace pgs

}  // namespace gralon::dem
