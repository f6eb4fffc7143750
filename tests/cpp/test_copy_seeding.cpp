/*
 * Checks three steps that bring copy slots in line with their bodies. buildSolveViewsKokkos fills
 * inverse mass, inverse inertia and split flag per slot from the groups, seedCopySlotStateKokkos
 * copies state from each base vertex to its extra slot, and markCopySeedsKokkos spreads x, w and a
 * scalar pair over each group while recording the starting values in seedx and seedw. Groups are
 * written by hand through handGroups instead of being built from a map.
 */
#include "dem/copies/CopySeeding.hpp"
#include "dem/copies/SolveViews.hpp"

#include "tests/cpp/CopyGroupFixture.hpp"
#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::GroupEntry;
using gralon::test::handGroups;

namespace {

// invMass[s] = s + 1 and invInertia[s] = (s + 1) x (1, 2, 3) over `rows` rows.
void fillMasses(Vf& invMass, V3& invInertia, int rows) {
  invMass = Vf("invMass", rows);
  invInertia = V3("invInertia", rows);
  for (int s = 0; s < rows; ++s) {
    invMass(s) = static_cast<float>(s + 1);
    for (int c = 0; c < 3; ++c) invInertia(s, c) = static_cast<float>((s + 1) * (c + 1));
  }
}

// Each value names its own row and column: rowsOf(9, 100) holds 121 at row 2, column 1.
V3 rowsOf(int n, float base) {
  V3 v("v", n);
  for (int s = 0; s < n; ++s)
    for (int c = 0; c < 3; ++c) v(s, c) = base + static_cast<float>(10 * s + c);
  return v;
}

}  // namespace

TEST(SolveViews, GroupSlotsCarryTheBodyMassTimesActiveCopies) {
  // Body 2 with an inactive image 7 (gk 1); body 3 with copies 8 and 9 (gk 3).
  const PhaseCopies pc = handGroups({{{2}, {7, false}}, {{3}, {8}, {9}}});
  Vf invMass;
  V3 invInertia;
  fillMasses(invMass, invInertia, 10);
  Particles P;
  buildSolveViewsKokkos(P, pc, 10, invMass, invInertia);

  for (int s = 0; s < 10; ++s) {
    int body = s, flag = 0;
    // Slots outside the groups keep their own values. Body 3 has invMass 4 and gk 3, so slots 3, 8
    // and 9 all get 12 and are flagged; slot 7 takes body 2's mass unscaled and without a flag,
    // because gk is 1.
    float k = 1.f;
    if (s == 7) body = 2;
    if (s == 3 || s == 8 || s == 9) body = 3, k = 3.f, flag = 1;
    EXPECT_FLOAT_EQ(P.invMassSolve(s), invMass(body) * k) << "slot " << s;
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(P.invInertiaSolve(s, c), invInertia(body, c) * k) << "slot " << s;
    EXPECT_EQ(P.splitSlot(s), flag) << "slot " << s;
  }
  EXPECT_EQ(P.invMassSolve.label(), "gralon::dem::invMassSolve");
  EXPECT_EQ(P.invInertiaSolve.label(), "gralon::dem::invInertiaSolve");
  EXPECT_EQ(P.splitSlot.label(), "gralon::dem::splitSlot");
}

TEST(SolveViews, TooSmallViewsAreRecreatedZeroedAndLargeOnesKept) {
  Particles P;
  P.invMassSolve = Vf("old", 900);
  P.invInertiaSolve = V3("old", 900);
  P.splitSlot = Vu8("old", 900);
  Kokkos::deep_copy(P.invMassSolve, 7.f);
  Kokkos::deep_copy(P.invInertiaSolve, 7.f);
  Kokkos::deep_copy(P.splitSlot, 1);
  Vf invMass;
  V3 invInertia;
  fillMasses(invMass, invInertia, 950);

  // The 900 rows can't hold 1000 slots, so all three views are replaced, and the 7s and 1s written
  // above must not survive.
  buildSolveViewsKokkos(P, PhaseCopies{}, 1000, invMass, invInertia);
  ASSERT_EQ(P.invMassSolve.extent(0), 1564u);
  ASSERT_EQ(P.invInertiaSolve.extent(0), 1564u);
  ASSERT_EQ(P.splitSlot.extent(0), 1564u);
  for (int s = 0; s < 1564; ++s) {
    // Rows past the sources' 950 and past the slot count are zero.
    const float want = s < 950 ? invMass(s) : 0.f;
    ASSERT_EQ(P.invMassSolve(s), want) << "slot " << s;
    ASSERT_EQ(P.invInertiaSolve(s, 2), s < 950 ? invInertia(s, 2) : 0.f) << "slot " << s;
    ASSERT_EQ(P.splitSlot(s), 0) << "slot " << s;
  }

  // Large enough: same storage, rows at and past the slot count left stale.
  const float* kept = P.invMassSolve.data();
  P.invMassSolve(600) = 42.f;
  buildSolveViewsKokkos(P, PhaseCopies{}, 500, invMass, invInertia);
  EXPECT_EQ(P.invMassSolve.data(), kept);
  EXPECT_EQ(P.invMassSolve(499), 500.f);
  EXPECT_EQ(P.invMassSolve(600), 42.f);
}

