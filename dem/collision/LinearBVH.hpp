#pragma once
// Linear bounding volume hierarchy over float boxes in host memory.
//
// Built from scratch on every call: 63-bit Morton codes of the box centres, a
// parallel radix sort of the codes, then a one-pass bottom-up construction
// (Apetrei 2014: each leaf climbs while it is the second child to arrive at a
// parent). Internal node s (0 .. n-2) is the split between sorted leaves s and
// s + 1; it holds the boxes of its two children next to their links, so one
// cache line answers both child tests and leaves need no nodes of their own.
// Traversal is depth-first, left child first, with a short fixed stack.
//
// Queries are closed box intersections (touching boxes hit), answered in
// compressed rows: offsets (one per query plus one) and hit indices, filled in
// two passes (count, exclusive scan, fill); the counting pass keeps the first
// hits of each query so that the filling pass re-walks only queries with more.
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

// Internal node, 64 bytes: one cache line.
struct BvhNode {
  BvhBox box[2];  // left, right child
  int child[2];   // >= 0: internal node; < 0: ~(index of the box in the caller's input)
  int unused[2];
};
static_assert(sizeof(BvhNode) == 64);

struct LinearBVH {
  int size = 0;          // number of boxes (leaves)
  int root = -1;         // root node; -1 when empty
  View<BvhNode*> nodes;  // size - 1 nodes; a single box gets one node with an empty right side
  Vi permutation;        // leaf order: permutation(k) is the input index of the k-th leaf
};

// Deepest possible tree: the construction splits on 63 code bits, then on up to
// 32 bits of leaf position among equal codes; a node pushes at most one entry
// per level below it.
inline constexpr int kBvhStackSize = 96;

// Hits per query that the counting pass of a query keeps (128 bytes a query):
// a sphere's box in a dense bed meets up to about thirty others, so the
// filling pass rarely has to walk the tree again.
inline constexpr int kBvhKeptHits = 32;

KOKKOS_INLINE_FUNCTION bool boxesIntersect(const BvhBox& a, const BvhBox& b) {
  // Non-short-circuit: six compares without branches beat early exits here.
  return (a.lo[0] <= b.hi[0]) & (b.lo[0] <= a.hi[0]) & (a.lo[1] <= b.hi[1]) & (b.lo[1] <= a.hi[1]) &
         (a.lo[2] <= b.hi[2]) & (b.lo[2] <= a.hi[2]);
}

// Calls onHit(index) for every box of the hierarchy that intersects `query`, in
// leaf (Morton) order. Allocation-free; `nodes` and `root` come from a LinearBVH.
template <class OnHit>
KOKKOS_INLINE_FUNCTION void traverseLinearBVH(const BvhNode* nodes, int root, const BvhBox& query, OnHit&& onHit) {
  if (root < 0) return;
  int stack[kBvhStackSize];
  int top = 0;
  int node = root;
  while (true) {
    const BvhNode& nd = nodes[node];
    const int left = nd.child[0], right = nd.child[1];
    const bool hitLeft = boxesIntersect(nd.box[0], query);
    const bool hitRight = boxesIntersect(nd.box[1], query);
    int next = -1;
    if (hitLeft) {
      if (left < 0)
        onHit(~left);
      else
        next = left;
    }
    if (hitRight) {
      if (right < 0)
        onHit(~right);
      else if (next < 0)
        next = right;
      else
        stack[top++] = right;
    }
    if (next < 0) {
      if (top == 0) return;
      next = stack[--top];
    }
    node = next;
  }
}

// Builds the hierarchy over boxes(0 .. n-1). Boxes with a centre coordinate of
// magnitude 1e29 or more (sentinels, infinities) still take part in queries but
// are kept out of the Morton quantisation. Boxes must be NaN-free.
LinearBVH buildLinearBVHKokkos(ExecSpace space, View<const BvhBox*> boxes);

// Compressed-row query: on return offsets has preds.extent(0) + 1 entries and
// values the hits of query q in values(offsets(q) .. offsets(q + 1) - 1), in
// leaf order. Both views are re-allocated to their sizes keeping their labels
// (left as they are when they already have those sizes).
// `order`, when it holds one entry per query, is the order in which the queries
// are processed (a spatially coherent order keeps the nodes in cache); results
// do not depend on it.
void queryLinearBVHKokkos(ExecSpace space, const LinearBVH& bvh, View<const BvhIntersects*> preds, Vi& offsets,
                          View<unsigned*>& values, Vi order = Vi());

}  // namespace gralon::dem
