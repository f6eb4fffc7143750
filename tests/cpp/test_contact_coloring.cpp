// Position-graph colouring (cold and warm-started), the expansion of unit
// colours onto contacts and the contact-colour commit. Random contact sets are
// checked for validity and against a serial replay of the contention rounds
// written from the definition, so the codes cannot depend on thread order.
#include "dem/coloring/ColorCommit.hpp"
#include "dem/coloring/ContactColoring.hpp"
#include "dem/coloring/PositionUnits.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace gralon::dem;

namespace {

using U8View = View<const std::uint8_t*>;
using gralon::test::contact;
using gralon::test::makeView;



template <class V>
std::vector<typename V::non_const_value_type> toVector(const V& v, int n) {
  std::vector<typename V::non_const_value_type> out(n);
  for (int i = 0; i < n; ++i) out[i] = v(i);
  return out;
}

std::uint64_t pairKeyOf(std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; }

// Priority key written out from its definition, independent of the engine's.
std::int64_t refPriority(int i) {
  std::uint32_t x = static_cast<std::uint32_t>(i) + 0x9E3779B9u;
  x ^= x >> 16;
  x *= 0x21F0AAADu;
  x ^= x >> 15;
  x *= 0x735A2D97u;
  x ^= x >> 15;
  return static_cast<std::int64_t>((std::uint64_t(x & 0x7FFFFFFFu) << 32) | static_cast<std::uint32_t>(i));
}

// Units as host lists of member contacts.
using HostUnits = std::vector<std::vector<int>>;

struct Graph {
  View<ContactC*> contacts;
  std::vector<ContactC> host;
  PosUnits units;  // empty when ungrouped
  HostUnits members;
  int nUnits = 0;
};

// Builds the units the way the pipeline does: grouped views only when some
// contacts share a unit.
Graph makeGraph(const std::vector<ContactC>& list, int nManifolds) {
  Graph g;
  g.host = list;
  g.contacts = makeView(list, "contacts");
  const int n = static_cast<int>(list.size());
  Vi start("unitStart", n + 1), members("unitContacts", n > 0 ? n : 1);
  g.nUnits = buildPositionUnitsKokkos(g.contacts, n, start, members, nManifolds);
  if (g.nUnits != n) {
    g.units.unitStart = Kokkos::subview(start, Kokkos::make_pair(0, g.nUnits + 1));
    g.units.unitContacts = Kokkos::subview(members, Kokkos::make_pair(0, n));
    for (int u = 0; u < g.nUnits; ++u)
      g.members.push_back(std::vector<int>(&members(start(u)), &members(start(u + 1))));
  } else {
    for (int u = 0; u < n; ++u) g.members.push_back({u});
  }
  return g;
}

// Units given explicitly (grouped), for cases that need a particular layout.
Graph makeGroupedGraph(const std::vector<ContactC>& list, const HostUnits& units) {
  Graph g;
  g.host = list;
  g.contacts = makeView(list, "contacts");
  g.members = units;
  g.nUnits = static_cast<int>(units.size());
  std::vector<int> start{0}, flat;
  for (const auto& u : units) {
    flat.insert(flat.end(), u.begin(), u.end());
    start.push_back(static_cast<int>(flat.size()));
  }
  g.units.unitStart = makeView(start, "unitStart");
  g.units.unitContacts = makeView(flat, "unitContacts");
  return g;
}

struct Scratch {
  Vi colours;
  Vi64 winners;
  Vu64 masks;
  Scratch(int nUnits, int nVert) : colours("unitColor", nUnits), winners("bodyWinner", nVert), masks("bodyColorMask", nVert) {}
};

struct Result {
  int count = 0;
  int leftover = -5;
  int rounds = 0;
  std::vector<int> codes;
  std::vector<std::uint64_t> masks;
};

Result colorCold(const Graph& g, int nBodies, U8View sleep = {}, SlotOverride slots = {}, int slotCount = 0) {
  const int nVert = slotCount > 0 ? slotCount : nBodies;
  Scratch s(g.nUnits, nVert);
  Result r;
  r.count = colorContactsKokkos(g.contacts, g.nUnits, nBodies, s.colours, s.winners, s.masks, r.leftover, sleep,
                                g.units, slots, slotCount, &r.rounds);
  r.codes = toVector(s.colours, g.nUnits);
  r.masks = toVector(s.masks, nVert);
  return r;
}

struct Previous {
  std::vector<std::uint64_t> keys;
  std::vector<int> colours;
};

Result colorWarm(const Graph& g, int nBodies, const Previous& prev, bool cold, U8View sleep = {},
                 std::vector<std::uint64_t>* keysOut = nullptr, View<const int*> leadStart = {}) {
  Scratch s(g.nUnits, nBodies);
  Vu64 keys("contactKeys", g.host.size());
  Result r;
  const int nPrev = static_cast<int>(prev.keys.size());
  r.count = colorContactsIncrementalKokkos(g.contacts, g.nUnits, nBodies, makeView(prev.keys), makeView(prev.colours),
                                           nPrev, s.colours, keys, s.winners, s.masks, r.leftover, cold, sleep,
                                           g.units, &r.rounds, leadStart);
  r.codes = toVector(s.colours, g.nUnits);
  r.masks = toVector(s.masks, nBodies);
  if (keysOut) *keysOut = toVector(keys, static_cast<int>(g.host.size()));
  return r;
}

SlotOverride overrideOf(const std::vector<int>& slotA, const std::vector<int>& slotB) {
  SlotOverride o;
  if (!slotA.empty()) o.slotA = makeView(slotA);
  if (!slotB.empty()) o.slotB = makeView(slotB);
  return o;
}

// Vertices of a unit from its first member (raw slots), with optional redirection.
std::pair<int, int> ends(const Graph& g, int u, const std::vector<int>& slotA = {},
                         const std::vector<int>& slotB = {}) {
  const ContactC& c = g.host[g.members[u].front()];
  int a = c.bodyA, b = c.bodyB >= 0 ? c.bodyB : -1;
  if (!slotA.empty() && slotA[u] >= 0) a = slotA[u];
  if (b >= 0 && !slotB.empty() && slotB[u] >= 0) b = slotB[u];
  return {a, b};
}

// Serial replay of the rounds: every round the open unit with the largest key
// at each vertex wins it; a unit holding all its ends takes the lowest colour
// free there. Codes given as >= 0 (seeds without clashes) or -2 stay as they are.
std::vector<int> replay(const Graph& g, int nVert, std::vector<int> codes, const std::vector<int>& slotA = {},
                        const std::vector<int>& slotB = {}) {
  std::vector<std::uint64_t> mask(nVert, 0);
  for (int u = 0; u < g.nUnits; ++u)
    if (codes[u] >= 0) {
      const auto [a, b] = ends(g, u, slotA, slotB);
      mask[a] |= std::uint64_t(1) << codes[u];
      if (b >= 0) mask[b] |= std::uint64_t(1) << codes[u];
    }
  for (int guard = 0; guard < g.nUnits + 2; ++guard) {
    std::vector<std::int64_t> winner(nVert, -1);
    bool open = false;
    for (int u = 0; u < g.nUnits; ++u) {
      if (codes[u] != -1) continue;
      open = true;
      const auto [a, b] = ends(g, u, slotA, slotB);
      const std::int64_t k = refPriority(g.members[u].front());
      winner[a] = std::max(winner[a], k);
      if (b >= 0) winner[b] = std::max(winner[b], k);
    }
    if (!open) break;
    for (int u = 0; u < g.nUnits; ++u) {
      if (codes[u] != -1) continue;
      const auto [a, b] = ends(g, u, slotA, slotB);
      const std::int64_t k = refPriority(g.members[u].front());
      if (winner[a] != k || (b >= 0 && winner[b] != k)) continue;
      const std::uint64_t used = mask[a] | (b >= 0 ? mask[b] : 0);
      int c = 0;
      while (c < 64 && (used >> c & 1)) ++c;
      if (c == 64) {
        codes[u] = -3;
        continue;
      }
      codes[u] = c;
      mask[a] |= std::uint64_t(1) << c;
      if (b >= 0) mask[b] |= std::uint64_t(1) << c;
    }
  }
  return codes;
}

// No vertex carries two units of one colour; the masks hold exactly the
// colours of the coloured units at each vertex; leftover and result agree
// with the codes.
void expectValid(const Graph& g, const Result& r, int nVert, const std::vector<int>& slotA = {},
                 const std::vector<int>& slotB = {}, bool exactMasks = true) {
  std::vector<std::uint64_t> used(nVert, 0);
  int leftover = 0, largest = INT32_MIN;
  for (int u = 0; u < g.nUnits; ++u) {
    const int c = r.codes[u];
    largest = std::max(largest, c);
    if (c == -1 || c == -3) ++leftover;
    ASSERT_GE(c, -3);
    ASSERT_LT(c, 64);
    if (c < 0) continue;
    const auto [a, b] = ends(g, u, slotA, slotB);
    const std::uint64_t bit = std::uint64_t(1) << c;
    ASSERT_FALSE(used[a] & bit) << "unit " << u << " colour " << c << " vertex " << a;
    used[a] |= bit;
    if (b >= 0 && b != a) {
      ASSERT_FALSE(used[b] & bit) << "unit " << u << " colour " << c << " vertex " << b;
      used[b] |= bit;
    }
  }
  EXPECT_EQ(r.leftover, leftover);
  EXPECT_EQ(r.count, largest + 1);
  for (int v = 0; v < nVert; ++v) {
    if (exactMasks)
      EXPECT_EQ(r.masks[v], used[v]) << "vertex " << v;
    else
      EXPECT_EQ(r.masks[v] & used[v], used[v]) << "vertex " << v;
  }
}

// Random position graph: owned particles [0, owned), ghost slots [owned,
// owned + ghosts), particle pairs with one to three contacts, boundary contacts
// on `boundaries` planes and walls, stored in shuffled order.
std::vector<ContactC> randomContacts(std::mt19937& rng, int owned, int ghosts, int n, int boundaries = 5) {
  std::uniform_int_distribution<int> particle(0, owned - 1), slot(0, owned + ghosts - 1), pick(0, 9);
  std::vector<ContactC> list;
  while (static_cast<int>(list.size()) < n) {
    const int a = particle(rng);
    const int b = pick(rng) < 2 ? ~(pick(rng) % boundaries) : slot(rng);
    if (b == a) continue;
    const int repeats = 1 + pick(rng) % 3;
    for (int r = 0; r < repeats; ++r) list.push_back(pick(rng) < 5 || b < 0 || b >= owned ? contact(a, b) : contact(b, a));
  }
  list.resize(n);
  std::shuffle(list.begin(), list.end(), rng);
  return list;
}

int distinctManifolds(const std::vector<ContactC>& list) {
  std::set<std::uint64_t> keys;
  for (const ContactC& c : list) keys.insert(contactPairKey(c));
  return static_cast<int>(keys.size());
}

}  // namespace

