// The linear bounding volume hierarchy against brute force: every query of the
// compressed-row form must return exactly the boxes whose closed intervals
// overlap its own, once each, whatever the box set (uniform, clustered,
// polydisperse, identical, touching, sentinels, tiny sets), the processing
// order or the number of threads.
#include "dem/collision/LinearBVH.hpp"
#include "dem/collision/detail/RadixSort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace gralon::dem;

namespace {

using Boxes = std::vector<BvhBox>;
using Rows = std::vector<std::vector<unsigned>>;

BvhBox cube(float x, float y, float z, float h) { return BvhBox{{x - h, y - h, z - h}, {x + h, y + h, z + h}}; }

constexpr float kSentinel = -1e30f;
const BvhBox kSentinelBox{{kSentinel, kSentinel, kSentinel}, {kSentinel, kSentinel, kSentinel}};

// Closed-interval overlap, written out independently of the library.
bool overlaps(const BvhBox& a, const BvhBox& b) {
  for (int d = 0; d < 3; ++d)
    if (a.hi[d] < b.lo[d] || b.hi[d] < a.lo[d]) return false;
  return true;
}

Rows bruteForce(const Boxes& boxes, const Boxes& queries) {
  Rows rows(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q)
    for (std::size_t i = 0; i < boxes.size(); ++i)
      if (overlaps(queries[q], boxes[i])) rows[q].push_back(static_cast<unsigned>(i));
  return rows;
}

ExecSpace oneThread() {
  if constexpr (std::is_same_v<ExecSpace, Kokkos::OpenMP>)
    return Kokkos::OpenMP(1);
  else
    return ExecSpace();
}

// Builds and queries; returns each query's hits sorted (duplicates kept, so a
// box reported twice shows up as a mismatch).
Rows queryRows(const Boxes& boxes, const Boxes& queries, ExecSpace space = ExecSpace(),
               const std::vector<int>& order = {}) {
  View<BvhBox*> b("boxes", boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) b(i) = boxes[i];
  View<BvhIntersects*> p("preds", queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) p(i) = BvhIntersects{queries[i]};
  Vi ord("order", order.size());
  for (std::size_t i = 0; i < order.size(); ++i) ord(i) = order[i];

  const LinearBVH bvh = buildLinearBVHKokkos(space, b);
  EXPECT_EQ(bvh.size, static_cast<int>(boxes.size()));
  Vi offsets("offsets", 0);
  View<unsigned*> values("values", 0);
  queryLinearBVHKokkos(space, bvh, p, offsets, values, ord);
  EXPECT_EQ(offsets.label(), "offsets");
  EXPECT_EQ(values.label(), "values");
  EXPECT_EQ(offsets.extent(0), queries.size() + 1);
  EXPECT_EQ(offsets(0), 0);
  EXPECT_EQ(static_cast<std::size_t>(offsets(queries.size())), values.extent(0));

  Rows rows(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    rows[q].assign(values.data() + offsets(q), values.data() + offsets(q + 1));
    std::sort(rows[q].begin(), rows[q].end());
  }
  return rows;
}

struct BoxSet {
  std::string name;
  std::function<Boxes(std::mt19937&)> make;
};

Boxes uniformBoxes(std::mt19937& rng, int n, float side, float hMin, float hMax) {
  std::uniform_real_distribution<float> pos(0.f, side), half(hMin, hMax);
  Boxes boxes;
  for (int i = 0; i < n; ++i) boxes.push_back(cube(pos(rng), pos(rng), pos(rng), half(rng)));
  return boxes;
}

std::vector<BoxSet> boxSets() {
  return {
      {"empty", [](std::mt19937&) { return Boxes{}; }},
      {"one", [](std::mt19937&) { return Boxes{cube(1.f, 2.f, 3.f, 0.5f)}; }},
      {"two apart", [](std::mt19937&) { return Boxes{cube(0.f, 0.f, 0.f, 1.f), cube(5.f, 0.f, 0.f, 1.f)}; }},
      {"two overlapping", [](std::mt19937&) { return Boxes{cube(0.f, 0.f, 0.f, 1.f), cube(1.f, 1.f, 1.f, 1.f)}; }},
      {"uniform", [](std::mt19937& rng) { return uniformBoxes(rng, 3000, 60.f, 0.5f, 1.5f); }},
      {"clustered",
       [](std::mt19937& rng) {
         // Tight clusters far apart, plus scattered outliers: deep unbalanced trees.
         std::normal_distribution<float> spread(0.f, 0.3f);
         std::uniform_real_distribution<float> far(-1e4f, 1e4f), half(0.05f, 0.4f);
         Boxes boxes;
         const float centres[4][3] = {{0, 0, 0}, {1000, 0, 0}, {0, -500, 3}, {7, 7, 9000}};
         for (int c = 0; c < 4; ++c)
           for (int i = 0; i < 600; ++i)
             boxes.push_back(cube(centres[c][0] + spread(rng), centres[c][1] + spread(rng),
                                  centres[c][2] + spread(rng), half(rng)));
         for (int i = 0; i < 50; ++i) boxes.push_back(cube(far(rng), far(rng), far(rng), half(rng)));
         std::shuffle(boxes.begin(), boxes.end(), rng);
         return boxes;
       }},
      {"polydisperse",
       [](std::mt19937& rng) {
         // Half-sizes over three decades: large boxes sit high in the tree.
         std::uniform_real_distribution<float> pos(0.f, 100.f), logH(std::log(0.02f), std::log(20.f));
         Boxes boxes;
         for (int i = 0; i < 2500; ++i) boxes.push_back(cube(pos(rng), pos(rng), pos(rng), std::exp(logH(rng))));
         return boxes;
       }},
      {"all identical", [](std::mt19937&) { return Boxes(700, cube(3.f, -2.f, 5.f, 0.75f)); }},
      {"few distinct",
       [](std::mt19937& rng) {
         // Long runs of equal Morton codes between distinct ones.
         Boxes distinct = uniformBoxes(rng, 7, 20.f, 0.5f, 3.f), boxes;
         std::uniform_int_distribution<int> pick(0, 6);
         for (int i = 0; i < 1500; ++i) boxes.push_back(distinct[pick(rng)]);
         return boxes;
       }},
      {"touching lattice",
       [](std::mt19937& rng) {
         // Unit cells sharing faces, edges and corners: a cell hits its 26 neighbours.
         Boxes boxes;
         for (int x = 0; x < 12; ++x)
           for (int y = 0; y < 12; ++y)
             for (int z = 0; z < 12; ++z)
               boxes.push_back(BvhBox{{float(x), float(y), float(z)}, {x + 1.f, y + 1.f, z + 1.f}});
         std::shuffle(boxes.begin(), boxes.end(), rng);
         return boxes;
       }},
      {"sentinels mixed",
       [](std::mt19937& rng) {
         Boxes boxes = uniformBoxes(rng, 1500, 40.f, 0.5f, 1.5f);
         for (int i = 0; i < 300; ++i) boxes.push_back(kSentinelBox);
         std::shuffle(boxes.begin(), boxes.end(), rng);
         return boxes;
       }},
      {"only sentinels", [](std::mt19937&) { return Boxes(40, kSentinelBox); }},
      {"geometric chain",
       [](std::mt19937&) {
         // Centres at powers of two split off one box per level, then a pile of
         // equal boxes adds levels of ties: the deepest trees the codes allow here.
         Boxes boxes;
         for (int k = 0; k < 21; ++k) {
           const float x = std::ldexp(1.f, k);
           boxes.push_back(cube(x, 0.f, 0.f, 0.5f));
           boxes.push_back(cube(0.f, x, 0.f, 0.5f));
           boxes.push_back(cube(x, x, x, 0.5f));
         }
         for (int i = 0; i < 2000; ++i) boxes.push_back(cube(0.f, 0.f, 0.f, 0.25f));
         return boxes;
       }},
      {"flat and degenerate",
       [](std::mt19937& rng) {
         // Zero-thickness boxes on one plane, points, and one huge box.
         std::uniform_real_distribution<float> pos(-10.f, 10.f);
         Boxes boxes;
         for (int i = 0; i < 800; ++i) {
           const float x = pos(rng), y = pos(rng);
           boxes.push_back(BvhBox{{x, y, 0.f}, {x + 0.5f, y + 0.5f, 0.f}});
         }
         for (int i = 0; i < 100; ++i) boxes.push_back(cube(pos(rng), pos(rng), pos(rng), 0.f));
         boxes.push_back(cube(0.f, 0.f, 0.f, 1e20f));
         return boxes;
       }},
  };
}

// The boxes themselves (the self-query of the broad phase), random boxes of
// several sizes, the whole space, a point, and a sentinel.
Boxes queriesFor(const Boxes& boxes, std::mt19937& rng) {
  Boxes queries = boxes;
  float lo = -5.f, hi = 5.f;
  for (const BvhBox& b : boxes)
    if (b.lo[0] > -1e29f) lo = std::min(lo, b.lo[0]), hi = std::max(hi, b.hi[0]);
  std::uniform_real_distribution<float> pos(lo, hi), half(0.f, 0.1f * (hi - lo));
  for (int i = 0; i < 300; ++i) queries.push_back(cube(pos(rng), pos(rng), pos(rng), half(rng)));
  const float inf = std::numeric_limits<float>::infinity();
  queries.push_back(BvhBox{{-inf, -inf, -inf}, {inf, inf, inf}});
  queries.push_back(cube(pos(rng), pos(rng), pos(rng), 0.f));
  queries.push_back(kSentinelBox);
  return queries;
}

TEST(LinearBVH, QueriesMatchBruteForceOnEveryBoxSet) {
  std::mt19937 rng(20240611);
  for (const BoxSet& set : boxSets()) {
    SCOPED_TRACE(set.name);
    const Boxes boxes = set.make(rng);
    const Boxes queries = queriesFor(boxes, rng);
    const Rows expected = bruteForce(boxes, queries);
    const Rows got = queryRows(boxes, queries);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t q = 0; q < got.size(); ++q) ASSERT_EQ(got[q], expected[q]) << "query " << q;
  }
}

