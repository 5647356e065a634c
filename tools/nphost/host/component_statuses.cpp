// The statuses of a component number's instances. See component_statuses.h.

#include "host/component_statuses.h"

#include "corbel/components.h"
#include "km/status.h"

namespace nphost {

// Enumerates the instances of a component number, copying each descriptor into found, then reads
// each one's status. result keeps the first failure: a failed enumeration skips every status read,
// and a failed read stops the loop, leaving only the statuses read before it. With no instances,
// result is the enumeration status and statuses is empty.
ComponentStatuses component_statuses(const DriverImage& corbel, ULONG number) {
  auto* instances = corbel.routine<decltype(Component_Mgmt_Enum_Instances)>("Component_Mgmt_Enum_Instances");
  auto* get = corbel.routine<decltype(Component_Mgmt_Get_Status)>("Component_Mgmt_Get_Status");
  std::vector<ComponentDescriptor> found;
  const ComponentEnumCallback collect = [](const ComponentDescriptor* descriptor, PVOID context) {
    static_cast<std::vector<ComponentDescriptor>*>(context)->push_back(*descriptor);
    return STATUS_SUCCESS;
  };
  ComponentStatuses answer;
  answer.result = instances(number, collect, &found);
  for (const ComponentDescriptor& instance : found) {
    if (!NT_SUCCESS(answer.result)) break;
    ULONG status = 0;
    answer.result = get(&instance, &status);
    if (NT_SUCCESS(answer.result)) answer.statuses.push_back(status);
  }
  return answer;
}

}  // namespace nphost
