// The whole hub split of one substep on a real bed, for both phase graphs.
//
// The bed: unit spheres on a jittered face-centred cubic lattice (nearest
// neighbours 2.02 apart, so about half of them touch) with 1 % large spheres of
// five sizes placed at random without overlap. Lattice spheres within 0.75 of
// a large sphere's surface are pulled onto it, so each large sphere carries a
// dense coat of touching small ones: hub degrees of about 40 to 300 in the
// velocity graph, most of them near the low end (the large spheres already
// fill about two fifths of the volume). The box has six planes, or only floor and
// ceiling with periodic sides (--periodic), where the position phase also
// groups every body with its images. Contacts come from the broad phase, the
// narrow phase and the manifold reduction run as a substep runs them.
//
// Per phase, best of several repetitions, each stage of the copy stage in the
// order of a substep, after a cold colouring of the same graph: edge ends,
// vertex degrees, hub assignment, the recolouring through the copy slots, copy
// groups, hub statistics, solve views, seeding, and one fold (after a stand-in
// sweep has moved the copies apart). A child process of the same program runs
// everything on one thread; the table sets both runs side by side with the
// speed-up, and each stage's share of the cold colouring, whose time stands
// for the substep's colouring budget. The target: the split (edge ends to
// seeding) and one fold together cost less than the cold colouring. The
// recolouring, which completes in far fewer rounds, is printed as a second
// yardstick.
//
//   bench_hub_split [N ...] [--box] [--periodic] [--runs R] [Kokkos options]
// Default: 10^5 spheres, the closed box and the periodic one, 5 repetitions
// (2 above 2 x 10^5). --kokkos-num-threads=T sets the thread count of the
// "all" run; the child always has one.
#include "dem/collision/BroadPhase.hpp"
#include "dem/collision/Manifolds.hpp"
#include "dem/collision/NarrowPhaseDriver.hpp"
#include "dem/coloring/ContactColoring.hpp"
#include "dem/coloring/ManifoldColoring.hpp"
#include "dem/coloring/PositionUnits.hpp"
#include "dem/copies/CopyFolding.hpp"
#include "dem/copies/CopyGroups.hpp"
#include "dem/copies/CopySeeding.hpp"
#include "dem/copies/EdgeEnds.hpp"
#include "dem/copies/HubCopies.hpp"
#include "dem/copies/HubStats.hpp"
#include "dem/copies/SolveViews.hpp"
#include "dem/shapes/Walls.hpp"
#include "dem/state/Allocate.hpp"
#include "dem/state/Ghosts.hpp"
#include "dem/state/Growth.hpp"
#include "dem/state/ParticleSetup.hpp"
#include "dem/state/Simulation.hpp"
#include "dem/step/GhostCapacity.hpp"

#include <Kokkos_Core.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace gralon::dem;

namespace {

// ---------------------------------------------------------------------------
// The bed
// ---------------------------------------------------------------------------

constexpr double kSpacing = 2.02;  // lattice nearest-neighbour distance (unit radius)
constexpr double kJitter = 0.06;   // per axis, uniform
constexpr double kCoatBand = 0.75;  // surface gaps in (-band, band) are pulled onto the hub
constexpr double kCoatSink = 0.02;  // how far a pulled sphere sinks into the hub
// The band was measured to leave about 2.7 (R + 0.7)^2 coat spheres on a hub
// of radius R; the hub sizes follow from that.
double hubRadius(int degree) { return std::sqrt(degree / 2.7) - 0.7; }

// Target hub degree and share of the large spheres per size.
struct SizeClass {
  int degree;
  double share;
};
constexpr SizeClass kSizes[] = {{40, 0.60}, {70, 0.22}, {120, 0.10}, {200, 0.05}, {300, 0.03}};

struct Bed {
  std::vector<float> xyz;
  std::vector<float> radius;
  int large = 0;
  int unplaced = 0;
  std::array<double, 3> extent{};
  bool periodicSides = false;
};

struct Region {
  std::array<double, 3> extent;
  std::array<bool, 3> periodic;

  double delta(double a, double b, int axis) const {
    const double d = a - b;
    return periodic[axis] ? d - extent[axis] * std::round(d / extent[axis]) : d;
  }
  double distance(const double* a, const double* b) const {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += delta(a[k], b[k], k) * delta(a[k], b[k], k);
    return std::sqrt(s);
  }
};

// Uniform grid over the large spheres; cells at least as wide as any distance
// queried, so the 27 cells around a point hold every sphere it can reach.
struct HubGrid {
  Region region;
  std::array<int, 3> cells{};
  std::vector<std::vector<int>> members;

