#include "dem/collision/NarrowPhase.hpp"

#include "core/geom/Quat.hpp"
#include "dem/shapes/ShapeDistance.hpp"
#include "dem/state/Materials.hpp"

namespace gralon::dem {
namespace {

// A shape normal made unit length; a vanishing gradient (a point on a medial
// plane) takes a fixed direction so that the push stays finite.
KOKKOS_INLINE_FUNCTION F3 unitNormal(F3 m) {
  const float len = Kokkos::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
  if (!(len > 1e-9f)) return F3{0.f, 1.f, 0.f};
  return F3{m[0] / len, m[1] / len, m[2] / len};
}

using core::geom::quatRotate;
using core::geom::quatRotateConj;

// One body of a pair as the probes see it.
struct PairBody {
  const ShapeDesc* desc;
  F3 pos;
  Kokkos::Array<float, 4> quat;
  float scale;  // particle scale x global scale
};

struct PairContactKernel {
  PairRowView pairs;
  PosView pos;
  QuatView quat;
  ScalarF scale;
  ScalarI shapeId;
  ShapeTableView shapes;
  ShellView shell;
  View<const std::uint8_t*> shellTwin;  // empty: probe every point
  float globalScale;
  float margin;
  DetectionReach motion;  // widens the margin of each pair by its faster body's reach
  ContactView contacts;
  CounterView count;
  OverlapView maxOverlap;
  GridView grid;
  MatIdView materialId;
  PairTableView pairMaterials;
  bool twoWay;
  NodeTableView shapeNodes;
  int nPairs;
  int rowsPerItem;

  KOKKOS_INLINE_FUNCTION void gather(int slot, const ShapeDesc& desc, PairBody& body) const {
    body.desc = &desc;
    for (int d = 0; d < 3; ++d) body.pos[d] = pos(slot, d);
    for (int d = 0; d < 4; ++d) body.quat[d] = quat(slot, d);
    body.scale = scale(slot) * globalScale;
  }

  // Probe of the body-frame point o of `from` (radius r) against the surface
  // of `into`. For a forward probe `from` is body A; for a reverse probe it is
  // body B, and the contact is mirrored so that it still reads A against B.
  KOKKOS_INLINE_FUNCTION void probe(int i, int j, const PairBody& from, const PairBody& into, const F3& o, float r,
                                    bool reverse, float e, float mu, detail::ContactBatch& batch,
                                    int point = -1) const {
    const F3 scaled{from.scale * o[0], from.scale * o[1], from.scale * o[2]};
    const F3 ro = quatRotate(from.quat, scaled);
    const F3 w{from.pos[0] + ro[0], from.pos[1] + ro[1], from.pos[2] + ro[2]};
    const float inv = 1.f / into.scale;
    const F3 rel = quatRotateConj(into.quat, F3{w[0] - into.pos[0], w[1] - into.pos[1], w[2] - into.pos[2]});
    const float p[3] = {rel[0] * inv, rel[1] * inv, rel[2] * inv};
    const float sdf = shapeSdf(*into.desc, grid.data(), shapeNodes.data(), p);
    if (sdf * into.scale - r >= margin + motion.ofPair(i, j)) return;  // a NaN gap goes on to make a contact

    // A surface point (not a sphere's centre) breaks a near tie of flat faces
    // toward the face its own surface faces.
    const float tol = r > 0.f || from.desc->shellCount <= 0 ? 0.f
                                                             : kFaceTieFraction * shapeSmallestHalfExtent(*into.desc);
    const auto toward = [&] {
      const float own[3] = {o[0], o[1], o[2]};
      const F3 out = quatRotateConj(into.quat, quatRotate(from.quat, surfacePointNormal(*from.desc, grid.data(),
                                                                                         shapeNodes.data(), own)));
      return F3{-out[0], -out[1], -out[2]};
    };
    const ProbeExit exit = probeExit(*into.desc, grid.data(), shapeNodes.data(), p, sdf, tol, toward);
    const float gap = exit.distance * into.scale - r;
    const F3 m = unitNormal(exit.normal);
    const F3 n = quatRotate(into.quat, m);  // outward normal of `into`
    F3 onFrom, onInto;
    for (int d = 0; d < 3; ++d) {
      onFrom[d] = w[d] - r * n[d];
      onInto[d] = onFrom[d] - gap * n[d];
    }
    const PairBody& a = reverse ? into : from;
    const PairBody& b = reverse ? from : into;
    push(i, j, reverse ? onInto : onFrom, reverse ? onFrom : onInto, a.pos, b.pos, n, reverse, gap, e, mu, batch,
         point);
  }

