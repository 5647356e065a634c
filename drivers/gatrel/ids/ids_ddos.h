// The DDoS detector: the number of distinct remote hosts that sent packets to this machine's own
// addresses since the last clean-up, and its action for every further packet of such a host while
// that number is above the threshold. Each host counts once (its flag bit kIdsHostDDoSSource); the
// clean-up clears the flags and takes their number back from the counter.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.
#pragma once

#include "corbel/net_addr.h"
#include "ids_analyzer_internal.h"
#include "ids_internal.h"
#include "km/types.h"

// The detector's parameters in the IDSConfig: u32 threshold, u8 report flags, u32 action.
constexpr ULONG kIdsCfgDDoSThreshold = 0x2F;
constexpr ULONG kIdsCfgDDoSReportFlags = 0x33;
constexpr ULONG kIdsCfgDDoSAction = 0x34;

// The report flags: the event without addresses, or without ports and protocol.
constexpr UCHAR kDDoSReportNoAddresses = 0x01;
constexpr UCHAR kDDoSReportNoPorts = 0x02;

#pragma pack(push, 1)
struct DDoSEventData {
  ULONG kind;    // kIdsDetectDDoS
  ULONG length;  // 55
  ULONG flagged_hosts;
  UCHAR flags;  // the report flags AND 3
  NetAddr local;
  NetAddr remote;
};
#pragma pack(pop)
static_assert(sizeof(DDoSEventData) == 55);

// Counts the host as a source when this packet goes to one of the machine's addresses (and the host
// was not counted yet); then, while the counted hosts are more than the threshold, *action is the
// DDoS action, *event its data and *hide_mask the event's address-hiding mask. Hosts never counted
// get action 0.
VOID DDoSDetect(IDSRemoteHost* host, const IDSAddressBlock* addresses, ULONG* action, DDoSEventData* event,
                ULONG* hide_mask);
VOID DDoSOnConfig(const IDSConfigUpdate* update);

// The detector step: its action, its event data and the event's address-hiding mask.
NTSTATUS DDoSStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);
