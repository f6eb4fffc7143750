#include "dem/hertz/PairList.hpp"

#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/detail/RadixSort.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace gralon::dem {

namespace {

// Gives the five per-pair views `rows` rows when they have fewer. The committed
// keys and springs are copied over, so a growth between a commit and the carry
// (the broad phase grew `pairs`, here or in the impulse engine) loses no
// history. The views follow the row count of `pairs` (64 per particle slot at
// construction), far more rows than a list uses: they are left uninitialised,
// so that only the pages of rows in use are ever touched. No row is read
// before it is written: the carry writes rows [0, count), the commit rows
// [0, committed count).
template <class ViewType>
ViewType perPairView(const char* label, std::size_t rows) {
  return ViewType(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(label)), rows);
}

void growPerPairViews(Particles& s, std::size_t rows) {
  if (s.hertzXi.extent(0) >= rows) return;
  Vu64 prevKeys = perPairView<Vu64>("hertzPrevKeys", rows);
  V3 prevXi = perPairView<V3>("hertzPrevXi", rows);
  const std::size_t committed = static_cast<std::size_t>(std::max(s.hertzPrevPairCount, 0));
  const int kept = static_cast<int>(std::min(committed, s.hertzPrevKeys.extent(0)));
  s.hertzPrevPairCount = kept;
  if (kept > 0) {
    const auto range = std::make_pair(0, kept);
    deepCopyOn(Kokkos::subview(prevKeys, range), Kokkos::subview(s.hertzPrevKeys, range));
    deepCopyOn(Kokkos::subview(prevXi, range, Kokkos::ALL), Kokkos::subview(s.hertzPrevXi, range, Kokkos::ALL));
  }
  s.hertzPrevKeys = prevKeys;
  s.hertzPrevXi = prevXi;
  s.hertzXi = perPairView<V3>("hertzXi", rows);
  s.hertzSnPair = perPairView<Vf>("hertzSnPair", rows);
  s.hertzKeys = perPairView<Vu64>("hertzKeys", rows);
}

// Restores numTotal even when the broad phase throws.
struct OwnedSlotsOnly {
  Particles& s;
  int saved;
  explicit OwnedSlotsOnly(Particles& state) : s(state), saved(state.numTotal) { s.numTotal = s.numParticles; }
  ~OwnedSlotsOnly() { s.numTotal = saved; }
  OwnedSlotsOnly(const OwnedSlotsOnly&) = delete;
  OwnedSlotsOnly& operator=(const OwnedSlotsOnly&) = delete;
};

}  // namespace

void hertzCommitHistory(Particles& s) {
  const int c = s.hertzPairCount;
  if (c < 0) return;
  // A list whose per-pair rows are gone (a reset state) has nothing to carry.
  const std::size_t rows = static_cast<std::size_t>(c);
  if (c == 0 || s.hertzKeys.extent(0) < rows || s.hertzPrevKeys.extent(0) < rows) {
    s.hertzPrevPairCount = 0;
    return;
  }
  const ExecSpace space;
  const auto range = std::make_pair(0, c);
  deepCopyOn(space, Kokkos::subview(s.hertzPrevKeys, range), Kokkos::subview(s.hertzKeys, range));

  Vi perm(Kokkos::view_alloc(Kokkos::WithoutInitializing, "gralon::dem::hertz_perm"), c);
  Kokkos::parallel_for(
      "gralon::dem::hertz_iota", rangeOn(space, 0, c), KOKKOS_LAMBDA(int m) { perm(m) = m; });
  // Unmanaged window on the first c keys: the sort works on the whole view it gets.
  detail::radixSortKokkos(space, Vu64(s.hertzPrevKeys.data(), c), perm, 64);

  const V3 xi = s.hertzXi, prevXi = s.hertzPrevXi;
  Kokkos::parallel_for(
      "gralon::dem::hertz_gather", rangeOn(space, 0, c), KOKKOS_LAMBDA(int m) {
        const int from = perm(m);
        prevXi(m, 0) = xi(from, 0);
        prevXi(m, 1) = xi(from, 1);
        prevXi(m, 2) = xi(from, 2);
      });
  space.fence("gralon::dem::hertz_gather");
  s.hertzPrevPairCount = c;
}

