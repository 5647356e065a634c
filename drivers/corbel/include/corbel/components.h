// The component registry: the switchable parts of the system's drivers (the kernel-to-user
// message server, the stream gates, the packet library's control component...), each announced
// under a component number with its status and routines, so that other drivers can find them,
// switch them on and off and call their user-control routine. A component is held in use while
// somebody calls it; its unregistration waits for the last user.
//
// Kernel mode, up to DISPATCH_LEVEL. Component_Notify_Unloaded waits for the last user only when
// called at PASSIVE_LEVEL. Activate and deactivate routines and enumeration callbacks run at
// DISPATCH_LEVEL under the registry's lock and may call back into the registry; user-control
// routines run at the caller's IRQL outside it.
#pragma once

#include "common/export.h"
#include "km/types.h"

// A component's identity. Two descriptors name the same component when number and instance are
// equal; the reserved word is not compared.
struct ComponentDescriptor {
  ULONG number;
  ULONG reserved;  // 0
  ULONG64 instance;
};
static_assert(sizeof(ComponentDescriptor) == 16);

// The component numbers of the system.
enum ComponentNumber : ULONG {
  COMPONENT_KMTOUM_SERVER = 1,  // the kernel-to-user message server, registered by Quillon
  COMPONENT_VCONN_HELPER = 6,
  COMPONENT_FILE_SYSTEM_FILTER = 8,  // the outside file-system filter driver
  COMPONENT_SMB_SRV_PROXY = 0xA,
  COMPONENT_HTTP_PROXY = 0xB,
  COMPONENT_NETPKTDRV_CONTROL = 0xF,  // NetPktDrvControlComponent
  COMPONENT_AUTH_SVC_SERVICE = 0x11,  // AuthSvcService, Corbel's own
  COMPONENT_RAW_STREAM_SIG_PROXY = 0x12,
  COMPONENT_IP_BLACK_WHITE_LISTS_MONITOR = 0x13,
};

// ComponentStatus values.
enum ComponentStatus : ULONG {
  COMPONENT_UNLOADED = 0,
  COMPONENT_LOADED = 1,
  COMPONENT_ACTIVATED = 2,
  COMPONENT_DEACTIVATED = 3,
};

// Requests of Component_Mgmt_Change_Status, passed on to the activate and deactivate routines.
constexpr ULONG CSR_ACTIVATE = 0;
constexpr ULONG CSR_DEACTIVATE = 1;

// Called as routine(CSR_ACTIVATE or CSR_DEACTIVATE, descriptor, null). The routine reports the
// component's new status itself through Component_Notify_Changed_Status.
using ComponentChangeStatusFn = NTSTATUS (*)(ULONG request, const ComponentDescriptor* descriptor, PVOID reserved);
// Called as routine(descriptor or null, request); the request is whatever the component defines.
using ComponentUserControlFn = NTSTATUS (*)(const ComponentDescriptor* descriptor, PVOID request);

// A component's routines; each may be null. The registry keeps a copy.
struct ComponentControl {
  ComponentChangeStatusFn activate;
  ComponentChangeStatusFn deactivate;
  ComponentUserControlFn user_control;
};

// What Component_Mgmt_Get_StatusEx reports: the status and when the component was last activated.
struct ComponentStatusEx {
  ULONG status;
  ULONG64 activation_system_time;  // 100-ns units since 1601
  ULONG64 activation_tick_count;
};

// A registered component, as the getters hand it out with a use; only Component_Unlock takes it.
struct ComponentObject;

// Called for each component in registration order; the result is ignored.
using ComponentEnumCallback = NTSTATUS (*)(const ComponentDescriptor* descriptor, PVOID context);

// Every routine returns STATUS_NOT_FOUND for a component that is not registered,
// and STATUS_INVALID_PARAMETER for a null descriptor, output or callback.
extern "C" {
// Registers a component with status 1 (loaded). A descriptor that is already registered is
// refused with STATUS_OBJECT_NAME_COLLISION: every later lookup would find the first one only.
DRIVER_EXPORT NTSTATUS Component_Notify_Loaded(const ComponentDescriptor* descriptor, const ComponentControl* control);
// Sets status 0, unregisters the component at once and, at PASSIVE_LEVEL, waits in 200 ms steps
// for its last user.
DRIVER_EXPORT NTSTATUS Component_Notify_Unloaded(const ComponentDescriptor* descriptor);
// Stores a status; status 2 (activated) also stamps the activation times.
DRIVER_EXPORT NTSTATUS Component_Notify_Changed_Status(const ComponentDescriptor* descriptor, ULONG status);
// CSR_ACTIVATE or CSR_DEACTIVATE: calls the component's routine, or sets the status itself when
// the component has none.
DRIVER_EXPORT NTSTATUS Component_Mgmt_Change_Status(const ComponentDescriptor* descriptor, ULONG request);
DRIVER_EXPORT NTSTATUS Component_Mgmt_Get_Status(const ComponentDescriptor* descriptor, PULONG status);
// The output is zeroed when the component is not registered.
DRIVER_EXPORT NTSTATUS Component_Mgmt_Get_StatusEx(const ComponentDescriptor* descriptor, ComponentStatusEx* status);
// Whether any component with that number is registered.
DRIVER_EXPORT BOOLEAN Component_Mgmt_Is_Component_Loaded(ULONG number);
DRIVER_EXPORT NTSTATUS Component_Mgmt_Enum_Components(ComponentEnumCallback callback, PVOID context);
DRIVER_EXPORT NTSTATUS Component_Mgmt_Enum_Instances(ULONG number, ComponentEnumCallback callback, PVOID context);
// The user-control routine and a use of the first registered component with that number;
// STATUS_NOT_IMPLEMENTED when it has no user-control routine. On failure both
// outputs are null.
DRIVER_EXPORT NTSTATUS Component_Singleton_Get_User_Control(ULONG number, ComponentObject** component,
                                                            ComponentUserControlFn* routine);
// The same for the component with that descriptor.
DRIVER_EXPORT NTSTATUS Component_Get_User_Control_Fn(const ComponentDescriptor* descriptor, ComponentObject** component,
                                                     ComponentUserControlFn* routine);
// Takes a use, calls the user-control routine with (descriptor, request) and gives the use back.
DRIVER_EXPORT NTSTATUS Component_Lock_And_Call_User_Control_Fn(const ComponentDescriptor* descriptor, PVOID request);
// Ends a use taken by one of the two getters and clears the pointer; null is ignored.
DRIVER_EXPORT VOID Component_Unlock(ComponentObject** component);
}