  HubGrid(const Region& r, double reach) : region(r) {
    for (int k = 0; k < 3; ++k) cells[k] = std::max(1, static_cast<int>(r.extent[k] / reach));
    members.resize(static_cast<std::size_t>(cells[0]) * cells[1] * cells[2]);
  }
  int cellOf(double x, int k) const {
    return std::clamp(static_cast<int>(x / region.extent[k] * cells[k]), 0, cells[k] - 1);
  }
  void insert(const double* c, int hub) {
    members[(static_cast<std::size_t>(cellOf(c[2], 2)) * cells[1] + cellOf(c[1], 1)) * cells[0] + cellOf(c[0], 0)]
        .push_back(hub);
  }
  template <class F>
  void near(const double* p, F&& f) const {
    int axis[3][3], used[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int c = cellOf(p[k], k);
      for (int d = -1; d <= 1; ++d) {
        int q = c + d;
        if (region.periodic[k])
          q = (q % cells[k] + cells[k]) % cells[k];
        else if (q < 0 || q >= cells[k])
          continue;
        if (std::find(axis[k], axis[k] + used[k], q) == axis[k] + used[k]) axis[k][used[k]++] = q;
      }
    }
    for (int z = 0; z < used[2]; ++z)
      for (int y = 0; y < used[1]; ++y)
        for (int x = 0; x < used[0]; ++x)
          for (int h : members[(static_cast<std::size_t>(axis[2][z]) * cells[1] + axis[1][y]) * cells[0] + axis[0][x]])
            f(h);
  }
};

struct Attempt {
  std::vector<double> hubs;  // x, y, z per hub
  std::vector<double> hubRadii;
  std::vector<double> small;  // x, y, z per small sphere
  int unplaced = 0;
};

// One bed in the given region: hubs by random sequential placement, largest
// first, then the lattice around them.
Attempt fillRegion(const Region& region, const std::vector<double>& radii, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), jitter(-kJitter, kJitter);
  const double reach = 2.0 * radii.front() + 2.0;
  HubGrid grid(region, reach);
  Attempt a;
  for (const double R : radii) {
    bool placed = false;
    for (int attempt = 0; attempt < 4000 && !placed; ++attempt) {
      double c[3];
      for (int k = 0; k < 3; ++k)
        c[k] = region.periodic[k] ? unit(rng) * region.extent[k] : R + unit(rng) * (region.extent[k] - 2 * R);
      bool free = true;
      grid.near(c, [&](int h) { free = free && region.distance(c, &a.hubs[3 * h]) >= R + a.hubRadii[h]; });
      if (!free) continue;
      grid.insert(c, static_cast<int>(a.hubRadii.size()));
      a.hubs.insert(a.hubs.end(), c, c + 3);
      a.hubRadii.push_back(R);
      placed = true;
    }
    a.unplaced += placed ? 0 : 1;
  }

  // FCC lattice: from the wall at distance 1 on a closed axis, seamless across
  // a periodic one (the caller makes that extent a whole number of cells).
  const double cell = kSpacing * std::numbers::sqrt2;
  const double basis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  std::array<int, 3> count;
  for (int k = 0; k < 3; ++k)
    count[k] = region.periodic[k] ? static_cast<int>(std::lround(region.extent[k] / cell))
                                  : static_cast<int>((region.extent[k] - 2.0) / cell) + 1;
  for (int i = 0; i < count[0]; ++i)
    for (int j = 0; j < count[1]; ++j)
      for (int l = 0; l < count[2]; ++l)
        for (const auto& b : basis) {
          const int idx[3] = {i, j, l};
          double p[3];
          bool inside = true;
          for (int k = 0; k < 3; ++k) {
            const double base = (idx[k] + b[k]) * cell;
            if (region.periodic[k]) {
              p[k] = base + jitter(rng);
              p[k] -= region.extent[k] * std::floor(p[k] / region.extent[k]);
            } else {
              p[k] = 1.0 + base + jitter(rng);
              inside = inside && base <= region.extent[k] - 2.0;
            }
          }
          if (!inside) continue;
          // Nearest hub surface within the band pulls the sphere onto it; a
          // sphere deeper inside any hub is dropped.
          int best = -1;
          double bestGap = kCoatBand;
          bool buried = false;
          grid.near(p, [&](int h) {
            const double gap = region.distance(p, &a.hubs[3 * h]) - a.hubRadii[h] - 1.0;
            buried = buried || gap <= -kCoatBand;
            if (gap < bestGap) {
              bestGap = gap;
              best = h;
            }
          });
          if (buried) continue;
          if (best >= 0) {
            const double* c = &a.hubs[3 * best];
            const double d = region.distance(p, c), to = a.hubRadii[best] + 1.0 - kCoatSink;
            for (int k = 0; k < 3; ++k) {
              p[k] = c[k] + region.delta(p[k], c[k], k) * to / d;
              if (region.periodic[k]) p[k] -= region.extent[k] * std::floor(p[k] / region.extent[k]);
              inside = inside && (region.periodic[k] || (p[k] > 1.0 - kJitter && p[k] < region.extent[k] - 1.0 + kJitter));
            }
            // Pulled into a second hub that lies too close: no room there.
            grid.near(p, [&](int h) {
              inside = inside && region.distance(p, &a.hubs[3 * h]) - a.hubRadii[h] - 1.0 > -kCoatBand;
            });
            if (!inside) continue;
          }
          a.small.insert(a.small.end(), p, p + 3);
        }
  return a;
}

