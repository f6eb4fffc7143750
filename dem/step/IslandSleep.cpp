#include "dem/step/IslandSleep.hpp"

#include <cstdint>

namespace gralon::dem {

namespace {

// A sleeper in a deep overlap yields on only while the overlap keeps falling:
// below this part of the least it has been in, within kDeepOverlapStall substeps.
constexpr float kDeepOverlapShrink = 0.99f;
constexpr float kDeepOverlapStall = 100.f;

KOKKOS_INLINE_FUNCTION float norm2(float x, float y, float z) { return x * x + y * y + z * z; }

// Which end of a manifold its push holds up under the unit gravity direction
// g: +1 body A, -1 body B, 0 neither. The summed normal points from A towards
// B (into the boundary for a boundary manifold), so the push lifts A where it
// points down along gravity and B where it points up. It must do so by more
// than the slope limit of the vertical order (72.5 degrees from the vertical)
// for one point, and several slanted points of one patch add up: a side wall
// or a ceiling touches a body without carrying it. The push, not where the
// centres lie, decides: a ring hung on a peg by its hole has its centre below
// the peg that carries it.
KOKKOS_INLINE_FUNCTION int liftedEnd(const ManifoldC& mf, const F3& g) {
  const float along = g[0] * mf.normalSum[0] + g[1] * mf.normalSum[1] + g[2] * mf.normalSum[2];
  return along > 0.3f ? 1 : along < -0.3f ? -1 : 0;
}

// Cosine of the angle between unit t and the nearest direction on the short
// arc between unit a and b (the cone their supports span together); 0 when
// the two are (anti)parallel and span no arc.
KOKKOS_INLINE_FUNCTION float arcCosine(const float t[3], const float a[3], const float b[3]) {
  float k[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const float kl = Kokkos::sqrt(norm2(k[0], k[1], k[2]));
  if (!(kl > 1e-3f) || a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < -0.95f) return 0.f;
  for (float& x : k) x /= kl;
  const float tk = t[0] * k[0] + t[1] * k[1] + t[2] * k[2];
  const float p[3] = {t[0] - tk * k[0], t[1] - tk * k[1], t[2] - tk * k[2]};
  // p lies on the arc's side of a and of b when a x p and p x b both run along k.
  const float ap = (a[1] * p[2] - a[2] * p[1]) * k[0] + (a[2] * p[0] - a[0] * p[2]) * k[1] +
                   (a[0] * p[1] - a[1] * p[0]) * k[2];
  const float pb = (p[1] * b[2] - p[2] * b[1]) * k[0] + (p[2] * b[0] - p[0] * b[2]) * k[1] +
                   (p[0] * b[1] - p[1] * b[0]) * k[2];
  if (ap >= 0.f && pb >= 0.f) return Kokkos::sqrt(norm2(p[0], p[1], p[2]));
  const float ta = t[0] * a[0] + t[1] * a[1] + t[2] * a[2], tb = t[0] * b[0] + t[1] * b[1] + t[2] * b[2];
  return ta > tb ? ta : tb;
}

// The views that find a sleeper's load and its supports on a manifold.
struct LoadedEnds {
  View<const ManifoldC*> manifolds;
  View<const int*> realIndices;
  V3 load;
  View<const std::uint8_t*> asleep;
  View<const float*> invMass;
  F3 down;
  float fall;
};

// Calls f(s, t, d) for each end s of manifold m that is a loaded sleeper (a
// load above its weight) and whose other end supports it (a boundary, a fixed
// body or a sleeper): t is its unit load with its weight, d the unit
// direction from it into that support.
template <class F>
KOKKOS_INLINE_FUNCTION void forLoadedEnds(const LoadedEnds& e, int m, const F& f) {
  const ManifoldC& mf = e.manifolds(m);
  if (mf.count < 1) return;
  const float n[3] = {mf.normalSum[0], mf.normalSum[1], mf.normalSum[2]};
  const float len = Kokkos::sqrt(norm2(n[0], n[1], n[2]));
  if (!(len > 0.f)) return;
  const int a = e.realIndices(mf.bodyA);
  const int b = mf.bodyB >= 0 ? e.realIndices(mf.bodyB) : -1;
  if (a == b) return;
  // side: +1 when the support lies along n from the sleeper (A), -1 for B.
  const auto end = [&](int s, int other, float side) {
    if (e.asleep(s) == 0 || !(e.invMass(s) > 0.f)) return;
    if (other >= 0 && e.asleep(other) == 0 && e.invMass(other) > 0.f) return;
    const float l[3] = {e.load(s, 0), e.load(s, 1), e.load(s, 2)};
    const float w = e.fall / e.invMass(s);
    if (!(norm2(l[0], l[1], l[2]) > w * w)) return;
    float t[3] = {l[0] + w * e.down[0], l[1] + w * e.down[1], l[2] + w * e.down[2]};
    const float tl = Kokkos::sqrt(norm2(t[0], t[1], t[2]));
    if (!(tl > 0.f)) return;
    for (float& x : t) x /= tl;
    const float d[3] = {side * n[0] / len, side * n[1] / len, side * n[2] / len};
    f(s, t, d);
  };
  end(a, b, 1.f);
  if (b >= 0) end(b, a, -1.f);
}

// Adds impulse x dir / len to a sleeper's gathered load.
KOKKOS_INLINE_FUNCTION void addLoad(const V3& load, int s, float impulse, const float dir[3], float len) {
  const float f = impulse / len;
  for (int d = 0; d < 3; ++d) Kokkos::atomic_add(&load(s, d), f * dir[d]);
}

// The end of a pair whose partner is awake while it sleeps: 0 none, 1 A, -1 B.
KOKKOS_INLINE_FUNCTION int sleepingEnd(const View<const std::uint8_t*>& asleep, int a, int b) {
  if (a == b) return 0;
  const bool sa = asleep(a) != 0, sb = asleep(b) != 0;
  return sa == sb ? 0 : sa ? 1 : -1;
}

}  // namespace

void freezeAsleepKokkos(int n, View<const std::uint8_t*> asleep, View<const float* [3]> pos,
                        View<const float* [4]> quat, V3 posPred, V4 quatPred, V3 velPred, V3 angVelPred) {
  Kokkos::parallel_for(
      "gralon::dem::freeze_asleep", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        if (asleep(i) == 0) return;
        for (int d = 0; d < 3; ++d) {
          posPred(i, d) = pos(i, d);
          velPred(i, d) = 0.f;
          angVelPred(i, d) = 0.f;
        }
        for (int d = 0; d < 4; ++d) quatPred(i, d) = quat(i, d);
      });
  ExecSpace().fence();
}

void alignSleeperGapsKokkos(View<ContactC*> contacts, int nContacts, View<const int*> realIndices,
                            View<const std::uint8_t*> asleep, View<const float*> invMass, F3 gravity, float dt) {
  if (nContacts <= 0 || !(dt > 0.f)) return;
  const F3 fall{gravity[0] * dt * dt, gravity[1] * dt * dt, gravity[2] * dt * dt};
  Kokkos::parallel_for(
      "gralon::dem::align_sleeper_gaps", rangeOf(nContacts), KOKKOS_LAMBDA(int c) {
        ContactC& ct = contacts(c);
        if (ct.bodyB < 0) return;
        const int a = realIndices(ct.bodyA), b = realIndices(ct.bodyB);
        const int end = sleepingEnd(asleep, a, b);
        if (end == 0 || !(invMass(end > 0 ? b : a) > 0.f)) return;  // a fixed awake end does not fall either
        // The normal points from B towards A: B falling along closes the gap
        // by fall . n, A falling along opens it by as much.
        const float along = fall[0] * ct.normal[0] + fall[1] * ct.normal[1] + fall[2] * ct.normal[2];
        ct.gap += end > 0 ? along : -along;
      });
  ExecSpace().fence();
}

int wakeDisturbedKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                        View<const float* [3]> velPred, float wakeThreshold, Vu8 asleep, Vu8 sleepCounter,
                        Vu8 sleepMovingWall, Vi sleepCurCount, int nOwned, const SleeperPress& press,
                        int* pressedPairs) {
  const bool gather = press.load.extent(0) > 0;
  const V3 load = press.load;
  const View<const float*> invMass = press.invMass;
  const F3 down = press.down;
  const float fall = press.fall;
  Kokkos::parallel_for(
      "gralon::dem::wake_reset", rangeOf(nOwned), KOKKOS_LAMBDA(const std::int64_t i) {
        sleepMovingWall(i) = 0;
        sleepCurCount(i) = 0;
      });
  ExecSpace().fence();

  const float w2 = wakeThreshold * wakeThreshold;
  // Several manifolds may clear the flags of one body while others read them;
  // every writer stores the same value, and a body asleep at the start has a
  // frozen (zero) predicted velocity, so whichever value a reader sees, the
  // outcome is the same.
  int movingBoundaries = 0, pressed = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::wake_disturbed", rangeOf(nManifolds),
      KOKKOS_LAMBDA(const std::int64_t m, int& moved, int& mixed) {
        const ManifoldC& mf = manifolds(m);
        if (mf.count < 1) return;
        const int a = realIndices(mf.bodyA);
        Kokkos::atomic_inc(&sleepCurCount(a));
        if (mf.bodyB >= 0) {
          const int b = realIndices(mf.bodyB);
          if (b == a) return;  // a body against its own periodic image
          Kokkos::atomic_inc(&sleepCurCount(b));
          const bool asleepA = Kokkos::atomic_load(&asleep(a)) != 0;
          const bool asleepB = Kokkos::atomic_load(&asleep(b)) != 0;
          if (asleepA == asleepB) return;
          const int s = asleepA ? a : b;
          const int k = asleepA ? b : a;
          if (norm2(velPred(k, 0), velPred(k, 1), velPred(k, 2)) > w2) {
            Kokkos::atomic_store(&asleep(s), std::uint8_t(0));
            Kokkos::atomic_store(&sleepCounter(s), std::uint8_t(0));
            return;
          }
          // A fixed partner does not press: it is a support.
          if (!gather || !(invMass(k) > 0.f)) return;
          ++mixed;
          // The summed normal points from A to B; dir runs from k into s.
          const float side = k == a ? 1.f : -1.f;
          const float dir[3] = {side * mf.normalSum[0], side * mf.normalSum[1], side * mf.normalSum[2]};
          const float len = Kokkos::sqrt(norm2(dir[0], dir[1], dir[2]));
          // The velocity it brings, without this substep's fall: the fall of
          // a grain resting on the sleeper comes back after the solve as
          // the load its rows carry.
          float v[3];
          for (int d = 0; d < 3; ++d) v[d] = velPred(k, d) - fall * down[d];
          const float approach = (v[0] * dir[0] + v[1] * dir[1] + v[2] * dir[2]) / len;
          if (approach > 0.f) addLoad(load, s, approach / invMass(k), dir, len);
          return;
        }
        // A NaN surface velocity counts as moving.
        const bool moving = !(mf.wallVelSum[0] == 0.f) || !(mf.wallVelSum[1] == 0.f) || !(mf.wallVelSum[2] == 0.f);
        if (!moving) return;
        ++moved;
        Kokkos::atomic_store(&sleepMovingWall(a), std::uint8_t(1));
        if (Kokkos::atomic_load(&asleep(a)) != 0) {
          Kokkos::atomic_store(&asleep(a), std::uint8_t(0));
          Kokkos::atomic_store(&sleepCounter(a), std::uint8_t(0));
        }
      },
      movingBoundaries, pressed);
  if (pressedPairs != nullptr) *pressedPairs = pressed;
  return movingBoundaries;
}

void holdSleeperLoadsKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                            const SleeperPress& press) {
  if (press.load.extent(0) == 0 || press.hold.extent(0) == 0 || nManifolds <= 0) return;
  const Vf hold = press.hold;
  const Vi best = press.best;
  const bool pairs = best.extent(0) > 0;
  const LoadedEnds ends{manifolds, realIndices, press.load, press.asleep, press.invMass, press.down, press.fall};
  Kokkos::parallel_for(
      "gralon::dem::hold_sleeper_loads", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t m) {
        forLoadedEnds(ends, static_cast<int>(m), [&](int s, const float t[3], const float d[3]) {
          if (pairs) best(s) = -1;
          const float c = t[0] * d[0] + t[1] * d[1] + t[2] * d[2];
          if (c > 0.f) Kokkos::atomic_max(&hold(s), c);
        });
      });
  if (!pairs) {
    ExecSpace().fence();
    return;
  }
  // A load may press a sleeper between two supports, neither within the cone
  // of the other (a grain wedged between two neighbours 70 degrees off the
  // vertical): the two carry it together when it lies within the cone about
  // the arc between their directions. Each support is paired with the best
  // single one, which finds the wedge without listing every pair.
  Kokkos::parallel_for(
      "gralon::dem::hold_sleeper_best", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t m) {
        forLoadedEnds(ends, static_cast<int>(m), [&](int s, const float t[3], const float d[3]) {
          const float c = t[0] * d[0] + t[1] * d[1] + t[2] * d[2];
          // Any support within rounding of the best will do.
          if (c > 0.f && c >= hold(s) - 1e-6f) best(s) = static_cast<int>(m);
        });
      });
  Kokkos::parallel_for(
      "gralon::dem::hold_sleeper_pairs", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t m) {
        forLoadedEnds(ends, static_cast<int>(m), [&](int s, const float t[3], const float d[3]) {
          const int b = best(s);
          if (b < 0 || b == m) return;
          float e[3] = {0.f, 0.f, 0.f};
          bool found = false;
          forLoadedEnds(ends, b, [&](int s2, const float*, const float* d2) {
            if (s2 != s) return;
            for (int k = 0; k < 3; ++k) e[k] = d2[k];
            found = true;
          });
          if (!found) return;
          const float c = arcCosine(t, e, d);
          if (c > 0.f) Kokkos::atomic_max(&hold(s), c);
        });
      });
  ExecSpace().fence();
}

int wakeHeldIslandsKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                          Vu8 sleepMovingWall, View<const std::uint8_t*> front, Vu8 asleep, Vu8 sleepCounter,
                          int nOwned) {
  if (nOwned <= 0) return 0;
  Kokkos::parallel_for(
      "gralon::dem::wake_front_seed", rangeOf(nOwned), KOKKOS_LAMBDA(const std::int64_t i) {
        if (front(i) != 0) sleepMovingWall(i) = 1;
      });
  int total = 0;
  // A body joins the held set once; a pass may read a mark another thread
  // has just made, which only carries the wake further.
  for (;;) {
    int joined = 0;
    Kokkos::parallel_reduce(
        "gralon::dem::wake_held_islands", rangeOf(nManifolds),
        KOKKOS_LAMBDA(const std::int64_t m, int& count) {
          const ManifoldC& mf = manifolds(m);
          if (mf.count < 1 || mf.bodyB < 0) return;
          const int a = realIndices(mf.bodyA), b = realIndices(mf.bodyB);
          if (a == b) return;
          const bool heldA = Kokkos::atomic_load(&sleepMovingWall(a)) != 0;
          const bool heldB = Kokkos::atomic_load(&sleepMovingWall(b)) != 0;
          if (heldA == heldB) return;
          const int s = heldA ? b : a;
          if (Kokkos::atomic_exchange(&sleepMovingWall(s), std::uint8_t(1)) != 0) return;
          Kokkos::atomic_store(&asleep(s), std::uint8_t(0));
          Kokkos::atomic_store(&sleepCounter(s), std::uint8_t(0));
          ++count;
        },
        joined);
    total += joined;
    if (joined == 0) break;
  }
  return total;
}

