// The drivers' error lines a run expects. See expected_errors.h.

#include "output/expected_errors.h"

#include <algorithm>
#include <map>
#include <vector>

namespace nphost {

namespace {

constexpr Bound kOnce = Bound::kOncePerCause;

constexpr ExpectedErrorLine kExpected[] = {
    // No component 1: every message to user mode, and its sender, fails with STATUS_NOT_FOUND.
    {"Component_Singleton_Get_User_Control failed: 0xC0000225", SetUp::kNoUserModeClient},
    {"KmToUmNotifyClient failed: 0xC0000225", SetUp::kNoUserModeClient},
    {"KmToUmGetClientResponse failed: 0xC0000225", SetUp::kNoUserModeClient},
    {"ReportEventToUM failed: 0xC0000225", SetUp::kNoUserModeClient},
    // Component 1 gone at the run's end: what is still sent (a process's stop) finds no client.
    {"Component_Singleton_Get_User_Control failed: 0xC0000225", SetUp::kUserModeClientGone, Bound::kAfterSetUp},
    {"KmToUmNotifyClient failed: 0xC0000225", SetUp::kUserModeClientGone, Bound::kAfterSetUp},
    // Component 1 answering a name it does not know.
    {"KmToUmGetClientResponse failed: 0xC0000225", SetUp::kUnknownNameAsked, kOnce},
    // An optional registry value absent: the connection name of a NIC. (A list or base the policy
    // turns on that the registry lacks is a fault of the set-up: the lines of its reload are
    // unexpected.)
    {"RtlQueryRegistryValues failed: 0xC0000034", SetUp::kAnyRun},
    {"Internal_Query_Interface_Name failed: 0xC0000034", SetUp::kAnyRun},
    // A connection without a stream inspector: UDP, or TCP while no stream handler is registered.
    {"VconnGetConnectionDataInspector failed: 0xC01C0007", SetUp::kAnyRun},
    // An inspected connection's stream context deleted after its flow left the connected list.
    {"FindConnectionInConnectedListByCookie failed: 0xC0000225", SetUp::kAnyRun},
    {"HvStreamInspectionCalloutFlowDeletion failed: 0xC0000225", SetUp::kAnyRun},
    // Unload deactivates every gate: one that never activated has no handler in the composite.
    {"pCompositeHandler->remove_subhandler failed: 0xC0000225", SetUp::kGateNeverActivated, kOnce},
    // The SMB gate: a message not yet whole ("more data"), the SMB1 handler turning an SMB2 stream
    // down, a request on a file the gate kept from opening.
    {"SmbOnStreamDataItem failed: 0xE0010001", SetUp::kSmbGate},
    {"Smb1OnStreamDataItem failed: 0xE0010001", SetUp::kSmbGate},
    {"SmbTransp_ParseFrame failed: 0xE0010001", SetUp::kSmbGate},
    {"Smb1ProcessMessage failed: 0xE0110001", SetUp::kSmbGate},
    {"Smb1OnStreamDataItem failed: 0xE0110001", SetUp::kSmbGate},
    {"ff_stream_handler_on_stream_data_item failed: 0xE0110001", SetUp::kSmbGate},
    {"Smb2SrvProxy_OpOnFile_Req failed: 0xC0000128", SetUp::kSmbGate},
    // A stream gate blocking a stream: its handler says so, then the stream-handler call three times
    // (the handler's, the composite's, the provider's) and each layer to the callout once. One a
    // block its report tells; any number from an image that tells no reports.
    {"HttpProxyOnStreamDataItem failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"CSH_InjectDataItemToSubStream failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"CSHHandler_OnStreamDataItem failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"StreamProvVconnDataInspector_InspectData failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"HvStreamInspectionCalloutClassify failed: 0xC000013B", SetUp::kHttpGateBlock, kOnce},
    {"RawStreamSigProxyOnStreamDataItem failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"CSH_InjectDataItemToSubStream failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"CSHHandler_OnStreamDataItem failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"StreamProvVconnDataInspector_InspectData failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"HvStreamInspectionCalloutClassify failed: 0xC000013B", SetUp::kRawStreamGateBlock, kOnce},
    {"HttpProxyOnStreamDataItem failed: 0xC000013B", SetUp::kStreamGateUntold},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kStreamGateUntold},
    {"CSH_InjectDataItemToSubStream failed: 0xC000013B", SetUp::kStreamGateUntold},
    {"CSHHandler_OnStreamDataItem failed: 0xC000013B", SetUp::kStreamGateUntold},
    {"StreamProvVconnDataInspector_InspectData failed: 0xC000013B", SetUp::kStreamGateUntold},
    {"HvStreamInspectionCalloutClassify failed: 0xC000013B", SetUp::kStreamGateUntold},
    {"RawStreamSigProxyOnStreamDataItem failed: 0xC000013B", SetUp::kStreamGateUntold},
    // The HTTP gate dropping a stream whose header has no end within its limit: the handler, then
    // each layer to the callout, the stream-handler call said three times.
    {"HttpProxyOnStreamDataItem failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"ff_stream_handler_on_stream_data_item failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"CSH_InjectDataItemToSubStream failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"CSHHandler_OnStreamDataItem failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"StreamProvVconnDataInspector_InspectData failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    {"HvStreamInspectionCalloutClassify failed: 0xE0010002", SetUp::kHttpHeaderWithoutEnd, kOnce},
    // A base the policy turns on that the registry lacks: its reload fails reading the pointer
    // value, once a load of the configuration.
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kNoPktSignatures, kOnce},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kNoPktSignatures, kOnce},
    {"PktSignatures_Reload failed: 0xC0000034", SetUp::kNoPktSignatures, kOnce},
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kNoUrlLists, kOnce},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kNoUrlLists, kOnce},
    {"URLBlackWhiteLists_Reload failed: 0xC0000034", SetUp::kNoUrlLists, kOnce},
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kNoBlockPage, kOnce},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kNoBlockPage, kOnce},
    {"HTTPBlockedPageData_Reload failed: 0xC0000034", SetUp::kNoBlockPage, kOnce},
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kNoIdsBases, kOnce},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kNoIdsBases, kOnce},
    {"IDSSigBases_Reload failed: 0xC0000034", SetUp::kNoIdsBases, kOnce},
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kNoIpLists, kOnce},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kNoIpLists, kOnce},
    {"IPBlackWhiteLists_Reload failed: 0xC0000034", SetUp::kNoIpLists, kOnce},
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kNoTelemetryBases, kOnce},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kNoTelemetryBases, kOnce},
    {"WinTMBases_Reload failed: 0xC0000034", SetUp::kNoTelemetryBases, kOnce},
    // The audit file in a folder the sandbox lacks: each pass of the writer fails to open it (the
    // writer's passes follow its wake-ups, not the records).
    {"OpenLog failed: 0xC000003A", SetUp::kAuditFolderMissing},
    // A plain packet refused where the flow's association wants it protected (audited besides), and
    // the filter's verdict on it.
    {"Auth validation failed: 0xC0000001", SetUp::kUnprotectedPeer, kOnce},
    {"FilterFinalize failed: 0xC0000001", SetUp::kUnprotectedPeer, kOnce},
    // The packet filter dropping a packet whose header it cannot prepare.
    {"parse incoming with no additional header failed: 0xC00000EF", SetUp::kMalformedPackets, kOnce},
    {"auth information is not valid failed: 0xC0000001", SetUp::kMalformedPackets, kOnce},
    {"FilterFinalize failed: 0xC0000001", SetUp::kMalformedPackets, kOnce},
    // An OS profile without the resource-release, endpoint-closure or MAC-frame layers: the callouts
    // for them refused, the newer registration routine absent, the MAC layers' components (the
    // packet library's control, the lightweight filter's query) absent, and a connection whose
    // closure no layer told ending with the engine: its filter gone with it.
    {"FwpmCalloutAdd0 failed: 0xC0220004", SetUp::kOsProfileLacksLayers},
    {"RegisterCallout failed: 0xC0220004", SetUp::kOsProfileLacksLayers},
    {"RegisterCallout(ALE_RESOURCE_RELEASE_V4) failed: 0xC0220004", SetUp::kOsProfileLacksLayers},
    {"RegisterCallout(ALE_RESOURCE_RELEASE_V6) failed: 0xC0220004", SetUp::kOsProfileLacksLayers},
    {"MmGetKernelModuleRoutineAddress(FwpsCalloutRegister1) failed: 0xC0000225", SetUp::kOsProfileLacksLayers},
    {"Getting component control routine failed: 0xC0000225", SetUp::kOsProfileLacksLayers},
    {"Getting LWF query routine failed: 0xC0000225", SetUp::kOsProfileLacksLayers},
    {"FwpmFilterDeleteById0 failed: 0xC002001B", SetUp::kOsProfileLacksLayers},
    {"FwpmFilterDeleteById0 failed: 0xC0220010", SetUp::kOsProfileLacksLayers},
    // A profile with the newer registration routine but without the MAC-frame layers: their
    // injection routines are looked up in vain.
    {"MmGetKernelModuleRoutineAddress(FwpsInjectMacSendAsync0) failed: 0xC0000225", SetUp::kOsProfileLacksLayers},
    {"MmGetKernelModuleRoutineAddress(FwpsInjectMacReceiveAsync0) failed: 0xC0000225", SetUp::kOsProfileLacksLayers},
    // nphost's own control calls that the component refuses as asked.
    {"Control routine call failed: 0xC0000023", SetUp::kControlSizeProbe, kOnce},
    {"Control routine call failed: 0xC0000225", SetUp::kClosedSocketOwner, kOnce},
    // A loopback connection, left alone and so never announced, is not found once established.
    {"FindConnectionInConnectingList failed: 0xC0000225", SetUp::kLoopbackConnection, kOnce},
    {"HvFlowEstablishedCalloutClassify failed: 0xC0000225", SetUp::kLoopbackConnection, kOnce},
    // A connection its inspector disconnected: the stream's classification says it was refused.
    {"HvStreamInspectionCalloutClassify failed: 0xC000020D", SetUp::kInspectorDisconnect, kOnce},
    // A socket's release that does not find its record by its handle: one bound before Gatrel
    // started (recorded by its address alone), or one whose record went with its ended process
    // (not found by its address either).
    {"Lookup for transportEndpointHandle failed: 0xC0000225", SetUp::kSocketBoundBeforeGatrel, kOnce},
    {"Lookup for transportEndpointHandle failed: 0xC0000225", SetUp::kSocketOfEndedProcess, kOnce},
    {"Lookup for NetAddr failed: 0xC0000225", SetUp::kSocketOfEndedProcess, kOnce},
    // A connection Gatrel still held when its unload began: its close notification comes too late.
    {"SendUserNotification failed: 0xC00002B6", SetUp::kGatrelUnloading, Bound::kAfterSetUp},
    // A connection a mandatory authentication rule refused for want of an association (its audit,
    // told by the hosted image, is the cause).
    {"Auth mandatory, but association has not been created", SetUp::kMandatoryAuthentication, kOnce},
    {"CheckAuthEstablished failed: 0xC000020D", SetUp::kMandatoryAuthentication, kOnce},
};

