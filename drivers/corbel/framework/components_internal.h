// The component registry's record and its inner steps, for the registry and its tests only.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/components.h"
#include "km/types.h"

// An object of the class whose blocks come from "tAci" (112 bytes with the object header).
struct ComponentObject {
  LIST_ENTRY link;          // in the registry, in registration order
  volatile LONG use_count;  // 1 at creation: the registry's own use
  ComponentDescriptor descriptor;
  ComponentControl control;
  ULONG status;                    // ComponentStatus; guarded by the registry's lock like the times
  ULONG64 activation_system_time;  // 100-ns units
  ULONG64 activation_tick_count;
};

// Creates a component, registers it under the registry's lock and hands it out with a use (the
// registry keeps the creation reference). STATUS_OBJECT_NAME_COLLISION when the descriptor is
// registered already.
NTSTATUS CreateComponentObject(const ComponentDescriptor* descriptor, const ComponentControl* control,
                               ComponentObject** used);
// Raises the use count and takes a reference: STATUS_OBJECT_NO_LONGER_EXISTS when the object is
// being destroyed (the use count then stays raised; the component is gone anyway).
NTSTATUS UseComponentObject(ComponentObject* component, ComponentObject** used);

// The registry's module.
NTSTATUS Initialize_Components();
VOID Cleanup_Components();