  // The contact of slot i (body A, at pA) against slot j (body B, at pB) at
  // the surface points cA and cB; n is the outward normal of the probed
  // surface: B's for a forward probe, A's for a reverse one.
  KOKKOS_INLINE_FUNCTION static void push(int i, int j, const F3& cA, const F3& cB, const F3& pA, const F3& pB,
                                          const F3& n, bool reverse, float gap, float e, float mu,
                                          detail::ContactBatch& batch, int point = -1) {
    ContactC& c = batch.next();
    c.bodyA = i;
    c.bodyB = j;
    for (int d = 0; d < 3; ++d) {
      c.normal[d] = reverse ? -n[d] : n[d];
      c.armA[d] = cA[d] - pA[d];
      c.armB[d] = cB[d] - pB[d];
      c.wallVelocity[d] = 0.f;
    }
    c.reverseProbe = reverse ? 1.f : 0.f;
    c.gap = gap;
    c.normalImpulse = 0.f;
    c.restitution = e;
    c.friction = mu;
    c.point = point;
    batch.push();
  }

  // Restitution and friction of the pair's materials, or -1 (the global settings).
  KOKKOS_INLINE_FUNCTION void pairMaterial(int i, int j, float& e, float& mu) const {
    e = -1.f;
    mu = -1.f;
    if (pairMaterials.extent(0) == 0) return;
    const int a = materialId(i), b = materialId(j);
    // Ids past the 8 x 8 table have no entry: they keep the global material.
    if (a < kMaterialCount && b < kMaterialCount) {
      const int entry = 2 * (kMaterialCount * a + b);
      e = pairMaterials(entry);
      mu = pairMaterials(entry + 1);
    }
  }

  // Two plain spheres: the forward probe of A's centre into B, with B's
  // surface distance and normal taken straight from the centres instead of
  // through B's frame (the same values up to rounding). Most pairs of a
  // granular bed take this path, and most of them are apart, so nothing but
  // the centres and radii is read before the gap test.
  KOKKOS_INLINE_FUNCTION void probeSpheres(int i, int j, const ShapeDesc& sA, const ShapeDesc& sB,
                                           detail::ContactBatch& batch) const {
    const float rA = scale(i) * globalScale * sA.dims[0];
    const float rB = scale(j) * globalScale * sB.dims[0];
    const F3 pA{pos(i, 0), pos(i, 1), pos(i, 2)};
    const F3 pB{pos(j, 0), pos(j, 1), pos(j, 2)};
    const F3 d{pA[0] - pB[0], pA[1] - pB[1], pA[2] - pB[2]};
    const float dist = Kokkos::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const float gap = dist - rB - rA;
    if (gap >= margin + motion.ofPair(i, j)) return;  // a NaN gap goes on to make a contact

    // Coincident centres: B's body-frame x axis, as the sphere's own normal gives.
    const Kokkos::Array<float, 4> qB{quat(j, 0), quat(j, 1), quat(j, 2), quat(j, 3)};
    const F3 n = dist > 0.f ? F3{d[0] / dist, d[1] / dist, d[2] / dist} : quatRotate(qB, F3{1.f, 0.f, 0.f});
    float e, mu;
    pairMaterial(i, j, e, mu);
    F3 onA, onB;
    for (int k = 0; k < 3; ++k) {
      onA[k] = pA[k] - rA * n[k];
      onB[k] = onA[k] - gap * n[k];
    }
    push(i, j, onA, onB, pA, pB, n, false, gap, e, mu, batch);
  }

