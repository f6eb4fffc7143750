// Sampled signed-distance grids: trilinear reproduction of a trilinear field,
// node values and faces, the three outside modes, unusable axes, and inputs
// (NaN, infinities, huge values) that must never read outside the grid's own
// samples. The grid sits inside a shared array fenced by NaN sentinels, so any
// stray read, even with weight 0, shows in the result.
#include "core/geom/SampledGrid.hpp"
#include "dem/state/Views.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

using gralon::core::geom::GridDesc;
using gralon::core::geom::gridLeafSdf;
using gralon::core::geom::sampleGrid;

namespace {

constexpr int NX = 3, NY = 4, NZ = 5, kPad = 7;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A trilinear function of the grid coordinates, reproduced exactly by trilinear interpolation.
double field(double gx, double gy, double gz) {
  return 1 + 2 * gx - gy + 0.5 * gz + 0.25 * gx * gy - 0.5 * gy * gz + 0.1 * gx * gz + 0.3 * gx * gy * gz;
}

struct GridFixture {
  GridDesc grid;
  std::vector<float> samples;
  const double origin[3] = {-1.0, 0.5, 2.0};
  const double spacing[3] = {0.5, 0.25, 2.0};

  explicit GridFixture(int mode) : samples(kPad + NX * NY * NZ + kPad, kNaN) {
    grid.nx = NX;
    grid.ny = NY;
    grid.nz = NZ;
    grid.sampleOffset = kPad;
    for (int i = 0; i < 3; ++i) grid.origin[i] = float(origin[i]), grid.invSpacing[i] = float(1 / spacing[i]);
    grid.mode = mode;
    for (int iz = 0; iz < NZ; ++iz)
      for (int iy = 0; iy < NY; ++iy)
        for (int ix = 0; ix < NX; ++ix) samples[kPad + ix + NX * (iy + NY * iz)] = float(field(ix, iy, iz));
  }
  float at(double gx, double gy, double gz) const {  // probe at grid coordinates
    const float p[3] = {float(origin[0] + gx * spacing[0]), float(origin[1] + gy * spacing[1]),
                        float(origin[2] + gz * spacing[2])};
    return gridLeafSdf(grid, samples.data(), p);
  }
};

}  // namespace

TEST(SampledGrid, InsideReproducesTrilinearFieldInAnyMode) {
  for (int mode : {0, 1, 2}) {
    const GridFixture f(mode);
    for (int iz = 0; iz < NZ; ++iz)
      for (int iy = 0; iy < NY; ++iy)
        for (int ix = 0; ix < NX; ++ix) EXPECT_NEAR(f.at(ix, iy, iz), field(ix, iy, iz), 1e-5);
    for (const auto& g : std::vector<std::array<double, 3>>{
             {0.3, 1.7, 2.2}, {1.99, 0.01, 3.5}, {0.5, 2.5, 0.25}, {1.25, 3.0, 4.0}, {2.0, 3.0, 4.0}})
      EXPECT_NEAR(f.at(g[0], g[1], g[2]), field(g[0], g[1], g[2]), 2e-5) << mode;
  }
}

TEST(SampledGrid, OutsideModesAddSubtractOrIgnoreTheDistanceToTheBox) {
  // Beyond the box the value is that of the nearest box point, +/- the Euclidean
  // distance to the box (in the units of p).
  struct Case {
    double g[3];    // grid coordinates of the probe
    double c[3];    // nearest box point, grid coordinates
  };
  const std::vector<Case> cases = {
      {{3.0, 1.0, 1.0}, {2, 1, 1}},        // 0.5 beyond the upper x face
      {{-2.0, 1.5, 2.0}, {0, 1.5, 2}},     // below origin on x
      {{2.5, -1.0, 6.0}, {2, 0, 4}},       // beyond a corner
      {{1.0, 5.0, -0.5}, {1, 3, 0}},       // edge region
  };
  const GridFixture f0(0);
  for (const auto& c : cases) {
    double dist2 = 0;
    for (int i = 0; i < 3; ++i) {
      const double d = (c.g[i] - c.c[i]) * f0.spacing[i];
      dist2 += d * d;
    }
    const double v = field(c.c[0], c.c[1], c.c[2]), L = std::sqrt(dist2);
    EXPECT_NEAR(GridFixture(0).at(c.g[0], c.g[1], c.g[2]), v + L, 2e-5);
    EXPECT_NEAR(GridFixture(1).at(c.g[0], c.g[1], c.g[2]), v - L, 2e-5);
    EXPECT_NEAR(GridFixture(2).at(c.g[0], c.g[1], c.g[2]), v, 2e-5);
    EXPECT_NEAR(GridFixture(7).at(c.g[0], c.g[1], c.g[2]), v - L, 2e-5);  // any mode but 0 and 2 subtracts
  }
}

