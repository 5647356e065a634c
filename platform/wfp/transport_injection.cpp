// Injection at the transport layers. A send goes to the peer (after an optional classify at
// ALE_AUTH_CONNECT); a receive goes to the listening endpoint, unless it carries a completed
// accept's packet: then the accept's re-authorization decides. Either way the lists complete once
// each, through the shared completion.

#include "wfp/transport_injection.h"

#include <mutex>
#include <set>

#include "engine_internal.h"
#include "engine_worker.h"
#include "injection_completion.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/status.h"
#include "pend_internal.h"
#include "pending_work.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace wfp {
namespace {

// Shared by every call here and guarded by `mutex`: the switch that makes sends classify, one
// record per accepted injection, the observer, and the lists marked as IPsec-protected. Every
// reader and writer below takes the mutex first.
struct TransportInjections {
  std::mutex mutex;
  bool send_reclassified = false;
  // Positions are handed out by record() and filled in later by finish(), so entries are only
  // appended here and removed only all at once by reset_transport_injections().
  std::vector<control::TransportInjectionInfo> injections;
  control::TransportInjectionObserver observer;
  // A list's presence means it is reported as secure on an inbound IPsec query; the value only
  // chooses whether it is also reported as tunnel mode.
  std::map<const NET_BUFFER_LIST*, bool> ipsec_protected;  // the tunnel-mode bit
};

TransportInjections& transport() {
  // Created on first use and never deleted, so the object outlives every static destructor that
  // might still reach it.
  static TransportInjections* instance = new TransportInjections;
  return *instance;
}

bool is_ip_family(ADDRESS_FAMILY family) { return family == AF_INET || family == AF_INET6; }
// Any family other than AF_INET counts as 16 bytes; callers reach this only after
// enter_injection() has limited the family to AF_INET or AF_INET6.
size_t address_bytes(ADDRESS_FAMILY family) { return family == AF_INET ? 4 : 16; }

// Only an explicit block stops delivery; any other action, such as permit or continue, counts as
// delivered.
bool decides_permit(const control::ClassifyVerdict& verdict) { return verdict.action != FWP_ACTION_BLOCK; }

// Records the outcome, tells the observer, then hands the lists back.
void finish(size_t index, control::TransportInjectionInfo info, FWPS_INJECT_COMPLETE0 routine, HANDLE context,
            NET_BUFFER_LIST* lists) {
  // The observer is copied under the lock and called after the lock is released. It may therefore
  // call back into transport_injections() or the setters without deadlocking on the non-recursive
  // mutex.
  control::TransportInjectionObserver observer;
  {
    TransportInjections& t = transport();
    std::lock_guard lock(t.mutex);
    // Overwrites the preliminary record that record() stored at this index with the final outcome.
    t.injections[index] = info;
    observer = t.observer;
  }
  if (observer) observer(info);
  // Always completes with STATUS_SUCCESS, even when a classify blocked the packet, so a blocked
  // send still hands its lists back.
  complete_injection(routine, context, lists, STATUS_SUCCESS);
}

// Returns the new entry's index. Between this call and finish(), transport_injections() shows the
// preliminary record, with delivered still true and no classify result.
size_t record(const control::TransportInjectionInfo& info) {
  TransportInjections& t = transport();
  std::lock_guard lock(t.mutex);
  t.injections.push_back(info);
  return t.injections.size() - 1;
}

// The classify an injected send meets at ALE_AUTH_CONNECT: the endpoint, the direction, the packet.
control::ClassifyRequest send_classify_request(const control::TransportInjectionInfo& info) {
  control::ClassifyRequest request;
  // AF_INET selects the V4 layer and anything else the V6 one; this relies on the family check
  // done at entry.
  request.layer_key = info.family == AF_INET ? FWPM_LAYER_ALE_AUTH_CONNECT_V4 : FWPM_LAYER_ALE_AUTH_CONNECT_V6;
  request.layer_id = info.family == AF_INET ? FWPS_LAYER_ALE_AUTH_CONNECT_V4 : FWPS_LAYER_ALE_AUTH_CONNECT_V6;
  request.metadata.currentMetadataValues =
      FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE | FWPS_METADATA_FIELD_PACKET_DIRECTION;
  request.metadata.transportEndpointHandle = info.endpoint_handle;
  request.metadata.packetDirection = FWP_DIRECTION_OUTBOUND;
  // Only the first list of the chain is presented to the classify. The chain is never empty,
  // because a null list is refused at entry.
  request.layer_data = info.lists.front();
  return request;
}

// The start of both injections: the IRQL, the failure knob, then the arguments they share.
NTSTATUS enter_injection(const char* routine, control::EngineCall call, HANDLE handle, ADDRESS_FAMILY family,
                         NET_BUFFER_LIST* lists, FWPS_INJECT_COMPLETE0 completion) {
  // The order matters: an injected failure from enter_call() is returned before the arguments are
  // looked at, and any refusal returns before anything is recorded, marked or completed.
  require_at_most_dispatch(routine);
  if (NTSTATUS status = enter_call(call); !NT_SUCCESS(status)) return status;
  // The handle must be a transport injection handle that allows this family. For example, a
  // layer-2 handle is refused, and so is an IPv6-only handle used for AF_INET.
  if (!is_ip_family(family) || lists == nullptr || completion == nullptr ||
      !injection_handle_allows(handle, FWPS_INJECTION_TYPE_TRANSPORT, family)) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The record of an injection as it was called; delivered unless a classify decides otherwise.
control::TransportInjectionInfo new_injection(control::TransportDirection direction, HANDLE handle, HANDLE context,
                                              UINT32 flags, ADDRESS_FAMILY family, COMPARTMENT_ID compartment,
                                              NET_BUFFER_LIST* lists) {
  control::TransportInjectionInfo info{};
  info.direction = direction;
  info.injection_handle = handle;
  info.injection_context = context;
  info.flags = flags;
  info.family = family;
  info.compartment_id = compartment;
  // Follows Next through the whole chain, so two chained lists give two entries.
  for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next) info.lists.push_back(nbl);
  // Starts out as delivered; only a classify result can turn this to false.
  info.delivered = true;
  return info;
}

// The IP header a transport packet gets: IPv4 with its checksum left to the offload, or IPv6.
void write_ip_header(UCHAR* header, ADDRESS_FAMILY family, const UCHAR* source, const UCHAR* destination,
                     IPPROTO protocol, ULONG payload) {
  // 0x45 is version 4 with a five-word, 20-byte header. The total length is written big-endian:
  // for a 15-byte payload the total is 35, stored as 0x00 0x23. The TTL is 128, byte 9 holds the
  // protocol, and checksum bytes 10–11 stay zero.
  if (family == AF_INET) {
    const ULONG total = 20 + payload;
    std::memset(header, 0, 20);
    header[0] = 0x45;
    header[2] = static_cast<UCHAR>(total >> 8);
    header[3] = static_cast<UCHAR>(total);
    header[8] = 128;
    header[9] = static_cast<UCHAR>(protocol);
    std::memcpy(header + 12, source, 4);
    std::memcpy(header + 16, destination, 4);
    return;
  }
  // 0x60 is version 6 with a zero traffic class and flow label. The payload length in bytes 4–5
  // excludes the 40-byte header, byte 6 is the next header, byte 7 the hop limit, and the source
  // and destination fill bytes 8–23 and 24–39.
  std::memset(header, 0, 40);
  header[0] = 0x60;
  header[4] = static_cast<UCHAR>(payload >> 8);
  header[5] = static_cast<UCHAR>(payload);
  header[6] = static_cast<UCHAR>(protocol);
  header[7] = 128;
  std::memcpy(header + 8, source, 16);
  std::memcpy(header + 24, destination, 16);
}

// Copies `bytes` into the net buffer's data from its start, across its MDLs; false when one cannot
// be mapped.
bool write_data(NET_BUFFER* nb, const UCHAR* bytes, ULONG length) {
  // Writing starts at the data start: the current MDL, at its current offset. MDLs after the first
  // are written from offset 0.
  MDL* mdl = NET_BUFFER_CURRENT_MDL(nb);
  ULONG offset = nb->CurrentMdlOffset;
  while (length != 0 && mdl != nullptr) {
    auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, LowPagePriority | MdlMappingNoExecute));
    // If an MDL cannot be mapped, the bytes already copied into earlier MDLs stay where they are.
    if (mapped == nullptr) return false;
    ULONG room = MmGetMdlByteCount(mdl) - offset;
    ULONG now = room < length ? room : length;
    std::memcpy(mapped + offset, bytes, now);
    bytes += now;
    length -= now;
    offset = 0;
    mdl = mdl->Next;
  }
  // Also false when the chain ends before all of `length` has been copied.
  return length == 0;
}

}  // namespace

