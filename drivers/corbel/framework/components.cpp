// The component registry. Every routine here is exported to the filter driver and to outside
// drivers, which announce their components, report their status and call one another's
// user-control routines through it.
//
// Kernel mode, up to DISPATCH_LEVEL; Component_Notify_Unloaded waits for the last user only at
// PASSIVE_LEVEL. One recursive spin lock guards the list and every component's status and times.
// Activate and deactivate routines and enumeration callbacks run under it at DISPATCH_LEVEL and
// may call back into the registry; user-control routines run outside it, protected by the use
// count.

#include "corbel/components.h"

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "common/utils.h"
#include "components_internal.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/list.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/time.h"

namespace {

// The object header and the record share one block.
constexpr ULONG64 kComponentBlockSize = 112;
static_assert(sizeof(ObjHeader) + sizeof(ComponentObject) <= kComponentBlockSize);

// Unregistration polls for the last user this often.
constexpr LONGLONG kLastUserPollInterval = 200 * 10'000;  // 200 ms in 100-ns units

// Zero-filled, so a new component starts unloaded with no routines and no activation times.
FixedAlloc component_blocks = {NonPagedPool, kComponentBlockSize, km::pool_tag("tAci"), kFixedAllocZero};

NTSTATUS construct_component(PVOID body) {
  static_cast<ComponentObject*>(body)->use_count = 1;
  return STATUS_SUCCESS;
}

const ObjClass component_class = {kObjClassSignature, construct_component, nullptr,
                                  obj_free_fixed,     &component_blocks,   nullptr};

struct ComponentRegistry {
  UCHAR initialized;
  RecursiveSpinLock lock;
  LIST_ENTRY components;  // ComponentObject.link, in registration order
};

ComponentRegistry registry;

bool same_component(const ComponentDescriptor* a, const ComponentDescriptor* b) {
  return a->number == b->number && a->instance == b->instance;
}

ComponentObject* component_of(PLIST_ENTRY link) { return CONTAINING_RECORD(link, ComponentObject, link); }

// The first component in registration order that `match` accepts. Under the registry's lock.
template <typename Match>
ComponentObject* find_component(Match match) {
  for (PLIST_ENTRY link = registry.components.Flink; link != &registry.components; link = link->Flink) {
    ComponentObject* component = component_of(link);
    if (match(component)) return component;
  }
  return nullptr;
}

ComponentObject* find_by_descriptor(const ComponentDescriptor* descriptor) {
  return find_component([=](ComponentObject* component) { return same_component(&component->descriptor, descriptor); });
}

ComponentObject* find_by_number(ULONG number) {
  return find_component([=](ComponentObject* component) { return component->descriptor.number == number; });
}

// The counterpart of UseComponentObject; the registry's own use ends the same way.
VOID end_use(ComponentObject* component) {
  InterlockedDecrement(&component->use_count);
  obj_release(component);
}

// Under the registry's lock.
VOID stamp_activation(ComponentObject* component) {
  LARGE_INTEGER system_time;
  KeQuerySystemTime(&system_time);
  component->activation_system_time = static_cast<ULONG64>(system_time.QuadPart);
  component->activation_tick_count = CurrentTickCount();
}

// CSR_ACTIVATE, under the registry's lock. An activated component is not activated again, but
// the request still renews its activation times.
NTSTATUS activate(ComponentObject* component) {
  if (component->status == COMPONENT_UNLOADED) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  if (component->status != COMPONENT_ACTIVATED) {
    if (component->control.activate != nullptr) {
      status = component->control.activate(CSR_ACTIVATE, &component->descriptor, nullptr);
      if (!NT_SUCCESS(status)) return status;
    } else {
      component->status = COMPONENT_ACTIVATED;
    }
  }
  stamp_activation(component);
  return status;
}

// CSR_DEACTIVATE, under the registry's lock. Only an unloaded or an already deactivated
// component is spared the routine; one that is merely loaded (status 1) gets the call too.
NTSTATUS deactivate(ComponentObject* component) {
  if (component->status == COMPONENT_UNLOADED) return STATUS_UNSUCCESSFUL;
  if (component->status == COMPONENT_DEACTIVATED) return STATUS_SUCCESS;
  if (component->control.deactivate != nullptr) {
    return component->control.deactivate(CSR_DEACTIVATE, &component->descriptor, nullptr);
  }
  component->status = COMPONENT_DEACTIVATED;
  return STATUS_SUCCESS;
}

// Unregistration's wait for the users other than the caller. Above PASSIVE_LEVEL nobody may
// wait, so the component is left to its last user, whose Component_Unlock frees it.
VOID wait_for_last_user(ComponentObject* component) {
  const int number = static_cast<int>(component->descriptor.number);
  while (ReadNoFence(&component->use_count) > 1) {
    LOG_INFO("Waiting for last component(%d) release", number);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) break;
    LARGE_INTEGER interval;
    interval.QuadPart = -kLastUserPollInterval;
    if (!NT_SUCCESS(KeDelayExecutionThread(KernelMode, FALSE, &interval))) break;
  }
  LOG_INFO("Last component(%d) released", number);
}

