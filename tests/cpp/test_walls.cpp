// Walls and planes: the records the registering calls store, their uploads,
// absolute wall placement, the wall distance probe against closed-form
// distances, and refused calls that must leave every wall table untouched.
#include "dem/shapes/WallProbes.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace gralon::dem;

namespace {

using Vec3 = std::array<float, 3>;
using Quat = std::array<float, 4>;
using Mat3 = std::array<std::array<double, 3>, 3>;

// One node of the flat encoding, as a test writes it.
struct Node {
  // The type codes used here are 1 for a sphere with radius params[0], 3 for a box with half
  // extents params[0..2], 32 for a union, 33 for an intersection and 0 for a grid leaf, which
  // addAnalyticWall refuses. Operands a and b are indices into the same node list, and -1 means
  // none. The defaults make a unit sphere at the origin.
  int type = 1, a = -1, b = -1;
  std::array<float, 8> params{1, 0, 0, 0, 0, 0, 0, 0};
  Vec3 t{0, 0, 0};
  Quat q{0, 0, 0, 1};
  // Scale multiplies the shape's size: a sphere of radius 0.5 with s = 2 probes as one of world
  // radius 1.
  float s = 1.f;
};

// The type stays at its default of 1, so only the radius, the translation and the scale need
// setting.
Node sphere(float r, Vec3 t = {0, 0, 0}, float s = 1.f) {
  Node n;
  n.params[0] = r;
  n.t = t;
  n.s = s;
  return n;
}

Node box(Vec3 half, Vec3 t = {0, 0, 0}) {
  Node n;
  n.type = 3;
  n.params = {half[0], half[1], half[2], 0, 0, 0, 0, 0};
  n.t = t;
  return n;
}

// The operands count from the start of the tree's own list, whatever the shared table already
// holds. The root placement stays the identity unless the test sets t or q afterwards.
Node op(int type, int a, int b) {
  Node n;
  n.type = type;
  n.a = a;
  n.b = b;
  return n;
}

// Each node takes 3 ints and 16 reals (8 parameters, 3 translation, 4 quaternion, 1 scale), so
// both arrays must describe the same number of nodes.
struct Flat {
  std::vector<int> ints;
  std::vector<float> reals;
};

Flat encode(const std::vector<Node>& nodes) {
  Flat f;
  for (const Node& n : nodes) {
    // The order within a record is fixed: type, a, b here, then parameters, translation,
    // quaternion and scale in the reals. Swapping two groups would keep the counts valid and
    // silently change the shape.
    f.ints.insert(f.ints.end(), {n.type, n.a, n.b});
    f.reals.insert(f.reals.end(), n.params.begin(), n.params.end());
    f.reals.insert(f.reals.end(), n.t.begin(), n.t.end());
    f.reals.insert(f.reals.end(), n.q.begin(), n.q.end());
    f.reals.push_back(n.s);
  }
  return f;
}

// Returns the index of the new wall, which callers compare with the number of walls added before
// it. The root is an index into the given nodes, before any rebasing.
int addTree(Simulation& sim, const std::vector<Node>& nodes, int root, bool invert, float restitution = 0.f,
            float friction = 0.f) {
  const Flat f = encode(nodes);
  return addAnalyticWall(sim, f.ints, f.reals, root, invert, restitution, friction);
}

// Samples of f on the lattice origin + (ix, iy, iz) * spacing, x fastest.
template <class F>
std::vector<float> sampleField(int nx, int ny, int nz, Vec3 origin, Vec3 spacing, F f) {
  std::vector<float> s;
  // The loop nesting sets the sample layout: sample (x, y, z) lands at x + nx * (y + ny * z), the
  // order the grid walls are expected to read.
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        s.push_back(static_cast<float>(f(origin[0] + x * spacing[0], origin[1] + y * spacing[1],
                                         origin[2] + z * spacing[2])));
  return s;
}

// The axis need not have unit length because its length is divided out, but it must not be zero.
// The result is ordered (x, y, z, w), with the angle in radians.
Quat axisAngle(double ax, double ay, double az, double angle) {
  const double len = std::sqrt(ax * ax + ay * ay + az * az);
  const double s = std::sin(angle / 2) / len;
  return {float(ax * s), float(ay * s), float(az * s), float(std::cos(angle / 2))};
}

// Rotation matrix of a unit quaternion (x, y, z, w).
Mat3 matrixOf(const float* q) {
  // Works in double precision so that the reference adds little rounding of its own. A quaternion
  // that is not of unit length gives a matrix that is not a rotation.
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

Mat3 product(const Mat3& a, const Mat3& b) {
  // The braces zero the matrix, which the accumulation below relies on.
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

std::array<double, 3> mulVec(const Mat3& m, const float* v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Comparing bytes is stricter than comparing values: 0 and -0 count as different, while a NaN
// equals an identical NaN. Any padding inside T takes part too.
template <class T>
bool sameBytes(const T* a, const T* b, std::size_t n) {
  // An empty vector or view may hand out a null pointer, which memcmp must not be given even for
  // zero bytes, so the empty case is settled first.
  return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

template <class T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// Every device "walls" row in use equals its host record.
void expectRowsMatchHost(const Simulation& sim) {
  // The count in use must match exactly, while the device tables may be larger than needed; rows
  // beyond the host records are not looked at.
  ASSERT_EQ(sim.particles.numWalls, static_cast<int>(sim.hostWalls.size()));
  ASSERT_GE(sim.particles.walls.extent(0), sim.hostWalls.size());
  // The rows are read directly through the views, so this needs device views that host code can
  // access.
  for (std::size_t i = 0; i < sim.hostWalls.size(); ++i)
    EXPECT_TRUE(sameBytes(&sim.particles.walls(i), &sim.hostWalls[i], 1)) << "wall row " << i;
  ASSERT_GE(sim.particles.wallNodes.extent(0), sim.hostWallNodes.size());
  EXPECT_TRUE(sameBytes(sim.particles.wallNodes.data(), sim.hostWallNodes.data(), sim.hostWallNodes.size()));
  ASSERT_GE(sim.particles.wallGrid.extent(0), sim.hostWallSamples.size());
  EXPECT_TRUE(sameBytes(sim.particles.wallGrid.data(), sim.hostWallSamples.data(), sim.hostWallSamples.size()));
}

// Everything a wall or plane call may change, host and device.
struct WallState {
  // Each table is held twice: the host records and the full extent of the device view, so a write
  // into a row beyond those in use shows up as well.
  std::vector<WallSdf> walls, wallRows;
  std::vector<float> samples, gridRows;
  std::vector<NodeF> nodes, nodeRows;
  std::map<int, RootTransform> transforms;
  std::vector<PlaneP> planeRows;
  int numWalls = 0, numPlanes = 0, maxShellPoints = 0, contactCapacity = 0;
  float wallFrictionMax = 0.f;
  // These addresses are only compared, never read through. They reveal a view that was reallocated
  // even when its contents were copied over unchanged.
  const void* views[4] = {};

  // Everything except the addresses is copied by value, so a snapshot keeps the old contents when
  // later calls change the simulation in place.
  explicit WallState(const Simulation& sim)
      : walls(sim.hostWalls),
        wallRows(sim.particles.walls.data(), sim.particles.walls.data() + sim.particles.walls.extent(0)),
        samples(sim.hostWallSamples),
        gridRows(sim.particles.wallGrid.data(), sim.particles.wallGrid.data() + sim.particles.wallGrid.extent(0)),
        nodes(sim.hostWallNodes),
        nodeRows(sim.particles.wallNodes.data(),
                 sim.particles.wallNodes.data() + sim.particles.wallNodes.extent(0)),
        transforms(sim.wallRootTransforms),
        planeRows(sim.particles.planes.data(), sim.particles.planes.data() + sim.particles.planes.extent(0)),
        numWalls(sim.particles.numWalls),
        numPlanes(sim.particles.numPlanes),
        maxShellPoints(sim.particles.maxShellPoints),
        contactCapacity(sim.particles.contactCapacity),
        wallFrictionMax(sim.particles.wallFrictionMax),
        views{sim.particles.walls.data(), sim.particles.wallGrid.data(), sim.particles.wallNodes.data(),
              sim.particles.planes.data()} {}

  void expectEqual(const WallState& o) const {
    EXPECT_TRUE(sameBytes(walls, o.walls));
    EXPECT_TRUE(sameBytes(wallRows, o.wallRows));
    EXPECT_TRUE(sameBytes(samples, o.samples));
    EXPECT_TRUE(sameBytes(gridRows, o.gridRows));
    EXPECT_TRUE(sameBytes(nodes, o.nodes));
    EXPECT_TRUE(sameBytes(nodeRows, o.nodeRows));
    EXPECT_TRUE(sameBytes(planeRows, o.planeRows));
    EXPECT_EQ(transforms.size(), o.transforms.size());
    for (const auto& [root, t] : transforms) {
      // Checked before at(), which would throw on a missing key. On failure ASSERT leaves this
      // function, so the comparisons after it are skipped.
      ASSERT_TRUE(o.transforms.count(root)) << root;
      EXPECT_TRUE(sameBytes(&t, &o.transforms.at(root), 1));
    }
    EXPECT_EQ(numWalls, o.numWalls);
    EXPECT_EQ(numPlanes, o.numPlanes);
    EXPECT_EQ(maxShellPoints, o.maxShellPoints);
    EXPECT_EQ(contactCapacity, o.contactCapacity);
    EXPECT_EQ(wallFrictionMax, o.wallFrictionMax);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(views[i], o.views[i]) << "view " << i;
  }
};

// Closed-form distance of an axis-aligned box of half extents h centred at c.
double boxDistance(Vec3 h, Vec3 c, double x, double y, double z) {
  // Each q is the signed distance past one pair of faces, negative between them. With h = (1, 2,
  // 0.5) and c = (5, -1, 0), the point (7, 2, 2) gives (1, 1, 1.5), and the distance is
  // sqrt(4.25), about 2.06.
  const double q[3] = {std::fabs(x - c[0]) - h[0], std::fabs(y - c[1]) - h[1], std::fabs(z - c[2]) - h[2]};
  double out = 0, in = -1e30;
  for (double qi : q) {
    out += std::max(qi, 0.0) * std::max(qi, 0.0);
    in = std::max(in, qi);
  }
  // Only one term is non-zero at a time. Outside, the root measures the way to the nearest face,
  // edge or corner. Inside, the largest q is the nearest face: at the centre of the box above, q =
  // (-1, -2, -0.5) gives -0.5.
  return std::sqrt(out) + std::min(in, 0.0);
}

}  // namespace

// Each shape is registered both solid and inverted, so one closed form checks both walls, the
// second with its sign flipped.
TEST(WallsProbe, AnalyticWallsAgainstClosedForms) {
  Simulation sim(8);
  // An inverted unit sphere is a spherical container: positive inside.
  ASSERT_EQ(addTree(sim, {sphere(1.f)}, 0, true), 0);
  ASSERT_EQ(addTree(sim, {sphere(1.f)}, 0, false), 1);
  const Vec3 half{1.f, 2.f, 0.5f}, centre{5.f, -1.f, 0.f};
  ASSERT_EQ(addTree(sim, {box(half, centre)}, 0, false), 2);
  ASSERT_EQ(addTree(sim, {box(half, centre)}, 0, true), 3);
  EXPECT_EQ(sim.hostWalls[0].sign, -1.f);
  EXPECT_EQ(sim.hostWalls[1].sign, 1.f);

  const std::vector<float> spherePts = {0, 0, 0, 2, 0, 0, 0.3f, 0.4f, 0, 0, 0, -0.25f};
  const std::vector<float> inverted = wallSdfAt(sim, 0, spherePts);
  const std::vector<float> solid = wallSdfAt(sim, 1, spherePts);
  ASSERT_EQ(inverted.size(), 4u);
  // Distance from the origin minus the radius: 0 - 1, 2 - 1, 0.5 - 1 for the point (0.3, 0.4, 0),
  // and 0.25 - 1.
  const float expectSolid[4] = {-1.f, 1.f, -0.5f, -0.75f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(solid[i], expectSolid[i], 1e-6f) << i;
    EXPECT_NEAR(inverted[i], -expectSolid[i], 1e-6f) << i;
  }

  // Inside, on faces, beyond edges and corners of the box.
  const std::vector<float> boxPts = {5, -1, 0,   5.5f, -1, 0.1f, 7, -1, 0,  5, 2, 0,
                                     7, 2, 2,    3.5f, -4, -1,   6, 1, 0.5f, 5.2f, -2.9f, 0.4f};
  const std::vector<float> boxValues = wallSdfAt(sim, 2, boxPts);
  const std::vector<float> boxInverted = wallSdfAt(sim, 3, boxPts);
  ASSERT_EQ(boxValues.size(), boxPts.size() / 3);
  for (std::size_t i = 0; i < boxValues.size(); ++i) {
    const double expect = boxDistance(half, centre, boxPts[3 * i], boxPts[3 * i + 1], boxPts[3 * i + 2]);
    EXPECT_NEAR(boxValues[i], expect, 1e-5) << "point " << i;
    EXPECT_NEAR(boxInverted[i], -expect, 1e-5) << "point " << i;
  }

  // No points, and a trailing partial triple, are not evaluated.
  EXPECT_TRUE(wallSdfAt(sim, 2, {}).empty());
  // Five floats hold one whole point and two left over, so one value comes back.
  EXPECT_EQ(wallSdfAt(sim, 0, {0, 0, 0, 1, 2}).size(), 1u);

  // Four walls are registered, so 4 is the first index past the end and -1 the last before the
  // start.
  for (int bad : {-1, 4}) {
    try {
      wallSdfAt(sim, bad, spherePts);
      ADD_FAILURE() << "index " << bad << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "wall_sdf_at: wall index out of range");
    }
  }
}

TEST(WallsProbe, GridWallInterpolatesInsideAndFallsIntoSolidOutside) {
  Simulation sim(8);
  // A first grid wall so that the probed one starts at a non-zero sample offset.
  const std::vector<float> first(8, 7.f);
  ASSERT_EQ(addSdfWall(sim, first, 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.f), 0);

  // Trilinear interpolation reproduces a linear field exactly; outside the box
  // a mode 1 wall reads the value at the nearest box point minus the distance.
  auto field = [](double x, double y, double z) { return 0.5 + 0.25 * x - 0.5 * y + 0.125 * z; };
  const Vec3 origin{-1.f, 0.f, 2.f}, spacing{0.5f, 0.25f, 1.f};
  const int nx = 5, ny = 4, nz = 3;  // box [-1, 1] x [0, 0.75] x [2, 4]
  ASSERT_EQ(addSdfWall(sim, sampleField(nx, ny, nz, origin, spacing, field), nx, ny, nz, origin, spacing, 0.2f, 0.3f),
            1);
  // This reference points into the host vector, so no wall may be added while it is in use.
  const WallSdf& w = sim.hostWalls[1];
  // The first wall took 2 x 2 x 2 = 8 samples, so this wall's samples start at index 8.
  EXPECT_EQ(w.grid.sampleOffset, 8);
  EXPECT_EQ(w.grid.mode, 1);
  EXPECT_EQ(w.root, -1);
  EXPECT_EQ(w.sign, 1.f);
  EXPECT_EQ(w.materialId, -1);
  EXPECT_EQ(w.nodeCount, 0);
  // The inverse of the y spacing of 0.25. The three spacings differ, so mixing up axes would show.
  EXPECT_FLOAT_EQ(w.grid.invSpacing[1], 4.f);
  EXPECT_EQ(w.restitution, 0.2f);
  EXPECT_EQ(w.friction, 0.3f);
  EXPECT_EQ(sim.hostWallSamples.size(), 8u + nx * ny * nz);
  expectRowsMatchHost(sim);

  const double lo[3] = {-1, 0, 2}, hi[3] = {1, 0.75, 4};
  // For example, (1.5, 0.5, 3) clamps to (1, 0.5, 3), where the field is 0.5 + 0.25 - 0.25 + 0.375
  // = 0.875. The distance to the box is 0.5, so the value is 0.375. Inside the box the distance is
  // zero and only the field remains.
  auto expected = [&](double x, double y, double z) {
    const double p[3] = {x, y, z};
    double c[3], d2 = 0;
    for (int i = 0; i < 3; ++i) {
      c[i] = std::clamp(p[i], lo[i], hi[i]);
      d2 += (p[i] - c[i]) * (p[i] - c[i]);
    }
    return field(c[0], c[1], c[2]) - std::sqrt(d2);
  };
  // The point (1, 0.75, 4) is the very last sample, where there is no further cell to interpolate
  // towards.
  const std::vector<float> pts = {0.1f, 0.3f, 2.7f,   -1, 0, 2,        1, 0.75f, 4,   // inside and corners
                                  1.5f, 0.5f, 3,      -3, -1, 1,       0.2f, 2, 3.5f,  // beyond faces, a corner
                                  10, 0.3f, 3};                                          // far out: solid
  const std::vector<float> got = wallSdfAt(sim, 1, pts);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected(pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]), 1e-5) << "point " << i;
  // The far point clamps to (1, 0.3, 3), where the field is 0.975, and the distance of 9 takes it
  // to -8.025. A body that has left the grid therefore reads as inside solid, not as free.
  EXPECT_LT(got.back(), 0.f);
}

// Walls are added one at a time and the device rows compared after each, since an upload that
// wrote only the newest wall into a fresh view would lose the earlier ones.
TEST(Walls, AnalyticNodesAreRebasedAndEveryUploadKeepsEarlierWalls) {
  Simulation sim(8);
  ASSERT_EQ(addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.f), 0);
  expectRowsMatchHost(sim);

