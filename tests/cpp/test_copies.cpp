/*
 * Checks the bookkeeping that lets an edge of the contact graph end at a copy slot instead of its
 * body, and the extraction of those edges. PhaseCopies holds the counts and the views,
 * SlotOverride borrows views to redirect an edge's ends or scale a split one, and negative entries
 * mean no redirect. The edge-end functions turn manifolds or position units into two arrays of
 * vertices, with -1 for an end that must not count, and vertexDegreeKokkos then tallies those
 * arrays per vertex.
 */
#include "dem/copies/EdgeEnds.hpp"
#include "dem/copies/PhaseCopies.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {


using gralon::test::contact;
using gralon::test::makeView;

ManifoldC manifold(int a, int b) {
  ManifoldC m;
  m.bodyA = a;
  m.bodyB = b;
  return m;
}



// Ten real bodies plus two periodic images: slot 10 images body 9, slot 11 body 2.
Vi realIndicesWithGhosts() { return makeView<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 2}); }

}  // namespace

// Edge 1000 is far past the end of the empty views, so resolution has to test for a missing view
// before indexing it. The default vertex -1 must come back unchanged as well, since it marks a
// boundary.
TEST(PhaseCopies, DefaultsAreEmptyAndRedirectNothing) {
  PhaseCopies pc;
  EXPECT_EQ(pc.numHubs, 0);
  EXPECT_EQ(pc.numExtraSlots, 0);
  EXPECT_EQ(pc.numGroups, 0);
  EXPECT_EQ(pc.firstExtraSlot, 0);
  EXPECT_EQ(pc.maxHubDegree, 0);
  for (const Vi& v : {pc.slotA, pc.slotB, pc.base, pc.hubv, pc.hubs, pc.gstart, pc.gslot, pc.gk}) {
    EXPECT_EQ(v.extent(0), 0u);
    EXPECT_EQ(v.data(), nullptr);
  }
  for (const V3& v : {pc.gshift, pc.seedx, pc.seedw}) {
    EXPECT_EQ(v.extent(0), 0u);
    EXPECT_EQ(v.data(), nullptr);
  }
  EXPECT_EQ(pc.gact.extent(0), 0u);
  EXPECT_EQ(pc.gact.data(), nullptr);

  SlotOverride def;
  EXPECT_EQ(def.slotA.extent(0), 0u);
  EXPECT_EQ(def.slotB.extent(0), 0u);
  EXPECT_EQ(def.splitFlag.extent(0), 0u);
  EXPECT_EQ(def.splitScale, 1.0f);

  const SlotOverride fromCopies{pc.slotA, pc.slotB, {}, 1.0f};
  for (const SlotOverride& o : {def, fromCopies}) {
    for (int edge : {0, 3, 1000}) {
      for (int vertex : {-1, 0, 17}) {
        EXPECT_EQ(resolveEndA(o, edge, vertex), vertex);
        EXPECT_EQ(resolveEndB(o, edge, vertex), vertex);
      }
    }
  }
}

// An entry of zero or more replaces the vertex, and a negative one keeps it. With both views set,
// edge 1 reads 12 for A and -1 for B, so the ends (4, 6) become (12, 6). The default is not
// consulted: a boundary end of -1 with entry 0 resolves to vertex 0, so boundary rows need a
// negative entry to remain boundaries.
TEST(PhaseCopies, ResolutionTestsEachSideOnItsOwn) {
  const Vi redirect = makeView<int>({-1, 12, 0, -7});
  struct Case {
    const char* name;
    SlotOverride o;
    int edge;
    int defA, defB;
    int wantA, wantB;
  };
  const SlotOverride onlyA{redirect, {}, {}, 1.0f};
  const SlotOverride onlyB{{}, redirect, {}, 1.0f};
  const SlotOverride both{redirect, makeView<int>({5, -1, -1, 3}), {}, 1.0f};
  const Case cases[] = {
      {"negative entry keeps default", onlyA, 0, 4, 6, 4, 6},
      {"entry replaces end A only", onlyA, 1, 4, 6, 12, 6},
      {"entry zero is a vertex", onlyA, 2, 4, 6, 0, 6},
      {"any negative keeps default", onlyA, 3, 4, 6, 4, 6},
      {"entry replaces end B only", onlyB, 1, 4, 6, 4, 12},
      {"B redirect of a boundary end is still literal", onlyB, 2, 4, -1, 4, 0},
      {"independent sides A kept B redirected", both, 0, 4, 6, 4, 5},
      {"independent sides A redirected B kept", both, 1, 4, 6, 12, 6},
      {"both redirected", both, 3, 4, 6, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveEndA(c.o, c.edge, c.defA), c.wantA);
    EXPECT_EQ(resolveEndB(c.o, c.edge, c.defB), c.wantB);
  }
}