TEST(LinearBVH, SpecialQueriesSeeTheExpectedBoxes) {
  // Spot checks that do not rest on the brute force: a self query always finds
  // itself, a touching lattice cell finds exactly its 3x3x3 block, and sentinels
  // find each other only.
  std::mt19937 rng(7);
  Boxes lattice;
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y)
      for (int z = 0; z < 5; ++z)
        lattice.push_back(BvhBox{{float(x), float(y), float(z)}, {x + 1.f, y + 1.f, z + 1.f}});
  lattice.push_back(kSentinelBox);
  lattice.push_back(kSentinelBox);
  const Rows rows = queryRows(lattice, lattice);
  const auto at = [](int x, int y, int z) { return 25 * x + 5 * y + z; };
  EXPECT_EQ(rows[at(2, 2, 2)].size(), 27u);
  EXPECT_EQ(rows[at(0, 0, 0)].size(), 8u);
  EXPECT_EQ(rows[at(4, 2, 0)].size(), 12u);
  for (std::size_t q = 0; q < 125; ++q)
    EXPECT_TRUE(std::binary_search(rows[q].begin(), rows[q].end(), static_cast<unsigned>(q)));
  EXPECT_EQ(rows[125], (std::vector<unsigned>{125, 126}));
  EXPECT_EQ(rows[126], (std::vector<unsigned>{125, 126}));
}

