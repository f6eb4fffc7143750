/*
 * Builds and grows the array storage of a Particles record. Two visitor functions list the
 * per-slot and per-contact views with their labels and row rules, so first allocation and later
 * growth walk the same lists. Slot growth carries the old rows over, while contact growth starts
 * from default rows and resets the previous-step counts. Both work on a copy of the record, whose
 * view handles share storage with the original, and assign it back last, so a throwing allocation
 * leaves the caller's record unchanged.
 */
#include "dem/state/Allocate.hpp"

#include "core/ZeroFill.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace gralon::dem {
namespace {

// A new view of `rows` rows holding the element type's default value in every
// row. Zero defaults cost nothing per row (see zeroFill); records with other
// defaults are written in parallel.
template <class V>
V makeView(const char* label, std::int64_t rows) {
  using T = typename V::value_type;
  // Kokkos' own initialisation is skipped because the fill on the next line covers the whole span,
  // including the second dimension of views such as int*[2].
  V view(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(label)), static_cast<std::size_t>(rows));
  core::zeroFill(view.data(), view.span() * sizeof(T));
  if constexpr (std::is_class_v<T>) {
    // Evaluated once per view type. The comparison covers raw bytes, so a record with a default
    // such as root = -1 in WallSdf takes the parallel write below, while an all-zero one is
    // already complete.
    static const bool zeroDefault = [] {
      const T value{};
      const unsigned char zeros[sizeof(T)] = {};
      return std::memcmp(&value, zeros, sizeof(T)) == 0;
    }();
    if (!zeroDefault) {
      T* data = view.data();
      core::adviseHugePages(data, view.span() * sizeof(T));
      Kokkos::parallel_for(
          "gralon::dem::init_records", rangeOf(rows), KOKKOS_LAMBDA(std::int64_t i) { data[i] = T{}; });
      // The kernel writes through a raw pointer, so it has to finish before the caller gets the
      // view and touches its rows.
      Kokkos::fence();
    }
  }
  return view;
}

// Particle-slot views with their rows per slot. The multilevel aggregate views
// sized once at allocation are not listed: growth keeps their sizes.
template <class F>
void forEachSlotView(Particles& p, F&& f) {
  f(p.pos, "pos", 1); f(p.invMass, "invMass", 1); f(p.quat, "quat", 1); f(p.vel, "vel", 1);
  f(p.angVel, "angVel", 1); f(p.invInertia, "invInertia", 1); f(p.scale, "scale", 1);
  f(p.targetScale, "targetScale", 1); f(p.shapeId, "shapeId", 1); f(p.posPred, "posPred", 1);
  f(p.quatPred, "quatPred", 1); f(p.velPred, "velPred", 1); f(p.angVelPred, "angVelPred", 1);
  f(p.deltaPos, "deltaPos", 1); f(p.deltaQuat, "deltaQuat", 1); f(p.deltaVel, "deltaVel", 1);
  f(p.deltaAngVel, "deltaAngVel", 1); f(p.constraintCounts, "constraintCounts", 1);
  f(p.realIndices, "realIndices", 1); f(p.gid, "gid", 1); f(p.planeFriction, "planeFriction", 1);
  f(p.rad, "rad", 1); f(p.extForce, "extForce", 1); f(p.extTorque, "extTorque", 1);
  f(p.bodyWinner, "bodyWinner", 1); f(p.bodyColorMask, "bodyColorMask", 1); f(p.asleep, "asleep", 1);
  f(p.sleepCounter, "sleepCounter", 1); f(p.sleepPushed, "sleepPushed", 1); f(p.sleepYield, "sleepYield", 1);
  f(p.sleepOverlap, "sleepOverlap", 1);
  f(p.invMassPos, "invMassPos", 1);
  f(p.sleepSupported, "sleepSupported", 1);
  f(p.sleepWakeFront, "sleepWakeFront", 1); f(p.sleepLoad, "sleepLoad", 1);
  f(p.sleepHold, "sleepHold", 1); f(p.sleepHoldBest, "sleepHoldBest", 1);
  f(p.sleepMovingWall, "sleepMovingWall", 1); f(p.absorbShares, "absorbShares", 1);
  f(p.sleepCurCount, "sleepCurCount", 1); f(p.sleepPrevCount, "sleepPrevCount", 1);
  f(p.invMassEff, "invMassEff", 1); f(p.invInertiaEff, "invInertiaEff", 1); f(p.impRefPos, "impRefPos", 1);
  f(p.verletBuildReach, "verletBuildReach", 1); f(p.strikerSpeed, "strikerSpeed", 1);
  f(p.priorReachSpeed, "priorReachSpeed", 1); f(p.groundedLevel, "groundedLevel", 1);
  f(p.materialId, "materialId", 1); f(p.bodyOrphan, "bodyOrphan", 1); f(p.bodyOrphanVPeak, "bodyOrphanVPeak", 1);
  f(p.heightLevel, "heightLevel", 1); f(p.mlGrp, "mlGrp", 1); f(p.mlMate, "mlMate", 1);
  f(p.hertzRefPos, "hertzRefPos", 1);
  // The wall-slot views hold several rows per slot: 1000 slots give 2000 candidate rows and 4000
  // rows in each of the other two.
  f(p.hertzWallCand, "hertzWallCand", 2); f(p.hertzXiWall, "hertzXiWall", 4); f(p.hertzSnWall, "hertzSnWall", 4);
}

