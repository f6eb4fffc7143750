// The shape registry: analytic shapes with their mass properties, bounding
// radii and shells; grid and composed shapes; the device copies and derived
// counts; contact growth; and refusals that leave the registry untouched.
#include "dem/shapes/ShapeRegistry.hpp"
#include "dem/shapes/Shells.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <limits>
#include <tuple>
#include <vector>

using namespace gralon::dem;

namespace {

// Registers shapes in a Simulation and checks the tables that result: the host vectors, the radii
// and counts derived from them, the device copies and the contact buffer size. A test that expects
// a refusal takes an imageOf snapshot first, makes the call through expectThrowsWith or
// EXPECT_THROW, then compares a second snapshot with expectSameImage. expectDeviceMatchesHost
// checks the device side separately, because the snapshot holds none of the device tables.
// Composed shapes are fed from FlatNode trees or literal arrays in the flat encoding, three ints
// and sixteen floats per node.
bool sameGrid(const gralon::core::geom::GridDesc& a, const gralon::core::geom::GridDesc& b) {
  for (int d = 0; d < 3; ++d)
    if (a.origin[d] != b.origin[d] || a.invSpacing[d] != b.invSpacing[d]) return false;
  return a.nx == b.nx && a.ny == b.ny && a.nz == b.nz && a.sampleOffset == b.sampleOffset && a.mode == b.mode;
}

bool sameDesc(const ShapeDesc& a, const ShapeDesc& b) {
  // Floats are compared exactly, since both sides should be copies of the same values. A NaN in
  // any dimension makes a shape unequal even to itself.
  for (int d = 0; d < 3; ++d)
    if (a.dims[d] != b.dims[d]) return false;
  // nodeCount takes part in the comparison although the host and device entries of a composed
  // shape may differ in it, so expectDeviceMatchesHost adjusts its expected copy before calling
  // this.
  return a.type == b.type && a.reserved == b.reserved && a.shellOffset == b.shellOffset &&
         a.shellCount == b.shellCount && sameGrid(a.grid, b.grid) && a.nodes == b.nodes &&
         a.nodeCount == b.nodeCount && a.root == b.root;
}

bool sameNode(const NodeF& a, const NodeF& b) {
  // The 8 params, 3 translation values, 4 quaternion values and the scale are the 16 reals of one
  // flat node record. A field added to NodeF has to be compared here too, or a wrong copy of it
  // would pass.
  for (int i = 0; i < 8; ++i)
    if (a.params[i] != b.params[i]) return false;
  for (int i = 0; i < 3; ++i)
    if (a.translation[i] != b.translation[i]) return false;
  for (int i = 0; i < 4; ++i)
    if (a.quat[i] != b.quat[i]) return false;
  return a.type == b.type && a.a == b.a && a.b == b.b && a.scale == b.scale;
}

bool sameF3(const F3& a, const F3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Everything a registering call may change.
struct RegistryImage {
  std::vector<ShapeDesc> shapes;
  std::vector<F3> shell;
  std::vector<F3> inertia;
  std::vector<float> radii;
  std::vector<float> samples;
  std::vector<NodeF> nodes;
  // This count is read from the Simulation and the next one from its Particles. They are kept
  // apart so that an undo which restores only one of them is noticed.
  int maxShellCount;
  int maxShellPoints;
  float boundingRadius;
  float baseRadius;
  F3 unitInvInertia;
  // Part of the image because a registration can enlarge the contact buffers. A refused call that
  // had already grown them would show here even with every table restored.
  int contactCapacity;
};

// Fills the struct by position, so the order must follow the member declarations; swapping two
// members of the same type, such as the radii and the samples, would still compile. The vectors
// are copied, so the image keeps its values while the simulation changes.
RegistryImage imageOf(const Simulation& sim) {
  return {sim.hostShapes,
          sim.hostShell,
          sim.hostShapeInvInertia,
          sim.hostShapeRadii,
          sim.hostGridSamples,
          sim.hostShapeNodes,
          sim.maxShellCount,
          sim.particles.maxShellPoints,
          sim.boundingRadius,
          sim.particles.baseRadius,
          {sim.unitInvInertia[0], sim.unitInvInertia[1], sim.unitInvInertia[2]},
          sim.particles.contactCapacity};
}

template <class T, class Eq>
bool sameVec(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  // The size test has to come first: this form of std::equal reads as many elements from b as a
  // holds, and would run past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), eq);
}

void expectSameImage(const RegistryImage& a, const RegistryImage& b) {
  EXPECT_TRUE(sameVec(a.shapes, b.shapes, sameDesc));
  EXPECT_TRUE(sameVec(a.shell, b.shell, sameF3));
  EXPECT_TRUE(sameVec(a.inertia, b.inertia, sameF3));
  EXPECT_EQ(a.radii, b.radii);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_TRUE(sameVec(a.nodes, b.nodes, sameNode));
  EXPECT_EQ(a.maxShellCount, b.maxShellCount);
  EXPECT_EQ(a.maxShellPoints, b.maxShellPoints);
  EXPECT_EQ(a.boundingRadius, b.boundingRadius);
  EXPECT_EQ(a.baseRadius, b.baseRadius);
  EXPECT_TRUE(sameF3(a.unitInvInertia, b.unitInvInertia));
  EXPECT_EQ(a.contactCapacity, b.contactCapacity);
}

// The device tables hold what the host tables say.
void expectDeviceMatchesHost(const Simulation& sim) {
  const Particles& p = sim.particles;
  // The shape table may have spare slots, hence "at least" here, whereas the shell, sample and
  // node tables below must match in size exactly. A failed ASSERT leaves only this helper; the
  // calling test carries on.
  ASSERT_GE(p.shapes.extent(0), sim.hostShapes.size());
  for (std::size_t k = 0; k < sim.hostShapes.size(); ++k) {
    ShapeDesc expected = sim.hostShapes[k];
    // On the device every composed shape spans the whole shared node table. After two five-node
    // trees both entries must say 10, whatever count the host entry holds, so the expected copy is
    // patched and the host entry stays as it is.
    if (expected.type == ShapeComposed) expected.nodeCount = static_cast<int>(sim.hostShapeNodes.size());
    EXPECT_TRUE(sameDesc(p.shapes(k), expected)) << "shape " << k;
  }
  // An empty host table is skipped, so after a reset to a sphere nothing is asserted about what
  // the device shell still holds. The same goes for the samples and nodes below.
  if (!sim.hostShell.empty()) {
    ASSERT_EQ(p.shell.extent(0), sim.hostShell.size());
    for (std::size_t i = 0; i < sim.hostShell.size(); ++i)
      for (int d = 0; d < 3; ++d) ASSERT_EQ(p.shell(i, d), sim.hostShell[i][d]);
  }
  if (!sim.hostGridSamples.empty()) {
    ASSERT_EQ(p.sdfGrid.extent(0), sim.hostGridSamples.size());
    for (std::size_t i = 0; i < sim.hostGridSamples.size(); ++i) ASSERT_EQ(p.sdfGrid(i), sim.hostGridSamples[i]);
  }
  if (!sim.hostShapeNodes.empty()) {
    ASSERT_EQ(p.shapeNodes.extent(0), sim.hostShapeNodes.size());
    for (std::size_t i = 0; i < sim.hostShapeNodes.size(); ++i)
      EXPECT_TRUE(sameNode(p.shapeNodes(i), sim.hostShapeNodes[i]));
  }
}

template <class E>
void expectThrowsWith(const std::function<void()>& call, const std::string& message) {
  // Passes only if the call throws E, or a type derived from it, with exactly this message. The E
  // handler must stand before the std::exception one, which would otherwise catch E as well and
  // report the wrong type.
  try {
    call();
    ADD_FAILURE() << "accepted; expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
  }
}

using gralon::test::sphereField;
using Field = gralon::test::SphereField;

// One node in the flat encoding.
struct FlatNode {
  // a and b index other nodes of the same tree, counted from 0, when the type is an operator. In a
  // leaf they are plain numbers that registration must leave alone.
  int type, a, b;
  std::vector<float> reals;  // 16 values
};

FlatNode flatNode(int type, int a, int b, float seed) {
  FlatNode n{type, a, b, {}};
  // Gives each of the 16 slots its own value, so a field read from the wrong slot is noticed. With
  // seed 0.3 the params are 0.30 to 0.37, the translation 0.38 to 0.40, the quaternion 0.41 to
  // 0.44 and the scale 0.45.
  for (int i = 0; i < 16; ++i) n.reals.push_back(seed + 0.01f * static_cast<float>(i));
  return n;
}

void flatten(const std::vector<FlatNode>& nodes, std::vector<int>& ints, std::vector<float>& reals) {
  // Clearing first lets a caller reuse its vectors; otherwise a second tree would be appended to
  // the first and the record count would be wrong.
  ints.clear();
  reals.clear();
  for (const FlatNode& n : nodes) {
    ints.insert(ints.end(), {n.type, n.a, n.b});
    reals.insert(reals.end(), n.reals.begin(), n.reals.end());
  }
}

// Three points, each 0.5 out along one axis. Tests that need some valid shell use it, and its
// count of 3 shows up in the shell offsets they expect.
const std::vector<float> kTriangle = {0.5f, 0.f, 0.f, 0.f, 0.5f, 0.f, 0.f, 0.f, 0.5f};

}  // namespace

// ---------------------------------------------------------------- analytic

TEST(ShapeRegistryAnalytic, NewSimulationHoldsOneUnitSphere) {
  Simulation sim(4);
  ASSERT_EQ(sim.hostShapes.size(), 1u);
  const ShapeDesc& d = sim.hostShapes[0];
  EXPECT_EQ(d.type, ShapeSphere);
  EXPECT_EQ(d.dims[0], 1.f);
  EXPECT_EQ(d.shellCount, 0);
  EXPECT_EQ(d.root, -1);
  EXPECT_TRUE(sim.hostShell.empty());
  // A solid sphere has inertia 2/5 r^2 per unit mass, so r = 1 gives 0.4 and the inverse is 2.5.
  EXPECT_TRUE(sameF3(sim.hostShapeInvInertia[0], {2.5f, 2.5f, 2.5f}));
  EXPECT_EQ(sim.particles.baseRadius, 1.f);
  EXPECT_EQ(sim.boundingRadius, 1.f);
  EXPECT_EQ(sim.particles.maxShellPoints, 0);
  for (float v : sim.unitInvInertia) EXPECT_EQ(v, 2.5f);
  expectDeviceMatchesHost(sim);
}

TEST(ShapeRegistryAnalytic, DimsInertiaRadiusAndShellPerKind) {
  const double sqrt2 = std::sqrt(2.0);
  // Thin-walled tube whose wall is below 1e-4: the shell spacing follows R (0.3 R = 0.6).
  const double riThin = 2.0 - 0.00005, sThin = 4.0 + riThin * riThin;
  struct Case {
    const char* what;
    int kind;
    float r, H, t;
    F3 dims;
    // Inverse inertia per unit mass about x, y and z. A box of half-extent 0.5 has side 1, so (1 +
    // 1) / 12 = 1/6 and the inverse is 6. A hollow cylinder uses S = R^2 + ri^2: for 1/2/0.2, S =
    // 1.64, which gives S / 2 = 0.82 about its axis y and (3 S + H^2) / 12 = 0.7433 about x and z.
    double inv[3];
    double radius;
    // A box has 6 faces of 5 x 5 points at 4 intervals per edge, so 150. The 1/2/0.2 cylinder at
    // spacing 0.1 has 21 levels of 63 outer and 51 inner points, 2394 in all, plus two caps with
    // rings of 51, 57 and 63 points, another 342, which makes 2736.
    int shellCount;
  };
  // The zero-size rows pin the fallback: a sphere or box of size 0 gets inverse inertia 1 instead
  // of a division by zero, and the box still has 4 points on each face, 24 in all. Kind 7 is
  // stored as a sphere that keeps only the radius.
  const Case cases[] = {
      {"box 0.5", ShapeBox, 0.5f, 0, 0, {0.5f, 0.5f, 0.5f}, {6, 6, 6}, 0.8660254, 150},
      {"hollow cylinder 1/2/0.2", ShapeHollowCylinder, 1.f, 2.f, 0.2f, {1, 2, 0.2f},
       {1 / 0.7433333, 1 / 0.82, 1 / 0.7433333}, sqrt2, 2736},
      // Default height 0: S = 2, I_perp = 0.5, I_ax = 1; one ring of ceil(2 pi / 0.3) points.
      {"hollow cylinder height 0", ShapeHollowCylinder, 1.f, 0.f, 0.f, {1, 0, 0}, {2, 1, 2}, 1.0, 21},
      {"thin hollow cylinder", ShapeHollowCylinder, 2.f, 1.f, 0.00005f, {2, 1, 0.00005f},
       {12 / (3 * sThin + 1), 2 / sThin, 12 / (3 * sThin + 1)}, std::sqrt(4.25), 3 * 21 * 2 + 2 * 2 * 21},
      // Wall thicker than the radius: the inner radius is clamped to 0 (S = 1); the
      // shell has no inner wall and only the cap rings of positive radius (0.1, 0.4, 0.7, 1).
      {"solid hollow cylinder", ShapeHollowCylinder, 1.f, 1.f, 1.5f, {1, 1, 1.5f}, {3, 2, 3}, std::sqrt(1.25),
       21 * 5 + 2 * (3 + 9 + 15 + 21)},
      {"sphere 2", ShapeSphere, 2.f, 0, 0, {2, 0, 0}, {0.625, 0.625, 0.625}, 2.0, 0},
      {"sphere 0", ShapeSphere, 0.f, 0, 0, {0, 0, 0}, {1, 1, 1}, 0.0, 0},
      {"unknown kind 7", 7, 1.5f, 3.f, 1.f, {1.5f, 0, 0}, {2.5 / 2.25, 2.5 / 2.25, 2.5 / 2.25}, 1.5, 0},
      {"box 0", ShapeBox, 0.f, 0, 0, {0, 0, 0}, {1, 1, 1}, 0.0, 24},
  };
  // One simulation serves all rows, so each initializeShape must also discard the row before it.
  // The 21-point ring follows a 2736-point shell, and any leftover would break the size, offset
  // and maximum checks.
  Simulation sim(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    initializeShape(sim, c.kind, c.r, c.H, c.t);
    ASSERT_EQ(sim.hostShapes.size(), 1u);
    const ShapeDesc& d = sim.hostShapes[0];
    EXPECT_EQ(d.type, c.kind == 7 ? ShapeSphere : c.kind);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d.dims[k], c.dims[k]);
    EXPECT_EQ(d.reserved, 0);
    EXPECT_EQ(d.shellOffset, 0);
    EXPECT_EQ(d.shellCount, c.shellCount);
    EXPECT_TRUE(sameGrid(d.grid, {}));
    EXPECT_EQ(d.nodeCount, 0);
    EXPECT_EQ(d.root, -1);
    EXPECT_EQ(sim.hostShell.size(), static_cast<std::size_t>(c.shellCount));
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(sim.hostShapeInvInertia[0][k], c.inv[k], 1e-5 * c.inv[k]);
      EXPECT_EQ(sim.unitInvInertia[k], sim.hostShapeInvInertia[0][k]);
    }
    // The 1 in the tolerance keeps it above zero for the rows whose radius is 0.
    EXPECT_NEAR(sim.hostShapeRadii[0], c.radius, 1e-6 * (1 + c.radius));
    EXPECT_EQ(sim.boundingRadius, sim.hostShapeRadii[0]);
    EXPECT_EQ(sim.particles.baseRadius, sim.hostShapeRadii[0]);
    EXPECT_EQ(sim.maxShellCount, c.shellCount);
    EXPECT_EQ(sim.particles.maxShellPoints, c.shellCount);
    for (const F3& q : sim.hostShell)
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(std::isfinite(q[k]));
    expectDeviceMatchesHost(sim);
  }
}

