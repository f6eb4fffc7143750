/*
 * Builds small contact scenes, groups their bodies into levels of aggregates by pairwise matching,
 * and checks the returned ContactHierarchy together with the ml* views filled in the scene's
 * particles. The tests place bodies, add manifolds with link, stack or floor, adjust flags or
 * fields, and then call build, which reads that state. Node data of successive levels lies end to
 * end in flat views, so a node is read at its level's offset plus its index. Small helpers copy
 * parts of those views into vectors for whole-array comparison.
 */
#include "dem/coloring/EdgeColoring.hpp"
#include "dem/multilevel/ContactHierarchy.hpp"

#include "tests/cpp/MultilevelFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::MlScene;

namespace {

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

std::vector<int> parentBlock(const MlScene& s, int offset, int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = s.p.mlParent(offset + i);
  return v;
}

// mlGrp leads from a body straight to its aggregate on the coarsest level kept, or to the body's
// own index when no level was kept.
std::vector<int> grpOf(const MlScene& s) {
  std::vector<int> v(s.nBodies);
  for (int b = 0; b < s.nBodies; ++b) v[b] = s.p.mlGrp(b);
  return v;
}

// Chains a-b-c-d whose middle link has the smallest key of the three, so the
// first level pairs (a, b) and (c, d) and the second joins the two pairs.
void addPairOfPairs(MlScene& s, int first) {
  // The keys depend on the manifold index alone, so they can be ranked before the links exist.
  // This relies on link numbering new manifolds upward from nManifolds; adding another link before
  // the loop would put the wrong key in the middle.
  const int m0 = s.nManifolds;
  std::vector<int> order = {m0, m0 + 1, m0 + 2};
  std::sort(order.begin(), order.end(), [](int x, int y) { return edgePriorityKey(x) < edgePriorityKey(y); });
  // order[0] has the smallest key: it becomes the middle link b-c.
  const int middle = order[0];
  int outer = 0;
  const int ends[2][2] = {{first, first + 1}, {first + 2, first + 3}};
  // The two indices other than middle take the outer links in turn: with middle = m0 + 1, m0
  // becomes a-b and m0 + 2 becomes c-d.
  for (int m = m0; m < m0 + 3; ++m) {
    if (m == middle)
      s.link(first + 1, first + 2);
    else {
      s.link(ends[outer][0], ends[outer][1]);
      ++outer;
    }
  }
}

}  // namespace

TEST(ContactHierarchy, TwoRestingBodiesFormOneAggregate) {
  MlScene s(2);
  s.place(1, 0.f, 1.f, 0.f);
  s.stack(0, 1);
  const ContactHierarchy h = s.build();
  ASSERT_EQ(h.numLevels, 1);
  EXPECT_EQ(h.levelNodeCount, std::vector<int>{1});
  EXPECT_EQ(h.levelNodeOffset, std::vector<int>{0});
  EXPECT_EQ(h.levelParentOffset, std::vector<int>{0});
  EXPECT_EQ(h.levelColorCount, std::vector<int>{0}) << "the only manifold lies inside the aggregate";
  EXPECT_EQ(grpOf(s), (std::vector<int>{0, 0}));
  EXPECT_EQ(s.p.mlMassG(0), 2.f);
  EXPECT_EQ(s.p.mlInvMassG(0), 0.5f);
  EXPECT_EQ(s.p.mlColorPacked(0), -1) << "no level colour and the contention bit set again";
  // The centre of mass is split into an origin and an offset, so their sum is compared: equal
  // masses at heights 0 and 1 balance at 0.5.
  EXPECT_NEAR(s.p.mlOriginG(0, 1) + s.p.mlComOffG(0, 1), 0.5f, 1e-6);
}

TEST(ContactHierarchy, LevelKeptOnlyWhenItMergesATenth) {
  struct Case {
    int bodies;
    int levels;
  };
  // One married pair: 10 -> 9 is kept (9 <= 90/10), 11 -> 10 is not (10 > 99/10).
  for (const Case c : {Case{10, 1}, Case{11, 0}}) {
    MlScene s(c.bodies);
    s.link(0, 1);
    const ContactHierarchy h = s.build();
    EXPECT_EQ(h.numLevels, c.levels) << c.bodies << " bodies";
    if (c.levels == 1) EXPECT_EQ(h.levelNodeCount[0], c.bodies - 1);
    if (c.levels == 0) EXPECT_EQ(grpOf(s), iota(c.bodies)) << "a dropped level leaves the bodies ungrouped";
  }
}