// Runs `work` on the component registered with that descriptor, under the registry's lock;
// STATUS_NOT_FOUND when there is none.
template <typename Work>
NTSTATUS with_component(const ComponentDescriptor* descriptor, Work work) {
  recursive_spinlock_acquire(&registry.lock);
  ComponentObject* component = find_by_descriptor(descriptor);
  const NTSTATUS status = component == nullptr ? STATUS_NOT_FOUND : work(component);
  recursive_spinlock_release(&registry.lock);
  return status;
}

// Both getters: the routine and a use of the component `find` picks under the lock.
template <typename Find>
NTSTATUS get_user_control(Find find, ComponentObject** component, ComponentUserControlFn* routine) {
  if (component == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
  *component = nullptr;
  *routine = nullptr;
  recursive_spinlock_acquire(&registry.lock);
  NTSTATUS status;
  ComponentObject* found = find();
  if (found == nullptr) {
    status = STATUS_NOT_FOUND;
  } else if (found->control.user_control == nullptr) {
    status = STATUS_NOT_IMPLEMENTED;
  } else {
    status = UseComponentObject(found, component);
    if (NT_SUCCESS(status)) *routine = found->control.user_control;
  }
  recursive_spinlock_release(&registry.lock);
  return status;
}

// Both enumerations. The next component is read before each call, so a callback may unregister
// the component it is given.
template <typename Match>
NTSTATUS enumerate(Match match, ComponentEnumCallback callback, PVOID context) {
  if (callback == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_spinlock_acquire(&registry.lock);
  PLIST_ENTRY link = registry.components.Flink;
  while (link != &registry.components) {
    ComponentObject* component = component_of(link);
    link = link->Flink;
    if (match(component)) callback(&component->descriptor, context);
  }
  recursive_spinlock_release(&registry.lock);
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("tAci", component_blocks);
GVI_MODULE("Initialize_Components", nullptr, Initialize_Components, "Cleanup_Components", Cleanup_Components);

NTSTATUS Initialize_Components() {
  registry.initialized = 1;
  RtlZeroMemory(&registry.lock, sizeof registry.lock);
  InitializeListHead(&registry.components);
  return STATUS_SUCCESS;
}

// Components still registered stay listed: their drivers unregister them before Corbel goes.
VOID Cleanup_Components() { registry.initialized = 0; }

NTSTATUS UseComponentObject(ComponentObject* component, ComponentObject** used) {
  if (component == nullptr || used == nullptr) return STATUS_INVALID_PARAMETER;
  InterlockedIncrement(&component->use_count);
  if (obj_addref(component) < 2) {
    LOG_FAILED("UseComponentObject", STATUS_OBJECT_NO_LONGER_EXISTS);
    return STATUS_OBJECT_NO_LONGER_EXISTS;
  }
  *used = component;
  return STATUS_SUCCESS;
}

NTSTATUS CreateComponentObject(const ComponentDescriptor* descriptor, const ComponentControl* control,
                               ComponentObject** used) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&component_class, &body);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("obj_create(component)", status);
    LOG_FAILED("CreateComponentObject", status);
    return status;
  }
  auto* component = static_cast<ComponentObject*>(body);
  component->descriptor = *descriptor;
  if (control != nullptr) component->control = *control;

  recursive_spinlock_acquire(&registry.lock);
  if (find_by_descriptor(descriptor) != nullptr) {
    status = STATUS_OBJECT_NAME_COLLISION;
  } else {
    status = UseComponentObject(component, used);
    if (NT_SUCCESS(status)) InsertTailList(&registry.components, &component->link);
  }
  recursive_spinlock_release(&registry.lock);

  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CreateComponentObject", status);
    obj_release(component);
  }
  return status;
}