TEST(ShapeRegistryAnalytic, ShellSpacingOfBoxAndHollowCylinder) {
  Simulation sim(4);
  initializeShape(sim, ShapeBox, 0.5f, 0.f, 0.f);  // spacing 0.25: 4 intervals per edge
  ASSERT_GE(sim.hostShell.size(), 3u);
  // Points come in pairs on the +x and -x faces, and the next pair is one 0.25 step further along
  // z. A change in the generator's order fails here even if the set of points stays the same.
  EXPECT_TRUE(sameF3(sim.hostShell[0], {0.5f, -0.5f, -0.5f}));
  EXPECT_TRUE(sameF3(sim.hostShell[1], {-0.5f, -0.5f, -0.5f}));
  EXPECT_TRUE(sameF3(sim.hostShell[2], {0.5f, -0.5f, -0.25f}));

  initializeShape(sim, ShapeHollowCylinder, 1.f, 2.f, 0.2f);  // spacing 0.1: rings 0.1 apart
  // Consecutive points climb the wall first: height 2 at spacing 0.1 gives 20 intervals from y =
  // -1, so index 20 is the top level at y = 1.
  EXPECT_FLOAT_EQ(sim.hostShell[0][1], -1.f);
  EXPECT_FLOAT_EQ(sim.hostShell[1][1], -0.9f);
  EXPECT_FLOAT_EQ(sim.hostShell[20][1], 1.f);
}

