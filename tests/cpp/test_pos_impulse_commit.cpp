// Position-impulse commit: per-manifold loads under their committed keys, the
// relax substep (dt 0) and periodic duplicates that share one key.
#include "dem/collision/Manifolds.hpp"
#include "dem/step/PosImpulseCommit.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using namespace gralon::dem;

namespace {

using gralon::test::makeView;
using gralon::test::manifold;

std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; }

// Manifolds 0 (0, 1), 1 (boundary of 2), 2 (no points, no key), 3 (1, 2);
// contacts 0..5 spread over them. The committed list holds the keys sorted,
// plus a key no manifold has, each row starting at a sentinel.
struct Fixture {
  std::vector<ManifoldC> list{manifold(0, 1), manifold(2, -1), manifold(3, 4, 0), manifold(1, 2)};
  std::vector<std::uint64_t> keys{key(0, 1), key(2, 0xFFFFFFFFu), kNoPairKey, key(1, 2)};
  std::vector<std::uint64_t> committed{key(0, 1), key(0, 7), key(1, 2), key(2, 0xFFFFFFFFu)};
  std::vector<int> slots{0, 3, 0, 1, 2, 3};
  std::vector<float> multipliers{0.02f, 0.01f, 0.03f, 0.f, 0.5f, 0.04f};
  Vf load{"vn0", 8};
  Vf committedLoad{"prevPosImpulse", 8};

  Fixture() { Kokkos::deep_copy(committedLoad, -7.f); }

  void run(float dt, const std::vector<int>& map = {0, 1, 2, 3, 4}) {
    commitPosImpulseKokkos(makeView(multipliers), static_cast<int>(multipliers.size()), makeView(slots),
                           makeView(list), makeView(map), static_cast<int>(list.size()), makeView(keys),
                           makeView(committed), static_cast<int>(committed.size()), dt, load, committedLoad);
  }
};

}  // namespace

TEST(PosImpulseCommit, LoadsGoToTheirKeys) {
  Fixture f;
  f.run(0.01f);
  // (0, 1): (0.02 + 0.03) / dt; boundary of 2: 0 / dt; (1, 2): (0.01 + 0.04) / dt.
  EXPECT_NEAR(f.committedLoad(0), 5.f, 1e-5);
  EXPECT_EQ(f.committedLoad(1), -7.f);  // no manifold has this key
  EXPECT_NEAR(f.committedLoad(2), 5.f, 1e-5);
  EXPECT_EQ(f.committedLoad(3), 0.f);
  EXPECT_EQ(f.committedLoad(4), -7.f);  // past the committed rows; the keyless manifold's 0.5 reaches none
}

TEST(PosImpulseCommit, ZeroStepStoresZeroLoads) {
  // relax runs with dt = 0; the pair-key commit has just re-sorted the rows,
  // so every keyed row is rewritten, with 0.
  for (const float dt : {0.f, -0.01f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Fixture f;
    Kokkos::deep_copy(f.committedLoad, 3.f);
    f.committedLoad(1) = -7.f;
    f.run(dt);
    EXPECT_EQ(f.committedLoad(0), 0.f) << "dt " << dt;
    EXPECT_EQ(f.committedLoad(1), -7.f) << "dt " << dt;
    EXPECT_EQ(f.committedLoad(2), 0.f) << "dt " << dt;
    EXPECT_EQ(f.committedLoad(3), 0.f) << "dt " << dt;
  }
}

TEST(PosImpulseCommit, PeriodicDuplicateDoesNotOverwrite) {
  // Bodies 0 and 1 meet across a periodic face: manifold 0 is (1, slot 5 = image
  // of 0) and manifold 1 is (0, slot 6 = image of 1); both carry key (0, 1).
  // Only manifold 1, whose first end is the lower real body, stores its load,
  // whichever order they come in.
  for (const bool duplicateFirst : {true, false}) {
    Fixture f;
    f.list = {manifold(1, 5), manifold(0, 6)};
    f.keys = {key(0, 1), key(0, 1)};
    f.committed = {key(0, 1)};
    f.slots = {0, 1, 0};
    f.multipliers = {0.09f, 0.02f, 0.05f};
    if (!duplicateFirst) {
      std::swap(f.list[0], f.list[1]);
      f.slots = {1, 0, 1};
    }
    f.run(0.01f, {0, 1, 2, 3, 4, 0, 1});
    EXPECT_NEAR(f.committedLoad(0), 2.f, 1e-5) << (duplicateFirst ? "duplicate first" : "duplicate second");
  }
}
