// What the connection-tracking tests share (tracking's own and the filter's stage tests): the
// packet filter's fixture on a kernel whose tick is 11 ms, "dbg2" lines kept, TCP segments with
// sequence and acknowledgement numbers, the tracking policy published as the policy service
// publishes it, and one packet tracked at a time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "corbel/local_addresses.h"
#include "corbel/net_addr.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/filter_test_support.h"
#include "records/local_addresses.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"

namespace conn_track_testing {

using frames::Bytes;
using packet_filter_testing::ethernet;
using packet_filter_testing::Ipv4Fields;
using packet_filter_testing::kLocalIp;
using packet_filter_testing::kLocalPort;
using packet_filter_testing::kRemoteIp;
using packet_filter_testing::kRemotePort;
using packet_filter_testing::put32;

// Tracking flags of the current server policy: on (with TCP state tracking), strict, address list.
constexpr uint8_t kTrackOn = 1;
constexpr uint8_t kTrackStrict = 2;
constexpr uint8_t kTrackList = 4;

constexpr ULONG kTestTimeIncrement = 110000;  // 11 ms

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

// One endpoint of the remote side.
struct Peer {
  uint32_t address = kRemoteIp;
  uint16_t port = kRemotePort;
};

// A TCP segment between the local address's port 50000 and the peer, with its numbers and
// `payload` bytes of data.
inline Bytes segment_frame(bool inbound, uint8_t flags, uint32_t sequence, uint32_t acknowledgement,
                           size_t payload = 0, Peer peer = {}) {
  Ipv4Fields fields;
  fields.source = inbound ? peer.address : kLocalIp;
  fields.destination = inbound ? kLocalIp : peer.address;
  fields.transport = inbound ? packet_filter_testing::tcp(peer.port, kLocalPort, flags, sequence, payload)
                             : packet_filter_testing::tcp(kLocalPort, peer.port, flags, sequence, payload);
  put32(fields.transport, 8, acknowledgement);
  return ethernet(packet_filter_testing::ipv4(fields), frames::kEtherTypeIpv4, inbound);
}

inline Bytes udp_frame(bool inbound, Peer peer = {}) {
  Ipv4Fields fields;
  fields.protocol = 17;
  fields.source = inbound ? peer.address : kLocalIp;
  fields.destination = inbound ? kLocalIp : peer.address;
  fields.transport = inbound ? packet_filter_testing::udp(peer.port, kLocalPort)
                             : packet_filter_testing::udp(kLocalPort, peer.port);
  return ethernet(packet_filter_testing::ipv4(fields), frames::kEtherTypeIpv4, inbound);
}

// A condition that matches exactly one IPv4 address, any port and protocol.
inline NetAddrCondition host_condition(uint32_t address) {
  NetAddrCondition condition = {};
  condition.kind = NET_ADDR_MASKED;
  condition.family = kNetAddrFamilyIPv4;
  std::memcpy(condition.address, &address, sizeof address);
  std::memset(condition.mask, 0xFF, 4);
  return condition;
}

// What ConnTrackMgr_ProcessPacket answered for one packet; the record's state read before its
// reference went.
struct Tracked {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  UCHAR invalid = 0;
  UCHAR is_new = 0;
  ULONG direction = 0;
  bool recorded = false;
  ULONG state = 0;
  ULONG flags = 0;
  LONG64 last_seen[2] = {};
  ConnTrackKey key = {};
};

class ConnTrackTest : public packet_filter_testing::PacketFilterTest {
 protected:
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config = PacketFilterTest::kernel_config();
    config.time_increment = kTestTimeIncrement;
    return config;
  }

  void SetUp() override {
    PacketFilterTest::SetUp();
    // The driver's threads run already and read the mask: it changes atomically.
    saved_mask_ = std::atomic_ref<ULONG>(gLogMask).fetch_or(LOG_LEVEL_DBG2, std::memory_order_relaxed);
  }
  void TearDown() override {
    std::atomic_ref<ULONG>(gLogMask).store(saved_mask_, std::memory_order_relaxed);
    PacketFilterTest::TearDown();
  }

