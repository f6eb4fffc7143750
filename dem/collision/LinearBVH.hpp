#pragma once
// Linear bounding volume hierarchy over float boxes in host memory.
//
// Built from scratch on every call: Morton codes of the box centres, a key sort,
// then a one-pass bottom-up construction (each leaf climbs while it is the second
// child to arrive at a parent). Node layout: internal nodes 0 .. n-2 (root 0),
// leaves n-1 .. 2n-2 in Morton order. Every node carries its box, a link (left
// child of an internal node, caller's box index of a leaf) and a rope: the node
// to visit once its subtree is done (-1 past the last leaf). That makes the
// traversal stackless: descend on a hit, follow the rope on a miss.
//
// Queries are closed box intersections (touching boxes hit), answered in
// compressed rows: offsets (one per query plus one) and hit indices, filled in
// two passes (count, exclusive scan, fill).
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Closed box: lo[d] <= x <= hi[d] on each axis.
struct BvhBox {
  float lo[3];
  float hi[3];
};

// Box-intersection query predicate.
struct BvhIntersects {
  BvhBox box;
};

// One node, 32 bytes: two per cache line.
struct BvhNode {
  BvhBox box;
  int link;  // internal: left child; leaf: index of the box in the caller's input
  int rope;  // next node once this subtree is done; -1 ends the walk
};
static_assert(sizeof(BvhNode) == 32);

struct LinearBVH {
  int size = 0;           // number of leaves
  View<BvhNode*> nodes;   // 2 size - 1 nodes (none when size is 0)
  Vi permutation;         // leaf order: permutation(k) is the input index of the k-th leaf
};

KOKKOS_INLINE_FUNCTION bool boxesIntersect(const BvhBox& a, const BvhBox& b) {
  // Non-short-circuit: six compares without branches beat early exits here.
  return (a.lo[0] <= b.hi[0]) & (b.lo[0] <= a.hi[0]) & (a.lo[1] <= b.hi[1]) & (b.lo[1] <= a.hi[1]) &
         (a.lo[2] <= b.hi[2]) & (b.lo[2] <= a.hi[2]);
}

// Calls onHit(index) for every box of the hierarchy that intersects `query`, in
// leaf (Morton) order. Allocation-free; `nodes` and `size` come from a LinearBVH.
template <class OnHit>
KOKKOS_INLINE_FUNCTION void traverseLinearBVH(const BvhNode* nodes, int size, const BvhBox& query, OnHit&& onHit) {
  if (size <= 0) return;
  const int firstLeaf = size - 1;
  int node = 0;
  do {
    const BvhNode& nd = nodes[node];
    const bool hit = boxesIntersect(nd.box, query);
    if (node >= firstLeaf) {
      if (hit) onHit(nd.link);
      node = nd.rope;
    } else {
      node = hit ? nd.link : nd.rope;
    }
  } while (node >= 0);
}

// Builds the hierarchy over boxes(0 .. n-1). Boxes with a centre coordinate of
// magnitude 1e29 or more (sentinels, infinities) still take part in queries but
// are kept out of the Morton quantisation.
LinearBVH buildLinearBVHKokkos(ExecSpace space, View<const BvhBox*> boxes);

// Compressed-row query: on return offsets has preds.extent(0) + 1 entries and
// values the hits of query q in values(offsets(q) .. offsets(q + 1) - 1).
// Both views are re-allocated to their sizes keeping their labels. `order`, when
// it holds one entry per query, is the order in which the queries are processed
// (a spatially coherent order keeps the nodes in cache); results do not depend on it.
void queryLinearBVHKokkos(ExecSpace space, const LinearBVH& bvh, View<const BvhIntersects*> preds, Vi& offsets,
                          View<unsigned*>& values, Vi order = Vi());

}  // namespace gralon::dem
