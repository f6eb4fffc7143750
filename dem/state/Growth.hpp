#pragma once
// Particle sizes: the world radius of every slot in use (scale x globalScale x
// baseRadius) and the growth of the owned particles' size factors towards their
// targets (scale = targetScale x growthFactor). growthFactor -1 means growth is
// inactive and the user's scales stand.
#include "dem/state/Particles.hpp"

namespace gralon::dem {

// rad[i] = (scale[i] * globalScale) * baseRadius for the rows 0 to n - 1.
void fillWorldRadiiKokkos(Vf scale, Vf rad, float globalScale, float baseRadius, int n);

// scale[i] = targetScale[i] * factor for the rows 0 to n - 1. A factor that is
// not greater than 0 (NaN too) leaves the scales alone and launches nothing.
void updateGrowthScalesKokkos(int n, Vf scale, Vf targetScale, float factor);

// Growth step at the start of a substep: unless growth is inactive, a non-zero
// growthRate multiplies growthFactor by exp(growthRate dt), capped at 1; then the
// owned scales are re-applied with the factor if it is positive.
void updateGrowth(Particles& state);

// set_growth_params: stores the rate; a positive newFactor becomes the factor,
// otherwise inactive growth starts at 0.01 and active growth keeps its factor.
// The owned scales are applied with the resulting factor at once. newFactor is
// not capped here.
void setGrowthParams(Particles& state, float rate, float newFactor);

}  // namespace gralon::dem
