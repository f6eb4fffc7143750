// The simulation state record: the views a new simulation allocates, the
// defaults of its counts and settings, particle and contact growth, the reset
// of the state, copies that share buffers, and the live-object registries.
#include "core/LiveObjects.hpp"
#include "core/python/ViewCapsule.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using namespace gralon::dem;
using gralon::core::python::destroyViewCapsule;
using gralon::core::python::liveObjects;
using gralon::core::python::ViewCapsule;

namespace {

// What the tests need to know about one view, whatever its rank and element type.
struct ViewFacts {
  std::string label;
  std::int64_t rows = 0;       // extent(0); 1 for a zero-dimensional view
  bool numericZero = true;     // every element is 0 (record element types are checked field by field)
  const void* data = nullptr;
  // Read through a const reference, so taking the facts adds no owner. The number is the count of
  // handles that existed at the moment of the call.
  int useCount = 0;
};

// Reads the elements straight through data(), so the view must live in memory the host can reach.
// The result is a snapshot that holds no handle: it neither keeps the buffer alive nor follows a
// later reallocation, and the tables below have to be built again after each change.
template <class V>
ViewFacts factsOf(const V& v) {
  ViewFacts f;
  f.label = v.label();
  // A zero-dimensional view reports one row even when it was not allocated. Its absence can
  // therefore be seen in the data pointer but not in the row count.
  f.rows = V::rank() == 0 ? 1 : static_cast<std::int64_t>(v.extent(0));
  f.data = v.data();
  f.useCount = v.use_count();
  using T = typename V::non_const_value_type;
  // For record element types this branch is dropped at compile time and numericZero stays true. A
  // true value says nothing about contacts, manifolds, shapes, planes, walls or nodes, and the
  // tests compare those field by field.
  if constexpr (std::is_arithmetic_v<T>) {
    // The scan covers span(), the whole stretch of memory behind the view, and not just the
    // indexed elements. A view without a buffer is skipped and counts as zero.
    if (v.data() != nullptr)
      for (std::size_t i = 0; i < v.span(); ++i)
        if (v.data()[i] != T(0)) {
          f.numericZero = false;
          break;
        }
  }
  return f;
}

// A view member with its expected row count: factor x unit + extra, where the
// unit is the capacity or the contact capacity depending on the table.
struct SizedView {
  std::string member;
  ViewFacts view;
  // With a capacity of 3, factor 4 and extra 0 give 12 rows. With a contact capacity of 64, factor
  // 1 and extra 1 give 65.
  std::int64_t factor;
  std::int64_t extra;
};

// Expands against a local named p, so it works just in functions whose record parameter has that
// name. The stringized member also serves as the expected label, so renaming a member without its
// allocation label makes expectSized fail.
#define STATE_VIEW(member, factor, extra) SizedView{#member, factsOf(p.member), factor, extra}

// The particle-slot views particle growth resizes, with their row multiple of the capacity.
std::vector<SizedView> slotViews(const Particles& p) {
  // A slot view added to Particles has to be added here by hand, and the count of 45 in the
  // allocation test has to follow. The last three entries have several rows per particle: at
  // capacity 3 they hold 6, 12 and 12 rows.
  return {
      STATE_VIEW(pos, 1, 0),           STATE_VIEW(invMass, 1, 0),         STATE_VIEW(quat, 1, 0),
      STATE_VIEW(vel, 1, 0),           STATE_VIEW(angVel, 1, 0),          STATE_VIEW(invInertia, 1, 0),
      STATE_VIEW(scale, 1, 0),         STATE_VIEW(targetScale, 1, 0),     STATE_VIEW(shapeId, 1, 0),
      STATE_VIEW(posPred, 1, 0),       STATE_VIEW(quatPred, 1, 0),        STATE_VIEW(velPred, 1, 0),
      STATE_VIEW(angVelPred, 1, 0),    STATE_VIEW(deltaPos, 1, 0),        STATE_VIEW(deltaQuat, 1, 0),
      STATE_VIEW(deltaVel, 1, 0),      STATE_VIEW(deltaAngVel, 1, 0),     STATE_VIEW(constraintCounts, 1, 0),
      STATE_VIEW(realIndices, 1, 0),   STATE_VIEW(gid, 1, 0),             STATE_VIEW(planeFriction, 1, 0),
      STATE_VIEW(rad, 1, 0),           STATE_VIEW(extForce, 1, 0),        STATE_VIEW(extTorque, 1, 0),
      STATE_VIEW(bodyWinner, 1, 0),    STATE_VIEW(bodyColorMask, 1, 0),   STATE_VIEW(asleep, 1, 0),
      STATE_VIEW(sleepCounter, 1, 0),  STATE_VIEW(sleepMovingWall, 1, 0), STATE_VIEW(sleepCurCount, 1, 0),
      STATE_VIEW(sleepPrevCount, 1, 0), STATE_VIEW(invMassEff, 1, 0),     STATE_VIEW(invInertiaEff, 1, 0),
      STATE_VIEW(impRefPos, 1, 0),
      STATE_VIEW(groundedLevel, 1, 0), STATE_VIEW(materialId, 1, 0),      STATE_VIEW(bodyOrphan, 1, 0),
      STATE_VIEW(bodyOrphanVPeak, 1, 0), STATE_VIEW(heightLevel, 1, 0),   STATE_VIEW(mlGrp, 1, 0),
      STATE_VIEW(mlMate, 1, 0),        STATE_VIEW(hertzRefPos, 1, 0),
      STATE_VIEW(hertzWallCand, 2, 0), STATE_VIEW(hertzXiWall, 4, 0),     STATE_VIEW(hertzSnWall, 4, 0),
  };
}

// Multilevel aggregate views: sized from the capacity at allocation, never grown.
std::vector<SizedView> aggregateViews(const Particles& p) {
  // These stay at their first size when the particle capacity grows, so their row count follows
  // the capacity the simulation was built with. A capacity of 3 gives 12 rows for the first four
  // and 15 for mlParent, even after growth to 20000 slots.
  return {STATE_VIEW(mlInvMassG, 4, 0), STATE_VIEW(mlVelG, 4, 0), STATE_VIEW(mlVelG0, 4, 0),
          STATE_VIEW(mlMassG, 4, 0), STATE_VIEW(mlParent, 5, 0)};
}

// Every per-contact and per-manifold view, in rows of the contact capacity.
std::vector<SizedView> contactViews(const Particles& p) {
  // The unit here is the contact capacity, 16 rows per particle slot in a new simulation.
  // unitStart is the one entry with an extra row: its last valid index equals the contact
  // capacity, and it has one row even when the capacity is 0.
  return {
      STATE_VIEW(contacts, 1, 0),         STATE_VIEW(manifolds, 1, 0),        STATE_VIEW(manifoldColor, 1, 0),
      STATE_VIEW(prevManifoldColor, 1, 0), STATE_VIEW(pairKeys, 1, 0),        STATE_VIEW(prevPairKeys, 1, 0),
      STATE_VIEW(manifoldPersistent, 1, 0), STATE_VIEW(contactColor, 1, 0),   STATE_VIEW(unitContacts, 1, 0),
      STATE_VIEW(unitColor, 1, 0),        STATE_VIEW(contactKeys, 1, 0),      STATE_VIEW(prevContactKeys, 1, 0),
      STATE_VIEW(prevContactColor, 1, 0), STATE_VIEW(posCommitPerm, 1, 0),    STATE_VIEW(velPerm, 1, 0),
      STATE_VIEW(commitPerm, 1, 0),       STATE_VIEW(posPerm, 1, 0),          STATE_VIEW(manifoldSleep, 1, 0),
      STATE_VIEW(contactSleep, 1, 0),     STATE_VIEW(lambdaAcc, 1, 0),        STATE_VIEW(lambdaT, 1, 0),
      STATE_VIEW(posLambdaContact, 1, 0), STATE_VIEW(posImpulse, 1, 0),       STATE_VIEW(prevPosImpulse, 1, 0),
      STATE_VIEW(restBank, 1, 0),         STATE_VIEW(prevRestBank, 1, 0),     STATE_VIEW(restRel, 1, 0),
      STATE_VIEW(restVPeak, 1, 0),        STATE_VIEW(prevRestVPeak, 1, 0),    STATE_VIEW(prevMatched, 1, 0),
      STATE_VIEW(sideFlags, 1, 0),        STATE_VIEW(levelKey, 1, 0),         STATE_VIEW(levelPerm, 1, 0),
      STATE_VIEW(mlColorPacked, 1, 0),    STATE_VIEW(prevLambdaT, 1, 0),      STATE_VIEW(contactSlot, 1, 0),
      STATE_VIEW(prevLambda, 1, 0),       STATE_VIEW(vn0, 1, 0),              STATE_VIEW(vt0, 1, 0),
      STATE_VIEW(prevMoment, 1, 0),       STATE_VIEW(frictionImpulse, 1, 0),  STATE_VIEW(unitStart, 1, 1),
  };
}

// Views whose size does not depend on the capacity (zero-dimensional counters count as one row).
std::vector<SizedView> fixedViews(const Particles& p) {
  // The factor is 0 throughout, so the extra alone gives the row count and callers may pass any
  // unit. mlBucketPerm is expected to carry its label but no rows. The one-row tables exist
  // although a new simulation counts no planes, walls or shell points.
  return {
      STATE_VIEW(bucketCursor, 0, 64),  STATE_VIEW(hertzE, 0, 8),       STATE_VIEW(hertzNu, 0, 8),
      STATE_VIEW(mlBucketPerm, 0, 0),   STATE_VIEW(shapes, 0, 1),       STATE_VIEW(shell, 0, 1),
      STATE_VIEW(planes, 0, 8),         STATE_VIEW(sdfGrid, 0, 1),      STATE_VIEW(walls, 0, 1),
      STATE_VIEW(wallGrid, 0, 1),       STATE_VIEW(wallNodes, 0, 1),    STATE_VIEW(shapeNodes, 0, 1),
      STATE_VIEW(pairCount, 0, 1),      STATE_VIEW(contactCount, 0, 1), STATE_VIEW(manifoldCount, 0, 1),
      STATE_VIEW(topGhost, 0, 1),       STATE_VIEW(hertzWallCandCount, 0, 1),
      STATE_VIEW(maxOverlap, 0, 1),     STATE_VIEW(posResidual, 0, 1),  STATE_VIEW(maxApproach, 0, 1),
      STATE_VIEW(maxApproachQS, 0, 1),  STATE_VIEW(maxConsensus, 0, 1), STATE_VIEW(hertzDispMax, 0, 1),
  };
}

// Views their users create on first need; a new state holds none of them.
std::vector<SizedView> lazyViews(const Particles& p) {
  // Factor and extra are unused here, because expectEmpty compares rows and data with zero and
  // null.
  return {
      STATE_VIEW(hertzSnPair, 0, 0),   STATE_VIEW(hertzXi, 0, 0),        STATE_VIEW(hertzKeys, 0, 0),
      STATE_VIEW(hertzPrevKeys, 0, 0), STATE_VIEW(hertzPrevXi, 0, 0),    STATE_VIEW(mlOriginG, 0, 0),
      STATE_VIEW(mlComOffG, 0, 0),     STATE_VIEW(mlAngG, 0, 0),         STATE_VIEW(mlAngG0, 0, 0),
      STATE_VIEW(mlInvIG, 0, 0),       STATE_VIEW(mlAccD, 0, 0),         STATE_VIEW(pairMaterials, 0, 0),
      STATE_VIEW(invMassSolve, 0, 0),  STATE_VIEW(invInertiaSolve, 0, 0), STATE_VIEW(splitSlot, 0, 0),
      STATE_VIEW(vertexDegree, 0, 0),  STATE_VIEW(imageShift, 0, 0),     STATE_VIEW(iter_count, 0, 0),
  };
}

#undef STATE_VIEW

// Every view is labelled with its member name and has factor x unit + extra rows.
void expectSized(const std::vector<SizedView>& views, std::int64_t unit, bool zero) {
  // The facts were gathered when the table was built, so a caller must pass a table made after the
  // operation it wants to check.
  for (const SizedView& v : views) {
    SCOPED_TRACE(v.member);
    EXPECT_EQ(v.view.label, v.member);
    EXPECT_EQ(v.view.rows, v.factor * unit + v.extra);
    // A view with no rows may have a null pointer, which happens for nearly all tables at capacity
    // 0, so the pointer is compared just for views with rows.
    if (v.view.rows > 0) {
      EXPECT_NE(v.view.data, nullptr);
    }
    // Callers pass false where non-zero contents are expected: after a test has written to the
    // views, or for the fixed views with their material defaults.
    if (zero) {
      EXPECT_TRUE(v.view.numericZero);
    }
  }
}

// Suits views of rank one and higher. A zero-dimensional counter reports one row even without a
// buffer, so fixedViews cannot be passed here and tests look at the data pointers of such members
// instead.
void expectEmpty(const std::vector<SizedView>& views) {
  for (const SizedView& v : views) {
    SCOPED_TRACE(v.member);
    EXPECT_EQ(v.view.rows, 0);
    EXPECT_EQ(v.view.data, nullptr);
  }
}

// Bare addresses without ownership. Two lists taken before and after a call show whether a view
// was replaced, provided the table order is the same. A freed buffer's address may be handed out
// again, so an inequality is conclusive just while the old buffer is still held.
std::vector<const void*> dataPointers(const std::vector<SizedView>& views) {
  std::vector<const void*> out;
  for (const SizedView& v : views) out.push_back(v.view.data);
  return out;
}

// Compares addresses without following them, so it may be asked about a simulation that has
// already been destroyed.
std::int64_t occurrences(const Simulation* simulation) {
  const auto& live = liveSimulations();
  return std::count(live.begin(), live.end(), simulation);
}

// Leaves megabytes of freed, non-zero heap memory behind, so that the next
// allocations reuse dirty pages and any row the allocator fails to clear shows.
void dirtyFreedHeap() {
  // One round fills 4 x (4 MiB + 1 MiB + 256 KiB) = 21 MiB with 0xAB and frees it when blocks
  // leaves its scope. With glibc, freeing a large mapped block raises the size from which memory
  // is mapped separately, so the second round can come from the heap and leave its pages there for
  // reuse.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<unsigned char>> blocks;
    for (std::size_t size : {std::size_t{4} << 20, std::size_t{1} << 20, std::size_t{256} << 10})
      for (int k = 0; k < 4; ++k) blocks.emplace_back(size, static_cast<unsigned char>(0xAB));
  }
}

