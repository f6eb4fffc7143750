#pragma once
// Greedy parallel edge colouring with at most 64 colours, shared by the
// colourers of the velocity graph (manifolds) and the position graph
// (position units).
//
// Edges compete for their end vertices in rounds: every open edge raises the
// winner word of each of its vertices to its priority key, and an edge that
// holds all its ends takes the lowest colour free at all of them. The key of
// an edge is fixed (a hash of its key index with the index itself in the low
// bits), so each contested vertex has one winner per round and the codes do
// not depend on the thread count or the schedule.
//
// A colourer supplies an edges functor (see ColoringEdges) that maps an edge
// to its vertices and its key index, writes the initial codes itself, and then
// runs seedColorMasksKokkos (warm starts only), runColoringRoundsKokkos and
// finishColoringKokkos.
#include "dem/collision/WarmStart.hpp"
#include "dem/state/Views.hpp"

#include <Kokkos_BitManipulation.hpp>
#include <Kokkos_Core.hpp>

#include <climits>
#include <concepts>
#include <cstdint>

namespace gralon::dem {

// Colour codes: 0 to 63 a colour, and these three.
inline constexpr int kColorOpen = -1;      // not coloured (yet)
inline constexpr int kColorExcluded = -2;  // never coloured
inline constexpr int kColorNoFree = -3;    // held its ends, but all 64 colours were taken there
inline constexpr int kMaxColors = 64;

// Edges the solvers cannot handle as a coloured sweep.
KOKKOS_INLINE_FUNCTION bool isLeftoverColor(int code) {
  return code == kColorOpen || code == kColorNoFree;
}

// Contention key of the edge with key index i. Bit 63 is always clear, so any
// key beats the empty winner -1; the low 32 bits are i itself, so the keys of
// distinct edges differ.
KOKKOS_INLINE_FUNCTION std::int64_t edgePriorityKey(int i) {
  std::uint32_t x = static_cast<std::uint32_t>(i) + 0x9E3779B9u;
  x ^= x >> 16;
  x *= 0x21F0AAADu;
  x ^= x >> 15;
  x *= 0x735A2D97u;
  x ^= x >> 15;
  const std::uint64_t key =
      (std::uint64_t(x & 0x7FFFFFFFu) << 32) | std::uint64_t(static_cast<std::uint32_t>(i));
  return static_cast<std::int64_t>(key);
}

// Lowest colour whose bit is clear in the used-colour word, or -1 when all 64
// are taken.
KOKKOS_INLINE_FUNCTION int lowestFreeColor(std::uint64_t used) {
  if (used == ~std::uint64_t(0)) return -1;
  return Kokkos::Experimental::countr_one_builtin(used);
}

// winner := max(winner, key) as one atomic step (compare-and-swap loop).
KOKKOS_INLINE_FUNCTION void atomicRaiseWinner(std::int64_t* winner, std::int64_t key) {
  std::int64_t old = Kokkos::atomic_load(winner);
  while (old < key) {
    const std::int64_t seen = Kokkos::atomic_compare_exchange(winner, old, key);
    if (seen == old) return;
    old = seen;
  }
}

// The vertices of one edge; b < 0 for an edge with a single end (a boundary
// manifold or unit). a == b is an edge whose two ends share one vertex.
struct EdgeVertices {
  int a = -1;
  int b = -1;
};

// What the shared kernels need of a graph: the vertices of edge e (after any
// hub-copy redirection) and the index its priority key is computed from. Both
// are called from kernels, so they must be KOKKOS_INLINE_FUNCTION const members.
template <class E>
concept ColoringEdges = std::copy_constructible<E> && requires(const E& edges, int e) {
  { edges.vertices(e) } -> std::same_as<EdgeVertices>;
  { edges.keyIndex(e) } -> std::convertible_to<int>;
};

// Kernel labels of one colourer of the family.
struct ColoringLabels {
  const char* initBodies;   // masks := 0
  const char* initEdges;    // initial codes
  const char* seedMask;     // seeded colours into the masks (warm colourers)
  const char* resetWinner;  // winners := -1
  const char* contend;
  const char* commit;
  const char* max;
  const char* leftover;
};

inline constexpr ColoringLabels kColorManifoldsLabels{
    "gralon::dem::color_init_bodies",  "gralon::dem::color_init_manifolds",
    nullptr,                           "gralon::dem::color_reset_winner",
    "gralon::dem::color_contend",      "gralon::dem::color_commit",
    "gralon::dem::color_max",          "gralon::dem::color_leftover"};

inline constexpr ColoringLabels kColorManifoldsIncrementalLabels{
    "gralon::dem::icolor_init_bodies", "gralon::dem::icolor_seed",
    "gralon::dem::icolor_seed_mask",   "gralon::dem::icolor_reset_winner",
    "gralon::dem::icolor_contend",     "gralon::dem::icolor_commit",
    "gralon::dem::icolor_max",         "gralon::dem::icolor_leftover"};

inline constexpr ColoringLabels kColorContactsLabels{
    "gralon::dem::pcolor_init_bodies", "gralon::dem::pcolor_init_contacts",
    nullptr,                           "gralon::dem::pcolor_reset_winner",
    "gralon::dem::pcolor_contend",     "gralon::dem::pcolor_commit",
    "gralon::dem::pcolor_max",         "gralon::dem::pcolor_leftover"};

inline constexpr ColoringLabels kColorContactsIncrementalLabels{
    "gralon::dem::pcolor_i_init_bodies", "gralon::dem::pcolor_i_seed",
    "gralon::dem::pcolor_i_mask",        "gralon::dem::pcolor_i_reset_winner",
    "gralon::dem::pcolor_i_contend",     "gralon::dem::pcolor_i_commit",
    "gralon::dem::pcolor_i_max",         "gralon::dem::pcolor_i_leftover"};

// Warm start: the code an edge with warm key `key` starts from, given the
// previous substep's ascending keys and their codes (first of repeated keys).
// A missing key, or a previous code that is no colour, leaves the edge open.
// hint: where the key is expected (the edge's own index is a good guess when
// edges come in key order), or -1.
template <class KeyView, class ColorView>
KOKKOS_INLINE_FUNCTION int previousColorCode(const KeyView& prevKeys, const ColorView& prevColors,
                                             int nPrev, std::uint64_t key, int hint = -1) {
  const int at = lowerBoundPairKeyNear(prevKeys, nPrev, key, hint);
  if (at >= nPrev || prevKeys(at) != key) return kColorOpen;
  const int c = prevColors(at);
  return c >= 0 && c < kMaxColors ? c : kColorOpen;
}

// masks[0, nVert) := 0.
inline void clearColorMasksKokkos(const char* label, Vu64 masks, int nVert) {
  Kokkos::parallel_for(label, rangeOf(nVert), KOKKOS_LAMBDA(const std::int64_t v) { masks(v) = 0; });
}

// Registers the seeded colours (codes >= 0) of edges [0, n) in the masks. An
// edge keeps its colour only when every fetch-or found the bit clear;
// otherwise it reopens and the bits it set stay set. An edge whose two ends
// share a vertex sets that vertex's bit once, so it never conflicts with itself.
template <ColoringEdges E>
void seedColorMasksKokkos(const char* label, const E& edges, int n, Vi colours, Vu64 masks) {
  Kokkos::parallel_for(label, rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
    const int e = static_cast<int>(i);
    const int c = colours(e);
    if (c < 0) return;
    const EdgeVertices ev = edges.vertices(e);
    const std::uint64_t bit = std::uint64_t(1) << c;
    // Both fetch-ors always run, so a reverted edge still keeps its colour
    // away from the other edges at both ends.
    const std::uint64_t oldA = Kokkos::atomic_fetch_or(&masks(ev.a), bit);
    std::uint64_t oldB = 0;
    if (ev.b >= 0 && ev.b != ev.a) oldB = Kokkos::atomic_fetch_or(&masks(ev.b), bit);
    if ((oldA | oldB) & bit) colours(e) = kColorOpen;
  });
}

