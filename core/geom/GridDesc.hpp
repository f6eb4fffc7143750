#pragma once

namespace gralon::core::geom {

// Sampled signed-distance grid inside a shared sample array (x fastest).
// mode says what a point outside the grid box gets: 0 adds the distance to
// the box, 1 subtracts it, 2 only clamps.
struct GridDesc {
  int nx = 0;
  int ny = 0;
  int nz = 0;
  int sampleOffset = 0;
  float origin[3] = {0.f, 0.f, 0.f};
  float invSpacing[3] = {0.f, 0.f, 0.f};  // 0 marks an unusable axis
  int mode = 0;
};

}  // namespace gralon::core::geom