void hertzRebuildPairs(Particles& s, float skin) {
  deepCopyOn(s.posPred, s.pos);
  int n = 0;
  {
    // Stale periodic images beyond the owned rows must not pair with anything.
    const OwnedSlotsOnly owned(s);
    // Boxes of half-size rad + skin: centres up to rad_i + rad_j + 2 skin apart
    // per axis, every pair the trim below keeps.
    n = findCollisions(s, skin);
  }
  // The impulse engine's cached list was in these rows.
  s.verletState = -1;

  growPerPairViews(s, s.pairs.extent(0));

  // The displacement test runs only between blocks of steps: within a block a
  // pair closes by as much as its speed carries it. Centres closer than
  // rad_i + rad_j + 2 skin are kept, so a pair is missed only if it closes by
  // more than 2 skin in the first block after a rebuild, or by more than skin
  // in a later one (by then each particle may have moved skin / 2). The boxes'
  // corner pairs beyond that distance cannot touch sooner and are dropped:
  // every step pays per row.
  // The kept rows are compacted in order (the broad phase orders its rows by
  // slot: a thread's rows then mostly read the bodies the per-particle kernels
  // give that same thread, and every body sums its rows in a fixed order);
  // their slots are parked in the key view so that the carry below reads and
  // writes each row at one index.
  const View<int* [2]> pairs = s.pairs;
  const View<const float* [3]> pos = s.pos;
  const View<const float*> rad = s.rad;
  const Vu64 keys = s.hertzKeys;
  int kept = 0;
  Kokkos::parallel_scan(
      "gralon::dem::hertz_trim", rangeOf(n),
      KOKKOS_LAMBDA(int k, int& at, bool final) {
        const int i = pairs(k, 0), j = pairs(k, 1);
        const float dx = pos(i, 0) - pos(j, 0), dy = pos(i, 1) - pos(j, 1), dz = pos(i, 2) - pos(j, 2);
        const float reach = rad(i) + rad(j) + 2.0f * skin;
        if (!(dx * dx + dy * dy + dz * dz < reach * reach)) return;
        if (final) keys(at) = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) | static_cast<std::uint32_t>(j);
        ++at;
      },
      kept);

  const Vi gid = s.gid;
  const View<const std::uint64_t*> prevKeys = s.hertzPrevKeys;
  const View<const float* [3]> prevXi = s.hertzPrevXi;
  const V3 xi = s.hertzXi;
  const Vf snPair = s.hertzSnPair;
  const int prevCount = s.hertzPrevPairCount;
  Kokkos::parallel_for(
      "gralon::dem::hertz_carry", rangeOf(kept), KOKKOS_LAMBDA(int k) {
        const std::uint64_t slots = keys(k);
        int i = static_cast<int>(slots >> 32), j = static_cast<int>(slots & 0xffffffffu);
        const int gi = gid(i), gj = gid(j);
        if (gi > gj) {
          const int t = i;
          i = j;
          j = t;
        }
        pairs(k, 0) = i;
        pairs(k, 1) = j;
        const std::uint64_t key = hertzPairKey(gi, gj);
        keys(k) = key;
        int lo = 0, hi = prevCount;
        while (lo < hi) {
          const int mid = (lo + hi) >> 1;
          if (prevKeys(mid) < key)
            lo = mid + 1;
          else
            hi = mid;
        }
        const bool found = lo < prevCount && prevKeys(lo) == key;
        for (int d = 0; d < 3; ++d) xi(k, d) = found ? prevXi(lo, d) : 0.0f;
        snPair(k) = 0.0f;
      });
  n = kept;
  ensurePairLoadRows(s.hertzRowLoads, static_cast<std::size_t>(n));
  buildHertzLoadIndexKokkos(s.pairs, n, s.numParticles, s.hertzLoadIndex);
  s.hertzPairCount = n;
  deepCopyOn(s.hertzRefPos, s.pos);
  Kokkos::fence("gralon::dem::hertz_rebuild");
}

void invalidateHertzPairList(Particles& s) {
  hertzCommitHistory(s);
  s.hertzPairCount = -1;
}

}  // namespace gralon::dem
