#pragma once
// Bottom-up construction of the linear hierarchy over sorted Morton codes
// (Apetrei 2014): each leaf climbs towards the root; at every parent the first
// child to arrive records its range end and stops, the second completes the
// parent (range, box, links) and carries on. Nodes are stored at Karras indices
// so that the root is node 0 and a right child's index is its first leaf.
#include "dem/collision/LinearBVH.hpp"

#include <cstdint>

namespace gralon::dem::detail {

// Split measure between sorted leaves i and i + 1: larger means the split sits
// higher in the tree. Equal codes fall back to the leaf positions (the index
// concatenation of Karras 2012), always below any true code difference; the
// outer boundaries (-1 and n - 1) rank above everything.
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

struct ConstructTree {
  View<const BvhBox*> boxes;
  Vi permutation;
  SplitDelta delta;
  View<BvhNode*> nodes;
  Vi arrivals;  // per split, -1 until the first child leaves its range end there

  KOKKOS_INLINE_FUNCTION int firstLeaf() const { return delta.n - 1; }

  // Next node after a subtree whose last leaf is r: the right child of the
  // split after r, a leaf when leaf r + 1 is that split's right child.
  KOKKOS_INLINE_FUNCTION int ropeAfter(int r) const {
    if (r >= delta.n - 1) return -1;
    return delta(r) < delta(r + 1) ? firstLeaf() + r + 1 : r + 1;
  }

  KOKKOS_INLINE_FUNCTION void operator()(int i) const {
    const int n = delta.n;
    const int leaf0 = firstLeaf();
    BvhBox box = boxes(permutation(i));
    nodes(leaf0 + i) = BvhNode{box, permutation(i), ropeAfter(i)};

    int l = i, r = i, current = leaf0 + i;
    while (!(l == 0 && r == n - 1)) {
      int sibling, leftChild;
      if (delta(r) < delta(l - 1)) {
        // Left child of the split after r.
        const int split = r;
        Kokkos::memory_fence();
        const int otherEnd = Kokkos::atomic_compare_exchange(&arrivals(split), -1, l);
        if (otherEnd == -1) return;
        Kokkos::memory_fence();
        r = otherEnd;
        sibling = r == split + 1 ? leaf0 + split + 1 : split + 1;
        leftChild = current;
      } else {
        // Right child of the split before l.
        const int split = l - 1;
        Kokkos::memory_fence();
        const int otherEnd = Kokkos::atomic_compare_exchange(&arrivals(split), -1, r);
        if (otherEnd == -1) return;
        Kokkos::memory_fence();
        l = otherEnd;
        sibling = l == split ? leaf0 + split : split;
        leftChild = sibling;
      }
      const BvhBox& other = nodes(sibling).box;
      for (int d = 0; d < 3; ++d) {
        box.lo[d] = other.lo[d] < box.lo[d] ? other.lo[d] : box.lo[d];
        box.hi[d] = other.hi[d] > box.hi[d] ? other.hi[d] : box.hi[d];
      }
      current = delta(r) < delta(l - 1) ? r : l;
      nodes(current) = BvhNode{box, leftChild, ropeAfter(r)};
    }
  }
};

}  // namespace gralon::dem::detail
