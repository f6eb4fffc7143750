#pragma once
// Where a range launch runs. A launch on the thread pool ends only when every
// pool thread has had a core: a few microseconds on an idle machine, but up to
// milliseconds when other programs hold the cores, and a substep is a few
// hundred launches. So a range with too little work to repay a pool launch runs
// on the calling thread alone, through a one-thread instance of the same
// execution space (one instantiation of each kernel serves both), and a step
// loop that finds its substeps slower on the pool than on the calling thread
// runs them on the calling thread until the pool wins again (TimedSubstep).
#include "core/Views.hpp"

#include <cstdint>

namespace gralon::core {

// Fewest work items for which a light per-item kernel gains from an idle pool
// (bench/contention.py: a bed of 10^3 spheres on the pool takes 0.7 of its
// time on the calling thread alone). Busy cores are the substep timing's
// concern, not this threshold's.
inline constexpr std::int64_t kPoolLaunchItems = 256;

// Work of one item of a heavy kernel (a narrow-phase pair, a broad-phase query,
// a solver row or unit of a colour) in light items: such launches use the pool
// from 16 items.
inline constexpr std::int64_t kHeavyItem = 16;

// The one-thread instance: made on first use, released when Kokkos finalizes.
ExecSpace callingThreadSpace();

// `space` when `items` of work are worth a pool launch and the current substep
// (if any; else the calling thread's last one) runs on the pool or found it the
// faster, else the calling thread's instance.
ExecSpace launchSpace(const ExecSpace& space, std::int64_t items);

// [begin, end) on `space` or on the calling thread; `items` counts the work
// when one index covers several items (tiles, blocks), else it is the length.
template <class... Traits>
Kokkos::RangePolicy<ExecSpace, Traits...> rangeOn(const ExecSpace& space, std::int64_t begin, std::int64_t end,
                                                  std::int64_t items = -1) {
  if (end < begin) end = begin;
  return Kokkos::RangePolicy<ExecSpace, Traits...>(launchSpace(space, items < 0 ? end - begin : items), begin, end);
}

// Kokkos::deep_copy of a view or a value into dst, on the space launchSpace picks
// for dst's size. A plain deep_copy of more than a few kilobytes runs on the
// whole pool, outside the substep's choice, and stalls like any pool launch.
template <class Dst, class Src>
void deepCopyOn(const ExecSpace& space, const Dst& dst, const Src& src) {
  const ExecSpace exec = launchSpace(space, static_cast<std::int64_t>(dst.span()));
  Kokkos::deep_copy(exec, dst, src);
  exec.fence("gralon::dem::deep_copy");
}

template <class Dst, class Src>
void deepCopyOn(const Dst& dst, const Src& src) {
  deepCopyOn(ExecSpace(), dst, src);
}

namespace detail {
// Whether the runnable-thread count of a /proc/loadavg text, less the calling
// thread, is at least `cpus`; false for a text it cannot read.
bool othersFillTheCores(const char* loadavg, long cpus);

// What the busy-core rule reads of the machine and of this process.
struct CoreCensus {
  const char* loadavg;  // the text of /proc/loadavg (whole machine)
  long onlineCpus;      // CPUs online on the machine
  int affinityCpus;     // CPUs this process may run on (0: unknown, read as confined)
  int cpuQuota;         // its control group's CPU limit in CPUs (0: none)
};

// Whether other threads hold every core this process may use. The runnable
// count covers the whole machine, so it answers that only for a process that
// may run on every online CPU and has no quota; for a confined one (affinity,
// a CPU set, a quota, as batch schedulers give) busy cores elsewhere would
// read as its own, so the answer is no and the substep timing alone decides.
bool coresReadFull(const CoreCensus& census);
// How a trial of the pool learns that other threads hold every core; nullptr
// restores the default (/proc/loadavg). Tests stage an idle or a busy machine.
void setSaturationProbe(bool (*probe)());
}  // namespace detail

// One substep of a step loop, timed from construction to destruction. The
// calling thread keeps a measure of its substeps on the pool and on itself:
// it stays on the pool while the pool is faster, re-measures itself now and
// then, and leaves the pool for a growing number of substeps when a pool
// substep is slower, or as soon as one runs past the calling thread's time by
// half again (each with half a millisecond of slack), so a busy machine costs at
// most one such substep at a time. A pool substep is judged slower only against
// the next substep, run on the calling thread: a scene growing heavier (a pour
// landing) or a passing hiccup makes a pool substep outlast an older measure on
// an idle machine too. A return to the pool is not even tried while other
// threads hold every core (coresReadFull).
// Nested scopes count as part of the outermost one. Each kind of loop keeps its
// own measure (a block of force steps is not a substep of the impulse engine).
enum class SubstepLoop { Impulse, Hertz };

class TimedSubstep {
 public:
  explicit TimedSubstep(SubstepLoop loop = SubstepLoop::Impulse);
  ~TimedSubstep();
  TimedSubstep(const TimedSubstep&) = delete;
  TimedSubstep& operator=(const TimedSubstep&) = delete;

 private:
  bool outermost_;
};

}  // namespace gralon::core
