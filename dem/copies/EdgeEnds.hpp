#pragma once
// Edge lists of the two phase graphs and the degree of every vertex, the
// input of the hub-copy stage.
#include "dem/coloring/PosUnits.hpp"
#include "dem/collision/ContactC.hpp"
#include "dem/collision/ManifoldC.hpp"
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Per manifold m < n: the real bodies of its two ends, -1 for a boundary end;
// both -1 when the manifold is excluded from colouring (colour -2).
void velocityEdgeEndsKokkos(View<const ManifoldC*> manifolds, int n,
                            View<const int*> realIndices, View<const int*> colours, Vi eA,
                            Vi eB);

// Per unit u < n: the raw slots (ghost images included) of the unit's first
// contact, -1 for a boundary end; both -1 for an excluded unit.
void positionEdgeEndsKokkos(View<const ContactC*> contacts, const PosUnits& units, int n,
                            View<const int*> colours, Vi eA, Vi eB);

// Zeroes degree[0, nVert) and counts the non-negative ends of edges [0, nEdges);
// a self-edge counts twice. Every end must be below nVert.
void vertexDegreeKokkos(View<const int*> eA, View<const int*> eB, int nEdges, int nVert,
                        Vi degree);

}  // namespace gralon::dem
