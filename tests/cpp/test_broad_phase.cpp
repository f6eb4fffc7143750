// Broad phase and Verlet pair cache: pair rows against an independent brute
// force over the slot cubes (owned particles, ghost images, sentinels, the size
// cutoff), the overflow regrow, the largest owned radius, and the keep/rebuild
// rules of the cache.
#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/VerletCache.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using Pair = std::pair<int, int>;
using PairSet = std::set<Pair>;
using ConstRad = Kokkos::View<const float*, Kokkos::HostSpace>;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Slot {
  float x, y, z, r;
};

// Writes the slots into posPred/rad: the first `owned` are owned particles, the
// rest ghost images.
void place(Particles& p, const std::vector<Slot>& slots, int owned) {
  ensureParticleCapacity(p, static_cast<int>(slots.size()));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    p.posPred(k, 0) = slots[k].x;
    p.posPred(k, 1) = slots[k].y;
    p.posPred(k, 2) = slots[k].z;
    p.rad(k) = slots[k].r;
  }
  p.numParticles = owned;
  p.numTotal = static_cast<int>(slots.size());
}

// The pair rule written out directly: cubes of half-size r + skin, the sentinel
// cube for NaN or oversize slots, closed overlap, owned i < j.
PairSet bruteForce(const std::vector<Slot>& slots, int owned, float skin, float cutoff) {
  struct Cube {
    float lo[3], hi[3];
  };
  std::vector<Cube> cubes;
  for (const Slot& s : slots) {
    const float h = s.r + skin;
    const float p[3] = {s.x, s.y, s.z};
    Cube c;
    const bool sentinel = std::isnan(h) || std::isnan(s.x) || std::isnan(s.y) || std::isnan(s.z) ||
                          (cutoff > 0.f && h > cutoff);
    for (int d = 0; d < 3; ++d) {
      c.lo[d] = sentinel ? -1e30f : p[d] - h;
      c.hi[d] = sentinel ? -1e30f : p[d] + h;
    }
    cubes.push_back(c);
  }
  PairSet pairs;
  for (int i = 0; i < owned; ++i)
    for (int j = i + 1; j < static_cast<int>(slots.size()); ++j) {
      bool hit = true;
      for (int d = 0; d < 3; ++d) hit = hit && cubes[i].lo[d] <= cubes[j].hi[d] && cubes[j].lo[d] <= cubes[i].hi[d];
      if (hit) pairs.insert({i, j});
    }
  return pairs;
}

// Rows 0 .. n-1 as a set; fails on a repeated row.
PairSet rowsOf(View<int* [2]> pairs, int n) {
  PairSet set;
  for (int k = 0; k < n; ++k) EXPECT_TRUE(set.insert({pairs(k, 0), pairs(k, 1)}).second) << "repeated row " << k;
  return set;
}

std::vector<Slot> randomSlots(std::mt19937& rng, int n, float side, float rMin, float rMax) {
  std::uniform_real_distribution<float> pos(0.f, side), rad(rMin, rMax);
  std::vector<Slot> slots;
  for (int i = 0; i < n; ++i) slots.push_back({pos(rng), pos(rng), pos(rng), rad(rng)});
  return slots;
}

// Ghost images of the owned particles near the x = 0 face, shifted by +side.
void addGhosts(std::vector<Slot>& slots, int owned, float side, float reach) {
  for (int i = 0; i < owned; ++i)
    if (slots[i].x < reach) slots.push_back({slots[i].x + side, slots[i].y, slots[i].z, slots[i].r});
}

ExecSpace oneThread() {
  if constexpr (std::is_same_v<ExecSpace, Kokkos::OpenMP>)
    return Kokkos::OpenMP(1);
  else
    return ExecSpace();
}

class BroadPhase : public ::testing::Test {
 protected:
  Simulation sim{64};
  Particles& p = sim.particles;
};

