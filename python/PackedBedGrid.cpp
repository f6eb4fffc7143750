#include "python/PackedBedGrid.hpp"

#include "core/geom/Quat.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/shapes/ShapeDistance.hpp"

#include <Kokkos_BitManipulation.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace gralon::dem::python {

namespace {

// Window bounds beyond this many cells cannot be indexed in int.
constexpr double kMaxWindowIndex = 1073741824.0;  // 2^30

KOKKOS_INLINE_FUNCTION bool isNan(float v) { return v != v; }

// Minimum by compare-and-swap on the float's bits. A NaN on either side is
// written; -0 counts below +0 so that the result does not depend on the order
// of the writers.
KOKKOS_INLINE_FUNCTION void atomicMinCell(float* cell, float value) {
  float current = Kokkos::atomic_load(cell);
  for (;;) {
    const bool write = value < current || isNan(value) || isNan(current) ||
                       (value == current && Kokkos::signbit(value) && !Kokkos::signbit(current));
    if (!write) return;
    const float seen = Kokkos::atomic_compare_exchange(cell, current, value);
    if (Kokkos::bit_cast<std::uint32_t>(seen) == Kokkos::bit_cast<std::uint32_t>(current)) return;
    current = seen;
  }
}

template <class Real>
KOKKOS_INLINE_FUNCTION void sortByValue(Real& a, Real& ha, Real& b, Real& hb) {
  if (b < a) {
    const Real v = a, h = ha;
    a = b;
    ha = hb;
    b = v;
    hb = h;
  }
}

// Godunov upwind solution u of sum_i max(u - m_i, 0)^2 / h_i^2 = 1 for the
// neighbour minima m_i and cell sizes h_i of the three axes. The axes enter in
// increasing order of their minima; each stage is solved relative to the
// smallest minimum, which keeps the quadratics free of cancellation when all
// values are near the far value. The last stage multiplies five cell sizes:
// cells far from unit size need Real = double (see kFloatCells).
template <class Real>
KOKKOS_INLINE_FUNCTION float upwindUpdate(float am, float ah, float bm, float bh, float cm, float ch) {
  Real a = am, ha = ah, b = bm, hb = bh, c = cm, hc = ch;
  sortByValue(a, ha, b, hb);
  sortByValue(b, hb, c, hc);
  sortByValue(a, ha, b, hb);
  Real u = a + ha;
  if (b >= u) return static_cast<float>(u);
  const Real ha2 = ha * ha, hb2 = hb * hb, hc2 = hc * hc;
  const Real db = b - a;
  const Real d2 = ha2 + hb2 - db * db;
  u = d2 < Real(0) ? Real(kSdfFar) : a + (ha2 * db + ha * hb * Kokkos::sqrt(d2)) / (ha2 + hb2);
  if (c >= u) return static_cast<float>(u);
  const Real dc = c - a;
  const Real dbc = dc - db;
  const Real d3 = hb2 * hc2 + ha2 * hc2 + ha2 * hb2 - hc2 * db * db - hb2 * dc * dc - ha2 * dbc * dbc;
  if (d3 < Real(0)) return kSdfFar;
  return static_cast<float>(a + (ha2 * hc2 * db + ha2 * hb2 * dc + ha * hb * hc * Kokkos::sqrt(d3)) /
                                    (hb2 * hc2 + ha2 * hc2 + ha2 * hb2));
}

// Cell sizes whose fifth powers stay well inside float's normal range: the
// update runs in float there and in double beyond (a domain of 1e20, or of
// 1e-12, would otherwise give NaN or infinity).
constexpr float kFloatCells[2] = {1e-6f, 1e6f};

KOKKOS_INLINE_FUNCTION float smaller(float x, float y) { return y < x ? y : x; }

std::string message(const char* caller, const char* text) { return std::string(caller) + ": " + text; }

}  // namespace