TEST(ContactColoring, PriorityKeysMatchTheirDefinition) {
  EXPECT_EQ(static_cast<std::uint64_t>(refPriority(0)), 0x6462503200000000ull);
  EXPECT_EQ(static_cast<std::uint64_t>(refPriority(1)), 0x5E2D177200000001ull);
  EXPECT_EQ(static_cast<std::uint64_t>(refPriority(2)), 0x0860B87900000002ull);
}

// Cold colouring of random graphs, grouped and ungrouped, with ghost slots as
// vertices of their own: valid, no leftovers at moderate degree, and exactly
// the serial replay's codes.
TEST(ContactColoring, ColdColouringIsValidAndMatchesSerialReplay) {
  std::mt19937 rng(77);
  for (const int n : {1, 5, 40, 400, 6000}) {
    for (const bool grouped : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (grouped ? " grouped" : " ungrouped"));
      const int owned = std::max(3, n / 8), ghosts = owned / 4 + 1;
      const auto list = randomContacts(rng, owned, ghosts, n);
      // Ungrouped: every contact its own unit (the identity path).
      const Graph g = makeGraph(list, grouped ? distinctManifolds(list) : n);
      const int nVert = owned + ghosts;
      const Result r = colorCold(g, nVert);
      expectValid(g, r, nVert);
      EXPECT_EQ(r.leftover, 0);
      EXPECT_EQ(r.codes, replay(g, nVert, std::vector<int>(g.nUnits, -1)));
    }
  }
}

