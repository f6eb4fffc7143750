#pragma once

namespace gralon::core::geom {

// Node of a constructive-solid-geometry tree. Types below 32 are leaves (a is a
// grid-table index for grid leaves); 32 is union, 33 intersection, any other
// type from 32 up difference, with a and b the operand indices. A default node
// is a unit sphere at the origin.
template <class T>
struct ShapeNode {
  int type = 1;
  int a = -1;
  int b = -1;
  T params[8] = {T(1), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
  T translation[3] = {T(0), T(0), T(0)};
  T quat[4] = {T(0), T(0), T(0), T(1)};  // x, y, z, w
  T scale = T(1);
};

}  // namespace gralon::core::geom
