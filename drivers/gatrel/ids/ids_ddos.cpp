// The DDoS detector (module DDoSDetector): the host's flag, the machine-wide count of flagged hosts
// and the parameters the configuration sets.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.

#include "ids_ddos.h"

#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "corbel/local_addresses.h"
#include "km/status.h"

namespace {

constexpr ULONG kDDoSEventLength = sizeof(DDoSEventData);
// The events' address-hiding masks of the two report flags: both addresses, or both ports and the
// protocol.
constexpr ULONG kDDoSHideAddresses = kIdsHideLocal | kIdsHideRemote;
constexpr ULONG kDDoSHidePorts = kIdsHideLocalPort | kIdsHideRemotePort | kIdsHideProtocol;

// Read by packets on every processor while an update may write them.
std::atomic<ULONG> gDDoSThreshold{0};
std::atomic<UCHAR> gDDoSReportFlags{0};
std::atomic<ULONG> gDDoSAction{0};

// True when the host is (now) counted as a source.
bool flag_host(IDSRemoteHost* host, const NetAddr* local) {
  if ((host->flags.load(std::memory_order_acquire) & kIdsHostDDoSSource) != 0) return true;
  if (AddrInfo_IsLocalAddress_NA(local, FALSE) == FALSE) return false;
  if ((host->flags.fetch_or(kIdsHostDDoSSource) & kIdsHostDDoSSource) == 0) gIDSFlaggedHosts.fetch_add(1);
  return true;
}

}  // namespace

IDS_CONFIG_SUBSCRIBER("IDSDDoSParameters", DDoSOnConfig, kIdsSubscriberOnChange);

VOID DDoSOnConfig(const IDSConfigUpdate* update) {
  gDDoSThreshold.store(read_le32(update->current + kIdsCfgDDoSThreshold), std::memory_order_relaxed);
  gDDoSReportFlags.store(update->current[kIdsCfgDDoSReportFlags], std::memory_order_relaxed);
  gDDoSAction.store(read_le32(update->current + kIdsCfgDDoSAction), std::memory_order_relaxed);
}

VOID DDoSDetect(IDSRemoteHost* host, const IDSAddressBlock* addresses, ULONG* action, DDoSEventData* event,
                ULONG* hide_mask) {
  *action = 0;
  *hide_mask = 0;
  if (!flag_host(host, addresses->local)) return;
  const LONG counted = gIDSFlaggedHosts.load(std::memory_order_relaxed);
  const ULONG flagged = counted > 0 ? static_cast<ULONG>(counted) : 0;
  if (flagged <= gDDoSThreshold.load(std::memory_order_relaxed)) return;
  const UCHAR report = gDDoSReportFlags.load(std::memory_order_relaxed);
  *action = gDDoSAction.load(std::memory_order_relaxed);
  *event = {kIdsDetectDDoS,    kDDoSEventLength,  flagged, static_cast<UCHAR>(report & 3),
            *addresses->local, *addresses->remote};
  if ((report & kDDoSReportNoAddresses) != 0) {
    *hide_mask = kDDoSHideAddresses;
  } else if ((report & kDDoSReportNoPorts) != 0) {
    *hide_mask = kDDoSHidePorts;
  }
}

NTSTATUS DDoSStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data) {
  static_assert(sizeof(DDoSEventData) <= sizeof context->scratch);
  DDoSEventData event = {};
  DDoSDetect(context->host, &context->addresses, action, &event, &context->hide_mask);
  if (*action == 0) return STATUS_SUCCESS;
  std::memcpy(context->scratch, &event, sizeof event);
  *data = {nullptr, 0, context->scratch, sizeof event};
  return STATUS_SUCCESS;
}
