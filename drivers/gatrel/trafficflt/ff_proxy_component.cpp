// The switchable stream gates' common part and the driver-wide signature detection count.

#include "trafficflt/ff_proxy_component.h"

#include <cstring>

#include "common/log.h"
#include "corbel/audit.h"
#include "corbel/local_addresses.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

// Touched only through the interlocked calls at the end of this file, so stream gates on different
// threads can add to it and reset it.
volatile LONG64 gFFSignatureDetectionCount;

FFProxyComponent* ProxyOfDescriptor(const ComponentDescriptor* descriptor) {
  // Turns the instance value back into the component whose address initialize stored there; a null
  // descriptor gives null.
  return descriptor != nullptr ? reinterpret_cast<FFProxyComponent*>(static_cast<ULONG_PTR>(descriptor->instance))
                               : nullptr;
}

}  // namespace

NTSTATUS ff_proxy_component_initialize(FFProxyComponent* component) {
  // The component's own address is stored as the instance, so the status callbacks can find the
  // component again from the descriptor.
  component->descriptor = {component->number, 0, reinterpret_cast<ULONG_PTR>(component)};
  // One callback fills both slots; the request value tells activation from deactivation.
  const ComponentControl control = {ff_proxy_component_change_status, ff_proxy_component_change_status, nullptr};
  NTSTATUS status = Component_Notify_Loaded(&component->descriptor, &control);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Component_Notify_Loaded", status);
    return status;
  }
  // Subscribes only after the loaded notice succeeded; the subscription's status is what is
  // returned.
  status = Config_Subscribe_Cfg_Updated(component->update, 1);
  if (!NT_SUCCESS(status)) LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
  return status;
}

VOID ff_proxy_component_cleanup(FFProxyComponent* component) {
  // Undoes initialize in reverse order: first the subscription, which can ask for activation, then
  // the deactivation and the unloaded notice. Each failure is logged and teardown continues.
  Config_Unsubscribe_Cfg_Updated(component->update);
  NTSTATUS status = Component_Mgmt_Change_Status(&component->descriptor, CSR_DEACTIVATE);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Mgmt_Change_Status(CSR_DEACTIVATE)", status);
  status = Component_Notify_Unloaded(&component->descriptor);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Notify_Unloaded", status);
}

NTSTATUS ff_proxy_component_change_status(ULONG request, const ComponentDescriptor* descriptor, PVOID) {
  FFProxyComponent* component = ProxyOfDescriptor(descriptor);
  // Only activate and deactivate are handled; any other request, or a descriptor with no
  // component, gives unsuccessful.
  if (component == nullptr || (request != CSR_ACTIVATE && request != CSR_DEACTIVATE)) {
    LOG_ERR("'supported component status request' check failed: 0x%08X", static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    return STATUS_UNSUCCESSFUL;
  }
  if (request == CSR_ACTIVATE) {
    // If the gate cannot be registered, the component is not reported activated and the failure is
    // returned.
    const NTSTATUS status = ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, component->gate);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("ff_stream_handler_register(%s) failed: 0x%08X", component->name, static_cast<ULONG>(status));
      return status;
    }
    if (component->activated == nullptr) {
      return Component_Notify_Changed_Status(&component->descriptor, COMPONENT_ACTIVATED);
    }
    // A failing hook is logged, but the component is still reported activated; the hook's status
    // is returned.
    const NTSTATUS activated = component->activated();
    if (!NT_SUCCESS(activated)) LOG_ERR("%s failed: 0x%08X", component->activated_name, static_cast<ULONG>(activated));
    Component_Notify_Changed_Status(&component->descriptor, COMPONENT_ACTIVATED);
    return activated;
  }
  // Only components that set the flag clear the driver-wide count on deactivation.
  if (component->resets_detection_count) ff_signature_detection_count_reset();
  ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, component->gate);
  Component_Notify_Changed_Status(&component->descriptor, COMPONENT_DEACTIVATED);
  return STATUS_SUCCESS;
}

