#pragma once
// Thread count for the OpenMP runtime at start-up. Inside a container the CPU
// affinity mask usually lists every host CPU while the cgroup quota allows far
// fewer, so Kokkos would oversubscribe; the limit found here caps the pool.
#include <optional>
#include <string>

namespace gralon::core {

// Path of the first line of a /proc/<pid>/cgroup style file whose controller
// list matches `controller`. An empty controller selects the unified
// (version-2) line, whose controller list is empty. "" when nothing matches or
// the file cannot be opened.
std::string cgroupPath(const std::string& listFile, const std::string& controller);

// Smallest positive ceil(quota / period) over the version-2 cpu.max files and
// the version-1 cpu.cfs_quota_us / cpu.cfs_period_us files, from the process's
// own cgroup up to `root`. 0 when no level sets a limit.
int cgroupCpuLimit(const std::string& root, const std::string& listFile);

// CPUs in the calling thread's affinity mask; 0 when the query fails.
int affinityCpuCount();

// The start-up decision, free of the process environment. The variables are
// the values of KOKKOS_NUM_THREADS and OMP_NUM_THREADS (null or empty = unset);
// affinitySecond is negative when the second affinity read failed. Returns the
// thread count to hand to Kokkos, or nullopt to let Kokkos choose.
std::optional<int> chooseThreadCount(const char* kokkosNumThreads, const char* ompNumThreads,
                                     int affinityFirst, int cgroupLimit, int affinitySecond);

// chooseThreadCount applied to this process: its environment, affinity mask
// and the cgroups under /sys/fs/cgroup listed in /proc/self/cgroup.
std::optional<int> runtimeThreadCount();

}  // namespace gralon::core
