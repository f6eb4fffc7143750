#include "core/ThreadCount.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace gralon::core {

namespace {

// Missing, unreadable or empty files all read as an empty line: every such
// case simply means "no limit at this level".
std::string firstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

bool listHas(std::string_view list, std::string_view name) {
  while (true) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// ceil(quota / period) for positive inputs, written so that a quota near the
// top of the range cannot overflow; kernel files are not trusted to be sane.
int ceilRatio(std::int64_t quota, std::int64_t period) {
  return static_cast<int>(quota / period + (quota % period != 0 ? 1 : 0));
}

void keepSmallest(int& best, int candidate) {
  if (candidate > 0 && (best == 0 || candidate < best)) best = candidate;
}

// Steps one level up the hierarchy; the root itself is the empty path.
void toParent(std::string& rel) {
  const auto slash = rel.rfind('/');
  rel.erase(slash == std::string::npos ? 0 : slash);
}

// Version-2 "cpu.max" limit: "<quota|max> <period>".
int cpuMaxLimit(const std::string& line) {
  std::istringstream in(line);
  std::string q;
  long long p = 0;
  if (!(in >> q >> p) || q == "max" || p <= 0) return 0;
  const long v = std::strtol(q.c_str(), nullptr, 10);
  return v > 0 ? ceilRatio(v, p) : 0;
}

// -1 on failure, so the start-up rule can tell a failed read from a count.
int readAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  return CPU_COUNT(&set);
}

bool hasValue(const char* env) { return env != nullptr && env[0] != '\0'; }

}  // namespace

std::string cgroupPath(const std::string& listFile, const std::string& controller) {
  std::ifstream in(listFile);
  std::string line;
  while (in && std::getline(in, line)) {
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const bool match = controller.empty() ? controllers.empty() : listHas(controllers, controller);
    if (match) return line.substr(second + 1);
  }
  return {};
}

int cgroupCpuLimit(const std::string& root, const std::string& listFile) {
  int best = 0;

  // Hosts may mount both hierarchies, and a limit can sit on any ancestor, so
  // every level of both walks is read and the tightest limit wins.
  std::string rel = cgroupPath(listFile, "");
  while (true) {
    keepSmallest(best, cpuMaxLimit(firstLine(root + rel + "/cpu.max")));
    if (rel.empty()) break;
    toParent(rel);
  }

  rel = cgroupPath(listFile, "cpu");
  while (true) {
    const std::string dir = root + "/cpu" + rel;
    const long quota = std::strtol(firstLine(dir + "/cpu.cfs_quota_us").c_str(), nullptr, 10);
    const long period = std::strtol(firstLine(dir + "/cpu.cfs_period_us").c_str(), nullptr, 10);
    // An unlimited version-1 group reports a quota of -1.
    if (quota > 0 && period > 0) keepSmallest(best, ceilRatio(quota, period));
    if (rel.empty()) break;
    toParent(rel);
  }
  return best;
}

int affinityCpuCount() { return std::max(readAffinity(), 0); }

std::optional<int> chooseThreadCount(const char* kokkosNumThreads, const char* ompNumThreads,
                                     int affinityFirst, int cgroupLimit, int affinitySecond) {
  // Kokkos honours these variables itself; an explicit request beats the cgroup.
  if (hasValue(kokkosNumThreads) || hasValue(ompNumThreads)) return std::nullopt;
  int limit = cgroupLimit;
  if (affinityFirst > 0 && (limit <= 0 || limit >= affinityFirst)) limit = affinityFirst;
  if (affinitySecond < 0) return std::nullopt;
  // Only ever narrow the pool below what Kokkos would pick from the mask.
  const int threads = std::max(limit, 1);
  if (threads < affinitySecond) return threads;
  return std::nullopt;
}

std::optional<int> runtimeThreadCount() {
  const char* kokkosNumThreads = std::getenv("KOKKOS_NUM_THREADS");
  const char* ompNumThreads = std::getenv("OMP_NUM_THREADS");
  // With an explicit request the machine is not probed at all.
  if (hasValue(kokkosNumThreads) || hasValue(ompNumThreads)) return std::nullopt;
  const int affinityFirst = affinityCpuCount();
  const int limit = cgroupCpuLimit("/sys/fs/cgroup", "/proc/self/cgroup");
  const int affinitySecond = readAffinity();
  return chooseThreadCount(kokkosNumThreads, ompNumThreads, affinityFirst, limit, affinitySecond);
}

}  // namespace gralon::core