TEST_F(BroadPhase, RandomSetsMatchBruteForce) {
  struct Case {
    std::string name;
    int owned;
    float side, rMin, rMax, skin;
    bool ghosts;
  };
  const std::vector<Case> cases = {
      {"dense monodisperse", 3000, 25.f, 1.f, 1.f, 0.1f, false},
      {"polydisperse with ghosts", 2500, 40.f, 0.2f, 3.f, 0.3f, true},
      {"sparse with ghosts", 800, 200.f, 0.5f, 1.f, 0.f, true},
      {"single owned with ghosts", 1, 2.f, 1.f, 1.f, 0.1f, true},
  };
  std::mt19937 rng(31337);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Slot> slots = randomSlots(rng, c.owned, c.side, c.rMin, c.rMax);
    if (c.ghosts) addGhosts(slots, c.owned, c.side, 0.25f * c.side);
    place(p, slots, c.owned);
    const int n = findCollisions(p, c.skin);
    const PairSet expected = bruteForce(slots, c.owned, c.skin, 0.f);
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(p.pairCount(), n);
    const PairSet got = rowsOf(p.pairs, n);
    EXPECT_EQ(got, expected);
    for (const Pair& pr : got) {
      EXPECT_LT(pr.first, c.owned);  // never ghost-ghost, owned member first
      EXPECT_LT(pr.first, pr.second);
    }
    if (c.ghosts && c.owned > 1000) {
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const Pair& pr) { return pr.second >= c.owned; }));
    }
  }
}

TEST_F(BroadPhase, TouchingCubesPairAndNearMissesDoNot) {
  // Half-size 0.75 each: cubes [-0.75, 0.75] and [0.75, 2.25] share a face.
  place(p, {{0.f, 0.f, 0.f, 0.5f}, {1.5f, 0.f, 0.f, 0.5f}, {0.f, std::nextafter(1.5f, 2.f), 0.f, 0.5f}}, 3);
  EXPECT_EQ(findCollisions(p, 0.25f), 1);
  EXPECT_EQ(rowsOf(p.pairs, 1), (PairSet{{0, 1}}));
}

TEST_F(BroadPhase, OversizeParticlesPairOnlyWithoutADomain) {
  // Half-size 6 + 0.5 against a largest domain extent of 6: the big particle
  // gets the sentinel cube and loses its neighbour.
  const std::vector<Slot> slots = {{0.f, 0.f, 0.f, 6.f}, {3.f, 0.f, 0.f, 0.5f}, {3.5f, 0.f, 0.f, 0.5f}};
  place(p, slots, 3);
  EXPECT_EQ(findCollisions(p, 0.5f), 3);  // no domain: no size limit
  p.domain.L[0] = 6.f;
  p.domain.L[1] = 2.f;
  EXPECT_EQ(findCollisions(p, 0.5f), 1);
  EXPECT_EQ(rowsOf(p.pairs, 1), (PairSet{{1, 2}}));
  p.domain.L[2] = 6.5f;  // half-size equal to the cutoff is still allowed
  EXPECT_EQ(findCollisions(p, 0.5f), 3);
}

TEST_F(BroadPhase, SentinelSlotsPairOnlyWithEachOther) {
  // NaN position, NaN radius, and an oversize ghost all become sentinels;
  // the ordinary particle at the origin pairs with none of them.
  const std::vector<Slot> slots = {{kNaN, 0.f, 0.f, 1.f},
                                   {0.f, 0.f, 0.f, 1.f},
                                   {0.5f, 0.f, 0.f, kNaN},
                                   {1.f, 0.f, 0.f, 1.f},
                                   {0.f, 0.f, 0.f, 50.f}};
  place(p, slots, 4);
  p.domain.L[0] = p.domain.L[1] = p.domain.L[2] = 10.f;
  const int n = findCollisions(p, 0.1f);
  EXPECT_EQ(rowsOf(p.pairs, n), (PairSet{{0, 2}, {0, 4}, {1, 3}, {2, 4}}));
}

TEST_F(BroadPhase, NoOwnedParticleGivesNoPairs) {
  place(p, {{0.f, 0.f, 0.f, 1.f}, {0.5f, 0.f, 0.f, 1.f}}, 0);  // two overlapping ghosts
  EXPECT_EQ(findCollisions(p, 0.1f), 0);
  EXPECT_EQ(p.pairCount(), 0);
  place(p, {}, 0);
  EXPECT_EQ(findCollisions(p, 0.1f), 0);
}