// Restitution and friction default to -1, so a buffer of zero bytes would fail here. The allocator
// has to give each record its element defaults and cannot just clear the memory.
void expectDefaultContact(const ContactC& c) {
  EXPECT_EQ(c.bodyA, 0);
  EXPECT_EQ(c.bodyB, 0);
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(c.normal[d], 0.f);
    EXPECT_EQ(c.armA[d], 0.f);
    EXPECT_EQ(c.armB[d], 0.f);
    EXPECT_EQ(c.wallVelocity[d], 0.f);
  }
  EXPECT_EQ(c.reverseProbe, 0.f);
  EXPECT_EQ(c.gap, 0.f);
  EXPECT_EQ(c.normalImpulse, 0.f);
  EXPECT_EQ(c.restitution, -1.f);
  EXPECT_EQ(c.friction, -1.f);
}

// Unlike a contact, a default manifold is zero in each field compared here, so cleared memory
// passes as well.
void expectDefaultManifold(const ManifoldC& m) {
  EXPECT_EQ(m.bodyA, 0);
  EXPECT_EQ(m.bodyB, 0);
  EXPECT_EQ(m.count, 0);
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(m.normalSum[d], 0.f);
    EXPECT_EQ(m.armASum[d], 0.f);
    EXPECT_EQ(m.wallVelSum[d], 0.f);
  }
  EXPECT_EQ(m.restitutionSum, 0.f);
  EXPECT_EQ(m.frictionSum, 0.f);
}