void clearWakeFrontKokkos(int nOwned, Vu8 front) {
  if (nOwned <= 0) return;
  deepCopyOn(ExecSpace(), Kokkos::subview(front, std::make_pair(0, nOwned)), std::uint8_t(0));
  ExecSpace().fence();
}

void wakeContactChangeKokkos(int nOwned, View<const int*> sleepCurCount, Vi sleepPrevCount,
                             View<const std::uint8_t*> sleepMovingWall, Vu8 asleep, Vu8 sleepCounter,
                             bool wakeOnLostContact, const SleeperPress& press) {
  const bool gathered = press.load.extent(0) > 0;
  const bool judge = gathered && press.hold.extent(0) > 0;
  const V3 load = press.load;
  const Vf hold = press.hold;
  const View<const float*> invMass = press.invMass;
  const float fall = press.fall;
  Kokkos::parallel_for(
      "gralon::dem::wake_contact_change", rangeOf(nOwned), KOKKOS_LAMBDA(const std::int64_t i) {
        if (gathered) {
          const float l[3] = {load(i, 0), load(i, 1), load(i, 2)};
          if (l[0] != 0.f || l[1] != 0.f || l[2] != 0.f) {
            for (int d = 0; d < 3; ++d) load(i, d) = 0.f;
            if (judge) {
              // A fixed sleeper holds everything; a NaN load moves nothing.
              const float held = hold(i);
              hold(i) = 0.f;
              const float w = fall / invMass(i);
              const float l2 = norm2(l[0], l[1], l[2]);
              if (asleep(i) != 0 && invMass(i) > 0.f && Kokkos::isfinite(l2) && l2 > w * w &&
                  !(held >= kHeldCone)) {
                asleep(i) = 0;
                sleepCounter(i) = 0;
              }
            }
          }
        }
        const int cur = sleepCurCount(i);
        if (wakeOnLostContact && asleep(i) != 0 && cur < sleepPrevCount(i)) {
          asleep(i) = 0;
          sleepCounter(i) = 0;
        }
        if (sleepMovingWall(i) != 0) sleepCounter(i) = 0;
        sleepPrevCount(i) = cur;
      });
  ExecSpace().fence();
}

void computeManifoldSleepKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                                View<const std::uint8_t*> asleep, Vu8 manifoldSleep) {
  Kokkos::parallel_for(
      "gralon::dem::manifold_sleep", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t m) {
        const ManifoldC& mf = manifolds(m);
        bool masked = false;
        if (mf.count >= 1) {
          masked = asleep(realIndices(mf.bodyA)) != 0 && (mf.bodyB < 0 || asleep(realIndices(mf.bodyB)) != 0);
        }
        manifoldSleep(m) = masked ? 1 : 0;
      });
  ExecSpace().fence();
}

void computeContactSleepKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> realIndices,
                               View<const std::uint8_t*> asleep, Vu8 contactSleep, float penetrationTolerance,
                               View<const std::uint8_t*> yield) {
  const float deepest = -penetrationTolerance;
  const bool yielding = yield.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::contact_sleep", rangeOf(nContacts), KOKKOS_LAMBDA(const std::int64_t c) {
        const ContactC& ct = contacts(c);
        const int a = realIndices(ct.bodyA);
        const int b = ct.bodyB >= 0 ? realIndices(ct.bodyB) : -1;
        // A NaN gap is not known to be shallow: it stays in the solve.
        bool masked = ct.gap >= deepest && asleep(a) != 0 && (b < 0 || asleep(b) != 0);
        if (masked && yielding) masked = yield(a) == 0 && (b < 0 || yield(b) == 0);
        contactSleep(c) = masked ? 1 : 0;
      });
  ExecSpace().fence();
}

void buildInvMassEffKokkos(int n, View<const std::uint8_t*> asleep, View<const int*> realIndices,
                           View<const float*> invMass, Vf invMassEff, View<const float* [3]> invInertia,
                           V3 invInertiaEff, float immovableFrac, View<const std::uint8_t*> yield,
                           Vf invMassPos) {
  const bool position = invMassPos.extent(0) > 0;
  Kokkos::parallel_for(
      "gralon::dem::inv_mass_eff", rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
        const int r = realIndices(i);
        const float f = asleep(r) != 0 ? immovableFrac : 1.f;
        invMassEff(i) = f == 1.f ? invMass(i) : invMass(i) * f;
        if (position) invMassPos(i) = yield(r) != 0 ? invMass(i) : invMassEff(i);
        for (int d = 0; d < 3; ++d) invInertiaEff(i, d) = f == 1.f ? invInertia(i, d) : invInertia(i, d) * f;
      });
  ExecSpace().fence();
}

