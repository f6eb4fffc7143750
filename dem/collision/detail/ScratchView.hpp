#pragma once
// Per-run scratch views. Every element is written before it is read, so they
// are allocated without initialisation; large ones are advised to use
// transparent huge pages, because first-touch faults on 4 KiB pages cost more
// than the kernels that fill them (about 4 ms per MiB on our VMs, against
// 0.2 ms per MiB with 2 MiB pages).
#include "dem/state/Views.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>

namespace gralon::dem::detail {

inline constexpr std::size_t kHugePageAdviceBytes = std::size_t(4) << 20;

// Advice only: ignored where huge pages are off, harmless if it fails.
inline void adviseHugePages(void* data, std::size_t bytes) {
  if (bytes < kHugePageAdviceBytes) return;
  constexpr std::uintptr_t page = 4096;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

template <class ViewType>
ViewType scratchView(ExecSpace space, const std::string& label, std::size_t rows) {
  ViewType v(Kokkos::view_alloc(space, Kokkos::WithoutInitializing, label), rows);
  adviseHugePages(v.data(), v.span() * sizeof(typename ViewType::value_type));
  return v;
}

// Re-allocates `v` to `rows` rows under its label, without initialisation.
template <class ViewType>
void reallocScratch(ExecSpace space, ViewType& v, std::size_t rows) {
  if (v.extent(0) == rows && v.data() != nullptr) return;
  v = scratchView<ViewType>(space, v.label(), rows);
}

}  // namespace gralon::dem::detail
