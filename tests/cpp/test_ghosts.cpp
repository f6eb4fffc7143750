// Periodic ghost images: which images a particle gets and in which order, what
// an image row holds, the behaviour at the capacity, and the regrow loop that
// loses no image. Slots of different particles are taken in thread order, so
// many-particle results are compared as sorted sets.
#include "dem/state/Allocate.hpp"
#include "dem/state/Ghosts.hpp"
#include "dem/state/Simulation.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/TestSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace gralon::dem;

namespace {

using A3 = std::array<float, 3>;
using I3 = std::array<int, 3>;

using gralon::test::singleThread;

Domain makeDomain(A3 lo, A3 hi, std::array<bool, 3> periodic) {
  Domain d;
  for (int k = 0; k < 3; ++k) {
    d.lo[k] = lo[k];
    d.hi[k] = hi[k];
    d.L[k] = hi[k] - lo[k];
    d.periodic[k] = periodic[k];
  }
  return d;
}

// Gives owned row i distinct values in every field an image copies, and marks
// every row from `from` on as not written.
void fillSource(Particles& p, int i, A3 x) {
  for (int k = 0; k < 3; ++k) {
    p.pos(i, k) = x[k];
    p.posPred(i, k) = x[k] + 0.125f * (k + 1);
    p.vel(i, k) = 1.f + i + k;
    p.velPred(i, k) = 2.f + i + k;
    p.angVel(i, k) = 3.f + i + k;
    p.angVelPred(i, k) = 4.f + i + k;
  }
  for (int k = 0; k < 4; ++k) {
    p.quat(i, k) = 0.1f * (k + 1) + i;
    p.quatPred(i, k) = 0.2f * (k + 1) + i;
  }
  p.invMass(i) = 0.5f + i;
  p.scale(i) = 1.5f + i;
  p.shapeId(i) = 3 + i;
  p.gid(i) = 100 + i;
  p.materialId(i) = static_cast<std::uint8_t>(1 + i % 7);
  p.realIndices(i) = i;
}

void markUnwritten(Particles& p, int from) {
  for (int s = from; s < p.capacity; ++s) {
    p.realIndices(s) = -1;
    p.rad(s) = -9.f;
    p.targetScale(s) = -9.f;
    for (int k = 0; k < 3; ++k) p.invInertia(s, k) = p.extForce(s, k) = p.extTorque(s, k) = -9.f;
  }
}

int runKernel(Particles& p, int capacity, const Domain& d, float halo, const ExecSpace& exec = ExecSpace()) {
  Kokkos::deep_copy(p.topGhost, p.numParticles);
  return generateGhostsKokkos(exec, p.numParticles, capacity, d, halo, p.pos, p.invMass, p.posPred, p.vel, p.velPred,
                              p.quat, p.quatPred, p.angVel, p.angVelPred, p.scale, p.shapeId, p.realIndices,
                              p.topGhost, p.gid, p.materialId);
}

int top(const Particles& p) {
  int t = 0;
  Kokkos::deep_copy(t, p.topGhost);
  return t;
}

// An image as the consumers see it: its source and its two positions.
struct Image {
  int src;
  A3 pos, posPred;
  auto operator<=>(const Image&) const = default;
};

std::vector<Image> imagesIn(const Particles& p, int from, int to) {
  std::vector<Image> out;
  for (int s = from; s < to; ++s)
    out.push_back({p.realIndices(s), {p.pos(s, 0), p.pos(s, 1), p.pos(s, 2)},
                   {p.posPred(s, 0), p.posPred(s, 1), p.posPred(s, 2)}});
  std::sort(out.begin(), out.end());
  return out;
}

// Independent enumeration over the 26 neighbouring cells: the image shifted by m
// exists when, on every axis with m_k != 0, the axis is periodic and the particle
// lies within the halo of the face it is carried away from (the lower face wins).
std::vector<Image> expectedImages(const Particles& p, const Domain& d, float halo) {
  std::vector<Image> out;
  for (int i = 0; i < p.numParticles; ++i)
    for (int a = -1; a <= 1; ++a)
      for (int b = -1; b <= 1; ++b)
        for (int c = -1; c <= 1; ++c) {
          const I3 m{a, b, c};
          if (m == I3{0, 0, 0}) continue;
          bool exists = true;
          Image img{i, {}, {}};
          for (int k = 0; k < 3; ++k) {
            const float x = p.pos(i, k);
            const bool lower = std::isfinite(x) && x < d.lo[k] + halo;
            const bool upper = std::isfinite(x) && !lower && x > d.hi[k] - halo;
            if (m[k] != 0 && !(d.periodic[k] && (m[k] == 1 ? lower : upper))) exists = false;
            img.pos[k] = x + m[k] * d.L[k];
            img.posPred[k] = p.posPred(i, k) + m[k] * d.L[k];
          }
          if (exists) out.push_back(img);
        }
  std::sort(out.begin(), out.end());
  return out;
}

// `count` owned particles spread uniformly over the box, many of them near faces.
void scatter(Particles& p, int count, const Domain& d, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  p.numParticles = count;
  for (int i = 0; i < count; ++i) fillSource(p, i, {d.lo[0] + u(gen) * d.L[0], d.lo[1] + u(gen) * d.L[1],
                                                    d.lo[2] + u(gen) * d.L[2]});
  markUnwritten(p, count);
}

struct PlacementCase {
  const char* name;
  Domain domain;
  A3 x;
  std::vector<I3> shifts;  // expected images in slot order
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(GhostImages, PlacementAndOrderOfOneParticlesImages) {
  const A3 lo{0, 0, 0}, hi{10, 10, 10};
  const float halo = 1.f;
  const PlacementCase cases[] = {
      {"no periodic axis", makeDomain(lo, hi, {false, false, false}), {0.5f, 0.5f, 0.5f}, {}},
      {"lower x face", makeDomain(lo, hi, {true, false, false}), {0.5f, 5.f, 5.f}, {{1, 0, 0}}},
      {"upper y face", makeDomain(lo, hi, {false, true, false}), {5.f, 9.5f, 5.f}, {{0, -1, 0}}},
      {"near a face of a non-periodic axis", makeDomain(lo, hi, {false, true, true}), {0.5f, 5.f, 5.f}, {}},
      {"exactly at lo + h and hi - h", makeDomain(lo, hi, {true, true, true}), {1.f, 9.f, 1.f}, {}},
      {"edge", makeDomain(lo, hi, {true, true, true}), {0.5f, 9.5f, 5.f}, {{0, -1, 0}, {1, 0, 0}, {1, -1, 0}}},
      {"corner",
       makeDomain(lo, hi, {true, true, true}),
       {0.5f, 9.5f, 0.2f},
       {{0, 0, 1}, {0, -1, 0}, {0, -1, 1}, {1, 0, 0}, {1, 0, 1}, {1, -1, 0}, {1, -1, 1}}},
      {"axis shorter than two halos", makeDomain(lo, {1.5f, 10, 10}, {true, false, false}), {0.75f, 5, 5},
       {{1, 0, 0}}},
      {"below lo on a periodic axis", makeDomain(lo, hi, {false, false, true}), {5.f, 5.f, -0.3f}, {{0, 0, 1}}},
      {"beyond hi on a periodic axis", makeDomain(lo, hi, {false, false, true}), {5.f, 5.f, 10.4f}, {{0, 0, -1}}},
      {"shifted box", makeDomain({-4, 2, 0}, {4, 6, 10}, {true, true, false}), {3.5f, 2.25f, 0.f},
       {{0, 1, 0}, {-1, 0, 0}, {-1, 1, 0}}},
      {"infinite coordinate", makeDomain(lo, hi, {true, true, true}), {kInf, 5.f, -kInf}, {}},
      {"NaN coordinate", makeDomain(lo, hi, {true, true, true}), {kNaN, 5.f, 5.f}, {}},
  };
  Simulation sim(12);
  Particles& p = sim;
  p.numParticles = 1;
  for (const PlacementCase& c : cases) {
    fillSource(p, 0, c.x);
    markUnwritten(p, 1);
    const int n = static_cast<int>(c.shifts.size());
    EXPECT_EQ(runKernel(p, p.capacity, c.domain, halo), 1 + n) << c.name;
    ASSERT_EQ(top(p), 1 + n) << c.name;
    for (int j = 0; j < n; ++j) {
      const int s = 1 + j;
      EXPECT_EQ(p.realIndices(s), 0) << c.name << " image " << j;
      for (int k = 0; k < 3; ++k) {
        const float shift = c.shifts[j][k] * c.domain.L[k];
        EXPECT_EQ(p.pos(s, k), c.x[k] + shift) << c.name << " image " << j << " axis " << k;
        EXPECT_EQ(p.posPred(s, k), p.posPred(0, k) + shift) << c.name << " image " << j << " axis " << k;
      }
    }
    EXPECT_EQ(p.realIndices(1 + n), -1) << c.name;
  }
}

TEST(GhostImages, ImageRowsCopyTheirSourceAndLeaveOtherViews) {
  Simulation sim(16);
  Particles& p = sim;
  p.numParticles = 2;
  fillSource(p, 0, {5.f, 5.f, 5.f});  // far from every face: no image
  fillSource(p, 1, {0.5f, 9.5f, 0.2f});
  markUnwritten(p, 2);
  const Domain d = makeDomain({0, 0, 0}, {10, 10, 10}, {true, true, true});
  ASSERT_EQ(runKernel(p, p.capacity, d, 1.f), 9);
  for (int s = 2; s < 9; ++s) {
    EXPECT_EQ(p.realIndices(s), 1);
    EXPECT_EQ(p.invMass(s), p.invMass(1));
    EXPECT_EQ(p.scale(s), p.scale(1));
    EXPECT_EQ(p.shapeId(s), p.shapeId(1));
    EXPECT_EQ(p.gid(s), p.gid(1));
    EXPECT_EQ(p.materialId(s), p.materialId(1));
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(p.vel(s, k), p.vel(1, k));
      EXPECT_EQ(p.velPred(s, k), p.velPred(1, k));
      EXPECT_EQ(p.angVel(s, k), p.angVel(1, k));
      EXPECT_EQ(p.angVelPred(s, k), p.angVelPred(1, k));
      // Both positions move by the same whole extents.
      EXPECT_EQ(p.pos(s, k) - p.pos(1, k), p.posPred(s, k) - p.posPred(1, k));
      EXPECT_EQ(p.invInertia(s, k), -9.f);
      EXPECT_EQ(p.extForce(s, k), -9.f);
      EXPECT_EQ(p.extTorque(s, k), -9.f);
    }
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(p.quat(s, k), p.quat(1, k));
      EXPECT_EQ(p.quatPred(s, k), p.quatPred(1, k));
    }
    EXPECT_EQ(p.rad(s), -9.f);
    EXPECT_EQ(p.targetScale(s), -9.f);
  }

