#pragma once
// Report of a phase graph that still has uncoloured edges after hub splitting:
// such a substep cannot be solved as a coloured sweep, so the solve pipeline
// collects one report per failing phase and raises them together.
#include "dem/state/Views.hpp"

#include <string>

namespace gralon::dem {

// Appends to errorText (after "; " when it is not empty) the report of phase
// ("velocity" or "position") for colours[0, n): the number of edges at -1 or
// -3 and, for the first of them, its vertices and their degrees in the
// unsplit graph. edgeA / edgeB hold each edge's vertices (-1 for none) and
// degree each vertex's degree, as written by the edge-end and degree kernels
// of the hub-copy stage. Runs on the host after the colouring has finished.
void checkColoringInvariant(const std::string& phase, View<const int*> colours, int n,
                            View<const int*> edgeA, View<const int*> edgeB, View<const int*> degree,
                            std::string& errorText);

}  // namespace gralon::dem
