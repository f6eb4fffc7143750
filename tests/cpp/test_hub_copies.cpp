// Hub copy assignment and the hub statistics, on hand-made edge lists and on
// a contact graph taken from a real scene.
#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/coloring/ColoringInvariant.hpp"
#include "dem/coloring/ContactColoring.hpp"
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/copies/EdgeEnds.hpp"
#include "dem/copies/HubCopies.hpp"
#include "dem/copies/HubStats.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Growth.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace gralon::dem;
using gralon::test::makeView;
using gralon::test::singleThread;

namespace {

// An edge list with its degrees, as the copy stage hands it over.
struct Graph {
  std::vector<int> a, b;
  int nVert = 0;

  void add(int u, int v) {
    a.push_back(u);
    b.push_back(v);
  }
  int edges() const { return static_cast<int>(a.size()); }
};

struct Built {
  Vi eA, eB, degree;
  PhaseCopies copies;
};

Built build(const Graph& g, int firstSlot, const ExecSpace& exec = ExecSpace()) {
  Built r{makeView(g.a), makeView(g.b), Vi("degree", g.nVert), {}};
  vertexDegreeKokkos(r.eA, r.eB, g.edges(), g.nVert, r.degree);
  buildHubCopiesKokkos(exec, r.eA, r.eB, g.edges(), g.nVert, firstSlot, r.degree, r.copies);
  return r;
}

// The assignment written out serially: a hub's ends, visited in edge order
// with A before B, go to its copies in turn.
struct Expected {
  std::vector<int> slotA, slotB, hubv, hubs, base;
  int extra = 0, maxDegree = 0;
};

Expected reference(const Graph& g, int firstSlot) {
  std::vector<int> degree(g.nVert, 0);
  for (int e = 0; e < g.edges(); ++e) {
    if (g.a[e] >= 0) ++degree[g.a[e]];
    if (g.b[e] >= 0) ++degree[g.b[e]];
  }
  Expected x;
  std::vector<int> firstExtra(g.nVert, -1), copies(g.nVert, 0), dealt(g.nVert, 0);
  for (int v = 0; v < g.nVert; ++v) {
    if (degree[v] <= 32) continue;
    copies[v] = (degree[v] + 31) / 32;
    firstExtra[v] = firstSlot + x.extra;
    x.hubv.push_back(v);
    x.hubs.push_back(copies[v]);
    for (int j = 1; j < copies[v]; ++j) x.base.push_back(v);
    x.extra += copies[v] - 1;
    x.maxDegree = std::max(x.maxDegree, degree[v]);
  }
  const auto slotOf = [&](int v) {
    if (v < 0 || copies[v] == 0) return -1;
    const int j = dealt[v]++ % copies[v];
    return j == 0 ? v : firstExtra[v] + j - 1;
  };
  for (int e = 0; e < g.edges(); ++e) {
    x.slotA.push_back(slotOf(g.a[e]));
    x.slotB.push_back(slotOf(g.b[e]));
  }
  return x;
}

std::vector<int> rows(const Vi& v, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(v(i));
  return out;
}

void expectAssignment(const Built& got, const Expected& want, int firstSlot) {
  const int n = static_cast<int>(want.slotA.size());
  const PhaseCopies& pc = got.copies;
  EXPECT_EQ(pc.firstExtraSlot, firstSlot);
  ASSERT_EQ(pc.numHubs, static_cast<int>(want.hubv.size()));
  EXPECT_EQ(pc.numExtraSlots, want.extra);
  EXPECT_EQ(pc.maxHubDegree, want.maxDegree);
  EXPECT_EQ(rows(pc.slotA, n), want.slotA);
  EXPECT_EQ(rows(pc.slotB, n), want.slotB);
  EXPECT_EQ(rows(pc.hubv, pc.numHubs), want.hubv);
  EXPECT_EQ(rows(pc.hubs, pc.numHubs), want.hubs);
  EXPECT_EQ(rows(pc.base, pc.numExtraSlots), want.base);
}

// Ends per slot after redirection: what each copy carries.
std::map<int, int> loads(const Built& r, int nEdges) {
  std::map<int, int> load;
  for (int e = 0; e < nEdges; ++e) {
    const int ends[2][2] = {{r.eA(e), r.copies.slotA(e)}, {r.eB(e), r.copies.slotB(e)}};
    for (const auto& end : ends)
      if (end[0] >= 0) ++load[end[1] >= 0 ? end[1] : end[0]];
  }
  return load;
}

}  // namespace