// Several defaults are non-zero: the type, both indices at -1, the first parameter and the scale.
// The rotation is the identity quaternion with the scalar part last, (0, 0, 0, 1).
void expectDefaultNode(const NodeF& n) {
  EXPECT_EQ(n.type, 1);
  EXPECT_EQ(n.a, -1);
  EXPECT_EQ(n.b, -1);
  EXPECT_EQ(n.params[0], 1.f);
  for (int k = 1; k < 8; ++k) EXPECT_EQ(n.params[k], 0.f);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(n.translation[d], 0.f);
  EXPECT_EQ(n.quat[0], 0.f);
  EXPECT_EQ(n.quat[1], 0.f);
  EXPECT_EQ(n.quat[2], 0.f);
  EXPECT_EQ(n.quat[3], 1.f);
  EXPECT_EQ(n.scale, 1.f);
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation of a new simulation

class StateAllocation : public ::testing::TestWithParam<int> {};

// Runs once per capacity in the instantiation below. Capacity 0 covers the case where the tables
// have no rows but the fixed views and the extra row of unitStart must still exist.
TEST_P(StateAllocation, EveryViewHasItsLabelRowsAndZeroContents) {
  const int cap = GetParam();
  // Has to run before the constructor. Fresh pages from the operating system are zero anyway and
  // would hide a row that the allocator forgot to clear.
  dirtyFreedHeap();
  Simulation sim(cap);
  const Particles& p = sim.particles;

  // Pins the length of the tables, so an entry lost while editing them does not quietly reduce
  // what the tests cover.
  EXPECT_EQ(slotViews(p).size(), 45u);
  EXPECT_EQ(contactViews(p).size(), 42u);
  expectSized(slotViews(p), cap, true);
  expectSized(aggregateViews(p), cap, true);
  expectSized(contactViews(p), 16 * std::int64_t{cap}, true);
  // The pair list belongs to neither growth path, so it is in no table and is checked by itself.
  // It has 64 rows per slot, 192000 at capacity 3000.
  expectSized({SizedView{"pairs", factsOf(p.pairs), 64, 0}}, cap, true);
  // The zero check is off because of hertzE and hertzNu. The loop below repeats it for the
  // remaining fixed views.
  expectSized(fixedViews(p), 0, false);
  expectEmpty(lazyViews(p));

  // Zero contents of the fixed-size numeric views (hertzE/hertzNu hold material defaults).
  for (const SizedView& v : fixedViews(p)) {
    if (v.member == "hertzE" || v.member == "hertzNu") continue;
    SCOPED_TRACE(v.member);
    EXPECT_TRUE(v.view.numericZero);
  }
  for (int m = 0; m < 8; ++m) {
    EXPECT_EQ(p.hertzE(m), 1.0e9f);
    EXPECT_EQ(p.hertzNu(m), 0.25f);
  }
  // The zero check does not look inside record types, so contacts and manifolds are scanned here.
  // Mismatches are counted and tested once, which keeps a failure at capacity 3000 to one message
  // instead of up to 48000.
  int nonDefaultRecords = 0;
  for (std::size_t i = 0; i < p.contacts.extent(0); ++i) {
    const ContactC& c = p.contacts(i);
    const ManifoldC& m = p.manifolds(i);
    if (c.restitution != -1.f || c.friction != -1.f || c.gap != 0.f || c.bodyB != 0 || m.count != 0 ||
        m.frictionSum != 0.f)
      ++nonDefaultRecords;
  }
  EXPECT_EQ(nonDefaultRecords, 0);
}

// 3000 slots put the larger views well beyond a few pages.
INSTANTIATE_TEST_SUITE_P(Capacities, StateAllocation, ::testing::Values(0, 1, 7, 3000));

TEST(StateAllocationRecords, RecordViewsHoldTheirElementDefaults) {
  Simulation sim(3);
  const Particles& p = sim.particles;

  // 3 slots x 16 rows. The assertion is fatal because the loop below uses this extent to index the
  // manifolds too.
  ASSERT_EQ(p.contacts.extent(0), 48u);
  for (std::size_t i = 0; i < p.contacts.extent(0); ++i) {
    SCOPED_TRACE(i);
    expectDefaultContact(p.contacts(i));
    expectDefaultManifold(p.manifolds(i));
  }

  // The default unit sphere is the one registered shape.
  ASSERT_EQ(sim.hostShapes.size(), 1u);
  // A type of ShapeSphere with a first dimension of 1 describes the unit sphere. It uses neither
  // shell points nor nodes, so its counts are 0 and its root is -1.
  EXPECT_EQ(p.shapes(0).type, ShapeSphere);
  EXPECT_EQ(p.shapes(0).dims[0], 1.f);
  EXPECT_EQ(p.shapes(0).dims[1], 0.f);
  EXPECT_EQ(p.shapes(0).dims[2], 0.f);
  EXPECT_EQ(p.shapes(0).root, -1);
  EXPECT_EQ(p.shapes(0).shellCount, 0);
  EXPECT_EQ(p.shapes(0).nodeCount, 0);

  for (int d = 0; d < 3; ++d) EXPECT_EQ(p.shell(0, d), 0.f);

  // fixedViews expects 8 plane rows, so kMaxPlanes may not exceed that without changing the table
  // as well.
  for (int k = 0; k < kMaxPlanes; ++k)
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(p.planes(k).point[d], 0.f);
      EXPECT_EQ(p.planes(k).normal[d], 0.f);
    }

  // This row exists while numWalls is 0, so it is a placeholder and not a registered wall. Its
  // root, sign and material are non-zero by default, which cleared memory alone would not provide.
  const WallSdf& w = p.walls(0);
  EXPECT_EQ(w.root, -1);
  EXPECT_EQ(w.sign, 1.f);
  EXPECT_EQ(w.materialId, -1);
  EXPECT_EQ(w.nodes, 0);
  EXPECT_EQ(w.nodeCount, 0);
  EXPECT_EQ(w.grid.nx, 0);
  EXPECT_EQ(w.restitution, 0.f);
  EXPECT_EQ(w.friction, 0.f);
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(w.linVel[d], 0.f);
    EXPECT_EQ(w.angVel[d], 0.f);
    EXPECT_EQ(w.center[d], 0.f);
  }

  {
    // The braces end the trace with the block, so a failure in the shape nodes is not also
    // reported under this name.
    SCOPED_TRACE("wallNodes");
    expectDefaultNode(p.wallNodes(0));
  }
  {
    SCOPED_TRACE("shapeNodes");
    expectDefaultNode(p.shapeNodes(0));
  }
}

