// Signed-distance probes per second on all threads over 10^6 random points:
// a sphere shape, a box shape, a 10-node composed tree and a 64^3 grid shape,
// then the outward directions of the tree and the grid. Best of three runs,
// with the ratio to the plain-sphere probe.
#include "core/geom/ShapeTree.hpp"
#include "dem/shapes/ShapeDistance.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;

namespace {

// Times distance and normal kernels by folding each result into one float sum over a shared set of
// random points. Serial loops fill the points, the node table and the grid samples, then probe
// lambdas take raw pointers to the last two plus a shape descriptor. Rows are measured in order
// while their array is built, and printing starts only afterwards.
constexpr int kPoints = 1000000;

// The copy has no bounds check, so the list must fit in params; fields not set here keep the
// defaults of NodeF.
NodeF leafNode(int type, std::initializer_list<float> params, float tx, float ty, float tz) {
  NodeF n;
  n.type = type;
  int i = 0;
  for (float v : params) n.params[i++] = v;
  n.translation[0] = tx;
  n.translation[1] = ty;
  n.translation[2] = tz;
  return n;
}

// a and b index the same node table, so moving an entry means renumbering its parents.
NodeF opNode(int type, int a, int b) {
  NodeF n;
  n.type = type;
  n.a = a;
  n.b = b;
  return n;
}

// (box - capsule) u ((sphere n torus) u (cone - sphere)), with the capsule
// shared by two operators so that all 10 nodes are in use.
std::vector<NodeF> composedTable() {
  std::vector<NodeF> t(10);
  t[0] = opNode(32, 1, 2);
  t[1] = opNode(34, 3, 4);
  t[2] = opNode(32, 5, 6);
  t[3] = leafNode(3, {0.6f, 0.4f, 0.5f}, -0.3f, 0.f, 0.f);
  t[4] = leafNode(5, {0.2f, 0.5f}, -0.3f, 0.f, 0.f);
  t[5] = opNode(33, 7, 8);
  t[6] = opNode(34, 9, 4);
  t[7] = leafNode(1, {0.5f}, 0.5f, 0.2f, 0.f);
  t[8] = leafNode(6, {0.4f, 0.15f}, 0.5f, 0.2f, 0.f);
  t[9] = leafNode(7, {0.4f, 0.1f, 0.4f}, 0.2f, -0.6f, 0.3f);
  // Half-angle form with the scalar last: sin(22.5 deg) = 0.3827 in x, cos(22.5 deg) = 0.9239 in
  // slot 3.
  t[9].quat[0] = 0.3826834f;  // 45 degrees about x
  t[9].quat[3] = 0.9238795f;
  return t;
}

// The probe is called from several threads at once, so it must not write shared state.
template <class Probe>
double bestOf3(const V3& pts, const Probe& probe) {
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    float sum = 0.f;
    Kokkos::fence();
    const auto t0 = std::chrono::steady_clock::now();
    Kokkos::parallel_reduce(
        "gralon::dem::benchSdfProbe", rangeOf(pts.extent(0)),
        KOKKOS_LAMBDA(const std::int64_t i, float& acc) {
          const float p[3] = {pts(i, 0), pts(i, 1), pts(i, 2)};
          acc += probe(p);
        },
        sum);
    Kokkos::fence();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, dt);
    // One NaN or infinite probe value makes the whole sum non-finite, so this test needs no check
    // inside the timed kernel.
    if (!std::isfinite(sum)) std::printf("  (non-finite sum %g)\n", double(sum));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the views so that it is destroyed after them, while Kokkos can still free
  // their memory.
  Kokkos::ScopeGuard kokkos(argc, argv);

  V3 pts("pts", kPoints);
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  for (int i = 0; i < kPoints; ++i)
    for (int d = 0; d < 3; ++d) pts(i, d) = u(rng);

  ShapeDesc sphere;
  sphere.type = ShapeSphere;
  sphere.dims[0] = 1.f;
  ShapeDesc box;
  box.type = ShapeBox;
  box.dims[0] = 1.f;
  box.dims[1] = 0.6f;
  box.dims[2] = 0.8f;

  View<NodeF*> nodes("shapeNodes", 10);
  {
    const auto table = composedTable();
    for (int i = 0; i < 10; ++i) nodes(i) = table[i];
  }
  ShapeDesc composed;
  composed.type = ShapeComposed;
  composed.nodes = 0;
  composed.nodeCount = 10;
  composed.root = 0;

  constexpr int n = 64;
  GridView samples("sdfGrid", std::int64_t(n) * n * n);
  ShapeDesc grid;
  grid.type = ShapeGrid;
  grid.grid.nx = grid.grid.ny = grid.grid.nz = n;
  // 64 samples span 63 cells, so h is about 0.0381 and the last sample sits at +1.2. Points reach
  // 1.5, so about half of them (1 - 0.8^3 = 0.49) fall outside the grid.
  const float h = 2.4f / (n - 1);
  for (int d = 0; d < 3; ++d) grid.grid.origin[d] = -1.2f, grid.grid.invSpacing[d] = 1.f / h;
  grid.grid.mode = 0;
  for (int iz = 0; iz < n; ++iz)
    for (int iy = 0; iy < n; ++iy)
      for (int ix = 0; ix < n; ++ix) {
        const float x = -1.2f + h * ix, y = -1.2f + h * iy, z = -1.2f + h * iz;
        // x runs fastest: sample (1, 2, 3) lands at 1 + 64 * (2 + 64 * 3) = 12417.
        samples(ix + n * (iy + std::int64_t(n) * iz)) = std::sqrt(x * x + y * y + z * z) - 1.f;
      }

  const float* s = samples.data();
  const NodeF* t = nodes.data();
  struct Row {
    const char* name;
    double seconds;
  };
  auto sdfOf = [&](const ShapeDesc& shape) {
    return bestOf3(pts, [=](const float p[3]) { return shapeSdf(shape, s, t, p); });
  };
  auto normalOf = [&](const ShapeDesc& shape) {
    return bestOf3(pts, [=](const float p[3]) {
      const F3 g = shapeNormal(shape, s, t, p);
      // Adding the components gives the reduction a scalar that depends on all three.
      return g[0] + g[1] + g[2];
    });
  };
  const Row rows[] = {
      {"sphere sdf", sdfOf(sphere)},
      {"box sdf", sdfOf(box)},
      {"composed 10-node sdf", sdfOf(composed)},
      {"grid 64^3 sdf", sdfOf(grid)},
      {"composed 10-node normal", normalOf(composed)},
      {"grid 64^3 normal", normalOf(grid)},
  };

  std::printf("%d points, %d threads\n", kPoints, ExecSpace().concurrency());
  std::printf("%-26s %14s %12s\n", "probe", "probes/s", "x sphere");
  // Needs the sphere to stay in row 0; a row taking four times as long prints 0.250.
  const double base = kPoints / rows[0].seconds;
  for (const Row& r : rows) {
    const double rate = kPoints / r.seconds;
    std::printf("%-26s %14.4g %12.3f\n", r.name, rate, rate / base);
  }
  return 0;
}