  // Without gid and material views the rest is still written.
  markUnwritten(p, 2);
  Kokkos::deep_copy(p.topGhost, 2);
  EXPECT_EQ(generateGhostsKokkos(2, p.capacity, d, 1.f, p.pos, p.invMass, p.posPred, p.vel, p.velPred, p.quat,
                                 p.quatPred, p.angVel, p.angVelPred, p.scale, p.shapeId, p.realIndices, p.topGhost,
                                 Vi(), Vu8()),
            9);
  EXPECT_EQ(imagesIn(p, 2, 9), expectedImages(p, d, 1.f));
}

TEST(GhostImages, ManyParticlesGiveTheSameImageSetOnOneThreadAndOnAll) {
  Simulation sim(20000);
  Particles& p = sim;
  const Domain d = makeDomain({-2, 0, 1}, {6, 10, 7}, {true, true, true});
  const float halo = 1.25f;
  scatter(p, 3000, d, 5);
  const std::vector<Image> expected = expectedImages(p, d, halo);
  ASSERT_GT(expected.size(), 2000u);
  const int total = 3000 + static_cast<int>(expected.size());

  EXPECT_EQ(runKernel(p, p.capacity, d, halo), total);
  ASSERT_EQ(top(p), total);
  EXPECT_EQ(imagesIn(p, 3000, total), expected);
  EXPECT_EQ(p.realIndices(total), -1);

  markUnwritten(p, 3000);
  EXPECT_EQ(runKernel(p, p.capacity, d, halo, singleThread()), total);
  ASSERT_EQ(top(p), total);
  EXPECT_EQ(imagesIn(p, 3000, total), expected);
}