TEST(ShapeRegistryAnalytic, KindNames) {
  // The second argument is the operation's name, which opens the error message. Names must match
  // exactly, including case, so "Box" and the empty string are refused below.
  EXPECT_EQ(shapeKindFromName("sphere", "initialize_shape"), 1);
  EXPECT_EQ(shapeKindFromName("hollow_cylinder", "initialize_shape"), 2);
  EXPECT_EQ(shapeKindFromName("box", "add_shape"), 3);
  expectThrowsWith<std::invalid_argument>(
      [] { shapeKindFromName("cube", "initialize_shape"); },
      "initialize_shape: expected 'sphere', 'hollow_cylinder' or 'box', got 'cube'");
  expectThrowsWith<std::invalid_argument>([] { shapeKindFromName("Box", "add_shape"); },
                                          "add_shape: expected 'sphere', 'hollow_cylinder' or 'box', got 'Box'");
  expectThrowsWith<std::invalid_argument>([] { shapeKindFromName("", "add_shape"); },
                                          "add_shape: expected 'sphere', 'hollow_cylinder' or 'box', got ''");
}

TEST(ShapeRegistryAnalytic, AddShapeAppendsAfterTheExistingShapes) {
  Simulation sim(4);
  const RegistryImage fresh = imageOf(sim);
  EXPECT_EQ(addShape(sim, ShapeBox, 1.f, 0.f, 0.f), 1);
  ASSERT_EQ(sim.hostShapes.size(), 2u);
  EXPECT_TRUE(sameDesc(sim.hostShapes[0], fresh.shapes[0]));
  EXPECT_NEAR(sim.particles.baseRadius, std::sqrt(3.0), 1e-6);
  // The sphere at index 0 brings no shell points, so the box's points start at 0. The cylinder
  // added next starts at 150, after them.
  EXPECT_EQ(sim.hostShapes[1].shellOffset, 0);
  EXPECT_EQ(sim.hostShapes[1].shellCount, 150);
  // Half-extent 1 means side 2: (4 + 4) / 12 = 2/3, whose inverse is 1.5.
  EXPECT_FLOAT_EQ(sim.hostShapeInvInertia[1][0], 1.5f);
  for (float v : sim.unitInvInertia) EXPECT_EQ(v, 2.5f);  // still shape 0's

  EXPECT_EQ(addShape(sim, ShapeHollowCylinder, 1.f, 2.f, 0.2f), 2);
  EXPECT_EQ(sim.hostShapes[2].shellOffset, 150);
  EXPECT_EQ(sim.hostShapes[2].shellCount, 2736);
  EXPECT_EQ(sim.hostShell.size(), 150u + 2736u);
  EXPECT_EQ(sim.particles.maxShellPoints, 2736);
  EXPECT_NEAR(sim.particles.baseRadius, std::sqrt(3.0), 1e-6);  // the largest, not the last
  expectDeviceMatchesHost(sim);

  // A reset keeps only the new shape.
  initializeShape(sim, ShapeSphere, 0.5f, 0.f, 0.f);
  EXPECT_EQ(sim.hostShapes.size(), 1u);
  EXPECT_TRUE(sim.hostShell.empty());
  EXPECT_EQ(sim.particles.baseRadius, 0.5f);
  EXPECT_EQ(sim.particles.maxShellPoints, 0);
  // The sphere's radius is now 0.5, so 2.5 / 0.25 = 10. Unlike addShape, a reset does replace the
  // inertia taken from shape 0.
  for (float v : sim.unitInvInertia) EXPECT_EQ(v, 10.f);
  expectDeviceMatchesHost(sim);

  // The refusal of an empty registry (a state ordinary use cannot reach).
  sim.hostShapes.clear();
  expectThrowsWith<std::runtime_error>(
      [&] { addShape(sim, ShapeBox, 1.f, 0.f, 0.f); },
      "add_shape: the registry holds no shape; call initialize_shape/set_sdf_shape first");
  EXPECT_TRUE(sim.hostShapes.empty());
}

