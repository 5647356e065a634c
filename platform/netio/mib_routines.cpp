// NETIO.SYS's interface and address routines over the NICs of netio/control/interfaces.h: rows
// and whole tables read, change callbacks registered and cancelled. Drivers call them directly
// or find them by name in the module NETIO.SYS.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "interface_store.h"
#include "kernel/routine_failure.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "km/system.h"
#include "netio/control/interfaces.h"
#include "netio/netioapi.h"
#include "netio/nsi.h"

namespace netio {
namespace {

// AF_UNSPEC passes here along with AF_INET and AF_INET6, so the table and notify routines accept
// it; GetIpInterfaceEntry does not use this check and rejects AF_UNSPEC.
bool table_family(ADDRESS_FAMILY family) { return family == AF_UNSPEC || family == AF_INET || family == AF_INET6; }

// A table of the rows in one pool block; STATUS_NOT_FOUND for no rows.
template <typename Table, typename Row>
NTSTATUS hand_out_table(const std::vector<Row>& rows, Table** out) {
  // An empty row set returns before any allocation and leaves *out unwritten, so the caller has no
  // block to free in that case.
  if (rows.empty()) return STATUS_NOT_FOUND;
  // The block is the table header up to its Table array plus one Row per entry; for 3 rows that is
  // offsetof(Table, Table) + 3 * sizeof(Row) bytes.
  const size_t bytes = offsetof(Table, Table) + rows.size() * sizeof(Row);
  auto* table = static_cast<Table*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, control::kMibTablePoolTag));
  if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing first means header fields other than NumEntries, and any padding, reach the caller as
  // zero.
  std::memset(table, 0, bytes);
  table->NumEntries = static_cast<ULONG>(rows.size());
  std::memcpy(table->Table, rows.data(), rows.size() * sizeof(Row));
  // Recording the block is what lets FreeMibTable accept it later; a block that was never recorded
  // here makes FreeMibTable bug check.
  mib_table_handed_out(table);
  *out = table;
  return STATUS_SUCCESS;
}

// The checks every routine but FreeMibTable begins with: PASSIVE_LEVEL (a bug check above) and
// its failure switch.
NTSTATUS enter(std::string_view routine, const char* above_passive) {
  // The IRQL check runs before the failure switch, so a call above PASSIVE_LEVEL bug checks even
  // when a failure is armed; any non-success status from the switch becomes the routine's result.
  km::require_irql_at_most(PASSIVE_LEVEL, above_passive);
  return km::routine_failure(routine);
}