TEST(LinearBVH, ResultsDoNotDependOnOrderOrThreads) {
  std::mt19937 rng(99);
  const Boxes boxes = uniformBoxes(rng, 20000, 80.f, 0.5f, 1.2f);
  const Boxes& queries = boxes;
  std::vector<int> reversed(queries.size());
  for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] = static_cast<int>(reversed.size() - 1 - i);
  std::vector<int> shuffled(reversed);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  const Rows reference = queryRows(boxes, queries, oneThread());
  EXPECT_EQ(queryRows(boxes, queries), reference);
  EXPECT_EQ(queryRows(boxes, queries, ExecSpace(), reversed), reference);
  EXPECT_EQ(queryRows(boxes, queries, ExecSpace(), shuffled), reference);
  // An order of the wrong length is ignored rather than read out of bounds.
  EXPECT_EQ(queryRows(boxes, queries, ExecSpace(), {0, 1, 2}), reference);
}

TEST(LinearBVH, LeavesFormAPermutationAndRootCoversAllBoxes) {
  std::mt19937 rng(5);
  for (int n : {1, 2, 3, 17, 1000}) {
    SCOPED_TRACE(n);
    const Boxes boxes = uniformBoxes(rng, n, 30.f, 0.1f, 2.f);
    View<BvhBox*> b("boxes", n);
    for (int i = 0; i < n; ++i) b(i) = boxes[i];
    const LinearBVH bvh = buildLinearBVHKokkos(ExecSpace(), b);
    ASSERT_EQ(bvh.nodes.extent(0), static_cast<std::size_t>(std::max(n - 1, 1)));
    std::vector<int> seen(n, 0);
    for (int k = 0; k < n; ++k) ++seen.at(bvh.permutation(k));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
    // Root box: the union of its two sides (the single-box case has a NaN side).
    const BvhNode& root = bvh.nodes(bvh.root);
    for (int d = 0; d < 3; ++d) {
      float lo = boxes[0].lo[d], hi = boxes[0].hi[d];
      for (const BvhBox& box : boxes) lo = std::min(lo, box.lo[d]), hi = std::max(hi, box.hi[d]);
      EXPECT_EQ(std::fmin(root.box[0].lo[d], root.box[1].lo[d]), lo);
      EXPECT_EQ(std::fmax(root.box[0].hi[d], root.box[1].hi[d]), hi);
    }
  }
}

