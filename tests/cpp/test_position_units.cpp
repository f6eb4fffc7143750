// Position units: grouping of contacts by particle pair and by single
// boundary, the (lead, index) order, the identity paths, and agreement with a
// plain serial grouping on random contact sets large enough to run the
// parallel sort.
#include "dem/coloring/PositionUnits.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::contact;
using gralon::test::makeView;

struct Built {
  int units = 0;
  std::vector<int> start;     // units + 1 entries
  std::vector<int> contacts;  // nContacts entries
};

// Runs the builder on views with sentinel-filled spare rows.
Built build(const std::vector<ContactC>& list, int nManifolds, int spare = 3) {
  const int n = static_cast<int>(list.size());
  Vi start("unitStart", n + 1 + spare), members("unitContacts", n + spare);
  Kokkos::deep_copy(start, -7);
  Kokkos::deep_copy(members, -7);
  Built b;
  b.units = buildPositionUnitsKokkos(makeView(list, "contacts"), n, start, members, nManifolds);
  for (int i = 0; i <= b.units; ++i) b.start.push_back(start(i));
  for (int i = 0; i < n; ++i) b.contacts.push_back(members(i));
  for (int i = b.units + 1; i < n + 1 + spare; ++i) EXPECT_EQ(start(i), -7) << "unitStart row " << i;
  for (int i = n; i < n + spare; ++i) EXPECT_EQ(members(i), -7) << "unitContacts row " << i;
  return b;
}

// Serial grouping written from the definition: same unit when the unordered
// particle pair matches, or when particle and boundary index both match.
Built reference(const std::vector<ContactC>& list) {
  std::map<std::tuple<int, int, int>, std::vector<int>> groups;
  for (int i = 0; i < static_cast<int>(list.size()); ++i) {
    const ContactC& c = list[i];
    const auto k = c.bodyB >= 0 ? std::make_tuple(0, std::min(c.bodyA, c.bodyB), std::max(c.bodyA, c.bodyB))
                                : std::make_tuple(1, c.bodyA, ~c.bodyB);
    groups[k].push_back(i);
  }
  std::vector<std::vector<int>> units;
  for (auto& [k, members] : groups) units.push_back(members);  // members already ascend
  std::sort(units.begin(), units.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  Built b;
  b.units = static_cast<int>(units.size());
  b.start.push_back(0);
  for (const auto& u : units) {
    b.contacts.insert(b.contacts.end(), u.begin(), u.end());
    b.start.push_back(static_cast<int>(b.contacts.size()));
  }
  return b;
}

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

}  // namespace