// -------------------------------------------------------------------- grids

TEST(ShapeRegistryGrid, SetAndAddStoreTheGridSamplesAndShell) {
  Simulation sim(4);
  const Field f = sphereField(5, 1.f, 0.5f);
  const F3 inv = {3.f, 4.f, 5.f};
  const std::vector<float> shell7 = {0.5f, 0, 0, 0, 0.5f, 0, 9.f};  // trailing value ignored
  // For a grid the inverse inertia and the bounding radius are taken from the caller as given, not
  // derived from the samples; the radius lands in dims[0]. The seven shell floats make two whole
  // points.
  setSdfShape(sim, f.samples, 5, 5, 5, shell7, f.origin, f.spacing, inv, 1.2f);

  ASSERT_EQ(sim.hostShapes.size(), 1u);
  const ShapeDesc& d = sim.hostShapes[0];
  EXPECT_EQ(d.type, ShapeGrid);
  EXPECT_EQ(d.dims[0], 1.2f);
  EXPECT_EQ(d.dims[1], 0.f);
  EXPECT_EQ(d.shellCount, 2);
  EXPECT_EQ(d.root, -1);
  EXPECT_EQ(d.grid.nx, 5);
  EXPECT_EQ(d.grid.nz, 5);
  EXPECT_EQ(d.grid.sampleOffset, 0);
  EXPECT_EQ(d.grid.mode, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.grid.origin[k], -1.f);
    EXPECT_FLOAT_EQ(d.grid.invSpacing[k], 2.f);
    EXPECT_EQ(sim.unitInvInertia[k], inv[k]);
  }
  EXPECT_EQ(sim.hostGridSamples, f.samples);
  EXPECT_TRUE(sameF3(sim.hostShell[1], {0, 0.5f, 0}));
  EXPECT_EQ(sim.particles.baseRadius, 1.2f);
  expectDeviceMatchesHost(sim);

  // Appended grids index the shared sample array after the earlier ones.
  const Field g = sphereField(3, 1.f, 0.5f);
  EXPECT_EQ(addSdfShape(sim, g.samples, 3, 3, 3, kTriangle, g.origin, g.spacing, {1, 1, 1}, 0.7f), 1);
  // The first grid holds 5 x 5 x 5 = 125 samples, so the second starts at index 125 of the shared
  // array. Its 27 samples bring the total to 152.
  EXPECT_EQ(sim.hostShapes[1].grid.sampleOffset, 125);
  EXPECT_EQ(sim.hostShapes[1].shellOffset, 2);
  EXPECT_EQ(sim.hostShapes[1].shellCount, 3);
  EXPECT_EQ(sim.hostGridSamples.size(), 125u + 27u);
  EXPECT_EQ(sim.hostGridSamples[125], g.samples[0]);
  EXPECT_EQ(sim.particles.baseRadius, 1.2f);
  EXPECT_EQ(sim.unitInvInertia[0], 3.f);
  expectDeviceMatchesHost(sim);

  // set_sdf_shape replaces every shape and every sample.
  setSdfShape(sim, g.samples, 3, 3, 3, kTriangle, g.origin, g.spacing, {1, 1, 1}, 0.7f);
  EXPECT_EQ(sim.hostShapes.size(), 1u);
  EXPECT_EQ(sim.hostGridSamples, g.samples);
  EXPECT_EQ(sim.hostShell.size(), 3u);
  EXPECT_EQ(sim.particles.baseRadius, 0.7f);
}

