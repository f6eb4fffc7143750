// Per-particle kernels of a substep at 10^5 and 10^6 particles: velocity
// prediction, velocity application and periodic ghost generation. Each kernel is
// memory bound, so next to its achieved bandwidth (the bytes it must read and
// write over its best time of 5) stands a plain Kokkos::deep_copy of the same
// views and bytes, the practical bandwidth limit of the machine, and the ratio.
#include "bench/BenchTiming.hpp"
#include "dem/state/Ghosts.hpp"
#include "dem/state/Integrate.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>

using namespace gralon::dem;
using gralon::bench::bestOf5;
using gralon::bench::seconds;

namespace {

// The per-slot views the three kernels touch, with room for the images.
struct Slots {
  V3 pos, vel, angVel, invInertia, posPred, velPred, angVelPred, deltaPos, deltaVel, deltaAngVel, extForce, extTorque;
  Vf invMass, scale;
  V4 quat, quatPred, deltaQuat;
  Vi constraintCounts, shapeId, realIndices, gid;
  Vu8 materialId;
  View<int> topGhost{"topGhost"};

  explicit Slots(int cap)
      : pos("pos", cap), vel("vel", cap), angVel("angVel", cap), invInertia("invInertia", cap),
        posPred("posPred", cap), velPred("velPred", cap), angVelPred("angVelPred", cap), deltaPos("deltaPos", cap),
        deltaVel("deltaVel", cap), deltaAngVel("deltaAngVel", cap), extForce("extForce", cap),
        extTorque("extTorque", cap), invMass("invMass", cap), scale("scale", cap), quat("quat", cap),
        quatPred("quatPred", cap), deltaQuat("deltaQuat", cap), constraintCounts("constraintCounts", cap),
        shapeId("shapeId", cap), realIndices("realIndices", cap), gid("gid", cap), materialId("materialId", cap) {}
};

// Copies rows [0, rows) of src into rows [at, at + rows) of dst.
template <class V>
void copyRows(const V& dst, const V& src, int at, int rows) {
  Kokkos::deep_copy(Kokkos::subview(dst, std::make_pair(at, at + rows), Kokkos::ALL),
                    Kokkos::subview(src, std::make_pair(0, rows), Kokkos::ALL));
}
template <class T>
void copyRows(const View<T*>& dst, const View<T*>& src, int at, int rows) {
  Kokkos::deep_copy(Kokkos::subview(dst, std::make_pair(at, at + rows)),
                    Kokkos::subview(src, std::make_pair(0, rows)));
}

void report(const char* kernel, int n, double seconds, double bytes, double copySeconds, double copyBytes) {
  const double rate = bytes / seconds, copyRate = copyBytes / copySeconds;
  std::printf("%-16s %9d %10.3f %10.2f %12.2f %7.2f\n", kernel, n, seconds * 1e3, rate * 1e-9, copyRate * 1e-9,
              rate / copyRate);
}

}  // namespace