// Per-contact and per-manifold views with their extra rows ("unitStart" holds
// one offset more than there are units).
template <class F>
void forEachContactView(Particles& p, F&& f) {
  f(p.contacts, "contacts", 0); f(p.manifolds, "manifolds", 0); f(p.manifoldColor, "manifoldColor", 0);
  f(p.prevManifoldColor, "prevManifoldColor", 0); f(p.pairKeys, "pairKeys", 0);
  f(p.prevPairKeys, "prevPairKeys", 0); f(p.warmFound, "warmFound", 0); f(p.manifoldPersistent, "manifoldPersistent", 0);
  f(p.contactColor, "contactColor", 0); f(p.unitContacts, "unitContacts", 0); f(p.unitColor, "unitColor", 0);
  f(p.contactKeys, "contactKeys", 0); f(p.prevContactKeys, "prevContactKeys", 0);
  f(p.prevContactColor, "prevContactColor", 0); f(p.posCommitPerm, "posCommitPerm", 0);
  f(p.velPerm, "velPerm", 0); f(p.commitPerm, "commitPerm", 0); f(p.posPerm, "posPerm", 0);
  f(p.manifoldSleep, "manifoldSleep", 0); f(p.contactSleep, "contactSleep", 0); f(p.lambdaAcc, "lambdaAcc", 0);
  f(p.lambdaT, "lambdaT", 0); f(p.frictionImpulse, "frictionImpulse", 0); f(p.faceLoad, "faceLoad", 0);
  f(p.posLambdaContact, "posLambdaContact", 0);
  f(p.positionRows, "positionRows", 0); f(p.posImpulse, "posImpulse", 0);
  f(p.prevPosImpulse, "prevPosImpulse", 0); f(p.restBank, "restBank", 0); f(p.prevRestBank, "prevRestBank", 0);
  f(p.restRel, "restRel", 0); f(p.restVPeak, "restVPeak", 0); f(p.prevRestVPeak, "prevRestVPeak", 0);
  f(p.prevMatched, "prevMatched", 0); f(p.sideFlags, "sideFlags", 0); f(p.levelKey, "levelKey", 0);
  f(p.levelPerm, "levelPerm", 0); f(p.mlColorPacked, "mlColorPacked", 0); f(p.prevLambdaT, "prevLambdaT", 0);
  f(p.prevMoment, "prevMoment", 0); f(p.prevNormalSum, "prevNormalSum", 0);
  f(p.contactCounted, "contactCounted", 0); f(p.prevHeldKeys, "prevHeldKeys", 0); f(p.heldPerm, "heldPerm", 0);
  f(p.commitPos, "commitPos", 0);
  f(p.contactSlot, "contactSlot", 0); f(p.prevLambda, "prevLambda", 0); f(p.vn0, "vn0", 0); f(p.vt0, "vt0", 0);
  // With 100 contact rows this gets 101, so the end of the last unit can be read as the offset one
  // past it.
  f(p.unitStart, "unitStart", 1);
}