// A record built without a Simulation allocates nothing. fixedViews is left out of the loop
// because its zero-dimensional counters would report one row, so a few of its members are tested
// through their data pointers.
TEST(StateAllocationRecords, DefaultRecordHoldsNoViews) {
  const Particles p;
  EXPECT_EQ(p.capacity, 0);
  EXPECT_EQ(p.contactCapacity, 0);
  EXPECT_EQ(p.pairCapacity, 0);
  for (const auto& table : {slotViews(p), aggregateViews(p), contactViews(p), lazyViews(p)}) expectEmpty(table);
  // The empty label tells a view that was not created from one created with zero rows, which would
  // still carry its member name. The release test relies on the same distinction.
  EXPECT_EQ(p.pos.label(), "");
  EXPECT_EQ(p.pairs.data(), nullptr);
  EXPECT_EQ(p.shapes.data(), nullptr);
  EXPECT_EQ(p.hertzE.data(), nullptr);
  EXPECT_EQ(p.pairCount.data(), nullptr);
}

// ---------------------------------------------------------------------------
// Counts and settings of a new simulation

TEST(StateDefaults, CountsSettingsAndHostRegistry) {
  Simulation sim(5);
  const Particles& p = sim.particles;

  EXPECT_EQ(p.capacity, 5);
  // 5 slots x 64 pair rows = 320, and 5 x 16 contact rows = 80 on the next line. The allocation
  // sets capacity but no particles, so the counts after it are 0.
  EXPECT_EQ(p.pairCapacity, 320);
  EXPECT_EQ(p.contactCapacity, 80);
  EXPECT_EQ(p.numParticles, 0);
  EXPECT_EQ(p.numTotal, 0);
  EXPECT_EQ(p.numPlanes, 0);
  EXPECT_EQ(p.numWalls, 0);
  EXPECT_EQ(p.maxShellPoints, 0);
  EXPECT_EQ(p.prevManifoldCount, 0);
  EXPECT_EQ(p.prevContactKeyCount, 0);
  EXPECT_EQ(p.numPositionUnits, 0);
  EXPECT_EQ(p.hertzNumWallCand, 0);
  EXPECT_EQ(p.hertzPrevPairCount, 0);

  // Settings whose defaults carry meaning (inactive growth, no Verlet list, pending Hertz rebuild).
  EXPECT_EQ(p.dt, 0.001f);
  EXPECT_EQ(p.growthFactor, -1.0f);
  EXPECT_EQ(p.growthRate, 0.f);
  EXPECT_EQ(p.verletState, -1);
  EXPECT_EQ(p.verletSkinFrac, 0.f);
  EXPECT_EQ(p.hertzPairCount, -1);
  EXPECT_EQ(p.hertzShellRadiusFactor, 0.5f);
  EXPECT_EQ(p.posIterations, 10);
  EXPECT_EQ(p.velIterations, 0);
  EXPECT_EQ(p.stabilizationMode, 1);
  EXPECT_EQ(p.restitutionModel, 0);
  EXPECT_EQ(p.shellDetection, 0);
  EXPECT_TRUE(p.velocitySolver);
  EXPECT_TRUE(p.sleeping);
  EXPECT_EQ(p.sleepThresholdScale, 2.0f);
  EXPECT_EQ(p.sleepWakeScale, 40.0f);
  EXPECT_EQ(p.sleepConsecutive, 64);
  EXPECT_FALSE(p.wakeOnLostContact);
  EXPECT_EQ(p.immovableFrac, 0.f);
  EXPECT_FALSE(p.externalForceFlag);
  EXPECT_FALSE(p.externalTorqueFlag);
  EXPECT_TRUE(p.cudaGraphs);
  EXPECT_EQ(p.fusedSweeps, -1);
  EXPECT_TRUE(p.incrementalColoring);
  EXPECT_EQ(p.positionOverRelaxation, 1.5f);
  EXPECT_EQ(p.globalScale, 1.0f);
  EXPECT_EQ(p.baseRadius, 1.0f);
  EXPECT_EQ(p.thermostatTau, 0.f);
  EXPECT_EQ(p.thermostatKB, 1.0f);
  EXPECT_EQ(p.friction, 0.f);
  EXPECT_EQ(p.restitutionNormal, 0.f);
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(p.gravity[d], 0.f);
    EXPECT_EQ(p.domain.lo[d], 0.f);
    EXPECT_EQ(p.domain.hi[d], 0.f);
    EXPECT_FALSE(p.domain.periodic[d]);
  }
  EXPECT_FALSE(p.velocityCopiesLastSubstep);
  EXPECT_EQ(p.splitStats.vel_hub_copies, 0);
  EXPECT_EQ(p.splitStats.orphan_clamps, 0);
  EXPECT_EQ(p.velocityCopies.numHubs, 0);
  EXPECT_EQ(p.positionCopies.slotA.data(), nullptr);
  EXPECT_FALSE(p.debugIterationCounters);

  // Host layers: the unit sphere is registered, nothing else.
  EXPECT_EQ(sim.boundingRadius, 1.0f);
  EXPECT_EQ(sim.maxShellCount, 0);
  // A solid unit sphere of unit mass has the moment of inertia 2/5 about each axis, and its
  // inverse is 2.5.
  for (int d = 0; d < 3; ++d) EXPECT_EQ(sim.unitInvInertia[d], 2.5f);
  EXPECT_EQ(sim.hostShapes.size(), 1u);
  EXPECT_EQ(sim.hostShapeRadii.size(), 1u);
  EXPECT_TRUE(sim.hostShell.empty());
  EXPECT_TRUE(sim.hostShapeNodes.empty());
  EXPECT_FALSE(sim.dtSet);
  EXPECT_TRUE(sim.hostWalls.empty());
  EXPECT_TRUE(sim.wallRootTransforms.empty());
  // The constructor enters the simulation into the registry exactly once.
  EXPECT_EQ(occurrences(&sim), 1);
}

// ---------------------------------------------------------------------------
// Construction refusals

TEST(StateConstruction, RefusesCapacitiesOutsideTheDerivedSizeRange) {
  // The largest accepted capacity keeps 64 pair rows per slot inside an int.
  EXPECT_EQ(kMaxCapacity, 33554431);
  // 64 x 33554431 = 2147483584 still fits below INT_MAX = 2147483647. One slot more gives 2^31 =
  // 2147483648, which does not. Both products are formed in 64 bits, since the second would
  // overflow an int.
  EXPECT_LE(64 * std::int64_t{kMaxCapacity}, std::int64_t{INT_MAX});
  EXPECT_GT(64 * (std::int64_t{kMaxCapacity} + 1), std::int64_t{INT_MAX});

  // A copy, not a reference: the comparison in the loop needs the registry as it was before the
  // first attempt.
  const std::vector<Simulation*> before = liveSimulations();
  // Two values below zero, the first value above the limit, and the largest int.
  for (int capacity : {-1, INT_MIN, 33554432, INT_MAX}) {
    SCOPED_TRACE(capacity);
    try {
      Simulation sim(capacity);
      // Records a failure without leaving the test, so the remaining capacities are still tried.
      ADD_FAILURE() << "capacity " << capacity << " was accepted";
    } catch (const std::invalid_argument& e) {
      // rfind with start position 0 can match at index 0 alone, so this tests for a prefix and
      // leaves the rest of the message free.
      EXPECT_EQ(std::string(e.what()).rfind("Simulation: ", 0), 0u) << e.what();
    }
    // The destructor does not run for an object whose constructor threw. An address entered before
    // the refusal would stay in the registry and dangle.
    EXPECT_EQ(liveSimulations(), before);
  }
}

// ---------------------------------------------------------------------------
// Particle growth

