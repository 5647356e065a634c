// The intrusion analyzer: the detector chain over one packet, its verdict and its events.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include "ids/ids_analyzer.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/objects.h"
#include "corbel/components.h"
#include "corbel/ip_black_white_lists.h"
#include "corbel/process_monitor.h"
#include "corbel/vconn_helper.h"
#include "ids_analyzer_internal.h"
#include "ids_internal.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "support/simple_rand.h"
#include "trafficflt/iplists/ip_black_white_lists_monitor.h"

namespace {

// This is the hide mask of black-list events; the tests check that it leaves only the remote
// address in the report.
constexpr ULONG kBlackListHideMask = 29;  // only the remote address is reported
constexpr ULONG kSlowdownScale = 128;
constexpr ULONG kMacAddressLength = 6;
constexpr ComponentDescriptor kConnectionHelper = {COMPONENT_VCONN_HELPER, 0, 0};

#pragma pack(push, 1)
// The event data of a black-listed address.
struct BlackListEventData {
  ULONG kind;    // 0
  ULONG length;  // 50
  NetAddr local;
  NetAddr remote;
};
#pragma pack(pop)
// The packed layout must stay at 50 bytes because the length field is written from sizeof, and the
// tests read that same 50 at offset 4.
static_assert(sizeof(BlackListEventData) == 50);

// The direction word's low two bits of a packet of a connection that the remote host opened.
bool remote_opened(ULONG direction) {
  // Low bits 1 and 2 count as remote-opened and 0 and 3 as opened by this host; connection_process
  // picks the client record by the same split.
  const ULONG low = direction & 3;
  return low == 1 || low == 2;
}

bool inbound(ULONG direction) { return (direction & 3) == 1; }

bool address_is_zero(const NetAddr* address) {
  return std::all_of(std::begin(address->address), std::end(address->address), [](UCHAR byte) { return byte == 0; });
}

IDSHostKey host_key(const NetAddr* remote) {
  // The key is zeroed before the copy, so the unused tail of an IPv4 key is always zero and two
  // keys for the same IPv4 address compare equal byte for byte.
  IDSHostKey key = {};
  key.family = remote->family;
  std::memcpy(key.address, remote->address, remote->family == kNetAddrFamilyIPv4 ? 4 : sizeof key.address);
  return key;
}

// An action of a step: masked, collected and reported; true when it ends the chain.
bool take_action(IDSAnalysisContext* context, ULONG hide_mask, IDSRemoteHost* host, ULONG type, ULONG action,
                 const IDSEventData* data) {
  // The configured enabled-actions mask filters the detector's wish: a report-only mask turns a
  // request for report, block and drop into report alone. Nothing is then blocked, and the chain
  // goes on.
  action &= read_le32(context->config + kIdsCfgEnabledActions);
  if (action == 0) return false;
  // The collected bits are what give_verdict later reads; a masked-out action leaves no event and
  // no trace in them.
  context->actions |= action;
  IDSEventCreate(hide_mask, host, context, type, action, data);
  // A slowdown or a report alone never ends the chain; only block-host or drop does.
  return (action & (kIdsActionBlockHost | kIdsActionDrop)) != 0;
}

// Step 1: true when the chain ends (white-listed, or a black-list action that drops).
bool check_black_list(IDSAnalysisContext* context, bool* white_listed) {
  UCHAR flags = context->config[kIdsCfgIPList];
  // With the IP-list check off, neither list is consulted.
  if ((flags & kIPListCheckOn) == 0) return false;
  const NetAddr* remote = context->addresses.remote;
  const IPBlackWhiteListEntry* entry = nullptr;
  const ULONG listed =
      IPBlackWhiteLists_CheckAddrEx(IPBlackWhiteLists_OfConfig(context->cfg), remote->family, remote, &flags, &entry);
  // A white-listed address returns true, so run_chain stops before any detector or host lookup and
  // gives no verdict: the packet stays allowed.
  if (listed == kIPListWhiteListed) {
    *white_listed = true;
    return true;
  }
  if (listed != kIPListBlackListed) return false;
  const ULONG action = read_le32(context->config + kIdsCfgBlackListAction);
  if (action == 0) return false;
  BlackListEventData event = {0, sizeof(BlackListEventData), *context->addresses.local, *remote};
  ULONG size = 0;
  // The report names the process that opened the connection; it is freed right after the event is
  // made, so the event cannot keep pointers into it.
  PVOID report = IDSBuildBlackListReportData(&size, entry, context->direction, &context->addresses);
  const IDSEventData data = {static_cast<const UCHAR*>(report), size, reinterpret_cast<const UCHAR*>(&event),
                             sizeof event};
  // The host is null, so a black-list block-host action blocks only this packet through
  // give_verdict and creates or blocks no remote host.
  const bool ends = take_action(context, kBlackListHideMask, nullptr, kIdsEventBlackList, action, &data);
  IPListsReportDataFree(report);
  return ends;
}

// Runs one detector step of the table: false ends the chain.
bool run_step(IDSAnalysisContext* context, const IDSDetectorStep& step, IDSRemoteHost* host, NTSTATUS* status) {
  if (step.run == nullptr) return true;
  ULONG action = 0;
  IDSEventData data = {};
  // The hide mask is cleared before each routine, so one step's mask never leaks into the next
  // step's event.
  context->hide_mask = 0;
  const NTSTATUS result = step.run(context, &action, &data);
  // A failing detector records its status for the caller and lets the chain go on, without taking
  // any action it set.
  if (!NT_SUCCESS(result)) {
    LOG_ERR("%s failed: 0x%08X", step.failure_name, static_cast<ULONG>(result));
    *status = result;
    return true;
  }
  return !take_action(context, context->hide_mask, host, step.type, action, &data);
}

bool step_applies(const IDSAnalysisContext* context, const IDSDetectorStep& step, ULONG detectors) {
  if ((detectors & step.detector_bit) == 0) return false;
  // A step is skipped, not failed, when its detector bit is off or the packet lacks what it needs,
  // such as a TCP header, a remote port or an ARP ether type.
  if (step.inbound_only && !inbound(context->direction)) return false;
  if (step.needs_tcp && (context->tcp.flags & kIDSTcpPresent) == 0) return false;
  if (step.needs_remote_port && context->addresses.remote->port == 0) return false;
  if (step.needs_arp && context->addresses.ether_type != kIdsEtherTypeArp) return false;
  return true;
}

// Steps 5: the host detectors. False ends the chain.
bool run_host_detectors(IDSAnalysisContext* context, ULONG detectors, NTSTATUS* status) {
  const NetAddr* remote = context->addresses.remote;
  // No host object is made for an unset or all-zero remote address, or for connections this host
  // opened, so outbound traffic never reaches the host detectors.
  if (remote->family == kNetAddrFamilyUnset || address_is_zero(remote) || (detectors & kIdsHostDetectors) == 0 ||
      !remote_opened(context->direction)) {
    return true;
  }
  const IDSHostKey key = host_key(remote);
  const NTSTATUS found = AutoCreateRemoteHostObject(&key, &context->host);
  // When the host table is full, the packet skips the host detectors without an error status; only
  // the cap counter is bumped.
  if (found == STATUS_QUOTA_EXCEEDED) {
    IDSHostsCountCapSkip();
    return true;
  }
  if (!NT_SUCCESS(found)) {
    LOG_FAILED("AutoCreateRemoteHostObject", found);
    *status = found;
    return true;
  }
  // A blocked host's packet is dropped and counted without running any detector. Returning false
  // with allowed already 0 makes run_chain skip give_verdict.
  if (IDSHostIsBlocked(context->host)) {
    IDSHostBlockContext(context->host)->dropped.fetch_add(1);
    LOG_DBG("Packet blocked by IPS (action: %x)", kIdsActionDrop);
    *context->allowed = 0;
    return false;
  }
  for (const IDSDetectorStep& step : gIDSHostDetectorSteps) {
    if (step_applies(context, step, detectors) && !run_step(context, step, context->host, status)) return false;
  }
  return true;
}

// Steps 1 to 5; the verdict follows unless a blocked host's packet was dropped already.
bool run_chain(IDSAnalysisContext* context, NTSTATUS* status) {
  bool white_listed = false;
  // True from the black-list check means either white-listed (no verdict) or a black-list action
  // that ends the chain (verdict from the collected actions).
  if (check_black_list(context, &white_listed)) return !white_listed;
  // With the adapter filter on, a frame not addressed to this adapter ends the chain before any
  // detector, with nothing collected, so the verdict allows it.
  if ((context->config[kIdsCfgFilterFlags] & kIdsCfgAdapterFilter) != 0 && !IDSPacketIsForAdapter(context->packet)) {
    return true;
  }
  const ULONG detectors = read_le32(context->config + kIdsCfgDetectors);
  for (const IDSDetectorStep& step : gIDSPacketDetectorSteps) {
    // A packet detector that blocks or drops ends the chain, but the verdict still runs so its
    // collected actions take effect.
    if (step_applies(context, step, detectors) && !run_step(context, step, nullptr, status)) return true;
  }
  if (!run_host_detectors(context, detectors, status)) return *context->allowed != 0;
  return true;
}

VOID give_verdict(IDSAnalysisContext* context) {
  const ULONG actions = context->actions;
  // Block-host wins over drop, and drop wins over slowdown; only the strongest collected action is
  // logged.
  if ((actions & kIdsActionBlockHost) != 0) {
    LOG_INFO("Attacker blocked by IPS (action: %x)", actions);
    *context->allowed = 0;
  } else if ((actions & kIdsActionDrop) != 0) {
    LOG_DBG("Packet blocked by IPS (action: %x)", actions);
    *context->allowed = 0;
  } else if ((actions & kIdsActionSlowDown) != 0) {
    // The slowdown level is a probability out of 128: level 64 drops when the random value mod 128
    // is 0 to 63, about half the packets. Level 0 never drops, and any level of 128 or more always
    // drops.
    if (context->slowdown >= kSlowdownScale || SimpleRand_Next() % kSlowdownScale < context->slowdown) {
      LOG_DBG("Packet blocked (slowdown) by IPS (action: %x)", actions);
      *context->allowed = 0;
    }
  }
}

// The process of the side that opened the connection, asked of the connection helper.
ProcessMonInfo* connection_process(const IDSAddressBlock* addresses, ULONG direction) {
  ComponentObject* component = nullptr;
  ComponentUserControlFn routine = nullptr;
  NTSTATUS status = Component_Get_User_Control_Fn(&kConnectionHelper, &component, &routine);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Getting connections query routine", status);
    return nullptr;
  }
  ConnInfoByAddressesRequest query = {};
  query.local = addresses->local;
  query.remote = addresses->remote;
  query.direction_hint = 0xFFFFFFFF;
  VConnHelperRequest request = {kVConnHelperConnectionInfoByAddresses, &query};
  status = routine(&kConnectionHelper, &request);
  // The component is unlocked right after the request, before the answer is read. The answer lives
  // in the local query, not in the component.
  Component_Unlock(&component);
  if (!NT_SUCCESS(status)) return nullptr;
  const ULONG low = direction & 3;
  // The first client record belongs to the side that opened a remote-opened connection (low bits 1
  // or 2); the second belongs to this host's side (0 or 3).
  const ConnClientInfo& opener = query.clients[low == 0 || low == 3 ? 1 : 0];
  ProcessMonInfo* process = nullptr;
  if (opener.filled == 1 && !NT_SUCCESS(ProcessMon_LookupProcessByPID(opener.process_id, &process))) process = nullptr;
  return process;
}

}  // namespace