TEST(ContactColoring, EmptyInputsWriteNothing) {
  const Graph g = makeGraph({contact(0, 1), contact(1, 2)}, 2);
  for (const auto& [units, bodies] : std::vector<std::pair<int, int>>{{0, 3}, {2, 0}}) {
    Vi colours("unitColor", 2);
    Kokkos::deep_copy(colours, 9);
    Vi64 winners("bodyWinner", 3);
    Vu64 masks("bodyColorMask", 3);
    Kokkos::deep_copy(masks, 5);
    Vu64 keys("contactKeys", 2);
    int leftover = 4;
    EXPECT_EQ(colorContactsKokkos(g.contacts, units, bodies, colours, winners, masks, leftover, {}, g.units, {}, 0), 0);
    EXPECT_EQ(leftover, 0);
    leftover = 4;
    EXPECT_EQ(colorContactsIncrementalKokkos(g.contacts, units, bodies, makeView<std::uint64_t>({1}), makeView<int>({0}), 1,
                                             colours, keys, winners, masks, leftover, false, {}, g.units),
              0);
    EXPECT_EQ(leftover, 0);
    EXPECT_EQ(toVector(colours, 2), (std::vector<int>{9, 9}));
    EXPECT_EQ(toVector(masks, 3), (std::vector<std::uint64_t>{5, 5, 5}));
    EXPECT_EQ(toVector(keys, 2), (std::vector<std::uint64_t>{0, 0}));
  }
}