TEST(StateGrowth, ParticleGrowthKeepsRowsZeroesNewOnesAndLeavesOtherViews) {
  constexpr int c = 3;
  constexpr int n = 20000;  // the grown views span many pages
  Simulation sim(c);
  Particles& p = sim.particles;

  // Distinctive contents of the old rows.
  const auto posOf = [](int i, int d) { return static_cast<float>(10 * i + d + 1); };
  // This and the other generators yield no zero for the indices used: positions start at 1,
  // rotations at 0.5, the wall values at 100 and 200. A lost old row therefore cannot be mistaken
  // for a cleared new one.
  const auto quatOf = [](int i, int d) { return 0.5f + static_cast<float>(i) + 0.1f * static_cast<float>(d); };
  const auto massOf = [](int i) { return 1.f / static_cast<float>(i + 2); };
  const auto xiOf = [](int r, int d) { return 100.f + static_cast<float>(r) + 0.25f * static_cast<float>(d); };
  const auto snOf = [](int r) { return static_cast<float>(200 + r); };

  for (int i = 0; i < c; ++i) {
    for (int d = 0; d < 3; ++d) p.pos(i, d) = posOf(i, d);
    for (int d = 0; d < 4; ++d) p.quat(i, d) = quatOf(i, d);
    p.invMass(i) = massOf(i);
    p.shapeId(i) = i + 1;
    p.materialId(i) = static_cast<std::uint8_t>(7 - i);
  }
  for (int r = 0; r < 4 * c; ++r) {
    for (int d = 0; d < 3; ++d) p.hertzXiWall(r, d) = xiOf(r, d);
    p.hertzSnWall(r) = snOf(r);
  }
  for (int r = 0; r < 2 * c; ++r) p.hertzWallCand(r) = 8 * r + 3;
  // Marks an aggregate view, so the test can show that growth leaves its contents as well as its
  // address alone.
  p.mlParent(0) = 42;

  // A second handle on the old position buffer. It keeps that buffer alive through the growth, so
  // it can be read afterwards.
  const V3 heldPos = p.pos;
  const std::vector<const void*> slotBefore = dataPointers(slotViews(p));
  const std::vector<const void*> aggregateBefore = dataPointers(aggregateViews(p));
  const std::vector<const void*> contactBefore = dataPointers(contactViews(p));
  const void* pairsBefore = p.pairs.data();
  const void* shapesBefore = p.shapes.data();

  // Placed directly before the growth, so the larger buffers are likely to land on dirty memory
  // and the rows after the first 3 must really be cleared.
  dirtyFreedHeap();
  ensureParticleCapacity(p, n);

  // The three capacities are independent. Growing the particle slots from 3 to 20000 leaves 48
  // contact rows and 192 pair rows, so the contact tables no longer match 16 rows per slot until
  // they are grown separately.
  EXPECT_EQ(p.capacity, n);
  EXPECT_EQ(p.contactCapacity, 16 * c);
  EXPECT_EQ(p.pairCapacity, 64 * c);
  expectSized(slotViews(p), n, false);
  expectSized(aggregateViews(p), c, false);  // sized at allocation, not grown
  expectSized(contactViews(p), 16 * c, true);
  EXPECT_EQ(dataPointers(aggregateViews(p)), aggregateBefore);
  EXPECT_EQ(dataPointers(contactViews(p)), contactBefore);
  EXPECT_EQ(p.pairs.data(), pairsBefore);
  EXPECT_EQ(p.shapes.data(), shapesBefore);
  EXPECT_EQ(p.mlParent(0), 42);
  const std::vector<const void*> slotAfter = dataPointers(slotViews(p));
  // Each slot view must have moved to a new buffer. Rows are copied from the old buffer to the new
  // one, so the two addresses differ.
  for (std::size_t k = 0; k < slotAfter.size(); ++k) EXPECT_NE(slotAfter[k], slotBefore[k]) << k;

  // Views nobody wrote are still entirely zero, new rows included.
  for (const SizedView& v : slotViews(p)) {
    // The skipped names are the slot views written above. A view written in a later change of this
    // test has to be added here too.
    if (v.member == "pos" || v.member == "quat" || v.member == "invMass" || v.member == "shapeId" ||
        v.member == "materialId" || v.member == "hertzXiWall" || v.member == "hertzSnWall" ||
        v.member == "hertzWallCand")
      continue;
    SCOPED_TRACE(v.member);
    EXPECT_TRUE(v.view.numericZero);
  }

  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const bool old = i < c;
    for (int d = 0; d < 3; ++d) EXPECT_EQ(p.pos(i, d), old ? posOf(i, d) : 0.f);
    for (int d = 0; d < 4; ++d) EXPECT_EQ(p.quat(i, d), old ? quatOf(i, d) : 0.f);
    EXPECT_EQ(p.invMass(i), old ? massOf(i) : 0.f);
    EXPECT_EQ(p.shapeId(i), old ? i + 1 : 0);
    EXPECT_EQ(p.materialId(i), old ? 7 - i : 0);
  }
  // Wall-slot rows are particle x 4 + wall (x 2 for candidates): old rows keep their place.
  for (int r = 0; r < 4 * n; ++r) {
    SCOPED_TRACE(r);
    // Growth keeps the leading rows, and that is enough because the row number does not depend on
    // the capacity. Wall slot 1 of particle 2 is row 2 x 4 + 1 = 9 before and after.
    const bool old = r < 4 * c;
    for (int d = 0; d < 3; ++d) EXPECT_EQ(p.hertzXiWall(r, d), old ? xiOf(r, d) : 0.f);
    EXPECT_EQ(p.hertzSnWall(r), old ? snOf(r) : 0.f);
  }
  // Two rows per particle, so rows 0 to 5 are old and hold 3, 11, 19, 27, 35 and 43.
  for (int r = 0; r < 2 * n; ++r) EXPECT_EQ(p.hertzWallCand(r), r < 2 * c ? 8 * r + 3 : 0) << r;

  // A handle taken before the growth still reads the old buffer, which no longer gets writes.
  EXPECT_NE(heldPos.data(), p.pos.data());
  EXPECT_EQ(heldPos.extent(0), static_cast<std::size_t>(c));
  // The record has dropped its handle on the old buffer, which leaves this one as the single
  // owner. Code that keeps a view across a growth reads stale data, as the write below shows.
  EXPECT_EQ(heldPos.use_count(), 1);
  EXPECT_EQ(heldPos(2, 1), 22.f);
  p.pos(2, 1) = -1.f;
  EXPECT_EQ(heldPos(2, 1), 22.f);
}

TEST(StateGrowth, ParticleGrowthToNoMoreThanCapacityChangesNothing) {
  Simulation sim(6);
  Particles& p = sim.particles;
  p.pos(5, 2) = 3.f;
  const std::vector<const void*> before = dataPointers(slotViews(p));
  // The capacity does not shrink. An equal, smaller, zero or negative request returns without
  // reallocating, so handles taken earlier stay current.
  for (int n : {6, 5, 0, -4}) {
    SCOPED_TRACE(n);
    ensureParticleCapacity(p, n);
    EXPECT_EQ(p.capacity, 6);
    EXPECT_EQ(dataPointers(slotViews(p)), before);
    expectSized(slotViews(p), 6, false);
  }
  EXPECT_EQ(p.pos(5, 2), 3.f);
}

// ---------------------------------------------------------------------------
// Contact growth