  // Shell points of `from` in shell order, or its centre when it has none.
  KOKKOS_INLINE_FUNCTION void probeAll(int i, int j, const PairBody& from, const PairBody& into, bool reverse,
                                       float e, float mu, detail::ContactBatch& batch) const {
    const ShapeDesc& s = *from.desc;
    if (s.shellCount <= 0) {
      const float r = s.type == ShapeSphere ? from.scale * s.dims[0] : 0.f;
      probe(i, j, from, into, F3{0.f, 0.f, 0.f}, r, reverse, e, mu, batch);
      return;
    }
    const bool skipTwins = shellTwin.extent(0) > 0;
    for (int k = s.shellOffset; k < s.shellOffset + s.shellCount; ++k) {
      if (skipTwins && shellTwin(k)) continue;
      probe(i, j, from, into, F3{shell(k, 0), shell(k, 1), shell(k, 2)}, 0.f, reverse, e, mu, batch,
            k - s.shellOffset);
    }
  }

  // The centre of `from` as a probe into the solid of `into`: its signed
  // distance there, scaled to world units, and the world direction out of
  // `into` at it (the outward normal of `into`'s surface).
  struct CentreProbe {
    float distance;
    F3 out;
  };

  KOKKOS_INLINE_FUNCTION CentreProbe probeCentre(const PairBody& from, const PairBody& into) const {
    const float inv = 1.f / into.scale;
    const F3 rel = quatRotateConj(
        into.quat, F3{from.pos[0] - into.pos[0], from.pos[1] - into.pos[1], from.pos[2] - into.pos[2]});
    const float p[3] = {rel[0] * inv, rel[1] * inv, rel[2] * inv};
    CentreProbe c{shapeSdf(*into.desc, grid.data(), shapeNodes.data(), p) * into.scale, F3{0.f, 1.f, 0.f}};
    if (!(c.distance < 0.f)) return c;
    const F3 m = unitNormal(shapeNormal(*into.desc, grid.data(), shapeNodes.data(), p));
    c.out = quatRotate(into.quat, m);
    return c;
  }

  // How far the body reaches from its centre along the world direction u:
  // its farthest shell point, or its radius when it is a sphere without one.
  KOKKOS_INLINE_FUNCTION float reach(const PairBody& body, const F3& u) const {
    const ShapeDesc& s = *body.desc;
    if (s.shellCount <= 0) return s.type == ShapeSphere ? body.scale * s.dims[0] : 0.f;
    const F3 b = quatRotateConj(body.quat, u);
    float best = -1e30f;
    for (int k = s.shellOffset; k < s.shellOffset + s.shellCount; ++k) {
      const float h = shell(k, 0) * b[0] + shell(k, 1) * b[1] + shell(k, 2) * b[2];
      best = h > best ? h : best;
    }
    return body.scale * best;
  }

  // Whether the body's centre lies inside its own solid. A hollow cylinder's
  // centre lies in its hole, and a concave composed or grid grain's may lie
  // between its lobes: another body there is not buried in it.
  KOKKOS_INLINE_FUNCTION bool centreInOwnSolid(const PairBody& body) const {
    const float origin[3] = {0.f, 0.f, 0.f};
    return shapeSdf(*body.desc, grid.data(), shapeNodes.data(), origin) < 0.f;
  }

  // Whether the sphere `ball` touches the shelled body `body` on opposite
  // sides: some point of the body's shell within a tenth of the radius of the
  // sphere's surface lies more than 60 degrees away, seen from the sphere's
  // centre, from the way to the body's nearest surface. Only a body whose
  // centre lies outside its own solid (a ring, a concave grain) can hold a
  // sphere so. A peg in a ring's hole touches one place: its nearest point
  // holds it exactly, where the ring's points would let it sink between them.
  KOKKOS_INLINE_FUNCTION bool sphereMeetsAround(const PairBody& ball, const PairBody& body) const {
    if (centreInOwnSolid(body)) return false;
    const float inv = 1.f / body.scale;
    const F3 rel = quatRotateConj(
        body.quat, F3{ball.pos[0] - body.pos[0], ball.pos[1] - body.pos[1], ball.pos[2] - body.pos[2]});
    const float p[3] = {rel[0] * inv, rel[1] * inv, rel[2] * inv};
    const F3 out = quatRotate(body.quat, unitNormal(shapeNormal(*body.desc, grid.data(), shapeNodes.data(), p)));
    const float reachOut = 1.1f * ball.scale * ball.desc->dims[0];
    const ShapeDesc& s = *body.desc;
    for (int k = s.shellOffset; k < s.shellOffset + s.shellCount; ++k) {
      const F3 o = quatRotate(body.quat, F3{body.scale * shell(k, 0), body.scale * shell(k, 1), body.scale * shell(k, 2)});
      const F3 v{body.pos[0] + o[0] - ball.pos[0], body.pos[1] + o[1] - ball.pos[1], body.pos[2] + o[2] - ball.pos[2]};
      const float len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      if (!(len2 <= reachOut * reachOut)) continue;
      // out points from the body towards the sphere's centre.
      const float toward = -(v[0] * out[0] + v[1] * out[1] + v[2] * out[2]);
      if (toward < 0.5f * Kokkos::sqrt(len2)) return true;
    }
    return false;
  }

