/*
 * Checks the text that checkColoringInvariant builds about edges left without a colour: codes -1
 * and -3 count, while -2 and colours from 0 up do not. Two fixtures supply the colour, edge-end
 * and degree arrays by hand, so the wording can be compared exactly. The last test instead runs
 * the colouring, edge-end and degree kernels in that order, each reading what the earlier ones
 * wrote, and derives the expected text from whichever manifold failed.
 */
#include "dem/coloring/ColoringInvariant.hpp"
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/copies/EdgeEnds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

// Fills the view element by element from the host, so its memory must be host accessible.
Vi makeVi(const std::vector<int>& v) {
  Vi out("test", v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return out;
}

// Edge-end and degree arrays of a phase, given directly.
struct PhaseFixture {
  Vi colours, eA, eB, degree;
  int n;
};

// Eight edges; the first uncolourable one (index 5) joins vertices 9 and 2.
PhaseFixture velocityFixture() {
  std::vector<int> degree(20, 1);
  degree[9] = 65;
  degree[2] = 12;
  // Codes -1, -3 and -1 at indices 5, 6 and 7 give the count of 3; the report names the ends of
  // index 5 only.
  return {makeVi({0, -2, 3, -2, 1, -1, -3, -1}), makeVi({0, -1, 4, -1, 6, 9, 11, 13}),
          makeVi({1, -1, 5, -1, -1, 2, 12, -1}), makeVi(degree), 8};
}

// First uncolourable unit touches a boundary.
PhaseFixture positionFixture() {
  std::vector<int> degree(16, 2);
  degree[12] = 40;
  // Index 2 holds the only counted code, -3. Its end B is -1, so the message names vertex 12
  // alone.
  return {makeVi({-2, 0, -3, 2}), makeVi({-1, 3, 12, 7}), makeVi({-1, 4, -1, 8}), makeVi(degree), 4};
}

// Takes text by value, so each call starts from its own copy and returns the result.
std::string check(const std::string& phase, const PhaseFixture& f, std::string text = "") {
  checkColoringInvariant(phase, f.colours, f.n, f.eA, f.eB, f.degree, text);
  return text;
}

}  // namespace

TEST(ColoringInvariant, ReportsOnePhase) {
  EXPECT_EQ(check("velocity", velocityFixture()),
            "colouring invariant violated: 3 velocity uncolourable edges after hub splitting "
            "(first: vertex 9, degree 65; vertex 2, degree 12)");
  EXPECT_EQ(check("position", positionFixture()),
            "colouring invariant violated: 1 position uncolourable edges after hub splitting "
            "(first: vertex 12, degree 40)");
}

TEST(ColoringInvariant, JoinsTwoFailingPhases) {
  std::string text;
  checkColoringInvariant("velocity", velocityFixture().colours, 8, velocityFixture().eA, velocityFixture().eB,
                         velocityFixture().degree, text);
  const PhaseFixture p = positionFixture();
  // The same string is passed again: the second message must follow the first after "; ", not
  // replace it.
  checkColoringInvariant("position", p.colours, p.n, p.eA, p.eB, p.degree, text);
  EXPECT_EQ(text,
            "colouring invariant violated: 3 velocity uncolourable edges after hub splitting "
            "(first: vertex 9, degree 65; vertex 2, degree 12); "
            "colouring invariant violated: 1 position uncolourable edges after hub splitting "
            "(first: vertex 12, degree 40)");
}

TEST(ColoringInvariant, NoUncolourableEdgeGivesTheBareCount) {
  // Only -2 and colours: nothing counted, no first edge.
  PhaseFixture f = positionFixture();
  f.colours = makeVi({-2, 0, 1, 2});
  // A message is produced even for a count of zero, so the call itself does not decide whether
  // anything failed.
  EXPECT_EQ(check("position", f),
            "colouring invariant violated: 0 position uncolourable edges after hub splitting");
}

TEST(ColoringInvariant, ReportsAColouredStarThroughTheEdgeEndKernels) {
  // Body 0 touches 65 others, one of them (slot 66) through a periodic image
  // of body 65: 64 colours at body 0 leave one manifold without a colour.
  const int n = 65;
  std::vector<int> realIndices(67);
  for (int i = 0; i < 66; ++i) realIndices[i] = i;
  // Slot 66 resolves to body 65, so the report must name vertex 65, never 66.
  realIndices[66] = 65;
  View<ManifoldC*> manifolds("manifolds", n + 1);
  for (int i = 0; i < n; ++i) {
    manifolds(i).bodyA = 0;
    manifolds(i).bodyB = i == 64 ? 66 : i + 1;
    manifolds(i).count = 1;
  }
  manifolds(n).bodyA = 3;  // a boundary manifold of body 3: its degree becomes 2
  manifolds(n).bodyB = -1;
  manifolds(n).count = 1;
  const Vi map = makeVi(realIndices);
  Vi colours("colours", n + 1);
  Vi64 winners("winners", 66);
  Vu64 masks("masks", 66);
  int leftover = 0;
  colorManifoldsKokkos(manifolds, n + 1, map, 66, colours, winners, masks, leftover, {}, {}, true, 0);
  ASSERT_EQ(leftover, 1);
  int failed = -1;
  // With leftover equal to 1, at most one index can match, so the scan order does not matter.
  for (int i = 0; i <= n; ++i)
    if (colours(i) == -1 || colours(i) == -3) failed = i;
  ASSERT_GE(failed, 0);

  Vi eA("eA", n + 1), eB("eB", n + 1), degree("degree", 66);
  velocityEdgeEndsKokkos(manifolds, n + 1, map, colours, eA, eB);
  vertexDegreeKokkos(eA, eB, n + 1, 66, degree);
  std::string text;
  checkColoringInvariant("velocity", colours, n + 1, eA, eB, degree, text);
  // Manifold i joins body 0 to body i + 1, except manifold 64, which goes through slot 66 to body
  // 65. If manifold 2 failed, the other end is body 3, with degree 2 from its extra boundary
  // manifold.
  const int other = failed == 64 ? 65 : failed + 1;
  const int otherDegree = other == 3 ? 2 : 1;
  EXPECT_EQ(text, "colouring invariant violated: 1 velocity uncolourable edges after hub splitting "
                  "(first: vertex 0, degree 65; vertex " +
                      std::to_string(other) + ", degree " + std::to_string(otherDegree) + ")");
}