bool IDSPacketIsForAdapter(ExternalPacket* packet) {
  const ExternalPacketOps* ops = packet->ops;
  // Whenever the frame or the adapter cannot be examined, the packet counts as this adapter's and
  // is analysed.
  if (ops->HasMacHeader == nullptr || ops->HasMacHeader(packet) == FALSE) return true;
  const UCHAR* header = ops->GetMacHeader != nullptr ? ops->GetMacHeader(packet) : nullptr;
  if (header == nullptr) return true;
  const auto* tags = ops->GetPrivateContext != nullptr ? static_cast<const UCHAR*>(ops->GetPrivateContext(packet)) : nullptr;
  const bool incoming = tags != nullptr && (tags[0] & kPacketTagIncoming) != 0;
  // The local side's MAC is the destination of an incoming frame (offset 0) and the source of an
  // outgoing one (offset 6).
  const UCHAR* local_mac = incoming ? header : header + kMacAddressLength;
  // A set low bit in the first byte marks a group address, which is always analysed.
  if ((local_mac[0] & 1) != 0) return true;
  PVOID adapter = nullptr;
  if (ops->GetAdapter == nullptr || !NT_SUCCESS(ops->GetAdapter(packet, TRUE, &adapter)) || adapter == nullptr) {
    return true;
  }
  bool ours = true;
  // A nonzero value in the flags' low two bits skips the MAC comparison. Without a MAC from the
  // adapter the frame counts as its own; with one, at most 6 bytes are compared.
  if ((gExternalAdaptOps.ExternalAdaptGetFlags(adapter) & 3) == 0) {
    ULONG length = 0;
    const UCHAR* own = gExternalAdaptOps.ExternalAdaptGetMacAddress(adapter, &length);
    ours = own == nullptr || std::memcmp(local_mac, own, std::min(length, kMacAddressLength)) == 0;
  }
  // Every path that got an adapter reaches this release.
  gExternalAdaptOps.ExternalAdaptRelease(&adapter);
  return ours;
}

