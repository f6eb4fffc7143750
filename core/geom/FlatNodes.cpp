#include "core/geom/FlatNodes.hpp"

#include <algorithm>
#include <stdexcept>

namespace gralon::core::geom {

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
