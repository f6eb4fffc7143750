/*
 * Estimates particle slots from the volume share near periodic faces, without looking at any
 * particle position.
 */
#include "dem/step/GhostCapacity.hpp"

namespace gralon::dem {

int estimateGhostCapacity(int n, float maxR, float skin, const Domain& domain) {
  const float h = skin + (maxR + maxR);
  const float twoH = h + h;
  double inner[3];
  for (int k = 0; k < 3; ++k) {
    const float extent = domain.periodic[k] ? domain.L[k] - twoH : domain.L[k];
    inner[k] = extent > 0.f ? static_cast<double>(extent) : 0.0;  // NaN gives 0
  }
  const double volume = static_cast<double>(domain.L[0]) * domain.L[1] * domain.L[2];
  // A zero or NaN volume cannot be divided by below.
  if (!(volume > 0.0)) return 8 * n;
  const double bandFraction = (volume - inner[0] * inner[1] * inner[2]) / volume;
  // For n = 1000, a share of 0.25 adds 1000 slots; above one half it jumps to 32000.
  const int extra = bandFraction > 0.5 ? static_cast<int>(n * 32.0) : static_cast<int>(n * bandFraction * 4.0);
  return n + extra + 4096;
}

}  // namespace gralon::dem
