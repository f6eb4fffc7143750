// Kokkos Tools plug-in of the benchmarks: wall time per profiling region and per
// kernel label, the label keyed by the innermost open region.
//
// Loaded through KOKKOS_TOOLS_LIBS=path/libgralon_region_timer.so. At finalize the
// totals go as JSON to the file named by GRALON_REGION_TIMER_OUT (if set); a
// script that dlopens the same path reaches the running instance and can reset
// the totals or write them at any moment:
//   gralon_region_timer_reset(), gralon_region_timer_write(path) (0 on success).
//
// The OpenMP back end runs every launch to completion before returning, so the
// time between begin and end of a launch is the kernel's own wall time.
#include <impl/Kokkos_Profiling_C_Interface.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Total {
  std::uint64_t count = 0;
  double seconds = 0.0;
};

struct OpenRegion {
  std::string name;
  Clock::time_point start;
};

struct OpenKernel {
  std::string key;  // region + '\n' + label
  Clock::time_point start;
};

struct Timer {
  std::mutex mutex;
  std::vector<OpenRegion> regions;
  std::unordered_map<std::uint64_t, OpenKernel> kernels;
  std::map<std::string, Total> regionTotals;
  std::map<std::string, Total> kernelTotals;
  std::uint64_t nextId = 0;
  // Regions opened before the last reset stay out of the totals.
  Clock::time_point windowStart = Clock::now();
};

Timer& timer() {
  static Timer* t = new Timer;  // never destroyed: finalize may run during exit
  return *t;
}

void beginKernel(const char* name, std::uint64_t* id) {
  Timer& t = timer();
  std::lock_guard lock(t.mutex);
  *id = t.nextId++;
  std::string key = t.regions.empty() ? std::string() : t.regions.back().name;
  key += '\n';
  key += name;
  t.kernels.emplace(*id, OpenKernel{std::move(key), Clock::now()});
}

void endKernel(std::uint64_t id) {
  const auto now = Clock::now();
  Timer& t = timer();
  std::lock_guard lock(t.mutex);
  auto it = t.kernels.find(id);
  if (it == t.kernels.end()) return;  // begun before a reset
  Total& total = t.kernelTotals[it->second.key];
  ++total.count;
  total.seconds += std::chrono::duration<double>(now - it->second.start).count();
  t.kernels.erase(it);
}

void writeEscaped(std::FILE* f, const std::string& s) {
  std::fputc('"', f);
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      std::fputc('\\', f);
      std::fputc(c, f);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      std::fprintf(f, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      std::fputc(c, f);
    }
  }
  std::fputc('"', f);
}

int writeJson(const char* path) {
  Timer& t = timer();
  std::lock_guard lock(t.mutex);
  std::FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  const double window = std::chrono::duration<double>(Clock::now() - t.windowStart).count();
  std::fprintf(f, "{\"window_seconds\": %.9g, \"regions\": [", window);
  const char* sep = "";
  for (const auto& [name, total] : t.regionTotals) {
    std::fprintf(f, "%s\n  {\"name\": ", sep);
    writeEscaped(f, name);
    std::fprintf(f, ", \"count\": %llu, \"seconds\": %.9g}", static_cast<unsigned long long>(total.count),
                 total.seconds);
    sep = ",";
  }
  std::fprintf(f, "],\n\"kernels\": [");
  sep = "";
  for (const auto& [key, total] : t.kernelTotals) {
    const auto cut = key.find('\n');
    std::fprintf(f, "%s\n  {\"region\": ", sep);
    writeEscaped(f, key.substr(0, cut));
    std::fprintf(f, ", \"label\": ");
    writeEscaped(f, key.substr(cut + 1));
    std::fprintf(f, ", \"count\": %llu, \"seconds\": %.9g}", static_cast<unsigned long long>(total.count),
                 total.seconds);
    sep = ",";
  }
  std::fprintf(f, "]}\n");
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

extern "C" {

void kokkosp_init_library(const int, const std::uint64_t, const std::uint32_t,
                          Kokkos_Profiling_KokkosPDeviceInfo*) {
  timer();
}

void kokkosp_finalize_library() {
  if (const char* path = std::getenv("GRALON_REGION_TIMER_OUT"); path && *path) {
    if (writeJson(path) != 0) std::fprintf(stderr, "region_timer: cannot write %s\n", path);
  }
}

void kokkosp_push_profile_region(const char* name) {
  Timer& t = timer();
  std::lock_guard lock(t.mutex);
  t.regions.push_back(OpenRegion{name, Clock::now()});
}

void kokkosp_pop_profile_region() {
  const auto now = Clock::now();
  Timer& t = timer();
  std::lock_guard lock(t.mutex);
  if (t.regions.empty()) return;
  const OpenRegion& r = t.regions.back();
  if (r.start >= t.windowStart) {  // a region opened before a reset is not counted
    Total& total = t.regionTotals[r.name];
    ++total.count;
    total.seconds += std::chrono::duration<double>(now - r.start).count();
  }
  t.regions.pop_back();
}

void kokkosp_begin_parallel_for(const char* name, const std::uint32_t, std::uint64_t* id) { beginKernel(name, id); }
void kokkosp_end_parallel_for(const std::uint64_t id) { endKernel(id); }
void kokkosp_begin_parallel_reduce(const char* name, const std::uint32_t, std::uint64_t* id) {
  beginKernel(name, id);
}
void kokkosp_end_parallel_reduce(const std::uint64_t id) { endKernel(id); }
void kokkosp_begin_parallel_scan(const char* name, const std::uint32_t, std::uint64_t* id) { beginKernel(name, id); }
void kokkosp_end_parallel_scan(const std::uint64_t id) { endKernel(id); }

// Starts a new window: totals cleared, launches and regions still open are not counted.
void gralon_region_timer_reset() {
  Timer& t = timer();
  std::lock_guard lock(t.mutex);
  t.regionTotals.clear();
  t.kernelTotals.clear();
  t.kernels.clear();
  t.windowStart = Clock::now();
}

int gralon_region_timer_write(const char* path) { return path ? writeJson(path) : 1; }

}  // extern "C"
