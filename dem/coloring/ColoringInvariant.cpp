/*
 * Turns a phase's final colour codes into one line of failure text. A serial host loop counts the
 * leftover edges and keeps the lowest-indexed one as the example to describe. A count of 0 still
 * appends a report, so the call belongs only after a failing phase.
 */
#include "dem/coloring/ColoringInvariant.hpp"

#include "dem/coloring/EdgeColoring.hpp"

namespace gralon::dem {

namespace {

int degreeOf(const View<const int*>& degree, int v) {
  // An id outside the degree view reports degree 0 instead of indexing past its end.
  if (v < 0 || static_cast<std::size_t>(v) >= degree.extent(0)) return 0;
  return degree(v);
}

}  // namespace

void checkColoringInvariant(const std::string& phase, View<const int*> colours, int n,
                            View<const int*> edgeA, View<const int*> edgeB, View<const int*> degree,
                            std::string& errorText) {
  // The loop below reads the views on the host, so kernels still writing them must finish first.
  Kokkos::fence("gralon::dem::coloring_invariant");
  int count = 0;
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (!isLeftoverColor(colours(i))) continue;
    if (first < 0) first = i;
    ++count;
  }

  std::string report = "colouring invariant violated: " + std::to_string(count) + " " + phase +
                       " uncolourable edges after hub splitting";
  if (first >= 0) {
    const int a = edgeA(first);
    const int b = edgeB(first);
    report += " (first: vertex " + std::to_string(a) + ", degree " + std::to_string(degreeOf(degree, a));
    if (b >= 0) report += "; vertex " + std::to_string(b) + ", degree " + std::to_string(degreeOf(degree, b));
    report += ")";
  }

  if (!errorText.empty()) errorText += "; ";
  errorText += report;
}

}  // namespace gralon::dem
