/*
 * Checks how buildCopyGroupsKokkos gathers the slots that stand for one body (the body itself, its
 * ghost images and the extra slots) into groups stored as compressed rows. A test sets
 * firstExtraSlot, numExtraSlots and base on a PhaseCopies, passes owner map, degrees and image
 * shifts, and reads the rows back through small helpers. The last argument is true for the
 * velocity phase and false for the position phase. Hand-worked scenes come with empty and refused
 * inputs, and a random scene is compared with serially built owner lists.
 */
#include "dem/copies/CopyGroups.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::makeView;

namespace {

std::vector<int> identity(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Group g owns the half-open range gstart(g) to gstart(g + 1), so g must be below numGroups and
// gstart needs one entry more than there are groups.
std::vector<int> entriesOf(const PhaseCopies& pc, int g) {
  std::vector<int> out;
  for (int j = pc.gstart(g); j < pc.gstart(g + 1); ++j) out.push_back(pc.gslot(j));
  return out;
}

std::vector<int> activeOf(const PhaseCopies& pc, int g) {
  std::vector<int> out;
  for (int j = pc.gstart(g); j < pc.gstart(g + 1); ++j) out.push_back(pc.gact(j));
  return out;
}

// Here j indexes the flat entry arrays, not a position inside a group; the two agree for group 0
// because its row starts at 0. The tolerance is zero because the expected shifts are quarters,
// which float holds exactly.
void expectShift(const PhaseCopies& pc, int j, const std::array<double, 3>& want, const std::string& what) {
  const float got[3] = {pc.gshift(j, 0), pc.gshift(j, 1), pc.gshift(j, 2)};
  gralon::test::expectNear3(got, want, 0.0, what);
}

// 100 owned bodies and 30 ghost slots: 120 and 121 image body 3, every other
// ghost images its own body 50 + (slot - 100). Body 50 and its image have no
// edge end; image 121 has none either.
struct PeriodicScene {
  std::vector<int> map = identity(130);
  std::vector<int> degree = std::vector<int>(130, 1);
  V3 shift{"imageShift", 130};

  PeriodicScene() {
    for (int s = 100; s < 130; ++s) map[s] = 50 + (s - 100);
    // Has to follow the loop above, which gave these two slots bodies 70 and 71 as owners.
    map[120] = map[121] = 3;
    degree[50] = degree[100] = degree[121] = 0;
    // Encodes slot and component in each shift, so a wrong row or axis shows up: slot 120 gets
    // (120, 120.25, 120.5).
    for (int s = 100; s < 130; ++s)
      for (int c = 0; c < 3; ++c) shift(s, c) = static_cast<float>(s) + 0.25f * static_cast<float>(c);
  }
};

}  // namespace

TEST(CopyGroups, VelocityHubWithTwoExtraSlots) {
  // Hub at vertex 4 with copies 100 and 101; the ghosts 90..99 are not enumerated.
  PhaseCopies pc;
  pc.firstExtraSlot = 100;
  pc.numExtraSlots = 2;
  // Entry e names the vertex that extra slot firstExtraSlot + e copies, so a hub with two extra
  // slots is listed twice.
  pc.base = makeView<int>({4, 4});
  std::vector<int> degree(90, 3);
  degree[4] = 40;
  buildCopyGroupsKokkos({}, 90, 90, makeView(degree), {}, pc, true);

  ASSERT_EQ(pc.numGroups, 1);
  EXPECT_EQ(entriesOf(pc, 0), (std::vector<int>{4, 100, 101}));
  EXPECT_EQ(activeOf(pc, 0), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(pc.gk(0), 3);
  EXPECT_EQ(pc.gstart(0), 0);
  EXPECT_EQ(pc.gstart(1), 3);
  for (int j = 0; j < 3; ++j) expectShift(pc, j, {0, 0, 0}, "entry " + std::to_string(j));
  EXPECT_EQ(pc.groupSlotEnd, 102);
  EXPECT_GE(pc.seedx.extent(0), 1u);
  EXPECT_GE(pc.seedw.extent(0), 1u);
  EXPECT_EQ(pc.gslot.label(), kCopiesGslotLabel);
  EXPECT_EQ(pc.seedw.label(), kCopiesSeedwLabel);
}

TEST(CopyGroups, PositionPhaseGroupsImagesWithTheirBody) {
  PeriodicScene scene;
  PhaseCopies pc;
  pc.firstExtraSlot = 130;
  buildCopyGroupsKokkos(makeView(scene.map), 130, 100, makeView(scene.degree), scene.shift, pc, false);

  // Body 3 with its two images, then bodies 50..79 with one image each but
  // 70 and 71, whose slots 120 and 121 image body 3 instead.
  ASSERT_EQ(pc.numGroups, 29);
  EXPECT_EQ(entriesOf(pc, 0), (std::vector<int>{3, 120, 121}));
  EXPECT_EQ(activeOf(pc, 0), (std::vector<int>{1, 1, 0}));
  // Image 121 has degree 0, so it stays in the row but is left out of the active count: 3 entries,
  // gk 2.
  EXPECT_EQ(pc.gk(0), 2);
  expectShift(pc, 0, {0, 0, 0}, "body 3");
  expectShift(pc, 1, {120, 120.25, 120.5}, "image 120");
  expectShift(pc, 2, {121, 121.25, 121.5}, "image 121");
  EXPECT_EQ(pc.groupSlotEnd, 130);

  int previousOwner = -1;
  for (int g = 0; g < pc.numGroups; ++g) {
    const std::vector<int> e = entriesOf(pc, g);
    EXPECT_GT(e[0], previousOwner) << "groups in ascending owner order";
    previousOwner = e[0];
    if (g > 0) {
      EXPECT_EQ(e, (std::vector<int>{e[0], 100 + (e[0] - 50)}));
    }
  }
  // Body 50 and its image have no edge end: still a group, counted as one active copy.
  EXPECT_EQ(entriesOf(pc, 1), (std::vector<int>{50, 100}));
  EXPECT_EQ(activeOf(pc, 1), (std::vector<int>{0, 0}));
  // The count is floored at 1 although both flags are 0, which keeps gk usable as a divisor.
  EXPECT_EQ(pc.gk(1), 1);
}

// The extra slot copies an image rather than a body, so its owner is found through the map: 130 to
// 120 to body 3. It joins that group as an active fourth entry and carries the shift of image 120,
// not the zero shift of the owner.
TEST(CopyGroups, ExtraSlotOfAGhostHubTakesTheImageShift) {
  PeriodicScene scene;
  PhaseCopies pc;
  pc.firstExtraSlot = 130;
  pc.numExtraSlots = 1;
  pc.base = makeView<int>({120});
  buildCopyGroupsKokkos(makeView(scene.map), 130, 100, makeView(scene.degree), scene.shift, pc, false);

  ASSERT_EQ(pc.numGroups, 29);
  EXPECT_EQ(entriesOf(pc, 0), (std::vector<int>{3, 120, 121, 130}));
  EXPECT_EQ(activeOf(pc, 0), (std::vector<int>{1, 1, 0, 1}));
  EXPECT_EQ(pc.gk(0), 3);
  expectShift(pc, 3, {120, 120.25, 120.5}, "copy 130 of image 120");
  EXPECT_EQ(pc.gstart(1), 4);
  EXPECT_EQ(pc.groupSlotEnd, 131);
}

TEST(CopyGroups, PositionPhaseWithoutImagesHasNoShift) {
  // Hub 4 with extra slot 10; no ghosts, so no image-shift view.
  PhaseCopies pc;
  pc.firstExtraSlot = 10;
  pc.numExtraSlots = 1;
  pc.base = makeView<int>({4});
  buildCopyGroupsKokkos(makeView(identity(10)), 10, 10, makeView(std::vector<int>(10, 1)), {}, pc, false);
  ASSERT_EQ(pc.numGroups, 1);
  EXPECT_EQ(entriesOf(pc, 0), (std::vector<int>{4, 10}));
  for (int j = 0; j < 2; ++j) expectShift(pc, j, {0, 0, 0}, "entry " + std::to_string(j));
}

// The views hold marker values before the calls, so a write by a build that finds no group shows
// up. Only numGroups and groupSlotEnd may change, dropping to 0 from their stale 5 and 7.
TEST(CopyGroups, NoGroupLeavesTheGroupViewsAlone) {
  PhaseCopies pc;
  pc.firstExtraSlot = 10;
  pc.numGroups = 5;
  pc.groupSlotEnd = 7;
  pc.gstart = makeView<int>({9, 9, 9});
  pc.gslot = makeView<int>({8, 8});
  pc.gk = makeView<int>({7});
  pc.gact = makeView<std::uint8_t>({6});
  pc.gshift = V3("gshift", 2);
  pc.seedx = V3("seedx", 1);
  pc.seedw = V3("seedw", 1);
  Kokkos::deep_copy(pc.gshift, 5.f);
  Kokkos::deep_copy(pc.seedx, 4.f);
  Kokkos::deep_copy(pc.seedw, 3.f);
  const int* gstartData = pc.gstart.data();

  // Position phase without hubs or ghosts, and a velocity phase without hubs.
  for (bool velocity : {false, true}) {
    buildCopyGroupsKokkos(makeView(identity(10)), 10, 10, makeView(std::vector<int>(10, 2)), {}, pc, velocity);
    EXPECT_EQ(pc.numGroups, 0);
    EXPECT_EQ(pc.groupSlotEnd, 0);
  }
  EXPECT_EQ(pc.gstart.data(), gstartData);
  EXPECT_EQ(pc.gstart(0), 9);
  EXPECT_EQ(pc.gslot(1), 8);
  EXPECT_EQ(pc.gk(0), 7);
  EXPECT_EQ(pc.gact(0), 6);
  EXPECT_EQ(pc.gshift(1, 2), 5.f);
  EXPECT_EQ(pc.seedx(0, 0), 4.f);
  EXPECT_EQ(pc.seedw(0, 1), 3.f);
}

TEST(CopyGroups, SlotCountsBeyondInt32AreRefused) {
  // Counts near the int32 limit: the enumeration would wrap, so nothing is built.
  struct Case {
    int nBase, firstExtraSlot, numExtraSlots;
  };
  // Both cases end one past INT_MAX: INT_MAX + 1, and INT_MAX - 1 + 2. The degree and base views
  // are empty, so expecting the 32-bit message also requires the count check to win over the
  // length checks.
  for (const Case& c : {Case{INT_MAX, INT_MAX, 1}, Case{10, INT_MAX - 1, 2}}) {
    PhaseCopies pc;
    pc.firstExtraSlot = c.firstExtraSlot;
    pc.numExtraSlots = c.numExtraSlots;
    pc.numGroups = 3;
    try {
      buildCopyGroupsKokkos({}, c.nBase, c.nBase, {}, {}, pc, true);
      ADD_FAILURE() << "no error for nBase " << c.nBase;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("buildCopyGroupsKokkos: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("32-bit"), std::string::npos) << e.what();
    }
    // The stale 3 must be gone even after the throw, so a caller that catches the error sees no
    // groups.
    EXPECT_EQ(pc.numGroups, 0);
  }
}

TEST(CopyGroups, ShortInputViewsAreRefused) {
  PhaseCopies pc;
  pc.firstExtraSlot = 10;
  pc.numExtraSlots = 2;
  pc.base = makeView<int>({4});  // one entry for two extra slots
  EXPECT_THROW(buildCopyGroupsKokkos({}, 10, 10, makeView(std::vector<int>(10, 1)), {}, pc, true), std::runtime_error);
  // Long enough now, so the next two calls can fail only on the degree view and then on the map,
  // each one entry short of 10.
  pc.base = makeView<int>({4, 4});
  EXPECT_THROW(buildCopyGroupsKokkos({}, 10, 10, makeView(std::vector<int>(9, 1)), {}, pc, true), std::runtime_error);
  EXPECT_THROW(buildCopyGroupsKokkos(makeView(identity(9)), 10, 10, makeView(std::vector<int>(10, 1)), {}, pc, false),
               std::runtime_error);
}

TEST(CopyGroups, LargeSceneMatchesOwnerLists) {
  // Enough entries for the parallel sort: 20000 bodies, 12000 ghost images of
  // random bodies and 3000 extra slots of random hubs among bodies and images.
  const int nReal = 20000, nTotal = 32000, nExtra = 3000;
  std::mt19937 rng(7);
  std::vector<int> map = identity(nTotal), degree(nTotal), base(nExtra);
  for (int s = nReal; s < nTotal; ++s) map[s] = static_cast<int>(rng() % nReal);
  for (int& d : degree) d = static_cast<int>(rng() % 3);
  for (int& b : base) b = static_cast<int>(rng() % nTotal);
  V3 shift("imageShift", nTotal);
  for (int s = nReal; s < nTotal; ++s) shift(s, 0) = static_cast<float>(s);

  std::map<int, std::vector<int>> slotsOf;  // owner -> slots, ascending
  // Slots are appended in rising order and extra slots come after all vertices, so each list is
  // ascending and starts with the owner. Iterating the std::map then yields owners in the
  // ascending order the groups must have.
  for (int s = 0; s < nTotal; ++s) slotsOf[map[s]].push_back(s);
  for (int e = 0; e < nExtra; ++e) slotsOf[map[base[e]]].push_back(nTotal + e);

  PhaseCopies pc;
  pc.firstExtraSlot = nTotal;
  pc.numExtraSlots = nExtra;
  pc.base = makeView(base);
  buildCopyGroupsKokkos(makeView(map), nTotal, nReal, makeView(degree), shift, pc, false);

  int g = 0;
  for (const auto& [owner, slots] : slotsOf) {
    // A body with neither image nor extra slot forms no group, so g advances only for lists of two
    // or more.
    if (slots.size() < 2) continue;
    ASSERT_LT(g, pc.numGroups);
    ASSERT_EQ(entriesOf(pc, g), slots) << "owner " << owner;
    int active = 0;
    for (int j = pc.gstart(g); j < pc.gstart(g + 1); ++j) {
      const int s = pc.gslot(j);
      // The shift follows the copied vertex, not the owner: an extra slot of an image gets that
      // image's shift, one of an owned body gets 0. Extra slots are active whatever the degree of
      // their hub.
      const int vertex = s < nTotal ? s : base[s - nTotal];
      EXPECT_EQ(pc.gact(j), s >= nTotal || degree[s] > 0 ? 1 : 0) << "slot " << s;
      EXPECT_EQ(pc.gshift(j, 0), vertex >= nReal ? static_cast<float>(vertex) : 0.f) << "slot " << s;
      active += pc.gact(j);
    }
    EXPECT_EQ(pc.gk(g), std::max(active, 1));
    ++g;
  }
  // Catches surplus groups, which the loop over the expected lists can't see.
  EXPECT_EQ(pc.numGroups, g);
  EXPECT_EQ(pc.groupSlotEnd, nTotal + nExtra);
}
