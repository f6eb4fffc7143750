// Manifold reduction of 10^6 and 10^7 random contacts in random storage order:
// about three contacts per pair, a third of the pairs boundary pairs, the rest
// particle pairs between nearby slots stored in either orientation, three in
// four contacts penetrating. Per
// size: the whole reduction and, for comparison, the 64-bit key sort alone,
// best of 3, with contacts per second.
#include "dem/collision/Manifolds.hpp"

#include <Kokkos_Core.hpp>
#include <Kokkos_Sort.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

using namespace gralon::dem;

namespace {

constexpr int kRuns = 3;

KOKKOS_INLINE_FUNCTION std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

KOKKOS_INLINE_FUNCTION float unit(std::uint64_t h) { return static_cast<float>(h >> 40) * (1.f / 16777216.f); }

View<ContactC*> randomContacts(int n) {
  View<ContactC*> contacts(Kokkos::view_alloc(Kokkos::WithoutInitializing, "contacts"), n);
  const int pairs = std::max(n / 3, 1);
  const int bodies = std::max(pairs / 3, 2);
  Kokkos::parallel_for(
      "gralon::dem::bench::contacts", rangeOf(n), KOKKOS_LAMBDA(int i) {
        const std::uint64_t h0 = mix(std::uint64_t(i)), h1 = mix(h0), h2 = mix(h1), h3 = mix(h2);
        // Pair p: body p % bodies against a boundary or one of two nearby slots.
        const int p = static_cast<int>(h0 % std::uint64_t(pairs));
        const std::uint64_t hp = mix(std::uint64_t(p) + 0x5151ull);
        const int a = p % bodies, kind = (p / bodies) % 3;
        const int partner = (a + 1 + 6 * (kind - 1) + static_cast<int>(hp % 6)) % bodies;
        ContactC c;
        c.bodyA = a;
        c.bodyB = kind == 0 ? ~static_cast<int>(hp % 10) : partner;
        if (kind != 0 && (h1 & 1)) {  // either storage orientation
          c.bodyA = partner;
          c.bodyB = a;
        }
        const float nx = unit(h2) - 0.5f, ny = unit(mix(h2)) - 0.5f, nz = 0.5f;
        const float len = Kokkos::sqrt(nx * nx + ny * ny + nz * nz);
        c.normal[0] = nx / len;
        c.normal[1] = ny / len;
        c.normal[2] = nz / len;
        for (int d = 0; d < 3; ++d) {
          c.armA[d] = -c.normal[d] + 0.1f * (unit(mix(h3 + d)) - 0.5f);
          c.armB[d] = c.normal[d] + 0.1f * (unit(mix(h3 + 3 + d)) - 0.5f);
        }
        c.gap = 0.1f * (unit(h3) - 0.75f);  // three in four penetrate
        contacts(i) = c;
      });
  Kokkos::fence();
  return contacts;
}

template <class F>
double bestOf(F&& f) {
  double best = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Kokkos::fence();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char* argv[]) {
  Kokkos::ScopeGuard guard(argc, argv);
  std::printf("threads %d\n", ExecSpace().concurrency());
  std::printf("%10s %10s %12s %14s %12s %14s\n", "contacts", "manifolds", "reduce [s]", "contacts/s", "sort [s]",
              "keys/s");
  for (int n : {1000000, 10000000}) {
    View<ContactC*> contacts = randomContacts(n);
    View<ManifoldC*> manifolds(Kokkos::view_alloc(Kokkos::WithoutInitializing, "manifolds"), n);
    Vi slot(Kokkos::view_alloc(Kokkos::WithoutInitializing, "contactSlot"), n);
    View<int> count("manifoldCount");

    const double reduce = bestOf([&] { reduceContactsToManifoldsKokkos(contacts, n, manifolds, count, slot); });

    Vu64 keys(Kokkos::view_alloc(Kokkos::WithoutInitializing, "keys"), n);
    Vi perm(Kokkos::view_alloc(Kokkos::WithoutInitializing, "perm"), n);
    const double sort = bestOf([&] {
      Kokkos::parallel_for(
          "gralon::dem::bench::keys", rangeOf(n), KOKKOS_LAMBDA(int i) {
            keys(i) = contactPairKey(contacts(i));
            perm(i) = i;
          });
      Kokkos::Experimental::sort_by_key(ExecSpace(), keys, perm);
    });

    std::printf("%10d %10d %12.4f %14.3e %12.4f %14.3e\n", n, count(), reduce, n / reduce, sort, n / sort);
  }
  return 0;
}