// A registration copies to the device only what it changed: a sphere leaves
// the grid samples, the shell and the node table where they are.
TEST(ShapeRegistryGrid, AppendingASphereKeepsTheUploadedTables) {
  Simulation sim(4);
  const Field f = sphereField(40, 1.f, 0.5f);
  addSdfShape(sim, f.samples, 40, 40, 40, kTriangle, f.origin, f.spacing, {1, 1, 1}, 0.5f);
  std::vector<int> ints = {1, -1, -1};
  std::vector<float> reals(16, 0.5f);
  addSceneShape(sim, ints, reals, 0, kTriangle, {1, 1, 1}, 0.5f);
  // This must be a reference: the checks below read the tables' current addresses through it. An
  // unchanged address shows that the table was not allocated anew.
  const Particles& p = sim.particles;
  const float* samples = p.sdfGrid.data();
  const auto* shell = p.shell.data();
  const auto* nodes = p.shapeNodes.data();

  // Index 3, because the initial sphere, the grid and the composed shape hold 0 to 2.
  EXPECT_EQ(addShape(sim, ShapeSphere, 0.25f, 0.f, 0.f), 3);
  EXPECT_EQ(p.sdfGrid.data(), samples);
  EXPECT_EQ(p.shell.data(), shell);
  EXPECT_EQ(p.shapeNodes.data(), nodes);
  expectDeviceMatchesHost(sim);

  // A box brings shell points: the shell is uploaded again, the samples are not.
  EXPECT_EQ(addShape(sim, ShapeBox, 0.25f, 0.f, 0.f), 4);
  EXPECT_EQ(p.sdfGrid.data(), samples);
  EXPECT_EQ(p.shapeNodes.data(), nodes);
  expectDeviceMatchesHost(sim);
}