TEST(StateContactGrowth, NeedCoversTheShellProbesOfEveryBodyAndNoWallProbes) {
  struct Case {
    int maxShellPoints, shellDetection, numWalls;
    std::int64_t bodyCount, minCapacity, need;
  };
  // Each expected need is the larger of minCapacity and bodies x max(16, shell points) x (2 if
  // two-way, else 1). For 100 shell points, two-way, 1000 bodies: 1000 x 100 x 2 = 200000. The
  // last case, 2^27 x 16 = 2^31, is returned unchanged although it exceeds an int; the refusal is
  // left to ensureContactCapacity.
  const Case cases[] = {
      {0, 0, 0, 10, 0, 160},           // at least 16 probes per body
      {0, 0, 0, 0, 0, 0},              // nothing to hold
      {0, 1, 0, 10, 0, 320},           // two-way doubles the body probes
      {0, 0, 3, 10, 0, 160},           // walls reserve nothing: the narrow phase grows for them
      {8, 0, 0, 10, 0, 160},           // small shells still count 16
      {20, 0, 1, 10, 0, 200},          // 20 body probes, none for the wall
      {100, 1, 2, 1000, 0, 200000},    // 1000 x 200, none for the two walls
      {0, 0, 0, 0, 77, 77},            // minimum alone
      {100, 0, 0, 10, 5000, 5000},     // minimum larger than the worst case
      {0, 0, 0, 10, 100, 160},         // worst case larger than the minimum
      {0, 0, 0, std::int64_t{1} << 27, 0, std::int64_t{1} << 31},  // 64-bit arithmetic
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "shells " << k.maxShellPoints << " two-way " << k.shellDetection
                                      << " walls " << k.numWalls << " bodies " << k.bodyCount << " min "
                                      << k.minCapacity);
    // No views are allocated, so the need must come from the counts and settings of the record
    // alone.
    Particles p;
    p.maxShellPoints = k.maxShellPoints;
    p.shellDetection = k.shellDetection;
    p.numWalls = k.numWalls;
    EXPECT_EQ(contactCapacityNeed(p, k.bodyCount, k.minCapacity), k.need);
  }
}

TEST(StateContactGrowth, NeedWithinCapacityChangesNothing) {
  Simulation sim(4);
  Particles& p = sim.particles;
  ASSERT_EQ(p.contactCapacity, 64);
  // Growth resets these two counts, so non-zero values here show that the early return leaves them
  // alone.
  p.prevManifoldCount = 5;
  p.prevContactKeyCount = 3;
  p.lambdaAcc(0) = 2.f;
  p.contacts(1).restitution = 0.3f;
  const std::vector<const void*> before = dataPointers(contactViews(p));

  // The needs are 4 x 16 = 64, 64, 2 x 16 = 32 and 0. The first two equal the capacity exactly and
  // must not cause a reallocation.
  for (auto [bodies, minimum] : {std::pair<std::int64_t, std::int64_t>{4, 0}, {0, 64}, {2, 10}, {0, 0}}) {
    SCOPED_TRACE(::testing::Message() << bodies << " bodies, minimum " << minimum);
    ensureContactCapacity(p, bodies, minimum);
    EXPECT_EQ(p.contactCapacity, 64);
    EXPECT_EQ(dataPointers(contactViews(p)), before);
    EXPECT_EQ(p.prevManifoldCount, 5);
    EXPECT_EQ(p.prevContactKeyCount, 3);
  }
  EXPECT_EQ(p.lambdaAcc(0), 2.f);
  EXPECT_EQ(p.contacts(1).restitution, 0.3f);
}

TEST(StateContactGrowth, GrowthRecreatesEveryContactViewAndForgetsCommittedKeys) {
  Simulation sim(4);
  Particles& p = sim.particles;
  p.prevManifoldCount = 5;
  p.prevContactKeyCount = 3;
  p.lambdaAcc(0) = 2.f;
  p.prevPairKeys(0) = 99;
  // The last row of unitStart, whose index equals the contact capacity of 64. It shows that the
  // extra row is writable.
  p.unitStart(64) = 7;
  p.contacts(1).restitution = 0.3f;
  p.manifolds(2).count = 4;
  p.pos(0, 0) = 1.5f;
  // Holding the old buffer prevents the allocator from handing out its address again, which makes
  // the pointer comparison further down conclusive.
  const V3 heldLambdaT = p.lambdaT;
  const std::vector<const void*> slotBefore = dataPointers(slotViews(p));
  const void* pairsBefore = p.pairs.data();

  // Shells of 40 points: 4 x 40 rows.
  p.maxShellPoints = 40;
  // The need is computed from maxShellPoints at the time of the call, so the setting has to change
  // first. 160 rows are more than the present 64, and the contact views are replaced.
  ensureContactCapacity(p, p.capacity, 0);

  EXPECT_EQ(p.contactCapacity, 160);
  // Contact growth does not copy rows, in contrast to particle growth: the values written above
  // are gone. Anything that must survive has to be saved before the call.
  expectSized(contactViews(p), 160, true);
  // One owner each means that no two members ended up sharing a buffer and no temporary handle was
  // left behind.
  for (const SizedView& v : contactViews(p)) EXPECT_EQ(v.view.useCount, 1) << v.member;
  for (int i = 0; i < 160; ++i) {
    SCOPED_TRACE(i);
    expectDefaultContact(p.contacts(i));
    expectDefaultManifold(p.manifolds(i));
  }
  // The counts describe entries in the previous-step keys, which were just replaced by cleared
  // views. Keeping 5 and 3 would make those zero rows count as committed entries.
  EXPECT_EQ(p.prevManifoldCount, 0);
  EXPECT_EQ(p.prevContactKeyCount, 0);

  // Particle-slot views and the pair list are not touched.
  EXPECT_EQ(p.capacity, 4);
  EXPECT_EQ(dataPointers(slotViews(p)), slotBefore);
  EXPECT_EQ(p.pairs.data(), pairsBefore);
  EXPECT_EQ(p.pos(0, 0), 1.5f);
  EXPECT_EQ(heldLambdaT.extent(0), 64u);
  EXPECT_NE(heldLambdaT.data(), p.lambdaT.data());

  // The minimum path of the narrow-phase retry (count + count / 2 + 64), large
  // enough to span many pages, onto reused memory.
  p.contacts(5).friction = 0.5f;
  dirtyFreedHeap();
  // With 0 bodies the minimum decides alone: 30000 + 15000 + 64 = 45064 rows.
  ensureContactCapacity(p, 0, 30000 + 15000 + 64);
  EXPECT_EQ(p.contactCapacity, 45064);
  expectSized(contactViews(p), 45064, true);
  int nonDefaultRecords = 0;
  for (std::size_t i = 0; i < p.contacts.extent(0); ++i) {
    const ContactC& c = p.contacts(i);
    if (c.restitution != -1.f || c.friction != -1.f || c.bodyA != 0 || c.gap != 0.f ||
        p.manifolds(i).count != 0 || p.manifolds(i).bodyA != 0)
      ++nonDefaultRecords;
  }
  EXPECT_EQ(nonDefaultRecords, 0);
}

TEST(StateContactGrowth, NeedBeyondThirtyTwoBitsIsRefusedAndChangesNothing) {
  Simulation sim(2);
  Particles& p = sim.particles;
  p.prevManifoldCount = 5;
  p.prevContactKeyCount = 3;
  const std::vector<const void*> before = dataPointers(contactViews(p));

  // Three ways past the limit: a minimum of 2^31, one more than INT_MAX; 2^27 bodies x 16 = 2^31
  // from the body count; and a minimum far beyond 32 bits.
  for (auto [bodies, minimum] : {std::pair<std::int64_t, std::int64_t>{0, std::int64_t{1} << 31},
                                 {std::int64_t{1} << 27, 0},
                                 {0, std::int64_t{1} << 40}}) {
    SCOPED_TRACE(::testing::Message() << bodies << " bodies, minimum " << minimum);
    // The refusal has to come before the first view is replaced or a count is reset. The checks
    // below require the state to be the same after each of the three attempts.
    EXPECT_THROW(ensureContactCapacity(p, bodies, minimum), std::runtime_error);
    EXPECT_EQ(p.contactCapacity, 32);
    EXPECT_EQ(dataPointers(contactViews(p)), before);
    expectSized(contactViews(p), 32, true);
    EXPECT_EQ(p.prevManifoldCount, 5);
    EXPECT_EQ(p.prevContactKeyCount, 3);
  }
}

