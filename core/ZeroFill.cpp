/*
 * Rounds a byte range inward to page boundaries and passes only the whole pages to madvise.
 */
#include "core/ZeroFill.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace gralon::core {

void zeroFill(void* data, std::size_t bytes) {
  if (bytes == 0) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  // With 4096-byte pages, begin 5000 rounds up to 8192 and end 100000 down to 98304; the mask
  // relies on a power-of-two page size.
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = end & ~(page - 1);
  // Host allocations are private anonymous memory, for which discarded pages
  // read back as zero. Small ranges are cheaper to clear directly.
  if (last > first && last - first >= 16 * page &&
      madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
    // The partial pages at both ends may hold neighbouring data, so only their bytes inside the
    // range are cleared.
    std::memset(data, 0, first - begin);
    std::memset(reinterpret_cast<void*>(last), 0, end - last);
    return;
  }
  // Also the fallback when madvise fails.
  std::memset(data, 0, bytes);
}

void adviseHugePages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  // A range without a whole aligned 2 MiB block is skipped, and a refusal costs only speed.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace gralon::core
