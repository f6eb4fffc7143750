// Flat passes over contacts and manifolds at 10^5 and 10^6 bodies: one Jacobi
// position pass, one Jacobi velocity iteration, the sleeping stage before the
// solve (wake passes, masks, effective inverse masses) and the sleep update.
// Scene: unit spheres on a jittered simple cubic lattice, each overlapping its
// +x, +y and +z neighbours slightly (one contact and one manifold per pair), the
// bottom layer on a floor; every fifth body asleep.
//
// Each pass is timed (best of 5) beside a Kokkos::deep_copy of the records it
// must stream (contacts, manifolds or per-body rows), the practical bandwidth
// limit of the machine; "ratio" is pass time over copy time. Run with
// --kokkos-num-threads=1 and the default to see the thread scaling.
#include "bench/BenchTiming.hpp"
#include "dem/step/IslandSleep.hpp"
#include "dem/step/PositionSolveJacobi.hpp"
#include "dem/velocity/VelocityJacobi.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace gralon::dem;
using gralon::bench::bestOf5;
using gralon::bench::seconds;

namespace {

// prepare runs untimed before every run of the kernel, so that each run starts
// from the same state and does the same work.
template <class P, class K, class C>
void bestOf5(const char* name, int n, std::int64_t items, P&& prepare, K&& kernel, C&& copy) {
  double k = 1e30, c = 1e30;
  for (int r = 0; r < 5; ++r) {
    prepare();
    Kokkos::fence();
    k = std::min(k, seconds(kernel));
    c = std::min(c, seconds(copy));
  }
  std::printf("%-20s %9d %10lld %10.3f %10.2f %10.3f %7.2f\n", name, n, static_cast<long long>(items), k * 1e3,
              k * 1e9 / static_cast<double>(items), c * 1e3, k / c);
}

struct Scene {
  int n = 0;
  V3 pos, posPred, vel, angVel, velPred, angVelPred, deltaPos, deltaVel, deltaAngVel, invInertia, invInertiaEff;
  V4 quat, quatPred;
  Vf invMass, invMassEff, rad;
  Vi counts, realIndices, curCount, prevCount;
  Vu8 asleep, counter, movingWall, grounded, manifoldSleep, contactSleep;
  View<ContactC*> contacts;
  View<ManifoldC*> manifolds;
  View<float> maxOverlap{"maxOverlap"};
};

Scene lattice(int target) {
  const int side = std::max(1, static_cast<int>(std::cbrt(static_cast<double>(target))));
  Scene s;
  s.n = side * side * side;
  const int n = s.n;
  s.pos = V3("pos", n), s.posPred = V3("posPred", n), s.vel = V3("vel", n), s.angVel = V3("angVel", n);
  s.velPred = V3("velPred", n), s.angVelPred = V3("angVelPred", n), s.deltaPos = V3("deltaPos", n);
  s.deltaVel = V3("deltaVel", n), s.deltaAngVel = V3("deltaAngVel", n), s.invInertia = V3("invInertia", n);
  s.invInertiaEff = V3("invInertiaEff", n);
  s.quat = V4("quat", n), s.quatPred = V4("quatPred", n);
  s.invMass = Vf("invMass", n), s.invMassEff = Vf("invMassEff", n), s.rad = Vf("rad", n);
  s.counts = Vi("counts", n), s.realIndices = Vi("realIndices", n), s.curCount = Vi("curCount", n);
  s.prevCount = Vi("prevCount", n);
  s.asleep = Vu8("asleep", n), s.counter = Vu8("counter", n), s.movingWall = Vu8("movingWall", n);
  s.grounded = Vu8("grounded", n);

  std::mt19937 gen(3);
  std::uniform_real_distribution<float> jitter(-0.01f, 0.01f), speed(-0.5f, 0.5f);
  const float spacing = 1.98f;
  auto id = [side](int i, int j, int k) { return (i * side + j) * side + k; };
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      for (int k = 0; k < side; ++k) {
        const int b = id(i, j, k);
        const float p[3] = {i * spacing + jitter(gen), j * spacing + 1.f + jitter(gen), k * spacing + jitter(gen)};
        for (int d = 0; d < 3; ++d) {
          s.pos(b, d) = s.posPred(b, d) = p[d];
          s.velPred(b, d) = s.vel(b, d) = speed(gen);
          s.angVelPred(b, d) = s.angVel(b, d) = 0.1f * speed(gen);
          s.invInertia(b, d) = 2.5f;
        }
        s.quat(b, 3) = s.quatPred(b, 3) = 1.f;
        s.invMass(b) = 1.f;
        s.rad(b) = 1.f;
        s.realIndices(b) = b;
        s.asleep(b) = b % 5 == 0 ? 1 : 0;
        s.grounded(b) = 1;
      }

  std::vector<ContactC> cs;
  auto addPair = [&](int a, int b) {
    ContactC c;
    c.bodyA = b;  // upper body of the pair, normal from a towards b
    c.bodyB = a;
    float dir[3], len = 0.f;
    for (int d = 0; d < 3; ++d) {
      dir[d] = s.pos(b, d) - s.pos(a, d);
      len += dir[d] * dir[d];
    }
    len = std::sqrt(len);
    for (int d = 0; d < 3; ++d) {
      c.normal[d] = dir[d] / len;
      c.armA[d] = -c.normal[d];
      c.armB[d] = c.normal[d];
    }
    c.gap = len - 2.f;
    cs.push_back(c);
  };
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      for (int k = 0; k < side; ++k) {
        const int b = id(i, j, k);
        if (i + 1 < side) addPair(b, id(i + 1, j, k));
        if (j + 1 < side) addPair(b, id(i, j + 1, k));
        if (k + 1 < side) addPair(b, id(i, j, k + 1));
        if (j == 0) {
          ContactC c;
          c.bodyA = b;
          c.bodyB = ~0;
          c.normal[1] = 1.f;
          c.armA[1] = -1.f;
          c.armB[0] = s.pos(b, 0);
          c.armB[2] = s.pos(b, 2);
          c.gap = s.pos(b, 1) - 1.f;
          cs.push_back(c);
        }
      }

  // One manifold per contact, as the reduction sums it: body A the lower slot of
  // a pair, the normal from A towards B.
  const int nc = static_cast<int>(cs.size());
  s.contacts = View<ContactC*>("contacts", nc);
  s.manifolds = View<ManifoldC*>("manifolds", nc);
  s.manifoldSleep = Vu8("manifoldSleep", nc);
  s.contactSleep = Vu8("contactSleep", nc);
  for (int c = 0; c < nc; ++c) {
    const ContactC& ct = cs[c];
    s.contacts(c) = ct;
    ManifoldC& m = s.manifolds(c);
    const bool pair = ct.bodyB >= 0;
    m.bodyA = pair ? ct.bodyB : ct.bodyA;
    m.bodyB = pair ? ct.bodyA : -1;
    m.count = 1;
    for (int d = 0; d < 3; ++d) {
      m.normalSum[d] = pair ? ct.normal[d] : -ct.normal[d];
      m.armASum[d] = pair ? ct.armB[d] : ct.armA[d];
      m.armBSum[d] = pair ? ct.armA[d] : ct.armB[d];
    }
    m.restitutionSum = 0.5f;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("threads: %d\n", ExecSpace().concurrency());
  std::printf("%-20s %9s %10s %10s %10s %10s %7s\n", "pass", "bodies", "items", "best ms", "ns/item",
              "copy ms", "ratio");
  for (const int target : {100000, 1000000}) {
    Scene s = lattice(target);
    const int n = s.n;
    const int nc = static_cast<int>(s.contacts.extent(0));
    View<ContactC*> contactCopy("contactCopy", nc);
    View<ManifoldC*> manifoldCopy("manifoldCopy", nc);
    V3 rowCopy("rowCopy", n);

    bestOf5(
        "position pass", n, nc, [&] { Kokkos::deep_copy(s.posPred, s.pos); },
        [&] {
          countPositionJacobiKokkos(s.contacts, nc, s.counts);
          solvePositionKokkos(s.contacts, nc, s.invMass, s.posPred, s.quatPred, s.quat, s.deltaPos, s.counts,
                              s.maxOverlap);
          applyUpdatesKokkos(n, s.posPred, s.velPred, s.deltaPos, s.deltaVel, s.counts);
        },
        [&] { Kokkos::deep_copy(contactCopy, s.contacts); });

    bestOf5(
        "velocity iteration", n, nc,
        [&] {
          Kokkos::deep_copy(s.velPred, s.vel);
          Kokkos::deep_copy(s.angVelPred, s.angVel);
        },
        [&] {
          countVelocityJacobiKokkos(s.manifolds, nc, s.realIndices, s.counts, true);
          solveVelocityKokkos(s.manifolds, nc, s.invMass, s.invInertia, s.quat, s.velPred, s.angVelPred,
                              s.realIndices, 0.f, 0.5f, 0.f, s.deltaVel, s.deltaAngVel, s.counts, true);
          applyVelocityDeltasAveragedKokkos(n, s.velPred, s.angVelPred, s.deltaVel, s.deltaAngVel, s.counts);
        },
        [&] { Kokkos::deep_copy(manifoldCopy, s.manifolds); });

    bestOf5(
        "sleep stage", n, nc, [] {},
        [&] {
          wakeDisturbedKokkos(s.manifolds, nc, s.realIndices, s.velPred, 1e6f, s.asleep, s.counter,
                              s.movingWall, s.curCount, n);
          wakeContactChangeKokkos(n, s.curCount, s.prevCount, s.movingWall, s.asleep, s.counter, false);
          computeManifoldSleepKokkos(s.manifolds, nc, s.realIndices, s.asleep, s.manifoldSleep);
          computeContactSleepKokkos(s.contacts, nc, s.realIndices, s.asleep, s.contactSleep, 1e-4f);
          buildInvMassEffKokkos(n, s.asleep, s.realIndices, s.invMass, s.invMassEff, s.invInertia, s.invInertiaEff,
                                0.01f);
        },
        [&] {
          Kokkos::deep_copy(manifoldCopy, s.manifolds);
          Kokkos::deep_copy(contactCopy, s.contacts);
        });

    // A threshold above every speed: awake bodies count quiet updates and never
    // reach the requirement, so every run does the same work.
    bestOf5(
        "sleep update", n, n, [&] { Kokkos::deep_copy(s.counter, std::uint8_t(0)); },
        [&] {
          updateSleepKokkos(n, s.vel, s.angVel, s.rad, s.grounded, s.movingWall, s.asleep, s.counter, 10.f, 255,
                            s.vel, s.angVel);
        },
        [&] {
          Kokkos::deep_copy(rowCopy, s.vel);
          Kokkos::deep_copy(rowCopy, s.angVel);
        });
  }
  return 0;
}