// Analytic dimensions without meaning are refused before anything is built.
TEST(ShapeRegistryAnalytic, RefusesSizesWithoutMeaning) {
  Simulation sim(4);
  const RegistryImage before = imageOf(sim);
  const float inf = std::numeric_limits<float>::infinity();
  // The size limits come from squaring the radius in the inertia: 3e38 squared is far beyond the
  // float range, and 2.5 / r^2 for r = 1e-30 is 2.5e60, which is too large as well. A radius of
  // exactly 0 is accepted, as the table test above shows.
  const std::vector<std::tuple<int, float, float, float, std::string>> cases = {
      {ShapeBox, inf, 0.f, 0.f, "add_shape: radius must be finite"},
      {ShapeSphere, std::nanf(""), 0.f, 0.f, "add_shape: radius must be finite"},
      {ShapeHollowCylinder, 1.f, inf, 0.1f, "add_shape: height must be finite"},
      {ShapeBox, 3e38f, 0.f, 0.f, "add_shape: radius must be at most 1e18 in magnitude (the shape's inertia would "
                                 "overflow)"},
      {ShapeSphere, 1e-30f, 0.f, 0.f, "add_shape: radius is too small (the sphere's inverse inertia would overflow)"},
  };
  for (const auto& [kind, r, h, t, text] : cases) {
    SCOPED_TRACE(text);
    expectThrowsWith<std::invalid_argument>([&] { addShape(sim, kind, r, h, t); }, text);
    expectSameImage(imageOf(sim), before);
  }
  // If the points were spaced at half the wall, as for the 0.2 wall above, one ring of radius 1e6
  // would need more than 1e10 points. Only the exception type is checked here.
  EXPECT_THROW(initializeShape(sim, ShapeHollowCylinder, 1e6f, 2.f, 1e-3f), std::invalid_argument);
  expectSameImage(imageOf(sim), before);
}

TEST(ShapeRegistryGrid, EmptyShellIsBakedFromTheField) {
  Simulation sim(4);
  const Field f = sphereField(25, 1.2f, 0.8f);
  const int index = addSdfShape(sim, f.samples, 25, 25, 25, {}, f.origin, f.spacing, {1, 1, 1}, 1.f);
  EXPECT_EQ(index, 1);
  const ShapeDesc& d = sim.hostShapes[1];
  EXPECT_GT(d.shellCount, 100);
  EXPECT_EQ(sim.particles.maxShellPoints, d.shellCount);
  // Reads only this shape's range of the shared shell. Each baked point must lie within 0.01 of
  // the sphere of radius 0.8 that the field describes.
  for (int i = d.shellOffset; i < d.shellOffset + d.shellCount; ++i) {
    const F3& q = sim.hostShell[i];
    EXPECT_NEAR(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), 0.8, 0.01);
  }
}

TEST(ShapeRegistryGrid, RefusalsNameTheOperationAndChangeNothing) {
  const Field f = sphereField(4, 1.f, 0.5f);
  const Field flat = sphereField(4, 1.f, -0.5f);  // no zero level: nothing to bake
  const float inf = INFINITY, nan = NAN;
  struct Case {
    std::vector<float> samples;
    int nx, ny, nz;
    std::vector<float> shell;
    F3 spacing;
    std::string text;  // after "<operation>: "
  };
  // Some rows break two rules and so fix the order of the checks: dims 4, 4, 0 also disagree with
  // the 64 samples, yet the dims message must win. The shell {1, 2} holds no whole point and is
  // refused as empty.
  const std::vector<Case> cases = {
      {std::vector<float>(16, 0.f), 1, 4, 4, kTriangle, f.spacing, "grid dims must be >= 2 on each axis"},
      {std::vector<float>(8, 0.f), 2, 2, 1, kTriangle, f.spacing, "grid dims must be >= 2 on each axis"},
      {f.samples, 4, 4, 0, kTriangle, f.spacing, "grid dims must be >= 2 on each axis"},
      {f.samples, 4, 4, 3, kTriangle, f.spacing, "grid.size() must equal nx*ny*nz"},
      {f.samples, 4, 4, 5, kTriangle, f.spacing, "grid.size() must equal nx*ny*nz"},
      {f.samples, 4, 4, 4, kTriangle, {0.5f, 0.f, 0.5f}, "grid spacing must be finite and > 0 on each axis"},
      {f.samples, 4, 4, 4, kTriangle, {0.5f, 0.5f, -0.5f}, "grid spacing must be finite and > 0 on each axis"},
      {f.samples, 4, 4, 4, kTriangle, {inf, 0.5f, 0.5f}, "grid spacing must be finite and > 0 on each axis"},
      {f.samples, 4, 4, 4, kTriangle, {0.5f, nan, 0.5f}, "grid spacing must be finite and > 0 on each axis"},
      {f.samples, 4, 4, 4, {1.f, 2.f}, f.spacing,
       "surface point shell is empty and could not be generated from the field"},
      {flat.samples, 4, 4, 4, {}, flat.spacing,
       "surface point shell is empty and could not be generated from the field"},
  };
  Simulation sim(4);
  // The registry is filled before the refusals so that a loss can show. setSdfShape replaces
  // everything on success, so if it cleared the tables before its checks, the sphere, box and grid
  // would be missing from the next image.
  addShape(sim, ShapeBox, 0.5f, 0.f, 0.f);
  addSdfShape(sim, f.samples, 4, 4, 4, kTriangle, f.origin, f.spacing, {1, 2, 3}, 0.9f);
  const RegistryImage before = imageOf(sim);
  for (const bool add : {false, true}) {
    // The two operations open their messages in different styles, and the text is compared
    // exactly.
    const std::string op = add ? "add_sdf_shape" : "setSdfShape";
    for (const Case& c : cases) {
      SCOPED_TRACE(op + ": " + c.text);
      expectThrowsWith<std::runtime_error>(
          [&] {
            if (add)
              addSdfShape(sim, c.samples, c.nx, c.ny, c.nz, c.shell, f.origin, c.spacing, {1, 1, 1}, 1.f);
            else
              setSdfShape(sim, c.samples, c.nx, c.ny, c.nz, c.shell, f.origin, c.spacing, {1, 1, 1}, 1.f);
          },
          op + ": " + c.text);
      expectSameImage(imageOf(sim), before);
      expectDeviceMatchesHost(sim);
    }
  }

  sim.hostShapes.clear();
  expectThrowsWith<std::runtime_error>(
      [&] { addSdfShape(sim, f.samples, 4, 4, 4, kTriangle, f.origin, f.spacing, {1, 1, 1}, 1.f); },
      "add_sdf_shape: call initialize_shape/set_sdf_shape first");
  EXPECT_TRUE(sim.hostShapes.empty());
}

