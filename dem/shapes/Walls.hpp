#pragma once
#include "core/geom/GridDesc.hpp"

namespace gralon::dem {

// A static boundary given by a signed distance: a sampled grid wall (root -1)
// or a shape tree in the "wallNodes" table (nodes is the table offset, root is
// absolute within it). The surface velocity at x is linVel + angVel x (x - center).
struct WallSdf {
  core::geom::GridDesc grid{};
  int nodes = 0;
  int nodeCount = 0;
  int root = -1;
  float sign = 1.f;  // -1 turns an analytic wall into a container
  float linVel[3] = {0.f, 0.f, 0.f};
  float angVel[3] = {0.f, 0.f, 0.f};
  float center[3] = {0.f, 0.f, 0.f};
  float restitution = 0.f;
  float friction = 0.f;
  int materialId = -1;
};

// Infinite plane; the normal points into the grains' half-space and is kept
// as given, not normalised.
struct PlaneP {
  float point[3] = {0.f, 0.f, 0.f};
  float normal[3] = {0.f, 0.f, 0.f};
};

inline constexpr int kMaxPlanes = 8;

// Root placement of an analytic wall as authored, so that later transforms
// are applied to it instead of compounding.
struct RootTransform {
  float translation[3] = {0.f, 0.f, 0.f};
  float quat[4] = {0.f, 0.f, 0.f, 1.f};
  float scale = 1.f;
};

}  // namespace gralon::dem
