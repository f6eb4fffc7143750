#include "core/LaunchSpace.hpp"

#include "core/ThreadCount.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace gralon::core {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex instanceMutex;
std::atomic<ExecSpace*> instance{nullptr};

void releaseInstance() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  delete instance.exchange(nullptr);
}

// Pool substeps between two re-measures of the calling thread alone: one
// substep in this many runs at the slower speed on an idle machine.
constexpr int kPoolRun = 256;
// Substeps on the calling thread before the pool is tried again, after the
// pool lost; doubled on each further loss up to the largest.
constexpr int kFirstBackoff = 4;
constexpr int kLargestBackoff = 256;
// A pool substep that has run this long against the calling thread's time is
// finished on the calling thread.
constexpr double kGiveUpFactor = 1.5;
// Both comparisons allow this much more on the pool: a stalled pool costs
// milliseconds, while substeps of a few microseconds differ by noise alone.
constexpr double kSlackSeconds = 0.5e-3;

// Whether every core already runs some other thread: then a launch on the pool
// waits for descheduled pool threads, and a trial of it costs a stalled launch
// (tens of milliseconds) to learn what this says in microseconds. The kernel's
// count of runnable threads includes the caller and any pool thread still
// spinning, at most pool size of them, so an idle machine never reads as full.
// The process's confinement is read only when the count says full.
bool loadavgSaysSaturated() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long cpus = online > 0 ? online : 1;
  if (!detail::othersFillTheCores(text, cpus)) return false;
  // A quota is set when the job starts; the affinity may be narrowed later.
  static const int quota = cgroupCpuLimit("/sys/fs/cgroup", "/proc/self/cgroup");
  return detail::coresReadFull({text, cpus, affinityCpuCount(), quota});
}

std::atomic<bool (*)()> saturationProbe{loadavgSaysSaturated};

// Per calling thread and kind of loop: each thread that steps a simulation
// times its own substeps, and the two engines' steps differ in length.
struct PoolChoice {
  bool pool = true;          // where the current substep runs
  bool gaveUp = false;       // the current pool substep left the pool
  Clock::time_point start{};
  double serialSeconds = 0;  // smoothed time of a calling-thread substep; 0 before the first
  bool poolMode = true;      // between substeps: the pool is the faster
  int untilTrial = 0;        // calling-thread substeps left before the pool is tried
  int backoff = kFirstBackoff;
  int poolRun = 0;           // pool substeps since the calling thread was last measured
  double suspect = 0;        // a pool substep that ran slower than the calling thread's measure; 0: none
};

thread_local PoolChoice choices[2];
thread_local PoolChoice* active = nullptr;  // the open or last substep's
thread_local int depth = 0;

}  // namespace

namespace detail {

bool othersFillTheCores(const char* loadavg, long cpus) {
  // "0.52 0.58 0.59 R/T last-pid": R runnable threads now, T in all.
  const char* field = loadavg;
  for (int k = 0; k < 3; ++k) {
    while (*field == ' ') ++field;
    while (*field && *field != ' ') ++field;
  }
  char* end = nullptr;
  const long running = std::strtol(field, &end, 10);
  if (end == field || *end != '/') return false;
  return running - 1 >= cpus;  // all but the calling thread
}

bool coresReadFull(const CoreCensus& census) {
  const bool confined = census.affinityCpus < census.onlineCpus || census.cpuQuota > 0;
  return !confined && othersFillTheCores(census.loadavg, census.onlineCpus);
}

void setSaturationProbe(bool (*probe)()) { saturationProbe.store(probe ? probe : loadavgSaysSaturated); }

}  // namespace detail

ExecSpace callingThreadSpace() {
  if (ExecSpace* made = instance.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (ExecSpace* made = instance.load(std::memory_order_acquire)) return *made;
#if defined(KOKKOS_ENABLE_OPENMP)
  static_assert(std::is_same_v<ExecSpace, Kokkos::OpenMP>, "the engine runs on the OpenMP back end");
  auto* made = new ExecSpace(1);
#else
  auto* made = new ExecSpace();
#endif
  instance.store(made, std::memory_order_release);
  // The instance holds runtime resources; a later initialize makes a new one.
  Kokkos::push_finalize_hook(releaseInstance);
  return *made;
}

ExecSpace launchSpace(const ExecSpace& space, std::int64_t items) {
  if (space.concurrency() == 1) return space;
  if (items < kPoolLaunchItems) return callingThreadSpace();
  // Between substeps (a step call's set-up, a read-back) the last loop's
  // verdict holds: while the pool lost there, it would lose here.
  if (depth == 0) return active && !active->poolMode ? callingThreadSpace() : space;
  PoolChoice& c = *active;
  if (!c.pool || c.gaveUp) return callingThreadSpace();
  const double elapsed = std::chrono::duration<double>(Clock::now() - c.start).count();
  if (elapsed > kGiveUpFactor * c.serialSeconds + kSlackSeconds) {
    c.gaveUp = true;
    return callingThreadSpace();
  }
  return space;
}

TimedSubstep::TimedSubstep(SubstepLoop loop) : outermost_(depth++ == 0) {
  if (!outermost_) return;
  active = &choices[loop == SubstepLoop::Hertz ? 1 : 0];
  PoolChoice& c = *active;
  const bool wasPool = c.pool;
  if (c.serialSeconds == 0) {
    c.pool = false;  // the first substep measures the calling thread
  } else if (c.suspect > 0) {
    c.pool = false;  // checks a slow pool substep against the calling thread now
  } else if (c.poolMode) {
    c.pool = c.poolRun < kPoolRun;
  } else {
    c.pool = c.untilTrial == 0;
    if (c.untilTrial > 0) --c.untilTrial;
  }
  if (c.pool && !wasPool && saturationProbe.load()()) {
    // A trial on full cores is lost before it starts; the backoff does not
    // grow, so the pool is back a few substeps after the cores free up.
    c.pool = false;
    c.poolMode = false;
    c.untilTrial = kFirstBackoff;
  }
  c.gaveUp = false;
  c.start = Clock::now();
}

TimedSubstep::~TimedSubstep() {
  --depth;
  if (!outermost_) return;
  PoolChoice& c = *active;
  const double seconds = std::chrono::duration<double>(Clock::now() - c.start).count();
  if (!c.pool) {
    c.serialSeconds = c.serialSeconds == 0 ? seconds : 0.5 * (c.serialSeconds + seconds);
    c.poolRun = 0;  // back to the pool (if it was the faster) for another run
    if (c.suspect > 0) {
      if (c.suspect > seconds + kSlackSeconds) {
        // The pool is slower: this substep counts as the first of the backoff.
        c.poolMode = false;
        c.untilTrial = c.backoff - 1;
        c.backoff = std::min(2 * c.backoff, kLargestBackoff);
      } else {
        c.poolMode = true;
        c.backoff = kFirstBackoff;
      }
      c.suspect = 0;
    }
    return;
  }
  if (c.gaveUp || seconds > c.serialSeconds + kSlackSeconds) {
    // The measure it lost to may be old: a pour grows heavier substep by
    // substep, and one substep can take a passing hiccup. The next substep, on
    // the calling thread, tells whether the pool is the slower now; launches
    // until then stay on the calling thread.
    c.suspect = seconds;
    c.poolMode = false;
  } else {
    c.poolMode = true;
    c.backoff = kFirstBackoff;
    ++c.poolRun;
  }
}

}  // namespace gralon::core
