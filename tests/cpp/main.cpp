#include <Kokkos_Core.hpp>
#include <gtest/gtest.h>

// Kokkos is started once for the whole test binary, as the Python module does.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Kokkos::ScopeGuard kokkos(argc, argv);
  return RUN_ALL_TESTS();
}