// ---------------------------------------------------------------------------
// Reset of the state

TEST(StateReset, ReleaseDropsTheParticleStateAndKeepsHostData) {
  Simulation sim(4);
  Particles& p = sim.particles;
  p.pos(1, 2) = 6.5f;
  p.dt = 0.01f;
  p.gravity[1] = -9.81f;
  p.posIterations = 3;
  p.numParticles = 2;
  p.numTotal = 3;
  p.numWalls = 1;
  sim.dtSet = true;
  WallSdf wall;
  wall.materialId = 3;
  sim.hostWalls.push_back(wall);

  const V3 heldPos = p.pos;
  // The record and the local handle. After the release the count must fall to 1.
  ASSERT_EQ(heldPos.use_count(), 2);

  // The second round releases a state that is already empty, so releasing twice must be harmless
  // and give the same result.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    releaseParticleState(sim);
    const Particles& r = sim.particles;
    EXPECT_EQ(r.capacity, 0);
    EXPECT_EQ(r.contactCapacity, 0);
    EXPECT_EQ(r.pairCapacity, 0);
    EXPECT_EQ(r.numParticles, 0);
    EXPECT_EQ(r.numTotal, 0);
    // The count in the record falls to 0 while the wall stays in hostWalls, so the two differ
    // until the particle state is set up again.
    EXPECT_EQ(r.numWalls, 0);
    for (const auto& table : {slotViews(r), aggregateViews(r), contactViews(r), lazyViews(r)}) expectEmpty(table);
    EXPECT_EQ(r.pos.label(), "");
    EXPECT_EQ(r.shapes.data(), nullptr);
    EXPECT_EQ(r.hertzE.data(), nullptr);
    EXPECT_EQ(r.pairCount.data(), nullptr);
    // Settings go back to their defaults along with the buffers: dt from 0.01 to 0.001, gravity
    // from -9.81 to 0 and the iterations from 3 to 10.
    EXPECT_EQ(r.dt, 0.001f);
    EXPECT_EQ(r.gravity[1], 0.f);
    EXPECT_EQ(r.posIterations, 10);

    // Outside the particle state nothing changes.
    EXPECT_TRUE(sim.dtSet);
    ASSERT_EQ(sim.hostShapes.size(), 1u);
    EXPECT_EQ(sim.hostShapes[0].type, ShapeSphere);
    ASSERT_EQ(sim.hostWalls.size(), 1u);
    EXPECT_EQ(sim.hostWalls[0].materialId, 3);
    EXPECT_EQ(sim.boundingRadius, 1.0f);
    // A release does not take the simulation out of the registry; its destruction does.
    EXPECT_EQ(occurrences(&sim), 1);

    // A handle taken before the release is now the only owner of the buffer.
    EXPECT_EQ(heldPos.use_count(), 1);
    EXPECT_EQ(heldPos(1, 2), 6.5f);
  }
}

TEST(StateReset, ReleaseLiveSimulationsResetsOriginalsAndCopies) {
  Simulation a(3);
  Simulation b(a);
  a.particles.pos(0, 0) = 4.f;
  const V3 heldPos = a.particles.pos;
  // The original, the copy and the local handle share one buffer.
  ASSERT_EQ(heldPos.use_count(), 3);

  // Acts on all registered simulations in the process, so both drop their handles and the local
  // one is the last owner.
  releaseLiveSimulations();

  EXPECT_EQ(a.particles.capacity, 0);
  EXPECT_EQ(b.particles.capacity, 0);
  EXPECT_EQ(a.particles.pos.data(), nullptr);
  EXPECT_EQ(b.particles.pos.data(), nullptr);
  EXPECT_EQ(heldPos.use_count(), 1);
  EXPECT_EQ(heldPos(0, 0), 4.f);
  EXPECT_EQ(occurrences(&a), 1);
  EXPECT_EQ(occurrences(&b), 1);
}

// ---------------------------------------------------------------------------
// Copies of a simulation and the live-simulation registry

TEST(StateCopy, CopySharesEveryBufferAndOwnsItsCountsSettingsAndHostData) {
  // Held by pointer so that the source can be destroyed at the end of the test while a copy is
  // still in use.
  auto original = std::make_unique<Simulation>(4);
  Particles& a = original->particles;
  a.pos(1, 2) = 5.f;
  a.numParticles = 2;
  original->dtSet = true;
  original->hostWalls.push_back(WallSdf{});
  original->wallRootTransforms[0] = RootTransform{};

  {
    Simulation copy(*original);
    Particles& b = copy.particles;
    EXPECT_EQ(occurrences(&copy), 1);
    EXPECT_EQ(occurrences(original.get()), 1);
    // The registry keeps the order of construction: a copy is entered behind its source.
    EXPECT_LT(std::find(liveSimulations().begin(), liveSimulations().end(), original.get()),
              std::find(liveSimulations().begin(), liveSimulations().end(), &copy));

    // Every view is shared, not duplicated.
    using Tables = std::pair<std::vector<SizedView>, std::vector<SizedView>>;
    // The lazy views are left out because a new state has no buffer there to share.
    for (const Tables& tables : {Tables{slotViews(a), slotViews(b)}, Tables{aggregateViews(a), aggregateViews(b)},
                                 Tables{contactViews(a), contactViews(b)}, Tables{fixedViews(a), fixedViews(b)}}) {
      ASSERT_EQ(tables.first.size(), tables.second.size());
      for (std::size_t k = 0; k < tables.first.size(); ++k) {
        SCOPED_TRACE(tables.first[k].member);
        EXPECT_EQ(tables.first[k].view.data, tables.second[k].view.data);
        // The facts of both sides were read while both records held their handles, so a shared
        // buffer has at least two owners.
        EXPECT_GE(tables.second[k].view.useCount, 2);
      }
    }
    EXPECT_EQ(b.pos(1, 2), 5.f);
    // Copying a simulation does not separate its contents. A write on either side shows on the
    // other until one of them replaces the view.
    b.pos(0, 0) = 7.f;
    EXPECT_EQ(a.pos(0, 0), 7.f);
    b.contacts(0).friction = 0.4f;
    EXPECT_EQ(a.contacts(0).friction, 0.4f);

    // Counts, settings and host data are the copy's own.
    EXPECT_EQ(b.capacity, 4);
    EXPECT_EQ(b.numParticles, 2);
    EXPECT_TRUE(copy.dtSet);
    EXPECT_EQ(copy.hostWalls.size(), 1u);
    EXPECT_EQ(copy.wallRootTransforms.size(), 1u);
    EXPECT_EQ(copy.hostShapes.size(), 1u);
    // From here the copy's own values change, and the original must keep its settings, walls and
    // shapes. The copy is shallow for views and deep for the rest.
    b.numParticles = 4;
    b.dt = 0.5f;
    copy.dtSet = false;
    copy.hostWalls.push_back(WallSdf{});
    copy.hostShapes.clear();
    EXPECT_EQ(a.numParticles, 2);
    EXPECT_EQ(a.dt, 0.001f);
    EXPECT_TRUE(original->dtSet);
    EXPECT_EQ(original->hostWalls.size(), 1u);
    EXPECT_EQ(original->hostShapes.size(), 1u);
  }
  // The destroyed copy left the registry and released only its own handles.
  EXPECT_EQ(occurrences(original.get()), 1);
  EXPECT_EQ(a.pos.use_count(), 1);
  // The value written through the copy remains, since the buffer belongs to whichever handles are
  // left.
  EXPECT_EQ(a.pos(0, 0), 7.f);

  // A copy of a copy outlives its source and still reads the shared buffers.
  auto second = std::make_unique<Simulation>(*original);
  original.reset();
  EXPECT_EQ(second->particles.pos(1, 2), 5.f);
  EXPECT_EQ(second->particles.pos.use_count(), 1);
}