void markPushedBodiesKokkos(View<const ContactC*> contacts, int nContacts, View<const int*> realIndices,
                            View<const float*> invMass, View<const float*> multipliers, int nOwned, float reach,
                            Vu8 pushed, const SleeperPress& press, View<const float*> invMassPos, Vu8 yield,
                            float penetrationTolerance, View<float* [3]> overlap) {
  if (nOwned <= 0) return;
  deepCopyOn(ExecSpace(), Kokkos::subview(pushed, std::make_pair(0, nOwned)), std::uint8_t(0));
  const bool yielding = yield.extent(0) > 0 && invMassPos.extent(0) > 0 && press.asleep.extent(0) > 0;
  const float deepest = -penetrationTolerance;
  if (yield.extent(0) > 0 && !yielding)
    deepCopyOn(ExecSpace(), Kokkos::subview(yield, std::make_pair(0, nOwned)), std::uint8_t(0));
  const bool judgeDeep = yielding && overlap.extent(0) >= static_cast<std::size_t>(nOwned);
  if (judgeDeep) deepCopyOn(ExecSpace(), Kokkos::subview(overlap, std::make_pair(0, nOwned), 1), 0.f);
  const bool gather = press.load.extent(0) > 0 && press.dt > 0.f;
  const V3 load = press.load;
  const View<const std::uint8_t*> asleep = press.asleep;
  const float dt = press.dt;
  if (nContacts > 0)
    Kokkos::parallel_for(
        "gralon::dem::mark_pushed", rangeOf(nContacts), KOKKOS_LAMBDA(const std::int64_t c) {
          const float lambda = multipliers(c);
          if (!(lambda > 0.f)) return;
          const ContactC& ct = contacts(c);
          const int a = realIndices(ct.bodyA);
          if (a < nOwned && !(reach >= invMass(a) * lambda)) pushed(a) = 1;
          if (ct.bodyB < 0) return;
          const int b = realIndices(ct.bodyB);
          if (b < nOwned && !(reach >= invMass(b) * lambda)) pushed(b) = 1;
          if (yielding && a != b) {
            // Pushed by position farther than a quiet body moves against a
            // sleeper, the pusher is pinched there: the sleeper yields. A
            // sleeper still in an overlap deeper than the tolerance is marked
            // too: one that yielded keeps yielding while it is, and passes
            // the pinch on to the sleepers it presses into.
            const bool sa = asleep(a) != 0, sb = asleep(b) != 0;
            if (sa && a < nOwned && !(reach >= invMassPos(ct.bodyB) * lambda))
              Kokkos::atomic_or(&yield(a), std::uint8_t(2));
            if (sb && b < nOwned && !(reach >= invMassPos(ct.bodyA) * lambda))
              Kokkos::atomic_or(&yield(b), std::uint8_t(2));
            if (!(ct.gap >= deepest)) {
              if (sa && a < nOwned) {
                Kokkos::atomic_or(&yield(a), std::uint8_t(4));
                if (judgeDeep) Kokkos::atomic_max(&overlap(a, 1), -ct.gap);
              }
              if (sb && b < nOwned) {
                Kokkos::atomic_or(&yield(b), std::uint8_t(4));
                if (judgeDeep) Kokkos::atomic_max(&overlap(b, 1), -ct.gap);
              }
            }
          }
          if (!gather) return;
          // The normal points from B's surface towards A: the push moves A
          // along it and B against it.
          const int end = sleepingEnd(asleep, a, b);
          if (end == 0 || !(invMass(end > 0 ? b : a) > 0.f)) return;
          const float dir[3] = {float(end) * ct.normal[0], float(end) * ct.normal[1], float(end) * ct.normal[2]};
          const float len = Kokkos::sqrt(norm2(dir[0], dir[1], dir[2]));
          if (len > 0.f) addLoad(load, end > 0 ? a : b, lambda / dt, dir, len);
        });
  if (judgeDeep) {
    // A sleeper yields to a deep overlap only while the overlap is being
    // worked out. A ring jammed in another's hole, pushed out of it both ways
    // at once, cannot be moved out by its centre: kept yielding, the small rest
    // of those pushes walked it through the sleeping bed at 0.3 mm/s, or an
    // awake grain jammed so pushed its sleeping neighbour on.
    Kokkos::parallel_for(
        "gralon::dem::judge_deep_overlap", rangeOf(nOwned), KOKKOS_LAMBDA(const std::int64_t i) {
          const float now = overlap(i, 1);
          const float best = overlap(i, 0);
          if (!(now > 0.f)) {
            overlap(i, 0) = overlap(i, 2) = 0.f;
            return;
          }
          if (!(best > 0.f) || now < kDeepOverlapShrink * best) {
            overlap(i, 0) = now;
            overlap(i, 2) = 0.f;
            return;
          }
          overlap(i, 2) += 1.f;
          if (overlap(i, 2) > kDeepOverlapStall) yield(i) = static_cast<std::uint8_t>(yield(i) & ~6);
        });
  }
  if (yielding) {
    // Bits: 1 yielded in this substep, 2 yields in the next, 4 in a deep overlap.
    if (nContacts > 0)
      Kokkos::parallel_for(
          "gralon::dem::pass_yield_on", rangeOf(nContacts), KOKKOS_LAMBDA(const std::int64_t c) {
            const ContactC& ct = contacts(c);
            if (ct.bodyB < 0 || !(multipliers(c) > 0.f)) return;
            const int a = realIndices(ct.bodyA), b = realIndices(ct.bodyB);
            if (a == b || asleep(a) == 0 || asleep(b) == 0) return;
            const std::uint8_t ya = Kokkos::atomic_load(&yield(a)), yb = Kokkos::atomic_load(&yield(b));
            if (b < nOwned && (ya & 5) == 5) Kokkos::atomic_or(&yield(b), std::uint8_t(2));
            if (a < nOwned && (yb & 5) == 5) Kokkos::atomic_or(&yield(a), std::uint8_t(2));
          });
    Kokkos::parallel_for(
        "gralon::dem::settle_yield", rangeOf(nOwned), KOKKOS_LAMBDA(const std::int64_t i) {
          const std::uint8_t y = yield(i);
          yield(i) = asleep(i) != 0 && ((y & 2) != 0 || (y & 5) == 5) ? 1 : 0;
        });
  }
  ExecSpace().fence();
}

