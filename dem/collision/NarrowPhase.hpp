#pragma once
// Narrow phase, particle pairs: every candidate pair row {i, j} is turned into
// one contact per probe point that lies closer than the margin to the other
// body's surface.
//
// A probe is a point of one body tested against the other body's signed
// distance. Shell points probe with radius 0; a body without shell points
// probes with its centre, with its world radius if it is a sphere and 0
// otherwise. Forward probes are body i's points against body j, reverse probes
// (two-way detection only) body j's points against body i; every contact keeps
// the body order (i, j) and a normal pointing from j's surface towards i.
//
// All detectors append to one contact buffer through an atomic counter that
// counts every contact, also past the buffer's end (only rows below the
// capacity are written), and raise the largest penetration through an atomic
// float maximum for every penetrating probe, stored or not. Rows are claimed
// in thread order, so the record order differs from run to run; the set of
// records does not.
#include "core/geom/ShapeNode.hpp"
#include "dem/collision/ContactC.hpp"
#include "dem/collision/DetectionReach.hpp"
#include "dem/shapes/ShapeDesc.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_Core.hpp>

#include <cstddef>

namespace gralon::dem {

using PairRowView = Kokkos::View<const int* [2], Kokkos::HostSpace>;
using ShapeTableView = Kokkos::View<const ShapeDesc*, Kokkos::HostSpace>;
using ContactView = Kokkos::View<ContactC*, Kokkos::HostSpace>;
using CounterView = Kokkos::View<int, Kokkos::HostSpace>;
using OverlapView = Kokkos::View<float, Kokkos::HostSpace>;
using NodeTableView = Kokkos::View<const core::geom::ShapeNode<float>*, Kokkos::HostSpace>;

namespace detail {

// Raises *target to value unless it is already greater. Compare-and-swap on
// the float's bits, so a NaN already stored is replaced instead of spinning.
KOKKOS_INLINE_FUNCTION void atomicMaxFloat(float* target, float value) {
  static_assert(sizeof(float) == sizeof(int));
  int* bits = reinterpret_cast<int*>(target);
  float current = Kokkos::atomic_load(target);
  while (!(current > value)) {
    const int expected = Kokkos::bit_cast<int>(current);
    const int seen = Kokkos::atomic_compare_exchange(bits, expected, Kokkos::bit_cast<int>(value));
    if (seen == expected) return;
    current = Kokkos::bit_cast<float>(seen);
  }
}

// Contacts of one work item, held back until a batch is full so that threads
// meet at the shared counter once per batch rather than once per contact, and
// write whole runs of neighbouring rows. Every contact is still counted, also
// past the capacity, and every penetration raises the overlap maximum, stored
// or not; the rows a batch claims are contiguous, so rows below the final
// count (and the capacity) are all written.
struct ContactBatch {
  static constexpr int kSize = 32;

  KOKKOS_INLINE_FUNCTION ContactBatch(const ContactView& contacts, const CounterView& count,
                                      const OverlapView& maxOverlap)
      : contacts(contacts), count(count), maxOverlap(maxOverlap) {}

  // The row the next contact is built in; it counts once push() is called,
  // so every field must be written first.
  KOKKOS_INLINE_FUNCTION ContactC& next() { return rows[size]; }

  KOKKOS_INLINE_FUNCTION void push() {
    const float gap = rows[size].gap;
    if (-gap > deepest) deepest = -gap;
    if (++size == kSize) flush();
  }

  KOKKOS_INLINE_FUNCTION void add(const ContactC& c) {
    next() = c;
    push();
  }

  // Hands the held contacts and the deepest penetration to the shared buffer.
  KOKKOS_INLINE_FUNCTION void finish() {
    flush();
    if (deepest > 0.f) atomicMaxFloat(&maxOverlap(), deepest);
  }

  KOKKOS_INLINE_FUNCTION void flush() {
    if (size == 0) return;
    const int base = Kokkos::atomic_fetch_add(&count(), size);
    const long long capacity = static_cast<long long>(contacts.extent(0));
    for (int k = 0; k < size && base + k < capacity; ++k) contacts(base + k) = rows[k];
    size = 0;
  }

  ContactView contacts;
  CounterView count;
  OverlapView maxOverlap;
  ContactC rows[kSize];
  int size = 0;
  float deepest = 0.f;
};

// Rows (pairs or particles) per work item of the contact kernels over n rows:
// enough items for the dynamic hand-out to balance shelled against sphere rows,
// yet few enough that the threads rarely meet at the batches' shared counter,
// which every work item visits at least once.
inline int rowsPerWorkItem(int n, int concurrency) {
  const int balanced = n / (16 * (concurrency > 0 ? concurrency : 1));
  return balanced < 32 ? 32 : (balanced > 1024 ? 1024 : balanced);
}

// A shape id can be used when it names a row of "shapes" whose shell points
// lie inside "shell"; particles with any other id make no contacts.
template <class ShapeTable, class Shell>
KOKKOS_INLINE_FUNCTION bool usableShape(const ShapeTable& shapes, const Shell& shell, int id) {
  if (id < 0 || static_cast<std::size_t>(id) >= shapes.extent(0)) return false;
  const ShapeDesc& s = shapes(id);
  return s.shellCount <= 0 ||
         (s.shellOffset >= 0 && static_cast<std::size_t>(s.shellOffset) + s.shellCount <= shell.extent(0));
}

}  // namespace detail

// Pair rows 0 .. nPairs-1 (nPairs is clamped to the rows of `pairs`), kernel
// "gralon::dem::np::contacts"; fences `exec` before returning.
// The capacity is the row count of `contacts`. `grid` holds the samples of grid
// shapes ("sdfGrid"), `shapeNodes` the node table of composed shapes
// ("shapeNodes"). Restitution and friction come from `pairMaterials` at the two
// material ids when the table has rows and both ids are below 8, else -1 (the
// global settings). A pair's margin is `margin` plus its faster body's reach.
// Shell points flagged in `shellTwin` (repeats of an earlier point of their
// shape) make no probe; an empty `shellTwin` probes every point.
void detectContactsKokkos(const ExecSpace& exec, PairRowView pairs, int nPairs, PosView pos, QuatView quat,
                          ScalarF scale, ScalarI shapeId, ShapeTableView shapes, ShellView shell, float globalScale,
                          float margin, ContactView contacts, CounterView count, OverlapView maxOverlap,
                          GridView grid, MatIdView materialId, PairTableView pairMaterials, bool twoWay,
                          NodeTableView shapeNodes, const DetectionReach& reach = {},
                          View<const std::uint8_t*> shellTwin = {});
void detectContactsKokkos(PairRowView pairs, int nPairs, PosView pos, QuatView quat, ScalarF scale, ScalarI shapeId,
                          ShapeTableView shapes, ShellView shell, float globalScale, float margin,
                          ContactView contacts, CounterView count, OverlapView maxOverlap, GridView grid,
                          MatIdView materialId, PairTableView pairMaterials, bool twoWay, NodeTableView shapeNodes,
                          const DetectionReach& reach = {});

}  // namespace gralon::dem
