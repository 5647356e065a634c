// The adapter monitor (see adapter_monitor.h).
//
// Kernel mode, PASSIVE_LEVEL.

#include "adapter_monitor.h"

#include <cstring>

#include "adapters/adapter_info.h"
#include "common/auto_init.h"
#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/memory.h"
#include "km/status.h"
#include "netio/netioapi.h"
#include "netpkt/adapter_host.h"
#include "settings/wfp_driver_settings.h"
#include "support/library_extensions.h"

namespace {

// Subscription handles. Null means not subscribed, which lets the clean-up skip them.
HANDLE gIpInterfaceNotification = nullptr;
HANDLE gUnicastAddressNotification = nullptr;

// Allocates a zeroed row from the general allocator; null when memory is short.
template <typename Row>
Row* allocate_row() {
  // The row is zeroed so that only the fields a caller sets (LUID, index, family) feed the read
  // that follows.
  PVOID block = nullptr;
  if (!NT_SUCCESS(mem_alloc_n(&gTbanAlloc, sizeof(Row), &block))) return nullptr;
  std::memset(block, 0, sizeof(Row));
  return static_cast<Row*>(block);
}

// Logs the notification, then maps it to an adapter-list call. A delete needs only the IP row. An
// add or parameter change with no readable interface row does nothing, so that adapter is created
// by a later notification whose row can be read.
VOID process_interface_notification(MIB_NOTIFICATION_TYPE type, const MIB_IPINTERFACE_ROW* ip_row,
                                    const MIB_IF_ROW2* if_row) {
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    // Stays "<invalid>" unless an interface row with a 6-byte address is present. A null row also
    // logs its GUID as "<empty>".
    CHAR mac[18] = "<invalid>";
    if (if_row != nullptr && if_row->PhysicalAddressLength == 6) {
      const UCHAR* a = if_row->PhysicalAddress;
      RtlStringCchPrintfA(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    CHAR guid_text[kGuidTextLength];
    LOG_DBG("AdapterMonitor. IF change notification type %d: IF_INDEX: %d; Family: %d; MAC: %s; AdapterGUID: %s",
            type, ip_row->InterfaceIndex, ip_row->Family, mac,
            guid_to_astr(if_row != nullptr ? &if_row->InterfaceGuid : nullptr, guid_text));
  }
  if (type == MibDeleteInstance) {
    NTSTATUS status = WFPAdapt_Delete(ip_row);
    if (!NT_SUCCESS(status)) LOG_ERR("WFPAdapt_Delete failed: 0x%08X", status);
  } else if (if_row != nullptr) {
    // The result is not checked here; failures are not logged on this path.
    WFPAdapt_CreateOrUpdate(ip_row, if_row);
  }
}

VOID process_address_notification(MIB_NOTIFICATION_TYPE type, NET_LUID luid, NET_IFINDEX index,
                                  const MIB_UNICASTIPADDRESS_ROW* row) {
  WFPAdaptAddressKey key = {};
  if (row->Address.si_family == AF_INET) {
    key.family = AF_INET;
    ULONG host_order = 0;
    for (UCHAR byte : row->Address.Ipv4.sin_addr) host_order = (host_order << 8) | byte;
    std::memcpy(key.address, &host_order, sizeof host_order);
  } else if (row->Address.si_family == AF_INET6) {
    key.family = AF_INET6;
    std::memcpy(key.address, row->Address.Ipv6.sin6_addr, sizeof key.address);
  }
  char text[kIPAddrTextChars];
  LOG_DBG("AdapterMonitor. IF addr change notification type %d: IF_INDEX: %d; Family: %d; Address: %s", type, index,
          key.family, IPAddrToStringA(key.address, key.family, text));
  // Families other than IPv4 and IPv6 leave family at 0. They are logged, with family 0, and then
  // dropped without touching any record.
  if (key.family == 0) return;
  if (type == MibDeleteInstance) {
    NTSTATUS status = WFPAdapt_IP_Delete(luid.Value, &key);
    if (!NT_SUCCESS(status)) LOG_ERR("WFPAdapt_IP_Delete failed: 0x%08X", status);
  } else {
    NTSTATUS status = WFPAdapt_IP_Create(luid.Value, &key);
    if (!NT_SUCCESS(status)) LOG_ERR("WFPAdapt_IP_Create failed: 0x%08X", status);
  }
}

// Every IP interface as an add, then every address as an add.
VOID initial_walk() {
  PMIB_IPINTERFACE_TABLE interfaces = nullptr;
  NTSTATUS status = GetIpInterfaceTable(AF_UNSPEC, &interfaces);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("GetIpInterfaceTable failed: 0x%08X", status);
    return;
  }
  auto* if_row = allocate_row<MIB_IF_ROW2>();
  if (if_row == nullptr) {
    FreeMibTable(interfaces);
    return;
  }
  for (ULONG i = 0; i < interfaces->NumEntries; ++i) {
    const MIB_IPINTERFACE_ROW& row = interfaces->Table[i];
    // The row is reused for every interface. Zeroing it stops fields from the previous interface
    // from leaking into this read.
    std::memset(if_row, 0, sizeof *if_row);
    if_row->InterfaceLuid = row.InterfaceLuid;
    if_row->InterfaceIndex = row.InterfaceIndex;
    const BOOLEAN found = NT_SUCCESS(GetIfEntry2(if_row));
    // When GetIfEntry2 fails, null is passed on, so that interface gets no adapter; only the log
    // line is written.
    process_interface_notification(MibAddInstance, &row, found ? if_row : nullptr);
  }
  PMIB_UNICASTIPADDRESS_TABLE addresses = nullptr;
  status = GetUnicastIpAddressTable(AF_UNSPEC, &addresses);
  if (!NT_SUCCESS(status)) {
    // The interfaces already walked are kept; only the addresses are skipped.
    LOG_ERR("GetUnicastIpAddressTable failed: 0x%08X", status);
  } else {
    for (ULONG i = 0; i < addresses->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = addresses->Table[i];
      process_address_notification(MibAddInstance, row.InterfaceLuid, row.InterfaceIndex, &row);
    }
    FreeMibTable(addresses);
  }
  FreeMibTable(interfaces);
  mem_free_n(&gTbanAlloc, if_row);
}

// A null row comes from the subscription's initial notification and starts the first walk.
// Otherwise the IP row is re-read so its latest values are used, falling back to the delivered row
// when allocation or the read fails. The interface row is passed only if it was read.
VOID interface_callback(PVOID, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  if (row == nullptr) {
    initial_walk();
    return;
  }
  auto* ip_row = allocate_row<MIB_IPINTERFACE_ROW>();
  auto* if_row = allocate_row<MIB_IF_ROW2>();
  const MIB_IPINTERFACE_ROW* used_ip_row = row;
  if (ip_row != nullptr) {
    ip_row->Family = row->Family;
    ip_row->InterfaceLuid = row->InterfaceLuid;
    ip_row->InterfaceIndex = row->InterfaceIndex;
    if (NT_SUCCESS(GetIpInterfaceEntry(ip_row))) used_ip_row = ip_row;
  }
  const MIB_IF_ROW2* used_if_row = nullptr;
  if (if_row != nullptr) {
    if_row->InterfaceLuid = row->InterfaceLuid;
    if_row->InterfaceIndex = row->InterfaceIndex;
    if (NT_SUCCESS(GetIfEntry2(if_row))) used_if_row = if_row;
  }
  process_interface_notification(type, used_ip_row, used_if_row);
  if (ip_row != nullptr) mem_free_n(&gTbanAlloc, ip_row);
  if (if_row != nullptr) mem_free_n(&gTbanAlloc, if_row);
}

// Null rows are ignored; this subscription requests no initial notification because the first walk
// covers the addresses.
VOID address_callback(PVOID, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  if (row != nullptr) process_address_notification(type, row->InterfaceLuid, row->InterfaceIndex, row);
}

// Clears the handle so a second clean-up, or one after a failed start, skips it.
VOID cancel_notification(HANDLE* handle) {
  if (*handle == nullptr) return;
  CancelMibChangeNotify2(*handle);
  *handle = nullptr;
}

}  // namespace

