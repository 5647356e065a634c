// The filter's connection-tracking stage: the packet tracked, the tracked connection's
// authentication level raised by authenticated packets, and the server authentication policy of
// a connection to this host looked up once per record.
//
// Kernel mode, up to DISPATCH_LEVEL, on the classifying thread.

#include <cstring>

#include "common/objects.h"
#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "km/status.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/packet_filter.h"
#include "packet_filter_internal.h"

namespace {

// The first packet was incoming, to one of this host's addresses.
constexpr ULONG kConnectionToThisHost = kConnTrackIncoming;

VOID look_up_server_policy(FilteringContext* filtering, ConnTrackInfo* record) {
  if (record->flags != kConnectionToThisHost) return;
  KIRQL irql;
  KeAcquireSpinLock(&record->lock, &irql);
  const bool first = record->marking.resolved == 0;
  record->marking.resolved = 1;
  KeReleaseSpinLock(&record->lock, irql);
  if (!first) return;
  UCHAR* policy = nullptr;
  auto* configuration = static_cast<AuthModCfg*>(filtering->processing->active_configuration);
  if (!NT_SUCCESS(Config_ServerAuthPolicy_LookupByAddresses(configuration, &filtering->remote, &policy)) ||
      policy == nullptr) {
    return;
  }
  ULONG value[2];
  std::memcpy(value, policy + kServerAuthPolicyPacketValueOffset, sizeof value);
  Config_ServerAuthPolicy_Free(&policy);
  KeAcquireSpinLock(&record->lock, &irql);
  record->marking.setting = value[0];
  record->marking.mode = value[1];
  record->marking.flags |= kConnTrackMarkingPolicyFound;
  KeReleaseSpinLock(&record->lock, irql);
}

}  // namespace

BOOLEAN FilterConnTrackEnabled() { return ConnTrack_GetSettings().enabled; }

NTSTATUS FilterConnTrack(FilteringContext* filtering, UCHAR* invalid) {
  ConnTrackTransportInfo transport = {};
  transport.incoming = filtering->incoming;
  transport.protocol = filtering->ip_protocol;
  transport.transport_offset = filtering->transport_offset;
  if (filtering->copied_header != nullptr && filtering->copied_header_protocol == filtering->ip_protocol) {
    transport.header = filtering->copied_header;
  }
  ConnTrackInfo* record = nullptr;
  const NTSTATUS status = ConnTrackMgr_ProcessPacket(filtering->packet, &transport, invalid, &record, nullptr, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (filtering->conn_track_info != nullptr) obj_release(filtering->conn_track_info);
  filtering->conn_track_info = record;
  if (record == nullptr) return status;
  if (filtering->authenticated != 0) {
    KIRQL irql;
    KeAcquireSpinLock(&record->lock, &irql);
    if (filtering->auth_level > record->marking.level) record->marking.level = filtering->auth_level;
    KeReleaseSpinLock(&record->lock, irql);
  }
  look_up_server_policy(filtering, record);
  return status;
}
