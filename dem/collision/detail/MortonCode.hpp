#pragma once
// 63-bit Morton codes: 21 bits per axis, interleaved x, y, z from the most
// significant bit down. Codes stay below 2^63 so that the split measure of the
// tree construction can add a tie-breaking offset without overflowing.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace gralon::dem::detail {

inline constexpr int kMortonBitsPerAxis = 21;
inline constexpr float kMortonCellsPerAxis = float((1 << kMortonBitsPerAxis) - 1);
// Code of a box whose centre lies outside the quantised scene (sentinels, inf).
inline constexpr std::uint64_t kFarMortonCode = (std::uint64_t(1) << 63) - 1;
// Centres with a coordinate at or beyond this magnitude are kept out of the scene
// bounds: one sentinel at -1e30 would otherwise crush every other code into one cell.
inline constexpr float kFarCoordinate = 1e29f;

// Spreads the low 21 bits of x so that two zero bits separate each pair.
KOKKOS_INLINE_FUNCTION std::uint64_t spreadBits21(std::uint64_t x) {
  x &= 0x1fffffULL;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

KOKKOS_INLINE_FUNCTION bool isNearCoordinate(float c) { return Kokkos::fabs(c) < kFarCoordinate; }

// Cell index of one coordinate; `cellScale` is cells per unit length. Clamped,
// so rounding at the upper bound cannot wrap into the neighbouring bits.
KOKKOS_INLINE_FUNCTION std::uint64_t mortonCell(float c, float lo, float cellScale) {
  float t = (c - lo) * cellScale;
  t = t > 0.f ? t : 0.f;
  t = t < kMortonCellsPerAxis ? t : kMortonCellsPerAxis;
  return static_cast<std::uint64_t>(t);
}

// Code of a point in the scene [lo, lo + cells / cellScale] on every axis; cells
// are cubes (one scale for all axes) so that elongated scenes keep compact clusters.
KOKKOS_INLINE_FUNCTION std::uint64_t mortonCode63(float x, float y, float z, const float lo[3], float cellScale) {
  if (!(isNearCoordinate(x) && isNearCoordinate(y) && isNearCoordinate(z))) return kFarMortonCode;
  return spreadBits21(mortonCell(x, lo[0], cellScale)) << 2 | spreadBits21(mortonCell(y, lo[1], cellScale)) << 1 |
         spreadBits21(mortonCell(z, lo[2], cellScale));
}

}  // namespace gralon::dem::detail
