#pragma once
// Bottom-up construction over sorted Morton codes (Apetrei 2014). Leaf i climbs
// towards the root; a node covering sorted leaves [l, r] is the left child of
// split r or the right child of split l - 1, whichever boundary splits lower in
// the tree. It writes its box and link into its side of that parent and marks
// the parent; the first child to arrive stops there, the second, finding the
// mark (the sibling's far range end), completes the parent and climbs on.
#include "dem/collision/LinearBVH.hpp"

#include <cstdint>

namespace gralon::dem::detail {

// Split measure between sorted leaves i and i + 1: larger means the split sits
// higher in the tree. Equal codes fall back to the leaf positions (the index
// concatenation of Karras 2012), always below any true code difference; the
// outer boundaries (-1 and n - 1) rank above everything. Codes are below 2^63,
// so the offset cannot overflow.
struct SplitDelta {
  View<const std::uint64_t*> codes;
  int n;

  KOKKOS_INLINE_FUNCTION std::uint64_t operator()(int i) const {
    if (i < 0 || i >= n - 1) return ~std::uint64_t(0);
    const std::uint64_t x = codes(i) ^ codes(i + 1);
    return x != 0 ? x + (std::uint64_t(1) << 32)
                  : std::uint64_t(static_cast<unsigned>(i) ^ static_cast<unsigned>(i + 1));
  }
};

// One work item per sorted leaf; needs at least two leaves.
struct ConstructTree {
  View<const BvhBox*> boxes;
  Vi permutation;
  SplitDelta delta;
  View<BvhNode*> nodes;
  Vi arrivals;     // per split: -1 until the first child leaves its far range end there
  View<int> root;  // the split whose node covers every leaf

  KOKKOS_INLINE_FUNCTION void operator()(int i) const {
    const int n = delta.n;
    const int index = permutation(i);
    BvhBox box = boxes(index);
    int link = ~index;
    int l = i, r = i;
    while (true) {
      const bool isLeft = delta(r) < delta(l - 1);
      const int split = isLeft ? r : l - 1;
      const int side = isLeft ? 0 : 1;
      nodes(split).box[side] = box;
      nodes(split).child[side] = link;
      Kokkos::memory_fence();
      const int otherEnd = Kokkos::atomic_compare_exchange(&arrivals(split), -1, isLeft ? l : r);
      if (otherEnd == -1) return;
      Kokkos::memory_fence();
      (isLeft ? r : l) = otherEnd;
      const BvhNode& parent = nodes(split);
      for (int d = 0; d < 3; ++d) {
        box.lo[d] = parent.box[0].lo[d] < parent.box[1].lo[d] ? parent.box[0].lo[d] : parent.box[1].lo[d];
        box.hi[d] = parent.box[0].hi[d] > parent.box[1].hi[d] ? parent.box[0].hi[d] : parent.box[1].hi[d];
      }
      link = split;
      if (l == 0 && r == n - 1) {
        root() = split;
        return;
      }
    }
  }
};

}  // namespace gralon::dem::detail