  // Union of two spheres, root last.
  ASSERT_EQ(addTree(sim, {sphere(1.f, {-2, 0, 0}), sphere(0.5f, {2, 0, 0}), op(32, 0, 1)}, 2, false, 0.4f, 0.f), 1);
  expectRowsMatchHost(sim);
  // Intersection with the root first and one leaf carrying non-link a/b values.
  Node leaf = sphere(3.f, {0, 0, 1});
  // These values would look like operands if rebasing did not check the type; below they must come
  // back unchanged.
  leaf.a = 5;
  leaf.b = 7;
  Node rootNode = op(33, 1, 2);
  rootNode.t = {0, 1, 0};
  ASSERT_EQ(addTree(sim, {rootNode, leaf, box({1, 1, 1})}, 0, true), 2);
  expectRowsMatchHost(sim);

  // The grid wall adds no nodes, so the union fills nodes 0 to 2 and the intersection nodes 3 to
  // 5.
  ASSERT_EQ(sim.hostWallNodes.size(), 6u);
  EXPECT_EQ(sim.hostWalls[1].root, 2);
  EXPECT_EQ(sim.hostWalls[1].nodeCount, 3);
  EXPECT_EQ(sim.hostWalls[2].root, 3);
  // nodeCount is the length of the shared table once the wall was added, not the size of its own
  // tree: 3 nodes before plus 3 new ones give 6.
  EXPECT_EQ(sim.hostWalls[2].nodeCount, 6);
  EXPECT_EQ(sim.hostWallNodes[2].a, 0);
  EXPECT_EQ(sim.hostWallNodes[2].b, 1);
  // Local operands 1 and 2 move by the 3 nodes already in the table and become 4 and 5.
  EXPECT_EQ(sim.hostWallNodes[3].a, 4);
  EXPECT_EQ(sim.hostWallNodes[3].b, 5);
  EXPECT_EQ(sim.hostWallNodes[4].a, 5);  // a leaf keeps a and b as given
  EXPECT_EQ(sim.hostWallNodes[4].b, 7);
  EXPECT_EQ(sim.hostWallNodes[4].params[0], 3.f);
  EXPECT_EQ(sim.hostWallNodes[4].translation[2], 1.f);
  for (int i : {1, 2}) {
    const WallSdf& w = sim.hostWalls[i];
    EXPECT_EQ(w.nodes, 0);
    EXPECT_EQ(w.materialId, -1);
    EXPECT_EQ(w.grid.nx, 0);
    EXPECT_EQ(w.grid.mode, 0);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(w.linVel[d] + w.angVel[d] + w.center[d], 0.f);
  }
  EXPECT_EQ(sim.hostWalls[1].restitution, 0.4f);
  // Only analytic walls get an entry, keyed by the rebased root index: 2 and 3 here, not the wall
  // indices 1 and 2.
  ASSERT_EQ(sim.wallRootTransforms.size(), 2u);
  EXPECT_EQ(sim.wallRootTransforms.at(3).translation[1], 1.f);
  EXPECT_EQ(sim.wallRootTransforms.at(2).scale, 1.f);