// ---------------------------------------------------------- composed shapes

TEST(ShapeRegistryScene, TreeIsAppendedWithOperatorOperandsAndRootShifted) {
  Simulation sim(4);
  // intersection(difference(box, unknown leaf), sphere); leaves carry arbitrary a/b that are not links.
  const std::vector<FlatNode> tree = {
      flatNode(33, 1, 2, 0.1f), flatNode(40, 3, 4, 0.2f), flatNode(1, -1, -1, 0.3f),
      flatNode(3, 9, 9, 0.4f),  flatNode(31, 2, 3, 0.5f),
  };
  std::vector<int> ints;
  std::vector<float> reals;
  flatten(tree, ints, reals);

  EXPECT_EQ(addSceneShape(sim, ints, reals, 0, kTriangle, {1, 2, 3}, 0.6f), 1);
  EXPECT_EQ(addSceneShape(sim, ints, reals, 1, kTriangle, {4, 5, 6}, 0.7f), 2);

  ASSERT_EQ(sim.hostShapeNodes.size(), 10u);
  // The second tree is appended behind five nodes, so operator links grow by 5: (1, 2) becomes (6,
  // 7). Leaves keep their numbers, including type 31, whose 2 and 3 look like valid links but must
  // not move.
  const int expectedAB[10][2] = {{1, 2}, {3, 4}, {-1, -1}, {9, 9}, {2, 3},  // first tree, B = 0
                                 {6, 7}, {8, 9}, {-1, -1}, {9, 9}, {2, 3}};  // second tree, B = 5
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const NodeF& n = sim.hostShapeNodes[i];
    const FlatNode& src = tree[i % 5];
    EXPECT_EQ(n.type, src.type);
    EXPECT_EQ(n.a, expectedAB[i][0]);
    EXPECT_EQ(n.b, expectedAB[i][1]);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(n.params[k], src.reals[k]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(n.translation[k], src.reals[8 + k]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(n.quat[k], src.reals[11 + k]);
    EXPECT_EQ(n.scale, src.reals[15]);
  }
  const ShapeDesc& first = sim.hostShapes[1];
  const ShapeDesc& second = sim.hostShapes[2];
  EXPECT_EQ(first.type, ShapeComposed);
  EXPECT_EQ(first.root, 0);
  // Root 1 of the second tree plus its base of 5. A root left at 1 would point into the first
  // tree.
  EXPECT_EQ(second.root, 6);
  EXPECT_EQ(second.dims[0], 0.7f);
  EXPECT_EQ(second.dims[1], 0.f);
  EXPECT_TRUE(sameGrid(second.grid, {}));
  EXPECT_EQ(second.shellOffset, 3);
  EXPECT_TRUE(sameF3(sim.hostShapeInvInertia[2], {4, 5, 6}));
  // Both composed shapes address the whole node table in the device copy.
  EXPECT_EQ(sim.particles.shapes(1).nodeCount, 10);
  EXPECT_EQ(sim.particles.shapes(2).nodeCount, 10);
  EXPECT_EQ(sim.particles.shapes(2).nodes, 0);
  EXPECT_EQ(sim.particles.shapes(0).nodeCount, 0);
  expectDeviceMatchesHost(sim);

  // A reset keeps the node table; the next tree goes after it.
  initializeShape(sim, ShapeSphere, 1.f, 0.f, 0.f);
  EXPECT_EQ(sim.hostShapeNodes.size(), 10u);
  // The shape index is 1 again because the reset left a single sphere, while the ten nodes remain:
  // root 2 becomes 12 and the first node's operand 1 becomes 11.
  EXPECT_EQ(addSceneShape(sim, ints, reals, 2, kTriangle, {1, 1, 1}, 1.f), 1);
  EXPECT_EQ(sim.hostShapes[1].root, 12);
  EXPECT_EQ(sim.hostShapeNodes[10].a, 11);
}

TEST(ShapeRegistryScene, RefusalsLeaveNoTrace) {
  const std::vector<float> reals16(16, 0.5f), reals32(32, 0.5f), reals48(48, 0.5f);
  const std::string gridLeaf =
      "add_scene_shape: grid leaves are not supported in particle trees (use set_sdf_shape for sampled shapes)";
  const std::string emptyShell =
      "add_scene_shape: an empty shell would make the body invisible to contacts -- bake the tree and generate one "
      "(SceneBuilder.bake + the marching-cubes shell path)";
  struct Case {
    std::vector<int> ints;
    std::vector<float> reals;
    int root;
    std::vector<float> shell;
    std::string message;
  };
  // A record is 3 ints and 16 reals, and both arrays must give the same nonzero number of records.
  // Unlike the grid calls, which ignore trailing shell values and bake an empty shell, this call
  // refuses both.
  const std::vector<Case> cases = {
      {{1, -1, -1, 1}, reals16, 0, kTriangle, "add_scene_shape: node arrays are not a whole number of records"},
      {{1, -1, -1}, std::vector<float>(17, 0.f), 0, kTriangle,
       "add_scene_shape: node arrays are not a whole number of records"},
      {{1, -1, -1, 1, -1, -1}, reals16, 0, kTriangle, "add_scene_shape: node int/real counts disagree"},
      {{}, {}, 0, kTriangle, "add_scene_shape: node int/real counts disagree"},
      {{1, -1, -1}, reals16, 1, kTriangle, "add_scene_shape: root out of range"},
      {{1, -1, -1}, reals16, -1, kTriangle, "add_scene_shape: root out of range"},
      // The grid leaf comes after valid nodes: none of them may stay behind.
      {{32, 1, 2, 1, -1, -1, 0, 0, -1}, reals48, 0, kTriangle, gridLeaf},
      {{0, 0, -1}, reals16, 0, kTriangle, gridLeaf},
      {{32, 1, 1, 1, -1, -1}, reals32, 0, {1.f, 2.f, 3.f, 4.f}, "add_scene_shape: shell must be (M,3)"},
      {{32, 1, 1, 1, -1, -1}, reals32, 0, {}, emptyShell},
  };
  Simulation sim(4);
  addShape(sim, ShapeBox, 0.5f, 0.f, 0.f);
  const std::vector<int> leaf = {1, -1, -1};
  // A tree is registered beforehand so that the table is not empty: nodes left by a refused call,
  // or earlier ones dropped with them, would then change the image.
  addSceneShape(sim, leaf, reals16, 0, kTriangle, {1, 1, 1}, 0.5f);
  const RegistryImage before = imageOf(sim);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowsWith<std::runtime_error>(
        [&] { addSceneShape(sim, c.ints, c.reals, c.root, c.shell, {1, 1, 1}, 1.f); }, c.message);
    expectSameImage(imageOf(sim), before);
    expectDeviceMatchesHost(sim);
  }
}

