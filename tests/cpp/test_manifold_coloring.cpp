/*
 * Checks the manifold colourers on small hand-made graphs and on random ones, from a cold start
 * and from a previous colouring. A test builds a Graph on host vectors; runCold or runWarm copies
 * it into views, calls the colourer and gathers codes, masks and counts in an Outcome. That
 * Outcome is compared with worked values, with a serial reference that replays the rounds, or with
 * the bare rule that a vertex carries a colour once. A code of 0 to 63 is a colour, -1 an open
 * edge, -2 an excluded one and -3 one that found no free colour.
 */
#include "dem/coloring/EdgeColoring.hpp"
#include "dem/coloring/ManifoldColoring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

// ---------------------------------------------------------------- fixtures

struct Edge {
  int a = 0;
  int b = -1;  // -1: boundary manifold
  // Contact points; an edge with fewer than one is excluded and gets code -2.
  int count = 1;
};

// Edges name slots, not bodies. Slots below bodyCount are the bodies themselves in the graphs
// here, and later slots are images whose map entry repeats a body, so two different slots can be
// one vertex.
struct Graph {
  std::vector<Edge> edges;
  std::vector<int> map;          // slot -> real body
  int bodyCount = 0;             // owned bodies
  // Any nonzero value excludes the edge, not just 1.
  std::vector<std::uint8_t> sleep;  // empty or one per edge
  // A negative entry keeps the vertex that map gives for that end.
  std::vector<int> slotA, slotB;    // empty or one per edge
  // Sizes the winner and mask arrays in runCold, so it must exceed every override slot.
  int slotCount = 0;                // > 0 with overrides
  // Drops a pair whose end A has the larger real body, so that of a periodic pair seen from both
  // sides one copy stays.
  bool dedupe = false;
};