  // Both trees evaluate through the one shared table.
  const std::vector<float> u = wallSdfAt(sim, 1, {-2, 0, 0, 2.25f, 0, 0, 0, 0, 0});
  EXPECT_NEAR(u[0], -1.f, 1e-6f);
  EXPECT_NEAR(u[1], -0.25f, 1e-6f);
  EXPECT_NEAR(u[2], 1.f, 1e-6f);  // min(2 - 1, 2 - 0.5)
  // Intersection of the sphere (r 3 at (0, 1, 1)) and the unit box at (0, 1, 0), inverted.
  const std::vector<float> x = wallSdfAt(sim, 2, {0, 1, 0, 0, 1, 5});
  EXPECT_NEAR(x[0], 1.f, 1e-6f);                       // -max(1 - 3, -1)
  EXPECT_NEAR(x[1], -std::max(4.f - 3.f, 4.f), 1e-6f);  // -max(sphere, box)
}

// Wall 1 starts at node 2. If its operand -1 were simply shifted by 2 it would become node 1, the
// radius 2 sphere of wall 0, and the union would quietly borrow a foreign shape.
TEST(Walls, OperandOutsideItsTreeNeverReachesAnotherWall) {
  Simulation sim(8);
  ASSERT_EQ(addTree(sim, {sphere(1.f), sphere(2.f)}, 0, false), 0);
  // b = -1 and b = 5 are outside this two-node tree: the tree cannot be
  // evaluated, wherever its nodes land in the shared table.
  ASSERT_EQ(addTree(sim, {sphere(1.f), op(32, 0, -1)}, 1, false), 1);
  ASSERT_EQ(addTree(sim, {sphere(1.f), op(32, 0, 5)}, 1, true), 2);
  // The valid operand next to the bad one is still rebased, from 0 to 2.
  EXPECT_EQ(sim.hostWallNodes[3].a, 2);
  // A tree that cannot be evaluated reads as 1e9, far from any surface. The wall's sign still
  // applies, so the inverted wall below reads -1e9.
  EXPECT_FLOAT_EQ(wallSdfAt(sim, 1, {0, 0, 0})[0], 1e9f);
  EXPECT_FLOAT_EQ(wallSdfAt(sim, 2, {0, 0, 0})[0], -1e9f);
}