// Replaces every contact view with a default-filled one and copies nothing. The old storage lives
// on only while another handle, such as the one in the caller's original record, still refers to
// it.
void createContactViews(Particles& p, std::int64_t rows) {
  forEachContactView(p, [rows](auto& view, const char* label, int extra) {
    view = makeView<std::decay_t<decltype(view)>>(label, rows + extra);
  });
}

}  // namespace

void allocateParticles(Particles& p, int capacity, int pairCapacity, int contactCapacity, int shapeCount,
                       int shellCount, int planeCapacity) {
  // Widened to 64 bits before the multiples below: 5 * 500,000,000 would overflow an int.
  const std::int64_t cap = capacity;
  p.capacity = capacity;
  p.pairCapacity = pairCapacity;
  p.contactCapacity = contactCapacity;
  p.numPlanes = 0;

  forEachSlotView(p, [cap](auto& view, const char* label, int perSlot) {
    view = makeView<std::decay_t<decltype(view)>>(label, perSlot * cap);
  });
  // These five are not in the slot list, so ensureParticleCapacity leaves them at the size given
  // here even when the slots grow.
  p.mlInvMassG = makeView<Vf>("mlInvMassG", 4 * cap);
  p.mlVelG = makeView<V3>("mlVelG", 4 * cap);
  p.mlVelG0 = makeView<V3>("mlVelG0", 4 * cap);
  p.mlMassG = makeView<Vf>("mlMassG", 4 * cap);
  p.mlParent = makeView<Vi>("mlParent", 5 * cap);

  p.pairs = makeView<View<int* [2]>>("pairs", pairCapacity);
  createContactViews(p, contactCapacity);

  p.bucketCursor = makeView<Vi>("bucketCursor", 64);
  p.hertzE = makeView<Vf>("hertzE", 8);
  p.hertzNu = makeView<Vf>("hertzNu", 8);
  p.mlBucketPerm = makeView<Vi>("mlBucketPerm", 0);

  // Rank-0 views hold one value each, which Kokkos sets to zero on construction.
  p.pairCount = View<int>("pairCount");
  p.contactCount = View<int>("contactCount");
  p.manifoldCount = View<int>("manifoldCount");
  p.topGhost = View<int>("topGhost");
  p.hertzWallCandCount = View<int>("hertzWallCandCount");
  p.maxOverlap = View<float>("maxOverlap");
  p.posResidual = View<float>("posResidual");
  p.maxApproach = View<float>("maxApproach");
  p.maxApproachQS = View<float>("maxApproachQS");
  p.maxConsensus = View<float>("maxConsensus");
  p.hertzDispMax = View<float>("hertzDispMax");

  // At least one row even for a count of zero, so the view has storage behind it. The single-row
  // views below serve the same way until real tables replace them.
  p.shapes = makeView<View<ShapeDesc*>>("shapes", std::max(shapeCount, 1));
  p.shell = makeView<ShellView>("shell", std::max(shellCount, 1));
  p.planes = makeView<View<PlaneP*>>("planes", std::max(planeCapacity, 1));
  p.sdfGrid = makeView<GridView>("sdfGrid", 1);
  p.walls = makeView<View<WallSdf*>>("walls", 1);
  p.wallGrid = makeView<GridView>("wallGrid", 1);
  p.wallNodes = makeView<View<NodeF*>>("wallNodes", 1);
  p.shapeNodes = makeView<View<NodeF*>>("shapeNodes", 1);

  p.prevManifoldCount = 0;
  // Has to follow the makeView calls above, which left these eight-entry tables at zero.
  deepCopyOn(p.hertzE, 1.0e9f);
  deepCopyOn(p.hertzNu, 0.25f);
  p.numWalls = 0;
}

