#pragma once
// A contact as the position sweeps read it: the slots that solve its two ends
// and its arms and normal already turned by the bodies' change of orientation.
// The position solve moves bodies but never turns them, so these hold for all
// of a substep's sweeps, which then read a third of a contact's bytes and turn
// nothing.

namespace gralon::dem {

struct PositionRow {
  int a = 0;                          // solve slot of body A
  int b = -1;                         // solve slot of body B; < 0: the boundary
  float armA[3] = {0.f, 0.f, 0.f};    // from A's predicted position
  float armB[3] = {0.f, 0.f, 0.f};    // from B's predicted position, or the boundary point
  float normal[3] = {0.f, 0.f, 0.f};  // from B's surface towards A
};

}  // namespace gralon::dem
