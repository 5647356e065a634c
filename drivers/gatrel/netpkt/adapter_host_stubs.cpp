// Interim bodies of the adapter operations of the packet pipeline.
#include "netpkt/adapter_host.h"

#include "km/status.h"

ExternalAdaptOpsTable gExternalAdaptOps;

// Registration always fails with STATUS_UNSUCCESSFUL and writes neither index output, so callers
// must check the status before reading them.
NTSTATUS AdapterCommonList_RegisterAdapter(PVOID, const GUID*, USHORT*, USHORT*) { return STATUS_UNSUCCESSFUL; }
VOID AdapterCommonList_RemoveAdapter(const GUID*) {}
NTSTATUS AdapterCommonList_GetGUIDs(const AdapterGUIDsRequest*) { return STATUS_UNSUCCESSFUL; }
// Every setting is zeroed first, so only owner_adapter carries a value; the BOOLEAN argument is
// ignored.
VOID DefragmentatorSettings_Init(PVOID owner_adapter, BOOLEAN, DefragmentatorSettings* settings) {
  *settings = {};
  settings->owner_adapter = owner_adapter;
}
// Creation always fails with STATUS_INVALID_PARAMETER and never writes the output pointer.
NTSTATUS IPv4Defragmentator_Create(IPv4Defragmentator**, const DefragmentatorSettings*) {
  return STATUS_INVALID_PARAMETER;
}
VOID IPv4Defragmentator_Destroy(IPv4Defragmentator**) {}
NTSTATUS IPv6Defragmentator_Create(IPv6Defragmentator**, const DefragmentatorSettings*) {
  return STATUS_INVALID_PARAMETER;
}
VOID IPv6Defragmentator_Destroy(IPv6Defragmentator**) {}
VOID NetPktDrv_RegisterControlComponent() {}
VOID NetPktDrv_UnregisterControlComponent() {}