// Also used to undo a failed start, so each step tolerates parts that were never set up.
VOID Cleanup_AdapterMonitor() {
  NetPktDrv_UnregisterControlComponent();
  cancel_notification(&gUnicastAddressNotification);
  cancel_notification(&gIpInterfaceNotification);
}

NTSTATUS Initialize_AdapterMonitor() {
  // TRUE asks for the initial notification, which makes the interface callback run the first walk.
  NTSTATUS status = NotifyIpInterfaceChange(AF_UNSPEC, interface_callback, nullptr, TRUE, &gIpInterfaceNotification);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("NotifyIpInterfaceChange failed: 0x%08X", status);
    // The handle is cleared before the clean-up so it is not cancelled.
    gIpInterfaceNotification = nullptr;
    Cleanup_AdapterMonitor();
    return status;
  }
  status = NotifyUnicastIpAddressChange(AF_UNSPEC, address_callback, nullptr, FALSE, &gUnicastAddressNotification);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("NotifyUnicastIpAddressChange failed: 0x%08X", status);
    gUnicastAddressNotification = nullptr;
    // Cancels the interface subscription made above, so a failed start leaves nothing subscribed.
    Cleanup_AdapterMonitor();
    return status;
  }
  if (WFPSettings.UseMACFrameLayers) NetPktDrv_RegisterControlComponent();
  return STATUS_SUCCESS;
}

GVI_MODULE("Initialize_AdapterMonitor", nullptr, Initialize_AdapterMonitor, "Cleanup_AdapterMonitor",
           Cleanup_AdapterMonitor);