TEST(HubCopies, CopiesPerDegreeAndRoundRobin) {
  struct Case {
    int degree;
    std::vector<int> wantLoads;  // hub slot first, then its extra slots
  };
  const Case cases[] = {{32, {32}}, {33, {17, 16}}, {64, {32, 32}}, {65, {22, 22, 21}}};
  const int firstSlot = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE("degree " + std::to_string(c.degree));
    // A star at vertex 3 whose ends alternate between side A and side B.
    Graph g;
    g.nVert = c.degree + 4;
    for (int i = 0; i < c.degree; ++i) {
      const int leaf = i + 4;
      if (i % 2 == 0)
        g.add(3, leaf);
      else
        g.add(leaf, 3);
    }
    const Built r = build(g, firstSlot);
    expectAssignment(r, reference(g, firstSlot), firstSlot);
    const int copies = static_cast<int>(c.wantLoads.size());
    for (int e = 0; e < c.degree; ++e) {
      // Edge e is the hub's e-th end: copy e mod c; the leaf end stays put.
      const int j = e % copies;
      const int want = copies == 1 ? -1 : (j == 0 ? 3 : firstSlot + j - 1);
      EXPECT_EQ(e % 2 == 0 ? r.copies.slotA(e) : r.copies.slotB(e), want) << "edge " << e;
      EXPECT_EQ(e % 2 == 0 ? r.copies.slotB(e) : r.copies.slotA(e), -1) << "edge " << e;
    }
    const std::map<int, int> load = loads(r, g.edges());
    EXPECT_EQ(load.at(3), c.wantLoads[0]);
    for (int j = 1; j < copies; ++j) EXPECT_EQ(load.at(firstSlot + j - 1), c.wantLoads[j]) << "copy " << j;
  }
}

TEST(HubCopies, TwoHubsNumberTheirSlotsInVertexOrder) {
  // Vertex 4 of degree 40 and vertex 9 of degree 70, joined by one edge and
  // otherwise touching leaves 10 to 99; the lists interleave so that ranks mix.
  Graph g;
  g.nVert = 100;
  g.add(9, 4);
  int leaf = 0;
  for (int i = 0; i < 69; ++i) {
    g.add(10 + leaf++ % 90, 9);
    if (i < 39) g.add(4, 10 + leaf++ % 90);
  }
  const Built r = build(g, 100);
  ASSERT_EQ(r.degree(4), 40);
  ASSERT_EQ(r.degree(9), 70);
  const Expected want = reference(g, 100);
  EXPECT_EQ(want.hubv, (std::vector<int>{4, 9}));
  EXPECT_EQ(want.hubs, (std::vector<int>{2, 3}));
  EXPECT_EQ(want.base, (std::vector<int>{4, 9, 9}));
  EXPECT_EQ(want.extra, 3);
  EXPECT_EQ(want.maxDegree, 70);
  expectAssignment(r, want, 100);

  // The shared edge is the first end of both hubs: it stays on both hubs' own
  // slots. Extra slot 100 is copy 1 of vertex 4, 101 and 102 copies 1 and 2 of 9.
  EXPECT_EQ(r.copies.slotA(0), 9);
  EXPECT_EQ(r.copies.slotB(0), 4);
  const std::map<int, int> load = loads(r, g.edges());
  EXPECT_EQ(load.at(4), 20);
  EXPECT_EQ(load.at(100), 20);
  EXPECT_EQ(load.at(9), 24);
  EXPECT_EQ(load.at(101), 23);
  EXPECT_EQ(load.at(102), 23);
  int hubEnds = 0;
  for (int s : {4, 9, 100, 101, 102}) hubEnds += load.at(s);
  EXPECT_EQ(hubEnds, 110);
}

TEST(HubCopies, SelfEdgeSplitsAndOtherEndsStay) {
  // Vertex 2 has a self-edge (two ends) among 33 further ends; vertex 0 has
  // only boundary edges and one excluded edge, vertex 1 touches the hub.
  Graph g;
  g.nVert = 40;
  for (int i = 0; i < 20; ++i) g.add(2, i + 5);
  g.add(2, 2);
  g.add(1, 2);
  g.add(0, -1);
  g.add(-1, -1);
  for (int i = 0; i < 12; ++i) g.add(i + 25, 2);
  const Built r = build(g, 40);
  ASSERT_EQ(r.degree(2), 35);
  expectAssignment(r, reference(g, 40), 40);
  // Ends 20 and 21 of the hub: even rank on the hub, odd rank on slot 40.
  EXPECT_EQ(r.copies.slotA(20), 2);
  EXPECT_EQ(r.copies.slotB(20), 40);
  EXPECT_EQ(r.copies.slotA(21), -1);  // non-hub end beside a hub end
  EXPECT_EQ(r.copies.slotB(21), 2);
  EXPECT_EQ(r.copies.slotA(22), -1);
  EXPECT_EQ(r.copies.slotB(22), -1);
  EXPECT_EQ(r.copies.slotA(23), -1);
  EXPECT_EQ(r.copies.slotB(23), -1);
}