// Clears the reclassify switch, the records, the observer and the IPsec marks together.
void reset_transport_injections() {
  TransportInjections& t = transport();
  std::lock_guard lock(t.mutex);
  t.send_reclassified = false;
  t.injections.clear();
  t.observer = nullptr;
  t.ipsec_protected.clear();
}

}  // namespace wfp

namespace wfp::control {

void set_send_injection_reclassified(bool reclassified) {
  TransportInjections& t = transport();
  std::lock_guard lock(t.mutex);
  t.send_reclassified = reclassified;
}

std::vector<TransportInjectionInfo> transport_injections() {
  TransportInjections& t = transport();
  std::lock_guard lock(t.mutex);
  // Returns a copy, so the caller reads it without holding the mutex.
  return t.injections;
}

void set_transport_injection_observer(TransportInjectionObserver observer) {
  TransportInjections& t = transport();
  std::lock_guard lock(t.mutex);
  t.observer = std::move(observer);
}

void set_packet_ipsec_protected(const NET_BUFFER_LIST* net_buffer_list, bool tunnel_mode) {
  TransportInjections& t = transport();
  std::lock_guard lock(t.mutex);
  // Marking the same list again only replaces its tunnel-mode bit; marks go away only on reset.
  t.ipsec_protected[net_buffer_list] = tunnel_mode;
}

}  // namespace wfp::control

