// What the packet filter's tests share: Gatrel loaded with the audit file at C:\audit.log, a host
// operations table over a stand-in adapter, frames built byte by byte and laid over NET_BUFFERs as
// Gatrel's packets, a processing context per test, and the policy published as the policy service
// publishes it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry.h"
#include "common/objects.h"
#include "corbel/adapter_connections.h"
#include "corbel/associations.h"
#include "corbel/config.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/adapter_host.h"
#include "netpkt/adapter_host_test_support.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"
#include "records/associations.h"
#include "sd87/access_rule_writer.h"
#include "sd87/translation_rule_writer.h"
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "testing/corbel/audit_file.h"
#include "testing/corbel/publish.h"
#include "testing/frames/frames.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {

using frames::Bytes;

inline constexpr uint32_t kLocalIp = 0xC000020A;   // 192.0.2.10
inline constexpr uint32_t kRemoteIp = 0xC6336407;  // 198.51.100.7
inline constexpr uint16_t kLocalPort = 50000;
inline constexpr uint16_t kRemotePort = 443;
inline const frames::Mac kLocalMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const frames::Mac kRemoteMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

inline void put16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}
inline void put32(Bytes& bytes, size_t at, uint32_t value) {
  put16(bytes, at, static_cast<uint16_t>(value >> 16));
  put16(bytes, at + 2, static_cast<uint16_t>(value));
}