TEST(HubCopies, NoHubResetsHeaderAndSlotsOnly) {
  Graph g;
  g.nVert = 40;
  for (int i = 0; i < 32; ++i) g.add(0, i + 1);  // degree 32: no hub
  g.add(3, -1);

  PhaseCopies pc;
  pc.numHubs = 5;
  pc.numExtraSlots = 9;
  pc.numGroups = 7;
  pc.maxHubDegree = 99;
  ensureViewCapacity(pc.slotA, 200, kCopiesSlotALabel);
  ensureViewCapacity(pc.slotB, 200, kCopiesSlotBLabel);
  ensureViewCapacity(pc.hubv, 3, kCopiesHubvLabel);
  ensureViewCapacity(pc.hubs, 3, kCopiesHubsLabel);
  ensureViewCapacity(pc.base, 3, kCopiesBaseLabel);
  Kokkos::deep_copy(pc.slotA, 77);
  Kokkos::deep_copy(pc.slotB, 78);
  Kokkos::deep_copy(pc.hubv, 5);
  Kokkos::deep_copy(pc.hubs, 6);
  Kokkos::deep_copy(pc.base, 7);
  const int* slotData = pc.slotA.data();

  Built r{makeView(g.a), makeView(g.b), Vi("degree", g.nVert), pc};
  vertexDegreeKokkos(r.eA, r.eB, g.edges(), g.nVert, r.degree);
  buildHubCopiesKokkos(r.eA, r.eB, g.edges(), g.nVert, 41, r.degree, r.copies);
  const PhaseCopies& out = r.copies;
  EXPECT_EQ(out.numHubs, 0);
  EXPECT_EQ(out.numExtraSlots, 0);
  EXPECT_EQ(out.maxHubDegree, 0);
  EXPECT_EQ(out.firstExtraSlot, 41);
  EXPECT_EQ(out.numGroups, 7);
  EXPECT_EQ(out.slotA.data(), slotData);  // large enough: kept
  for (int e = 0; e < g.edges(); ++e) {
    EXPECT_EQ(out.slotA(e), -1);
    EXPECT_EQ(out.slotB(e), -1);
  }
  EXPECT_EQ(out.slotA(g.edges()), 77);  // beyond the edges: untouched
  EXPECT_EQ(out.hubv(0), 5);
  EXPECT_EQ(out.hubs(2), 6);
  EXPECT_EQ(out.base(1), 7);

  // No edges and no vertices at all.
  PhaseCopies empty;
  buildHubCopiesKokkos(Vi(), Vi(), 0, 0, 0, Vi(), empty);
  EXPECT_EQ(empty.numHubs, 0);
  EXPECT_EQ(empty.hubv.data(), nullptr);
}

TEST(HubCopies, SameAssignmentOnOneThreadAndOnAll) {
  // Enough hub ends that the key sort runs its parallel passes.
  std::mt19937 rng(2024);
  Graph g;
  g.nVert = 3000;
  std::uniform_int_distribution<int> any(0, g.nVert - 1), hub(0, 24), kind(0, 19);
  for (int e = 0; e < 60000; ++e) {
    const int k = kind(rng);
    const int a = k < 8 ? hub(rng) * 97 : any(rng);  // vertices 0, 97, ... are hubs
    const int b = k == 0 ? -1 : (k == 1 ? a : (k < 12 ? any(rng) : hub(rng) * 97));
    g.add(k == 2 ? -1 : a, k == 2 ? -1 : b);
  }
  const int firstSlot = g.nVert + 17;
  const Expected want = reference(g, firstSlot);
  std::printf("%zu hubs, %d extra slots, largest degree %d\n", want.hubv.size(), want.extra, want.maxDegree);
  ASSERT_GE(want.hubv.size(), 25u);

  const Built one = build(g, firstSlot, singleThread());
  expectAssignment(one, want, firstSlot);
  const Built all = build(g, firstSlot);
  expectAssignment(all, want, firstSlot);
  for (const auto& [slot, n] : loads(all, g.edges())) ASSERT_LE(n, 32) << "slot " << slot;
}