// Levels of internal nodes on the longest root-to-leaf path.
int treeDepth(const LinearBVH& bvh) {
  if (bvh.root < 0) return 0;
  int deepest = 0;
  std::vector<std::pair<int, int>> todo{{bvh.root, 1}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (int side = 0; side < 2; ++side)
      if (bvh.nodes(node).child[side] >= 0) todo.push_back({bvh.nodes(node).child[side], depth + 1});
  }
  return deepest;
}

TEST(LinearBVH, EqualCodesSplitByPositionIntoABalancedTree) {
  // Equal Morton codes are told apart by their sorted position, which halves
  // each run: 1000 identical boxes give 10 levels, not a chain of 999.
  for (int n : {2, 3, 1000, 1024, 1025}) {
    SCOPED_TRACE(n);
    View<BvhBox*> b("boxes", n);
    for (int i = 0; i < n; ++i) b(i) = cube(1.f, 1.f, 1.f, 0.5f);
    EXPECT_EQ(treeDepth(buildLinearBVHKokkos(ExecSpace(), b)), static_cast<int>(std::ceil(std::log2(n))));
  }
}

TEST(RadixSort, SortsKeysAndCarriesValuesStably) {
  // Sizes on both sides of the single-thread cut-off; keys with many repeats,
  // keys sharing their high bytes (skipped passes), and 63-bit keys.
  std::mt19937_64 rng(12);
  struct Case {
    int n;
    std::uint64_t mask, offset;
  };
  const std::uint64_t all63 = (std::uint64_t(1) << 63) - 1;
  for (const Case& c : {Case{0, 0, 0}, Case{1, 63, 0}, Case{1000, 0xff, 0}, Case{200000, 0x3ff, 0},
                        Case{200000, 0xffffff, std::uint64_t(0x5a) << 40}, Case{150001, all63, 0}}) {
    SCOPED_TRACE(c.n);
    View<std::uint64_t*> keys("keys", c.n);
    Vi values("values", c.n);
    std::vector<std::pair<std::uint64_t, int>> expected(c.n);
    for (int i = 0; i < c.n; ++i) {
      keys(i) = (rng() & c.mask) + c.offset;
      values(i) = i;
      expected[i] = {keys(i), i};
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    gralon::dem::detail::radixSortKokkos(ExecSpace(), keys, values, 63);
    for (int i = 0; i < c.n; ++i) {
      ASSERT_EQ(keys(i), expected[i].first) << i;
      ASSERT_EQ(values(i), expected[i].second) << i;
    }
  }
}

}  // namespace