NTSTATUS register_for(MibKind kind, ADDRESS_FAMILY family, void* callback, PVOID context, BOOLEAN initial,
                      HANDLE* handle) {
  // Bad arguments return before register_change_callback is reached, so nothing is registered and
  // *handle is not written.
  if (!table_family(family) || callback == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
  *handle = register_change_callback(kind, family, callback, context, initial != FALSE);
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace netio

using netio::enter;

extern "C" {

NETIO_STATUS NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback,
                                     PVOID CallerContext, BOOLEAN InitialNotification, HANDLE* NotificationHandle) {
  if (NTSTATUS failure = enter("NotifyIpInterfaceChange", "NotifyIpInterfaceChange above PASSIVE_LEVEL");
      !NT_SUCCESS(failure)) {
    return failure;
  }
  // The callback is passed as an untyped pointer so both notify routines can share register_for;
  // the MibKind argument is the only thing that tells the two registrations apart.
  return netio::register_for(netio::MibKind::kIpInterface, Family, reinterpret_cast<void*>(Callback), CallerContext,
                             InitialNotification, NotificationHandle);
}

NETIO_STATUS NotifyUnicastIpAddressChange(ADDRESS_FAMILY Family, PUNICAST_IPADDRESS_CHANGE_CALLBACK Callback,
                                          PVOID CallerContext, BOOLEAN InitialNotification,
                                          HANDLE* NotificationHandle) {
  if (NTSTATUS failure = enter("NotifyUnicastIpAddressChange", "NotifyUnicastIpAddressChange above PASSIVE_LEVEL");
      !NT_SUCCESS(failure)) {
    return failure;
  }
  return netio::register_for(netio::MibKind::kAddress, Family, reinterpret_cast<void*>(Callback), CallerContext,
                             InitialNotification, NotificationHandle);
}

NETIO_STATUS CancelMibChangeNotify2(HANDLE NotificationHandle) {
  if (NTSTATUS failure = enter("CancelMibChangeNotify2", "CancelMibChangeNotify2 above PASSIVE_LEVEL");
      !NT_SUCCESS(failure)) {
    return failure;
  }
  // Any handle that cancel_change_callback rejects gives STATUS_INVALID_PARAMETER, not a bug
  // check.
  return netio::cancel_change_callback(NotificationHandle) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NETIO_STATUS GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table) {
  if (NTSTATUS failure = enter("GetIpInterfaceTable", "GetIpInterfaceTable above PASSIVE_LEVEL"); !NT_SUCCESS(failure)) {
    return failure;
  }
  // The arguments are checked only after enter, so the IRQL check and the failure switch take
  // precedence over a bad family or a null Table.
  if (!netio::table_family(Family) || Table == nullptr) return STATUS_INVALID_PARAMETER;
  return netio::hand_out_table(netio::ip_interface_rows(Family), Table);
}

NETIO_STATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table) {
  if (NTSTATUS failure = enter("GetUnicastIpAddressTable", "GetUnicastIpAddressTable above PASSIVE_LEVEL");
      !NT_SUCCESS(failure)) {
    return failure;
  }
  if (!netio::table_family(Family) || Table == nullptr) return STATUS_INVALID_PARAMETER;
  return netio::hand_out_table(netio::address_rows(Family), Table);
}

VOID FreeMibTable(PVOID Memory) {
  // FreeMibTable skips the failure switch, so it has no way to report a failure; its only outcomes
  // are a free, a no-op or a bug check.
  km::require_irql_at_most(PASSIVE_LEVEL, "FreeMibTable above PASSIVE_LEVEL");
  // A null block is a no-op, but only after the IRQL check has passed.
  if (Memory == nullptr) return;
  // Only blocks recorded by hand_out_table pass; any other address bug checks, with the address as
  // the fourth bug-check parameter.
  if (!netio::forget_mib_table(Memory)) {
    km::bugcheck(BAD_POOL_CALLER, "FreeMibTable of a block no MIB table routine handed out", 0,
                 reinterpret_cast<ULONG_PTR>(Memory));
  }
  ExFreePoolWithTag(Memory, netio::control::kMibTablePoolTag);
}

NETIO_STATUS GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  if (NTSTATUS failure = enter("GetIpInterfaceEntry", "GetIpInterfaceEntry above PASSIVE_LEVEL"); !NT_SUCCESS(failure)) {
    return failure;
  }
  // The lookup key is the LUID or the index, so at least one of them must be nonzero; unlike the
  // table routines, the family must be AF_INET or AF_INET6 here.
  if (Row == nullptr || (Row->Family != AF_INET && Row->Family != AF_INET6) ||
      (Row->InterfaceLuid.Value == 0 && Row->InterfaceIndex == 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::optional<MIB_IPINTERFACE_ROW> found =
      netio::find_ip_interface(Row->Family, Row->InterfaceLuid, Row->InterfaceIndex);
  // On a miss, Row is left as the caller passed it; on a hit, the whole row is overwritten,
  // including the caller's key fields.
  if (!found) return STATUS_NOT_FOUND;
  *Row = *found;
  return STATUS_SUCCESS;
}

NETIO_STATUS GetIfEntry2(PMIB_IF_ROW2 Row) {
  if (NTSTATUS failure = enter("GetIfEntry2", "GetIfEntry2 above PASSIVE_LEVEL"); !NT_SUCCESS(failure)) return failure;
  // The family is not checked here, because MIB_IF_ROW2 rows are looked up by LUID or index alone.
  if (Row == nullptr || (Row->InterfaceLuid.Value == 0 && Row->InterfaceIndex == 0)) return STATUS_INVALID_PARAMETER;
  const std::optional<MIB_IF_ROW2> found = netio::find_nic_row(Row->InterfaceLuid, Row->InterfaceIndex);
  if (!found) return STATUS_NOT_FOUND;
  *Row = *found;
  return STATUS_SUCCESS;
}

VOID InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  // This routine has no IRQL check, no failure switch and no null check, so Row must point at a
  // writable row.
  std::memset(Row, 0, sizeof *Row);
  Row->RouterDiscoveryBehavior = RouterDiscoveryUnchanged;
  Row->LinkLocalAddressBehavior = LinkLocalUnchanged;
  // All-ones goes into each of these ULONG settings; the two behavior fields get their Unchanged
  // values, and every other field stays zero from the memset.
  for (ULONG* setting : {&Row->MinRouterAdvertisementInterval, &Row->MaxRouterAdvertisementInterval, &Row->DadTransmits,
                         &Row->BaseReachableTime, &Row->RetransmitTime, &Row->PathMtuDiscoveryTimeout,
                         &Row->LinkLocalAddressTimeout, &Row->SitePrefixLength, &Row->Metric, &Row->NlMtu}) {
    *setting = 0xFFFFFFFFu;
  }
}

}  // extern "C"

namespace km {

void register_mib_routines() {
  const struct {
    const char* name;
    void* address;
  } routines[] = {
      {"NotifyIpInterfaceChange", reinterpret_cast<void*>(&NotifyIpInterfaceChange)},
      {"NotifyUnicastIpAddressChange", reinterpret_cast<void*>(&NotifyUnicastIpAddressChange)},
      {"CancelMibChangeNotify2", reinterpret_cast<void*>(&CancelMibChangeNotify2)},
      {"GetIpInterfaceTable", reinterpret_cast<void*>(&GetIpInterfaceTable)},
      {"GetUnicastIpAddressTable", reinterpret_cast<void*>(&GetUnicastIpAddressTable)},
      {"GetIpInterfaceEntry", reinterpret_cast<void*>(&GetIpInterfaceEntry)},
      {"GetIfEntry2", reinterpret_cast<void*>(&GetIfEntry2)},
      {"FreeMibTable", reinterpret_cast<void*>(&FreeMibTable)},
      {"InitializeIpInterfaceEntry", reinterpret_cast<void*>(&InitializeIpInterfaceEntry)},
  };
  // Each routine is registered under its export name in the NETIO module, so a driver that looks a
  // name up gets the address listed in the table above.
  for (const auto& routine : routines) register_module_export(kNetioModulePath, routine.name, routine.address);
}

}  // namespace km
