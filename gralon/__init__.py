"""gralon: granular dynamics on Kokkos."""