TEST(ContactColoring, EndsAreRawSlotsOfTheFirstMember) {
  // Slot 10 is a ghost image of particle 5. Unit 0 (3, 10) and unit 1 (3, 5)
  // share vertex 3; unit 2 (10, 7) shares vertex 10 with unit 0, not 5 with unit 1.
  const Graph g = makeGraph({contact(3, 10), contact(5, 3), contact(10, 7)}, 3);
  const Result r = colorCold(g, 11);
  expectValid(g, r, 11);
  EXPECT_NE(r.codes[0], r.codes[1]);
  EXPECT_NE(r.codes[0], r.codes[2]);
  // Contact 0 has the largest key, contact 2 the smallest: unit 0 wins
  // round 1, then units 1 and 2, which meet no common vertex, both win round 2.
  EXPECT_EQ(r.codes, (std::vector<int>{0, 1, 1}));

  // Two disjoint units whose ends are an owned body and its image.
  const Graph d = makeGraph({contact(5, 8), contact(10, 9)}, 2);
  EXPECT_EQ(colorCold(d, 11).codes, (std::vector<int>{0, 0}));
}

TEST(ContactColoring, BoundaryUnitsHaveOneEnd) {
  // Alone: colour 0, one bit at the particle.
  {
    const Graph g = makeGraph({contact(2, ~0)}, 1);
    const Result r = colorCold(g, 4);
    EXPECT_EQ(r.codes, (std::vector<int>{0}));
    EXPECT_EQ(r.masks, (std::vector<std::uint64_t>{0, 0, 1, 0}));
    EXPECT_EQ(r.count, 1);
  }
  // Two planes and a wall of one particle plus a pair contact: four units at
  // one vertex, four colours.
  {
    const Graph g = makeGraph({contact(1, ~0), contact(1, ~1), contact(1, ~3), contact(0, 1)}, 2);
    EXPECT_EQ(g.nUnits, 4);
    const Result r = colorCold(g, 2);
    expectValid(g, r, 2);
    EXPECT_EQ(std::set<int>(r.codes.begin(), r.codes.end()), (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(r.masks[0], std::uint64_t(1) << r.codes[3]);
  }
}

TEST(ContactColoring, GroupedUnitUsesItsFirstMember) {
  // Unit 1 holds contacts 2, 4 and 9 (listed in that order); its key index is
  // 2, and the incremental colourer writes the keys of all three.
  std::vector<ContactC> list(10, contact(0, 1));
  list[2] = contact(6, 3);
  list[4] = contact(3, 6);
  list[9] = contact(6, 3);
  for (int i : {0, 1, 3, 5, 6, 7, 8}) list[i] = contact(i == 0 ? 7 : 8, i == 0 ? 3 : 9);
  const HostUnits units = {{0}, {2, 4, 9}, {1, 3, 5, 6, 7, 8}};
  const Graph g = makeGroupedGraph(list, units);
  const Result r = colorCold(g, 10);
  expectValid(g, r, 10);
  EXPECT_EQ(r.codes, replay(g, 10, {-1, -1, -1}));

  std::vector<std::uint64_t> keys;
  colorWarm(g, 10, {}, true, {}, &keys);
  for (int c : {2, 4, 9}) EXPECT_EQ(keys[c], pairKeyOf(3, 6)) << c;
  EXPECT_EQ(keys[0], pairKeyOf(3, 7));
  EXPECT_EQ(keys[1], pairKeyOf(8, 9));
}

TEST(ContactColoring, SleepMaskExcludesOnlyFullyAsleepUnits) {
  const Graph g = makeGroupedGraph({contact(0, 1), contact(0, 1), contact(1, 2), contact(2, ~0)}, {{0, 1}, {2}, {3}});
  // Unit 0: one member awake; unit 1 asleep; unit 2 awake.
  const auto sleep = makeView<std::uint8_t>({1, 0, 1, 0});
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    const Result r = warm ? colorWarm(g, 3, {}, false, sleep) : colorCold(g, 3, sleep);
    EXPECT_GE(r.codes[0], 0);
    EXPECT_EQ(r.codes[1], -2);
    EXPECT_GE(r.codes[2], 0);
    expectValid(g, r, 3);
  }
  // Every unit asleep: all -2, result -1, leftover 0.
  const Result all = colorCold(g, 3, makeView<std::uint8_t>({1, 1, 1, 1}));
  EXPECT_EQ(all.codes, (std::vector<int>{-2, -2, -2}));
  EXPECT_EQ(all.count, -1);
  EXPECT_EQ(all.leftover, 0);
}

TEST(ContactColoring, RandomSleepMasksAndHighDegree) {
  std::mt19937 rng(5);
  const auto list = randomContacts(rng, 30, 6, 500);
  const Graph g = makeGraph(list, distinctManifolds(list));
  std::vector<std::uint8_t> sleep(list.size());
  for (auto& s : sleep) s = rng() % 3 != 0;
  const Result r = colorCold(g, 36, makeView(sleep));
  expectValid(g, r, 36);
  std::vector<int> start(g.nUnits, -1);
  for (int u = 0; u < g.nUnits; ++u) {
    bool allAsleep = true;
    for (int c : g.members[u]) allAsleep = allAsleep && sleep[c];
    EXPECT_EQ(r.codes[u] == -2, allAsleep) << u;
    if (allAsleep) start[u] = -2;
  }
  EXPECT_EQ(r.codes, replay(g, 36, start));

  // A particle with 70 neighbours: 64 colours, then no free colour.
  std::vector<ContactC> star;
  for (int k = 1; k <= 70; ++k) star.push_back(contact(0, k));
  const Graph s = makeGraph(star, 70);
  const Result rs = colorCold(s, 71);
  expectValid(s, rs, 71);
  EXPECT_EQ(rs.count, 64);
  EXPECT_EQ(rs.leftover, 6);
  EXPECT_EQ(std::count(rs.codes.begin(), rs.codes.end(), -3), 6);
  EXPECT_EQ(rs.masks[0], ~std::uint64_t(0));
}

TEST(ContactColoring, SlotOverrideRedirectsEnds) {
  std::mt19937 rng(9);
  const auto list = randomContacts(rng, 20, 4, 200);
  const Graph g = makeGraph(list, distinctManifolds(list));
  const Result plain = colorCold(g, 24);

  // All entries -1: same codes as no override, also with a larger slot count.
  const std::vector<int> none(g.nUnits, -1);
  const SlotOverride keep = overrideOf(none, none);
  EXPECT_EQ(colorCold(g, 24, {}, keep, 30).codes, plain.codes);

  // Two units of particle 0 sent to different copy slots may share a colour.
  const Graph two = makeGraph({contact(0, 1), contact(0, 2)}, 2);
  const SlotOverride split = overrideOf({-1, 3}, {});
  const Result r = colorCold(two, 3, {}, split, 4);
  EXPECT_EQ(r.codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(r.masks, (std::vector<std::uint64_t>{1, 1, 1, 1}));

  // Random redirection of either end to a copy slot above the bodies: valid
  // on the redirected vertices and equal to the replay. A boundary end B is
  // never redirected.
  std::vector<int> slotA(g.nUnits), slotB(g.nUnits);
  for (int u = 0; u < g.nUnits; ++u) {
    slotA[u] = rng() % 4 == 0 ? 24 + static_cast<int>(rng() % 6) : -1;
    slotB[u] = rng() % 4 == 0 ? 24 + static_cast<int>(rng() % 6) : -1;
  }
  const Result rr = colorCold(g, 24, {}, overrideOf(slotA, slotB), 30);
  expectValid(g, rr, 30, slotA, slotB);
  EXPECT_EQ(rr.codes, replay(g, 30, std::vector<int>(g.nUnits, -1), slotA, slotB));
}

TEST(ContactColoring, IncrementalWritesContactKeys) {
  // Ghost slot 10 of particle 5; a plane contact of 6 and a wall contact of 6.
  const std::vector<ContactC> list = {contact(10, 3), contact(6, ~0), contact(6, ~4), contact(2, 1)};
  const Graph g = makeGraph(list, 3);
  const std::vector<std::uint64_t> want = {pairKeyOf(3, 10), pairKeyOf(6, 0xFFFFFFFFu), pairKeyOf(6, 0xFFFFFFFFu),
                                           pairKeyOf(1, 2)};
  // Written also when cold and for excluded units.
  std::vector<std::uint64_t> keys;
  colorWarm(g, 11, {}, true, makeView<std::uint8_t>({1, 1, 1, 1}), &keys);
  EXPECT_EQ(keys, want);

  // Cold warm-started colouring equals the cold colourer.
  std::mt19937 rng(3);
  const auto big = randomContacts(rng, 25, 5, 300);
  const Graph gb = makeGraph(big, distinctManifolds(big));
  const Result cold = colorCold(gb, 30);
  for (const bool flag : {true, false}) {
    const Result r = colorWarm(gb, 30, flag ? Previous{{pairKeyOf(0, 1)}, {7}} : Previous{}, flag);
    EXPECT_EQ(r.codes, cold.codes);
    EXPECT_EQ(r.masks, cold.masks);
    EXPECT_EQ(r.count, cold.count);
  }
}

TEST(ContactColoring, WarmStartKeepsPreviousColoursByContactKey) {
  // Unit (1, 2) recorded with colour 5 keeps it although 0 is free; unit
  // (2, 3) recorded -1 and unit (0, 4) absent are coloured by the rounds.
  {
    const Graph g = makeGraph({contact(2, 1), contact(2, 3), contact(0, 4)}, 3);
    for (const int prevCode : {-1, -2, -3}) {
      const Previous prev{{pairKeyOf(1, 2), pairKeyOf(2, 3)}, {5, prevCode}};
      const Result r = colorWarm(g, 5, prev, false);
      EXPECT_EQ(r.codes, (std::vector<int>{5, 0, 0}));
      EXPECT_EQ(r.count, 6);
      expectValid(g, r, 5);
    }
  }
  // A particle on two planes with a colour recorded under its boundary key:
  // at most one of its two units keeps it and they end different.
  {
    const Graph g = makeGraph({contact(4, ~0), contact(4, ~1)}, 1);
    ASSERT_EQ(g.nUnits, 2);
    const Result r = colorWarm(g, 5, {{pairKeyOf(4, 0xFFFFFFFFu)}, {3}}, false);
    EXPECT_NE(r.codes[0], r.codes[1]);
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), 3), 1);
    EXPECT_EQ(r.leftover, 0);
    expectValid(g, r, 5, {}, {}, false);
    EXPECT_TRUE(r.masks[4] & (1u << 3));  // the clashing bit stays set
  }
  // Random previous colours (many clashes): still a valid colouring with no
  // leftovers, and every colour seeded without a clash survives.
  std::mt19937 rng(21);
  const auto list = randomContacts(rng, 40, 8, 700);
  const Graph g = makeGraph(list, distinctManifolds(list));
  std::map<std::uint64_t, int> recorded;
  for (const ContactC& c : list) recorded[contactPairKey(c)] = static_cast<int>(rng() % 40) - 1;
  Previous prev;
  for (const auto& [k, c] : recorded) prev.keys.push_back(k), prev.colours.push_back(c);
  const Result r = colorWarm(g, 48, prev, false);
  expectValid(g, r, 48, {}, {}, false);
  EXPECT_EQ(r.leftover, 0);
  std::map<std::pair<int, int>, int> seedsAt;  // (vertex, colour) -> seeds
  std::vector<int> seed(g.nUnits);
  for (int u = 0; u < g.nUnits; ++u) {
    seed[u] = recorded.at(contactPairKey(g.host[g.members[u].front()]));
    const auto [a, b] = ends(g, u);
    if (seed[u] < 0) continue;
    ++seedsAt[{a, seed[u]}];
    if (b >= 0) ++seedsAt[{b, seed[u]}];
  }
  int kept = 0;
  for (int u = 0; u < g.nUnits; ++u) {
    const auto [a, b] = ends(g, u);
    if (seed[u] < 0 || seedsAt[{a, seed[u]}] > 1 || (b >= 0 && seedsAt[{b, seed[u]}] > 1)) continue;
    EXPECT_EQ(r.codes[u], seed[u]) << u;
    ++kept;
  }
  EXPECT_GT(kept, 0);
}