NTSTATUS IDSGetConnectionProcess(const IDSAddressBlock* addresses, ULONG direction, ProcessMonInfo** process,
                                 UNICODE_STRING* dos_path) {
  *process = connection_process(addresses, direction);
  *dos_path = {};
  if (*process == nullptr) return STATUS_NOT_FOUND;
  const NTSTATUS status = ProcessMonInfo_GetProcessDOSPath(*process, dos_path);
  // A failed path lookup still reports success with an empty path, so the caller keeps the process
  // reference.
  if (!NT_SUCCESS(status)) *dos_path = {};
  return STATUS_SUCCESS;
}

PVOID IDSBuildBlackListReportData(ULONG* size, const IPBlackWhiteListEntry* entry, ULONG direction,
                                  const IDSAddressBlock* addresses) {
  ProcessMonInfo* process = nullptr;
  UNICODE_STRING image = {};
  ULONG64 process_id = 0;
  // Without a connection process, or when its ID cannot be read, the report carries process ID 0
  // and an empty image path.
  if (NT_SUCCESS(IDSGetConnectionProcess(addresses, direction, &process, &image)) &&
      !NT_SUCCESS(ProcessMonInfo_GetProcessID(process, &process_id))) {
    process_id = 0;
  }
  PVOID data = IPListsReportData(*addresses->remote, entry, image, static_cast<ULONG>(process_id), size);
  // The process reference from IDSGetConnectionProcess is given back only after IPListsReportData
  // has used the path view into it.
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
  return data;
}

