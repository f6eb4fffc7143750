#pragma once
#include "core/geom/GridDesc.hpp"

namespace gralon::dem {

enum ShapeType : int { ShapeGrid = 0, ShapeSphere = 1, ShapeHollowCylinder = 2, ShapeBox = 3, ShapeComposed = 4 };

// A registered particle shape. Composed shapes address their tree in the
// "shapeNodes" table by index (nodes is the offset of the table's first node,
// root is absolute within the table), so copies of a simulation never hold
// addresses into another simulation's storage.
struct ShapeDesc {
  int type = 0;
  float dims[3] = {0.f, 0.f, 0.f};
  int reserved = 0;
  int shellOffset = 0;
  int shellCount = 0;
  core::geom::GridDesc grid{};
  int nodes = 0;
  int nodeCount = 0;
  int root = -1;
};

}  // namespace gralon::dem