TEST(SolveViews, RefusesSlotsPastTheSlotCountOrTheSources) {
  const PhaseCopies pc = handGroups({{{3}, {12}}});
  Vf invMass;
  V3 invInertia;
  fillMasses(invMass, invInertia, 20);
  Particles P;
  EXPECT_THROW(buildSolveViewsKokkos(P, pc, 12, invMass, invInertia), std::runtime_error);
  fillMasses(invMass, invInertia, 3);  // body 3 has no source row
  EXPECT_THROW(buildSolveViewsKokkos(P, pc, 13, invMass, invInertia), std::runtime_error);
  Vf longMass;
  fillMasses(longMass, invInertia, 20);
  // Body 3 has a row in both sources, but the inertia view ends at row 9, short of slot 12 and of
  // the mass view's 20 rows.
  EXPECT_THROW(buildSolveViewsKokkos(P, pc, 13, longMass, V3("short", 10)), std::runtime_error);
}

TEST(CopySeeding, ExtraSlotsTakeTheirOwnersRotationAndLevel) {
  Particles P;
  P.quat = V4("quat", 8);
  P.quatPred = V4("quatPred", 8);
  P.invInertia = V3("invInertia", 8);
  P.groundedLevel = Vu8("groundedLevel", 8);
  for (int s = 0; s < 8; ++s) {
    // quatPred is the negative of quat, so mixing up the two views would show for every value
    // except 0.
    for (int c = 0; c < 4; ++c) P.quat(s, c) = static_cast<float>(s + c), P.quatPred(s, c) = static_cast<float>(-s - c);
    for (int c = 0; c < 3; ++c) P.invInertia(s, c) = static_cast<float>(10 * s + c);
    P.groundedLevel(s) = static_cast<std::uint8_t>(s);
  }
  PhaseCopies pc;
  pc.firstExtraSlot = 6;
  pc.base = gralon::test::makeView<int>({1, 3});

  // base already lists two vertices, but numExtraSlots is 0, so nothing may be copied: the count
  // decides, not the length of base.
  seedCopySlotStateKokkos(P, pc);  // no extra slots yet
  EXPECT_EQ(P.quat(6, 0), 6.f);
  EXPECT_EQ(P.groundedLevel(7), 7);

  pc.numExtraSlots = 2;
  seedCopySlotStateKokkos(P, pc);
  for (int s = 0; s < 8; ++s) {
    // Slots 6 and 7 read from base entries 0 and 1, which are bodies 1 and 3; the other rows must
    // stay as they were.
    const int from = s == 6 ? 1 : s == 7 ? 3 : s;
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(P.quat(s, c), static_cast<float>(from + c)) << "slot " << s;
      EXPECT_EQ(P.quatPred(s, c), static_cast<float>(-from - c)) << "slot " << s;
    }
    for (int c = 0; c < 3; ++c) EXPECT_EQ(P.invInertia(s, c), static_cast<float>(10 * from + c)) << "slot " << s;
    EXPECT_EQ(P.groundedLevel(s), from) << "slot " << s;
  }

  pc.numExtraSlots = 3;  // slot 8 is past every view
  pc.base = gralon::test::makeView<int>({1, 3, 3});
  EXPECT_THROW(seedCopySlotStateKokkos(P, pc), std::runtime_error);
}