template <class T>
View<T*> toView(const std::vector<T>& v) {
  // The view owns a copy of the elements, so the vector may be a temporary. The plain host loop
  // needs views that the host can write.
  View<T*> out("test", v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return out;
}

View<ManifoldC*> manifoldsOf(const std::vector<Edge>& edges) {
  View<ManifoldC*> out("test_manifolds", edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    out(i).bodyA = edges[i].a;
    out(i).bodyB = edges[i].b;
    out(i).count = edges[i].count;
  }
  return out;
}

std::vector<int> toVector(const Vi& v, int n) {
  // Reads only the first n entries, because the views are allocated with at least one element even
  // when there are no edges.
  std::vector<int> out(n);
  for (int i = 0; i < n; ++i) out[i] = v(i);
  return out;
}

struct Outcome {
  int result = 0;
  // Starts at a value no count can have, so a colourer that fails to write it is noticed.
  int leftover = -7;
  int rounds = 0;
  std::vector<int> codes;
  // One word per vertex; bit c is set when colour c is taken there, which is why there are 64
  // colours.
  std::vector<std::uint64_t> masks;
};

// With overrides the vertices are slots, copy slots included; without them they are the real
// bodies.
int vertexCountOf(const Graph& g) { return g.slotCount > 0 ? g.slotCount : g.bodyCount; }

Outcome runCold(const Graph& g) {
  const int n = static_cast<int>(g.edges.size());
  const int nVert = std::max(vertexCountOf(g), 1);
  Vi colours("colours", std::max(n, 1));
  Vi64 winners("winners", nVert);
  Vu64 masks("masks", nVert);
  SlotOverride o;
  // An end without overrides passes a default-constructed view, so each side can be given on its
  // own.
  if (!g.slotA.empty()) o.slotA = toView(g.slotA);
  if (!g.slotB.empty()) o.slotB = toView(g.slotB);
  View<const std::uint8_t*> sleep;
  if (!g.sleep.empty()) sleep = toView(g.sleep);
  Outcome r;
  r.result = colorManifoldsKokkos(manifoldsOf(g.edges), n, toView(g.map), g.bodyCount, colours, winners,
                                  masks, r.leftover, sleep, o, g.dedupe, g.slotCount, &r.rounds);
  r.codes = toVector(colours, n);
  for (int v = 0; v < nVert; ++v) r.masks.push_back(masks(v));
  return r;
}

// Parallel arrays, one row per edge of the earlier graph. Keys may repeat when two edges join the
// same real bodies.
struct Previous {
  std::vector<std::uint64_t> keys;  // ascending
  std::vector<int> colours;
};

// The incremental call takes no slot overrides, so those in g are ignored and vertices are bodies.
// nPrevOverride of 0 or more replaces the history length, which lets a test hand over filled
// arrays but declare them empty.
Outcome runWarm(const Graph& g, const Previous& prev, bool cold, int nPrevOverride = -1) {
  const int n = static_cast<int>(g.edges.size());
  const int nVert = std::max(g.bodyCount, 1);
  Vi colours("colours", std::max(n, 1));
  Vi64 winners("winners", nVert);
  Vu64 masks("masks", nVert);
  View<const std::uint8_t*> sleep;
  if (!g.sleep.empty()) sleep = toView(g.sleep);
  const int nPrev = nPrevOverride >= 0 ? nPrevOverride : static_cast<int>(prev.keys.size());
  Vu64 keys("keys", std::max<std::size_t>(prev.keys.size(), 1));
  Vi cols("cols", std::max<std::size_t>(prev.colours.size(), 1));
  for (std::size_t i = 0; i < prev.keys.size(); ++i) {
    keys(i) = prev.keys[i];
    cols(i) = prev.colours[i];
  }
  Outcome r;
  r.result = colorManifoldsIncrementalKokkos(manifoldsOf(g.edges), n, toView(g.map), g.bodyCount, keys, cols,
                                             nPrev, colours, winners, masks, r.leftover, cold, sleep,
                                             g.dedupe, &r.rounds);
  r.codes = toVector(colours, n);
  for (int v = 0; v < nVert; ++v) r.masks.push_back(masks(v));
  return r;
}

// ------------------------------------------------- independent reference

// The priority hash written out from its definition, on plain integers.
std::int64_t referenceKey(int i) {
  // Works in 64 bits and masks after each sum and product, which reproduces 32-bit wrap-around
  // without depending on the width of the type under test.
  std::uint64_t x = (std::uint64_t(std::uint32_t(i)) + 0x9E3779B9ull) & 0xFFFFFFFFull;
  x ^= x >> 16;
  x = (x * 0x21F0AAADull) & 0xFFFFFFFFull;
  x ^= x >> 15;
  x = (x * 0x735A2D97ull) & 0xFFFFFFFFull;
  x ^= x >> 15;
  // Dropping the top hash bit keeps the key non-negative, so it always beats the empty winner -1.
  // The edge index in the low word makes keys distinct, so a vertex never has a tie.
  return std::int64_t(((x & 0x7FFFFFFFull) << 32) | std::uint32_t(i));
}

// Vertices of edge e as the colourers should see them.
std::pair<int, int> referenceEnds(const Graph& g, int e) {
  const Edge& ed = g.edges[e];
  int a = g.map[ed.a];
  if (!g.slotA.empty() && g.slotA[e] >= 0) a = g.slotA[e];
  int b = -1;
  // A boundary edge returns -1 before slotB is looked at, so an override there has no effect.
  if (ed.b >= 0) {
    b = g.map[ed.b];
    if (!g.slotB.empty() && g.slotB[e] >= 0) b = g.slotB[e];
  }
  return {a, b};
}

bool referenceExcluded(const Graph& g, int e) {
  const Edge& ed = g.edges[e];
  if (ed.count < 1) return true;
  if (!g.sleep.empty() && g.sleep[e]) return true;
  // Compares real bodies, not slots or overrides. Equal bodies pass, so a body touching its own
  // image is kept.
  return g.dedupe && ed.b >= 0 && g.map[ed.a] > g.map[ed.b];
}

std::uint64_t referenceWarmKey(const Graph& g, int e) {
  const Edge& ed = g.edges[e];
  const std::uint32_t a = std::uint32_t(g.map[ed.a]);
  // All ones in the low word marks a boundary, which keeps it apart from a pair key as long as no
  // body has that index.
  if (ed.b < 0) return (std::uint64_t(a) << 32) | 0xFFFFFFFFull;
  const std::uint32_t b = std::uint32_t(g.map[ed.b]);
  // Sorting the two bodies makes the key independent of which end is A: bodies 4 and 3 give (3 <<
  // 32) | 4, and so do their images.
  return (std::uint64_t(std::min(a, b)) << 32) | std::max(a, b);
}

// Serial rounds: all open edges at once pick the largest key per vertex, then
// the winners take the lowest colour free at their ends. `seeds` (optional)
// are start codes of non-excluded edges, valid only when they do not clash.
Outcome referenceColouring(const Graph& g, bool useOverride, const std::vector<int>* seeds = nullptr) {
  Graph h = g;
  if (!useOverride) {
    h.slotA.clear();
    h.slotB.clear();
    // Cleared along with the overrides so that vertexCountOf falls back to bodyCount.
    h.slotCount = 0;
  }
  const int n = static_cast<int>(h.edges.size());
  const int nVert = vertexCountOf(h);
  Outcome r;
  r.codes.assign(n, -1);
  r.masks.assign(nVert, 0);
  std::vector<std::pair<int, int>> ends(n);
  for (int e = 0; e < n; ++e) {
    ends[e] = referenceEnds(h, e);
    // Exclusion is tested before the seeds, so an old colour never brings an excluded edge back or
    // marks a mask.
    if (referenceExcluded(h, e)) {
      r.codes[e] = -2;
    } else if (seeds && (*seeds)[e] >= 0) {
      r.codes[e] = (*seeds)[e];
      r.masks[ends[e].first] |= 1ull << (*seeds)[e];
      if (ends[e].second >= 0) r.masks[ends[e].second] |= 1ull << (*seeds)[e];
    }
  }
  int previous = -1;
  for (int round = 0;;) {
    // Starts afresh each round; a key left from an edge that is already coloured would block its
    // neighbours for good.
    std::vector<std::int64_t> winner(nVert, -1);
    for (int e = 0; e < n; ++e) {
      if (r.codes[e] != -1) continue;
      const std::int64_t k = referenceKey(e);
      winner[ends[e].first] = std::max(winner[ends[e].first], k);
      // For an edge with both ends on one vertex this raises the same entry with the same key, so
      // it does not compete with itself.
      if (ends[e].second >= 0) winner[ends[e].second] = std::max(winner[ends[e].second], k);
    }
    int losers = 0;
    for (int e = 0; e < n; ++e) {
      if (r.codes[e] != -1) continue;
      const std::int64_t k = referenceKey(e);
      const auto [a, b] = ends[e];
      // An edge must hold the largest key at both ends. Two winners of one round therefore share
      // no vertex, and updating the masks inside this loop gives the same colours as doing all
      // winners at once.
      if (winner[a] != k || (b >= 0 && winner[b] != k)) {
        ++losers;
        continue;
      }
      const std::uint64_t used = r.masks[a] | (b >= 0 ? r.masks[b] : 0);
      int c = 0;
      while (c < 64 && ((used >> c) & 1)) ++c;
      if (c == 64) {
        // Both ends together use all 64 colours. The code -3 closes the edge, so it no longer
        // competes in later rounds but still counts as leftover.
        r.codes[e] = -3;
        continue;
      }
      r.codes[e] = c;
      r.masks[a] |= 1ull << c;
      if (b >= 0) r.masks[b] |= 1ull << c;
    }
    // Counted before the exits, so a graph with no open edge still reports one round. While edges
    // are open, the largest key among them wins at both ends, so the number of losers falls every
    // round.
    ++r.rounds;
    if (losers == previous) break;
    if (++round >= n + 2) break;
    if (losers <= 0) break;
    previous = losers;
  }
  int largest = INT32_MIN;
  r.leftover = 0;
  for (int c : r.codes) {
    largest = std::max(largest, c);
    if (c == -1 || c == -3) ++r.leftover;
  }
  // The largest code plus one: colours 0 to 2 give 3, a graph of excluded edges gives -2 + 1 = -1,
  // and no edges at all give 0.
  r.result = n > 0 ? largest + 1 : 0;
  return r;
}

// No vertex carries two edges of one colour (an edge whose ends share a
// vertex counts there once); with exactMasks every mask is exactly the union
// of its edges' colours, otherwise it must contain it.
void expectValidColouring(const Graph& g, const Outcome& r, bool useOverride, bool exactMasks,
                          const std::string& what) {
  Graph h = g;
  if (!useOverride) {
    h.slotA.clear();
    h.slotB.clear();
  }
  const int n = static_cast<int>(g.edges.size());
  std::map<int, std::uint64_t> used;
  int leftover = 0;
  int largest = INT32_MIN;
  for (int e = 0; e < n; ++e) {
    const int c = r.codes[e];
    largest = std::max(largest, c);
    // A failed ASSERT leaves this helper only; the calling test goes on with its next check.
    ASSERT_GE(c, -3) << what;
    ASSERT_LT(c, 64) << what;
    if (c == -1 || c == -3) ++leftover;
    if (c < 0) continue;
    const auto [a, b] = referenceEnds(h, e);
    // A set, so an edge whose two ends are the same vertex marks its colour once and is not
    // reported as clashing with itself.
    std::set<int> vs{a};
    if (b >= 0) vs.insert(b);
    for (int v : vs) {
      ASSERT_FALSE((used[v] >> c) & 1) << what << ": vertex " << v << " has colour " << c << " twice";
      used[v] |= 1ull << c;
    }
  }
  EXPECT_EQ(r.leftover, leftover) << what;
  EXPECT_EQ(r.result, largest + 1) << what;
  for (std::size_t v = 0; v < r.masks.size(); ++v) {
    const std::uint64_t expected = used.count(int(v)) ? used[int(v)] : 0;
    // Exact masks are asked for where no seed was reverted. After clashing seeds a mask may hold
    // extra bits, which cost a colour but never permit a clash.
    if (exactMasks)
      ASSERT_EQ(r.masks[v], expected) << what << ": mask of vertex " << v;
    else
      ASSERT_EQ(r.masks[v] & expected, expected) << what << ": mask of vertex " << v;
  }
}

// Random velocity graph: owned bodies, ghost images of some of them, pair and
// boundary manifolds (ghost ends included), self-image edges, edges without
// points, optional hubs of more than 64 edges, sleep masks and overrides.
struct GraphSpec {
  unsigned seed;
  int bodies;
  int ghosts;
  int edges;
  int hubEdges;  // extra edges at body 0
  bool sleep;
  bool overrides;
  bool dedupe;
};

Graph randomGraph(const GraphSpec& s) {
  // One generator feeds every choice, so adding or reordering a draw changes the whole graph that
  // follows for that seed.
  std::mt19937 rng(s.seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Graph g;
  g.bodyCount = s.bodies;
  for (int i = 0; i < s.bodies; ++i) g.map.push_back(i);
  std::map<int, std::vector<int>> ghostsOf;
  for (int i = 0; i < s.ghosts; ++i) {
    const int real = uni(0, s.bodies - 1);
    ghostsOf[real].push_back(int(g.map.size()));
    g.map.push_back(real);
  }
  const int slots = int(g.map.size());
  auto addEdge = [&](int a) {
    Edge e;
    e.a = a;
    const int real = g.map[a];
    if (chance(0.15)) {
      e.b = -1;
    } else if (chance(0.05) && !ghostsOf[real].empty()) {
      e.b = ghostsOf[real][uni(0, int(ghostsOf[real].size()) - 1)];  // own periodic image
      // When a is itself an image, the list could return a again; using the real body guarantees
      // two different slots.
      if (a >= s.bodies) e.b = real;
    } else {
      // Needs at least two slots, otherwise this loop would not end.
      do e.b = uni(0, slots - 1);
      while (e.b == a);
    }
    e.count = chance(0.05) ? 0 : uni(1, 4);
    g.edges.push_back(e);
  };
  for (int i = 0; i < s.edges; ++i) addEdge(uni(0, slots - 1));
  for (int i = 0; i < s.hubEdges; ++i) addEdge(0);
  // Mixes the hub edges among the others, so their indices, and with them their keys, are not one
  // block at the end.
  std::shuffle(g.edges.begin(), g.edges.end(), rng);
  const int n = int(g.edges.size());
  if (s.sleep)
    for (int i = 0; i < n; ++i) g.sleep.push_back(chance(0.1) ? std::uint8_t(1 + uni(0, 3)) : 0);
  if (s.overrides) {
    const int extra = 40;
    g.slotCount = slots + extra;
    for (int i = 0; i < n; ++i) {
      // Side A moves only to the extra copy slots, while side B may land on any vertex, real
      // bodies included. The values -1 to -3 check that every negative entry means no override.
      g.slotA.push_back(chance(0.3) ? uni(slots, slots + extra - 1) : -1 - uni(0, 2));
      g.slotB.push_back(chance(0.3) ? uni(0, slots + extra - 1) : -1);
    }
  }
  g.dedupe = s.dedupe;
  return g;
}

// Together these cover each switch on and off. Seed 6 is dense without a hub: 400 edges on 20
// bodies give nearly 40 edge ends a body before exclusions.
const GraphSpec kSpecs[] = {
    {1, 50, 10, 120, 0, false, false, false},  {2, 200, 30, 900, 0, true, false, true},
    {3, 300, 40, 1500, 90, false, false, true}, {4, 100, 20, 700, 150, true, true, true},
    {5, 1000, 100, 6000, 70, true, true, false}, {6, 20, 5, 400, 0, false, false, false},
    {7, 5000, 500, 30000, 200, true, false, true},
};

Previous previousFrom(const Graph& g, const std::vector<int>& codes) {
  std::vector<std::pair<std::uint64_t, int>> rows;
  for (std::size_t e = 0; e < g.edges.size(); ++e) rows.push_back({referenceWarmKey(g, int(e)), codes[e]});
  // The search by key needs ascending rows; the stable sort leaves edges with equal keys in edge
  // order, so the history is the same on every run.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  Previous p;
  for (const auto& [k, c] : rows) {
    p.keys.push_back(k);
    p.colours.push_back(c);
  }
  return p;
}

}  // namespace

// ------------------------------------------------------------------ tests

TEST(ManifoldColoring, PriorityKeysMatchTheWorkedValues) {
  // The hash sits in the high word and the edge index in the low one. The values fall from edge 0
  // to edge 2, which is the order the triangle test below builds on.
  EXPECT_EQ(std::uint64_t(edgePriorityKey(0)), 0x6462503200000000ull);
  EXPECT_EQ(std::uint64_t(edgePriorityKey(1)), 0x5E2D177200000001ull);
  EXPECT_EQ(std::uint64_t(edgePriorityKey(2)), 0x0860B87900000002ull);
  std::set<std::int64_t> seen;
  // The largest int matters here: 0x7FFFFFFF + 0x9E3779B9 passes 32 bits, so it checks the wrap in
  // the first step.
  for (int i : {3, 17, 65535, 65536, 1 << 20, 123456789, 2147483647}) {
    const std::int64_t k = edgePriorityKey(i);
    EXPECT_EQ(k, referenceKey(i)) << i;
    EXPECT_GT(k, -1) << i;
    EXPECT_EQ(std::uint32_t(std::uint64_t(k)), std::uint32_t(i)) << i;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(ManifoldColoring, LowestFreeColourAndWinnerMaximum) {
  // A set bit is a taken colour: 0b1011 has 0, 1 and 3 taken, so 2 comes next. A full mask gives
  // -1.
  EXPECT_EQ(lowestFreeColor(0), 0);
  EXPECT_EQ(lowestFreeColor(0b1011), 2);
  EXPECT_EQ(lowestFreeColor(~std::uint64_t(0) >> 1), 63);
  EXPECT_EQ(lowestFreeColor(~std::uint64_t(0)), -1);

  // Concurrent raises leave the largest key.
  Vi64 w("w", 4);
  Kokkos::deep_copy(w, -1);
  Kokkos::parallel_for(
      "test_raise", rangeOf(100000), KOKKOS_LAMBDA(const std::int64_t i) {
        atomicRaiseWinner(&w(i % 4), edgePriorityKey(int(i)));
      });
  // The host reads w next, so the parallel raises must have finished.
  Kokkos::fence();
  for (int v = 0; v < 4; ++v) {
    std::int64_t best = -1;
    for (int i = v; i < 100000; i += 4) best = std::max(best, referenceKey(i));
    EXPECT_EQ(w(v), best);
  }
}

TEST(ManifoldColoring, HintedLowerBoundAgreesWithBisection) {
  std::mt19937 rng(11);
  for (int count : {0, 1, 2, 3, 7, 64, 257}) {
    std::vector<std::uint64_t> keys(count);
    // Only 41 different values, so the lists of 64 and 257 keys must contain repeats, where the
    // bound has to be the first of them.
    for (auto& k : keys) k = std::uniform_int_distribution<std::uint64_t>(0, 40)(rng) << 32;
    std::sort(keys.begin(), keys.end());  // repeated keys included
    const Vu64 view = toView(keys);
    for (std::uint64_t probe = 0; probe <= 42; ++probe) {
      const std::uint64_t key = probe << 32;
      const int expected = int(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
      // Hints run past both ends of the list on purpose: a hint may speed up the search but must
      // not change its result.
      for (int hint = -2; hint <= count + 1; ++hint)
        ASSERT_EQ(lowerBoundPairKeyNear(view, count, key, hint), expected) << count << " " << probe << " " << hint;
    }
  }
}

TEST(ManifoldColoring, TriangleTakesColoursZeroOneTwoInThreeRounds) {
  Graph g;
  g.bodyCount = 3;
  g.map = {0, 1, 2};
  g.edges = {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}};
  const Outcome r = runCold(g);
  // Edge 0 has the largest key and takes colour 0, while edges 1 and 2 lose to it at bodies 1 and
  // 0. Edge 1 then beats edge 2 at body 2 and takes 1. Edge 2 finds 0 and 1 used at its ends and
  // takes 2.
  EXPECT_EQ(r.codes, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.leftover, 0);
  EXPECT_EQ(r.rounds, 3);
  EXPECT_EQ(r.masks, (std::vector<std::uint64_t>{0b101, 0b011, 0b110}));
}

TEST(ManifoldColoring, StarOf65EdgesUses64ColoursAndLeavesOne) {
  Graph g;
  g.bodyCount = 66;
  for (int i = 0; i < 66; ++i) g.map.push_back(i);
  for (int i = 1; i <= 65; ++i) g.edges.push_back({0, i, 1});
  const Outcome r = runCold(g);
  EXPECT_EQ(r.result, 64);
  EXPECT_EQ(r.leftover, 1);
  // Every edge meets at the hub, so one wins per round; the 65th round closes the last edge
  // without a colour.
  EXPECT_EQ(r.rounds, 65);
  EXPECT_EQ(r.masks[0], ~std::uint64_t(0));
  // Colours go out in decreasing key order; the smallest key finds none.
  std::vector<int> byKey(65);
  std::iota(byKey.begin(), byKey.end(), 0);
  std::sort(byKey.begin(), byKey.end(), [](int x, int y) { return referenceKey(x) > referenceKey(y); });
  for (int rank = 0; rank < 64; ++rank) EXPECT_EQ(r.codes[byKey[rank]], rank);
  EXPECT_EQ(r.codes[byKey[64]], -3);
}

TEST(ManifoldColoring, EmptyInputsWriteNothing) {
  Vi colours("colours", 3);
  Kokkos::deep_copy(colours, 77);
  Vi64 winners("winners", 3);
  Vu64 masks("masks", 3);
  Kokkos::deep_copy(masks, 99);
  const View<ManifoldC*> ms = manifoldsOf({{0, 1, 1}, {1, 2, 1}});
  const Vi map = toView(std::vector<int>{0, 1, 2});
  Vu64 keys("keys", 1);
  Vi cols("cols", 1);
  // No edges, then no bodies: either one must return early with zero counts and leave the
  // prefilled colours and masks as they were.
  for (auto [n, bodies] : {std::pair{0, 3}, std::pair{2, 0}}) {
    int leftover = 5;
    int rounds = 5;
    EXPECT_EQ(colorManifoldsKokkos(ms, n, map, bodies, colours, winners, masks, leftover, {}, {}, true, 0,
                                   &rounds),
              0);
    EXPECT_EQ(leftover, 0);
    EXPECT_EQ(rounds, 0);
    leftover = 5;
    EXPECT_EQ(colorManifoldsIncrementalKokkos(ms, n, map, bodies, keys, cols, 1, colours, winners, masks,
                                              leftover, false, {}, true),
              0);
    EXPECT_EQ(leftover, 0);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(colours(i), 77);
    EXPECT_EQ(masks(i), 99u);
  }
}

TEST(ManifoldColoring, ExclusionRules) {
  // Slots 0..3 owned, slot 4 images body 0, slot 5 images body 3.
  Graph g;
  g.bodyCount = 4;
  g.map = {0, 1, 2, 3, 0, 3};
  g.edges = {
      {0, 1, 0},  // no contact points
      {1, 4, 2},  // real bodies 1 > 0: periodic duplicate
      {0, 5, 1},  // real bodies 0 < 3: kept
      {2, 3, 1},  // asleep below
      {3, 4, 1},  // 3 > 0: duplicate
      {0, 4, 1},  // own image: never a duplicate
      {2, -1, 1}, // boundary
  };
  // The value 3 checks that any nonzero flag excludes an edge.
  g.sleep = {0, 0, 0, 3, 0, 0, 0};
  struct Case {
    bool dedupe;
    bool sleep;
    std::vector<bool> excluded;
  };
  const Case cases[] = {
      {true, true, {true, true, false, true, true, false, false}},
      {false, true, {true, false, false, true, false, false, false}},
      {true, false, {true, true, false, false, true, false, false}},
      {false, false, {true, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    Graph h = g;
    h.dedupe = c.dedupe;
    if (!c.sleep) h.sleep.clear();
    const std::string what = "dedupe " + std::to_string(c.dedupe) + " sleep " + std::to_string(c.sleep);
    const Outcome r = runCold(h);
    // The history gives every edge colour 0, the excluded ones too, so this also shows that
    // exclusion beats a seed. Those seeds clash, which is why the warm masks are not checked for
    // exactness.
    const Outcome w = runWarm(h, previousFrom(h, std::vector<int>(h.edges.size(), 0)), false);
    for (std::size_t e = 0; e < c.excluded.size(); ++e) {
      EXPECT_EQ(r.codes[e] == -2, c.excluded[e]) << what << " edge " << e;
      EXPECT_EQ(w.codes[e] == -2, c.excluded[e]) << what << " warm edge " << e;
    }
    expectValidColouring(h, r, false, true, what);
    expectValidColouring(h, w, false, false, what + " warm");
  }

  // Nothing left to colour: every code -2, result -1.
  Graph none = g;
  for (Edge& e : none.edges) e.count = 0;
  const Outcome r = runCold(none);
  EXPECT_EQ(r.codes, std::vector<int>(7, -2));
  // The largest code is -2, so the result is -1, unlike the 0 of an empty input.
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.leftover, 0);
}

TEST(ManifoldColoring, BoundaryImageAndDoubledPairEdges) {
  // Slot 3 images body 1, slot 4 images body 0.
  Graph g;
  g.bodyCount = 3;
  g.map = {0, 1, 2, 1, 0};

  g.edges = {{2, -1, 1}};
  Outcome r = runCold(g);
  EXPECT_EQ(r.codes, std::vector<int>{0});
  EXPECT_EQ(r.masks, (std::vector<std::uint64_t>{0, 0, 1}));

  g.edges = {{0, -1, 1}, {0, 1, 1}};  // boundary and pair of one body
  r = runCold(g);
  EXPECT_NE(r.codes[0], r.codes[1]);
  EXPECT_GE(std::min(r.codes[0], r.codes[1]), 0);

  g.edges = {{0, 4, 1}};  // a body touching its own image
  r = runCold(g);
  EXPECT_EQ(r.codes, std::vector<int>{0});
  // Both ends are vertex 0, and the edge still wins its round and takes a single colour.
  EXPECT_EQ(r.masks[0], 1u);

  // Slot 3 is body 1, so both edges join bodies 0 and 1 and need different colours.
  g.edges = {{0, 1, 1}, {0, 3, 1}};  // a body touching another and its image
  r = runCold(g);
  EXPECT_NE(r.codes[0], r.codes[1]);
  EXPECT_EQ(r.leftover, 0);
}

TEST(ManifoldColoring, SlotOverrideRedirectsEachEndOnItsOwn) {
  Graph g;
  g.bodyCount = 3;
  g.map = {0, 1, 2};
  g.edges = {{0, 1, 1}, {0, 2, 1}};
  g.slotCount = 6;

  g.slotA = {-1, 5};  // edge 1's end A moves to copy slot 5
  Outcome r = runCold(g);
  // Edge 1 now runs from slot 5 to body 2 and shares no vertex with edge 0, so both take colour 0
  // in the same round.
  EXPECT_EQ(r.codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(r.masks, (std::vector<std::uint64_t>{1, 1, 1, 0, 0, 1}));

  g.slotA = {-1, -1};  // negative entries keep the default vertices
  r = runCold(g);
  EXPECT_NE(r.codes[0], r.codes[1]);

  g.slotA.clear();  // only the B side given: sends edge 0's body 1 to slot 2
  g.slotB = {2, -1};
  r = runCold(g);
  EXPECT_NE(r.codes[0], r.codes[1]);
  // Edge 0 has left body 1 for slot 2, so nothing marks body 1 any more.
  EXPECT_EQ(r.masks[1], 0u);
  EXPECT_EQ(r.masks[2], (1ull << r.codes[0]) | (1ull << r.codes[1]));

  g.slotB = {4, 3};  // a boundary edge has no end B to redirect
  g.edges = {{0, -1, 1}, {0, 1, 1}};
  r = runCold(g);
  EXPECT_EQ(r.masks[4], 0u);
  EXPECT_NE(r.codes[0], r.codes[1]);
}

TEST(ManifoldColoring, RandomGraphsAreValidAndFollowTheSerialRounds) {
  for (const GraphSpec& s : kSpecs) {
    const Graph g = randomGraph(s);
    const std::string what = "seed " + std::to_string(s.seed);
    const Outcome r = runCold(g);
    expectValidColouring(g, r, true, true, what);
    const Outcome ref = referenceColouring(g, true);
    // Exact equality is possible because keys are distinct and a round's winners share no vertex,
    // so the result does not depend on thread order.
    EXPECT_EQ(r.codes, ref.codes) << what;
    EXPECT_EQ(r.masks, ref.masks) << what;
    EXPECT_EQ(r.result, ref.result) << what;
    EXPECT_EQ(r.leftover, ref.leftover) << what;
    EXPECT_EQ(r.rounds, ref.rounds) << what;
    // Body 0 is the lowest, so dedupe drops none of the hub edges; sleep and missing points thin
    // 200 to about 170, still far above 64 colours.
    if (s.hubEdges > 70 && !s.overrides) {
      EXPECT_GT(r.leftover, 0) << what;
    }
    // Repeated runs agree whatever the schedule.
    EXPECT_EQ(runCold(g).codes, r.codes) << what;
  }
}

TEST(ManifoldColoringIncremental, ColdOrNoHistoryMatchesTheColdColourer) {
  for (const GraphSpec& s : kSpecs) {
    Graph g = randomGraph(s);
    g.slotA.clear();
    g.slotB.clear();
    g.slotCount = 0;
    const Outcome cold = runCold(g);
    // Colour 7 everywhere would show in the codes if any of the three runs below used this
    // history.
    const Previous prev = previousFrom(g, std::vector<int>(g.edges.size(), 7));
    for (const Outcome& w : {runWarm(g, prev, true), runWarm(g, prev, false, 0), runWarm(g, {}, false)}) {
      EXPECT_EQ(w.codes, cold.codes) << s.seed;
      EXPECT_EQ(w.masks, cold.masks) << s.seed;
      EXPECT_EQ(w.result, cold.result) << s.seed;
      EXPECT_EQ(w.leftover, cold.leftover) << s.seed;
    }
  }
}

TEST(ManifoldColoringIncremental, SeedsKeepTheirColourAndOpenCodesAreRecoloured) {
  // Bodies 0..9; slot 10 images body 2.
  Graph g;
  g.bodyCount = 10;
  g.map = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2};
  g.edges = {{0, 1, 1}, {7, -1, 1}, {3, 4, 1}, {4, 5, 1}, {5, 6, 1}, {8, 9, 1}};
  const std::uint64_t boundary7 = (7ull << 32) | 0xFFFFFFFFull;
  Previous prev;
  // Written in ascending order by hand, as the search needs it. Edge (8, 9) has no row, so it
  // counts as new.
  prev.keys = {(0ull << 32) | 1, (3ull << 32) | 4, (4ull << 32) | 5, (5ull << 32) | 6, boundary7};
  prev.colours = {5, -1, -2, -3, 9};
  const Outcome r = runWarm(g, prev, false);
  EXPECT_EQ(r.codes[0], 5);  // kept, although 0..4 are free
  EXPECT_EQ(r.codes[1], 9);  // boundary key of body 7
  for (int e : {2, 3, 4, 5}) EXPECT_GE(r.codes[e], 0) << e;  // open or unknown: coloured by rounds
  // Body 7 keeps colour 9, so the result is at least 10 however few colours the other edges need.
  EXPECT_GE(r.result, 10);
  EXPECT_EQ(r.leftover, 0);
  EXPECT_EQ(r.masks[7], 1ull << 9);
  expectValidColouring(g, r, false, true, "seeds");

  // The excluded edge stays -2 whatever its history.
  Graph h = g;
  h.edges[0].count = 0;
  EXPECT_EQ(runWarm(h, prev, false).codes[0], -2);
}

TEST(ManifoldColoringIncremental, ClashingSeedsReopen) {
  // Slot 3 images body 1: edges (0, 1) and (0, 3) share one warm key.
  Graph g;
  g.bodyCount = 3;
  g.map = {0, 1, 2, 1};
  g.edges = {{0, 1, 1}, {0, 3, 1}};
  Previous prev{{(0ull << 32) | 1}, {4}};
  // Which of the two edges keeps colour 4 may depend on the schedule, so the checks hold for
  // either outcome and the run is repeated.
  for (int repeat = 0; repeat < 20; ++repeat) {
    const Outcome r = runWarm(g, prev, false);
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), 4), 1);
    EXPECT_GE(std::min(r.codes[0], r.codes[1]), 0);
    EXPECT_NE(r.codes[0], r.codes[1]);
    // Bit 4 stays set at both ends of the reverted edge, so it took colour 0.
    EXPECT_EQ(std::min(r.codes[0], r.codes[1]), 0);
    // Bit 4 from the kept seed and bit 0 from the recoloured edge give 0b10001 at both bodies.
    EXPECT_EQ(r.masks[0], 0b10001u);
    EXPECT_EQ(r.masks[1], 0b10001u);
  }

  // A star whose previous colours all clash at the hub: one keeps its seed.
  Graph star;
  star.bodyCount = 6;
  star.map = {0, 1, 2, 3, 4, 5};
  for (int i = 1; i <= 5; ++i) star.edges.push_back({0, i, 1});
  const Outcome r = runWarm(star, previousFrom(star, std::vector<int>(5, 2)), false);
  EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), 2), 1);
  EXPECT_EQ(r.leftover, 0);
  expectValidColouring(star, r, false, false, "clashing star");

  // Random previous colours from some other graph: still a valid colouring.
  for (const GraphSpec& s : kSpecs) {
    Graph h = randomGraph(s);
    h.slotA.clear();
    h.slotB.clear();
    h.slotCount = 0;
    std::mt19937 rng(s.seed + 100);
    std::vector<int> junk(h.edges.size());
    // Covers the three negative codes as well as colours 0 to 12, so open, clashing and usable
    // seeds are mixed.
    for (int& c : junk) c = std::uniform_int_distribution<int>(-3, 12)(rng);
    const Outcome w = runWarm(h, previousFrom(h, junk), false);
    expectValidColouring(h, w, false, false, "junk history " + std::to_string(s.seed));
  }
}

