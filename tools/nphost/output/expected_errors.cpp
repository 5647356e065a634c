// The drivers' error lines a run expects. See expected_errors.h.

#include "output/expected_errors.h"

#include <algorithm>

namespace nphost {

namespace {

constexpr ExpectedErrorLine kExpected[] = {
    // No component 1: every message to user mode, and its sender, fails with STATUS_NOT_FOUND.
    {"Component_Singleton_Get_User_Control failed: 0xC0000225", SetUp::kNoUserModeClient},
    {"KmToUmNotifyClient failed: 0xC0000225", SetUp::kNoUserModeClient},
    {"ReportEventToUM failed: 0xC0000225", SetUp::kNoUserModeClient},
    // Optional registry values absent: a base the policy turns on that the registry files do not hold,
    // the connection name of a NIC.
    {"ZwQueryValueKey(USN)1 failed: 0xC0000034", SetUp::kAnyRun},
    {"Config_ReadConfigValueFromRegistry failed: 0xC0000034", SetUp::kAnyRun},
    {"PktSignatures_Reload failed: 0xC0000034", SetUp::kAnyRun},
    {"URLBlackWhiteLists_Reload failed: 0xC0000034", SetUp::kAnyRun},
    {"RtlQueryRegistryValues failed: 0xC0000034", SetUp::kAnyRun},
    {"Internal_Query_Interface_Name failed: 0xC0000034", SetUp::kAnyRun},
    // A connection without a stream inspector: UDP, or TCP while no stream handler is registered.
    {"VconnGetConnectionDataInspector failed: 0xC01C0007", SetUp::kAnyRun},
    // An inspected connection's stream context deleted after its flow left the connected list.
    {"FindConnectionInConnectedListByCookie failed: 0xC0000225", SetUp::kAnyRun},
    {"HvStreamInspectionCalloutFlowDeletion failed: 0xC0000225", SetUp::kAnyRun},
    // Unload deactivates every gate, those that never activated (and registered nothing) too.
    {"pCompositeHandler->remove_subhandler failed: 0xC0000225", SetUp::kAnyRun},
    // The SMB gate: a message not yet whole ("more data"), the SMB1 handler turning an SMB2 stream
    // down, a request on a file the gate kept from opening.
    {"SmbOnStreamDataItem failed: 0xE0010001", SetUp::kSmbGate},
    {"Smb1OnStreamDataItem failed: 0xE0010001", SetUp::kSmbGate},
    {"SmbTransp_ParseFrame failed: 0xE0010001", SetUp::kSmbGate},
    {"Smb1ProcessMessage failed: 0xE0110001", SetUp::kSmbGate},
    {"Smb1OnStreamDataItem failed: 0xE0110001", SetUp::kSmbGate},
    {"ff_stream_handler_on_stream_data_item failed: 0xE0110001", SetUp::kSmbGate},
    {"Smb2SrvProxy_OpOnFile_Req failed: 0xC0000128", SetUp::kSmbGate},
    // The HTTP gate blocking a stream: each layer from the handler to the callout says so once.
    {"HttpProxyOnStreamDataItem failed: 0xC000013B", SetUp::kHttpGate},
    {"ff_stream_handler_on_stream_data_item failed: 0xC000013B", SetUp::kHttpGate},
    {"CSH_InjectDataItemToSubStream failed: 0xC000013B", SetUp::kHttpGate},
    {"CSHHandler_OnStreamDataItem failed: 0xC000013B", SetUp::kHttpGate},
    {"StreamProvVconnDataInspector_InspectData failed: 0xC000013B", SetUp::kHttpGate},
    {"HvStreamInspectionCalloutClassify failed: 0xC000013B", SetUp::kHttpGate},
    // A plain packet refused where the flow's association wants it protected (audited besides).
    {"Auth validation failed: 0xC0000001", SetUp::kUnprotectedPeer},
    // The packet filter dropping a packet whose header it cannot prepare.
    {"parse incoming with no additional header failed: 0xC00000EF", SetUp::kMalformedPackets},
    {"auth information is not valid failed: 0xC0000001", SetUp::kMalformedPackets},
    {"FilterFinalize failed: 0xC0000001", SetUp::kMalformedPackets},
};

}  // namespace

std::span<const ExpectedErrorLine> expected_error_lines() { return kExpected; }

bool error_expected(std::string_view message, const SetUps& set_ups) {
  return std::any_of(std::begin(kExpected), std::end(kExpected), [&](const ExpectedErrorLine& line) {
    return line.message == message && set_ups.has(line.set_up);
  });
}

}  // namespace nphost