// n spheres, 1 % of them large (less any hub that found no room, counted in
// `unplaced`); the region is sized, and resized if needed, so that the lattice
// left around the hubs holds a few per cent more than the other 99 %.
Bed makeBed(int n, bool periodicSides, unsigned seed) {
  const int large = std::max(1, n / 100);
  std::vector<double> radii;
  for (const SizeClass& s : kSizes) {
    const int k = static_cast<int>(std::lround(s.share * large));
    for (int i = 0; i < k && static_cast<int>(radii.size()) < large; ++i)
      radii.push_back(hubRadius(s.degree));
  }
  while (static_cast<int>(radii.size()) < large) radii.push_back(hubRadius(kSizes[0].degree));
  std::sort(radii.rbegin(), radii.rend());

  const double cell = kSpacing * std::numbers::sqrt2;
  const double latticeDensity = 4.0 / (cell * cell * cell);
  double hubVolume = 0;
  for (double R : radii) hubVolume += 4.0 / 3.0 * std::numbers::pi * std::pow(R + 1.0 - kCoatBand, 3);
  // A few per cent more lattice than needed, then random vacancies down to
  // the exact count: the lattice fills the region in whole layers.
  const int wanted = n - large;
  double volume = hubVolume + 1.03 * wanted / latticeDensity;
  Attempt a;
  Region region{};
  for (int pass = 0; pass < 4; ++pass) {
    const double side = std::cbrt(volume);
    if (periodicSides) {
      const double sides = std::max(1.0, std::round(side / cell)) * cell;
      region = {{sides, sides, volume / (sides * sides)}, {true, true, false}};
    } else {
      region = {{side, side, side}, {false, false, false}};
    }
    a = fillRegion(region, radii, seed);
    const int got = static_cast<int>(a.small.size() / 3);
    if (got >= wanted && got <= wanted + wanted / 16) break;
    volume = hubVolume + (volume - hubVolume) * 1.03 * wanted / std::max(got, 1);
  }
  std::vector<int> keep(a.small.size() / 3);
  for (std::size_t s = 0; s < keep.size(); ++s) keep[s] = static_cast<int>(s);
  if (static_cast<int>(keep.size()) > wanted) {
    std::mt19937_64 rng(seed + 1);
    std::shuffle(keep.begin(), keep.end(), rng);
    keep.resize(wanted);
    std::sort(keep.begin(), keep.end());
  }

  // Spatial order, as a simulation that inserted its grains layer by layer has.
  struct Item {
    std::array<int, 3> key;
    double x[3];
    double r;
  };
  std::vector<Item> items;
  auto add = [&](const double* p, double r) {
    Item it{{static_cast<int>(p[2] / 4.0), static_cast<int>(p[1] / 4.0), static_cast<int>(p[0] / 4.0)},
            {p[0], p[1], p[2]},
            r};
    items.push_back(it);
  };
  for (std::size_t h = 0; h < a.hubRadii.size(); ++h) add(&a.hubs[3 * h], a.hubRadii[h]);
  for (int s : keep) add(&a.small[3 * s], 1.0);
  std::stable_sort(items.begin(), items.end(), [](const Item& u, const Item& v) { return u.key < v.key; });

  Bed bed;
  bed.large = static_cast<int>(a.hubRadii.size());
  bed.unplaced = a.unplaced;
  bed.extent = region.extent;
  bed.periodicSides = periodicSides;
  for (const Item& it : items) {
    for (int k = 0; k < 3; ++k) {
      // Rounding must not carry a coordinate onto the far face of a periodic axis.
      float c = static_cast<float>(it.x[k]);
      if (region.periodic[k] && c >= static_cast<float>(region.extent[k])) c = 0.f;
      bed.xyz.push_back(c);
    }
    bed.radius.push_back(static_cast<float>(it.r));
  }
  return bed;
}