SdfCells sdfCells(const char* caller, int rx, int ry, int rz, const F3& lo, const F3& hi, const bool periodic[3]) {
  if (rx < 1 || ry < 1 || rz < 1)
    throw std::invalid_argument(message(caller, "resolution must be at least 1 on every axis"));
  // Cells times the float size must stay addressable; every index is 64-bit.
  constexpr std::int64_t kMaxCells = std::numeric_limits<std::int64_t>::max() / 8;
  const std::int64_t plane = static_cast<std::int64_t>(rx) * ry;
  if (plane > kMaxCells / rz) throw std::invalid_argument(message(caller, "resolution has too many cells"));
  SdfCells cells;
  const int r[3] = {rx, ry, rz};
  for (int ax = 0; ax < 3; ++ax) {
    const float d = (hi[ax] - lo[ax]) / static_cast<float>(r[ax]);
    if (!std::isfinite(lo[ax]) || !std::isfinite(hi[ax]) || !(hi[ax] > lo[ax]) || !std::isfinite(d) || !(d > 0.f))
      throw std::invalid_argument(message(caller, "the domain must have a positive, finite extent on every axis"));
    cells.r[ax] = r[ax];
    cells.lo[ax] = lo[ax];
    cells.hi[ax] = hi[ax];
    cells.d[ax] = d;
    cells.periodic[ax] = periodic[ax];
  }
  cells.count = plane * rz;
  return cells;
}

void splatParticlesKokkos(const SdfCells& cells, Vf grid, Vi frozen, int nOwned, PosView pos, QuatView quat,
                          ScalarF scale, ScalarI shapeId, View<const ShapeDesc*> shapes, GridView samples,
                          View<const NodeF*> shapeNodes, float globalScale) {
  const SdfCells g = cells;
  const int numShapes = static_cast<int>(shapes.extent(0));
  Kokkos::parallel_for(
      "gralon::dem::sdf::splat", rangeOf(nOwned), KOKKOS_LAMBDA(int a) {
        const int id = shapeId(a);
        if (id < 0 || id >= numShapes) return;
        const ShapeDesc shape = shapes(id);
        const float B = shapeBoundingRadius(shape);
        if (!(B >= 0.f)) return;
        const float s = scale(a) * globalScale;
        // A grain of no size has no surface (and its frame divides by 0).
        if (!(s > 0.f)) return;
        const float W = 1.2f * B * s;
        float p[3] = {pos(a, 0), pos(a, 1), pos(a, 2)};
        int first[3], last[3];
        for (int ax = 0; ax < 3; ++ax) {
          // Bounds from the float quotients, clamped in double so that every
          // resolution converts back to int exactly.
          double f = Kokkos::floor((p[ax] - W - g.lo[ax]) / g.d[ax]);
          double l = Kokkos::ceil((p[ax] + W - g.lo[ax]) / g.d[ax]);
          if (!(f <= l)) return;  // empty, or NaN
          const double r = g.r[ax];
          if (!g.periodic[ax]) {
            f = Kokkos::max(f, 0.0);
            l = Kokkos::min(l, r - 1.0);
            if (f > l) return;
          } else if (l - f >= r || f < -kMaxWindowIndex || l > kMaxWindowIndex) {
            // A window wider than the period, or a particle many periods
            // away: take the image nearest the box, and at most one period of
            // cells, those whose centres lie nearest the particle. Every cell
            // then sees its nearest image of the particle once, which for a
            // sphere is the smallest value any image gives, so the result
            // stays as without the cap.
            const double period = r * g.d[ax];
            const double offset = static_cast<double>(p[ax]) - g.lo[ax];
            p[ax] = static_cast<float>(g.lo[ax] + (offset - period * Kokkos::floor(offset / period)));
            f = Kokkos::floor((p[ax] - W - g.lo[ax]) / g.d[ax]);
            l = Kokkos::ceil((p[ax] + W - g.lo[ax]) / g.d[ax]);
            if (!(l - f < r)) {
              const double centre = (static_cast<double>(p[ax]) - g.lo[ax]) / g.d[ax] - 0.5;
              f = Kokkos::ceil(centre - 0.5 * r);
              l = f + r - 1.0;
            }
          }
          first[ax] = static_cast<int>(f);
          last[ax] = static_cast<int>(l);
        }
        const float q[4] = {quat(a, 0), quat(a, 1), quat(a, 2), quat(a, 3)};
        const float* gridSamples = samples.data();
        const NodeF* nodes = shapeNodes.data();
        float* values = grid.data();
        int* marks = frozen.data();
        const std::int64_t rx = g.r[0], ry = g.r[1], rz = g.r[2];
        for (int k = first[2]; k <= last[2]; ++k) {
          const std::int64_t kk = ((k % rz) + rz) % rz;
          const float vz = g.lo[2] + (static_cast<float>(k) + 0.5f) * g.d[2] - p[2];
          for (int j = first[1]; j <= last[1]; ++j) {
            const std::int64_t jj = ((j % ry) + ry) % ry;
            const float vy = g.lo[1] + (static_cast<float>(j) + 0.5f) * g.d[1] - p[1];
            const std::int64_t row = rx * (jj + ry * kk);
            for (int i = first[0]; i <= last[0]; ++i) {
              const std::int64_t ii = ((i % rx) + rx) % rx;
              const float v[3] = {g.lo[0] + (static_cast<float>(i) + 0.5f) * g.d[0] - p[0], vy, vz};
              const F3 body = core::geom::quatRotateConj(q, v);
              const float local[3] = {body[0] / s, body[1] / s, body[2] / s};
              const float value = s * shapeSdf(shape, gridSamples, nodes, local);
              const std::int64_t cell = row + ii;
              atomicMinCell(values + cell, value);
              if (value < W) Kokkos::atomic_store(marks + cell, 1);
            }
          }
        }
      });
}