// ----------------------------------------------------- capacity and rollback

TEST(ShapeRegistryCapacity, ContactBuffersGrowForTheLargestShell) {
  Simulation sim(100);
  ASSERT_EQ(sim.particles.contactCapacity, 1600);  // 16 probes per body
  // 100 bodies in use; the spare slots a step reserves hold none.
  setPositions(sim, std::vector<float>(3 * 100, 0.f));
  ensureParticleCapacity(sim.particles, 4096 + 100);
  addShape(sim, ShapeBox, 1.f, 0.f, 0.f);          // 150 points
  // 100 bodies in use times 150 shell points is 15000. Counting the 4196 reserved slots instead
  // would give 629400.
  EXPECT_EQ(sim.particles.contactCapacity, 100 * 150);

  std::vector<float> shell(3 * 500, 0.25f);
  std::vector<int> ints = {1, -1, -1};
  std::vector<float> reals(16, 1.f);
  // The 500 shell points coincide, which does not matter here: only their number enters the
  // capacity, 100 x 500 = 50000.
  addSceneShape(sim, ints, reals, 0, shell, {1, 1, 1}, 1.f);
  EXPECT_EQ(sim.particles.maxShellPoints, 500);
  EXPECT_EQ(sim.particles.contactCapacity, 100 * 500);
  EXPECT_EQ(sim.particles.contacts.extent(0), 50000u);

  // Capacities only grow: a reset to a shell-less sphere keeps the buffers.
  initializeShape(sim, ShapeSphere, 1.f, 0.f, 0.f);
  EXPECT_EQ(sim.particles.maxShellPoints, 0);
  EXPECT_EQ(sim.particles.contactCapacity, 50000);
}

// A registration that passes its checks but whose contact growth is refused
// (the worst case exceeds 32 bits) is undone whole.
TEST(ShapeRegistryCapacity, RefusedGrowthUndoesTheRegistration) {
  Simulation sim(2000);
  // The bodies must be in use, since the worst case is counted from those and not from reserved
  // slots. Without this line the growth below might not be refused.
  setPositions(sim, std::vector<float>(3 * 2000, 0.f));
  std::vector<int> ints = {32, 1, 2, 1, -1, -1, 3, -1, -1};
  std::vector<float> reals(48, 0.5f);
  addSceneShape(sim, ints, reals, 0, kTriangle, {1, 1, 1}, 0.5f);
  const Field f = sphereField(4, 1.f, 0.5f);
  addSdfShape(sim, f.samples, 4, 4, 4, kTriangle, f.origin, f.spacing, {1, 1, 1}, 0.5f);
  const RegistryImage before = imageOf(sim);

  const std::vector<float> huge(3 * 1100000, 0.1f);  // 2000 bodies x 1.1e6 probes > 2^31
  // Each call passes radius 3, larger than any registered so far, so a bounding radius that is not
  // rolled back shows in the image. The names serve only the failure trace.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"add_scene_shape", [&] { addSceneShape(sim, ints, reals, 0, huge, {1, 1, 1}, 3.f); }},
      {"set_sdf_shape", [&] { setSdfShape(sim, f.samples, 4, 4, 4, huge, f.origin, f.spacing, {1, 1, 1}, 3.f); }},
      {"add_sdf_shape", [&] { addSdfShape(sim, f.samples, 4, 4, 4, huge, f.origin, f.spacing, {1, 1, 1}, 3.f); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), std::runtime_error);
    // By the time growth is refused, the new shape may already be in the tables. For setSdfShape
    // the undo must also bring back the shapes, samples and shell it replaced, and the next check
    // asks the same of the device copies.
    expectSameImage(imageOf(sim), before);
    expectDeviceMatchesHost(sim);
  }
}
