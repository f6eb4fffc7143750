#pragma once
// The push a boundary manifold holds when its points lie on several
// boundaries (a grain in a corner of a floor and a wall). Each boundary
// carries its own normal load and its own friction, so the faces together
// hold any push that splits into those; along the summed normal the corner
// would read as one slope, steeper than the friction holds, and a grain
// pressed into the wall would slide off the floor away from it.
#include "dem/velocity/PgsMath.hpp"

namespace gralon::dem {

namespace pgs {

// The faces of a boundary manifold: the unit normals (into the boundaries) of
// its points on each boundary. count is 0 for a pair, and for a boundary
// manifold on one boundary: one face, the plain Coulomb cone.
struct BoundaryFaces {
  int count = 0;
  F3 u[3];
};

// The summed unit normals of a boundary manifold's points on its first
// boundary, its second, and (what the two leave of normalSum) the others.
KOKKOS_INLINE_FUNCTION void faceSums(const ManifoldC& mf, F3 sums[3]) {
  sums[0] = load3(mf.faceSum[0]);
  sums[1] = load3(mf.faceSum[1]);
  sums[2] = minus(minus(load3(mf.normalSum), sums[0]), sums[1]);
}

KOKKOS_INLINE_FUNCTION BoundaryFaces boundaryFaces(const ManifoldC& mf) {
  BoundaryFaces f;
  if (mf.bodyB >= 0) return f;
  F3 sums[3];
  faceSums(mf, sums);
  if (!(dot(sums[1], sums[1]) > 0.f)) return f;
  // The third sum is rounding where there are no other boundaries (a point's
  // normal is a unit vector).
  const float least[3] = {1e-3f, 1e-3f, 0.5f};
  for (int k = 0; k < 3; ++k) {
    const float len = Kokkos::sqrt(dot(sums[k], sums[k]));
    if (len > least[k]) f.u[f.count++] = scaled(sums[k], 1.f / len);
  }
  if (f.count < 2) f.count = 0;
  return f;
}

// The push g a grain puts into its boundaries, split into normal loads
// a_k >= 0 along the faces (the split that leaves the least across them,
// normal = sum a_k u_k, load = sum a_k) and the rest, which their friction
// must hold. No load is split off against another to widen the friction: a
// grain sliding along a wall it barely touches has the floor's friction alone.
struct FaceSplit {
  F3 normal{0.f, 0.f, 0.f};
  F3 rest{0.f, 0.f, 0.f};
  float load = 0.f;
  float loads[3] = {0.f, 0.f, 0.f};  // a_k by face, 0 past the faces' count
};

KOKKOS_INLINE_FUNCTION FaceSplit splitOnFaces(const BoundaryFaces& f, const F3& g) {
  FaceSplit best;
  best.rest = g;
  double bestRest = static_cast<double>(dot(g, g));
  for (int mask = 1; mask < (1 << f.count); ++mask) {
    int idx[3] = {0, 0, 0}, n = 0;
    for (int k = 0; k < f.count; ++k)
      if (mask & (1 << k)) idx[n++] = k;
    // Least squares on the faces of the mask: G a = b, G their Gram matrix;
    // nearly parallel faces give no split.
    double G[9] = {}, a[3] = {};
    for (int i = 0; i < n; ++i) {
      a[i] = dot(f.u[idx[i]], g);
      for (int j = 0; j < n; ++j) G[i * n + j] = dot(f.u[idx[i]], f.u[idx[j]]);
    }
    if (!solveDense(G, a, n, 1e-6)) continue;
    double load = 0.0, normal[3] = {0.0, 0.0, 0.0};
    bool pushes = true;
    for (int i = 0; i < n; ++i) {
      if (a[i] < 0.0) pushes = false;
      load += a[i];
      for (int d = 0; d < 3; ++d) normal[d] += a[i] * f.u[idx[i]][d];
    }
    if (!pushes) continue;
    const double r[3] = {g[0] - normal[0], g[1] - normal[1], g[2] - normal[2]};
    const double rest = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if (rest < bestRest) {
      bestRest = rest;
      best.load = static_cast<float>(load);
      for (float& l : best.loads) l = 0.f;
      for (int i = 0; i < n; ++i) best.loads[idx[i]] = static_cast<float>(a[i]);
      for (int d = 0; d < 3; ++d) {
        best.normal[d] = static_cast<float>(normal[d]);
        best.rest[d] = static_cast<float>(r[d]);
      }
    }
  }
  return best;
}

// Whether the faces' friction holds what the split leaves across them.
KOKKOS_INLINE_FUNCTION bool facesHold(const BoundaryFaces& f, const F3& g, float mu) {
  const FaceSplit sp = splitOnFaces(f, g);
  const float most = mu * sp.load + 1e-5f * Kokkos::sqrt(dot(g, g));
  return !(dot(sp.rest, sp.rest) > most * most);
}

// The friction impulse l (across the unit normal nHat of the summed normal)
// brought within what the faces hold with the normal load `load` along nHat:
// l itself when they hold it. Only the part the faces' normal loads cannot
// take is cut, so a grain sliding along a wall keeps its loads on both; what
// that leaves outside is cut back towards nothing.
KOKKOS_INLINE_FUNCTION F3 facesFriction(const BoundaryFaces& f, const F3& nHat, float load, float mu, const F3& l) {
  if (!(load > 0.f)) return F3{0.f, 0.f, 0.f};
  const F3 press = scaled(nHat, load);
  const FaceSplit sp = splitOnFaces(f, minus(press, l));
  const float most = mu * sp.load;
  const float restLen = Kokkos::sqrt(dot(sp.rest, sp.rest));
  if (!(restLen > most + 1e-5f * Kokkos::sqrt(dot(minus(press, l), minus(press, l))))) return l;
  const F3 held = plus(sp.normal, scaled(sp.rest, most > 0.f ? most / restLen : 0.f));
  const F3 cut = withoutAlong(minus(press, held), nHat);
  if (facesHold(f, minus(press, cut), mu)) return cut;
  float lo = 0.f, hi = 1.f;
  for (int i = 0; i < 20; ++i) {
    const float mid = 0.5f * (lo + hi);
    if (facesHold(f, minus(press, scaled(cut, mid)), mu))
      lo = mid;
    else
      hi = mid;
  }
  return scaled(cut, lo);
}

// The loads b along the faces' normals whose sum comes nearest to x (least
// squares; nearly parallel faces are damped, not dropped).
KOKKOS_INLINE_FUNCTION void faceComponents(const BoundaryFaces& f, const F3& x, double (&b)[3]) {
  double G[9] = {};
  for (int i = 0; i < f.count; ++i) {
    b[i] = dot(f.u[i], x);
    for (int j = 0; j < f.count; ++j) G[i * f.count + j] = dot(f.u[i], f.u[j]) + (i == j ? 1e-6 : 0.0);
  }
  if (!solveDense(G, b, f.count))
    for (int i = 0; i < f.count; ++i) b[i] = 0.0;
}

// The faces f of a boundary manifold with one point on each, where each
// point's arm on A lies along its face's normal (a ball in a corner: it
// pushes through the grain's centre); then arm[k] is that point's arm. The
// arms follow from the record's sums: the points' arms sum to armASum, so
// their lengths are its components along the faces, and a grain whose points
// are off their normals shows in the moments (angASum) and in the spread
// (armASqSum) that those lengths leave.
KOKKOS_INLINE_FUNCTION bool ballOnFaces(const ManifoldC& mf, const BoundaryFaces& f, F3 (&arm)[3]) {
  if (f.count < 2 || mf.count != f.count) return false;
  const F3 sum = load3(mf.armASum);
  double c[3];
  faceComponents(f, sum, c);
  F3 left = sum;
  float lenSq = 0.f;
  float sq[6] = {mf.armASqSum[0], mf.armASqSum[1], mf.armASqSum[2],
                 mf.armASqSum[3], mf.armASqSum[4], mf.armASqSum[5]};
  for (int k = 0; k < f.count; ++k) {
    const float a = static_cast<float>(c[k]);
    if (!(a > 0.f)) return false;
    arm[k] = scaled(f.u[k], a);
    left = minus(left, arm[k]);
    lenSq += a * a;
    const F3& r = arm[k];
    sq[0] -= r[0] * r[0];
    sq[1] -= r[1] * r[1];
    sq[2] -= r[2] * r[2];
    sq[3] -= r[0] * r[1];
    sq[4] -= r[0] * r[2];
    sq[5] -= r[1] * r[2];
  }
  // The former bound, an arm within 0.01 rad of its normal, read in the sums.
  const float tol = 1e-4f * lenSq;
  const F3 turn = load3(mf.angASum);
  const float spread =
      sq[0] * sq[0] + sq[1] * sq[1] + sq[2] * sq[2] + 2.f * (sq[3] * sq[3] + sq[4] * sq[4] + sq[5] * sq[5]);
  return !(dot(left, left) > tol) && !(dot(turn, turn) > tol) && !(spread > 2.f * tol * lenSq);
}

// Whether a boundary manifold lies on several faces with one point on each,
// square to the face through the grain's centre (a ball in a corner): its
// loads act through those points alone and turn nothing, and moving load
// between them is the friction's (faceMoment), so it holds no couple. Held as
// a patch, a ball rolling past a wall it only touched was turned about the
// wall's normal as if the two points were one face. Elsewhere the loads that
// move between faces turn the grain, and the patch's couple holds that turn.
KOKKOS_INLINE_FUNCTION bool pointsOnFaces(const ManifoldC& mf) {
  if (!onSeveralFaces(mf)) return false;
  F3 arm[3];
  return ballOnFaces(mf, boundaryFaces(mf), arm);
}

// A face that carries at least this share of a grain's load sticks as well as
// the fullest (faceMoment); one that carries less holds less of the
// friction's turn, in proportion, so that the arm moves smoothly as a face
// takes up load or sheds it.
constexpr float kFaceStickShare = 0.1f;

// The friction's target of a boundary manifold on several faces, as a slip
// across the unit summed normal nHat: along the faces' normals (moving load
// between them) the motion that turns back the approach into the faces (split
// onto them from the pre-solve motion before) as far as the row has turned
// back its approach along nHat (from before's rate along it to now's), each
// face by its own approach; nothing along the faces. Stopped there instead, a
// ball dropped beside a wall bounced off the floor as far away from the wall
// as up.
KOKKOS_INLINE_FUNCTION F3 faceBounceSlip(const BoundaryFaces& f, const F3& nHat, const F3& before, float now) {
  const F3 into = splitOnFaces(f, before).normal;
  const float intoRate = dot(nHat, into);
  if (!(intoRate > 0.f)) return F3{0.f, 0.f, 0.f};
  const F3 wanted = withoutAlong(minus(before, scaled(into, (dot(nHat, before) - now) / intoRate)), nHat);
  double b[3];
  faceComponents(f, wanted, b);
  F3 along{0.f, 0.f, 0.f};
  for (int k = 0; k < f.count; ++k) along = plus(along, scaled(f.u[k], static_cast<float>(b[k])));
  return withoutAlong(along, nHat);
}

// What a boundary manifold of one point on each of several faces
// (pointsOnFaces) does to A's turn, as the points' own impulses would with the
// push g into the boundaries that its rows carry (lambda n less the friction):
// g splits into normal loads on the faces that carry it (splitOnFaces), each
// acting square to its face at its point (on a ball, through the centre), and
// the rest, their friction, at the mean arm of those faces, each counted as
// far as it carries kFaceStickShare of the load: a ball sliding past a wall it only touches
// rolls on the floor alone, one pressed to the wall on both. A face that
// carries nothing takes no part: what the rows push into it is friction of the
// others. Taken at the mean point of a corner, inside the grain, the friction
// that moved the load between the faces rolled a ball resting in a corner out
// of it, and a wall that carried nothing turned a ball rolling past it. A face
// of several points is a patch, whose mean point and couple hold its turn.
struct FaceMoment {
  bool faces = false;
  F3 moment;   // on A, of the carried push; read only with faces set
  F3 turn[3];  // on A, of a unit friction impulse along each axis; likewise
};
KOKKOS_INLINE_FUNCTION FaceMoment faceMoment(const ManifoldC& mf, const F3& g) {
  FaceMoment r;
  const BoundaryFaces all = boundaryFaces(mf);
  F3 arm[3];
  if (!ballOnFaces(mf, all, arm)) return r;
  const FaceSplit sp = splitOnFaces(all, g);
  // The faces' loads act along the arms and turn nothing.
  F3 restArm{0.f, 0.f, 0.f};
  float weight = 0.f;
  for (int k = 0; k < all.count; ++k) {
    if (sp.load > 0.f && !(sp.loads[k] > 0.f)) continue;
    const float w = sp.load > 0.f ? Kokkos::fmin(1.f, sp.loads[k] / (kFaceStickShare * sp.load)) : 1.f;
    restArm = plus(restArm, scaled(arm[k], w));
    weight += w;
  }
  restArm = scaled(restArm, 1.f / weight);
  r.moment = scaled(cross(restArm, sp.rest), -1.f);
  // The steps' friction turns A through every face's normal, so that the
  // friction that moves load between the faces meets the faces' own rates
  // and a face that carries nothing still keeps the grain out of it.
  for (int axis = 0; axis < 3; ++axis) {
    F3 unit{0.f, 0.f, 0.f};
    unit[axis] = 1.f;
    double b[3];
    faceComponents(all, unit, b);
    F3 rest = unit;
    for (int k = 0; k < all.count; ++k) rest = minus(rest, scaled(all.u[k], static_cast<float>(b[k])));
    r.turn[axis] = cross(restArm, rest);
  }
  r.faces = true;
  return r;
}

// faceMoment of the row's carried multipliers: the normal one lambda (along
// mf's summed normal) and the friction l on A. Not for a pair.
KOKKOS_FORCEINLINE_FUNCTION FaceMoment carriedFaceMoment(const ManifoldC& mf, float lambda, const F3& l) {
  if (!onSeveralFaces(mf)) {
    FaceMoment none;
    return none;
  }
  return faceMoment(mf, minus(scaled(load3(mf.normalSum), lambda > 0.f ? lambda : 0.f), l));
}

// Where the friction of a row on several faces (onSeveralFaces) turns A
// (arms.turn), as the carried multipliers have it now.
KOKKOS_INLINE_FUNCTION void carriedFaceTurn(const ManifoldC& mf, float lambda, const F3& l, ManifoldArms& arms) {
  const FaceMoment fm = faceMoment(mf, minus(scaled(load3(mf.normalSum), lambda > 0.f ? lambda : 0.f), l));
  arms.faces = fm.faces;
  if (fm.faces)
    for (int k = 0; k < 3; ++k) arms.turn[k] = fm.turn[k];
}

}  // namespace pgs

}  // namespace gralon::dem