// A nonzero flag counts whatever its value, as vertex 3 with flag 2 shows. A boundary end of -1
// must not be used as an index into the flags, and without a flags view the scale is 1 even though
// splitScale is 0.5.
TEST(PhaseCopies, SplitScaleWhenEitherEndIsFlagged) {
  const auto flags = makeView<std::uint8_t>({0, 1, 0, 2});
  const SlotOverride o{{}, {}, flags, 0.5f};
  struct Case {
    const char* name;
    SlotOverride o;
    int a, b;
    float want;
  };
  const Case cases[] = {
      {"no flags view: never scaled", SlotOverride{{}, {}, {}, 0.5f}, 1, 3, 1.0f},
      {"neither end flagged", o, 0, 2, 1.0f},
      {"end A flagged", o, 1, 2, 0.5f},
      {"end B flagged", o, 0, 3, 0.5f},
      {"boundary row, A unflagged", o, 2, -1, 1.0f},
      {"boundary row, A flagged", o, 3, -1, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitScaleOf(c.o, c.a, c.b), c.want);
  }
}

// Old slot entries survive the reset, so the counts, not the buffer contents, tell what is in use.
// The largest degree is carried across resets, while firstExtraSlot takes the new value 57.
TEST(PhaseCopies, HeaderResetKeepsLargestDegreeAndBuffers) {
  PhaseCopies pc;
  pc.numHubs = 2;
  pc.numExtraSlots = 3;
  pc.numGroups = 4;
  pc.firstExtraSlot = 100;
  pc.maxHubDegree = 70;
  ensureViewCapacity(pc.slotA, 8, kCopiesSlotALabel);
  pc.slotA(2) = 101;
  resetCopyHeader(pc, 57);
  EXPECT_EQ(pc.numHubs, 0);
  EXPECT_EQ(pc.numExtraSlots, 0);
  EXPECT_EQ(pc.numGroups, 0);
  EXPECT_EQ(pc.firstExtraSlot, 57);
  EXPECT_EQ(pc.maxHubDegree, 70);
  EXPECT_EQ(pc.slotA(2), 101);
}

// Copying a PhaseCopies duplicates the counts but shares the reference-counted views, so a write
// through either object shows in both until one of them reallocates.
TEST(PhaseCopies, CopySharesViewsUntilGrowthAndMoveTransfers) {
  PhaseCopies src;
  src.numHubs = 2;
  src.numExtraSlots = 3;
  src.numGroups = 4;
  src.firstExtraSlot = 100;
  src.maxHubDegree = 77;
  ensureViewCapacity(src.slotA, 8, kCopiesSlotALabel);
  ensureViewCapacity(src.gshift, 4, kCopiesGshiftLabel);
  ensureViewCapacity(src.gact, 4, kCopiesGactLabel);

  PhaseCopies copy(src);
  EXPECT_EQ(copy.numHubs, 2);
  EXPECT_EQ(copy.numExtraSlots, 3);
  EXPECT_EQ(copy.numGroups, 4);
  EXPECT_EQ(copy.firstExtraSlot, 100);
  EXPECT_EQ(copy.maxHubDegree, 77);
  EXPECT_EQ(copy.slotA.data(), src.slotA.data());
  EXPECT_EQ(copy.gshift.data(), src.gshift.data());
  EXPECT_EQ(copy.gact.data(), src.gact.data());
  copy.slotA(3) = 42;
  copy.gshift(1, 2) = 2.5f;
  EXPECT_EQ(src.slotA(3), 42);
  EXPECT_EQ(src.gshift(1, 2), 2.5f);

  // Growth replaces the source's buffer; the copy keeps the old one.
  int* old = src.slotA.data();
  // The first request for 8 rows reserved 8 + 4 + 64 = 76, so 1000 is large enough to force a new
  // buffer.
  ensureViewCapacity(src.slotA, 1000, kCopiesSlotALabel);
  EXPECT_NE(src.slotA.data(), old);
  EXPECT_EQ(copy.slotA.data(), old);
  EXPECT_EQ(copy.slotA(3), 42);

  // gact was not regrown and is still shared, so replacing the copy must release exactly one
  // reference to it.
  const int uses = src.gact.use_count();
  copy = PhaseCopies();
  EXPECT_EQ(copy.numHubs, 0);
  EXPECT_EQ(copy.maxHubDegree, 0);
  EXPECT_EQ(copy.slotA.extent(0), 0u);
  EXPECT_EQ(copy.gact.extent(0), 0u);
  EXPECT_EQ(src.gact.use_count(), uses - 1);
}