VOID ff_proxy_component_config_updated(FFProxyComponent* component, AuthModCfg* cfg) {
  ULONG current = COMPONENT_UNLOADED;
  NTSTATUS status = Component_Mgmt_Get_Status(&component->descriptor, &current);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("%s failed: 0x%08X", component->update_name, static_cast<ULONG>(status));
    return;
  }
  // Asks for activation only when the component is in the loaded state and has_work says the new
  // config gives it work.
  if (current != COMPONENT_LOADED || !component->has_work(cfg)) return;
  LOG_DBG("%s", component->activating_message);
  status = Component_Mgmt_Change_Status(&component->descriptor, CSR_ACTIVATE);
  if (!NT_SUCCESS(status)) LOG_FAILED("Component_Mgmt_Change_Status(CSR_ACTIVATE)", status);
}

NTSTATUS ff_proxy_get_param(FFStream* stream, ULONG id, PVOID buffer, ULONG64 size) {
  // get_param takes the size before the buffer, the reverse of this function's own order.
  const NTSTATUS status =
      stream->ops->get_param != nullptr ? stream->ops->get_param(stream, id, size, buffer) : STATUS_NOT_SUPPORTED;
  if (NT_SUCCESS(status)) return status;
  // Logs which parameter failed; any id other than the two named ones is logged as the remote
  // address.
  switch (id) {
    case kFFStreamParamIsInbound:
      LOG_FAILED("ff_stream_get_param(effsparamIsInbound)", status);
      break;
    case kFFStreamParamLocalAddr:
      LOG_FAILED("ff_stream_get_param(effsparamLocalAddr)", status);
      break;
    default:
      LOG_FAILED("ff_stream_get_param(effsparamRemoteAddr)", status);
      break;
  }
  return status;
}

BOOLEAN ff_proxy_local_peer(const NetAddr* local, const NetAddr* remote) {
  // A remote of family 0 or a local remote address counts as a local peer; otherwise the first 4
  // or 16 address bytes of the two addresses are compared.
  if (remote->family == 0 || AddrInfo_IsLocalAddress_NA(remote, TRUE)) return TRUE;
  if (remote->family == kNetAddrFamilyIPv4) return std::memcmp(local->address, remote->address, 4) == 0;
  if (remote->family == kNetAddrFamilyIPv6) return std::memcmp(local->address, remote->address, 16) == 0;
  return FALSE;
}

VOID ff_proxy_audit_start_failure(FFStream* stream, const WCHAR* service, ULONG code, NTSTATUS failure) {
  UCHAR inbound = 0;
  NetAddr local = {};
  NetAddr remote = {};
  // A failed read leaves a zeroed value, so the audit is still sent with what could be read.
  if (!NT_SUCCESS(ff_proxy_get_param(stream, kFFStreamParamIsInbound, &inbound, sizeof(inbound)))) inbound = 0;
  if (!NT_SUCCESS(ff_proxy_get_param(stream, kFFStreamParamLocalAddr, &local, sizeof(local)))) local = {};
  if (!NT_SUCCESS(ff_proxy_get_param(stream, kFFStreamParamRemoteAddr, &remote, sizeof(remote)))) remote = {};
  const ULONG data_word = static_cast<ULONG>(failure);
  // The failure status goes as the 4-byte optional data word.
  const AuditOptionalData data = {nullptr, 0, reinterpret_cast<const UCHAR*>(&data_word), sizeof(data_word)};
  const NTSTATUS status =
      Audit_Access(service, nullptr, inbound != 0 ? kAuditInbound : 0, &local, &remote, nullptr, 0, code, &data);
  if (!NT_SUCCESS(status)) LOG_FAILED("Audit_Access", status);
}

VOID ff_signature_detection_count_add() { InterlockedIncrement64(&gFFSignatureDetectionCount); }
VOID ff_signature_detection_count_reset() { InterlockedExchange64(&gFFSignatureDetectionCount, 0); }
ULONG64 ff_signature_detection_count() {
  // A compare-exchange of 0 with 0 returns the current value and never changes it, so this is an
  // atomic read.
  return static_cast<ULONG64>(InterlockedCompareExchange64(&gFFSignatureDetectionCount, 0, 0));
}
