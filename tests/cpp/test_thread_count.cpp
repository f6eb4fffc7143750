/*
 * Checks how a CPU limit is read from cgroup files and how it becomes a thread count. The first
 * half writes fake cgroup trees and process list files into a temporary directory, then checks the
 * path picked from the list and the limit found by walking that path up to the root. The second
 * half feeds environment values, two affinity counts and a limit to the pure decision function as
 * plain arguments. A last test runs the real lookup in this process, so it changes environment
 * variables and puts them back afterwards.
 */
#include "core/ThreadCount.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using gralon::core::cgroupCpuLimit;
using gralon::core::cgroupPath;
using gralon::core::chooseThreadCount;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A scratch directory standing in for /sys/fs/cgroup; each case builds its
// own tree in a fresh subdirectory so that no file leaks between cases.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so the template has to
    // be a writable string, and the real directory name is known only after the call.
    std::string tmpl = (fs::path(::testing::TempDir()) / "gralon_cgroup_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing, so leftover
    // files cannot turn a passing test into a failing one.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Returns the root of a new tree holding `files` (paths relative to it).
  std::string tree(const Files& files) {
    // The counter gives each call its own directory: 0, 1, 2 and so on under base_. GoogleTest
    // builds a new fixture object per test, so both the counter and base_ start afresh there.
    const fs::path root = base_ / std::to_string(next_++);
    fs::create_directories(root);
    for (const auto& [rel, text] : files) {
      const fs::path file = root / rel;
      fs::create_directories(file.parent_path());
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the code under test opens it.
      std::ofstream(file) << text;
    }
    return root.string();
  }

  fs::path base_;
  int next_ = 0;
};

// The list file is kept outside the tree so it can never be mistaken for a
// limit file, and std::nullopt leaves it missing.
std::string listFile(const std::string& root, const std::optional<std::string>& text) {
  // For the root "<base>/0" this gives "<base>/0.list", a sibling of the tree. It is as unique as
  // the root and still lies under base_, so TearDown removes it too.
  const std::string path = root + ".list";
  if (text) std::ofstream(path) << *text;
  return path;
}