  // Publishes a current server policy with these tracking settings.
  void track(uint8_t flags, uint32_t window = 0, const std::vector<NetAddrCondition>& listed = {},
             uint8_t policy_flags = 0) {
    Bytes conditions;
    for (const NetAddrCondition& condition : listed) {
      const Bytes stored = sd87::writer::stored_bytes(condition);
      conditions.insert(conditions.end(), stored.begin(), stored.end());
    }
    sd87::writer::CurrentServerPolicyRecord policy;
    policy.flags(policy_flags).connection_tracking_flags(flags).connection_tracking_window(window);
    if (!conditions.empty()) policy.connection_tracking_addresses(conditions);
    publish(sd87::writer::ContainerBuilder(), policy);
  }

  // Tracks one frame as the filter's stage would.
  Tracked process(const Bytes& frame, bool inbound) { return process(packet(frame, inbound)->get(), frame, inbound); }

  // Tracks the packet of the frame.
  static Tracked process(PVOID packet, const Bytes& frame, bool inbound) {
    ConnTrackTransportInfo transport = {};
    transport.incoming = inbound ? 1 : 0;
    transport.protocol = frame[14 + 9];
    transport.transport_offset = 14 + 20;
    Tracked result;
    ConnTrackInfo* record = nullptr;
    result.status =
        ConnTrackMgr_ProcessPacket(packet, &transport, &result.invalid, &record, &result.is_new, &result.direction);
    if (record != nullptr) {
      result.recorded = true;
      result.state = record->tcp.state;
      result.flags = record->flags;
      result.last_seen[0] = record->last_seen[0];
      result.last_seen[1] = record->last_seen[1];
      result.key = record->key;
      obj_release(record);
    }
    return result;
  }

  static ULONG64 record_count() { return static_cast<ULONG64>(ConnTrack_RecordCount()); }

  static LONG64 ticks_now() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return ticks.QuadPart;
  }
  // Lets virtual time run to the start of tick `tick`.
  static void advance_to_tick(LONG64 tick) {
    const LONG64 target = tick * kTestTimeIncrement;
    const LONG64 now = static_cast<LONG64>(KeQueryInterruptTime());
    if (target > now) advance(target - now);
  }

 private:
  ULONG saved_mask_ = 0;
};

// The packet filter's fixture for the stages that read the tracking record: the local address is
// this host's own.
class ConnTrackStageTest : public ConnTrackTest {
 protected:
  void SetUp() override {
    ConnTrackTest::SetUp();
    const frames::Bytes addresses = association_records::LocalAddressesBuilder().ipv4(kLocalIp).build();
    ASSERT_EQ(AddrInfo_SetLocalAddresses(association_records::as_local_addresses(addresses)), STATUS_SUCCESS);
  }

  void TearDown() override {
    packets_.clear();
    ConnTrackTest::TearDown();
  }

  // Prepares the frame with the filter (FastMatch's answer given); the context is the caller's,
  // its packet the test's.
  FilteringContext* prepared(const frames::Bytes& frame, bool inbound) {
    packets_.push_back(packet(frame, inbound));
    packets_.back()->mark_for_filtering();
    const packet_filter_testing::Prepared result = prepare(*packets_.back());
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    return result.filtering;
  }

  // Publishes tracking with a server authentication policy for the remote address.
  void track_with_server_policy(uint64_t value) {
    sd87::writer::CurrentServerPolicyRecord policy;
    policy.connection_tracking_flags(kTrackOn);
    publish(sd87::writer::ContainerBuilder().add(
                sd87::writer::ServerAuthPolicyRecord().server(host_condition(kRemoteIp)).packet_value(value)),
            policy);
  }

 private:
  std::vector<std::unique_ptr<packet_filter_testing::TestPacket>> packets_;
};

}  // namespace conn_track_testing