// ---------------------------------------------------------------------------
// The state after one narrow phase
// ---------------------------------------------------------------------------

struct Scene {
  int nContacts = 0;
  int nManifolds = 0;
  int nUnits = 0;
  PosUnits units;
};

Scene setUpState(Simulation& sim, const Bed& bed) {
  Particles& p = sim.particles;
  const int n = static_cast<int>(bed.radius.size());
  ensureParticleCapacity(p, n + 64);
  setPositions(sim, bed.xyz);
  for (int i = 0; i < n; ++i) {
    const float r = bed.radius[i];
    p.scale(i) = p.targetScale(i) = r;
    p.invMass(i) = 1.f / (r * r * r);
    for (int d = 0; d < 3; ++d) p.invInertia(i, d) = 2.5f / (r * r * r * r * r);
  }
  for (int k = 0; k < 3; ++k) {
    p.domain.lo[k] = 0.f;
    p.domain.hi[k] = p.domain.L[k] = static_cast<float>(bed.extent[k]);
    p.domain.periodic[k] = bed.periodicSides && k < 2;
  }
  for (int k = 0; k < 3; ++k) {
    if (p.domain.periodic[k]) continue;
    std::array<float, 3> lo{0.f, 0.f, 0.f}, hi{0.f, 0.f, 0.f}, up{0.f, 0.f, 0.f}, down{0.f, 0.f, 0.f};
    hi[k] = p.domain.hi[k];
    up[k] = 1.f;
    down[k] = -1.f;
    addPlane(sim, lo, up);
    addPlane(sim, hi, down);
  }

  // As a substep prepares its contacts: identity map, images, radii, broad
  // phase with a skin of a tenth of the largest radius, narrow phase.
  const float maxR = maxOwnedRadius(p);
  const float skin = 0.1f * maxR;
  Kokkos::deep_copy(p.posPred, p.pos);
  Kokkos::deep_copy(p.quatPred, p.quat);
  const Vi realIndices = p.realIndices;
  Kokkos::parallel_for(
      "gralon::dem::bench::self", rangeOf(n), KOKKOS_LAMBDA(int i) { realIndices(i) = i; });
  p.numTotal = n;
  if (bed.periodicSides) {
    ensureParticleCapacity(p, estimateGhostCapacity(n, maxR, skin, p.domain));
    generateGhostsWithRegrow(p, skin + (maxR + maxR));
    p.imageShift = V3("gralon::dem::imageShift", p.capacity);
    const V3 shift = p.imageShift, pos = p.posPred;
    const Vi map = p.realIndices;
    Kokkos::parallel_for(
        "gralon::dem::bench::image_shift", rangeOf(p.numTotal), KOKKOS_LAMBDA(int s) {
          for (int d = 0; d < 3; ++d) shift(s, d) = pos(s, d) - pos(map(s), d);
        });
  }
  fillWorldRadiiKokkos(p.scale, p.rad, p.globalScale, p.baseRadius, p.numTotal);
  const int nPairs = findCollisions(p, skin);
  int count = runNarrowPhase(ExecSpace(), p, nPairs, skin);
  if (count > p.contactCapacity) {
    ensureContactCapacity(p, 0, static_cast<std::int64_t>(count) + count / 2 + 64);
    count = runNarrowPhase(ExecSpace(), p, nPairs, skin);
  }
  // Threads claim contact rows in any order; sorted, the child process on one
  // thread and this one colour exactly the same graphs.
  std::vector<ContactC> rows(p.contacts.data(), p.contacts.data() + count);
  std::sort(rows.begin(), rows.end(), [](const ContactC& u, const ContactC& v) {
    return std::make_tuple(contactPairKey(u), u.bodyB, u.bodyA) < std::make_tuple(contactPairKey(v), v.bodyB, v.bodyA);
  });
  std::copy(rows.begin(), rows.end(), p.contacts.data());

  Scene scene;
  scene.nContacts = count;
  reduceContactsToManifoldsKokkos(p.contacts, count, p.manifolds, p.manifoldCount, p.contactSlot);
  scene.nManifolds = p.manifoldCount();
  scene.nUnits = buildPositionUnitsKokkos(p.contacts, count, p.unitStart, p.unitContacts, scene.nManifolds);
  if (scene.nUnits != count) scene.units = PosUnits{p.unitStart, p.unitContacts};
  return scene;
}