// The contention rounds over the open edges (code -1) of [0, n), on vertices
// [0, nVert). Edges with other codes neither contend nor change; their colours
// must already be in the masks. Returns the number of rounds run.
template <ColoringEdges E>
int runColoringRoundsKokkos(const ColoringLabels& labels, const E& edges, int n, int nVert,
                            Vi colours, Vi64 winners, Vu64 masks) {
  int previous = -1;
  int round = 0;
  int roundsRun = 0;
  for (;;) {
    Kokkos::parallel_for(labels.resetWinner, rangeOf(nVert),
                         KOKKOS_LAMBDA(const std::int64_t v) { winners(v) = -1; });
    Kokkos::parallel_for(labels.contend, rangeOf(n), KOKKOS_LAMBDA(const std::int64_t i) {
      const int e = static_cast<int>(i);
      if (colours(e) != kColorOpen) return;
      const std::int64_t k = edgePriorityKey(edges.keyIndex(e));
      const EdgeVertices ev = edges.vertices(e);
      atomicRaiseWinner(&winners(ev.a), k);
      if (ev.b >= 0) atomicRaiseWinner(&winners(ev.b), k);
    });
    // A winner is alone at each of its vertices this round, so it reads and
    // writes their masks with plain loads and stores.
    int losers = 0;
    Kokkos::parallel_reduce(
        labels.commit, rangeOf(n),
        KOKKOS_LAMBDA(const std::int64_t i, int& lost) {
          const int e = static_cast<int>(i);
          if (colours(e) != kColorOpen) return;
          const std::int64_t k = edgePriorityKey(edges.keyIndex(e));
          const EdgeVertices ev = edges.vertices(e);
          if (winners(ev.a) != k || (ev.b >= 0 && winners(ev.b) != k)) {
            ++lost;
            return;
          }
          const std::uint64_t used = masks(ev.a) | (ev.b >= 0 ? masks(ev.b) : std::uint64_t(0));
          const int c = lowestFreeColor(used);
          if (c < 0) {
            colours(e) = kColorNoFree;
            return;
          }
          const std::uint64_t bit = std::uint64_t(1) << c;
          masks(ev.a) |= bit;
          if (ev.b >= 0) masks(ev.b) |= bit;
          colours(e) = c;
        },
        losers);
    ++roundsRun;
    // The open edge with the largest key always wins, so losers fall every
    // round; the first two rules are guards.
    if (losers == previous) break;
    ++round;
    if (round >= n + 2) break;
    if (losers <= 0) break;
    previous = losers;
  }
  return roundsRun;
}

// Largest code of [0, n) plus one (INT_MIN + 1 never occurs for n >= 1), and
// the number of leftover edges (-1 or -3) into leftover.
inline int finishColoringKokkos(const ColoringLabels& labels, View<const int*> colours, int n,
                                int& leftover) {
  int largest = INT_MIN;
  Kokkos::parallel_reduce(
      labels.max, rangeOf(n),
      KOKKOS_LAMBDA(const std::int64_t i, int& m) {
        if (colours(i) > m) m = colours(i);
      },
      Kokkos::Max<int>(largest));
  int count = 0;
  Kokkos::parallel_reduce(
      labels.leftover, rangeOf(n),
      KOKKOS_LAMBDA(const std::int64_t i, int& c) {
        if (isLeftoverColor(colours(i))) ++c;
      },
      count);
  leftover = count;
  return largest + 1;
}

}  // namespace gralon::dem
