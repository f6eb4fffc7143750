// Where launches run: small ranges on the calling thread, large ones on the pool,
// and a step loop's substeps leaving the pool while it is slower than the calling
// thread. Pool slowness is staged with sleeps tens of milliseconds long against
// substeps that otherwise take microseconds, so the choices do not hang on timing.
#include "core/LaunchSpace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace gralon::core;

namespace {

constexpr std::int64_t kBig = 1 << 20;

bool idleMachine() { return false; }
bool busyMachine() { return true; }

bool onPool() { return launchSpace(ExecSpace(), kBig).concurrency() > 1; }

// One substep; `stall` stages a pool that is slow to come back.
bool substep(std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  const TimedSubstep timed;
  const bool pool = onPool();
  if (pool) std::this_thread::sleep_for(stall);
  return pool;
}

// One substep whose own work takes `work`, wherever it runs (a scene grown heavier).
bool heavySubstep(std::chrono::milliseconds work) {
  const TimedSubstep timed;
  const bool pool = onPool();
  std::this_thread::sleep_for(work);
  return pool;
}

}  // namespace

TEST(LaunchSpace, SmallRangesRunOnTheCallingThreadAndLargeOnesOnThePool) {
  if (ExecSpace().concurrency() < 2) GTEST_SKIP() << "needs a pool of two threads";
  const ExecSpace pool;
  // Outside a step loop the size alone decides; `items` counts tiled work.
  EXPECT_EQ(rangeOn(pool, 0, kPoolLaunchItems - 1).space().concurrency(), 1);
  EXPECT_EQ(rangeOn(pool, 0, kPoolLaunchItems).space().concurrency(), pool.concurrency());
  EXPECT_EQ(rangeOn(pool, 0, 4, kPoolLaunchItems).space().concurrency(), pool.concurrency());
  EXPECT_EQ(rangeOn(pool, 5, 3).end(), 5u);  // an inverted range is empty

  // The calling thread's instance runs a kernel like the pool does.
  Kokkos::View<int*, Kokkos::HostSpace> hits("hits", 100);
  Kokkos::parallel_for("gralon::dem::test_launch", rangeOn(pool, 0, 100), KOKKOS_LAMBDA(std::int64_t i) {
    hits(i) += static_cast<int>(i);
  });
  int sum = 0;
  for (int i = 0; i < 100; ++i) sum += hits(i);
  EXPECT_EQ(sum, 99 * 100 / 2);
}

TEST(LaunchSpace, SubstepsLeaveASlowPoolAndComeBackWhenItIsFast) {
  if (ExecSpace().concurrency() < 2) GTEST_SKIP() << "needs a pool of two threads";
  using std::chrono::milliseconds;
  detail::setSaturationProbe(idleMachine);  // whatever else runs on the machine now
  // The first substep of a thread measures the calling thread alone.
  EXPECT_FALSE(substep());
  // A fast pool substep keeps the pool.
  EXPECT_TRUE(substep());
  EXPECT_TRUE(substep());
  // A pool substep far slower than the calling thread's: the next launch inside
  // it already leaves the pool, and the next 4 substeps stay on the calling thread.
  {
    const TimedSubstep timed;
    ASSERT_TRUE(onPool());
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(onPool());
  }
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(substep()) << k;
  // The trial after them is slow again: 8 substeps on the calling thread.
  EXPECT_TRUE(substep(milliseconds(30)));
  for (int k = 0; k < 8; ++k) EXPECT_FALSE(substep()) << k;
  // A fast trial brings the pool back, and nested scopes count as one substep.
  EXPECT_TRUE(substep());
  {
    const TimedSubstep outer;
    const TimedSubstep inner;
    EXPECT_TRUE(onPool());
  }
  EXPECT_TRUE(substep());
  detail::setSaturationProbe(nullptr);
}

TEST(LaunchSpace, APoolSubstepSlowedByItsSceneKeepsThePool) {
  if (ExecSpace().concurrency() < 2) GTEST_SKIP() << "needs a pool of two threads";
  using std::chrono::milliseconds;
  std::thread([] {
    detail::setSaturationProbe(idleMachine);
    EXPECT_FALSE(substep());  // measures the calling thread: microseconds
    EXPECT_TRUE(substep());
    // The scene grows heavier (grains of a pour land): a pool substep outlasts
    // the old measure of the calling thread, and the next substep, run on the
    // calling thread to check it, takes longer still.
    EXPECT_TRUE(heavySubstep(milliseconds(30)));
    EXPECT_FALSE(heavySubstep(milliseconds(40)));
    // The pool was not the slower one: it is kept.
    EXPECT_TRUE(substep());
    EXPECT_TRUE(substep());
    EXPECT_TRUE(onPool());
    detail::setSaturationProbe(nullptr);
  }).join();
}