TEST_F(CgroupTree, PathSelectsFirstMatchingLine) {
  struct Case {
    const char* name;
    std::optional<std::string> list;
    const char* controller;
    const char* expected;
  };
  // An empty controller asks for the line whose controller field is empty, so "1:name=systemd:/sd"
  // does not match. A named controller must equal a whole entry of the comma-separated field, at
  // any position: "cpu" is found in "cpuacct,cpu" but not in "cpuacct" or "cpuset". A missing file
  // and a list without a match both give an empty path.
  const Case cases[] = {
      {"unified line", "4:cpu,cpuacct:/v1\n0::/v2\n", "", "/v2"},
      {"named hierarchy is not unified", "1:name=systemd:/sd\n", "", ""},
      {"cpu in cpu,cpuacct", "0::/v2\n4:cpu,cpuacct:/v1\n", "cpu", "/v1"},
      {"cpu in cpuacct,cpu", "4:cpuacct,cpu:/v1\n", "cpu", "/v1"},
      {"cpu is not cpuacct or cpuset", "3:cpuacct:/a\n5:cpuset:/s\n", "cpu", ""},
      {"cpuset line before cpu line", "5:cpuset:/s\n4:cpu,cpuacct:/c\n", "cpu", "/c"},
      {"first match wins", "0::/first\n0::/second\n", "", "/first"},
      {"lines without two colons are skipped", "garbage\n0:\n0::/ok\n", "", "/ok"},
      {"path keeps later colons", "0::/a:b\n", "", "/a:b"},
      {"no match", "4:cpu:/c\n", "", ""},
      {"missing file", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree stays empty because only the list file is read here; its root just supplies a
    // unique name.
    const std::string root = tree({});
    EXPECT_EQ(cgroupPath(listFile(root, c.list), c.controller), c.expected);
  }
}

TEST_F(CgroupTree, CpuLimitOverBothHierarchies) {
  struct Case {
    const char* name;
    std::optional<std::string> list;
    Files files;
    int expected;
  };
  const char* v2 = "0::/a\n";
  const char* v1 = "4:cpu,cpuacct:/a\n";
  // Expected values are quota divided by period, rounded up, and the smallest over all levels from
  // the cgroup to the root; 0 means no limit. So 150000/100000 gives 2, and 50000/100000 gives 1.
  // Unlimited or malformed entries are passed over while the walk goes on to the parent. The ratio
  // 4294967298 is 2^32 + 2, which keeps only the 2 when narrowed to a 32-bit int. Without a
  // matching list line, only the root level of that hierarchy counts.
  const Case cases[] = {
      // Version 2 only.
      {"v2 150000/100000", v2, {{"a/cpu.max", "150000 100000\n"}}, 2},
      {"v2 50000/100000", v2, {{"a/cpu.max", "50000 100000\n"}}, 1},
      {"v2 exact ratio", v2, {{"a/cpu.max", "300000 100000\n"}}, 3},
      {"v2 max everywhere", v2, {{"a/cpu.max", "max 100000\n"}, {"cpu.max", "max 100000\n"}}, 0},
      {"v2 own 2, parent 4", "0::/a/b\n",
       {{"a/b/cpu.max", "200000 100000"}, {"a/cpu.max", "400000 100000"}}, 2},
      {"v2 own 4, root 2", "0::/a/b\n", {{"a/b/cpu.max", "400000 100000"}, {"cpu.max", "200000 100000"}}, 2},
      {"v2 limit on middle ancestor only", "0::/a/b/c\n", {{"a/cpu.max", "500000 100000"}}, 5},
      {"v2 root cgroup path", "0::/\n", {{"cpu.max", "200000 100000"}}, 2},
      {"v2 first line only, later limit", v2, {{"a/cpu.max", "max 100000\n100000 100000\n"}}, 0},
      {"v2 first line only, period on next", v2, {{"a/cpu.max", "150000\n100000\n"}}, 0},
      {"v2 missing period", v2, {{"a/cpu.max", "150000\n"}}, 0},
      {"v2 zero period", v2, {{"a/cpu.max", "150000 0\n"}}, 0},
      {"v2 non-numeric quota", v2, {{"a/cpu.max", "lots 100000\n"}}, 0},
      {"v2 negative quota", v2, {{"a/cpu.max", "-100000 100000\n"}}, 0},
      {"v2 tab separated", v2, {{"a/cpu.max", "250000\t100000\n"}}, 3},
      {"v2 ratio past int truncates", v2, {{"a/cpu.max", "4294967298 1\n"}}, 2},
      // Version 1 only.
      {"v1 limit", v1, {{"cpu/a/cpu.cfs_quota_us", "300000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 quota -1", v1, {{"cpu/a/cpu.cfs_quota_us", "-1\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 quota -1 below a limited parent", "4:cpu:/a/b\n",
       {{"cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"cpu/a/b/cpu.cfs_period_us", "100000\n"},
        {"cpu/a/cpu.cfs_quota_us", "400000\n"},
        {"cpu/a/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 missing period", v1, {{"cpu/a/cpu.cfs_quota_us", "300000\n"}}, 0},
      {"v1 rounds up", v1, {{"cpu/a/cpu.cfs_quota_us", "100001\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1 root level", v1, {{"cpu/cpu.cfs_quota_us", "200000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 2},
      // Both hierarchies: the smaller limit wins whichever walk finds it.
      {"v2 3, v1 2", "0::/a\n4:cpu,cpuacct:/a\n",
       {{"a/cpu.max", "300000 100000"},
        {"cpu/a/cpu.cfs_quota_us", "200000"},
        {"cpu/a/cpu.cfs_period_us", "100000"}},
       2},
      {"v2 2, v1 3", "0::/a\n4:cpu,cpuacct:/a\n",
       {{"a/cpu.max", "200000 100000"},
        {"cpu/a/cpu.cfs_quota_us", "300000"},
        {"cpu/a/cpu.cfs_period_us", "100000"}},
       2},
      // Which list line drives which walk.
      {"cpuset line before cpu,cpuacct line", "5:cpuset:/s\n4:cpu,cpuacct:/c\n",
       {{"cpu/s/cpu.cfs_quota_us", "100000"},
        {"cpu/s/cpu.cfs_period_us", "100000"},
        {"cpu/c/cpu.cfs_quota_us", "300000"},
        {"cpu/c/cpu.cfs_period_us", "100000"}},
       3},
      {"cpuacct alone is not cpu", "3:cpuacct:/acct\n",
       {{"cpu/acct/cpu.cfs_quota_us", "100000"}, {"cpu/acct/cpu.cfs_period_us", "100000"}}, 0},
      {"no v2 line reads only the root cpu.max", "4:cpu,cpuacct:/x\n",
       {{"x/cpu.max", "100000 100000"}, {"cpu.max", "300000 100000"}}, 3},
      {"lines without colons are skipped", "garbage\n0:\n0::/a\n",
       {{"a/cpu.max", "200000 100000"}, {"cpu.max", "max 100000"}}, 2},
      {"missing list still reads both roots", std::nullopt,
       {{"cpu.max", "400000 100000"}, {"cpu/cpu.cfs_quota_us", "300000"}, {"cpu/cpu.cfs_period_us", "100000"}},
       3},
      {"nothing anywhere", v2, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tree(c.files);
    EXPECT_EQ(cgroupCpuLimit(root, listFile(root, c.list)), c.expected);
  }
}

TEST(ThreadCount, ChooseFollowsEnvironmentAffinityAndLimit) {
  constexpr int failed = -1;
  struct Case {
    const char* name;
    const char* kokkos;
    const char* omp;
    int affinityFirst, limit, affinitySecond;
    // std::nullopt means that no count is to be passed on, which differs from any number.
    std::optional<int> expected;
  };
  // A non-empty variable ends the decision with std::nullopt. Otherwise the limit is clamped to
  // the first affinity count and returned only if it is below the second. With 4, 8, 16 the clamp
  // gives 4, and 4 < 16 returns 4; with 4, 6, 4 the clamped 4 is not below 4, so nothing is
  // returned. A first count of 0 leaves the limit unclamped, and with no limit either the result
  // is 1.
  const Case cases[] = {
      {"KOKKOS_NUM_THREADS wins over limit", "4", nullptr, 8, 2, 8, std::nullopt},
      {"OMP_NUM_THREADS wins over limit", nullptr, "3", 8, 2, 8, std::nullopt},
      {"empty KOKKOS_NUM_THREADS counts as unset", "", nullptr, 8, 2, 8, 2},
      {"both empty count as unset", "", "", 8, 1, 8, 1},
      {"empty KOKKOS_NUM_THREADS, OMP_NUM_THREADS set", "", "2", 8, 2, 8, std::nullopt},
      {"limit 2 of 8", nullptr, nullptr, 8, 2, 8, 2},
      {"limit 1 of 8", nullptr, nullptr, 8, 1, 8, 1},
      {"no limit", nullptr, nullptr, 8, 0, 8, std::nullopt},
      {"negative limit", nullptr, nullptr, 8, -3, 8, std::nullopt},
      {"limit equals affinity", nullptr, nullptr, 8, 8, 8, std::nullopt},
      {"limit above affinity clamps", nullptr, nullptr, 4, 6, 4, std::nullopt},
      {"second affinity read fails", nullptr, nullptr, 8, 2, failed, std::nullopt},
      {"mask shrank to the limit", nullptr, nullptr, 8, 2, 2, std::nullopt},
      {"mask grew after clamping", nullptr, nullptr, 4, 8, 16, 4},
      {"first read failed keeps limit", nullptr, nullptr, 0, 2, 8, 2},
      {"first read failed, no limit", nullptr, nullptr, 0, 0, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseThreadCount(c.kokkos, c.omp, c.affinityFirst, c.limit, c.affinitySecond), c.expected);
  }
}

// Restores one environment variable on scope exit.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because the pointer from getenv may stop being valid once setenv or
    // unsetenv changes the variable.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    // An unset variable and one set to an empty string are restored differently, which is why
    // saved_ is an optional and not a plain string.
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  // A copy would restore the same variable a second time, at the end of its own scope.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used below
  // do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ThreadCount, RuntimeReadsThisProcess) {
  const int cpus = gralon::core::affinityCpuCount();
  ASSERT_GT(cpus, 0);

  // Both guards must exist before the first change, since they record the values they find on
  // construction. They also restore them when an assertion leaves the test early.
  EnvGuard kokkos("KOKKOS_NUM_THREADS");
  EnvGuard omp("OMP_NUM_THREADS");
  // OMP_NUM_THREADS stays unset for both halves of the test. If the caller's value remained, it
  // would decide the second half and the bounds there would never be checked.
  unsetenv("OMP_NUM_THREADS");
  setenv("KOKKOS_NUM_THREADS", "3", 1);
  EXPECT_EQ(gralon::core::runtimeThreadCount(), std::nullopt);

  // An empty value counts as unset, so the lookup now goes on to the affinity mask and the cgroup
  // limit.
  setenv("KOKKOS_NUM_THREADS", "", 1);
  // Whatever this machine's cgroups say, a count is only ever passed to narrow the mask.
  if (const auto n = gralon::core::runtimeThreadCount()) {
    // No value is also a valid outcome, for example on a machine without a limit. The upper bound
    // is strict because a count equal to the mask narrows nothing and is not returned.
    EXPECT_GE(*n, 1);
    EXPECT_LT(*n, cpus);
  }
}

}  // namespace
