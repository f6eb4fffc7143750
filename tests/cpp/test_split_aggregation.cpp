/*
 * Checks, on small hand-made parent tables, that the count covers split bodies whose aggregate
 * also holds another body, and is zero for unusable input.
 */
#include "dem/multilevel/SplitAggregation.hpp"

#include "tests/cpp/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace gralon::dem;
using gralon::test::makeView;

TEST(SplitAggregation, CountsSplitBodiesSharingAnAggregate) {
  struct Case {
    const char* what;
    std::vector<int> parent;  // after two leading entries of another block
    std::vector<std::uint8_t> split;
    int nAggregates;
    int want;
  };
  for (const Case& c : {
           Case{"split body alone", {0, 1, 1}, {1, 0, 0}, 2, 0},
           Case{"two split bodies together", {0, 0, 1}, {1, 1, 0}, 2, 2},
           Case{"split with an unsplit body", {0, 1, 1}, {0, 1, 0}, 2, 1},
           Case{"no split body", {0, 0, 0}, {0, 0, 0}, 1, 0},
           Case{"split view too short", {0, 0, 0}, {1, 1}, 1, 0},
           Case{"no aggregate", {0, 0, 0}, {1, 1, 1}, 0, 0},
       }) {
    // The block starts at offset 2; the leading 9s exceed every nAggregates here, so they must not
    // be read as parents.
    std::vector<int> parent = {9, 9};
    parent.insert(parent.end(), c.parent.begin(), c.parent.end());
    EXPECT_EQ(countSplitAggregatedKokkos(makeView(parent), 2, 3, c.nAggregates, makeView(c.split)), c.want) << c.what;
  }
  EXPECT_EQ(countSplitAggregatedKokkos(makeView(std::vector<int>{0}), 0, 0, 1, makeView(std::vector<std::uint8_t>{1})),
            0);
}
