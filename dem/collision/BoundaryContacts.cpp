/*
 * Finds contacts between owned particles and the boundaries, which are flat planes or walls
 * described by a distance function. Both detectors go through forEachOwnedParticle, which shares
 * particles out over work items, gives each item one contact batch and waits for the kernel to
 * end. For each particle gatherBody collects pose, shape and scale or rejects it, and then every
 * boundary is probed with the shell points, or with the centre alone if there are none. A probe
 * whose gap lies within the margin, widened by the reach, becomes a contact with a negative
 * boundary id.
 */
#include "dem/collision/BoundaryContacts.hpp"

#include "core/geom/Quat.hpp"
#include "core/geom/ShapeTree.hpp"
#include "dem/shapes/WallProbes.hpp"
#include "dem/state/Materials.hpp"

namespace gralon::dem {
namespace {

using core::geom::quatRotate;

// One owned particle as the boundary probes see it.
struct ProbeBody {
  ShapeDesc shape;
  F3 pos;
  Kokkos::Array<float, 4> quat;
  float scale;   // particle scale x global scale
  float radius;  // centre-probe radius of a shape without shell points
};

// Fills `body` from the predicted pose. On false the particle must be skipped, because `body` may
// be only partly written. The positive-scale test is written negated so that a NaN scale is
// rejected too.
KOKKOS_INLINE_FUNCTION bool gatherBody(int a, const V3& posPred, const V4& quatPred, const Vf& scale,
                                       const Vi& shapeId, const ShapeTableView& shapes, const ShellView& shell,
                                       float globalScale, ProbeBody& body) {
  const int id = shapeId(a);
  if (!detail::usableShape(shapes, shell, id)) return false;
  body.shape = shapes(id);
  for (int d = 0; d < 3; ++d) body.pos[d] = posPred(a, d);
  for (int d = 0; d < 4; ++d) body.quat[d] = quatPred(a, d);
  body.scale = scale(a) * globalScale;
  // A grain scaled to nothing has no surface to touch.
  if (!(body.scale > 0.f)) return false;
  // A zero first dimension still leaves a sphere of the particle's own size.
  body.radius = body.shape.dims[0] == 0.f ? body.scale : body.shape.dims[0] * body.scale;
  return true;
}

// Offset of shell point j from the particle centre, in the world frame.
KOKKOS_INLINE_FUNCTION F3 shellOffset(const ProbeBody& body, const ShellView& shell, int j) {
  // Points of all shapes share one table: with a shape starting at row 40, point 2 is row 42. The
  // stored point is unscaled and in the body frame, hence the scaling and rotation.
  const int k = body.shape.shellOffset + j;
  return quatRotate(body.quat, F3{shell(k, 0) * body.scale, shell(k, 1) * body.scale, shell(k, 2) * body.scale});
}

// Work items of consecutive owned particles, handed out dynamically
// (shelled particles cost more than spheres); `body` runs once per particle.
template <class Body>
void forEachOwnedParticle(const char* label, const ExecSpace& exec, int nOwned, ContactView contacts,
                          CounterView count, OverlapView maxOverlap, const Body& body) {
  const int n = nOwned > 0 ? nOwned : 0;
  const int perItem = detail::rowsPerWorkItem(n, exec.concurrency());
  // Rounds up so the remainder gets an item: 10 particles at 4 per item make 3 items, covering
  // 0-3, 4-7 and 8-9. A negative count was clamped to 0 above and gives no items.
  const int items = (n + perItem - 1) / perItem;
  Kokkos::parallel_for(
      label, rangeOn<Kokkos::Schedule<Kokkos::Dynamic>>(exec, 0, items, core::kHeavyItem * items),
      KOKKOS_LAMBDA(int item) {
        detail::ContactBatch batch(contacts, count, maxOverlap);
        const int end = Kokkos::min(n, (item + 1) * perItem);
        for (int a = item * perItem; a < end; ++a) body(a, batch);
        batch.finish();
      });
  // The kernel may still be running when parallel_for returns. Without this wait a caller could
  // read the contacts and count too early.
  exec.fence(label);
}

}  // namespace

// Plane normals must have unit length, since the gap is a plain dot product with them. The gap is
// positive on the side the normal points to and negative once a probe has passed through the
// plane.
void detectBoundaryKokkos(const ExecSpace& exec, int nOwned, int numPlanes, V3 posPred, V4 quatPred, Vf scale,
                          Vi shapeId, ShapeTableView shapes, ShellView shell, PlaneTableView planes, float globalScale,
                          float margin, ContactView contacts, CounterView contactCount, OverlapView maxOverlap,
                          const DetectionReach& reach) {
  forEachOwnedParticle(
      "gralon::dem::np::boundary", exec, nOwned, contacts, contactCount, maxOverlap,
      KOKKOS_LAMBDA(int a, detail::ContactBatch& batch) {
        if (numPlanes <= 0) return;
        ProbeBody body;
        if (!gatherBody(a, posPred, quatPred, scale, shapeId, shapes, shell, globalScale, body)) return;
        const float within = margin + reach.of(a);  // planes stand still
        const int probes = body.shape.shellCount < 1 ? 1 : body.shape.shellCount;
        for (int k = 0; k < numPlanes; ++k) {
          const PlaneP& plane = planes(k);
          const float* P = plane.point;
          const float* n = plane.normal;
          for (int j = 0; j < probes; ++j) {
            ContactC c;
            float rel[3];
            if (body.shape.shellCount < 1) {
              for (int d = 0; d < 3; ++d) {
                rel[d] = body.pos[d] - P[d];
                // The arm reaches from the centre to the sphere's point nearest the plane. With
                // radius 1 and the centre 1.2 above the plane, that point is 0.2 above it, which
                // is the gap computed below.
                c.armA[d] = -body.radius * n[d];
              }
              c.gap = rel[0] * n[0] + rel[1] * n[1] + rel[2] * n[2] - body.radius;
            } else {
              const F3 o = shellOffset(body, shell, j);
              for (int d = 0; d < 3; ++d) {
                rel[d] = body.pos[d] + o[d] - P[d];
                c.armA[d] = o[d];
              }
              c.gap = rel[0] * n[0] + rel[1] * n[1] + rel[2] * n[2];
              c.point = j;
            }
            // Penetrating probes have negative gaps and pass. The negated comparison also drops a
            // NaN gap.
            if (!(c.gap < within)) continue;
            c.bodyA = a;
            // The complement keeps boundary ids negative and so apart from particle indices: plane
            // 0 becomes -1, plane 1 becomes -2.
            c.bodyB = ~k;
            for (int d = 0; d < 3; ++d) {
              c.normal[d] = n[d];
              // armB is a world position, while armA is an offset from the particle centre. Any
              // point of the plane will do here, because only the distance along the normal enters
              // the gap.
              c.armB[d] = P[d];
            }
            batch.add(c);
          }
        }
      });
}

void detectBoundaryKokkos(int nOwned, int numPlanes, V3 posPred, V4 quatPred, Vf scale, Vi shapeId,
                          ShapeTableView shapes, ShellView shell, PlaneTableView planes, float globalScale,
                          float margin, ContactView contacts, CounterView contactCount, OverlapView maxOverlap,
                          const DetectionReach& reach) {
  // Runs the same detection on the default execution space instance.
  detectBoundaryKokkos(ExecSpace(), nOwned, numPlanes, posPred, quatPred, scale, shapeId, shapes, shell, planes,
                       globalScale, margin, contacts, contactCount, maxOverlap, reach);
}

// Unlike planes, walls can move and curve, so each contact carries its own normal, wall velocity,
// restitution and friction. `numPlanes` serves only to number the walls after the planes and must
// match the count used for plane detection, or ids would collide or shift.
void detectWallSdfKokkos(const ExecSpace& exec, int nOwned, int numWalls, V3 posPred, V4 quatPred, Vf scale,
                         Vi shapeId, ShapeTableView shapes, ShellView shell, WallTableView walls, GridView wallGrid,
                         float globalScale, float margin, ContactView contacts, CounterView contactCount,
                         OverlapView maxOverlap, MatIdView materialId, PairTableView pairMaterials, int numPlanes,
                         NodeTableView wallNodes, const DetectionReach& reach) {
  forEachOwnedParticle(
      "gralon::dem::np::wallsdf", exec, nOwned, contacts, contactCount, maxOverlap,
      KOKKOS_LAMBDA(int a, detail::ContactBatch& batch) {
        ProbeBody body;
        if (!gatherBody(a, posPred, quatPred, scale, shapeId, shapes, shell, globalScale, body)) return;
        const float speed = reach.active() ? reach.speed(a) : 0.f;
        const bool shelled = body.shape.shellCount >= 1;
        const int probes = shelled ? body.shape.shellCount : 1;
        const int particleMaterial = materialId(a);
        const core::geom::ShapeNode<float>* nodes = wallNodes.data();
        const float* samples = wallGrid.data();

        for (int w = 0; w < numWalls; ++w) {
          const WallSdf& W = walls(w);
          // The wall's own values are the fallback when its material id is out of range, the
          // particle's id is too large or the pair table is empty.
          float e = W.restitution, mu = W.friction;
          if (W.materialId >= 0 && W.materialId < kMaterialCount && particleMaterial < kMaterialCount &&
              pairMaterials.extent(0) > 0) {
            // Each pair stores restitution, then friction, with one row per particle material. If
            // kMaterialCount were 4, particle material 1 against wall material 2 would read
            // entries 12 and 13.
            const int entry = 2 * (kMaterialCount * particleMaterial + W.materialId);
            e = pairMaterials(entry);
            mu = pairMaterials(entry + 1);
          }

          for (int j = 0; j < probes; ++j) {
            F3 o{0.f, 0.f, 0.f};
            float x[3] = {body.pos[0], body.pos[1], body.pos[2]};
            if (shelled) {
              o = shellOffset(body, shell, j);
              for (int d = 0; d < 3; ++d) x[d] += o[d];
            }
            const float dist = evalWallSdf(W, nodes, samples, x);
            // Shell points already lie on the surface, whereas the centre probe must give up the
            // radius: a centre 1.2 from the wall with radius 1 has a gap of 0.2.
            const float gap = shelled ? dist : dist - body.radius;
            float within = margin;
            if (reach.active()) {
              const float r[3] = {x[0] - W.center[0], x[1] - W.center[1], x[2] - W.center[2]};
              // Rigid-body velocity of the wall at the probe: linear velocity plus angular
              // velocity crossed with the offset from the wall's centre. Spin (0, 0, 2) at offset
              // (1, 0, 0) adds (0, 2, 0). The faster of wall and particle sets the reach, so a
              // resting particle is still found by a fast wall.
              const float u[3] = {W.linVel[0] + W.angVel[1] * r[2] - W.angVel[2] * r[1],
                                  W.linVel[1] + W.angVel[2] * r[0] - W.angVel[0] * r[2],
                                  W.linVel[2] + W.angVel[0] * r[1] - W.angVel[1] * r[0]};
              const float wall = Kokkos::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
              within += reach.ofSpeed(wall > speed ? wall : speed);
            }
            // Shell probes need gap < margin; the centre probe is dropped only
            // at gap >= margin, so a NaN distance still reports there.
            if (shelled ? !(gap < within) : gap >= within) continue;

            // The normal only matters for probes that make a contact.
            float g[3] = {0.f, 0.f, 0.f};
            // A negative root selects the sampled grid, differenced numerically. Otherwise the
            // gradient comes from the wall's nodes, which start at W.nodes in the shared table,
            // and W.sign can reverse its direction.
            if (W.root < 0) {
              core::geom::gridDifferences(W.grid, samples, x, 1e-4f, g);
            } else {
              core::geom::evalShapeTreeGradient(nodes + W.nodes, W.nodeCount, W.root, nullptr, nullptr, g, x);
              for (int d = 0; d < 3; ++d) g[d] *= W.sign;
            }
            // The upward default stays when the gradient is too short to normalise or is NaN,
            // which avoids dividing by zero.
            float n[3] = {0.f, 1.f, 0.f};
            const float len = Kokkos::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            if (len > 1e-9f)
              for (int d = 0; d < 3; ++d) n[d] = g[d] / len;

            ContactC c;
            for (int d = 0; d < 3; ++d) {
              if (shelled) {
                c.armA[d] = o[d];
              } else {
                // The sphere's surface point nearest to the wall.
                c.armA[d] = -body.radius * n[d];
                // Moves x from the centre to the sphere's surface, because the step below
                // subtracts the gap from x. This must come after the distance and reach were
                // evaluated at the centre.
                x[d] = body.pos[d] - body.radius * n[d];
              }
            }
            float y[3];
            // Steps back along the normal onto the wall: a surface point at height 0.2 with gap
            // 0.2 and an upward normal lands at height 0.
            for (int d = 0; d < 3; ++d) y[d] = x[d] - gap * n[d];
            const float arm[3] = {y[0] - W.center[0], y[1] - W.center[1], y[2] - W.center[2]};
            // The spin is taken again at the wall point y, because the earlier velocity was for
            // the probe position and served only the reach.
            const float spin[3] = {W.angVel[1] * arm[2] - W.angVel[2] * arm[1],
                                   W.angVel[2] * arm[0] - W.angVel[0] * arm[2],
                                   W.angVel[0] * arm[1] - W.angVel[1] * arm[0]};
            c.bodyA = a;
            // With 2 planes, wall 0 becomes ~2 = -3, following -1 and -2.
            c.bodyB = ~(numPlanes + w);
            for (int d = 0; d < 3; ++d) {
              c.normal[d] = n[d];
              c.armB[d] = y[d];
              c.wallVelocity[d] = W.linVel[d] + spin[d];
            }
            c.gap = gap;
            c.restitution = e;
            c.friction = mu;
            // -1 keeps a centre-probe contact distinct from one made by shell point 0.
            c.point = shelled ? j : -1;
            batch.add(c);
          }
        }
      });
}

void detectWallSdfKokkos(int nOwned, int numWalls, V3 posPred, V4 quatPred, Vf scale, Vi shapeId,
                         ShapeTableView shapes, ShellView shell, WallTableView walls, GridView wallGrid,
                         float globalScale, float margin, ContactView contacts, CounterView contactCount,
                         OverlapView maxOverlap, MatIdView materialId, PairTableView pairMaterials, int numPlanes,
                         NodeTableView wallNodes, const DetectionReach& reach) {
  detectWallSdfKokkos(ExecSpace(), nOwned, numWalls, posPred, quatPred, scale, shapeId, shapes, shell, walls,
                      wallGrid, globalScale, margin, contacts, contactCount, maxOverlap, materialId, pairMaterials,
                      numPlanes, wallNodes, reach);
}

}  // namespace gralon::dem