TEST(HubCopies, OversizedOrInconsistentCountsThrow) {
  struct Case {
    const char* name;
    std::vector<int> degree;
    int firstSlot;
    std::string what;
  };
  // The edge list has 40 ends at vertex 0; the degrees are given directly.
  Graph g;
  g.nVert = 3;
  for (int i = 0; i < 40; ++i) g.add(0, -1);
  const Case cases[] = {
      {"hub ends beyond 32 bits", {INT_MAX, 200, 1}, 0,
       "buildHubCopiesKokkos: 2147483847 edge ends at hubs exceed the 32-bit entry range"},
      {"extra slots beyond 32 bits", {40, 0, 0}, INT_MAX,
       "buildHubCopiesKokkos: extra slots 2147483647 + 1 exceed the 32-bit slot range"},
      {"degree above the ends", {45, 0, 0}, 3,
       "buildHubCopiesKokkos: the vertex degrees count 45 edge ends at hubs, the edge list has 40"},
      {"degree below the ends", {33, 0, 0}, 3,
       "buildHubCopiesKokkos: the vertex degrees count 33 edge ends at hubs, the edge list has 40"},
      {"hub without ends", {40, 33, 0}, 3,
       "buildHubCopiesKokkos: the vertex degrees count 73 edge ends at hubs, the edge list has 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseCopies pc;
    pc.maxHubDegree = 50;
    try {
      buildHubCopiesKokkos(makeView(g.a), makeView(g.b), g.edges(), g.nVert, c.firstSlot, makeView(c.degree), pc);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()), c.what);
    }
    // Nothing half-built is left behind: no hub, no redirected end.
    EXPECT_EQ(pc.numHubs, 0);
    EXPECT_EQ(pc.numExtraSlots, 0);
    EXPECT_EQ(pc.maxHubDegree, 0);
    for (int e = 0; e < g.edges(); ++e) ASSERT_EQ(pc.slotA(e), -1);
  }
}

// ---------------------------------------------------------------------------
// Hub statistics
// ---------------------------------------------------------------------------

