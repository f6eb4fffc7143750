#pragma once
#include <cstddef>

namespace gralon::core {

// Sets `bytes` bytes at `data` to zero without touching most of them: whole
// pages inside the range are handed back to the kernel, which maps zero pages
// on first access. The engine allocates tens of gigabytes-worth of rows for
// large capacities, most of which are never written; this keeps construction
// cost proportional to what is used instead of to the capacity.
void zeroFill(void* data, std::size_t bytes);

// Asks for huge pages over a range that is about to be written whole, which
// makes first-touch faults of large buffers far cheaper. Only advice.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace gralon::core
