#pragma once
// The flat node encoding of shape trees as scripts pass them: 3 ints (type, a,
// b) and 16 reals (params[8], translation[3], quat[4], scale) per node.
#include "core/geom/ShapeNode.hpp"

#include <span>
#include <string>
#include <vector>

namespace gralon::core::geom {

inline constexpr int kFlatNodeInts = 3;
inline constexpr int kFlatNodeReals = 16;

// Checks an encoded tree (whole records, equal non-zero node counts, root in
// range, no grid leaf, every real finite, every quat non-zero and every scale
// > 0) and decodes it for appending after `base` nodes of a
// table. Operator operands move with the tree; an operand outside the tree
// becomes -1, so it still fails evaluation instead of reaching a node of
// another tree. Messages start with `caller`, and those about a node's reals
// name the node (its index among the encoded ones) and the field, as in
// "add_analytic_wall: node 2 scale must be finite and > 0"; `gridLeafMessage`
// is the whole text for a grid leaf.
std::vector<ShapeNode<float>> decodeFlatNodes(std::span<const int> ints, std::span<const float> reals, int root,
                                              int base, const std::string& caller,
                                              const std::string& gridLeafMessage);

}  // namespace gralon::core::geom