// The placement is always composed from the stored authored transform, not from the node's current
// one, so repeated calls do not accumulate.
TEST(Walls, TransformIsAbsoluteAndComposedOntoTheAuthoredPlacement) {
  Simulation sim(8);
  Node authored = sphere(0.5f, {1.f, -0.5f, 2.f}, 2.f);
  authored.q = axisAngle(0.3, -1.0, 0.4, 0.7);
  ASSERT_EQ(addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.f), 0);
  ASSERT_EQ(addTree(sim, {sphere(1.f), authored}, 1, false), 1);
  // Both nodes are copied by value because the calls below rewrite the table in place.
  const NodeF otherNode = sim.hostWallNodes[0];
  const NodeF before = sim.hostWallNodes[1];

  const Vec3 T{0.25f, 3.f, -1.f};
  const Quat q = axisAngle(1.0, 2.0, -0.5, 1.9);
  setWallTransform(sim, 1, T, q);
  const NodeF once = sim.hostWallNodes[1];
  setWallTransform(sim, 1, T, q);
  EXPECT_TRUE(sameBytes(&once, &sim.hostWallNodes[1], 1)) << "a second identical call moved the wall again";
  expectRowsMatchHost(sim);

  // A point of the shape is first placed by the authored transform, then turned by q and shifted
  // by T. The authored translation is therefore rotated before T is added.
  const auto moved = mulVec(matrixOf(q.data()), authored.t.data());
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(once.translation[d], T[d] + moved[d], 1e-5) << d;
  // The new rotation stands on the left because it acts after the authored one; the product in the
  // other order is a different rotation.
  const Mat3 expectR = product(matrixOf(q.data()), matrixOf(authored.q.data()));
  // Matrices are compared instead of quaternions because q and -q describe the same rotation.
  const Mat3 gotR = matrixOf(once.quat);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(gotR[i][j], expectR[i][j], 1e-5) << i << "," << j;
  EXPECT_EQ(once.scale, 2.f);
  EXPECT_EQ(once.type, 1);
  EXPECT_EQ(once.params[0], 0.5f);
  EXPECT_TRUE(sameBytes(&otherNode, &sim.hostWallNodes[0], 1)) << "a node other than the root changed";

  // The probe reads the moved sphere (world radius 0.5 x 2) at its new centre.
  const float c[3] = {T[0] + float(moved[0]), T[1] + float(moved[1]), T[2] + float(moved[2])};
  // The second point lies 3 from the centre, and 3 - 1 = 2.
  const std::vector<float> probed = wallSdfAt(sim, 1, {c[0], c[1], c[2], c[0], c[1] + 3.f, c[2]});
  EXPECT_NEAR(probed[0], -1.f, 1e-5f);
  EXPECT_NEAR(probed[1], 2.f, 1e-5f);

  // The order of composition on a hand-checked pair: 90 deg about z after 90
  // deg about x is 120 deg about (1, 1, 1).
  const float h = std::sqrt(0.5f);
  Node xTurn = sphere(1.f);
  xTurn.q = {h, 0, 0, h};
  // The tree of wall 1 holds nodes 0 and 1, so this single node is number 2, the same as its wall
  // index.
  ASSERT_EQ(addTree(sim, {xTurn}, 0, false), 2);
  setWallTransform(sim, 2, {0, 0, 0}, {0, 0, h, h});
  // With h * h = 0.5 all four components come out as 0.5. Composing in the opposite order would
  // give y = -0.5, so this check fixes the order.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(sim.hostWallNodes[2].quat[k], 0.5f, 1e-6f) << k;

  // A quaternion is used as given: (0, 0, 0, 2) doubles the authored one and
  // leaves the translation.
  setWallTransform(sim, 1, {0, 0, 0}, {0, 0, 0, 2});
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(sim.hostWallNodes[1].quat[k], 2.f * authored.q[k]) << k;
  for (int d = 0; d < 3; ++d) EXPECT_FLOAT_EQ(sim.hostWallNodes[1].translation[d], authored.t[d]) << d;

  // The identity restores the authored placement exactly.
  setWallTransform(sim, 1, {0, 0, 0}, {0, 0, 0, 1});
  EXPECT_TRUE(sameBytes(&before, &sim.hostWallNodes[1], 1));
  expectRowsMatchHost(sim);
}