// ---------------------------------------------------------------------------
// Timing
// ---------------------------------------------------------------------------

enum Stage { kCold, kEnds, kDegree, kAssign, kRecolour, kGroups, kStats, kSolveViews, kSeed, kFold, kStages };
constexpr const char* kStageNames[kStages] = {"cold colouring", "edge ends",   "vertex degrees",
                                              "hub assignment", "recolouring", "copy groups",
                                              "hub statistics", "solve views", "seeding",
                                              "fold"};
// Stages of the split proper; the fold is added once.
constexpr Stage kSplit[] = {kEnds, kDegree, kAssign, kGroups, kSolveViews, kSeed};

using Times = std::array<double, kStages>;

struct PhaseInfo {
  int edges = 0, vertices = 0, coldColours = 0, coldLeftover = 0, coldRounds = 0, recolourRounds = 0, hubs = 0, extraSlots = 0, maxDegree = 0,
      recolours = 0, recolourLeftover = 0, groups = 0, entries = 0, lightHubs = 0, splitBodies = 0;
  std::map<float, std::vector<int>> largeDegrees;  // per hub radius, ascending
};

class Stopwatch {
 public:
  explicit Stopwatch(Times& best) : best_(best) { best_.fill(1e30); }
  bool keep = false;  // the first repetition grows the buffers and is not kept

  template <class F>
  void operator()(Stage s, F&& f) {
    Kokkos::fence();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Kokkos::fence();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (keep) best_[s] = std::min(best_[s], t);
  }

 private:
  Times& best_;
};

// Stands in for a sweep: every copy slot moves a little on its own, so that
// the fold has deviations to average and a residual to raise.
void moveCopiesApart(const PhaseCopies& pc, V3 x) {
  const int entries = pc.numGroups > 0 ? pc.gstart(pc.numGroups) : 0;
  const View<const int*> gslot = pc.gslot;
  Kokkos::parallel_for(
      "gralon::dem::bench::sweep", rangeOf(entries), KOKKOS_LAMBDA(int j) {
        const int s = gslot(j);
        for (int d = 0; d < 3; ++d) x(s, d) += 1e-4f * static_cast<float>((j + d) % 7 - 3);
      });
  Kokkos::fence();
}

std::map<float, std::vector<int>> largeDegrees(const Particles& p, const Bed& bed) {
  std::map<float, std::vector<int>> out;
  for (int i = 0; i < static_cast<int>(bed.radius.size()); ++i)
    if (bed.radius[i] > 1.f) out[bed.radius[i]].push_back(p.vertexDegree(i));
  for (auto& [radius, degrees] : out) std::sort(degrees.begin(), degrees.end());
  return out;
}

void growForSlots(Particles& p, int slots) {
  if (slots > p.capacity) ensureParticleCapacity(p, slots + 64);
}

