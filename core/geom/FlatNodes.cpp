#include "core/geom/FlatNodes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace gralon::core::geom {
namespace {

// Every evaluation of the tree reads each node's reals: a NaN or infinity
// turns its distance into NaN and a zero scale divides by zero. A quaternion
// of zero length names no rotation (rotated unnormalised, it silently leaves
// points unturned), and is what a record left all zero holds. A negative
// scale flips the sign of the distance but not of its gradient, so contacts
// would push grains into the solid.
void checkNodeReals(const float* re, std::size_t node, const std::string& caller) {
  const auto refuse = [&](const char* field, const char* rule) {
    throw std::runtime_error(caller + ": node " + std::to_string(node) + " " + field + " must be " + rule);
  };
  const auto finite = [re](int first, int count) {
    return std::all_of(re + first, re + first + count, [](float v) { return std::isfinite(v); });
  };
  if (!finite(0, 8)) refuse("params", "finite");
  if (!finite(8, 3)) refuse("translation", "finite");
  if (!finite(11, 4)) refuse("quat", "finite");
  double length2 = 0.0;  // in double: a tiny quaternion's square would vanish in float
  for (int c = 11; c < 15; ++c) length2 += static_cast<double>(re[c]) * re[c];
  if (!(length2 > 0.0)) refuse("quat", "non-zero");
  if (!(std::isfinite(re[15]) && re[15] > 0.f)) refuse("scale", "finite and > 0");
}

}  // namespace

std::vector<ShapeNode<float>> decodeFlatNodes(std::span<const int> ints, std::span<const float> reals, int root,
                                              int base, const std::string& caller,
                                              const std::string& gridLeafMessage) {
  if (ints.size() % kFlatNodeInts != 0 || reals.size() % kFlatNodeReals != 0)
    throw std::runtime_error(caller + ": node arrays are not a whole number of records");
  const std::size_t n = ints.size() / kFlatNodeInts;
  if (n == 0 || n != reals.size() / kFlatNodeReals)
    throw std::runtime_error(caller + ": node int/real counts disagree");
  if (root < 0 || static_cast<std::size_t>(root) >= n) throw std::runtime_error(caller + ": root out of range");
  // Trees are evaluated without a grid table.
  for (std::size_t k = 0; k < n; ++k)
    if (ints[kFlatNodeInts * k] == 0) throw std::runtime_error(gridLeafMessage);
  for (std::size_t k = 0; k < n; ++k) checkNodeReals(reals.data() + kFlatNodeReals * k, k, caller);

  const auto rebase = [n, base](int index) {
    return index >= 0 && static_cast<std::size_t>(index) < n ? index + base : -1;
  };
  std::vector<ShapeNode<float>> nodes(n);
  for (std::size_t k = 0; k < n; ++k) {
    ShapeNode<float>& node = nodes[k];
    const int* in = ints.data() + kFlatNodeInts * k;
    const float* re = reals.data() + kFlatNodeReals * k;
    node.type = in[0];
    node.a = in[1];
    node.b = in[2];
    if (node.type >= 32) {  // a leaf's a and b are not links
      node.a = rebase(node.a);
      node.b = rebase(node.b);
    }
    std::copy_n(re, 8, node.params);
    std::copy_n(re + 8, 3, node.translation);
    std::copy_n(re + 11, 4, node.quat);
    node.scale = re[15];
  }
  return nodes;
}

}  // namespace gralon::core::geom
