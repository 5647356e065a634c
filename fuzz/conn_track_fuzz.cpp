// libFuzzer target of connection tracking: the settings a current server policy gives (tracking
// flags, SEQ/ACK window, address list) and then frames, each through ConnTrackMgr_ProcessPacket as
// the filter's stage calls it, with the expiry and the snapshot between them.
//
// Input: byte 0 the policy's first byte (bit 1 gateway mode), byte 1 its tracking flags, bytes 2
// to 5 the window (little-endian), byte 6 a count of 45-byte address conditions (at most 4) that
// follow; then frames, each {u8 operation (bit 0 incoming, bit 1 expire after it, bit 2 take a
// snapshot after it), u8 length, that many bytes of an Ethernet frame}.
//
// A read past a frame or a record stops under AddressSanitizer; the answers are held to what they
// are: a success or STATUS_NOT_SUPPORTED (not IPv4) or STATUS_INVALID_PARAMETER (the transport
// header cut off); a packet found invalid hands out no new record; a snapshot writes at most its
// capacity and counts every record. After each input tracking is switched off and the expiry must
// leave no record behind.
//
// The seeds in fuzz/corpus/conn_track/ are the flows of examples/captures/tracking.pcap under each
// setting.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "corbel/config.h"
#include "fuzz_allocators.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "netpkt/filter/conn_track.h"
#include "netpkt/payload.h"

namespace {

constexpr size_t kHeader = 7;
constexpr size_t kMaxConditions = 4;
constexpr ULONG kVariablePart = kServerPolicyVarLengthOffset + 4;

const char* const kModules[] = {"gvHashLists", "hlVConnByAddrPair", "Initialize_ConnTrack"};

// A snapshot whose current server policy is these bytes.
struct PolicySnapshot {
  std::vector<UCHAR> policy;
  AuthModCfg cfg = {};

  PolicySnapshot(UCHAR first, UCHAR tracking, const UCHAR* window, const UCHAR* conditions, size_t count)
      : policy(kVariablePart + count * sizeof(NetAddrCondition), 0) {
    policy[0] = first;
    policy[kServerPolicyTrackingOffset] = tracking;
    std::memcpy(policy.data() + kServerPolicyTrackingWindowOffset, window, 4);
    write_le32(policy.data() + kServerPolicyTrackingAddressesRef, static_cast<ULONG>(count * sizeof(NetAddrCondition)));
    if (count != 0) std::memcpy(policy.data() + kVariablePart, conditions, count * sizeof(NetAddrCondition));
    cfg.server_policy = policy.data();
    cfg.server_policy_size = policy.size();
  }
};

void check_snapshot() {
  ConnTrackSnapshotRecord records[4];
  ConnTrackSnapshotRecord* out = nullptr;
  ULONG64 count = 0;
  ULONG64 total = 0;
  fuzz_kernel::require(ConnTrack_Snapshot(0, records, 4, &out, &count, &total) == STATUS_SUCCESS,
                       "a snapshot failed");
  fuzz_kernel::require(out == records && count <= 4 && count <= total, "a snapshot wrote more than it may");
  fuzz_kernel::require(total == static_cast<ULONG64>(ConnTrack_RecordCount()), "a snapshot missed records");
  fuzz_kernel::require(ConnTrack_Snapshot(1, nullptr, 0, &out, &count, &total) == STATUS_SUCCESS,
                       "an allocated snapshot failed");
  fuzz_kernel::require(count == total && (total == 0) == (out == nullptr), "an allocated snapshot is not whole");
  ConnTrack_SnapshotFree(out);
}

void track(const uint8_t* frame, size_t length, bool incoming) {
  LinearDataBufferPacket* packet = nullptr;
  if (!NT_SUCCESS(LinearDataBufferPacketWrapper_Create(8, length, length == 0 ? 1 : length, nullptr, nullptr,
                                                       &packet))) {
    return;
  }
  if (length != 0) std::memcpy(packet->data, frame, length);
  ConnTrackTransportInfo transport = {};
  transport.incoming = incoming ? 1 : 0;
  transport.protocol = length > 23 ? frame[23] : 0;
  transport.transport_offset = 14 + (length > 14 ? 4u * (frame[14] & 0x0F) : 20u);
  UCHAR invalid = 0;
  UCHAR is_new = 0;
  ULONG direction = 0;
  ConnTrackInfo* record = nullptr;
  const NTSTATUS status = ConnTrackMgr_ProcessPacket(packet, &transport, &invalid, &record, &is_new, &direction);
  fuzz_kernel::require(status == STATUS_SUCCESS || status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_PARAMETER,
                       "an unexpected status");
  fuzz_kernel::require(NT_SUCCESS(status) || (record == nullptr && invalid == 0), "a failure handed something out");
  fuzz_kernel::require(!(invalid != 0 && is_new != 0), "an invalid packet made a record");
  fuzz_kernel::require(direction <= 1, "a direction other than 0 and 1");
  if (record != nullptr) {
    fuzz_kernel::require(record->tcp.state < kConnTrackTcpStateCount, "a TCP state outside the table");
    obj_release(record);
  }
  ExternalPacketRelease(packet, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_allocators::start_once(kModules);
  if (size < kHeader) return 0;
  const size_t count = data[6] % (kMaxConditions + 1);
  size_t at = kHeader + count * sizeof(NetAddrCondition);
  if (at > size) return 0;
  PolicySnapshot policy(data[0], data[1], data + 2, data + kHeader, count);
  ConnTrackMgr_OnCfgUpdated(&policy.cfg);
  while (at + 2 <= size) {
    const uint8_t operation = data[at];
    const size_t length = data[at + 1];
    at += 2;
    if (length > size - at) break;
    track(data + at, length, (operation & 1) != 0);
    at += length;
    if ((operation & 2) != 0) ConnTrack_ExpireConnections(nullptr);
    if ((operation & 4) != 0) check_snapshot();
  }
  check_snapshot();
  // Off, with the default window back: the next input starts where this one did.
  UCHAR default_window[4];
  write_le32(default_window, kConnTrackDefaultWindow);
  PolicySnapshot off(0, 0, default_window, nullptr, 0);
  ConnTrackMgr_OnCfgUpdated(&off.cfg);
  ConnTrack_ExpireConnections(nullptr);
  fuzz_kernel::require(ConnTrack_RecordCount() == 0, "records outlived tracking");
  return 0;
}