TEST(PositionUnits, WorkedExampleGroupsByPairAndOrdersByLead) {
  const std::vector<ContactC> list = {contact(5, 2), contact(1, -1), contact(2, 5), contact(1, -1), contact(0, 1)};
  const Built b = build(list, 3);
  EXPECT_EQ(b.units, 3);
  EXPECT_EQ(b.start, (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(b.contacts, (std::vector<int>{0, 2, 1, 3, 4}));
}

TEST(PositionUnits, IdentityAndEmptyPaths) {
  // No contacts: only unitStart[0] is written.
  {
    Vi start("unitStart", 4), members("unitContacts", 3);
    Kokkos::deep_copy(start, -7);
    Kokkos::deep_copy(members, -7);
    EXPECT_EQ(buildPositionUnitsKokkos(makeView(std::vector<ContactC>{}, "contacts"), 0, start, members, 0), 0);
    EXPECT_EQ(start(0), 0);
    EXPECT_EQ(start(1), -7);
    EXPECT_EQ(members(0), -7);
  }
  // As many manifolds as contacts: identity, whatever the contacts hold (here
  // all one pair, which would otherwise be one unit).
  {
    const std::vector<ContactC> samePair(5, contact(3, 4));
    const Built b = build(samePair, 5);
    EXPECT_EQ(b.units, 5);
    EXPECT_EQ(b.start, iota(6));
    EXPECT_EQ(b.contacts, iota(5));
  }
  // One particle on two planes and a wall: one boundary manifold, but every
  // boundary is a unit of its own, so no two contacts share a unit.
  {
    const Built b = build({contact(2, ~0), contact(2, ~1), contact(2, ~3), contact(0, 1)}, 2);
    EXPECT_EQ(b.units, 4);
    EXPECT_EQ(b.start, iota(5));
    EXPECT_EQ(b.contacts, iota(4));
  }
}

TEST(PositionUnits, GroupingCases) {
  struct Case {
    const char* name;
    std::vector<ContactC> contacts;
    int manifolds;
    std::vector<int> start, members;
  };
  const std::vector<Case> cases = {
      {"swapped ends are one pair", {contact(3, 7), contact(7, 3)}, 1, {0, 2}, {0, 1}},
      {"a plane and a wall of one particle stay apart",
       {contact(4, ~0), contact(4, ~2), contact(4, ~0), contact(4, ~2)},
       1,
       {0, 2, 4},
       {0, 2, 1, 3}},
      {"a ghost image slot is not its owned body",
       {contact(1, 9), contact(1, 5), contact(9, 1), contact(5, 1)},
       2,
       {0, 2, 4},
       {0, 2, 1, 3}},
      {"lead order, not key order",
       {contact(8, 9), contact(0, 1), contact(0, 1), contact(8, 9), contact(2, ~0)},
       3,
       {0, 2, 4, 5},
       {0, 3, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build(c.contacts, c.manifolds);
    EXPECT_EQ(b.units, static_cast<int>(c.start.size()) - 1);
    EXPECT_EQ(b.start, c.start);
    EXPECT_EQ(b.contacts, c.members);
  }
}

// Random contact sets, from a few contacts to enough to run the parallel sort,
// with heavy pair repetition, ghost slots and several boundaries: the result
// equals the serial grouping exactly, so it does not depend on thread order.
TEST(PositionUnits, MatchesSerialGroupingOnRandomContacts) {
  std::mt19937 rng(1234);
  for (const int n : {7, 60, 900, 12000, 50000}) {
    SCOPED_TRACE(n);
    const int bodies = std::max(4, n / 6);
    std::uniform_int_distribution<int> body(0, bodies - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> boundary(0, 9);
    std::vector<ContactC> list;
    while (static_cast<int>(list.size()) < n) {
      const int a = body(rng);
      int b = kind(rng) < 2 ? ~boundary(rng) : body(rng);
      if (b == a) continue;
      const int repeats = 1 + kind(rng) % 4;
      for (int r = 0; r < repeats && static_cast<int>(list.size()) < n; ++r)
        list.push_back(kind(rng) < 5 || b < 0 ? contact(a, b) : contact(b, a));
    }
    std::shuffle(list.begin(), list.end(), rng);
    const Built want = reference(list);
    ASSERT_LT(want.units, n);  // some grouping, so the full path runs

    // Any manifold count other than n selects the grouping path.
    const Built got = build(list, want.units);
    EXPECT_EQ(got.units, want.units);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.contacts, want.contacts);

    // Independent invariants: every contact once, members ascending, leads ascending.
    std::vector<int> seen(got.contacts);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, iota(n));
    for (int u = 0; u < got.units; ++u) {
      for (int j = got.start[u] + 1; j < got.start[u + 1]; ++j) ASSERT_LT(got.contacts[j - 1], got.contacts[j]);
      if (u > 0) {
        ASSERT_LT(got.contacts[got.start[u - 1]], got.contacts[got.start[u]]);
      }
    }
  }
}

TEST(PositionUnits, UnitKeyKeepsBoundariesApartAndPairsUnordered) {
  EXPECT_EQ(positionUnitKey(contact(3, 7)), (std::uint64_t(3) << 32) | 7u);
  EXPECT_EQ(positionUnitKey(contact(7, 3)), (std::uint64_t(3) << 32) | 7u);
  EXPECT_EQ(positionUnitKey(contact(6, ~0)), (std::uint64_t(6) << 32) | 0xFFFFFFFFu);
  EXPECT_EQ(positionUnitKey(contact(6, ~2)), (std::uint64_t(6) << 32) | 0xFFFFFFFDu);
}