// One position colouring cycle on the same contact set in a new storage order:
// cold colouring, expansion, commit, then the warm colouring finds every unit
// under its key, keeps its colour and needs a single quiet round.
TEST(ContactColoring, CommittedColoursCarryIntoTheNextSubstep) {
  std::mt19937 rng(44);
  // One boundary only: the boundary units of a particle share one contact
  // key, so with several boundaries they would clash on their seeds.
  const auto list = randomContacts(rng, 50, 10, 800, 1);
  const Graph g = makeGraph(list, distinctManifolds(list));
  const int n = static_cast<int>(list.size());
  std::vector<std::uint64_t> keys;
  const Result first = colorWarm(g, 60, {}, true, {}, &keys);
  expectValid(g, first, 60);

  Vi contactColour("contactColor", n);
  expandUnitColorsKokkos(g.units, g.nUnits, makeView(first.codes), contactColour);
  Vu64 prevKeys("prevContactKeys", n);
  Vi prevColours("prevContactColor", n), perm("posCommitPerm", n);
  commitContactColorKokkos(makeView(keys), contactColour, prevKeys, prevColours, perm, n);

  auto next = list;
  std::shuffle(next.begin(), next.end(), rng);
  for (auto& c : next)
    if (c.bodyB >= 0 && c.bodyB < 50 && rng() % 2) std::swap(c.bodyA, c.bodyB);
  const Graph h = makeGraph(next, distinctManifolds(next));
  const Previous prev{toVector(prevKeys, n), toVector(prevColours, n)};
  const Result second = colorWarm(h, 60, prev, false);
  expectValid(h, second, 60);
  EXPECT_EQ(second.rounds, 1);
  std::map<std::uint64_t, int> before;
  for (int u = 0; u < g.nUnits; ++u) before[positionUnitKey(g.host[g.members[u].front()])] = first.codes[u];
  for (int u = 0; u < h.nUnits; ++u)
    EXPECT_EQ(second.codes[u], before.at(positionUnitKey(h.host[h.members[u].front()]))) << u;

  // Searches started from the commit's index of the keys by lower slot, also
  // from an index of fewer slots than the bodies, find the same colours.
  for (const int slots : {60, 20}) {
    Vi leadStart("prevContactLeadStart", slots + 1);
    commitContactColorKokkos(makeView(keys), contactColour, prevKeys, prevColours, perm, n, leadStart, slots);
    EXPECT_EQ(toVector(prevKeys, n), prev.keys);
    const Result hinted = colorWarm(h, 60, prev, false, {}, nullptr, leadStart);
    EXPECT_EQ(hinted.codes, second.codes) << slots;
  }
}

