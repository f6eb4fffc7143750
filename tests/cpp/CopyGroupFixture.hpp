#pragma once
// Copy groups written by hand, for the tests of the seeding and folding.
#include "dem/copies/PhaseCopies.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace gralon::test {

struct GroupEntry {
  int slot;
  bool active = true;
  std::array<float, 3> shift = {0.f, 0.f, 0.f};
};

// The groups as listed, each led by its body's slot, with the counts and
// sizes the group builder would give them.
inline dem::PhaseCopies handGroups(const std::vector<std::vector<GroupEntry>>& groups) {
  dem::PhaseCopies pc;
  std::size_t entries = 0;
  for (const auto& g : groups) entries += g.size();
  pc.gstart = dem::Vi("gstart", groups.size() + 1);
  pc.gk = dem::Vi("gk", groups.size());
  pc.gslot = dem::Vi("gslot", entries);
  pc.gact = dem::Vu8("gact", entries);
  pc.gshift = dem::V3("gshift", entries);
  pc.seedx = dem::V3("seedx", groups.size());
  pc.seedw = dem::V3("seedw", groups.size());
  int j = 0, top = -1;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    pc.gstart(g) = j;
    int active = 0;
    for (const GroupEntry& e : groups[g]) {
      pc.gslot(j) = e.slot;
      pc.gact(j) = e.active ? 1 : 0;
      for (int c = 0; c < 3; ++c) pc.gshift(j, c) = e.shift[c];
      active += e.active ? 1 : 0;
      top = std::max(top, e.slot);
      ++j;
    }
    pc.gk(g) = std::max(active, 1);
  }
  pc.gstart(groups.size()) = j;
  pc.numGroups = static_cast<int>(groups.size());
  pc.groupSlotEnd = top + 1;
  return pc;
}

}  // namespace gralon::test