void markClosingBodiesKokkos(View<const ContactC*> contacts, int nClosable, View<const float*> closable,
                             View<const int*> realIndices, int nOwned, float reach, Vu8 pushed) {
  if (nOwned <= 0 || nClosable <= 0) return;
  Kokkos::parallel_for(
      "gralon::dem::mark_closing", rangeOf(nClosable), KOKKOS_LAMBDA(const std::int64_t c) {
        const float pull = closable(c);
        const ContactC& ct = contacts(c);
        if (!(pull > 0.f) || !(ct.gap - pull > reach)) return;
        const int a = realIndices(ct.bodyA);
        if (a < nOwned) pushed(a) = 1;
        if (ct.bodyB < 0) return;
        const int b = realIndices(ct.bodyB);
        if (b < nOwned) pushed(b) = 1;
      });
  ExecSpace().fence();
}

void markSupportedBodiesKokkos(View<const ManifoldC*> manifolds, int nManifolds, View<const int*> realIndices,
                               F3 gravityDir, View<const float*> lambda,
                               View<const float*> invMass, int nOwned, Vu8 supported,
                               View<const float* [3]> lambdaT, const SleeperPress& press) {
  if (nOwned <= 0) return;
  const bool gather = press.load.extent(0) > 0;
  const bool friction = lambdaT.extent(0) > 0;
  const V3 load = press.load;
  const View<const std::uint8_t*> asleep = press.asleep;
  // Nothing moves a fixed body, so no load is needed to hold it.
  Kokkos::parallel_for(
      "gralon::dem::mark_fixed", rangeOf(nOwned),
      KOKKOS_LAMBDA(const std::int64_t i) { supported(i) = invMass(i) == 0.f ? 1 : 0; });
  if (nManifolds > 0)
    Kokkos::parallel_for(
        "gralon::dem::mark_supported", rangeOf(nManifolds), KOKKOS_LAMBDA(const std::int64_t m) {
          const ManifoldC& mf = manifolds(m);
          if (mf.count < 1 || !(lambda(m) > 0.f)) return;
          if (gather && mf.bodyB >= 0) {
            // The rows put -lambda n + lambdaT on A and the opposite on B.
            const int a = realIndices(mf.bodyA), b = realIndices(mf.bodyB);
            const int sleeper = sleepingEnd(asleep, a, b);
            if (sleeper != 0 && invMass(sleeper > 0 ? b : a) > 0.f) {
              const float sign = sleeper > 0 ? -1.f : 1.f;
              float j[3];
              for (int d = 0; d < 3; ++d)
                j[d] = sign * (lambda(m) * mf.normalSum[d] - (friction ? lambdaT(m, d) : 0.f));
              addLoad(load, sleeper > 0 ? a : b, 1.f, j, 1.f);
            }
          }
          const int end = liftedEnd(mf, gravityDir);
          if (end == 0 || (end < 0 && mf.bodyB < 0)) return;
          const int held = realIndices(end > 0 ? mf.bodyA : mf.bodyB);
          if (held < nOwned) supported(held) = 1;
        });
  ExecSpace().fence();
}

