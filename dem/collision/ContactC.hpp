#pragma once

namespace gralon::dem {

// One contact of a substep. bodyB is a particle slot, or ~k for boundary k
// (planes first, then walls). Restitution and friction of -1 defer to the
// global material settings.
struct ContactC {
  int bodyA = 0;
  int bodyB = 0;
  float normal[3] = {0.f, 0.f, 0.f};  // from B's surface towards A
  float reverseProbe = 0.f;           // 1 when the normal belongs to A's surface
  float armA[3] = {0.f, 0.f, 0.f};
  float armB[3] = {0.f, 0.f, 0.f};    // absolute boundary point for boundary contacts
  float gap = 0.f;                    // negative is overlap
  float normalImpulse = 0.f;
  float wallVelocity[3] = {0.f, 0.f, 0.f};
  float restitution = -1.f;
  float friction = -1.f;
  // The shell point (its index in its shape's shell) whose probe made the
  // contact, the same from substep to substep; -1 for a probe of a centre.
  int point = -1;
};

}  // namespace gralon::dem