extern "C" {

NTSTATUS Component_Notify_Loaded(const ComponentDescriptor* descriptor, const ComponentControl* control) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  recursive_spinlock_acquire(&registry.lock);
  ComponentObject* component = nullptr;
  NTSTATUS status = CreateComponentObject(descriptor, control, &component);
  if (NT_SUCCESS(status)) {
    status = Component_Notify_Changed_Status(descriptor, COMPONENT_LOADED);
    if (!NT_SUCCESS(status)) {
      RemoveEntryList(&component->link);
      end_use(component);  // the registry's
    }
    Component_Unlock(&component);  // the creation's
  }
  recursive_spinlock_release(&registry.lock);
  return status;
}

NTSTATUS Component_Notify_Unloaded(const ComponentDescriptor* descriptor) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = Component_Notify_Changed_Status(descriptor, COMPONENT_UNLOADED);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Changed_Status(Unloaded)", status);

  ComponentObject* component = nullptr;
  status = with_component(descriptor, [&](ComponentObject* found) {
    const NTSTATUS used = UseComponentObject(found, &component);
    if (NT_SUCCESS(used)) {
      RemoveEntryList(&found->link);
      end_use(found);  // the registry's; this call's use keeps the object
    }
    return used;
  });
  if (component == nullptr) return status;

  wait_for_last_user(component);
  Component_Unlock(&component);
  return status;
}

NTSTATUS Component_Notify_Changed_Status(const ComponentDescriptor* descriptor, ULONG status) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  return with_component(descriptor, [=](ComponentObject* component) {
    component->status = status;
    if (status == COMPONENT_ACTIVATED) stamp_activation(component);
    return STATUS_SUCCESS;
  });
}

NTSTATUS Component_Mgmt_Change_Status(const ComponentDescriptor* descriptor, ULONG request) {
  if (descriptor == nullptr || (request != CSR_ACTIVATE && request != CSR_DEACTIVATE)) {
    return STATUS_INVALID_PARAMETER;
  }
  return with_component(descriptor, [=](ComponentObject* component) {
    // A routine may unregister its own component; the reference keeps the record until the
    // times are stamped.
    obj_addref(component);
    const NTSTATUS status = request == CSR_ACTIVATE ? activate(component) : deactivate(component);
    obj_release(component);
    return status;
  });
}

NTSTATUS Component_Mgmt_Get_Status(const ComponentDescriptor* descriptor, PULONG status) {
  if (descriptor == nullptr || status == nullptr) return STATUS_INVALID_PARAMETER;
  return with_component(descriptor, [=](ComponentObject* component) {
    *status = component->status;
    return STATUS_SUCCESS;
  });
}

NTSTATUS Component_Mgmt_Get_StatusEx(const ComponentDescriptor* descriptor, ComponentStatusEx* status) {
  if (status == nullptr) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(status, sizeof *status);
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  return with_component(descriptor, [=](ComponentObject* component) {
    status->status = component->status;
    status->activation_system_time = component->activation_system_time;
    status->activation_tick_count = component->activation_tick_count;
    return STATUS_SUCCESS;
  });
}

BOOLEAN Component_Mgmt_Is_Component_Loaded(ULONG number) {
  recursive_spinlock_acquire(&registry.lock);
  BOOLEAN loaded = find_by_number(number) != nullptr ? TRUE : FALSE;
  recursive_spinlock_release(&registry.lock);
  return loaded;
}

NTSTATUS Component_Mgmt_Enum_Components(ComponentEnumCallback callback, PVOID context) {
  return enumerate([](ComponentObject*) { return true; }, callback, context);
}

NTSTATUS Component_Mgmt_Enum_Instances(ULONG number, ComponentEnumCallback callback, PVOID context) {
  return enumerate([=](ComponentObject* component) { return component->descriptor.number == number; }, callback,
                   context);
}

NTSTATUS Component_Singleton_Get_User_Control(ULONG number, ComponentObject** component,
                                              ComponentUserControlFn* routine) {
  return get_user_control([=] { return find_by_number(number); }, component, routine);
}

NTSTATUS Component_Get_User_Control_Fn(const ComponentDescriptor* descriptor, ComponentObject** component,
                                       ComponentUserControlFn* routine) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  return get_user_control([=] { return find_by_descriptor(descriptor); }, component, routine);
}

NTSTATUS Component_Lock_And_Call_User_Control_Fn(const ComponentDescriptor* descriptor, PVOID request) {
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Get_User_Control_Fn(descriptor, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Getting component control routine", status);
    return status;
  }
  status = routine(descriptor, request);
  if (!NT_SUCCESS(status)) LOG_FAILED("Control routine call", status);
  Component_Unlock(&component);
  return status;
}

VOID Component_Unlock(ComponentObject** component) {
  if (component == nullptr || *component == nullptr) return;
  ComponentObject* used = *component;
  *component = nullptr;
  end_use(used);
}

}  // extern "C"