void updateSleepKokkos(int nOwned, View<const float* [3]> vel, View<const float* [3]> angVel,
                       View<const float*> rad, View<const std::uint8_t*> groundedLevel,
                       View<const std::uint8_t*> sleepMovingWall, Vu8 asleep, Vu8 sleepCounter, float threshold,
                       int sleepConsecutive, V3 velOut, V3 angVelOut, View<const std::uint8_t*> pushed,
                       View<const std::uint8_t*> supported) {
  const float t2 = threshold * threshold;
  // The counter is a byte that stops at 255: a larger requirement would keep
  // every body awake for ever, and one below 1 would store a wrapped count.
  const int need = sleepConsecutive < 1 ? 1
                   : sleepConsecutive > kMaxSleepConsecutive ? kMaxSleepConsecutive
                                                             : sleepConsecutive;
  Kokkos::parallel_for(
      "gralon::dem::update_sleep", rangeOf(nOwned), KOKKOS_LAMBDA(const std::int64_t i) {
        if (asleep(i) != 0) return;
        const float r = rad(i);
        const bool quiet = t2 > norm2(vel(i, 0), vel(i, 1), vel(i, 2)) &&
                           t2 > (norm2(angVel(i, 0), angVel(i, 1), angVel(i, 2)) * r) * r &&
                           groundedLevel(i) != 0 && sleepMovingWall(i) == 0 &&
                           (pushed.extent(0) == 0 || pushed(i) == 0) &&
                           (supported.extent(0) == 0 || supported(i) != 0);
        if (!quiet) {
          sleepCounter(i) = 0;
          return;
        }
        int k = sleepCounter(i) + 1;
        if (k >= need) {
          asleep(i) = 1;
          for (int d = 0; d < 3; ++d) {
            velOut(i, d) = 0.f;
            angVelOut(i, d) = 0.f;
          }
          k = need;
        }
        sleepCounter(i) = static_cast<std::uint8_t>(k < kMaxSleepConsecutive ? k : kMaxSleepConsecutive);
      });
  ExecSpace().fence();
}

int countAsleepKokkos(int nOwned, View<const std::uint8_t*> asleep) {
  int total = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::count_asleep", rangeOf(nOwned),
      KOKKOS_LAMBDA(const std::int64_t i, int& sum) { sum += asleep(i) != 0 ? 1 : 0; }, total);
  return total;
}

}  // namespace gralon::dem