TEST(CopySeeding, MarkStartsEveryCopyAtTheShiftedSeed) {
  // Body 1 with image 4 (shifted) and inactive copy 6 (gk 2); body 2 with three copies (gk 4).
  const PhaseCopies pc = handGroups({{{1}, {4, true, {1.f, 2.f, 3.f}}, {6, false}}, {{2}, {5}, {7}, {8}}});
  V3 x = rowsOf(9, 0.f), w = rowsOf(9, 100.f);
  // The 9s at slots 0 and 3 belong to no group and must survive; those at copy slots must be
  // overwritten.
  Vf a = gralon::test::makeView<float>({9, 1, 2, 9, 9, 9, 9, 9, 9});
  Vf b = gralon::test::makeView<float>({9, -1, 3, 9, 9, 9, 9, 9, 9});
  markCopySeedsKokkos(pc, x, w, a, b, false);

  const int bodyOf[9] = {0, 1, 2, 3, 1, 2, 1, 2, 2};
  for (int s = 0; s < 9; ++s) {
    const int body = bodyOf[s];
    // Only x takes the entry's shift; w is the same on the image as on the body.
    const float shift[3] = {s == 4 ? 1.f : 0.f, s == 4 ? 2.f : 0.f, s == 4 ? 3.f : 0.f};
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(x(s, c), static_cast<float>(10 * body + c) + shift[c]) << "x slot " << s;
      EXPECT_EQ(w(s, c), 100.f + static_cast<float>(10 * body + c)) << "w slot " << s;
    }
  }
  // The seeds hold the body's own value without a shift, one row per group in group order.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(pc.seedx(0, c), static_cast<float>(10 + c));
    EXPECT_EQ(pc.seedx(1, c), static_cast<float>(20 + c));
    EXPECT_EQ(pc.seedw(1, c), static_cast<float>(120 + c));
  }
  // a = 2 over gk 4 gives 0.5 on each slot of body 2, its own included; b copied.
  const float wantA[9] = {9, 0.5f, 0.5f, 9, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const float wantB[9] = {9, -1, 3, 9, -1, 3, -1, 3, 3};
  for (int s = 0; s < 9; ++s) {
    EXPECT_EQ(a(s), wantA[s]) << "a slot " << s;
    EXPECT_EQ(b(s), wantB[s]) << "b slot " << s;
  }

  // Undivided hands the body's whole value to every slot.
  a(2) = 2.f;
  // a(2) had to be reset first because the divided call left 0.5 there.
  markCopySeedsKokkos(pc, x, w, a, b, true);
  EXPECT_EQ(a(8), 2.f);
}

TEST(CopySeeding, MarkSkipsEmptyViewsAndGrouplessPhases) {
  PhaseCopies pc = handGroups({{{0}, {2}}});
  Kokkos::deep_copy(pc.seedw, -5.f);
  V3 x = rowsOf(3, 0.f);
  Vf b = gralon::test::makeView<float>({7, 7, 7});
  markCopySeedsKokkos(pc, x, V3(), Vf(), b, false);  // no w, no scalar pair: b is not read
  EXPECT_EQ(x(2, 1), 1.f);
  EXPECT_EQ(pc.seedw(0, 0), -5.f);
  EXPECT_EQ(b(2), 7.f);

  // The group views stay filled, so numGroups alone must stop the call. seedx still holds 0 from
  // the first call, where a write would leave 50.
  pc.numGroups = 0;
  V3 fresh = rowsOf(3, 50.f);
  Vf a = gralon::test::makeView<float>({4, 4, 4});
  markCopySeedsKokkos(pc, fresh, fresh, a, b, false);
  EXPECT_EQ(fresh(2, 0), 70.f);
  EXPECT_EQ(a(2), 4.f);
  EXPECT_EQ(pc.seedx(0, 0), 0.f);
}

TEST(CopySeeding, MarkRefusesViewsShorterThanTheGroups) {
  const PhaseCopies pc = handGroups({{{0}, {5}}});
  const Vf longScalar("a", 6);
  struct Case {
    std::string what;
    V3 x, w;
    Vf a, b;
  };
  // Each case has one view too short for slot 5, which needs 6 rows, so the error can name just
  // that view. An empty b is refused because a is given, whereas the test above passes b without a
  // and leaves it unread.
  for (const Case& c : {Case{"x", V3("x", 5), {}, {}, {}}, Case{"w", V3("x", 6), V3("w", 2), {}, {}},
                        Case{"a", V3("x", 6), {}, Vf("a", 5), longScalar},
                        Case{"b", V3("x", 6), {}, longScalar, Vf()}}) {
    try {
      markCopySeedsKokkos(pc, c.x, c.w, c.a, c.b, false);
      ADD_FAILURE() << "no error for a short " << c.what;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 tests for a prefix, so the message must open with the name of the
      // short view.
      EXPECT_EQ(std::string(e.what()).rfind("markCopySeedsKokkos: " + c.what + " has ", 0), 0u) << e.what();
    }
  }
}
