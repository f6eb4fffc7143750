/*
 * Each test builds a small scene of bodies and manifolds, assigns every body to an aggregate
 * through mlGrp, runs colorLevelKokkos and checks the colour count it returns and the level fields
 * left in mlColorPacked. A field of 63 means the manifold got no colour at that level. Expected
 * colours follow edgePriorityKey: among manifolds meeting at one aggregate, the larger key takes
 * the lower colour.
 */
#include "dem/coloring/EdgeColoring.hpp"
#include "dem/multilevel/LevelColoring.hpp"

#include "tests/cpp/MultilevelFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::MlScene;

namespace {

// Colours level `level` of the scene with the aggregate of each body given
// by hand; every word starts as all ones.
int colorLevel(MlScene& s, const std::vector<int>& aggregateOf, int nodeCount, int level = 1) {
  for (int b = 0; b < s.nBodies; ++b) s.p.mlGrp(b) = aggregateOf[b];
  // All ones makes every level's field read 63, so a manifold the colouring skips is seen as
  // uncoloured.
  Kokkos::deep_copy(s.p.mlColorPacked, -1);
  const MlEligibility e{s.p.manifolds, s.p.manifoldColor, s.p.vn0, s.p.vt0, s.p.manifoldPersistent,
                        s.p.posPred,   s.gravityDir,      s.threshold, s.flags};
  // Levels count from 1 but the shift counts from 0, so level 1 passes levelFieldShift(0).
  return colorLevelKokkos(e, s.nManifolds, s.p.realIndices, s.scratch(), nodeCount, levelFieldShift(level - 1),
                          s.p.bodyWinner, s.p.bodyColorMask);
}

// Serves both as a grouping with one aggregate per body and as a list of manifold indices to sort
// by key.
std::vector<int> identity(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

}  // namespace

TEST(LevelColoring, Cases) {
  struct Case {
    const char* what;
    int bodies;
    std::function<void(MlScene&)> manifolds;
    std::vector<int> aggregateOf;  // empty: every body its own aggregate
    std::vector<int> fields;       // per manifold
    int colorCount;
  };
  // Where two manifolds compete, the expected fields are chosen by comparing their keys, so the
  // cases hold whichever of the two ranks first.
  const std::vector<Case> cases = {
      {"inside one aggregate", 2, [](MlScene& s) { s.link(0, 1); }, {0, 0}, {63}, 0},
      {"two boundary manifolds of one aggregate", 2,
       [](MlScene& s) { s.floor(0), s.floor(1); }, {0, 0},
       edgePriorityKey(0) > edgePriorityKey(1) ? std::vector<int>{0, 1} : std::vector<int>{1, 0}, 2},
      {"boundary sees only its own aggregate", 3,
       [](MlScene& s) { s.link(0, 1), s.floor(2); }, {}, {0, 0}, 1},
      {"ineligible manifold", 2, [](MlScene& s) { s.link(0, 1), s.p.vn0(0) = 3.f; }, {}, {63}, 0},
      {"fixed, asleep and image ends are still coloured", 4,
       [](MlScene& s) {
         // Body 3 stands for body 0 and shares its aggregate. The links then join aggregates 1-2
         // and 2-0, which meet at 2 and need two colours.
         s.p.invMass(1) = 0.f, s.p.asleep(2) = 1, s.p.realIndices(3) = 0, s.place(3, 9.f, 0.f, 0.f);
         s.link(1, 2), s.link(2, 3);
       },
       {0, 1, 2, 0}, edgePriorityKey(0) > edgePriorityKey(1) ? std::vector<int>{0, 1} : std::vector<int>{1, 0}, 2},
  };
  for (const Case& c : cases) {
    MlScene s(c.bodies);
    c.manifolds(s);
    const std::vector<int> agg = c.aggregateOf.empty() ? identity(c.bodies) : c.aggregateOf;
    // Aggregates are numbered from 0, so the largest index plus one is the node count: {0, 1, 2,
    // 0} gives 3.
    const int nodes = *std::max_element(agg.begin(), agg.end()) + 1;
    EXPECT_EQ(colorLevel(s, agg, nodes), c.colorCount) << c.what;
    for (int m = 0; m < s.nManifolds; ++m) {
      EXPECT_EQ(s.field(m, 1), c.fields[m]) << c.what << ", manifold " << m;
      // The word started at -1 with bit 62 set, so this fails if the colouring leaves the bit
      // cleared.
      EXPECT_NE(s.p.mlColorPacked(m) & (std::int64_t(1) << 62), 0) << c.what << ": contention bit set again";
    }
  }
}

TEST(LevelColoring, StarTakesColoursInDecreasingKeyOrder) {
  // Body 0 meets seven others, each its own aggregate: one winner per round.
  MlScene s(8);
  for (int b = 1; b < 8; ++b) s.link(0, b);
  EXPECT_EQ(colorLevel(s, identity(8), 8), 7);
  // These are manifold indices, not bodies: the link to body b is manifold b - 1. After sorting, a
  // manifold's position is the colour it should hold.
  std::vector<int> byKey = identity(7);
  std::sort(byKey.begin(), byKey.end(), [](int x, int y) { return edgePriorityKey(x) > edgePriorityKey(y); });
  for (int rank = 0; rank < 7; ++rank) EXPECT_EQ(s.field(byKey[rank], 1), rank) << "manifold " << byKey[rank];
}

TEST(LevelColoring, SixtyThreeColoursAtMostPerAggregate) {
  // 64 and 65 manifolds at one aggregate: 63 colours are given in 63 rounds;
  // the 64th manifold finds them all taken, the 65th is still losing when
  // the 64 rounds end. Both keep field 63.
  for (const int leaves : {64, 65}) {
    MlScene s(leaves + 1);
    for (int b = 1; b <= leaves; ++b) s.link(0, b);
    EXPECT_EQ(colorLevel(s, identity(leaves + 1), leaves + 1), 63) << leaves;
    std::vector<int> byKey = identity(leaves);
    std::sort(byKey.begin(), byKey.end(), [](int x, int y) { return edgePriorityKey(x) > edgePriorityKey(y); });
    // Rank 62 takes the last colour, 62; ranks 63 and 64 must read 63.
    for (int rank = 0; rank < leaves; ++rank)
      EXPECT_EQ(s.field(byKey[rank], 1), rank < 63 ? rank : 63) << leaves << " leaves, rank " << rank;
  }
}

// Calls colorLevelKokkos directly, because colorLevel would reset the words and erase the level 1
// fields under test.
TEST(LevelColoring, OtherLevelsKeepTheirFields) {
  MlScene s(3);
  s.link(0, 1);
  s.link(1, 2);
  for (int b = 0; b < 3; ++b) s.p.mlGrp(b) = b;
  // Level 1 fields written earlier: 5 and 63.
  const std::int64_t level1 = ~std::int64_t(63);
  // The mask clears only the low six bits, so the word holds 5 at level 1 and 63 at every other
  // level.
  s.p.mlColorPacked(0) = level1 | 5;
  s.p.mlColorPacked(1) = -1;
  const MlEligibility e{s.p.manifolds, s.p.manifoldColor, s.p.vn0, s.p.vt0, s.p.manifoldPersistent,
                        s.p.posPred,   s.gravityDir,      s.threshold, s.flags};
  EXPECT_EQ(colorLevelKokkos(e, 2, s.p.realIndices, s.scratch(), 3, levelFieldShift(1), s.p.bodyWinner,
                             s.p.bodyColorMask),
            2);
  EXPECT_EQ(s.field(0, 1), 5);
  EXPECT_EQ(s.field(1, 1), 63);
  // Both manifolds touch body 1, so they must differ; taking min and max accepts either order of
  // colours 0 and 1.
  EXPECT_EQ(std::min(s.field(0, 2), s.field(1, 2)), 0);
  EXPECT_EQ(std::max(s.field(0, 2), s.field(1, 2)), 1);
  for (int L = 3; L <= 10; ++L) EXPECT_EQ(s.field(0, L), 63) << "level " << L;
}