void ensureParticleCapacity(Particles& p, int n) {
  if (p.capacity >= n) return;
  // Grow a copy of the record first; the state changes only once every view exists.
  Particles grown = p;
  // Each view is replaced inside the copy only. For n = 1000 a two-row view asks for 2000 rows,
  // but one that already has 3000 stays at 3000, so the copy below never runs past the new
  // storage.
  forEachSlotView(grown, [n](auto& view, const char* label, int perSlot) {
    using V = std::decay_t<decltype(view)>;
    // A view some engine grew past its multiple (the wall candidates) keeps its rows.
    const std::int64_t rows =
        std::max<std::int64_t>(static_cast<std::int64_t>(perSlot) * n, static_cast<std::int64_t>(view.extent(0)));
    // Rows beyond the old ones keep the element default, so new slots start out as they would
    // after a first allocation.
    V larger = makeView<V>(label, rows);
    // Rows are contiguous, so the kept rows are one leading block.
    if (view.span() > 0)
      deepCopyOn(ExecSpace(), Kokkos::View<typename V::value_type*, MemSpace, Kokkos::MemoryUnmanaged>(
                                        larger.data(), view.span()),
                        Kokkos::View<const typename V::value_type*, MemSpace, Kokkos::MemoryUnmanaged>(
                            view.data(), view.span()));
    view = larger;
  });
  // Copies issued on an execution space instance may still be running. They must end before the
  // assignment below can drop the last handle to the old storage they read from.
  Kokkos::fence();
  grown.capacity = n;
  p = std::move(grown);
}

// Example: a largest shell of 40 points with shellDetection 1 gives 80 rows per body, so 1000
// bodies need 80,000 rows. A shell of 12 points is raised to 16 first. The product is formed in 64
// bits, so the caller can still compare it with the int limit.
std::int64_t contactCapacityNeed(const Particles& p, std::int64_t bodyCount, std::int64_t minCapacity) {
  // Walls add no rows of their own: a body touches one wall with part of its
  // shell at most, the share every body reserves covers that, and the narrow
  // phase grows the buffers when the wall contacts that exist need more.
  std::int64_t perBody = std::max(p.maxShellPoints, 16);
  if (p.shellDetection == 1) perBody *= 2;
  return std::max(bodyCount * perBody, minCapacity);
}

// Takes the larger of the two counts, so the result never falls below the owned particles even if
// numTotal is smaller.
std::int64_t contactBodies(const Particles& p) { return std::max(p.numParticles, p.numTotal); }

void ensureContactCapacity(Particles& p, std::int64_t bodyCount, std::int64_t minCapacity) {
  const std::int64_t need = contactCapacityNeed(p, bodyCount, minCapacity);
  // Returning here keeps the contact rows and previous keys intact, so warm data is lost only when
  // the buffers really grow.
  if (need <= p.contactCapacity) return;
  // Checked before anything is allocated, because contactCapacity is an int. At 40 rows per body,
  // 100,000,000 bodies would need 4,000,000,000 rows, above the limit of 2,147,483,647.
  if (need > INT_MAX)
    throw std::runtime_error("ensureContactCapacity: " + std::to_string(need) +
                             " contact rows exceed the 32-bit contact capacity");
  // Allocate into a copy first so that a failed allocation leaves the counts
  // describing the views the state still has.
  Particles grown = p;
  createContactViews(grown, need);
  grown.contactCapacity = static_cast<int>(need);
  // The new views hold default rows instead of last step's keys and manifolds, so both counts drop
  // to zero and no lookup bounded by them takes a default row for a real entry.
  grown.prevContactKeyCount = 0;
  grown.prevManifoldCount = 0;
  p = std::move(grown);
}

}  // namespace gralon::dem