using wfp::control::TransportDirection;
using wfp::control::TransportInjectionInfo;

extern "C" {

// Checks, records and marks the send, then optionally classifies it at ALE_AUTH_CONNECT; finish()
// records the outcome and completes it inside this call.
NTSTATUS FwpsInjectTransportSendAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT64 endpointHandle,
                                       UINT32 flags, FWPS_TRANSPORT_SEND_PARAMS0* sendArgs,
                                       ADDRESS_FAMILY addressFamily, COMPARTMENT_ID compartmentId,
                                       NET_BUFFER_LIST* netBufferList, FWPS_INJECT_COMPLETE0 completionFn,
                                       HANDLE completionContext) {
  if (NTSTATUS status = wfp::enter_injection("FwpsInjectTransportSendAsync0", wfp::control::EngineCall::kInjectTransportSend,
                                             injectionHandle, addressFamily, netBufferList, completionFn);
      !NT_SUCCESS(status)) {
    return status;
  }
  // The send parameters are optional. If they are given, they need a remote address, and a null
  // control-data pointer is allowed only with a zero length.
  if (sendArgs != nullptr && (sendArgs->remoteAddress == nullptr ||
                              (sendArgs->controlData == nullptr && sendArgs->controlDataLength != 0))) {
    return STATUS_INVALID_PARAMETER;
  }
  TransportInjectionInfo info = wfp::new_injection(TransportDirection::kSend, injectionHandle, injectionContext, flags,
                                                   addressFamily, compartmentId, netBufferList);
  info.endpoint_handle = endpointHandle;
  if (sendArgs != nullptr) {
    // Copies 4 or 16 bytes, depending on the family.
    info.remote_address.assign(sendArgs->remoteAddress, sendArgs->remoteAddress + wfp::address_bytes(addressFamily));
    info.remote_scope_id = sendArgs->remoteScopeId;
    const auto* control = reinterpret_cast<const UCHAR*>(sendArgs->controlData);
    if (control != nullptr) info.control_data.assign(control, control + sendArgs->controlDataLength);
  }
  // Marks the lists as injected before any completion can run; while a completion is held, the
  // lists query as FWPS_PACKET_INJECTED_BY_SELF.
  wfp::begin_injection(injectionHandle, injectionContext, netBufferList);
  const size_t index = wfp::record(info);
  // The switch is read into a local under the lock, so the classify below runs without holding the
  // mutex.
  bool reclassified;
  {
    wfp::TransportInjections& t = wfp::transport();
    std::lock_guard lock(t.mutex);
    reclassified = t.send_reclassified;
  }
  if (reclassified) {
    // The classify runs synchronously and sees the endpoint, the outbound direction and the first
    // list.
    info.classify = wfp::control::classify(wfp::send_classify_request(info));
    info.delivered = wfp::decides_permit(*info.classify);
  }
  // finish() runs whether the send was permitted or blocked; the call itself reports success in
  // both cases.
  wfp::finish(index, std::move(info), completionFn, completionContext, netBufferList);
  return STATUS_SUCCESS;
}

