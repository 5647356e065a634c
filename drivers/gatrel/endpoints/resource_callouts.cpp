// The resource assignment and release callouts: an endpoint's owner record is made when the
// platform assigns the endpoint and removed when it releases it (see endpoint_owners.h). Both are
// inspection callouts: they permit while they may write and never block.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/ip_addr_text.h"
#include "common/log.h"
#include "common/objects.h"
#include "endpoints/endpoint_owners.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "wfp/wfp_utils.h"
#include "wfp_res.h"

namespace {

// Direction and remote address are optional: the resource layers have neither.
constexpr ULONG kResourceFillTolerance = kFillDirectionOptional | kFillRemoteOptional;
// The local address type of a value that is no address type at all (NlatInvalid).
constexpr ULONG kInvalidAddressType = 5;
// A record made without a handle lives in the last bucket of the by-endpoint list.
constexpr ULONG64 kNoHandleBucket = kWfpResNoEndpointHandle & 0x1F;

// What the entering lines show of a classification. PID and endpoint are all ones when absent.
struct ResourceFacts {
  ULONG64 process_id;
  ULONG64 endpoint_handle;
  ULONG protocol;
  ULONG local_type;
  char local[kIPAddrTextChars];
  ULONG local_port;
};

ULONG ValueOrZero(const FWP_VALUE0* value) { return value != nullptr ? FwpValueToU32(value) : 0; }

ULONG LocalAddressType(const FWP_VALUE0* value) {
  if (value == nullptr || value->type == FWP_EMPTY) return 0;
  return value->type == FWP_UINT8 ? value->uint8 : kInvalidAddressType;
}

VOID DescribeResource(const WFPLayerFieldMap* map, const FWPS_INCOMING_VALUES0* values,
                      const FWPS_INCOMING_METADATA_VALUES0* metadata, ResourceFacts* facts) {
  facts->process_id =
      FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_PROCESS_ID) ? metadata->processId : ~0ULL;
  facts->endpoint_handle =
      FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)
          ? metadata->transportEndpointHandle
          : ~0ULL;
  facts->protocol = ValueOrZero(IncomingFieldValue(values, map->protocol)) & 0xFF;
  facts->local_type = LocalAddressType(IncomingFieldValue(values, map->local_address_type));
  facts->local_port = ValueOrZero(IncomingFieldValue(values, map->local_port)) & 0xFFFF;
  // An address that does not decode shows as the zero address of the layer's family.
  NetAddr local{};
  const FWP_VALUE0* value = IncomingFieldValue(values, map->local_address);
  if (value == nullptr || !FillNetAddrFromValue(map, value, &local)) {
    local = {};
    local.family = map->family;
  }
  IPAddrToStringA(local.address, local.family, facts->local);
}

// "Entering function (HvALEResourceAssignClassify) Detected resource assignment: PID: ..." and the
// release's line.
VOID LogEntering(const char* routine, const char* what, const WFPLayerFieldMap* map,
                 const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata,
                 void* layer_data, UINT64 flow_context) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  ResourceFacts facts;
  DescribeResource(map, values, metadata, &facts);
  LOG_DBG(
      "Entering function (%s) Detected resource %s: PID: %I64u; Endpoint: %#I64x; Proto: %u; Local(type%u): %s:%u; "
      "inMetaValues.currentMetadataValues: %#x; layerData: %#p; flowContext: %#I64x (IRQL: %u)",
      routine, what, facts.process_id, facts.endpoint_handle, facts.protocol, facts.local_type, facts.local,
      facts.local_port, metadata->currentMetadataValues, layer_data, flow_context,
      static_cast<ULONG>(KeGetCurrentIrql()));
}

VOID Permit(FWPS_CLASSIFY_OUT0* classifyOut) {
  if ((classifyOut->rights & FWPS_RIGHT_ACTION_WRITE) != 0) classifyOut->actionType = FWP_ACTION_PERMIT;
}

NTSTATUS MatchEndpointHandle(PVOID entry, PVOID key) {
  return static_cast<WfpRes*>(entry)->endpoint_handle == *static_cast<const ULONG64*>(key) ? STATUS_SUCCESS
                                                                                            : STATUS_NOT_FOUND;
}