Times timeVelocityPhase(Simulation& sim, const Scene& scene, const Bed& bed, int runs, PhaseInfo& info) {
  Particles& p = sim.particles;
  PhaseCopies& vc = p.velocityCopies;
  const int m = scene.nManifolds;
  Times best;
  Stopwatch time(best);
  for (int r = 0; r <= runs; ++r) {
    time.keep = r > 0;
    resetCopyHeader(vc, p.numTotal);
    time(kCold, [&] {
      info.coldColours = colorManifoldsKokkos(p.manifolds, m, p.realIndices, p.numParticles, p.manifoldColor,
                                              p.bodyWinner, p.bodyColorMask, info.coldLeftover, {}, {}, true, 0,
                                              &info.coldRounds);
    });
    Vi eA, eB;
    time(kEnds, [&] {
      eA = Vi("gralon::dem::copies_eA", m);
      eB = Vi("gralon::dem::copies_eB", m);
      velocityEdgeEndsKokkos(p.manifolds, m, p.realIndices, p.manifoldColor, eA, eB);
    });
    time(kDegree, [&] {
      ensureViewCapacity(p.vertexDegree, p.numParticles, "gralon::dem::vertexDegree");
      vertexDegreeKokkos(eA, eB, m, p.numParticles, p.vertexDegree);
    });
    time(kAssign, [&] { buildHubCopiesKokkos(eA, eB, m, p.numParticles, p.numTotal, p.vertexDegree, vc); });
    const int slots = p.numTotal + vc.numExtraSlots;
    growForSlots(p, slots);
    time(kRecolour, [&] {
      info.recolours =
          colorManifoldsKokkos(p.manifolds, m, p.realIndices, p.numParticles, p.manifoldColor, p.bodyWinner,
                               p.bodyColorMask, info.recolourLeftover, {}, {vc.slotA, vc.slotB, {}, 1.0f}, true, slots,
                               &info.recolourRounds);
    });
    time(kGroups, [&] {
      buildCopyGroupsKokkos(p.realIndices, p.numParticles, p.numParticles, p.vertexDegree, {}, vc, true);
    });
    time(kStats, [&] {
      info.lightHubs = countLightHubsKokkos(vc, eA, eB, m, p.numParticles, p.invMass);
      info.splitBodies = countSplitBodiesKokkos(vc);
    });
    time(kSolveViews, [&] { buildSolveViewsKokkos(p, vc, slots, p.invMass, p.invInertia); });
    time(kSeed, [&] {
      seedCopySlotStateKokkos(p, vc);
      markCopySeedsKokkos(vc, p.velPred, p.angVelPred, {}, {}, false);
    });
    moveCopiesApart(vc, p.velPred);
    Kokkos::deep_copy(p.maxConsensus, 0.f);
    time(kFold, [&] { foldCopiesKokkos(CpExec{}, vc, p.velPred, p.angVelPred, {}, {}, p.maxConsensus); });
  }
  info.edges = m;
  info.vertices = p.numParticles;
  info.hubs = vc.numHubs;
  info.extraSlots = vc.numExtraSlots;
  info.maxDegree = vc.maxHubDegree;
  info.groups = vc.numGroups;
  info.entries = vc.numGroups > 0 ? vc.gstart(vc.numGroups) : 0;
  info.largeDegrees = largeDegrees(p, bed);
  return best;
}

Times timePositionPhase(Simulation& sim, const Scene& scene, const Bed& bed, int runs, PhaseInfo& info) {
  Particles& p = sim.particles;
  PhaseCopies& pc = p.positionCopies;
  const int u = scene.nUnits;
  const V3 shift = p.numTotal > p.numParticles ? p.imageShift : V3();
  Times best;
  Stopwatch time(best);
  for (int r = 0; r <= runs; ++r) {
    time.keep = r > 0;
    resetCopyHeader(pc, p.numTotal);
    time(kCold, [&] {
      info.coldColours = colorContactsKokkos(p.contacts, u, p.numTotal, p.unitColor, p.bodyWinner, p.bodyColorMask,
                                             info.coldLeftover, {}, scene.units, {}, 0, &info.coldRounds);
    });
    Vi eA, eB;
    time(kEnds, [&] {
      eA = Vi("gralon::dem::copies_eA", u);
      eB = Vi("gralon::dem::copies_eB", u);
      positionEdgeEndsKokkos(p.contacts, scene.units, u, p.unitColor, eA, eB);
    });
    time(kDegree, [&] {
      ensureViewCapacity(p.vertexDegree, p.numTotal, "gralon::dem::vertexDegree");
      vertexDegreeKokkos(eA, eB, u, p.numTotal, p.vertexDegree);
    });
    time(kAssign, [&] { buildHubCopiesKokkos(eA, eB, u, p.numTotal, p.numTotal, p.vertexDegree, pc); });
    const int slots = p.numTotal + pc.numExtraSlots;
    growForSlots(p, slots);
    time(kRecolour, [&] {
      info.recolours = colorContactsKokkos(p.contacts, u, p.numTotal, p.unitColor, p.bodyWinner, p.bodyColorMask,
                                           info.recolourLeftover, {}, scene.units, {pc.slotA, pc.slotB, {}, 1.0f},
                                           slots, &info.recolourRounds);
    });
    time(kGroups, [&] {
      buildCopyGroupsKokkos(p.realIndices, p.numTotal, p.numParticles, p.vertexDegree, shift, pc, false);
    });
    time(kStats, [&] { info.splitBodies = countSplitBodiesKokkos(pc); });
    time(kSolveViews, [&] { buildSolveViewsKokkos(p, pc, slots, p.invMass, p.invInertia); });
    time(kSeed, [&] {
      seedCopySlotStateKokkos(p, pc);
      markCopySeedsKokkos(pc, p.posPred, {}, {}, {}, false);
    });
    moveCopiesApart(pc, p.posPred);
    Kokkos::deep_copy(p.maxConsensus, 0.f);
    time(kFold, [&] { foldCopiesKokkos(CpExec{}, pc, p.posPred, {}, {}, {}, p.maxConsensus); });
  }
  info.edges = u;
  info.vertices = p.numTotal;
  info.hubs = pc.numHubs;
  info.extraSlots = pc.numExtraSlots;
  info.maxDegree = pc.maxHubDegree;
  info.groups = pc.numGroups;
  info.entries = pc.numGroups > 0 ? pc.gstart(pc.numGroups) : 0;
  info.largeDegrees = largeDegrees(p, bed);
  return best;
}