// A receive is delivered at once, unless a pended accept is waiting for this list; in that case
// the re-authorization decides, either inline or on the engine thread.
NTSTATUS FwpsInjectTransportReceiveAsync0(HANDLE injectionHandle, HANDLE injectionContext, PVOID,
                                          UINT32 flags, ADDRESS_FAMILY addressFamily, COMPARTMENT_ID compartmentId,
                                          IF_INDEX interfaceIndex, IF_INDEX subInterfaceIndex,
                                          NET_BUFFER_LIST* netBufferList, FWPS_INJECT_COMPLETE0 completionFn,
                                          HANDLE completionContext) {
  if (NTSTATUS status = wfp::enter_injection("FwpsInjectTransportReceiveAsync0",
                                             wfp::control::EngineCall::kInjectTransportReceive, injectionHandle,
                                             addressFamily, netBufferList, completionFn);
      !NT_SUCCESS(status)) {
    return status;
  }
  TransportInjectionInfo info = wfp::new_injection(TransportDirection::kReceive, injectionHandle, injectionContext,
                                                   flags, addressFamily, compartmentId, netBufferList);
  info.interface_index = interfaceIndex;
  info.sub_interface_index = subInterfaceIndex;
  wfp::begin_injection(injectionHandle, injectionContext, netBufferList);
  std::shared_ptr<wfp::PendedOperation> accept = wfp::take_awaiting_accept(netBufferList);
  // Set before record(), so the preliminary record already names the accept being re-authorized.
  if (accept != nullptr) info.reauthorized_operation = wfp::operation_id(*accept);
  const size_t index = wfp::record(info);
  if (accept == nullptr) {
    wfp::finish(index, std::move(info), completionFn, completionContext, netBufferList);
    return STATUS_SUCCESS;
  }
  // The clone goes up the stack as a self-injected packet and meets the accept layer again.
  auto reauthorize = [index, info, accept, completionFn, completionContext, netBufferList]() mutable {
    info.classify = wfp::reauthorize(accept, netBufferList);
    info.delivered = wfp::decides_permit(*info.classify);
    wfp::finish(index, std::move(info), completionFn, completionContext, netBufferList);
  };
  // In engine-thread mode the call returns before the verdict exists, so completion waits for the
  // engine thread.
  if (wfp::reauthorization_mode() == wfp::control::ReauthorizationMode::kEngineThread) {
    wfp::run_on_engine_thread(std::move(reauthorize));
  } else {
    reauthorize();
  }
  return STATUS_SUCCESS;
}