// The table's rows by message, the messages numbered in the table's order.
struct MessageRows {
  std::vector<std::vector<const ExpectedErrorLine*>> rows;  // by the message's number
  std::map<std::string_view, size_t> numbers;
};

const MessageRows& message_rows() {
  static const MessageRows by_message = [] {
    MessageRows table;
    for (const ExpectedErrorLine& row : kExpected) {
      const auto [entry, added] = table.numbers.try_emplace(row.message, table.rows.size());
      if (added) table.rows.emplace_back();
      table.rows[entry->second].push_back(&row);
    }
    return table;
  }();
  return by_message;
}

}  // namespace

std::span<const ExpectedErrorLine> expected_error_lines() { return kExpected; }

size_t expected_message_count() { return message_rows().rows.size(); }

std::optional<size_t> expected_message(std::string_view message) {
  const auto& numbers = message_rows().numbers;
  const auto found = numbers.find(message);
  if (found == numbers.end()) return std::nullopt;
  return found->second;
}

bool bounded_by_causes(size_t message) {
  const auto& rows = message_rows().rows[message];
  return std::ranges::any_of(rows, [](const ExpectedErrorLine* row) { return row->bound == Bound::kOncePerCause; });
}

std::optional<SetUp> sole_set_up(size_t message) {
  const auto& rows = message_rows().rows[message];
  const SetUp first = rows.front()->set_up;
  if (!std::ranges::all_of(rows, [&](const ExpectedErrorLine* row) { return row->set_up == first; })) return std::nullopt;
  return first;
}

Allowance allowance(size_t message, const SetUps& set_ups) {
  Allowance allowed;
  for (const ExpectedErrorLine* row : message_rows().rows[message]) {
    if (!set_ups.has(row->set_up)) continue;
    switch (row->bound) {
      case Bound::kWhileSetUp:
        allowed.any_number = true;
        break;
      case Bound::kAfterSetUp:
        allowed.from_now = true;
        break;
      case Bound::kOncePerCause:
        allowed.by_causes += set_ups.count(row->set_up);
        break;
    }
  }
  return allowed;
}

}  // namespace nphost