namespace {

// Checks the growth rule for a one- or two-dimensional view type. Requests that fit, including
// zero and negative ones, leave the buffer and its label alone. A larger request n allocates n + n
// / 2 + 64 rows under the new label and drops the old contents, so callers must refill the view.
template <class V>
void checkCapacity(const char* label) {
  SCOPED_TRACE(label);
  V empty;
  ensureViewCapacity(empty, 0, label);
  EXPECT_EQ(empty.data(), nullptr);

  V v("orig", 10);
  auto* data = v.data();
  Kokkos::deep_copy(v, 7);
  for (std::int64_t n : {0L, -5L, 1L, 10L}) {
    ensureViewCapacity(v, n, label);
    EXPECT_EQ(v.data(), data) << "n=" << n;
    EXPECT_EQ(v.label(), "orig");
  }
  EXPECT_EQ(v.extent(0), 10u);
  // Reading the last raw element through span works for views of either rank and shows that the
  // fill of 7 is intact.
  auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace(), v);
  EXPECT_EQ(host.data()[host.span() - 1], 7);

  ensureViewCapacity(v, 11, label);
  EXPECT_EQ(v.extent(0), 80u);  // 11 + 11 / 2 + 64
  EXPECT_NE(v.data(), data);
  EXPECT_EQ(v.label(), label);
  for (std::size_t i = 0; i < v.span(); ++i) ASSERT_EQ(v.data()[i], 0) << "old contents leaked";

  ensureViewCapacity(empty, 1000, label);
  EXPECT_EQ(empty.extent(0), 1564u);
}

}  // namespace

TEST(PhaseCopies, EnsureViewCapacityGrowsWithoutPreserving) {
  checkCapacity<Vi>(kCopiesSlotBLabel);
  checkCapacity<Vu8>(kCopiesGactLabel);
  checkCapacity<V3>(kCopiesSeedxLabel);
}

