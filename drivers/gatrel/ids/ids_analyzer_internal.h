// The detector chain's steps after the IP black list and the adapter filter, in chain order: the
// packet detectors (packet format, ARP spoofing), which need no remote host, and the host
// detectors (port scan, SYN flood, DoS, DDoS). A detector's module puts its routine into its row;
// a row without a routine answers action 0.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.
#pragma once

#include "corbel/ip_black_white_lists.h"
#include "corbel/process_monitor.h"
#include "ids_internal.h"
#include "km/types.h"

constexpr USHORT kIdsEtherTypeArp = 0x0806;

// One detector's run over the analysed packet: its action (before the enabled-actions mask) and
// the event data its event carries (copied by the event). A DoS slowdown sets context->slowdown; a
// step whose event hides addresses sets context->hide_mask (0 before each step).
using IDSDetectorRoutine = NTSTATUS (*)(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);

struct IDSDetectorStep {
  ULONG detector_bit;
  ULONG type;  // IDSEventType of its events
  bool inbound_only;
  bool needs_tcp;
  bool needs_remote_port;
  bool needs_arp;
  const char* failure_name;  // logged as "<name> failed: 0x%08X"
  IDSDetectorRoutine run;
};

constexpr ULONG kIdsPacketDetectorSteps = 2;
constexpr ULONG kIdsHostDetectorSteps = 4;
extern IDSDetectorStep gIDSPacketDetectorSteps[kIdsPacketDetectorSteps];
extern IDSDetectorStep gIDSHostDetectorSteps[kIdsHostDetectorSteps];

// The process of the side that opened the connection of the address pair (the connection helper's
// request 0), referenced, and its DOS image path (a view into it); STATUS_NOT_FOUND without one.
NTSTATUS IDSGetConnectionProcess(const IDSAddressBlock* addresses, ULONG direction, ProcessMonInfo** process,
                                 UNICODE_STRING* dos_path);
// The report data of a black-listed address (the IP-list handler's layout) with the opening
// process's image path and ID, or null; given back with IPListsReportDataFree.
PVOID IDSBuildBlackListReportData(ULONG* size, const IPBlackWhiteListEntry* entry, ULONG direction,
                                  const IDSAddressBlock* addresses);
