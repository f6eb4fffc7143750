/*
 * Sorts 64-bit keys with their int values one eight-bit digit at a time, from the lowest digit up.
 * Each pass counts digits per chunk in parallel, turns the counts into start offsets on the host,
 * then scatters every chunk into its own output slots and swaps the input and output buffers.
 * Short inputs take a serial stable sort. The result ends in the caller's views whichever buffer
 * was filled last.
 */
#include "dem/collision/detail/RadixSort.hpp"

#include "dem/collision/detail/ScratchView.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace gralon::dem::detail {

namespace {

constexpr int kDigitBits = 8;
constexpr int kBins = 1 << kDigitBits;
// Below this many keys one thread sorts pairs directly: the passes' launches
// would cost more than the sort.
constexpr int kSerialBelow = 4096;

void sortSerial(View<std::uint64_t*> keys, Vi values) {
  const int n = static_cast<int>(keys.extent(0));
  std::vector<std::pair<std::uint64_t, int>> pairs(n);
  for (int i = 0; i < n; ++i) pairs[i] = {keys(i), values(i)};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (int i = 0; i < n; ++i) keys(i) = pairs[i].first, values(i) = pairs[i].second;
}

}  // namespace

// The length is the extent of keys, so a caller with a larger buffer must pass a subview of
// exactly the rows to sort.
void radixSortKokkos(ExecSpace space, View<std::uint64_t*> keys, Vi values, int keyBits) {
  const int n = static_cast<int>(keys.extent(0));
  if (n < 2) return;
  if (n < kSerialBelow) {
    // The host loop reads the views directly, so kernels still writing them must finish first.
    space.fence("gralon::dem::radix_sort::serial");
    sortSerial(keys, values);
    return;
  }

  // Chunks of consecutive keys, one histogram each; digit-major offsets over
  // the chunks keep every pass stable.
  const int chunks = std::max(1, std::min(space.concurrency(), n / kSerialBelow));
  const int chunkSize = (n + chunks - 1) / chunks;
  View<int**> hist(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, "gralon::dem::radix_sort::histograms"),
                   chunks, kBins);
  View<std::uint64_t*> keysIn = keys;
  View<std::uint64_t*> keysOut = scratchView<View<std::uint64_t*>>(space, "gralon::dem::radix_sort::keys", n);
  Vi valuesIn = values;
  Vi valuesOut = scratchView<Vi>(space, "gralon::dem::radix_sort::values", n);

  for (int shift = 0; shift < keyBits && shift < 64; shift += kDigitBits) {
    // The last digit may be narrower: with keyBits 31 the pass at shift 24 keeps 31 - 24 = 7 bits,
    // mask 127.
    const std::uint64_t digitMask =
        shift + kDigitBits > keyBits ? ((std::uint64_t(1) << (keyBits - shift)) - 1) : std::uint64_t(kBins - 1);
    const View<std::uint64_t*> kin = keysIn;
    Kokkos::parallel_for(
        "gralon::dem::radix_sort::count", rangeOn(space, 0, chunks, n), KOKKOS_LAMBDA(int c) {
          int local[kBins] = {};
          const int end = (c + 1) * chunkSize < n ? (c + 1) * chunkSize : n;
          for (int i = c * chunkSize; i < end; ++i) ++local[(kin(i) >> shift) & digitMask];
          for (int d = 0; d < kBins; ++d) hist(c, d) = local[d];
        });
    space.fence("gralon::dem::radix_sort::count");
    // A digit every key shares leaves the order as it is.
    bool shared = false;
    // With counts 3 and 2 for digit 0 in chunks 0 and 1, and 1 and 4 for digit 1, the starts
    // become 0, 3, 5 and 6.
    int running = 0;
    for (int d = 0; d < kBins; ++d) {
      int total = 0;
      for (int c = 0; c < chunks; ++c) {
        const int k = hist(c, d);
        hist(c, d) = running;
        running += k;
        total += k;
      }
      shared = shared || total == n;
    }
    // The buffers are not swapped, so the next pass reads the same input and recounts into hist.
    if (shared) continue;

    const View<std::uint64_t*> kout = keysOut;
    const Vi vin = valuesIn, vout = valuesOut;
    Kokkos::parallel_for(
        "gralon::dem::radix_sort::scatter", rangeOn(space, 0, chunks, n), KOKKOS_LAMBDA(int c) {
          int at[kBins];
          for (int d = 0; d < kBins; ++d) at[d] = hist(c, d);
          const int end = (c + 1) * chunkSize < n ? (c + 1) * chunkSize : n;
          for (int i = c * chunkSize; i < end; ++i) {
            const std::uint64_t k = kin(i);
            const int to = at[(k >> shift) & digitMask]++;
            kout(to) = k;
            vout(to) = vin(i);
          }
        });
    std::swap(keysIn, keysOut);
    std::swap(valuesIn, valuesOut);
  }
  // An odd number of scatter passes leaves the result in scratch, an even number in the caller's
  // views.
  if (keysIn.data() != keys.data()) {
    deepCopyOn(space, keys, keysIn);
    deepCopyOn(space, values, valuesIn);
  }
  space.fence("gralon::dem::radix_sort");
}

}  // namespace gralon::dem::detail