TEST_F(BroadPhase, OverflowCountsEveryPairAndRegrows) {
  std::mt19937 rng(4);
  const std::vector<Slot> slots = randomSlots(rng, 400, 8.f, 0.8f, 1.2f);
  place(p, slots, 400);
  const PairSet expected = bruteForce(slots, 400, 0.1f, 0.f);
  const int total = static_cast<int>(expected.size());

  // The producer alone: counts past the end, writes only the rows that exist.
  View<int* [2]> few("few", 5);
  View<int> count("count");
  EXPECT_EQ(findCollisionsBVH(p.posPred, ConstRad(p.rad), 400, 400, 0.1f, few, count, 0.f), total);
  EXPECT_EQ(count(), total);
  for (const Pair& pr : rowsOf(few, 5)) EXPECT_TRUE(expected.count(pr));

  // The driver: grows to count + count / 2 + 64 rows under the same label.
  Kokkos::realloc(p.pairs, 3);
  p.pairCapacity = 3;
  EXPECT_EQ(findCollisions(p, 0.1f), total);
  const int rows = total + total / 2 + 64;
  EXPECT_EQ(p.pairs.extent_int(0), rows);
  EXPECT_EQ(p.pairCapacity, rows);
  EXPECT_EQ(p.pairs.label(), "pairs");
  EXPECT_EQ(p.pairCount(), total);
  EXPECT_EQ(rowsOf(p.pairs, total), expected);

  // Fewer pairs later: the list never shrinks.
  place(p, {{0.f, 0.f, 0.f, 1.f}, {1.f, 0.f, 0.f, 1.f}}, 2);
  EXPECT_EQ(findCollisions(p, 0.1f), 1);
  EXPECT_EQ(p.pairCapacity, rows);
}