// Covers the two kinds of record that are stored as given, apart from the plane normals, which are
// normalised.
TEST(Walls, VelocityFieldAndPlanesAreStored) {
  Simulation sim(8);
  ASSERT_EQ(addTree(sim, {sphere(1.f)}, 0, true), 0);
  ASSERT_EQ(addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.f), 1);
  setWallVelocity(sim, 1, {1, 2, 3}, {-4, 5, -6}, {0.5f, 0.25f, 0.125f});
  const WallSdf& w = sim.hostWalls[1];
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(w.linVel[d], float(d + 1));
    // Expects (-4, 5, -6): the sign is positive for the odd index only.
    EXPECT_EQ(w.angVel[d], (d % 2 ? 1.f : -1.f) * float(d + 4));
    // Halves with each axis: 0.5, 0.25, 0.125. Distinct values on every axis would expose swapped
    // components or swapped vectors.
    EXPECT_EQ(w.center[d], 0.5f / float(1 << d));
    EXPECT_EQ(sim.hostWalls[0].linVel[d], 0.f);
  }
  EXPECT_EQ(w.grid.nx, 2);
  expectRowsMatchHost(sim);
  // A second call replaces the velocity instead of adding to it, and the new value must reach the
  // device row.
  setWallVelocity(sim, 1, {0, 0, 0}, {0, 0, 0}, {0, 0, 0});
  for (int d = 0; d < 3; ++d) EXPECT_EQ(sim.particles.walls(1).angVel[d], 0.f);

  // Normals are stored at unit length, (0, 3k, 4k) / 5k = (0, 0.6, 0.8); the ninth plane is refused.
  for (int i = 0; i < kMaxPlanes; ++i) addPlane(sim, {float(i), 0, 1}, {0, 3.f * (i + 1), 4.f * (i + 1)});
  EXPECT_EQ(sim.particles.numPlanes, 8);
  EXPECT_EQ(sim.particles.planes(3).normal[0], 0.f);
  EXPECT_FLOAT_EQ(sim.particles.planes(3).normal[1], 0.6f);
  EXPECT_FLOAT_EQ(sim.particles.planes(3).normal[2], 0.8f);
  EXPECT_EQ(sim.particles.planes(7).point[0], 7.f);
  // Taken with the table full, so the comparison after the refused call would show a row that was
  // overwritten or a count that went up.
  const WallState full(sim);
  try {
    addPlane(sim, {9, 9, 9}, {1, 0, 0});
    ADD_FAILURE() << "ninth plane accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "add_plane: at most 8 planes are supported");
  }
  full.expectEqual(WallState(sim));
}