// With an index the commit also gives each slot the first committed key whose
// lower slot is at least that slot; lower slots past the table (the no-pair
// key) count as its last slot.
TEST(ColorCommit, CommitIndexesKeysByLowerSlot) {
  const std::vector<std::uint64_t> keys = {pairKeyOf(5, 6), pairKeyOf(0, 5), ~std::uint64_t(0), pairKeyOf(2, 2),
                                           pairKeyOf(0, 3), pairKeyOf(2, 0xFFFFFFFFu)};
  const int n = static_cast<int>(keys.size());
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {7, {0, 2, 2, 4, 4, 4, 5, 5}},  // slots 0 .. 7
      {4, {0, 2, 2, 4, 4}},           // slot 5's key counts as slot 4
      {0, {0}},
  };
  for (const auto& [slots, want] : cases) {
    Vu64 prevKeys("prevContactKeys", n);
    Vi prevColours("prevContactColor", n), perm("posCommitPerm", n), start("start", slots + 1);
    commitContactColorKokkos(makeView(keys), makeView<int>({0, 1, 2, 3, 4, 5}), prevKeys, prevColours, perm, n,
                             start, slots);
    EXPECT_EQ(toVector(prevColours, n), (std::vector<int>{4, 1, 3, 5, 0, 2})) << slots;
    EXPECT_EQ(toVector(start, slots + 1), want) << slots;
  }
  Vu64 prevKeys("prevContactKeys", 1);
  Vi prevColours("prevContactColor", 1), perm("posCommitPerm", 1), empty("start", 3);
  Kokkos::deep_copy(empty, 9);
  commitContactColorKokkos(makeView(keys), makeView<int>({0}), prevKeys, prevColours, perm, 0, empty, 2);
  EXPECT_EQ(toVector(empty, 3), (std::vector<int>{0, 0, 0}));
}