// Both manifolds want body 1, which can marry once per level, so one end body stays single. If
// manifold 0 has the larger key, bodies 0 and 1 form aggregate 0 and body 2 is carried over as
// aggregate 1, giving {0, 0, 1}; otherwise the result is {0, 1, 1}.
TEST(ContactHierarchy, ChainOfThreeMarriesTheMiddleOnce) {
  MlScene s(3);
  s.link(0, 1);  // manifold 0
  s.link(1, 2);  // manifold 1
  const ContactHierarchy h = s.build();
  ASSERT_EQ(h.numLevels, 1);
  ASSERT_EQ(h.levelNodeCount[0], 2);
  // The larger key takes the middle body; aggregates are numbered by smaller member.
  const std::vector<int> want =
      edgePriorityKey(0) > edgePriorityKey(1) ? std::vector<int>{0, 0, 1} : std::vector<int>{0, 1, 1};
  EXPECT_EQ(grpOf(s), want);
  EXPECT_EQ(parentBlock(s, 0, 3), want);
  EXPECT_EQ(s.p.mlMate(1), want[0] == want[1] ? 0 : 2);
}

// With 25 singles there are 41 bodies: eight pairs leave 8 + 25 = 33 aggregates, and joining the
// pairs leaves 29, exactly the limit 33 * 9 / 10. With 24 singles the first level has 32. Joining
// its pairs would give 28, which also meets the one-tenth rule, so the level's size is what ends
// the build.
TEST(ContactHierarchy, LevelOf33AggregatesIsFollowedAndOf32IsTheLast) {
  struct Case {
    int singles;
    std::vector<int> counts;
  };
  // Four pairs of pairs: the first level removes 8 nodes, the second 4 more.
  for (const Case& c : {Case{25, {33, 29}}, Case{24, {32}}}) {
    MlScene s(16 + c.singles);
    for (int q = 0; q < 4; ++q) addPairOfPairs(s, 4 * q);
    const ContactHierarchy h = s.build();
    EXPECT_EQ(h.levelNodeCount, c.counts) << c.singles << " singles";
    if (h.numLevels == 2) {
      // Level 2's nodes follow the 33 nodes of level 1, while its parent block follows the 41
      // entries of the bodies: node data is counted by the coarser level, parents by the finer
      // one.
      EXPECT_EQ(h.levelNodeOffset, (std::vector<int>{0, 33}));
      EXPECT_EQ(h.levelParentOffset, (std::vector<int>{0, 41}));
      const std::vector<int> top = s.aggregates(h, 2);
      EXPECT_EQ(grpOf(s), top);
      for (int q = 0; q < 4; ++q)
        for (int k = 1; k < 4; ++k) EXPECT_EQ(top[4 * q + k], top[4 * q]) << "chain " << q;
      for (int q = 0; q < 4; ++q) EXPECT_EQ(s.p.mlMassG(33 + top[4 * q]), 4.f);
    }
  }
}

// A body counts as immovable through a zero inverse mass or through its flag in the immovable
// view. The fixed body's flag is clear, so its excluded case rests on the inverse mass alone.
TEST(ContactHierarchy, ImmovableBodiesStayOutOnlyWhenAsked) {
  struct Case {
    const char* what;
    float invMass1;
    bool asleep1;
    bool exclude;
    int levels;
  };
  for (const Case& c : {Case{"fixed body, kept", 0.f, false, false, 1}, Case{"fixed body, excluded", 0.f, false, true, 0},
                        Case{"asleep, kept", 1.f, true, false, 1}, Case{"asleep, excluded", 1.f, true, true, 0},
                        Case{"movable, excluded flag on", 1.f, false, true, 1}}) {
    MlScene s(2);
    s.p.invMass(1) = c.invMass1;
    s.p.asleep(1) = c.asleep1 ? 1 : 0;
    s.excludeImmovable = c.exclude;
    s.immovable = s.p.asleep;
    s.stack(0, 1);
    const ContactHierarchy h = s.build();
    EXPECT_EQ(h.numLevels, c.levels) << c.what;
    if (c.levels == 1 && c.invMass1 == 0.f) {
      // Beside 1e30 the other body's mass of 1 is lost in float, where neighbouring values are
      // about 7.6e22 apart. The inverse, near 1e-30, is still a normal float and must not be
      // flushed to zero.
      EXPECT_NEAR(s.p.mlMassG(0), 1e30f, 1e24f) << "a fixed body weighs 1e30";
      EXPECT_GT(s.p.mlInvMassG(0), 0.f);
    }
  }
}