// Colour -2 removes both ends, while the other negative colours, -1 and -3, still yield an edge.
// Ghost slots are mapped through the real indices: slot 10 becomes body 9 and slot 11 becomes body
// 2. A boundary end stays -1.
TEST(EdgeEnds, VelocityEndsUseRealBodiesAndDropExcluded) {
  struct Case {
    const char* name;
    ManifoldC m;
    int colour;
    int wantA, wantB;
  };
  const Case cases[] = {
      {"coloured pair", manifold(0, 1), 0, 0, 1},
      {"boundary manifold", manifold(2, -1), 1, 2, -1},
      {"excluded", manifold(3, 4), -2, -1, -1},
      {"uncoloured to ghost attaches real body", manifold(5, 10), -3, 5, 9},
      {"ghost as A, not yet coloured", manifold(11, 6), -1, 2, 6},
      {"excluded boundary", manifold(7, -1), -2, -1, -1},
      {"high colour", manifold(8, 7), 40, 8, 7},
  };
  const int n = static_cast<int>(std::size(cases));
  View<ManifoldC*> manifolds("m", n);
  Vi colours("c", n), eA("eA", n), eB("eB", n);
  for (int i = 0; i < n; ++i) {
    manifolds(i) = cases[i].m;
    colours(i) = cases[i].colour;
  }
  velocityEdgeEndsKokkos(manifolds, n, realIndicesWithGhosts(), colours, eA, eB);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(eA(i), cases[i].wantA);
    EXPECT_EQ(eB(i), cases[i].wantB);
  }

  // Degrees over the real bodies: the boundary end adds nothing, the excluded
  // manifold adds nothing, and the ghost's edge counts at body 9.
  Vi degree("deg", 10);
  vertexDegreeKokkos(eA, eB, n, 10, degree);
  // Body 2 reaches 2 through the boundary manifold and through its image in slot 11. Body 7 has 1
  // from the pair (8, 7), since its own boundary manifold is excluded.
  const int want[10] = {1, 1, 2, 0, 0, 1, 1, 1, 1, 1};
  for (int v = 0; v < 10; ++v) EXPECT_EQ(degree(v), want[v]) << "vertex " << v;
}

// Unit u covers unitContacts from unitStart[u] up to unitStart[u + 1], and its first contact
// supplies the ends. Unit 1 spans entries 2 and 3, contacts 4 and 2, so it takes contact 4: (6,
// -5) becomes (6, -1). Colours are indexed by unit, and unit 3 with -2 loses both ends. Ghost
// slots are kept as they are, unlike in the velocity version.
TEST(EdgeEnds, PositionEndsUseFirstContactOfUnitAndRawSlots) {
  // Units deliberately list contacts out of order, so unit u is not contact u.
  const std::vector<ContactC> cs = {
      contact(0, 1),   // 0
      contact(5, 10),  // 1: pair with a ghost image keeps the ghost slot
      contact(2, -1),  // 2: plane 0
      contact(3, 4),   // 3
      contact(6, -5),  // 4: wall, any negative bodyB is a boundary
      contact(5, 10),  // 5
      contact(0, 1),   // 6
      contact(7, 8),   // 7
  };
  PosUnits units;
  units.unitStart = makeView<int>({0, 2, 4, 5, 6, 7});
  units.unitContacts = makeView<int>({1, 5, 4, 2, 3, 7, 0});
  const Vi colours = makeView<int>({0, -1, -3, -2, 2});
  Vi eA = makeView<int>({9, 9, 9, 9, 9}), eB = makeView<int>({9, 9, 9, 9, 9});
  positionEdgeEndsKokkos(makeView(cs), units, 5, colours, eA, eB);
  const int wantA[] = {5, 6, 3, -1, 0};
  const int wantB[] = {10, -1, 4, -1, 1};
  for (int u = 0; u < 5; ++u) {
    EXPECT_EQ(eA(u), wantA[u]) << "unit " << u;
    EXPECT_EQ(eB(u), wantB[u]) << "unit " << u;
  }

  // The velocity edge of the same ghost pair lands on the real body instead.
  Vi vA("vA", 1), vB("vB", 1);
  velocityEdgeEndsKokkos(makeView(std::vector<ManifoldC>{manifold(5, 10)}), 1,
                         realIndicesWithGhosts(), makeView<int>({0}), vA, vB);
  EXPECT_EQ(vA(0), 5);
  EXPECT_EQ(vB(0), 9);

  // Ungrouped units: unit u is contact u.
  PosUnits single;
  const int n = static_cast<int>(cs.size());
  // Without grouping, the colours are read per contact: contact 3 is dropped for its -2, while
  // contact 6 with -3 keeps its ends.
  Vi colAll = makeView<int>({0, 1, 2, -2, 3, -1, -3, 0});
  Vi sA("sA", n), sB("sB", n);
  positionEdgeEndsKokkos(makeView(cs), single, n, colAll, sA, sB);
  const int wantSA[] = {0, 5, 2, -1, 6, 5, 0, 7};
  const int wantSB[] = {1, 10, -1, -1, -1, 10, 1, 8};
  for (int u = 0; u < n; ++u) {
    EXPECT_EQ(sA(u), wantSA[u]) << "contact " << u;
    EXPECT_EQ(sB(u), wantSB[u]) << "contact " << u;
  }
}