  // A pair so deep that a centre lies inside the other solid. Each surface
  // point past the other body's middle sees the far side of that body as its
  // nearest way out, so the shell probes would press the bodies into each
  // other, and coincident bodies, whose shells lie on each other's surface,
  // would measure no overlap. One contact stands in for them: the buried
  // centre leaves by the nearest way out of the other solid, deep by the
  // centre's own depth plus how far its body reaches back into that solid.
  // With both centres buried, the shallower of the two ways is taken. A
  // centre outside its own solid (in a ring's hole) buries nothing: bodies
  // around it meet its surface where the shell probes find them.
  // Returns false, making no contact, when neither centre is buried.
  KOKKOS_INLINE_FUNCTION bool probeDeepPair(int i, int j, const PairBody& A, const PairBody& B, float e, float mu,
                                            detail::ContactBatch& batch) const {
    const CentreProbe inB = probeCentre(A, B);
    const CentreProbe inA = probeCentre(B, A);
    const bool buriedA = inB.distance < 0.f && centreInOwnSolid(A);
    const bool buriedB = inA.distance < 0.f && centreInOwnSolid(B);
    if (!buriedA && !buriedB) return false;
    const F3& nB = inB.out;  // A leaves B along B's outward direction
    const F3& nA = inA.out;  // B leaves A along A's outward direction
    const float gapA = buriedA ? inB.distance - reach(A, F3{-nB[0], -nB[1], -nB[2]}) : -1e30f;
    const float gapB = buriedB ? inA.distance - reach(B, F3{-nA[0], -nA[1], -nA[2]}) : -1e30f;
    F3 onA, onB;
    if (gapA >= gapB) {
      for (int k = 0; k < 3; ++k) {
        onB[k] = A.pos[k] - inB.distance * nB[k];
        onA[k] = onB[k] + gapA * nB[k];
      }
      push(i, j, onA, onB, A.pos, B.pos, nB, false, gapA, e, mu, batch);
    } else {
      for (int k = 0; k < 3; ++k) {
        onA[k] = B.pos[k] - inA.distance * nA[k];
        onB[k] = onA[k] + gapB * nA[k];
      }
      push(i, j, onA, onB, A.pos, B.pos, nA, true, gapB, e, mu, batch);
    }
    return true;
  }

  KOKKOS_INLINE_FUNCTION void operator()(int item) const {
    detail::ContactBatch batch(contacts, count, maxOverlap);
    const int end = Kokkos::min(nPairs, (item + 1) * rowsPerItem);
    for (int k = item * rowsPerItem; k < end; ++k) pair(k, batch);
    batch.finish();
  }