TEST(ContactHierarchy, IneligibleManifoldsMarryNobody) {
  struct Case {
    const char* what;
    std::function<void(MlScene&)> setUp;
    int levels;
  };
  // Each case alters the same mergeable stack, and the first proves that the unaltered stack
  // merges. The two NaN cases go opposite ways: an unknown normal rate does not block a marriage,
  // an unknown position does. A manifold that reaches body 1 through its image in slot 2 does not
  // marry the pair either.
  const std::vector<Case> cases = {
      {"eligible", [](MlScene&) {}, 1},
      {"no contact points", [](MlScene& s) { s.p.manifolds(0).count = 0; }, 0},
      {"no velocity colour", [](MlScene& s) { s.p.manifoldColor(0) = -2; }, 0},
      {"approaching faster than the threshold", [](MlScene& s) { s.p.vn0(0) = -1.5f; }, 0},
      {"NaN normal rate passes", [](MlScene& s) { s.p.vn0(0) = NAN; }, 1},
      {"sliding", [](MlScene& s) { s.p.vt0(0, 2) = 1.01f; }, 0},
      {"sliding ignored without the rest flag", [](MlScene& s) { s.p.vt0(0, 2) = 5.f, s.flags = 0; }, 1},
      {"not persistent, persistence required", [](MlScene& s) { s.flags |= kMlRequirePersistent; }, 0},
      {"persistent, persistence required",
       [](MlScene& s) { s.flags |= kMlRequirePersistent, s.p.manifoldPersistent(0) = 1; }, 1},
      {"side by side, alignment required",
       [](MlScene& s) { s.place(1, 1.f, 0.2f, 0.f), s.flags |= kMlRequireVertical; }, 0},
      {"stacked, alignment required", [](MlScene& s) { s.place(1, 0.5f, 1.f, 0.f), s.flags |= kMlRequireVertical; }, 1},
      {"boundary manifolds only", [](MlScene& s) { s.p.manifolds(0).bodyB = -1; }, 0},
      {"periodic image of body 1",
       [](MlScene& s) { s.p.realIndices(2) = 1, s.place(2, 0.f, 1.f, 10.f), s.p.manifolds(0).bodyB = 2; }, 0},
      {"NaN position", [](MlScene& s) { s.place(1, NAN, 1.f, 0.f); }, 0},
  };
  for (const Case& c : cases) {
    MlScene s(2, 3);
    s.place(1, 0.f, 1.f, 0.f);
    s.stack(0, 1);
    c.setUp(s);
    const ContactHierarchy h = s.build();
    EXPECT_EQ(h.numLevels, c.levels) << c.what;
    if (c.levels == 0) {
      EXPECT_EQ(grpOf(s), iota(2)) << c.what;
      EXPECT_EQ(parentBlock(s, 0, 2), iota(2)) << c.what << ": the first parent block is the identity";
    }
  }
}

// The fill values -7 and 5 must survive. This differs from a scene whose manifolds are merely
// ineligible, where mlGrp is still set to the identity, so mlGrp may be stale after a build with
// either count at zero.
TEST(ContactHierarchy, NothingIsWrittenWithoutBodiesOrManifolds) {
  for (const bool noBodies : {true, false}) {
    MlScene s(2);
    s.stack(0, 1);
    Kokkos::deep_copy(s.p.mlGrp, -7);
    Kokkos::deep_copy(s.p.mlColorPacked, 5);
    if (noBodies) s.nBodies = 0;
    else s.nManifolds = 0;
    const ContactHierarchy h = s.build();
    EXPECT_EQ(h.numLevels, 0);
    EXPECT_TRUE(h.levelNodeCount.empty());
    EXPECT_EQ(s.p.mlGrp(0), -7);
    EXPECT_EQ(s.p.mlColorPacked(0), 5);
  }
}