TEST(SampledGrid, ZeroFaceHalfBeyondAndUnusableAxes) {
  // 2x2x2 grid, unit spacing, values 0 on the upper x face and -1 on the lower.
  std::vector<float> s = {kNaN, -1, 0, -1, 0, -1, 0, -1, 0, kNaN};
  GridDesc g;
  g.nx = g.ny = g.nz = 2;
  g.sampleOffset = 1;
  for (int i = 0; i < 3; ++i) g.invSpacing[i] = 1.f;
  const float p[3] = {1.5f, 0.5f, 0.5f};
  const float expect[3] = {0.5f, -0.5f, 0.f};
  for (int mode : {0, 1, 2}) {
    g.mode = mode;
    EXPECT_FLOAT_EQ(gridLeafSdf(g, s.data(), p), expect[mode]) << mode;
  }
  // Upper face exactly: the upper neighbour is the same sample, weight 0.
  g.mode = 0;
  const float face[3] = {1.f, 1.f, 1.f};
  EXPECT_EQ(gridLeafSdf(g, s.data(), face), 0.f);

  // invSpacing 0 on y: every point reads index 0 on y and adds nothing for y.
  // Make y = 1 distinguishable: +10 on the iy = 1 samples.
  std::vector<float> t = s;
  for (int iz = 0; iz < 2; ++iz)
    for (int ix = 0; ix < 2; ++ix) t[1 + ix + 2 * (1 + 2 * iz)] += 10.f;
  g.invSpacing[1] = 0.f;
  for (float y : {-50.f, 0.f, 0.9f, 1.f, 1e30f}) {
    const float q[3] = {0.25f, y, 0.5f};
    EXPECT_FLOAT_EQ(gridLeafSdf(g, t.data(), q), -0.75f) << y;
    const float r[3] = {3.f, y, -4.f};  // 2 beyond x, 4 below z
    EXPECT_FLOAT_EQ(gridLeafSdf(g, t.data(), r), 0.f + std::sqrt(20.f)) << y;
  }
}

