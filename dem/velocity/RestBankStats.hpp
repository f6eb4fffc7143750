#pragma once
// Summary of a restitution bank or orphan budget view, behind the
// diagnostics rest_bank_stats and rest_orphan_stats.
#include "dem/state/Views.hpp"

namespace gralon::dem {

struct RestBankStats {
  double sum = 0.0;
  float max = 0.f;
  int count = 0;  // entries > 0
};

// Sum (in double), maximum and count of positive entries of values[0, n), in
// one parallel reduction. n must be at least 1: the maximum of no entries is
// -infinity, and the callers report (0, 0, 0) without a launch instead.
RestBankStats restBankStatsKokkos(View<const float*> values, int n);

}  // namespace gralon::dem