// Answers only the inbound IPsec part of the query, using marks set by
// set_packet_ipsec_protected().
NTSTATUS FwpsGetPacketListSecurityInformation0(NET_BUFFER_LIST* packetList, UINT32 queryFlags,
                                               FWPS_PACKET_LIST_INFORMATION0* packetInformation) {
  wfp::require_at_most_dispatch("FwpsGetPacketListSecurityInformation0");
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kGetPacketListSecurityInformation);
      !NT_SUCCESS(status)) {
    return status;
  }
  // Exactly one direction bit must be set, and apart from the direction bits only bits within
  // FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND are accepted. The test's 0x100 is refused, and
  // so are IPSEC with no direction and both directions together.
  constexpr UINT32 kDirections = FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND | FWPS_PACKET_LIST_INFORMATION_QUERY_OUTBOUND;
  const UINT32 direction = queryFlags & kDirections;
  if (packetList == nullptr || packetInformation == nullptr || (queryFlags & ~FWPS_PACKET_LIST_INFORMATION_QUERY_ALL_INBOUND & ~kDirections) != 0 ||
      (direction != FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND && direction != FWPS_PACKET_LIST_INFORMATION_QUERY_OUTBOUND)) {
    return STATUS_INVALID_PARAMETER;
  }
  *packetInformation = {};
  // Outbound queries, and queries without the IPSEC bit, return all zeros even for a marked list.
  if ((queryFlags & FWPS_PACKET_LIST_INFORMATION_QUERY_IPSEC) != 0 && direction == FWPS_PACKET_LIST_INFORMATION_QUERY_INBOUND) {
    wfp::TransportInjections& t = wfp::transport();
    std::lock_guard lock(t.mutex);
    if (auto found = t.ipsec_protected.find(packetList); found != t.ipsec_protected.end()) {
      packetInformation->ipsecInformation.inboundSecureInfo.isSecure = 1;
      packetInformation->ipsecInformation.inboundSecureInfo.isTunnelMode = found->second ? 1 : 0;
    }
  }
  return STATUS_SUCCESS;
}

// Replaces the first net buffer's leading headerIncludeHeaderLength bytes with a freshly built
// IPv4 or IPv6 header, and puts the data start back where it was on any failure.
NTSTATUS FwpsConstructIpHeaderForTransportPacket0(NET_BUFFER_LIST* netBufferList, ULONG headerIncludeHeaderLength,
                                                  ADDRESS_FAMILY addressFamily, const UCHAR* sourceAddress,
                                                  const UCHAR* remoteAddress, IPPROTO nextProtocol, UINT64,
                                                  const WSACMSGHDR*, ULONG, UINT32, PVOID, IF_INDEX, IF_INDEX) {
  wfp::require_at_most_dispatch("FwpsConstructIpHeaderForTransportPacket0");
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kConstructIpHeaderForTransportPacket);
      !NT_SUCCESS(status)) {
    return status;
  }
  // Only the first net buffer of the list is rebuilt.
  NET_BUFFER* nb = netBufferList == nullptr ? nullptr : NET_BUFFER_LIST_FIRST_NB(netBufferList);
  // The old header must fit in the data. For example, 36 bytes are refused against 35 bytes of
  // data.
  if (nb == nullptr || sourceAddress == nullptr || remoteAddress == nullptr || !wfp::is_ip_family(addressFamily) ||
      headerIncludeHeaderLength > NET_BUFFER_DATA_LENGTH(nb)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG header_bytes = addressFamily == AF_INET ? 20 : 40;
  // For example, 39 bytes of data with a 24-byte old header leave a payload of 15; the IPv4 total
  // then becomes 35.
  const ULONG payload = NET_BUFFER_DATA_LENGTH(nb) - headerIncludeHeaderLength;
  // Sized for the larger IPv6 header; IPv4 uses the first 20 bytes.
  UCHAR header[40];
  wfp::write_ip_header(header, addressFamily, sourceAddress, remoteAddress, nextProtocol, payload);
  // The old header goes; the new one takes its place before the payload.
  if (headerIncludeHeaderLength != 0) NdisAdvanceNetBufferDataStart(nb, headerIncludeHeaderLength, FALSE, nullptr);
  // If the retreat fails, the old header is restored by retreating over it again, so the buffer's
  // data is left as it came in.
  if (NDIS_STATUS status = NdisRetreatNetBufferDataStart(nb, header_bytes, 0, nullptr); status != NDIS_STATUS_SUCCESS) {
    if (headerIncludeHeaderLength != 0) NdisRetreatNetBufferDataStart(nb, headerIncludeHeaderLength, 0, nullptr);
    return status;
  }
  // The advance with TRUE releases whatever the retreat added, and the second retreat brings back
  // the old header.
  if (!wfp::write_data(nb, header, header_bytes)) {
    NdisAdvanceNetBufferDataStart(nb, header_bytes, TRUE, nullptr);
    if (headerIncludeHeaderLength != 0) NdisRetreatNetBufferDataStart(nb, headerIncludeHeaderLength, 0, nullptr);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