TEST(SampledGrid, NonFiniteAndHugeInputsStayInsideTheSamples) {
  // Mode 2 returns only the interpolated value: it must be one of the grid's
  // own corner samples for these inputs and never a NaN from the fences.
  const GridFixture f(2);
  const float lo = float(field(0, 0, 0));
  const float cornerX = float(field(NX - 1, 0, 0));
  const float cornerAll = float(field(NX - 1, NY - 1, NZ - 1));
  struct Case {
    float p[3];
    float expect;
  };
  const std::vector<Case> cases = {
      {{kNaN, kNaN, kNaN}, lo},
      {{-kInf, -kInf, -kInf}, lo},
      {{kInf, kNaN, -kInf}, cornerX},
      {{kInf, kInf, kInf}, cornerAll},
      {{3e38f, 3e38f, 3e38f}, cornerAll},
      {{-3e38f, -3e38f, -3e38f}, lo},
      {{kInf, -1e30f, kNaN}, cornerX},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(gridLeafSdf(f.grid, f.samples.data(), c.p), c.expect);

  // Modes 0 and 1: an infinite coordinate reads as infinitely far outside the
  // box (+inf for a particle field, -inf deep in a wall); a NaN coordinate has
  // no distance and stays NaN. Nothing crashes and no fence is read.
  const float pinf[3] = {kInf, 0.f, 2.f};
  EXPECT_EQ(gridLeafSdf(GridFixture(0).grid, f.samples.data(), pinf), kInf);
  EXPECT_EQ(gridLeafSdf(GridFixture(1).grid, f.samples.data(), pinf), -kInf);
  const float pnan[3] = {kNaN, 1.f, 3.f};
  EXPECT_TRUE(std::isnan(gridLeafSdf(GridFixture(0).grid, f.samples.data(), pnan)));
  const float far[3] = {-3e38f, 1.f, 3.f};
  EXPECT_GT(gridLeafSdf(GridFixture(0).grid, f.samples.data(), far), 1e37f);
}

TEST(SampledGrid, EmptyGridReadsFarOutsideAndViewOverloadAgrees) {
  GridDesc empty;  // nx = ny = nz = 0: nothing to read
  const float p[3] = {0.f, 0.f, 0.f};
  EXPECT_EQ(gridLeafSdf(empty, nullptr, p), 1e9f);

  const GridFixture f(0);
  gralon::dem::GridView view("sdfGrid", f.samples.size());
  for (std::size_t i = 0; i < f.samples.size(); ++i) view(i) = f.samples[i];
  const float q[3] = {-0.3f, 1.1f, 5.5f};
  EXPECT_EQ(sampleGrid(f.grid, view, q), gridLeafSdf(f.grid, f.samples.data(), q));
  EXPECT_EQ(sampleGrid(f.grid, f.samples.data(), q), gridLeafSdf(f.grid, f.samples.data(), q));
}

// Differences for normals. Outside the box they are 2h times the gradient of
// the rule's two terms: the clamped field's slope along the axes still inside
// the box's range, and -+ (p - q)/|p - q| toward the nearest box point q (mode
// 1 / 0). Far out, p +- h rounds to p, so plain differences would be 0.
TEST(SampledGrid, DifferencesBeyondTheBoxPointAlongTheBoxTerm) {
  using gralon::core::geom::gridDifferences;
  const float h = 1e-4f;
  for (int mode : {0, 1}) {
    const GridFixture f(mode);
    const float sign = mode == 0 ? 1.f : -1.f;
    // Beyond a corner on all three axes: the field is flat there, the
    // direction is (p - corner) normalised; p - corner = (1e4, 1e4, 1e4).
    const float hi[3] = {float(f.origin[0] + (NX - 1) * f.spacing[0]), float(f.origin[1] + (NY - 1) * f.spacing[1]),
                         float(f.origin[2] + (NZ - 1) * f.spacing[2])};
    const float far[3] = {hi[0] + 1e4f, hi[1] + 1e4f, hi[2] + 1e4f};
    float g[3];
    gridDifferences(f.grid, f.samples.data(), far, h, g);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], sign * 2 * h / std::sqrt(3.f), 1e-9f) << mode << " " << i;

    // Beyond the upper y face only, at grid coordinates (1.5, -, 2.5): y
    // carries the box term 2h x sign; x and z the clamped field's slope
    // d field / d g x invSpacing at gy = NY - 1, times 2h.
    const float py[3] = {float(f.origin[0] + 1.5 * f.spacing[0]), hi[1] + 1e4f,
                         float(f.origin[2] + 2.5 * f.spacing[2])};
    gridDifferences(f.grid, f.samples.data(), py, h, g);
    const double gy = NY - 1, gx = 1.5, gz = 2.5;
    const double dfx = 2 + 0.25 * gy + 0.1 * gz + 0.3 * gy * gz;    // d field / d gx
    const double dfz = 0.5 - 0.5 * gy + 0.1 * gx + 0.3 * gx * gy;   // d field / d gz
    EXPECT_NEAR(g[0], 2 * h * dfx / f.spacing[0], 2e-3 * h * std::abs(dfx / f.spacing[0]) + 1e-7);
    EXPECT_NEAR(g[1], sign * 2 * h, 1e-9f);
    EXPECT_NEAR(g[2], 2 * h * dfz / f.spacing[2], 2e-3 * h * std::abs(dfz / f.spacing[2]) + 1e-7);

    // Inside the box: the plain central differences of the rule.
    const float in[3] = {float(f.origin[0] + 0.7 * f.spacing[0]), float(f.origin[1] + 1.2 * f.spacing[1]),
                         float(f.origin[2] + 3.3 * f.spacing[2])};
    gridDifferences(f.grid, f.samples.data(), in, h, g);
    for (int i = 0; i < 3; ++i) {
      float up[3] = {in[0], in[1], in[2]}, down[3] = {in[0], in[1], in[2]};
      up[i] += h;
      down[i] -= h;
      EXPECT_EQ(g[i], gridLeafSdf(f.grid, f.samples.data(), up) - gridLeafSdf(f.grid, f.samples.data(), down));
    }
  }
}
