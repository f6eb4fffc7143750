#pragma once
#include "dem/state/Views.hpp"

namespace gralon::dem {

// Position units of a substep: unitStart holds units + 1 offsets into
// unitContacts. An empty unitStart means every contact is its own unit.
struct PosUnits {
  Vi unitStart;
  Vi unitContacts;
};

}  // namespace gralon::dem
