#pragma once
// Parallel least-significant-digit radix sort of 64-bit keys carrying int
// values. The OpenMP back end of Kokkos' key-value sort runs one std::sort over
// an index permutation on a single thread (about 200 ms for 10^6 Morton codes);
// this sort splits every pass over the pool and skips digits that all keys share.
#include "dem/state/Views.hpp"

#include <cstdint>

namespace gralon::dem::detail {

// Sorts keys ascending and applies the same permutation to values; stable.
// Every key must be below 2^keyBits (fewer bits, fewer passes).
void radixSortKokkos(ExecSpace space, View<std::uint64_t*> keys, Vi values, int keyBits = 64);

}  // namespace gralon::dem::detail
