// The statuses of the instances of a component number, as Corbel's component registry holds them.
#pragma once

#include <vector>

#include "host/driver_image.h"
#include "km/types.h"

namespace nphost {

struct ComponentStatuses {
  NTSTATUS result = 0;          // the enumeration's, or the first failing status query's
  std::vector<ULONG> statuses;  // one an instance, in the registry's order
};

ComponentStatuses component_statuses(const DriverImage& corbel, ULONG number);

}  // namespace nphost