// ---------------------------------------------------------------------------
// One case: a child process on one thread, then this process on all threads
// ---------------------------------------------------------------------------

struct Case {
  int n;
  bool periodic;
};

struct Measured {
  Bed bed;
  Scene scene;
  PhaseInfo info[2];
  Times times[2];
  double setUpSeconds = 0;  // images, broad and narrow phase, reduction
};

constexpr const char* kPhaseNames[2] = {"velocity", "position"};

Measured measure(const Case& c, int runs) {
  Measured out;
  out.bed = makeBed(c.n, c.periodic, 20240611u + static_cast<unsigned>(c.n));
  Simulation sim(64);
  const auto t0 = std::chrono::steady_clock::now();
  out.scene = setUpState(sim, out.bed);
  out.setUpSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.times[0] = timeVelocityPhase(sim, out.scene, out.bed, runs, out.info[0]);
  out.times[1] = timePositionPhase(sim, out.scene, out.bed, runs, out.info[1]);
  return out;
}

std::string ownPath() {
  char buffer[4096];
  const ssize_t len = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (len <= 0) return {};
  buffer[len] = '\0';
  return buffer;
}

// The same case in a child process restricted to one thread; its "times"
// lines, or nothing when it failed.
std::map<std::string, Times> measureOneThread(const Case& c, int runs) {
  std::map<std::string, Times> out;
  const std::string self = ownPath();
  if (self.empty()) return out;
  const std::string command = "OMP_NUM_THREADS=1 '" + self + "' --child --kokkos-num-threads=1 --runs " +
                              std::to_string(runs) + (c.periodic ? " --periodic " : " --box ") +
                              std::to_string(c.n);
  FILE* child = popen(command.c_str(), "r");
  if (!child) return out;
  char line[2048];
  while (std::fgets(line, sizeof(line), child)) {
    std::istringstream in(line);
    std::string tag, phase;
    in >> tag >> phase;
    if (tag != "times") continue;
    Times t;
    for (double& v : t) in >> v;
    if (in) out[phase] = t;
  }
  if (pclose(child) != 0) out.clear();
  return out;
}

// Per hub radius: min / median / max degree; then how many are hubs.
std::string degreeSummary(const std::map<float, std::vector<int>>& byRadius) {
  std::string text = "radius: min/median/max";
  std::size_t total = 0, above = 0;
  char part[96];
  for (const auto& [radius, d] : byRadius) {
    std::snprintf(part, sizeof(part), "%s %.1f: %d/%d/%d", total ? "," : "", radius, d.front(), d[d.size() / 2],
                  d.back());
    text += part;
    total += d.size();
    above += std::count_if(d.begin(), d.end(), [](int x) { return x > kMaxEndsPerCopy; });
  }
  std::snprintf(part, sizeof(part), "; %zu of %zu above %d", above, total, kMaxEndsPerCopy);
  return text + part;
}

