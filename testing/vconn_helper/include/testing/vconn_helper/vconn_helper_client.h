// A client of the connection helper component (component 6, instance 0) that calls it as other
// components do: the registry's user-control routine with a use taken
// (Component_Get_User_Control_Fn), the call, and the use given back (Component_Unlock). What links
// it also links Corbel's component registry.
#pragma once

#include "corbel/vconn_helper.h"
#include "km/types.h"

namespace vconn_helper_testing {

// The routine's answer to {code, arguments}, or the registry's failure when the component is not
// registered or has no user-control routine.
NTSTATUS call_vconn_helper(ULONG code, PVOID arguments);

}  // namespace vconn_helper_testing