TEST(ManifoldColoringIncremental, UnchangedGraphFinishesInOneRound) {
  for (GraphSpec s : kSpecs) {
    s.hubEdges = 0;
    s.overrides = false;
    Graph g = randomGraph(s);
    // Keep only uniquely keyed, colourable edges (repeated keys clash by design).
    std::set<std::uint64_t> keys;
    std::vector<Edge> kept;
    for (std::size_t e = 0; e < g.edges.size(); ++e)
      if (keys.insert(referenceWarmKey(g, int(e))).second) kept.push_back(g.edges[e]);
    // The sleep flags are not filtered along with the edges, so they now fall on other edges. Both
    // runs read the same flags, so the comparison still holds.
    g.edges = kept;
    const Outcome cold = runCold(g);
    if (cold.leftover > 0) continue;
    const Outcome warm = runWarm(g, previousFrom(g, cold.codes), false);
    EXPECT_EQ(warm.codes, cold.codes) << s.seed;
    EXPECT_EQ(warm.masks, cold.masks) << s.seed;
    // All colourable edges start from a seed without a clash, and the single round merely finds
    // nothing open.
    EXPECT_EQ(warm.rounds, 1) << s.seed;
    EXPECT_EQ(warm.result, cold.result) << s.seed;
  }
}

TEST(ManifoldColoringIncremental, OnlyChangedEdgesAreColouredAgain) {
  for (const GraphSpec& s : kSpecs) {
    if (s.hubEdges > 0) continue;
    Graph g = randomGraph(s);
    g.slotA.clear();
    g.slotB.clear();
    g.slotCount = 0;
    // Flags belong to edge positions, which the shuffle below changes.
    g.sleep.clear();
    std::set<std::uint64_t> keys;
    std::vector<Edge> kept;
    for (std::size_t e = 0; e < g.edges.size(); ++e)
      if (keys.insert(referenceWarmKey(g, int(e))).second) kept.push_back(g.edges[e]);
    g.edges = kept;
    const Outcome before = runCold(g);
    const Previous prev = previousFrom(g, before.codes);

    // Next substep: some pairs part, some new pairs form, and the order changes.
    std::mt19937 rng(s.seed + 7);
    Graph next = g;
    next.edges.clear();
    std::vector<int> wasColour;
    for (std::size_t e = 0; e < g.edges.size(); ++e) {
      // About one pair in ten parts. Its key stays in keys, so it cannot come back as a new pair;
      // it would then find its old colour in prev while the reference treated it as open.
      if (std::uniform_int_distribution<int>(0, 9)(rng) == 0) continue;
      next.edges.push_back(g.edges[e]);
      wasColour.push_back(before.codes[e]);
    }
    const int bodies = int(g.map.size());
    // Counts accepted pairs only; a rejected draw is simply tried again.
    for (int added = 0; added < int(g.edges.size()) / 10;) {
      Edge e{std::uniform_int_distribution<int>(0, bodies - 1)(rng),
             std::uniform_int_distribution<int>(0, bodies - 1)(rng), 1};
      if (e.a == e.b) continue;
      next.edges.push_back(e);
      // referenceWarmKey works on an index into the graph, so the edge is appended first and
      // removed again when its key is already known.
      if (!keys.insert(referenceWarmKey(next, int(next.edges.size()) - 1)).second) {
        next.edges.pop_back();
        continue;
      }
      wasColour.push_back(-1);
      ++added;
    }
    std::vector<int> order(next.edges.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    // In the new order an old colour can be found only through the key, not the position. The
    // seeds are permuted with the edges so that the reference sees the same history.
    Graph shuffled = next;
    std::vector<int> seeds(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      shuffled.edges[i] = next.edges[order[i]];
      seeds[i] = wasColour[order[i]];
    }

    const Outcome warm = runWarm(shuffled, prev, false);
    const std::string what = "seed " + std::to_string(s.seed);
    // The kept seeds are part of a valid colouring and cannot clash, so no seed is reverted and
    // the masks must be exact.
    expectValidColouring(shuffled, warm, false, true, what);
    const Outcome ref = referenceColouring(shuffled, false, &seeds);
    EXPECT_EQ(warm.codes, ref.codes) << what;
    EXPECT_EQ(warm.rounds, ref.rounds) << what;
    for (std::size_t i = 0; i < seeds.size(); ++i)
      if (seeds[i] >= 0 && shuffled.edges[i].count > 0) {
        EXPECT_EQ(warm.codes[i], seeds[i]) << what;
      }
  }
}