// The maximum covers grid and analytic walls together and never falls when a wall with less
// friction follows. The values are stored unchanged, so exact comparison is right.
TEST(Walls, FrictionMaximumCountsEveryWallKind) {
  Simulation sim(8);
  EXPECT_EQ(sim.particles.wallFrictionMax, 0.f);
  addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.3f);
  EXPECT_EQ(sim.particles.wallFrictionMax, 0.3f);
  addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.1f);
  EXPECT_EQ(sim.particles.wallFrictionMax, 0.3f);
  addTree(sim, {sphere(1.f)}, 0, true, 0.f, 0.7f);
  EXPECT_EQ(sim.particles.wallFrictionMax, 0.7f);
  addTree(sim, {sphere(1.f)}, 0, true, 0.f, 0.5f);
  EXPECT_EQ(sim.particles.wallFrictionMax, 0.7f);
}

TEST(Walls, WallsLeaveTheContactBuffersAsTheyAre) {
  // A wall holds no contact until grains touch it: adding one keeps the
  // buffers, their rows and the committed keys, for a few bodies in use among
  // many slots as for a full state.
  Simulation sim(50);
  // Only 20 of the 50 slots hold bodies, which separates the number in use from the capacity.
  setPositions(sim, std::vector<float>(3 * 20, 0.f));
  // The second round grows the particle storage far beyond the bodies in use; the walls from the
  // first round stay registered.
  for (int slots : {50, 4096 + 50}) {
    ensureParticleCapacity(sim.particles, slots);
    // Set by hand because no step has run here; a wall call that dropped the committed keys would
    // reset it.
    sim.particles.prevManifoldCount = 5;
    // The row count and the address are read after the capacity call, which may itself replace the
    // buffers; only the wall calls are under test.
    const int rows = sim.particles.contactCapacity;
    const void* contacts = sim.particles.contacts.data();
    addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.f);
    for (int k = 0; k < 5; ++k) addTree(sim, {sphere(1.f)}, 0, true);
    EXPECT_EQ(sim.particles.contactCapacity, rows);
    EXPECT_EQ(sim.particles.contacts.data(), contacts);
    EXPECT_EQ(sim.particles.prevManifoldCount, 5);
  }
}