TEST(ColorCommit, ExpansionWritesEveryMember) {
  Vi contactColour("contactColor", 5);
  // No units: untouched.
  Kokkos::deep_copy(contactColour, 9);
  expandUnitColorsKokkos(PosUnits{}, 0, makeView<int>({1}), contactColour);
  EXPECT_EQ(toVector(contactColour, 5), (std::vector<int>(5, 9)));
  // Ungrouped.
  expandUnitColorsKokkos(PosUnits{}, 3, makeView<int>({2, -2, 0}), contactColour);
  EXPECT_EQ(toVector(contactColour, 5), (std::vector<int>{2, -2, 0, 9, 9}));
  // Grouped.
  const PosUnits units{makeView<int>({0, 2, 4, 5}), makeView<int>({0, 2, 1, 3, 4})};
  expandUnitColorsKokkos(units, 3, makeView<int>({1, 0, 3}), contactColour);
  EXPECT_EQ(toVector(contactColour, 5), (std::vector<int>{1, 0, 1, 0, 3}));
}

TEST(ColorCommit, CommitSortsKeysAndCarriesColours) {
  Vu64 prevKeys("prevContactKeys", 6);
  Vi prevColours("prevContactColor", 6), perm("posCommitPerm", 6);
  Kokkos::deep_copy(prevKeys, 77);
  Kokkos::deep_copy(prevColours, 77);
  commitContactColorKokkos(makeView<std::uint64_t>({9, 4, 9, 1}), makeView<int>({5, 6, 7, 8}), prevKeys, prevColours, perm,
                           0);
  EXPECT_EQ(prevKeys(0), 77u);
  EXPECT_EQ(prevColours(0), 77);

  commitContactColorKokkos(makeView<std::uint64_t>({9, 4, 9, 1}), makeView<int>({5, 6, 7, 8}), prevKeys, prevColours, perm,
                           4);
  EXPECT_EQ(toVector(prevKeys, 6), (std::vector<std::uint64_t>{1, 4, 9, 9, 77, 77}));
  EXPECT_EQ(prevColours(0), 8);
  EXPECT_EQ(prevColours(1), 6);
  EXPECT_EQ((std::multiset<int>{prevColours(2), prevColours(3)}), (std::multiset<int>{5, 7}));
  EXPECT_EQ(prevColours(4), 77);

  // Enough keys for the parallel sort, with full 64-bit keys and repeats:
  // ascending, and each (key, colour) pair preserved.
  std::mt19937_64 rng(8);
  const int n = 30000;
  std::vector<std::uint64_t> keys(n);
  std::vector<int> colours(n);
  std::multiset<std::pair<std::uint64_t, int>> want;
  for (int i = 0; i < n; ++i) {
    keys[i] = i % 3 == 0 ? keys[rng() % (i + 1)] : rng();
    colours[i] = static_cast<int>(rng() % 67) - 3;
    want.insert({keys[i], colours[i]});
  }
  Vu64 pk("prevContactKeys", n);
  Vi pc("prevContactColor", n), pp("posCommitPerm", n);
  commitContactColorKokkos(makeView(keys), makeView(colours), pk, pc, pp, n);
  std::multiset<std::pair<std::uint64_t, int>> got;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      ASSERT_LE(pk(i - 1), pk(i));
    }
    got.insert({pk(i), pc(i)});
  }
  EXPECT_EQ(got, want);
}