TEST(StateCopy, GrowthOrReleaseOfOneSideBreaksSharingOfTheReplacedViewsOnly) {
  Simulation a(4);
  Simulation b(a);
  Particles& pa = a.particles;
  Particles& pb = b.particles;

  // Growth gives b its own slot views with 10 rows and leaves a on the old ones with 4. The
  // capacities now differ while the contact views and the pair list are still common.
  ensureParticleCapacity(pb, 10);
  EXPECT_EQ(pa.capacity, 4);
  EXPECT_EQ(pb.capacity, 10);
  EXPECT_NE(pa.pos.data(), pb.pos.data());
  pb.pos(0, 0) = 3.f;
  EXPECT_EQ(pa.pos(0, 0), 0.f);
  // Views growth does not touch are still shared.
  EXPECT_EQ(pa.mlParent.data(), pb.mlParent.data());
  EXPECT_EQ(pa.contacts.data(), pb.contacts.data());
  pb.lambdaAcc(1) = 8.f;
  EXPECT_EQ(pa.lambdaAcc(1), 8.f);

  // No bodies and a minimum of 200 exceed the 64 rows, so a gets new contact views. b keeps the
  // old buffer, which is why the 8 written above is still there but reads 0 in a.
  ensureContactCapacity(pa, 0, 200);
  EXPECT_EQ(pa.contactCapacity, 200);
  EXPECT_EQ(pb.contactCapacity, 64);
  EXPECT_NE(pa.contacts.data(), pb.contacts.data());
  EXPECT_EQ(pa.lambdaAcc(1), 0.f);
  EXPECT_EQ(pb.lambdaAcc(1), 8.f);
  EXPECT_EQ(pa.pairs.data(), pb.pairs.data());

  // Compared relative to the present count, so the test does not depend on how many other handles
  // exist. Releasing b must take away exactly one.
  const int pairsUse = pa.pairs.use_count();
  releaseParticleState(b);
  EXPECT_EQ(pb.capacity, 0);
  EXPECT_EQ(pa.capacity, 4);
  EXPECT_EQ(pa.pairs.use_count(), pairsUse - 1);
  EXPECT_EQ(pa.pos.extent(0), 4u);
  EXPECT_EQ(pa.contacts.extent(0), 200u);
}

TEST(StateCopy, DestructionRemovesEveryOccurrenceFromTheRegistry) {
  auto sim = std::make_unique<Simulation>(1);
  Simulation* raw = sim.get();
  // Enters the address a second time through the mutable registry. A destructor that removed just
  // the first match would leave a dangling pointer for releaseLiveSimulations to visit.
  liveSimulations().push_back(raw);
  ASSERT_EQ(occurrences(raw), 2);
  // Other simulations may be registered at this point, so the final size is compared with the rest
  // and not with zero.
  const std::size_t others = liveSimulations().size() - 2;
  sim.reset();
  EXPECT_EQ(occurrences(raw), 0);
  EXPECT_EQ(liveSimulations().size(), others);
}

// ---------------------------------------------------------------------------
// Zero-copy capsules and the live-object registry

TEST(StateLiveObjects, CapsuleRegistersHoldsReleasesAndUnregisters) {
  V3 storage("capsuleStorage", 4);
  storage(3, 1) = 2.5f;
  // The constructor enters the capsule into the live-object registry and takes its own handle on
  // the storage, hence two owners.
  auto* capsule = new ViewCapsule<V3>(storage);
  EXPECT_EQ(liveObjects().count(capsule), 1u);
  EXPECT_EQ(storage.use_count(), 2);
  EXPECT_EQ(capsule->view.data(), storage.data());
  EXPECT_EQ(capsule->view(3, 1), 2.5f);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    capsule->release();
    EXPECT_EQ(capsule->view.extent(0), 0u);
    EXPECT_EQ(capsule->view.data(), nullptr);
    // The NumPy array may still point at the storage: it is kept for the rest
    // of the process instead of being freed under it (a second release adds
    // no further reference).
    EXPECT_EQ(storage.use_count(), 2);
    EXPECT_EQ(liveObjects().count(capsule), 1u);  // a released capsule stays registered
  }

  // Unlike release(), this takes the capsule out of the registry. The pointer is used after it as
  // a lookup key and is not followed.
  destroyViewCapsule<V3>(capsule);
  EXPECT_EQ(liveObjects().count(capsule), 0u);
  // A null pointer is accepted for either view type and does nothing.
  destroyViewCapsule<V3>(nullptr);
  destroyViewCapsule<Vf>(nullptr);
}

TEST(StateLiveObjects, CapsulesOverSimulationViewsOutliveTheReleaseOfTheState) {
  Simulation sim(5);
  Particles& p = sim.particles;
  p.pos(1, 0) = 1.25f;
  p.invMass(2) = 0.5f;
  // The registry spans the whole process, so the test compares sizes with this starting value.
  const std::size_t registered = liveObjects().size();

  // The pair is half open: rows 0, 1 and 2. A subview shares the reference count of its parent, so
  // the capsule keeps the whole position buffer alive and not just three rows. Starting at row 0,
  // it also has the parent's data address.
  auto* first = new ViewCapsule<V3>(Kokkos::subview(p.pos, Kokkos::pair<int, int>(0, 3), Kokkos::ALL));
  auto* second = new ViewCapsule<V3>(Kokkos::subview(p.pos, Kokkos::pair<int, int>(0, 3), Kokkos::ALL));
  auto* masses = new ViewCapsule<Vf>(Kokkos::subview(p.invMass, Kokkos::pair<int, int>(0, 3)));
  EXPECT_EQ(liveObjects().size(), registered + 3);
  EXPECT_EQ(first->view.extent(0), 3u);
  EXPECT_EQ(first->view.data(), p.pos.data());

  // Writes through a capsule reach the engine's view while both share the buffer.
  first->view(0, 2) = 9.f;
  EXPECT_EQ(p.pos(0, 2), 9.f);

  releaseParticleState(sim);
  // The two position capsules are the remaining owners now that the record has let go; the mass
  // buffer has one. Arrays handed out earlier therefore stay readable after the state is reset.
  EXPECT_EQ(first->view.use_count(), 2);
  EXPECT_EQ(second->view(1, 0), 1.25f);
  EXPECT_EQ(masses->view(2), 0.5f);
  EXPECT_EQ(masses->view.use_count(), 1);

  first->release();
  // One reference is held by the second capsule and one was kept back when the first was released.
  EXPECT_EQ(second->view.use_count(), 2);  // the released reference is retained, not dropped
  EXPECT_EQ(second->view(0, 2), 9.f);

  destroyViewCapsule<V3>(first);
  destroyViewCapsule<V3>(second);
  destroyViewCapsule<Vf>(masses);
  // Destroying the three capsules brings the registry back to its starting size, including the one
  // that had been released before.
  EXPECT_EQ(liveObjects().size(), registered);
}