TEST(HubStats, LightHubsCompareOwnMassWithMeanPartnerMass) {
  // Hub 0 touches bodies 1-8 (mass 0.5) and 9-10 and, besides, 30 boundaries.
  // Hubs 20 and 21 touch each other once and boundaries otherwise.
  Graph g;
  g.nVert = 24;
  for (int i = 1; i <= 10; ++i) g.add(i % 2 ? 0 : i, i % 2 ? i : 0);
  for (int i = 0; i < 30; ++i) g.add(0, -1);
  g.add(20, 21);
  for (int i = 0; i < 80; ++i) g.add(i % 2 ? 20 : 21, -1);
  g.add(-1, -1);  // excluded
  const Built r = build(g, g.nVert);
  ASSERT_EQ(r.copies.numHubs, 3);

  struct Case {
    const char* name;
    float hub0, partners910, hub20, hub21;  // inverse masses
    int want;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      // Partners of hub 0 weigh 8 x 0.5 + 2 x 2 = 8 over 10: 10 x 0.8 = 8 is not above 8.
      {"mass 8 against mean 0.8", 0.125f, 0.5f, 0.f, 0.f, 0},
      {"mass 4 against mean 0.8", 0.25f, 0.5f, 0.f, 0.f, 1},
      {"static hub", 0.f, 0.5f, 0.f, 0.f, 0},
      {"hub of NaN inverse mass", nan, 0.5f, 0.f, 0.f, 0},
      // Counted, bodies 9 and 10 would lower the mean to 0.4 (or make it NaN).
      {"static partners take no part", 0.25f, 0.f, 0.f, 0.f, 1},
      {"NaN partners take no part", 0.25f, nan, 0.f, 0.f, 1},
      {"hub pair: the lighter one", 0.125f, 0.5f, 1.f, 0.01f, 1},
      {"hub pair of equal mass: both", 0.125f, 0.5f, 2.f, 2.f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> inv(g.nVert, 1.f);
    for (int i = 1; i <= 8; ++i) inv[i] = 2.f;
    inv[9] = inv[10] = c.partners910;
    inv[0] = c.hub0;
    inv[20] = c.hub20;
    inv[21] = c.hub21;
    EXPECT_EQ(countLightHubsKokkos(r.copies, r.eA, r.eB, g.edges(), g.nVert, makeView(inv)), c.want);
  }

  // Every partner static, or boundaries only: nothing counted, never light.
  std::vector<float> inv(g.nVert, 0.f);
  inv[0] = 100.f;
  EXPECT_EQ(countLightHubsKokkos(r.copies, r.eA, r.eB, g.edges(), g.nVert, makeView(inv)), 0);
  Graph boundaryOnly;
  boundaryOnly.nVert = 2;
  for (int i = 0; i < 40; ++i) boundaryOnly.add(1, -1);
  const Built b = build(boundaryOnly, 2);
  ASSERT_EQ(b.copies.numHubs, 1);
  EXPECT_EQ(countLightHubsKokkos(b.copies, b.eA, b.eB, boundaryOnly.edges(), 2, makeView<float>({1.f, 1.f})), 0);

  // Without hubs nothing is looked at, not even the views.
  EXPECT_EQ(countLightHubsKokkos(PhaseCopies{}, Vi(), Vi(), 10, 10, Vf()), 0);
}

TEST(HubStats, SplitBodiesCountGroupsWithSeveralActiveEntries) {
  PhaseCopies pc;
  pc.gk = makeView<int>({1, 2, 5, 3});
  pc.numGroups = 3;
  EXPECT_EQ(countSplitBodiesKokkos(pc), 2);
  pc.numGroups = 4;
  EXPECT_EQ(countSplitBodiesKokkos(pc), 3);
  pc.numGroups = 0;
  EXPECT_EQ(countSplitBodiesKokkos(pc), 0);
  EXPECT_EQ(countSplitBodiesKokkos(PhaseCopies{}), 0);
}

// ---------------------------------------------------------------------------
// A real scene: one large sphere with 70 small ones resting on it
// ---------------------------------------------------------------------------

namespace {

// Sphere of radius 10 at the origin, 70 of radius 1 on Fibonacci directions,
// each 0.05 into it and far from the others. Runs the broad phase, the narrow
// phase and the manifold reduction on it; returns the contact count.
int buildStarScene(Simulation& sim) {
  const int small = 70;
  std::vector<float> xyz = {0.f, 0.f, 0.f};
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < small; ++i) {
    const double z = 1.0 - (i + 0.5) * 2.0 / small;
    const double r = std::sqrt(1.0 - z * z);
    const double d = 10.95;
    xyz.push_back(static_cast<float>(d * r * std::cos(golden * i)));
    xyz.push_back(static_cast<float>(d * r * std::sin(golden * i)));
    xyz.push_back(static_cast<float>(d * z));
  }
  setPositions(sim, xyz);
  Particles& p = sim.particles;
  p.scale(0) = 10.f;
  Kokkos::deep_copy(p.posPred, p.pos);
  Kokkos::deep_copy(p.quatPred, p.quat);
  for (int i = 0; i < p.numParticles; ++i) p.realIndices(i) = i;
  fillWorldRadiiKokkos(p.scale, p.rad, p.globalScale, p.baseRadius, p.numTotal);

  const float skin = 0.1f;
  const int nPairs = findCollisions(p, skin);
  int count = runNarrowPhase(ExecSpace(), p, nPairs, skin);
  if (count > p.contactCapacity) {
    ensureContactCapacity(p, 0, static_cast<std::int64_t>(count) + count / 2 + 64);
    count = runNarrowPhase(ExecSpace(), p, nPairs, skin);
  }
  reduceContactsToManifoldsKokkos(p.contacts, count, p.manifolds, p.manifoldCount, p.contactSlot);
  return count;
}

// Edges of one colour share no vertex once the override is applied.
void expectProperColouring(const Vi& colours, const Vi& eA, const Vi& eB, const SlotOverride& o, int n) {
  std::set<std::pair<int, int>> taken;
  for (int e = 0; e < n; ++e) {
    const int c = colours(e);
    ASSERT_GE(c, 0) << "edge " << e;
    const int a = resolveEndA(o, e, eA(e));
    const int b = eB(e) < 0 ? -1 : resolveEndB(o, e, eB(e));
    EXPECT_TRUE(taken.insert({c, a}).second) << "colour " << c << " twice at vertex " << a;
    if (b >= 0 && b != a) EXPECT_TRUE(taken.insert({c, b}).second) << "colour " << c << " twice at vertex " << b;
  }
}


}  // namespace