NTSTATUS IDSAnalyzator_AnalyzePacket(AuthModCfg* cfg, ExternalPacket* packet, ULONG direction,
                                     const AccessCheckRequest* request, const IDSTcpBlock* tcp, UCHAR* allowed,
                                     ULONG* result, ULONG64* value1, ULONG64* value2) {
  *allowed = 1;
  *result = 0;
  *value1 = 0;
  *value2 = 0;
  // The outputs are preset to allowed with zero results, so an early return or a chain that gives
  // no verdict leaves the packet permitted.
  IDSConfigCopy* copy = IDSConfig_Acquire();
  if (copy == nullptr || !IDSConfig_IsOn(copy->bytes)) {
    IDSConfig_Release(copy);
    return STATUS_SUCCESS;
  }
  IDSAnalysisContext context = {};
  // The context reads its settings straight from the acquired copy, which is why the copy is
  // released last.
  context.config = copy->bytes;
  context.cfg = cfg;
  context.packet = packet;
  context.direction = direction;
  context.addresses = {request->local, request->remote, request->ether_type};
  if (tcp != nullptr) context.tcp = *tcp;
  context.allowed = allowed;
  context.result = result;
  context.value1 = value1;
  context.value2 = value2;
  InitializeListHead(&context.events);
  NTSTATUS status = STATUS_SUCCESS;
  // run_chain decides whether the collected actions are turned into a verdict; a white-listed
  // address or an already-dropped blocked-host packet skips it.
  if (run_chain(&context, &status)) give_verdict(&context);
  obj_release(context.host);
  // Events collected during the chain are queued only after the verdict, in one batch for this
  // packet.
  if (!IsListEmpty(&context.events)) IDSEventsQueue(&context.events, context.event_types);
  IDSConfig_Release(copy);
  return status;
}