TEST_F(BroadPhase, SameRowsInTheSameOrderWithOneThreadAndAll) {
  std::mt19937 rng(77);
  std::vector<Slot> slots = randomSlots(rng, 20000, 50.f, 0.6f, 1.4f);
  addGhosts(slots, 20000, 50.f, 5.f);
  place(p, slots, 20000);
  const auto rowsIn = [&](ExecSpace space) {
    View<int* [2]> rows("rows", 400000);
    View<int> count("count");
    const int n = findCollisionsBVH(p.posPred, ConstRad(p.rad), p.numTotal, p.numParticles, 0.1f, rows, count, 0.f,
                                    space);
    std::vector<Pair> v;
    for (int k = 0; k < n; ++k) v.push_back({rows(k, 0), rows(k, 1)});
    return v;
  };
  const auto sorted = [](std::vector<Pair> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<Pair> single = rowsIn(oneThread()), all = rowsIn(ExecSpace());
  EXPECT_GT(single.size(), 20000u);
  EXPECT_EQ(sorted(all), sorted(single));
  // The row order itself: by first slot, and the same on any number of threads.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; }));
  EXPECT_EQ(all, single);
}

TEST_F(BroadPhase, MaxOwnedRadius) {
  struct Case {
    std::string name;
    std::vector<float> scales;  // owned first
    int owned;
    float globalScale, baseRadius, expected;
  };
  const std::vector<Case> cases = {
      {"no owned particle", {9.f}, 0, 2.f, 1.5f, 3.f},
      {"largest owned scale", {0.5f, 2.f, 1.f}, 3, 1.f, 1.f, 2.f},
      {"ghost rows ignored", {0.5f, 1.f, 7.f}, 2, 1.f, 1.f, 1.f},
      {"NaN scales never win", {kNaN, 0.75f, kNaN}, 3, 2.f, 0.5f, 0.75f},
      {"scaled in order", {3.f}, 1, 0.1f, 0.3f, (0.1f * 3.f) * 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.scales.size(); ++i) p.scale(i) = c.scales[i];
    p.numParticles = c.owned;
    p.numTotal = static_cast<int>(c.scales.size());
    p.globalScale = c.globalScale;
    p.baseRadius = c.baseRadius;
    EXPECT_EQ(maxOwnedRadius(p), c.expected);
  }
}

// ---------------------------------------------------------------- Verlet cache

class VerletCache : public ::testing::Test {
 protected:
  Simulation sim{64};
  Particles& p = sim.particles;

  // Row i at x = 3 i, radius 1: neighbours 1 apart (surface gap); skin 0.1 and
  // Verlet skin 0.5 x maxR = 0.5 make the gap 1 reachable only with a radius of 1.
  void SetUp() override {
    std::vector<Slot> slots;
    for (int i = 0; i < 6; ++i) slots.push_back({3.f * i, 0.f, 0.f, 1.f});
    place(p, slots, 6);
    p.verletSkinFrac = 0.5f;
  }

  void poisonPairs() {
    for (int k = 0; k < p.pairs.extent_int(0); ++k) p.pairs(k, 0) = p.pairs(k, 1) = -7;
  }
  bool pairsPoisoned() const { return p.pairs(0, 0) == -7 && p.pairs(0, 1) == -7; }
};

TEST_F(VerletCache, FirstCallBuildsWithTheWiderSkin) {
  // Cubes of half-size 1 + 0.1 + 0.5 reach the next particle 3 away (3.2 >= 3).
  EXPECT_EQ(findCollisionsVerlet(p, 0.1f, 1.f), 5);
  EXPECT_EQ(p.verletState, 5);
  EXPECT_EQ(p.verletBuildRadius, 1.f);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.impRefPos(i, 0), 3.f * i);
  EXPECT_EQ(rowsOf(p.pairs, 5), (PairSet{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
  // The plain skin alone finds none of them.
  EXPECT_EQ(findCollisions(p, 0.1f), 0);
}

TEST_F(VerletCache, KeepsOrRebuildsByDisplacementAndGrowth) {
  // v = 0.5 x maxR; the list is kept while 2 g + d <= v / 2.
  struct Case {
    std::string name;
    float move;  // displacement of particle 3 along y
    float maxR;  // this substep's largest radius
    bool rebuild;
  };
  const std::vector<Case> cases = {
      {"no motion", 0.f, 1.f, false},
      {"displacement exactly v / 2", 0.25f, 1.f, false},
      {"displacement just above v / 2", std::nextafter(0.25f, 1.f), 1.f, true},
      {"shrinking radius counts as no growth", 0.f, 0.6f, false},
      {"radius growth alone", 0.f, 1.2f, true},
      {"growth and displacement together", 0.2f, 1.05f, true},
      {"NaN radius keeps the list", 5.f, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.verletState = -1;
    p.posPred(3, 1) = 0.f;
    ASSERT_EQ(findCollisionsVerlet(p, 0.1f, 1.f), 5);
    poisonPairs();
    p.posPred(3, 1) = c.move;
    const int n = findCollisionsVerlet(p, 0.1f, c.maxR);
    EXPECT_EQ(pairsPoisoned(), !c.rebuild);
    if (c.rebuild) {
      EXPECT_EQ(p.verletBuildRadius, c.maxR);
      EXPECT_EQ(p.impRefPos(3, 1), c.move);
      EXPECT_EQ(n, p.verletState);
      EXPECT_EQ(n, p.pairCount());
    } else {
      EXPECT_EQ(n, 5);
      EXPECT_EQ(p.verletState, 5);
      EXPECT_EQ(p.verletBuildRadius, 1.f);
      EXPECT_EQ(p.impRefPos(3, 1), 0.f);
    }
  }
}

TEST_F(VerletCache, InvalidatedListRebuildsWhateverTheMotion) {
  ASSERT_EQ(findCollisionsVerlet(p, 0.1f, 1.f), 5);
  poisonPairs();
  p.verletState = -1;  // what set_verlet_skin leaves behind
  EXPECT_EQ(findCollisionsVerlet(p, 0.1f, 1.f), 5);
  EXPECT_FALSE(pairsPoisoned());
  EXPECT_EQ(p.verletState, 5);
}

TEST_F(VerletCache, EmptyOwnedSetKeepsAValidList) {
  ASSERT_EQ(findCollisionsVerlet(p, 0.1f, 1.f), 5);
  poisonPairs();
  p.numParticles = 0;
  EXPECT_EQ(findCollisionsVerlet(p, 0.1f, 3.f), 5);
  EXPECT_TRUE(pairsPoisoned());
}

}  // namespace

TEST_F(VerletCache, OneBodysReachWidensItsOwnCubesAndUsesUpTheSkin) {
  // Reach 2 dt |v| with dt 0.5: particle 3 at speed s reaches s past the skin.
  // Rows are 3 apart; the build's cubes (1 + 0.1 + 0.5 + reach) reach the next
  // row in any case, and particle 3 at s = 3 reaches two rows on too
  // (2 x 1.6 + 3 >= 6), the others not. The list is kept while 2 x displacement
  // + the widening of a body's reach since the build <= v = 0.5.
  DetectionReach reach{p.velPred, 1.f, 4.f};
  const auto speed = [&](float s) {
    for (int i = 0; i < 6; ++i) p.velPred(i, 0) = p.velPred(i, 1) = p.velPred(i, 2) = 0.f;
    p.velPred(3, 0) = s;
  };
  speed(3.f);
  EXPECT_EQ(findCollisionsVerlet(p, 0.1f, 1.f, reach), 7);
  EXPECT_EQ(rowsOf(p.pairs, 7), (PairSet{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {1, 3}, {3, 5}}));
  EXPECT_EQ(p.verletBuildReach(3), 3.f);
  EXPECT_EQ(p.verletBuildReach(2), 0.f);

  struct Case {
    std::string name;
    float speed;  // of particle 3, whose reach was 3 at the build
    float move;   // displacement of particle 1 along y
    bool rebuild;
  };
  const std::vector<Case> cases = {
      {"slower than at the build", 0.f, 0.f, false},
      {"reach wider by v", 3.5f, 0.f, false},
      {"reach wider by just over v", std::nextafter(3.5f, 4.f), 0.f, true},
      {"widening of one body and displacement of another do not add", 3.4f, 0.2f, false},
      {"displacement just over v / 2", 3.f, std::nextafter(0.25f, 1.f), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speed(3.f);
    p.posPred(1, 1) = 0.f;
    p.verletState = -1;
    ASSERT_EQ(findCollisionsVerlet(p, 0.1f, 1.f, reach), 7);
    poisonPairs();
    speed(c.speed);
    p.posPred(1, 1) = c.move;
    findCollisionsVerlet(p, 0.1f, 1.f, reach);
    EXPECT_EQ(pairsPoisoned(), !c.rebuild);
  }
  p.posPred(1, 1) = 0.f;
}

TEST_F(VerletCache, ABodyThatComesWithinAStrikersReachIsFoundAgainWithItsReach) {
  // Particle 3 at speed 3 (reach 3 with dt 0.5) starts 3.2 from particle 2's
  // bounding sphere: beyond the skin 0.1 plus that reach, so 2 is not struck at
  // the build. Moved 0.15 closer (twice that stays within v = 0.5), 3 may
  // strike 2, whose reach widens from 0 to 3: past v, the list is built again
  // with it, where 0.08 closer keeps the list. (The kept list is read to find
  // the strikers, so it is not poisoned here.)
  DetectionReach reach{p.velPred, 1.f, 4.f, p.strikerSpeed};
  for (int i = 0; i < 6; ++i) p.velPred(i, 0) = p.velPred(i, 1) = p.velPred(i, 2) = 0.f;
  p.velPred(3, 0) = 3.f;
  for (const float x : {11.12f, 11.05f}) {
    SCOPED_TRACE(x);
    p.posPred(3, 0) = 11.2f;
    p.verletState = -1;
    findCollisionsVerlet(p, 0.1f, 1.f, reach);
    EXPECT_EQ(p.strikerSpeed(2), 0.f);
    EXPECT_EQ(p.strikerSpeed(4), 3.f);
    EXPECT_EQ(p.verletBuildReach(4), 3.f);  // the struck body's cube at the build
    p.posPred(3, 0) = x;
    const int n = findCollisionsVerlet(p, 0.1f, 1.f, reach);
    EXPECT_EQ(p.strikerSpeed(2), x < 11.1f ? 3.f : 0.f);
    EXPECT_EQ(p.impRefPos(3, 0), x < 11.1f ? x : 11.2f);  // the build's positions: built again or kept
    if (x < 11.1f) {
      EXPECT_EQ(p.verletBuildReach(2), 3.f);
      EXPECT_TRUE(rowsOf(p.pairs, n).count({0, 2}));  // 2's cube of reach 3 reaches particle 0
    }
  }
  p.posPred(3, 0) = 9.f;
  p.velPred(3, 0) = 0.f;
}

TEST_F(BroadPhase, ABodyStruckThroughAnyImageTakesTheStrikersSpeedInAll) {
  // A slow body at x = 1 near a periodic face has an image at x = 21 (slot 2);
  // a striker at speed 2 (reach 2 with 2 dt = 1) comes within its reach of one
  // of them: of the image only (from x = 17.5, so the body's own pairs would
  // miss it) or of the body only (from x = 4.5). Either way the body and its
  // image take the speed, and the striker none.
  DetectionReach reach{p.velPred, 1.f, 4.f, p.strikerSpeed};
  for (const float striker : {17.5f, 4.5f}) {
    SCOPED_TRACE(striker);
    place(p, {{1.f, 0.f, 0.f, 1.f}, {striker, 0.f, 0.f, 1.f}, {21.f, 0.f, 0.f, 1.f}}, 2);
    p.realIndices(2) = 0;
    for (int k = 0; k < 3; ++k)
      for (int d = 0; d < 3; ++d) p.velPred(k, d) = 0.f;
    p.velPred(1, 0) = striker > 10.f ? 2.f : -2.f;
    const int n = findCollisions(p, 0.1f, reach.own());
    ASSERT_EQ(rowsOf(p.pairs, n), (PairSet{striker > 10.f ? Pair{1, 2} : Pair{0, 1}}));
    EXPECT_EQ(spreadStrikerSpeedKokkos(reach, p.pairs, n, p.posPred, p.rad, 3, 2, p.realIndices, 0.1f), 2.f);
    EXPECT_EQ(p.strikerSpeed(0), 2.f);
    EXPECT_EQ(p.strikerSpeed(1), 0.f);
    EXPECT_EQ(p.strikerSpeed(2), 2.f);
  }
}

TEST_F(BroadPhase, ListsFromLastSubstepsReachesHoldTheStrikersThatStay) {
  // A slow body 0 with a striker 1 at speed 2 (reach 2 with 2 dt = 1) inside
  // its reach and a body 2 that only the struck body's reach of 2 pairs with;
  // slot 3 is an image of body 0. From its own cubes the list misses (0, 2),
  // and the widening over them (2) asks for the list again. The reach speeds
  // kept from it give cubes that hold the pair the next time: no widening.
  // When the striker has gone, the reach narrows and the kept speeds follow.
  DetectionReach reach{p.velPred, 1.f, 4.f, p.strikerSpeed};
  place(p, {{0.f, 0.f, 0.f, 1.f}, {3.5f, 0.f, 0.f, 1.f}, {-3.3f, 0.f, 0.f, 1.f}, {20.f, 0.f, 0.f, 1.f}}, 3);
  p.realIndices(3) = 0;
  for (int k = 0; k < 4; ++k) {
    p.priorReachSpeed(k) = 0.f;
    for (int d = 0; d < 3; ++d) p.velPred(k, d) = 0.f;
  }
  p.velPred(1, 0) = -2.f;
  const Vf prior = p.priorReachSpeed;
  const auto substep = [&] {
    copyPriorReachToImagesKokkos(prior, 4, 3, p.realIndices);
    const int n = findCollisions(p, 0.1f, reach.struckBy(prior));
    const PairSet rows = rowsOf(p.pairs, n);
    return std::make_pair(rows, spreadStrikerSpeedKokkos(reach, p.pairs, n, p.posPred, p.rad, 4, 3, p.realIndices,
                                                         0.1f, prior));
  };
  auto [rows, widening] = substep();
  EXPECT_EQ(rows, (PairSet{{0, 1}}));
  EXPECT_EQ(widening, 2.f);
  const float kept[] = {2.f, 2.f, 0.f};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(prior(k), kept[k]) << k;

  std::tie(rows, widening) = substep();
  EXPECT_EQ(prior(3), 2.f);  // the image's cube is its body's
  EXPECT_EQ(rows, (PairSet{{0, 1}, {0, 2}}));
  EXPECT_EQ(widening, 0.f);

  p.posPred(1, 0) = 9.f;  // the striker moves out of reach
  std::tie(rows, widening) = substep();
  EXPECT_EQ(widening, 0.f);
  EXPECT_EQ(prior(0), 0.f);
  EXPECT_EQ(prior(1), 2.f);
}