TEST(LaunchSpace, ThePoolIsNotTriedWhileOtherThreadsHoldEveryCore) {
  if (ExecSpace().concurrency() < 2) GTEST_SKIP() << "needs a pool of two threads";
  // A thread of its own starts with no measure of its substeps.
  std::thread([] {
    detail::setSaturationProbe(busyMachine);
    EXPECT_FALSE(substep());  // measures the calling thread
    // Every trial finds the cores full: no substep reaches the pool.
    for (int k = 0; k < 20; ++k) EXPECT_FALSE(substep()) << k;
    // Between substeps the loop's verdict holds too.
    EXPECT_FALSE(onPool());
    // Once they free up, the pool is tried within 4 substeps and kept.
    detail::setSaturationProbe(idleMachine);
    int serial = 0;
    while (!substep() && serial < 10) ++serial;
    EXPECT_LE(serial, 4);
    EXPECT_TRUE(substep());
    EXPECT_TRUE(onPool());
    detail::setSaturationProbe(nullptr);
  }).join();
}

TEST(LaunchSpace, FullCoresAreReadFromTheRunnableThreadCount) {
  // The fourth field of /proc/loadavg counts runnable threads, this one among them.
  EXPECT_TRUE(detail::othersFillTheCores("7.91 6.02 3.10 9/412 8812\n", 8));
  EXPECT_TRUE(detail::othersFillTheCores("12.0 9.00 4.00 30/412 8812\n", 8));
  EXPECT_FALSE(detail::othersFillTheCores("0.52 0.58 0.59 8/412 8812\n", 8));
  EXPECT_FALSE(detail::othersFillTheCores("0.10 0.10 0.10 1/99 7\n", 1));
  EXPECT_FALSE(detail::othersFillTheCores("", 8));
  EXPECT_FALSE(detail::othersFillTheCores("0.52 0.58 0.59", 8));
  EXPECT_FALSE(detail::othersFillTheCores("a b c d/e", 8));
}

// Runnable threads of the whole machine: 9 on 8 online CPUs.
constexpr const char* kFullMachine = "7.91 6.02 3.10 9/412 8812\n";

TEST(LaunchSpace, TheRunnableCountSpeaksOnlyForAProcessThatMayUseEveryCore) {
  struct Case {
    const char* name;
    detail::CoreCensus census;
    bool full;
  };
  const Case cases[] = {
      {"every core, no quota", {kFullMachine, 8, 8, 0}, true},
      {"every core, idle machine", {"0.52 0.58 0.59 8/412 8812\n", 8, 8, 0}, false},
      {"affinity to 2 of 8 cores", {kFullMachine, 8, 2, 0}, false},
      {"affinity unknown", {kFullMachine, 8, 0, 0}, false},
      {"quota of 2 CPUs", {kFullMachine, 8, 8, 2}, false},
      {"quota of every CPU", {kFullMachine, 8, 8, 8}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::coresReadFull(c.census), c.full) << c.name;
}

namespace {

// A process pinned to 2 of 8 cores on a machine whose other cores are busy.
bool confinedOnABusyMachine() { return detail::coresReadFull({kFullMachine, 8, 2, 0}); }

}  // namespace

TEST(LaunchSpace, AConfinedProcessOnABusyMachineReturnsToItsPool) {
  if (ExecSpace().concurrency() < 2) GTEST_SKIP() << "needs a pool of two threads";
  using std::chrono::milliseconds;
  std::thread([] {
    detail::setSaturationProbe(confinedOnABusyMachine);
    EXPECT_FALSE(substep());  // measures the calling thread
    EXPECT_TRUE(substep());
    // One slow pool substep sends it to the calling thread for 4 substeps; the
    // busy cores elsewhere do not keep it there once its own pool is fast.
    EXPECT_TRUE(substep(milliseconds(30)));
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(substep()) << k;
    EXPECT_TRUE(substep());
    EXPECT_TRUE(substep());
    detail::setSaturationProbe(nullptr);
  }).join();
}
