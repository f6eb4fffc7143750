/*
 * Keeps a copy of what a substep may change before its final commit, and writes it back when the
 * substep is stopped. A record is opened first, each group of values is then copied by its own
 * save call, and the undo returns only the groups whose flag is set. The buffers outlive the
 * substep, so their contents count only while the matching flag is set.
 */
#include "dem/step/SubstepUndo.hpp"

#include "dem/state/Growth.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace gralon::dem {

namespace {

// The first n rows of `from` into `to`, which grows (contents dropped) when it
// is too short; the buffers live across substeps.
template <class ViewT>
void keepRows(ViewT& to, const ViewT& from, int n, const char* label) {
  if (to.extent(0) < static_cast<std::size_t>(n))
    to = ViewT(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(label)), static_cast<std::size_t>(n));
  // After a larger earlier substep the buffer can be longer than n, so both ends are cut to n rows
  // to give the copy equal extents.
  const auto rows = std::make_pair(0, n);
  deepCopyOn(Kokkos::subview(to, rows, Kokkos::ALL()), Kokkos::subview(from, rows, Kokkos::ALL()));
}

template <class ViewT>
void keepEntries(ViewT& to, const ViewT& from, int n, const char* label) {
  if (to.extent(0) < static_cast<std::size_t>(n))
    to = ViewT(Kokkos::view_alloc(Kokkos::WithoutInitializing, std::string(label)), static_cast<std::size_t>(n));
  const auto rows = std::make_pair(0, n);
  deepCopyOn(Kokkos::subview(to, rows), Kokkos::subview(from, rows));
}

template <class ViewT>
void putBackEntries(const ViewT& to, const ViewT& from, int n) {
  const auto rows = std::make_pair(0, n);
  deepCopyOn(Kokkos::subview(to, rows), Kokkos::subview(from, rows));
}

template <class ViewT>
void putBackRows(const ViewT& to, const ViewT& from, int n) {
  const auto rows = std::make_pair(0, n);
  deepCopyOn(Kokkos::subview(to, rows, Kokkos::ALL()), Kokkos::subview(from, rows, Kokkos::ALL()));
}

}  // namespace

void beginSubstepUndo(SubstepUndo& undo, const Particles& p) {
  // A negative count would turn into a huge length in the casts to size_t; as 0 it makes every
  // later copy empty.
  undo.n = p.numParticles > 0 ? p.numParticles : 0;
  undo.growthFactor = p.growthFactor;
  undo.open = true;
  undo.sleepSaved = false;
  undo.velocitiesSaved = false;
}

void saveSleepForUndo(SubstepUndo& undo, const Particles& p) {
  keepEntries(undo.asleep, p.asleep, undo.n, "gralon::dem::undo_asleep");
  keepEntries(undo.sleepCounter, p.sleepCounter, undo.n, "gralon::dem::undo_sleepCounter");
  keepEntries(undo.sleepPrevCount, p.sleepPrevCount, undo.n, "gralon::dem::undo_sleepPrevCount");
  // Set last, so a throw from an allocation above leaves this group out of the undo.
  undo.sleepSaved = true;
}

void saveVelocitiesForUndo(SubstepUndo& undo, const Particles& p) {
  keepRows(undo.vel, p.vel, undo.n, "gralon::dem::undo_vel");
  keepRows(undo.angVel, p.angVel, undo.n, "gralon::dem::undo_angVel");
  undo.velocitiesSaved = true;
}

void undoSubstep(const SubstepUndo& undo, Particles& p) {
  if (!undo.open) return;
  if (undo.sleepSaved) {
    putBackEntries(p.asleep, undo.asleep, undo.n);
    putBackEntries(p.sleepCounter, undo.sleepCounter, undo.n);
    putBackEntries(p.sleepPrevCount, undo.sleepPrevCount, undo.n);
  }
  if (undo.velocitiesSaved) {
    putBackRows(p.vel, undo.vel, undo.n);
    putBackRows(p.angVel, undo.angVel, undo.n);
  }
  // The scales have no saved copy and are updated again from the restored factor; a factor of 0 or
  // below is put back without touching them.
  if (p.growthFactor != undo.growthFactor) {
    p.growthFactor = undo.growthFactor;
    if (p.growthFactor > 0.f) updateGrowthScalesKokkos(p.numParticles, p.scale, p.targetScale, p.growthFactor);
  }
  // Waits for queued Kokkos work, so the state is whole before the caller goes on.
  Kokkos::fence("gralon::dem::undo_substep");
}

}  // namespace gralon::dem