TEST(GhostImages, CapacityDropsImagesButCountsEveryRequest) {
  Simulation sim(20000);
  Particles& p = sim;
  const Domain d = makeDomain({0, 0, 0}, {10, 10, 10}, {true, true, true});
  const float halo = 1.5f;
  scatter(p, 3000, d, 11);
  const std::vector<Image> expected = expectedImages(p, d, halo);
  const int requested = 3000 + static_cast<int>(expected.size());

  // Capacity equal to the owned count: every image dropped, every slot given back.
  EXPECT_EQ(runKernel(p, 3000, d, halo), requested);
  EXPECT_EQ(top(p), 3000);
  EXPECT_EQ(p.realIndices(3000), -1);

  // Room for some: exactly the free slots are filled, with genuine images, and
  // nothing is written at or beyond the capacity.
  for (int room : {1, 7, 500}) {
    markUnwritten(p, 3000);
    EXPECT_EQ(runKernel(p, 3000 + room, d, halo), requested) << room;
    ASSERT_EQ(top(p), 3000 + room) << room;
    const std::vector<Image> got = imagesIn(p, 3000, 3000 + room);
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), got.begin(), got.end())) << room;
    EXPECT_EQ(p.realIndices(3000 + room), -1) << room;
  }
}

TEST(GhostImages, RegrowLoopLosesNoImage) {
  const Domain d = makeDomain({0, 0, 0}, {10, 10, 10}, {true, true, true});
  const float halo = 1.5f;
  // Capacity only for the owned particles: the first pass drops every image.
  Simulation sim(3000);
  Particles& p = sim;
  scatter(p, 3000, d, 23);
  p.domain = d;
  const std::vector<Image> expected = expectedImages(p, d, halo);
  const int total = 3000 + static_cast<int>(expected.size());

  EXPECT_EQ(generateGhostsWithRegrow(p, halo), total);
  EXPECT_EQ(p.numTotal, total);
  EXPECT_EQ(top(p), total);
  EXPECT_EQ(p.capacity, total);
  EXPECT_EQ(imagesIn(p, 3000, total), expected);
  // Growth kept the owned rows.
  EXPECT_EQ(p.realIndices(2999), 2999);
  EXPECT_EQ(p.gid(2999), 100 + 2999);

  // With room to spare nothing grows and the images are the same.
  ensureParticleCapacity(p, total + 100);
  EXPECT_EQ(generateGhostsWithRegrow(p, halo), total);
  EXPECT_EQ(p.capacity, total + 100);
  EXPECT_EQ(imagesIn(p, 3000, total), expected);

  // No periodic axis: no images, numTotal is the owned count.
  p.domain = makeDomain({0, 0, 0}, {10, 10, 10}, {false, false, false});
  EXPECT_EQ(generateGhostsWithRegrow(p, halo), 3000);
  EXPECT_EQ(p.numTotal, 3000);
}