void report(const Case& c, const Measured& m, const std::map<std::string, Times>& one) {
  const int threads = ExecSpace().concurrency();
  const Bed& bed = m.bed;
  const int n = static_cast<int>(bed.radius.size());
  std::printf("\n== %d spheres, %d large (%.2f %%), %s %.1f x %.1f x %.1f; %d contacts, %d manifolds, %d units"
              " (contacts found in %.2f s)\n",
              n, bed.large, 100.0 * bed.large / n, c.periodic ? "periodic sides," : "closed box", bed.extent[0],
              bed.extent[1], bed.extent[2], m.scene.nContacts, m.scene.nManifolds, m.scene.nUnits, m.setUpSeconds);
  if (bed.unplaced > 0) std::printf("   (%d large spheres found no room and were left out)\n", bed.unplaced);
  for (int ph = 0; ph < 2; ++ph) {
    const PhaseInfo& i = m.info[ph];
    const Times& all = m.times[ph];
    const auto found = one.find(kPhaseNames[ph]);
    const Times* single = found == one.end() ? nullptr : &found->second;
    std::printf("\n%s phase: %d edges over %d vertices\n  large-sphere degrees by %s\n", kPhaseNames[ph],
                i.edges, i.vertices, degreeSummary(i.largeDegrees).c_str());
    std::printf("  cold colouring: %d colours, %d left over, %d rounds; %d hubs (largest degree %d), %d extra slots\n",
                i.coldColours, i.coldLeftover, i.coldRounds, i.hubs, i.maxDegree, i.extraSlots);
    std::printf("  recolouring: %d colours, %d left over, %d rounds; %d groups of %d entries, %d split bodies",
                i.recolours, i.recolourLeftover, i.recolourRounds, i.groups, i.entries, i.splitBodies);
    if (ph == 0) std::printf(", %d light hubs", i.lightHubs);
    std::printf("\n");
    std::printf("  %-24s %12s %12s %9s %12s %12s\n", "stage", "1 thread ms", "all ms", "speed-up", "share 1 thr",
                "share all");
    auto row = [&](const char* name, double tAll, double tOne) {
      if (single)
        std::printf("  %-24s %12.3f %12.3f %9.2f %10.1f %% %10.1f %%\n", name, tOne * 1e3, tAll * 1e3, tOne / tAll,
                    100.0 * tOne / (*single)[kCold], 100.0 * tAll / all[kCold]);
      else
        std::printf("  %-24s %12s %12.3f %9s %12s %10.1f %%\n", name, "-", tAll * 1e3, "-", "-",
                    100.0 * tAll / all[kCold]);
    };
    for (int s = 0; s < kStages; ++s) row(kStageNames[s], all[s], single ? (*single)[s] : 0.0);
    auto sum = [](const Times& t, bool whole) {
      double total = t[kFold];
      for (Stage s : kSplit) total += t[s];
      if (whole) total += t[kRecolour] + t[kStats];
      return total;
    };
    const double splitAll = sum(all, false), stageAll = sum(all, true);
    row("split + one fold", splitAll, single ? sum(*single, false) : 0.0);
    row("with recolouring, stats", stageAll, single ? sum(*single, true) : 0.0);
    const double foldBytes = i.entries * (12.0 + 12.0 + 12.0 + 4.0 + 1.0 + (ph == 0 ? 24.0 : 0.0)) +
                             i.groups * (12.0 + 4.0 + 4.0 + (ph == 0 ? 12.0 : 0.0));
    std::printf("  fold moves %.2f MB: %.1f GB/s on %d threads\n", foldBytes * 1e-6,
                all[kFold] > 0 ? foldBytes / all[kFold] * 1e-9 : 0.0, threads);
    auto verdict = [](double split, double cold) { return split < cold ? "holds" : "MISSED"; };
    std::printf("  target (split + one fold < cold colouring): %s on %d threads", verdict(splitAll, all[kCold]),
                threads);
    if (single) std::printf(", %s on 1 thread", verdict(sum(*single, false), (*single)[kCold]));
    // A cold colouring that leaves edges over runs all its rounds; the
    // recolouring, which completes, is the harder yardstick.
    std::printf("; split + one fold = %.1f %% of the recolouring\n", 100.0 * splitAll / all[kRecolour]);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::vector<int> sizes;
  bool child = false, box = false, periodic = false;
  int runs = 0;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--child")
      child = true;
    else if (arg == "--box")
      box = true;
    else if (arg == "--periodic")
      periodic = true;
    else if (arg == "--runs" && a + 1 < argc)
      runs = std::atoi(argv[++a]);
    else if (const int n = std::atoi(arg.c_str()); n > 0)
      sizes.push_back(n);
  }
  if (sizes.empty()) sizes.push_back(100000);
  if (!box && !periodic) box = periodic = true;

  std::vector<Case> cases;
  for (int n : sizes) {
    if (box) cases.push_back({n, false});
    if (periodic) cases.push_back({n, true});
  }
  if (!child)
    std::printf("hub split, best of several repetitions: all %d threads (\"all\") against a child process on one\n"
                "thread; a share is the stage's time over the cold colouring's at the same thread count\n",
                ExecSpace().concurrency());
  for (const Case& c : cases) {
    const int r = runs > 0 ? runs : (c.n <= 200000 ? 5 : 2);
    if (child) {
      const Measured m = measure(c, r);
      for (int ph = 0; ph < 2; ++ph) {
        std::printf("times %s", kPhaseNames[ph]);
        for (double t : m.times[ph]) std::printf(" %.9g", t);
        std::printf("\n");
      }
      continue;
    }
    const auto one = measureOneThread(c, r);
    if (one.size() != 2) std::printf("(the one-thread child process failed: no speed-ups)\n");
    report(c, measure(c, r), one);
  }
  return 0;
}