// Big-endian fields of a frame.
inline uint16_t field16(const Bytes& bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
inline uint32_t field32(const Bytes& bytes, size_t at) {
  return (uint32_t{field16(bytes, at)} << 16) | field16(bytes, at + 2);
}

// The RFC 1071 checksum of the bytes, in network order.
inline uint16_t internet_checksum(const uint8_t* data, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if ((length & 1) != 0) sum += uint32_t{data[length - 1]} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 datagram; the header checksum is filled unless `checksum` is given.
struct Ipv4Fields {
  uint32_t source = kRemoteIp;
  uint32_t destination = kLocalIp;
  uint8_t protocol = 6;
  uint16_t identification = 0x1234;
  uint16_t flags_and_offset = 0;
  uint8_t version_ihl = 0x45;
  int total_length = -1;  // -1: the real length
  int checksum = -1;      // -1: computed
  Bytes options;          // after the 20 fixed bytes, within the header length
  Bytes transport;
};

inline Bytes ipv4(const Ipv4Fields& fields) {
  const size_t header = std::max<size_t>(20, (fields.version_ihl & 0x0F) * 4u);
  Bytes bytes(header + fields.transport.size(), 0);
  bytes[0] = fields.version_ihl;
  put16(bytes, 2, static_cast<uint16_t>(fields.total_length >= 0 ? fields.total_length : bytes.size()));
  put16(bytes, 4, fields.identification);
  put16(bytes, 6, fields.flags_and_offset);
  bytes[8] = 64;
  bytes[9] = fields.protocol;
  put32(bytes, 12, fields.source);
  put32(bytes, 16, fields.destination);
  std::copy(fields.options.begin(), fields.options.end(), bytes.begin() + 20);
  put16(bytes, 10, fields.checksum >= 0 ? static_cast<uint16_t>(fields.checksum) : internet_checksum(bytes.data(), header));
  std::copy(fields.transport.begin(), fields.transport.end(), bytes.begin() + header);
  return bytes;
}

// RuleActions flags: report the decision; answer a denied packet with a reject.
constexpr uint8_t kReport = 0x01;
constexpr uint8_t kReject = 0x04;

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

// A TCP segment (no checksum: the filter does not check it).
inline Bytes tcp(uint16_t source_port, uint16_t destination_port, uint8_t flags, uint32_t sequence = 1000,
                 size_t payload = 0) {
  Bytes bytes(20 + payload, 0xAB);
  std::fill(bytes.begin(), bytes.begin() + 20, 0);
  put16(bytes, 0, source_port);
  put16(bytes, 2, destination_port);
  put32(bytes, 4, sequence);
  bytes[12] = 5 << 4;
  bytes[13] = flags;
  put16(bytes, 14, 8192);
  return bytes;
}

inline Bytes udp(uint16_t source_port, uint16_t destination_port, size_t payload = 8) {
  Bytes bytes(8 + payload, 0xCD);
  put16(bytes, 0, source_port);
  put16(bytes, 2, destination_port);
  put16(bytes, 4, static_cast<uint16_t>(bytes.size()));
  put16(bytes, 6, 0);
  return bytes;
}

inline Bytes ethernet(const Bytes& packet, uint16_t ether_type = frames::kEtherTypeIpv4, bool inbound = true) {
  return inbound ? frames::ethernet(kLocalMac, kRemoteMac, ether_type, packet)
                 : frames::ethernet(kRemoteMac, kLocalMac, ether_type, packet);
}

// An inbound TCP frame from the remote address's port 443 to the local one's 50000 (outbound: the
// other way round).
inline Bytes tcp_frame(bool inbound, uint8_t flags, size_t payload = 0) {
  Ipv4Fields fields;
  if (!inbound) std::swap(fields.source, fields.destination);
  fields.transport = inbound ? tcp(kRemotePort, kLocalPort, flags, 1000, payload)
                           : tcp(kLocalPort, kRemotePort, flags, 1000, payload);
  return ethernet(ipv4(fields), frames::kEtherTypeIpv4, inbound);
}

inline Bytes udp_frame(bool inbound, size_t payload = 8) {
  Ipv4Fields fields;
  fields.protocol = 17;
  if (!inbound) std::swap(fields.source, fields.destination);
  fields.transport = inbound ? udp(kRemotePort, kLocalPort, payload) : udp(kLocalPort, kRemotePort, payload);
  return ethernet(ipv4(fields), frames::kEtherTypeIpv4, inbound);
}

inline NetAddr ipv4_address(uint32_t address, uint8_t protocol, uint16_t port) {
  NetAddr result = {};
  std::memcpy(result.address, &address, sizeof address);
  result.protocol = protocol;
  result.port = port;
  result.family = kNetAddrFamilyIPv4;
  return result;
}

// The rule that translates the local address (any TCP port) to 203.0.113.5 on the way out, and back
// on the way in (`inbound`), with a RuleActions block of `actions` flags (0: none).
inline sd87::writer::TranslationRuleRecord translation_rule(bool inbound, uint8_t actions = 0) {
  TranslationEndpoint a = {};
  a.address = ipv4_address(0xCB007105, 6, 0);
  a.hardware_address[5] = 9;
  TranslationEndpoint b = {};
  b.address = ipv4_address(kLocalIp, 6, 0);
  sd87::writer::TranslationRuleRecord rule;
  rule.condition(sd87_testing::ConditionBuilder::any()).endpoint_a(a).endpoint_b(b).enabled(0, true).enabled(1, inbound);
  if (actions != 0) rule.actions(sd87::writer::RuleActionsRecord().flags(actions));
  return rule;
}

// A stand-in adapter.
struct FakeAdapter {
  LONG references = 0;
  AdapterConnInfo* connection = nullptr;  // registered by give_adapter_a_connection
  ULONG flags = 0;                        // ExternalAdaptGetFlags
  frames::Mac mac{};                      // found by ExternalAdaptFindByMacAddress when listed in mac_adapters
};

inline const GUID kConnectionGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

struct SendCall {
  PVOID adapter;
  UCHAR send;
  Bytes bytes;
  PVOID related;
  ULONG flags;
};

// One frame as a packet of Gatrel's over one NET_BUFFER, its private byte telling its direction.
class TestPacket {
 public:
  TestPacket(const Bytes& bytes, bool inbound, std::vector<ULONG> splits, FakeAdapter* adapter)
      : lists_({ndis::control::NetBufferListShape{{ndis::control::net_buffer(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), {}, std::move(splits))}}}) {
    EXPECT_EQ(ExternalPacketCreateFromNetBuffer(&packet_, lists_.first()->FirstNetBuffer, adapter, nullptr),
              STATUS_SUCCESS);
    if (packet_ == nullptr) return;
    if (packet_->ops == nullptr) packet_->ops = &gExternalPacketOps;
    packet_->private_area[0] = inbound ? kPacketTagIncoming : 0;
  }
  ~TestPacket() {
    if (packet_ != nullptr) obj_release(packet_);
  }
  TestPacket(const TestPacket&) = delete;
  TestPacket& operator=(const TestPacket&) = delete;

  ExternalPacket* get() const { return packet_; }
  // FastMatch's answer marked as known: filter it.
  void mark_for_filtering() { packet_->private_area[0] |= kPacketTagFastMatchKnown | kPacketTagFastMatchFilter; }

 private:
  ndis::control::BuiltLists lists_;
  ExternalPacket* packet_ = nullptr;
};

// What FilterPrepare gave.
struct Prepared {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG stop_code = 0;
  FilteringContext* filtering = nullptr;
};

class PacketFilterTest : public gatrel_testing::GatrelTest {
 protected:
  void prepare_gatrel_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  }

  void SetUp() override {
    GatrelTest::SetUp();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    saved_ops_ = gExternalAdaptOps;
    gExternalAdaptOps = fake_ops();
    current_ = this;
    saved_seams_ = gPacketFilterSeams;
    begin_classify();
  }

  void TearDown() override {
    end_classify();
    if (adapter_.connection != nullptr) {
      AdapterConnInfo_UnregisterNormalConnection(adapter_.connection);
      obj_release(adapter_.connection);
      adapter_.connection = nullptr;
    }
    gPacketFilterSeams = saved_seams_;
    if (current_ == this) {
      gExternalAdaptOps = saved_ops_;
      current_ = nullptr;
    }
    Config_Association_Clear();
    GatrelTest::TearDown();
  }

  // A processing context for the packets from now on (the one before ends).
  void begin_classify() {
    end_classify();
    NetPktProcessingContext_Init(&context_, 0);
    classifying_ = true;
  }
  void end_classify() {
    if (classifying_) NetPktProcessingContext_Cleanup(&context_);
    classifying_ = false;
  }

  std::unique_ptr<TestPacket> packet(const Bytes& bytes, bool inbound, std::vector<ULONG> splits = {}) {
    return std::make_unique<TestPacket>(bytes, inbound, std::move(splits), &adapter_);
  }

  // FilterPrepare of the packet (outgoing from its direction); the context is the test's to release.
  Prepared prepare(TestPacket& test_packet) {
    Prepared prepared;
    const bool inbound = (test_packet.get()->private_area[0] & kPacketTagIncoming) != 0;
    prepared.status =
        FilterPrepare(test_packet.get(), inbound ? 0 : 1, &context_, &prepared.filtering, &prepared.stop_code);
    return prepared;
  }

  // Prepares and finalizes the packet as the per-frame processing does; the verdict's status.
  NTSTATUS filter(TestPacket& test_packet) {
    Prepared prepared = prepare(test_packet);
    NTSTATUS status = prepared.status;
    if (NT_SUCCESS(status) && prepared.stop_code == kFilterStopNone) status = FilterFinalize(prepared.filtering);
    FilteringContext_Release(prepared.filtering);
    return status;
  }

  // Public for the arrangements of the tests' tables.
 public:
  // Publishes the records with a server policy whose audit writes every event.
  void publish(sd87::writer::ContainerBuilder container,
               sd87::writer::CurrentServerPolicyRecord policy = sd87::writer::CurrentServerPolicyRecord()) {
    end_classify();
    container.add(policy.audit_repeat_window(0));
    const std::string name = "{00000000-0000-0000-0000-0000000001" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(corbel_testing::publish_configuration(name, container.build()), STATUS_SUCCESS);
    run_until_idle();
    begin_classify();
  }

  // The association of the test's TCP pair for packets of `direction` (1 inbound), with its
  // protection mode and access token.
  static void add_association(UCHAR direction, ULONG protection_mode = 0, ULONG64 token_id = 0) {
    association_records::RecordBuilder builder;
    builder.direction(direction)
        .protection_mode(protection_mode)
        .access_token_id(token_id)
        .local(ipv4_address(kLocalIp, 6, kLocalPort))
        .remote(ipv4_address(kRemoteIp, 6, kRemotePort));
    const association_records::Bytes record = builder.build();
    ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
  }

 protected:
  std::vector<std::string> audit_lines_with(std::initializer_list<std::string_view> parts) {
    run_until_idle();
    return corbel_testing::audit_file_lines_with(sandbox_root() / "c" / "audit.log", parts);
  }

  // The debug lines holding `part`.
  size_t lines_with(std::string_view part) const {
    const std::vector<std::string> lines = debug_lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

  // The stand-in adapter's connection record, registered as a LAN connection.
  void give_adapter_a_connection() {
    const MediumMarker key = {};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Local Area Connection");
    ASSERT_EQ(AdapterConnInfo_RegisterNormalConnection(&kConnectionGuid, &key, &name, kLocalMac.data(), 6,
                                                       &adapter_.connection),
              STATUS_SUCCESS);
  }

  NetPktProcessingContext& context() { return context_; }
  FakeAdapter& adapter() { return adapter_; }

  std::vector<SendCall> sends;
  NTSTATUS send_status = STATUS_SUCCESS;
  // The adapters ExternalAdaptFindByMacAddress looks through, in order; it answers STATUS_NOT_FOUND
  // once it has found `mac_lookups_left` of them (-1: no limit).
  std::vector<FakeAdapter*> mac_adapters;
  int mac_lookups_left = -1;

 private:
  static FakeAdapter* fake(PVOID adapter) { return static_cast<FakeAdapter*>(adapter); }

  static ExternalAdaptOpsTable fake_ops() {
    ExternalAdaptOpsTable ops = netpkt_testing::fake_adapter_ops<FakeAdapter>();
    ops.ExternalAdaptSendPacketEx = [](PVOID adapter, UCHAR send, PVOID sent, ULONG flags, PVOID related) {
      Bytes bytes(ExternalPacketGetPayloadSize(sent));
      EXPECT_EQ(ExternalPacketCopyPayload(sent, 0, bytes.size(), bytes.data()), STATUS_SUCCESS);
      current_->sends.push_back({adapter, send, std::move(bytes), related, flags});
      return current_->send_status;
    };
    ops.ExternalAdaptFindByMacAddress = [](const UCHAR* address, ULONG length, PVOID* out, PVOID) {
      if (out == nullptr) return STATUS_INVALID_PARAMETER;
      *out = nullptr;
      if (address == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
      if (current_->mac_lookups_left == 0) return STATUS_NOT_FOUND;
      if (current_->mac_lookups_left > 0) --current_->mac_lookups_left;
      for (FakeAdapter* adapter : current_->mac_adapters) {
        if (length == adapter->mac.size() && std::memcmp(address, adapter->mac.data(), length) == 0) {
          ++adapter->references;
          *out = adapter;
          return STATUS_SUCCESS;
        }
      }
      return STATUS_NOT_FOUND;
    };
    ops.ExternalAdaptGetConnInfo = [](PVOID adapter) { return fake(adapter)->connection; };
    return ops;
  }

  static inline PacketFilterTest* current_ = nullptr;
  ExternalAdaptOpsTable saved_ops_ = {};
  PacketFilterSeams saved_seams_ = {};
  NetPktProcessingContext context_ = {};
  bool classifying_ = false;
  FakeAdapter adapter_;
  int generation_ = 0;
};

}  // namespace packet_filter_testing