  // Forward probes in shell order, then reverse probes in shell order.
  KOKKOS_INLINE_FUNCTION void pair(int k, detail::ContactBatch& batch) const {
    const int i = pairs(k, 0), j = pairs(k, 1);
    const int idA = shapeId(i), idB = shapeId(j);
    if (!detail::usableShape(shapes, shell, idA) || !detail::usableShape(shapes, shell, idB)) return;
    // A grain scaled to nothing has no surface to touch (and its frame, divided
    // by its scale, no finite point).
    if (!(scale(i) * globalScale > 0.f) || !(scale(j) * globalScale > 0.f)) return;
    const ShapeDesc& sA = shapes(idA);
    const ShapeDesc& sB = shapes(idB);
    if (sA.type == ShapeSphere && sA.shellCount <= 0 && sB.type == ShapeSphere && sB.shellCount <= 0) {
      probeSpheres(i, j, sA, sB, batch);
      return;
    }
    PairBody A, B;
    gather(i, sA, A);
    gather(j, sB, B);
    float e, mu;
    pairMaterial(i, j, e, mu);

    if (sA.shellCount > 0 && sB.shellCount > 0 && probeDeepPair(i, j, A, B, e, mu, batch)) return;
    // A sphere against a shelled body is probed exactly by its centre, which
    // finds the one nearest point of the body's surface. Where the sphere
    // meets the body on opposite sides at once (a ball in a ring's hole, on
    // the whole circle of its rim) one nearest point pushes it towards the
    // far side and back, never holding it: there the body's points probe the
    // sphere instead.
    const bool sphereA = sA.shellCount <= 0 && sA.type == ShapeSphere;
    const bool sphereB = sB.shellCount <= 0 && sB.type == ShapeSphere;
    if (sphereA && sB.shellCount > 0 && sphereMeetsAround(A, B)) {
      probeAll(i, j, B, A, true, e, mu, batch);
      return;
    }
    const bool shelledA = twoWay && A.desc->shellCount > 0;
    if (shelledA && sphereB && !sphereMeetsAround(B, A)) {
      // A sphere against a shelled body: the exact sphere probe, once.
      probe(i, j, B, A, F3{0.f, 0.f, 0.f}, B.scale * B.desc->dims[0], true, e, mu, batch);
      return;
    }
    probeAll(i, j, A, B, false, e, mu, batch);
    if (shelledA && B.desc->shellCount > 0) probeAll(i, j, B, A, true, e, mu, batch);
  }
};

}  // namespace

void detectContactsKokkos(const ExecSpace& exec, PairRowView pairs, int nPairs, PosView pos, QuatView quat,
                          ScalarF scale, ScalarI shapeId, ShapeTableView shapes, ShellView shell, float globalScale,
                          float margin, ContactView contacts, CounterView count, OverlapView maxOverlap,
                          GridView grid, MatIdView materialId, PairTableView pairMaterials, bool twoWay,
                          NodeTableView shapeNodes, const DetectionReach& reach, View<const std::uint8_t*> shellTwin) {
  const int rows = static_cast<int>(pairs.extent(0));
  const int n = nPairs < 0 ? 0 : (nPairs < rows ? nPairs : rows);
  const PairContactKernel kernel{pairs,      pos,        quat,       scale,         shapeId,
                                 shapes,     shell,      shellTwin,  globalScale, margin,       reach, contacts,
                                 count,      maxOverlap, grid,        materialId,   pairMaterials,
                                 twoWay,     shapeNodes, n,
                                 detail::rowsPerWorkItem(n, exec.concurrency())};
  const int items = (n + kernel.rowsPerItem - 1) / kernel.rowsPerItem;
  // Shelled pairs cost far more than sphere pairs: hand out work dynamically.
  Kokkos::parallel_for("gralon::dem::np::contacts",
                       rangeOn<Kokkos::Schedule<Kokkos::Dynamic>>(exec, 0, items, core::kHeavyItem * items), kernel);
  exec.fence("gralon::dem::np::contacts");
}

void detectContactsKokkos(PairRowView pairs, int nPairs, PosView pos, QuatView quat, ScalarF scale, ScalarI shapeId,
                          ShapeTableView shapes, ShellView shell, float globalScale, float margin,
                          ContactView contacts, CounterView count, OverlapView maxOverlap, GridView grid,
                          MatIdView materialId, PairTableView pairMaterials, bool twoWay, NodeTableView shapeNodes,
                          const DetectionReach& reach) {
  detectContactsKokkos(ExecSpace(), pairs, nPairs, pos, quat, scale, shapeId, shapes, shell, globalScale, margin,
                       contacts, count, maxOverlap, grid, materialId, pairMaterials, twoWay, shapeNodes, reach);
}

}  // namespace gralon::dem