int main(int argc, char** argv) {
  Kokkos::ScopeGuard kokkos(argc, argv);
  std::printf("threads: %d\n", ExecSpace().concurrency());
  std::printf("%-16s %9s %10s %10s %12s %7s\n", "kernel", "n", "best ms", "GB/s", "deep_copy GB/s", "ratio");
  for (int n : {100000, 1000000}) {
    Slots s(2 * n);
    // Unit spheres at the volume fraction of a loose packing in a periodic cube; the
    // halo of a substep is 2.1 radii.
    const float L = std::cbrt(static_cast<float>(n) * 4.18879f / 0.6f);
    const float halo = 2.1f;
    Domain d;
    for (int k = 0; k < 3; ++k) d.lo[k] = 0.f, d.hi[k] = L, d.L[k] = L, d.periodic[k] = true;
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (int i = 0; i < n; ++i) {
      float q[4], len = 0.f;
      for (float& c : q) {
        c = u(gen) - 0.5f;
        len += c * c;
      }
      for (int a = 0; a < 4; ++a) s.quat(i, a) = q[a] / std::sqrt(len);
      for (int a = 0; a < 3; ++a) {
        s.pos(i, a) = u(gen) * L;
        s.vel(i, a) = u(gen) - 0.5f;
        s.angVel(i, a) = u(gen) - 0.5f;
        s.invInertia(i, a) = 2.5f;
      }
      s.invMass(i) = i % 50 == 0 ? 0.f : 1.f;
      s.scale(i) = 1.f;
      s.gid(i) = i;
    }
    const F3 g{0.f, 0.f, -9.81f};
    const float dt = 1e-4f;

    // Prediction: reads pos, invMass, vel, quat, angVel, invInertia, extForce,
    // extTorque (92 B); writes posPred, quatPred, velPred, angVelPred and the five
    // cleared accumulators (108 B).
    auto predict = [&] {
      predictVelocityKokkos(n, s.pos, s.invMass, s.vel, s.quat, s.angVel, s.invInertia, s.posPred, s.quatPred,
                            s.velPred, s.angVelPred, s.deltaPos, s.deltaQuat, s.deltaVel, s.deltaAngVel,
                            s.constraintCounts, g, dt, s.extForce, s.extTorque);
    };
    auto predictCopy = [&] {
      copyRows(s.posPred, s.pos, 0, n);
      copyRows(s.velPred, s.vel, 0, n);
      copyRows(s.quatPred, s.quat, 0, n);
      copyRows(s.angVelPred, s.angVel, 0, n);
      copyRows(s.deltaPos, s.invInertia, 0, n);
      copyRows(s.deltaVel, s.extForce, 0, n);
      copyRows(s.deltaAngVel, s.extTorque, 0, n);
      copyRows(s.deltaQuat, s.quat, 0, n);
      copyRows(s.scale, s.invMass, n, n);
    };
    const auto [tPredict, cPredict] = bestOf5(predict, predictCopy);
    report("predict", n, tPredict, 200.0 * n, cPredict, 2.0 * (12 * 6 + 16 * 2 + 4) * n);

    // Application: reads pos, invMass, vel, quat, velPred, angVelPred (68 B); writes
    // vel, angVel, posPred, quatPred (52 B). Equal inertias: the inverse inertias are not read.
    auto apply = [&] {
      applyVelocityAndPredictPositionKokkos(n, s.pos, s.invMass, s.vel, s.quat, s.velPred, s.angVelPred, s.posPred,
                                            s.quatPred, s.angVel, dt, V3());
    };
    auto applyCopy = [&] {
      copyRows(s.vel, s.velPred, 0, n);
      copyRows(s.angVel, s.angVelPred, 0, n);
      copyRows(s.posPred, s.pos, 0, n);
      copyRows(s.quatPred, s.quat, 0, n);
    };
    const auto [tApply, cApply] = bestOf5(apply, applyCopy);
    report("apply", n, tApply, 120.0 * n, cApply, 2.0 * (12 * 3 + 16) * n);

    // Ghost generation: reads every committed position (12 B per particle); per image
    // reads the rest of its source row (109 B) and writes the image row (125 B). The
    // reference copies the positions and as many rows of every image view.
    int images = 0;
    auto ghosts = [&] {
      Kokkos::deep_copy(s.topGhost, n);
      images = generateGhostsKokkos(n, 2 * n, d, halo, s.pos, s.invMass, s.posPred, s.vel, s.velPred, s.quat,
                                    s.quatPred, s.angVel, s.angVelPred, s.scale, s.shapeId, s.realIndices,
                                    s.topGhost, s.gid, s.materialId) -
               n;
    };
    auto ghostsCopy = [&] {
      copyRows(s.posPred, s.pos, 0, n);
      for (const V3& v : {s.pos, s.posPred, s.vel, s.velPred, s.angVel, s.angVelPred}) copyRows(v, v, n, images);
      for (const V4& v : {s.quat, s.quatPred}) copyRows(v, v, n, images);
      copyRows(s.invMass, s.invMass, n, images);
      copyRows(s.scale, s.scale, n, images);
      copyRows(s.shapeId, s.shapeId, n, images);
      copyRows(s.gid, s.gid, n, images);
      copyRows(s.realIndices, s.gid, n, images);
      copyRows(s.materialId, s.materialId, n, images);
    };
    const auto [tGhosts, cGhosts] = bestOf5(ghosts, ghostsCopy);
    report("generate_ghosts", n, tGhosts, 12.0 * n + 234.0 * images, cGhosts, 2.0 * (12.0 * n + 125.0 * images));
    std::printf("%-16s %9s %d images (%.1f%% of the particles)\n", "", "", images, 100.0 * images / n);
  }
  return 0;
}