TEST(EdgeEnds, EmptyOrNegativeCountsWriteNothing) {
  const auto manifolds = makeView(std::vector<ManifoldC>{manifold(0, 1)});
  const auto contacts = makeView(std::vector<ContactC>{contact(0, 1)});
  const Vi colours = makeView<int>({0});
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    Vi eA = makeView<int>({42}), eB = makeView<int>({43});
    velocityEdgeEndsKokkos(manifolds, n, makeView<int>({0, 1}), colours, eA, eB);
    positionEdgeEndsKokkos(contacts, PosUnits{}, n, colours, eA, eB);
    EXPECT_EQ(eA(0), 42);
    EXPECT_EQ(eB(0), 43);
  }
}

// The first nVert counters are zeroed even when there are no edges to count, and later entries are
// left alone. With two edges, (0, 1) and (3, 3), the self edge adds 2 to vertex 3, giving {1, 1,
// 0, 2, 0}.
TEST(VertexDegree, CountsEndsAndResetsOnlyTheVertexRange) {
  const Vi eA = makeView<int>({0, 3, 2, -1, 1, 3});
  const Vi eB = makeView<int>({1, 3, -1, -1, 0, 2});
  struct Case {
    const char* name;
    int nEdges;
    std::vector<int> want;  // over the first 5 vertices
  };
  const Case cases[] = {
      {"no edges", 0, {0, 0, 0, 0, 0}},
      {"negative edge count", -2, {0, 0, 0, 0, 0}},
      {"self edge counts twice", 2, {1, 1, 0, 2, 0}},
      {"boundary and excluded ends skipped", 4, {1, 1, 1, 2, 0}},
      {"all edges", 6, {2, 2, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vi degree = makeView<int>({9, 9, 9, 9, 9, 77, 78});  // stale values before the reset
    vertexDegreeKokkos(eA, eB, c.nEdges, 5, degree);
    for (int v = 0; v < 5; ++v) EXPECT_EQ(degree(v), c.want[v]) << "vertex " << v;
    EXPECT_EQ(degree(5), 77);
    EXPECT_EQ(degree(6), 78);
  }

  Vi untouched = makeView<int>({4, 5});
  vertexDegreeKokkos(eA, eB, 0, 0, untouched);
  EXPECT_EQ(untouched(0), 4);
  EXPECT_EQ(untouched(1), 5);
}

TEST(VertexDegree, ConcurrentCountMatchesSerial) {
  // Few vertices and many edges so that threads collide on the same counters.
  const int nVert = 97;
  const int nEdges = 300000;
  // The fixed seed makes runs repeatable; the expected counts come from the same draws, so they
  // hold whatever sequence the distribution yields.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> vert(0, nVert - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  Vi eA("eA", nEdges), eB("eB", nEdges);
  std::vector<int> want(nVert, 0);
  for (int e = 0; e < nEdges; ++e) {
    // Out of ten kinds, 0 gives an edge with no ends, 1 a boundary edge, 2 a self edge and the
    // rest ordinary pairs. That averages 1.7 increments per edge, or over 5000 per vertex, so lost
    // concurrent updates would show as low counts.
    const int k = kind(rng);
    const int a = k == 0 ? -1 : vert(rng);
    const int b = k <= 1 ? -1 : (k == 2 ? a : vert(rng));
    eA(e) = a;
    eB(e) = b;
    if (a >= 0) ++want[a];
    if (b >= 0) ++want[b];
  }
  Vi degree("deg", nVert + 3);
  // The fill of -1 exposes a missing reset inside the range and a stray write in the three extra
  // rows.
  Kokkos::deep_copy(degree, -1);
  vertexDegreeKokkos(eA, eB, nEdges, nVert, degree);
  for (int v = 0; v < nVert; ++v) ASSERT_EQ(degree(v), want[v]) << "vertex " << v;
  for (int v = nVert; v < nVert + 3; ++v) EXPECT_EQ(degree(v), -1);
}