// A record made without a handle for exactly this endpoint: two endpoints bound to one port (other
// addresses, or one of each family) keep their own records.
NTSTATUS MatchEndpointAddress(PVOID entry, PVOID key) {
  const WfpRes* record = static_cast<WfpRes*>(entry);
  const NetAddr* local = static_cast<const NetAddr*>(key);
  const bool same = record->endpoint_handle == kWfpResNoEndpointHandle && record->local.family == local->family &&
                    record->local.protocol == local->protocol && record->local.port == local->port &&
                    RtlEqualMemory(record->local.address, local->address, kNetAddrBytes);
  return same ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

}  // namespace

void HvALEResourceAssignClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                 const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                 const FWPS_FILTER0*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  const WFPLayerFieldMap* map = nullptr;
  if (!NT_SUCCESS(GetLayerFieldMap(inFixedValues->layerId, &map))) return;
  ConnectionInfo info;
  NTSTATUS status = FillConnectionInfo(&info, inFixedValues, inMetaValues, kResourceFillTolerance);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillConnectionInfo", status);
    return;
  }
  LogEntering("HvALEResourceAssignClassify", "assignment", map, inFixedValues, inMetaValues, layerData, flowContext);
  Permit(classifyOut);
  if (!FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_PROCESS_ID)) {
    LOG_ERR("There is no FIELD_PROCESS_ID in inMetaValues");
    return;
  }

  WfpRes* record = nullptr;
  status = CreateWfpRes(static_cast<ULONG>(inMetaValues->processId), &record);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("CreateWfpRes", status);
    return;
  }
  record->endpoint_handle = FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)
                                ? inMetaValues->transportEndpointHandle
                                : kWfpResNoEndpointHandle;
  record->local = info.local;
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    char text[kIPAddrTextChars];
    LOG_DBG("New WfpRes object %#p: %s:%u (pid: %u)", static_cast<PVOID>(record),
            IPAddrToStringA(record->local.address, record->local.family, text), static_cast<ULONG>(record->local.port),
            record->client.process_id);
  }
  status = InsertWfpResObjInHashLists(record);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("InsertWfpResObjInHashLists", status);
  } else {
    LOG_INFO("Inserted WfpRes object: %#p", static_cast<PVOID>(record));
  }
  obj_release(record);  // the lists hold it now, or nobody does
}

void HvALEResourceReleaseClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                  const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                  const FWPS_FILTER0*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  const WFPLayerFieldMap* map = nullptr;
  if (!NT_SUCCESS(GetLayerFieldMap(inFixedValues->layerId, &map))) return;
  LogEntering("HvALEResourceReleaseClassify", "release", map, inFixedValues, inMetaValues, layerData, flowContext);
  Permit(classifyOut);
  if (!FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)) {
    LOG_ERR("There is no TRANSPORT_ENDPOINT_HANDLE in inMetaValues");
    return;
  }

  ULONG64 handle = inMetaValues->transportEndpointHandle;
  PVOID entry = nullptr;
  WfpResLock();
  NTSTATUS status = HashListFindEntryInBucket(&hlWfpResAddressesByEndpoint, handle & 0x1F, MatchEndpointHandle,
                                              &handle, nullptr, &entry);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Lookup for transportEndpointHandle failed: 0x%08X", status);
    ConnectionInfo info;
    status = FillConnectionInfo(&info, inFixedValues, inMetaValues, kResourceFillTolerance);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("FillConnectionInfo", status);
      WfpResUnlock();
      return;
    }
    status = HashListFindEntryInBucket(&hlWfpResAddressesByEndpoint, kNoHandleBucket, MatchEndpointAddress,
                                       &info.local, nullptr, &entry);
    if (!NT_SUCCESS(status)) {
      LOG_ERR("Lookup for NetAddr failed: 0x%08X", status);
      WfpResUnlock();
      return;
    }
  }
  RemoveWfpResObjFromHashLists(static_cast<WfpRes*>(entry));
  WfpResUnlock();
  LOG_INFO("Removed WfpRes object: %#p (by Callback)", entry);
  obj_release(entry);
}
