/*
 * Wakes sleeping bodies when something outside the solver changes them or their support. Setters
 * compare each row as they write it, and moved walls are marked first, then matched against the
 * contact list. For storage the caller can write directly, a record of position, velocity and
 * inverse mass is taken when the view is handed out, compared at the start of a substep and
 * refreshed at its end. Waking a single body clears its flag and quiet counter, while waking all
 * also resets the contact history used for sleeping.
 */
#include "dem/state/CallerWrites.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace gralon::dem {
namespace {

// Position, velocity and inverse mass of one body, in this order.
constexpr int kRecorded = 7;

// Bitwise, so that a NaN written over a NaN counts as unchanged and any other
// write as a change.
KOKKOS_INLINE_FUNCTION bool same(float a, float b) {
  // Comparing bits also makes 0.0 and -0.0 differ, so writing one over the other wakes the body.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

template <class V>
void writeRowsWaking(Particles& p, const V& view, const std::vector<float>& values) {
  const std::size_t n = static_cast<std::size_t>(p.numParticles);
  // Fewer values than bodies means no complete row width, so nothing is written and no body wakes.
  if (n == 0 || values.size() < n) return;
  // The row width comes from the input: 30 values for 10 bodies give 3. It has to match the view's
  // own floats per row, since the flat index i * k + c addresses both arrays.
  const std::size_t k = values.size() / n;
  float* data = view.data();
  for (std::size_t i = 0; i < n; ++i) {
    bool changed = false;
    for (std::size_t c = 0; c < k; ++c) {
      // The old value must be compared before the next line overwrites it.
      changed = changed || !same(data[i * k + c], values[i * k + c]);
      data[i * k + c] = values[i * k + c];
    }
    if (changed) wakeBody(p, static_cast<int>(i));
  }
}

// Only grows, and keeps the rows already recorded.
void ensureRecordRows(Particles& p) {
  const auto rows = static_cast<std::size_t>(p.numParticles);
  if (p.sleeperRecord.extent(0) < rows) Kokkos::resize(p.sleeperRecord, rows);
}

}  // namespace

void wakeBody(Particles& p, int i) {
  p.asleep(i) = 0;
  p.sleepCounter(i) = 0;
}

void wakeAllBodies(Particles& p) {
  if (p.asleep.data() == nullptr) return;  // released by finalize
  deepCopyOn(p.asleep, std::uint8_t(0));
  deepCopyOn(p.sleepCounter, std::uint8_t(0));
  deepCopyOn(p.sleepMovingWall, std::uint8_t(0));
  deepCopyOn(p.sleepCurCount, 0);
  deepCopyOn(p.sleepPrevCount, 0);
}

void markWallMoved(Particles& p, int wallIndex) {
  if (wallIndex < 0) return;
  const auto rows = static_cast<std::size_t>(wallIndex) + 1;
  if (p.wallMoved.extent(0) < rows) {
    // Sized for all current walls at once, so marking wall 2 of 10 allocates 10 rows and later
    // marks need no resize. A resize keeps marks already set.
    const std::size_t grown = std::max<std::size_t>(rows, static_cast<std::size_t>(p.numWalls));
    if (p.wallMoved.data() == nullptr)
      p.wallMoved = Vu8("gralon::dem::wallMoved", grown);
    else
      Kokkos::resize(p.wallMoved, grown);
  }
  p.wallMoved(wallIndex) = 1;
  p.wallsMoved = true;
}

int wakeAtMovedWallsKokkos(Particles& p, int nContacts) {
  if (!p.wallsMoved || p.asleep.data() == nullptr) return 0;
  // The count may exceed the rows the contact view holds, so it is cut to the extent before
  // indexing.
  const std::int64_t n = std::min<std::int64_t>(nContacts, static_cast<std::int64_t>(p.contacts.extent(0)));
  const View<const ContactC*> contacts = p.contacts;
  const View<const std::uint8_t*> moved = p.wallMoved;
  const auto walls = static_cast<int>(moved.extent(0));
  const int planes = p.numPlanes, owned = p.numParticles;
  const Vu8 asleep = p.asleep, counter = p.sleepCounter, grounded = p.groundedLevel, front = p.sleepWakeFront;
  int touching = 0;
  Kokkos::parallel_reduce(
      "gralon::dem::wake_at_moved_walls", rangeOf(n),
      KOKKOS_LAMBDA(const std::int64_t c, int& count) {
        const ContactC& ct = contacts(c);
        if (ct.bodyB >= 0 || ct.bodyA < 0 || ct.bodyA >= owned) return;
        // Static boundaries are stored as the complement of their index, planes before walls. With
        // 2 planes, bodyB = -4 gives ~(-4) - 2 = 1, wall 1, while bodyB = -1 gives -2, a plane,
        // and is skipped below.
        const int w = ~ct.bodyB - planes;
        if (w < 0 || w >= walls || moved(w) == 0) return;
        // Every writer stores the same values. The support the wall gave has
        // moved: a level kept from it would let the body, slow at the start of
        // its fall, count as grounded and fall asleep again in mid-air. A wall
        // still holding it up grounds it again in the solve.
        Kokkos::atomic_store(&asleep(ct.bodyA), std::uint8_t(0));
        Kokkos::atomic_store(&counter(ct.bodyA), std::uint8_t(0));
        Kokkos::atomic_store(&grounded(ct.bodyA), std::uint8_t(0));
        Kokkos::atomic_store(&front(ct.bodyA), std::uint8_t(1));
        // Counts contacts, not bodies: one body with three contacts on moved walls adds three,
        // whether or not it was asleep.
        ++count;
      },
      touching);
  return touching;
}

void clearMovedWalls(Particles& p) {
  if (!p.wallsMoved) return;
  deepCopyOn(p.wallMoved, std::uint8_t(0));
  p.wallsMoved = false;
}

void writeBodyRows(Particles& p, const V3& view, const std::vector<float>& values) {
  writeRowsWaking(p, view, values);
}
void writeBodyRows(Particles& p, const V4& view, const std::vector<float>& values) {
  writeRowsWaking(p, view, values);
}
void writeBodyRows(Particles& p, const Vf& view, const std::vector<float>& values) {
  writeRowsWaking(p, view, values);
}

void clearBodyRows(Particles& p, const V3& view) {
  // Must run before the fill, which erases the loads being tested.
  for (int i = 0; i < p.numParticles; ++i)
    if (view(i, 0) != 0.f || view(i, 1) != 0.f || view(i, 2) != 0.f) wakeBody(p, i);
  deepCopyOn(view, 0.f);
}

void endLoadBypass(Particles& p) {
  // The caller has to lower its flag first; while either is still set, nothing wakes.
  if (!p.externalForceFlag && !p.externalTorqueFlag) wakeAllBodies(p);
}

void watchCallerViews(Particles& p) {
  p.callerViewsOut = true;
  // Every body is recorded here, awake or not, so each sleeper has a baseline before the caller
  // can write.
  ensureRecordRows(p);
  const View<float* [kRecorded]> record = p.sleeperRecord;
  const V3 pos = p.pos, vel = p.vel;
  const Vf invMass = p.invMass;
  Kokkos::parallel_for(
      "gralon::dem::record_sleepers", rangeOf(p.numParticles), KOKKOS_LAMBDA(const std::int64_t i) {
        for (int d = 0; d < 3; ++d) {
          record(i, d) = pos(i, d);
          record(i, 3 + d) = vel(i, d);
        }
        record(i, 6) = invMass(i);
      });
  ExecSpace().fence();
}

void wakeWrittenSleepers(Particles& p) {
  // With fewer recorded rows than bodies there is no baseline for some of them, so the whole
  // comparison is skipped until the record is refreshed.
  if (!p.callerViewsOut || p.sleeperRecord.extent(0) < static_cast<std::size_t>(p.numParticles)) return;
  const View<const float* [kRecorded]> record = p.sleeperRecord;
  const V3 pos = p.pos, vel = p.vel;
  const Vf invMass = p.invMass;
  const Vu8 asleep = p.asleep, counter = p.sleepCounter;
  Kokkos::parallel_for(
      "gralon::dem::wake_written", rangeOf(p.numParticles), KOKKOS_LAMBDA(const std::int64_t i) {
        if (asleep(i) == 0) return;
        bool kept = same(record(i, 6), invMass(i));
        for (int d = 0; d < 3; ++d) kept = kept && same(record(i, d), pos(i, d)) && same(record(i, 3 + d), vel(i, d));
        if (kept) return;
        asleep(i) = 0;
        counter(i) = 0;
      });
  ExecSpace().fence();
}

void recordSleeperValues(Particles& p) {
  if (!p.callerViewsOut) return;
  // The body count may have grown since the record was last sized.
  ensureRecordRows(p);
  const View<float* [kRecorded]> record = p.sleeperRecord;
  const V3 pos = p.pos, vel = p.vel;
  const Vf invMass = p.invMass;
  const Vu8 asleep = p.asleep;
  // Only sleepers are compared, so only theirs are needed.
  Kokkos::parallel_for(
      "gralon::dem::record_sleepers", rangeOf(p.numParticles), KOKKOS_LAMBDA(const std::int64_t i) {
        if (asleep(i) == 0) return;
        for (int d = 0; d < 3; ++d) {
          record(i, d) = pos(i, d);
          record(i, 3 + d) = vel(i, d);
        }
        record(i, 6) = invMass(i);
      });
  ExecSpace().fence();
}

}  // namespace gralon::dem