TEST(HubCopies, SplittingARealHubLetsBothPhaseGraphsColour) {
  Simulation sim(71);
  const int nContacts = buildStarScene(sim);
  Particles& p = sim.particles;
  const int nManifolds = p.manifoldCount();
  std::printf("%d contacts, %d manifolds\n", nContacts, nManifolds);
  ASSERT_EQ(nContacts, 70);
  ASSERT_EQ(nManifolds, 70);

  // Velocity phase: 70 manifolds at body 0 need more than 64 colours.
  int leftover = 0;
  colorManifoldsKokkos(p.manifolds, nManifolds, p.realIndices, p.numParticles, p.manifoldColor, p.bodyWinner,
                       p.bodyColorMask, leftover, {}, {}, true, 0);
  EXPECT_EQ(leftover, 6);

  const Vi eA("gralon::dem::copies_eA", nManifolds), eB("gralon::dem::copies_eB", nManifolds);
  velocityEdgeEndsKokkos(p.manifolds, nManifolds, p.realIndices, p.manifoldColor, eA, eB);
  ensureViewCapacity(p.vertexDegree, p.numParticles, "gralon::dem::vertexDegree");
  vertexDegreeKokkos(eA, eB, nManifolds, p.numParticles, p.vertexDegree);
  EXPECT_EQ(p.vertexDegree(0), 70);
  buildHubCopiesKokkos(eA, eB, nManifolds, p.numParticles, p.numTotal, p.vertexDegree, p.velocityCopies);
  const PhaseCopies& vc = p.velocityCopies;
  EXPECT_EQ(vc.numHubs, 1);
  EXPECT_EQ(vc.numExtraSlots, 2);
  EXPECT_EQ(vc.firstExtraSlot, 71);
  EXPECT_EQ(vc.maxHubDegree, 70);

  const int velSlots = p.numTotal + vc.numExtraSlots;
  if (velSlots > p.capacity) ensureParticleCapacity(p, velSlots + 64);
  const SlotOverride velOverride{vc.slotA, vc.slotB, {}, 1.0f};
  const int velColours = colorManifoldsKokkos(p.manifolds, nManifolds, p.realIndices, p.numParticles, p.manifoldColor,
                                              p.bodyWinner, p.bodyColorMask, leftover, {}, velOverride, true, velSlots);
  std::printf("velocity: %d colours after splitting\n", velColours);
  EXPECT_EQ(leftover, 0);
  EXPECT_LE(velColours, 24);
  std::string errors;
  if (leftover > 0) checkColoringInvariant("velocity", p.manifoldColor, nManifolds, eA, eB, p.vertexDegree, errors);
  expectProperColouring(p.manifoldColor, eA, eB, velOverride, nManifolds);

  // Position phase: every contact its own unit, raw slots as vertices.
  const Vi unitColours("unitColor", nContacts);
  colorContactsKokkos(p.contacts, nContacts, p.numTotal, unitColours, p.bodyWinner, p.bodyColorMask, leftover, {},
                      PosUnits{}, {}, 0);
  EXPECT_EQ(leftover, 6);
  const Vi uA("gralon::dem::copies_eA", nContacts), uB("gralon::dem::copies_eB", nContacts);
  positionEdgeEndsKokkos(p.contacts, PosUnits{}, nContacts, unitColours, uA, uB);
  ensureViewCapacity(p.vertexDegree, p.numTotal, "gralon::dem::vertexDegree");
  vertexDegreeKokkos(uA, uB, nContacts, p.numTotal, p.vertexDegree);
  buildHubCopiesKokkos(uA, uB, nContacts, p.numTotal, p.numTotal, p.vertexDegree, p.positionCopies);
  const PhaseCopies& pc = p.positionCopies;
  EXPECT_EQ(pc.numExtraSlots, 2);
  const int posSlots = p.numTotal + pc.numExtraSlots;
  if (posSlots > p.capacity) ensureParticleCapacity(p, posSlots + 64);
  const SlotOverride posOverride{pc.slotA, pc.slotB, {}, 1.0f};
  colorContactsKokkos(p.contacts, nContacts, p.numTotal, unitColours, p.bodyWinner, p.bodyColorMask, leftover, {},
                      PosUnits{}, posOverride, posSlots);
  EXPECT_EQ(leftover, 0);
  if (leftover > 0) checkColoringInvariant("position", unitColours, nContacts, uA, uB, p.vertexDegree, errors);
  expectProperColouring(unitColours, uA, uB, posOverride, nContacts);
  EXPECT_EQ(errors, "");
}
