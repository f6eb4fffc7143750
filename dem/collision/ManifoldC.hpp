#pragma once

namespace gralon::dem {

// Per-pair sum of the penetrating contacts of one body pair; bodyB is -1 for
// the single boundary manifold that gathers all plane and wall contacts of a
// particle. Averages are the sums divided by count.
struct ManifoldC {
  int bodyA = 0;
  int bodyB = 0;
  float normalSum[3] = {0.f, 0.f, 0.f};
  float angASum[3] = {0.f, 0.f, 0.f};
  float angBSum[3] = {0.f, 0.f, 0.f};
  float armASum[3] = {0.f, 0.f, 0.f};
  float armBSum[3] = {0.f, 0.f, 0.f};
  int count = 0;
  float wallVelSum[3] = {0.f, 0.f, 0.f};
  float restitutionSum = 0.f;
  float frictionSum = 0.f;
  // Sum of armA armA^T over the points (xx, yy, zz, xy, xz, yz): how far the
  // patch spreads, which bounds the couple its normal load can hold.
  float armASqSum[6] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  // Couple on A (minus it on B) that the velocity rows of this substep have
  // put on the patch; zero when the manifold is built.
  float couple[3] = {0.f, 0.f, 0.f};
};

}  // namespace gralon::dem