namespace {

template <class Real>
bool sweepEikonal(const SdfCells& cells, Vf in, Vf out, Vi frozen) {
  const SdfCells g = cells;
  const std::int64_t rx = g.r[0], ry = g.r[1], rz = g.r[2];
  const std::int64_t plane = rx * ry;
  const float hx = g.d[0], hy = g.d[1], hz = g.d[2];
  const bool px = g.periodic[0], py = g.periodic[1], pz = g.periodic[2];
  int changed = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::sdf::eikonal", rangeOf(ry * rz),
      KOKKOS_LAMBDA(std::int64_t row, int& any) {
        const std::int64_t j = row % ry, k = row / ry;
        const std::int64_t base = row * rx;
        const float* cur = in.data() + base;
        // Neighbour rows on y and z; null beyond a non-periodic face.
        const float* yLo = j > 0 ? cur - rx : (py ? cur + (ry - 1) * rx : nullptr);
        const float* yHi = j < ry - 1 ? cur + rx : (py ? cur - (ry - 1) * rx : nullptr);
        const float* zLo = k > 0 ? cur - plane : (pz ? cur + (rz - 1) * plane : nullptr);
        const float* zHi = k < rz - 1 ? cur + plane : (pz ? cur - (rz - 1) * plane : nullptr);
        const int* marks = frozen.data() + base;
        float* dst = out.data() + base;
        bool rowChanged = false;
        for (std::int64_t i = 0; i < rx; ++i) {
          float u = cur[i];
          if (marks[i] == 0) {
            const float xl = i > 0 ? cur[i - 1] : (px ? cur[rx - 1] : kSdfFar);
            const float xu = i < rx - 1 ? cur[i + 1] : (px ? cur[0] : kSdfFar);
            const float ym = smaller(yLo ? yLo[i] : kSdfFar, yHi ? yHi[i] : kSdfFar);
            const float zm = smaller(zLo ? zLo[i] : kSdfFar, zHi ? zHi[i] : kSdfFar);
            u = upwindUpdate<Real>(smaller(xl, xu), hx, ym, hy, zm, hz);
            rowChanged = rowChanged || Kokkos::bit_cast<std::uint32_t>(u) != Kokkos::bit_cast<std::uint32_t>(cur[i]);
          }
          dst[i] = u;
        }
        if (rowChanged) any = 1;
      },
      Kokkos::LOr<int>(changed));
  return changed != 0;
}

}  // namespace