// The simulation starts with a grid wall, a moving analytic wall and a plane, so that every table
// has contents a refused call could damage.
TEST(Walls, RefusedCallsChangeNothing) {
  Simulation sim(8);
  setPositions(sim, std::vector<float>(3 * 8, 0.f));
  addSdfWall(sim, std::vector<float>(8, 1.f), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0.f, 0.2f);
  addTree(sim, {sphere(1.f), sphere(2.f), op(32, 0, 1)}, 2, false);
  setWallVelocity(sim, 1, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  addPlane(sim, {0, 0, 0}, {0, 0, 1});

  const Flat two = encode({sphere(1.f), sphere(2.f)});
  // The type 0 record comes last, after two valid nodes, so refusing it only after appending the
  // earlier ones would leave them behind in the table. Its friction of 0.9 in the case below also
  // exceeds the 0.2 in force, which would expose a maximum raised too early.
  const Flat withGridLeaf = encode({sphere(1.f), op(32, 0, 2), Node{0, 0, -1}});
  const std::vector<float> eight(8, 0.f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string dims = "addSdfWall: grid dims must be >= 2 on each axis";
  const std::string size = "addSdfWall: grid.size() must equal nx*ny*nz";
  const std::string spacing = "addSdfWall: grid spacing must be finite and > 0 on each axis";
  const std::string records = "add_analytic_wall: node arrays are not a whole number of records";
  const std::string counts = "add_analytic_wall: node int/real counts disagree";
  const std::string root = "add_analytic_wall: root out of range";
  const std::string transformRange = "setWallTransform: wall index out of range";
  const std::string velocityRange = "setWallVelocity: wall index out of range";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // Each case breaks one rule and keeps the others where it can. The extents -2, -2, 2 multiply to
  // 8 and match the 8 samples, so only a check on each axis refuses them; likewise the 1x2x2 grid
  // comes with its correct 4 samples.
  const std::vector<Case> cases = {
      {"1x2x2 grid", [&] { addSdfWall(sim, std::vector<float>(4), 1, 2, 2, {0, 0, 0}, {1, 1, 1}, 0, 0); }, dims},
      {"negative extent", [&] { addSdfWall(sim, eight, -2, -2, 2, {0, 0, 0}, {1, 1, 1}, 0, 0); }, dims},
      {"7 samples", [&] { addSdfWall(sim, std::vector<float>(7), 2, 2, 2, {0, 0, 0}, {1, 1, 1}, 0, 0); }, size},
      {"zero spacing", [&] { addSdfWall(sim, eight, 2, 2, 2, {0, 0, 0}, {1, 0, 1}, 0, 0); }, spacing},
      {"negative spacing", [&] { addSdfWall(sim, eight, 2, 2, 2, {0, 0, 0}, {-1, 1, 1}, 0, 0); }, spacing},
      {"infinite spacing", [&] { addSdfWall(sim, eight, 2, 2, 2, {0, 0, 0}, {1, 1, inf}, 0, 0); }, spacing},
      {"NaN spacing", [&] { addSdfWall(sim, eight, 2, 2, 2, {0, 0, 0}, {nan, 1, 1}, 0, 0); }, spacing},
      {"4 ints",
       [&] {
         // Four ints are not a multiple of 3, while the 16 reals form exactly one record, so the
         // ints alone cause the refusal.
         addAnalyticWall(sim, std::vector<int>{1, -1, -1, 1}, std::vector<float>(16), 0, false, 0, 0);
       },
       records},
      {"15 reals", [&] { addAnalyticWall(sim, std::vector<int>{1, -1, -1}, std::vector<float>(15), 0, false, 0, 0); },
       records},
      {"no nodes", [&] { addAnalyticWall(sim, std::vector<int>{}, std::vector<float>{}, 0, false, 0, 0); }, counts},
      {"2 vs 1 nodes",
       [&] { addAnalyticWall(sim, two.ints, std::vector<float>(two.reals.begin(), two.reals.begin() + 16), 0, false, 0,
                             0); },
       counts},
      {"root -1", [&] { addAnalyticWall(sim, two.ints, two.reals, -1, false, 0, 0); }, root},
      {"root 2 of 2", [&] { addAnalyticWall(sim, two.ints, two.reals, 2, false, 0, 0); }, root},
      {"grid leaf after valid nodes",
       [&] { addAnalyticWall(sim, withGridLeaf.ints, withGridLeaf.reals, 1, false, 0, 0.9f); },
       "add_analytic_wall: grid leaves are not supported here"},
      {"transform -1", [&] { setWallTransform(sim, -1, {1, 0, 0}, {0, 0, 0, 1}); }, transformRange},
      {"transform at count", [&] { setWallTransform(sim, 2, {1, 0, 0}, {0, 0, 0, 1}); }, transformRange},
      {"transform of a grid wall", [&] { setWallTransform(sim, 0, {1, 0, 0}, {0, 0, 0, 1}); },
       "setWallTransform: this wall is a sampled GRID SDF, which has no shape tree to place -- only analytic walls "
       "(add_analytic_wall) can be moved"},
      {"velocity -1", [&] { setWallVelocity(sim, -1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}); }, velocityRange},
      {"velocity at count", [&] { setWallVelocity(sim, 2, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}); }, velocityRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh snapshot for each case ties any change to the call that made it, not to an earlier
    // case.
    const WallState before(sim);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The case stores a std::string, so this compares the text and not the pointers, and it must
      // match in full.
      EXPECT_EQ(e.what(), c.message);
    }
    // Runs whether the call threw or not, so a call wrongly accepted also shows what it changed.
    before.expectEqual(WallState(sim));
  }

  // A lost authored placement is reported, not guessed.
  const auto saved = sim.wallRootTransforms;
  // Leaves wall 1 and its nodes in place but removes the authored transform that every placement
  // starts from, a state the public calls do not produce.
  sim.wallRootTransforms.clear();
  EXPECT_THROW(
      {
        try {
          setWallTransform(sim, 1, {0, 0, 0}, {0, 0, 0, 1});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "setWallTransform: authored root transform missing (internal)");
          // The inner handler checks the text and then rethrows, so that EXPECT_THROW still sees
          // the exception and fails if none was thrown.
          throw;
        }
      },
      std::runtime_error);
  sim.wallRootTransforms = saved;
}
