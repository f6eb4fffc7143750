/*
 * Folds a float view into its sum, maximum and positive count with a custom Kokkos reducer:
 * partial results start from init, take entries through operator(), and are merged by join.
 */
#include "dem/velocity/RestBankStats.hpp"

#include <cstdint>
#include <limits>

namespace gralon::dem {

namespace {

struct StatsReduce {
  using value_type = RestBankStats;
  View<const float*> values;

  KOKKOS_INLINE_FUNCTION void init(value_type& s) const {
    s.sum = 0.0;
    s.max = -std::numeric_limits<float>::infinity();
    s.count = 0;
  }

  KOKKOS_INLINE_FUNCTION void operator()(const std::int64_t i, value_type& s) const {
    const float v = values(i);
    // A NaN fails both comparisons, so it leaves max and count alone but turns the sum into NaN.
    if (s.max < v) s.max = v;
    if (v > 0.f) ++s.count;
    s.sum += static_cast<double>(v);
  }

  KOKKOS_INLINE_FUNCTION void join(value_type& into, const value_type& from) const {
    into.sum += from.sum;
    if (into.max < from.max) into.max = from.max;
    into.count += from.count;
  }
};

}  // namespace

RestBankStats restBankStatsKokkos(View<const float*> values, int n) {
  RestBankStats out;
  Kokkos::parallel_reduce("gralon::dem::rest_bank_stats", rangeOf(n), StatsReduce{values}, out);
  return out;
}

}  // namespace gralon::dem