TEST(ContactHierarchy, MissingGeometryViewsSkipOnlyTheGeometry) {
  MlScene s(2);
  s.stack(0, 1);
  s.p.mlInvIG = View<float* [6]>();
  s.p.mlAccD = View<double* [7]>();
  const ContactHierarchy h = s.build();
  EXPECT_EQ(h.numLevels, 1);
  EXPECT_EQ(s.p.mlMassG(0), 2.f);
}

TEST(ContactHierarchy, LatticePileKeepsEveryInvariant) {
  // A 12 x 24 x 12 lattice of bodies touching their six neighbours, with a
  // floor under the bottom layer: levels shrink by at least a tenth, parents
  // point into the next level, masses count members, and no two manifolds of
  // one level colour touch the same aggregate.
  const int nx = 12, ny = 24, nz = 12, n = nx * ny * nz;
  auto id = [&](int x, int y, int z) { return (y * nz + z) * nx + x; };
  // A bottom body adds at most four manifolds, the floor and three neighbours, and a higher one at
  // most three, so 4 * n is enough.
  MlScene s(n, 0, 4 * n);
  for (int y = 0; y < ny; ++y)
    for (int z = 0; z < nz; ++z)
      for (int x = 0; x < nx; ++x) {
        const int b = id(x, y, z);
        s.place(b, float(x), float(y), float(z));
        if (y == 0) s.floor(b);
        if (x + 1 < nx) s.link(b, id(x + 1, y, z));
        if (y + 1 < ny) s.stack(b, id(x, y + 1, z));
        if (z + 1 < nz) s.link(b, id(x, y, z + 1));
      }
  const ContactHierarchy h = s.build();
  ASSERT_GE(h.numLevels, 3);
  int finer = n;
  for (int L = 1; L <= h.numLevels; ++L) {
    const int count = h.levelNodeCount[L - 1];
    EXPECT_LE(count, finer * 9 / 10) << "level " << L;
    EXPECT_GT(h.levelColorCount[L - 1], 0);
    EXPECT_LE(h.levelColorCount[L - 1], 63);
    for (int i = 0; i < finer; ++i) {
      // This has to stop the test on failure, because a bad parent could later index members out
      // of bounds.
      const int a = s.p.mlParent(h.levelParentOffset[L - 1] + i);
      ASSERT_TRUE(a >= 0 && a < count) << "level " << L << " node " << i;
    }
    const std::vector<int> grp = s.aggregates(h, L);
    std::vector<int> members(count, 0);
    for (int b = 0; b < n; ++b) ++members[grp[b]];
    for (int a = 0; a < count; ++a) {
      ASSERT_GE(members[a], 1);
      ASSERT_LE(members[a], 1 << L) << "pairwise matching at most doubles an aggregate";
      EXPECT_EQ(s.p.mlMassG(h.levelNodeOffset[L - 1] + a), float(members[a]));
    }
    std::set<std::pair<int, int>> taken;  // (colour, aggregate)
    int coloured = 0;
    for (int m = 0; m < s.nManifolds; ++m) {
      const int f = s.field(m, L);
      const ManifoldC& c = s.p.manifolds(m);
      // A floor manifold gets b = -1, so it is never taken for an internal one and occupies its
      // colour on a single aggregate.
      const int a = grp[c.bodyA], b = c.bodyB >= 0 ? grp[c.bodyB] : -1;
      if (a == b) {
        EXPECT_EQ(f, 63) << "a manifold inside an aggregate has no colour";
        continue;
      }
      // Between two different aggregates, 63 means the manifold got no colour on this level. That
      // is tolerated, and the final check on coloured keeps the test from passing with nothing
      // coloured.
      if (f == 63) continue;
      ++coloured;
      EXPECT_LT(f, h.levelColorCount[L - 1]);
      EXPECT_TRUE(taken.insert({f, a}).second) << "level " << L << " colour " << f << " aggregate " << a;
      if (b >= 0) EXPECT_TRUE(taken.insert({f, b}).second) << "level " << L << " colour " << f << " aggregate " << b;
    }
    EXPECT_GT(coloured, 0);
    finer = count;
  }
  EXPECT_EQ(grpOf(s), s.aggregates(h, h.numLevels));
  std::string counts;
  for (int c : h.levelNodeCount) counts += " " + std::to_string(c);
  std::printf("lattice of %d bodies: aggregates per level%s\n", n, counts.c_str());
}