bool sweepEikonalKokkos(const SdfCells& cells, Vf in, Vf out, Vi frozen) {
  bool inFloat = true;
  for (float d : cells.d) inFloat = inFloat && d >= kFloatCells[0] && d <= kFloatCells[1];
  return inFloat ? sweepEikonal<float>(cells, in, out, frozen) : sweepEikonal<double>(cells, in, out, frozen);
}

std::vector<float> generateSdfKokkos(const SdfCells& cells, int nOwned, PosView pos, QuatView quat, ScalarF scale,
                                     ScalarI shapeId, View<const ShapeDesc*> shapes, GridView samples,
                                     View<const NodeF*> shapeNodes, float globalScale,
                                     const std::function<void()>& betweenSweeps) {
  Vf grid(Kokkos::view_alloc(Kokkos::WithoutInitializing, "sdf_grid"), cells.count);
  deepCopyOn(grid, kSdfFar);
  Vi frozen("sdf_state", cells.count);
  splatParticlesKokkos(cells, grid, frozen, nOwned, pos, quat, scale, shapeId, shapes, samples, shapeNodes,
                       globalScale);
  Kokkos::fence();

  Vf other(Kokkos::view_alloc(Kokkos::WithoutInitializing, "sdf_grid2"), cells.count);
  const std::int64_t sweeps = 4 * static_cast<std::int64_t>(std::max({cells.r[0], cells.r[1], cells.r[2]}));
  Vf in = grid, out = other;
  for (std::int64_t m = 0; m < sweeps; ++m) {
    if (betweenSweeps) betweenSweeps();
    const bool changed = sweepEikonalKokkos(cells, in, out, frozen);
    // A sweep that changes nothing has reached the fixed point: every later
    // sweep would reproduce the same grid.
    if (!changed) break;
    std::swap(in, out);
  }
  // After the loop `in` holds the output of the last sweep that ran (equal to
  // its input when the loop stopped early).
  std::vector<float> result(static_cast<std::size_t>(cells.count));
  Kokkos::View<float*, Kokkos::HostSpace, Kokkos::MemoryTraits<Kokkos::Unmanaged>> target(result.data(),
                                                                                           result.size());
  deepCopyOn(target, in);
  return result;
}

SdfCells domainCells(const Simulation& sim, int rx, int ry, int rz, const char* caller) {
  const Domain& dom = sim.particles.domain;
  const F3 lo{dom.lo[0], dom.lo[1], dom.lo[2]}, hi{dom.hi[0], dom.hi[1], dom.hi[2]};
  const SdfCells cells = sdfCells(caller, rx, ry, rz, lo, hi, dom.periodic);
  // The splat would pass over a particle whose shape is gone; the engines
  // refuse such a state, and so does the grid.
  checkShapeIds(sim, caller);
  return cells;
}

std::vector<float> packedBedSdf(const Simulation& sim, const SdfCells& cells,
                                const std::function<void()>& betweenSweeps) {
  const Particles& p = sim.particles;
  return generateSdfKokkos(cells, p.numParticles, p.pos, p.quat, p.scale, p.shapeId, p.shapes, p.sdfGrid,
                           p.shapeNodes, p.globalScale, betweenSweeps);
}

std::array<std::array<float, 3>, 2> sdfSampleCorners(const SdfCells& cells) {
  std::array<std::array<float, 3>, 2> corners{};
  for (int ax = 0; ax < 3; ++ax) {
    corners[0][ax] = cells.lo[ax] + 0.5f * cells.d[ax];
    corners[1][ax] = cells.hi[ax] - 0.5f * cells.d[ax];
  }
  return corners;
}

}  // namespace gralon::dem::python
