// What the tests of the packet objects, the records and the per-frame processing share: Gatrel
// loaded (its allocators, Corbel's configuration, the packet filter), a host operations table over
// stand-in adapters in place of Gatrel's own, frames laid over NET_BUFFERs, and records made as the
// MAC-frame callouts make them, with host routines that log their calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects.h"
#include "km/mdl.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/adapter_host.h"
#include "netpkt/adapter_host_test_support.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"
#include "sd87/access_rule_writer.h"
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "testing/corbel/publish.h"
#include "testing/frames/frames.h"
#include "testing/sd87/net_addr.h"

namespace packet_testing {

using frames::Bytes;

// A stand-in adapter: the test's host operations count its references and read its flags.
struct FakeAdapter {
  ULONG flags = 0;  // bit 1: its frames are bare IP
  LONG references = 0;
};

constexpr ULONG kBareIp = 2;

struct SendCall {
  PVOID adapter;
  UCHAR send;
  PVOID packet;
  ULONG flags;
  PVOID related;
};

// The host routines a record called, in order ('0', '1', '2').
struct HostLog {
  std::string calls;
};

inline HostLog* log_of(PVOID host_area) {
  HostLog* log = nullptr;
  std::memcpy(&log, host_area, sizeof log);
  return log;
}

inline const NetPktNblRecordHostOps kLoggingHostOps = {
    [](NetPktNblRecord*, PVOID host_area) { log_of(host_area)->calls += '0'; },
    [](NetPktNblRecord*, PVOID host_area, ULONG_PTR, ULONG_PTR) { log_of(host_area)->calls += '1'; },
    [](PVOID host_area) { log_of(host_area)->calls += '2'; },
};

// One classified frame: its NET_BUFFERs, and the record with a packet per NET_BUFFER. The record's
// reference goes before the NET_BUFFERs do.
struct Frame {
  ndis::control::BuiltLists lists;
  HostLog log;
  NetPktNblRecord* record = nullptr;

  explicit Frame(std::vector<ndis::control::NetBufferShape> shapes)
      : lists({ndis::control::NetBufferListShape{std::move(shapes)}}) {}
  ~Frame() { release_record(); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  PNET_BUFFER_LIST list() const { return lists.first(); }
  ExternalPacket* packet(size_t index) const { return record->packets[index]; }
  size_t size() const { return static_cast<size_t>(record->packet_count); }
  void release_record() { obj_release_and_clear(reinterpret_cast<PVOID*>(&record)); }
};

struct FrameOptions {
  FakeAdapter* adapter = nullptr;
  bool host_area = true;  // the record has its host area (routine 2 then runs)
  bool ready = true;
};

// A frame whose record has a packet for every NET_BUFFER, made as the MAC-frame callouts make it.
inline std::unique_ptr<Frame> make_frame(std::vector<ndis::control::NetBufferShape> shapes,
                                         const FrameOptions& options = {}) {
  auto frame = std::make_unique<Frame>(std::move(shapes));
  EXPECT_EQ(NetPktNblRecord_Create(&frame->record), STATUS_SUCCESS);
  if (frame->record == nullptr) return frame;
  NetPktNblRecord* record = frame->record;
  record->host_ops = &kLoggingHostOps;
  record->source_adapter = options.adapter;
  record->clone = frame->list();
  HostLog* log = &frame->log;
  std::memcpy(record->host_area, &log, sizeof log);
  record->host_area_present = options.host_area ? 1 : 0;
  size_t count = 0;
  for (PNET_BUFFER nb = frame->list()->FirstNetBuffer; nb != nullptr; nb = nb->Next) ++count;
  EXPECT_EQ(NetPktNblRecord_AllocatePackets(record, count), STATUS_SUCCESS);
  size_t index = 0;
  for (PNET_BUFFER nb = frame->list()->FirstNetBuffer; nb != nullptr; nb = nb->Next, ++index) {
    EXPECT_EQ(ExternalPacketCreateFromNetBuffer(&record->packets[index], nb, options.adapter, record), STATUS_SUCCESS)
        << index;
  }
  record->ready = options.ready ? 1 : 0;
  return frame;
}

// A frame's bytes in one NET_BUFFER, split into `runs` MDLs as even as can be, behind `headers`
// bytes that the data offset skips (in an MDL of their own when `headers_apart`).
inline ndis::control::NetBufferShape laid_out(const Bytes& bytes, size_t runs, size_t headers = 0,
                                              bool headers_apart = false) {
  std::vector<ULONG> splits;
  if (headers_apart && headers != 0) splits.push_back(static_cast<ULONG>(headers));
  if (runs > 1) {
    for (ULONG split : frames::even_runs(bytes.size(), runs)) splits.push_back(static_cast<ULONG>(headers + split));
  }
  const std::string before(headers, '\xEE');
  return ndis::control::net_buffer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   before, std::move(splits));
}

// An IPv4 UDP packet with `payload` bytes, and one of IPv6.
inline Bytes ipv4_packet(size_t payload = 64) {
  frames::Ipv4 ip;
  ip.packet = packet_lists::udp_packet(packet_lists::ipv4(127, 0, 0, 1), 1000, packet_lists::ipv4(127, 0, 0, 2),
                                       2000, 0x1234)
                  .packet;
  ip.packet.payload = Bytes(payload, 0xAB);
  return ip.bytes();
}

inline Bytes ipv6_packet(size_t payload = 64) {
  frames::Ipv6 ip;
  ip.source[15] = 1;
  ip.destination[15] = 2;
  ip.payload = Bytes(payload, 0xCD);
  return ip.bytes();
}

inline const frames::Mac kPeerMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const frames::Mac kLocalMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

inline Bytes ethernet_frame(const Bytes& packet, uint16_t ether_type = frames::kEtherTypeIpv4) {
  return frames::ethernet(kPeerMac, kLocalMac, ether_type, packet);
}

// The bytes an MDL chain describes.
inline Bytes chain_bytes(PMDL mdl) {
  Bytes bytes;
  for (; mdl != nullptr; mdl = mdl->Next) {
    const auto* data = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl));
    bytes.insert(bytes.end(), data, data + mdl->ByteCount);
  }
  return bytes;
}

// The packet's payload, read through Gatrel's table.
inline Bytes payload_of(ExternalPacket* packet) {
  Bytes bytes(gExternalPacketOps.GetPayloadSize(packet));
  EXPECT_EQ(gExternalPacketOps.CopyPayload(packet, 0, bytes.size(), bytes.data()), STATUS_SUCCESS);
  return bytes;
}

// Replaces the whole payload (a synthetic header's 14 bytes included) with a copy of `length`
// bytes in one writable block of the packet's own (made writable, resized, written), which marks
// the packet modified.
inline NTSTATUS set_payload_bytes(ExternalPacket* packet, const UCHAR* bytes, ULONG length) {
  if (packet == nullptr || packet->payload.initialized == 0 || bytes == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const ExternalPacketOps& ops = gExternalPacketOps;
  const ULONG64 size = ops.GetPayloadSize(packet);
  // One writable block with room for the growth, so nothing below can fail for want of memory.
  NTSTATUS status = ops.MakeWritable(packet, 0, size, 0, 0, length > size ? length - size : 0);
  if (NT_SUCCESS(status)) status = ops.SetPayloadSize(packet, length);
  for (ULONG64 offset = 0; NT_SUCCESS(status) && offset < length;) {
    PUCHAR data = nullptr;
    ULONG64 run = 0;
    status = ops.GetPayloadBlock(packet, kPacketBlockWrite, offset, &data, &run);
    if (!NT_SUCCESS(status)) break;
    if (run > length - offset) run = length - offset;
    std::memcpy(data, bytes + offset, run);
    offset += run;
  }
  return status;
}

// Gatrel loaded, the test's host operations in place of Gatrel's while the test runs.
class PipelineTest : public gatrel_testing::GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    gatrel_host_ops_ = gExternalAdaptOps;
    gExternalAdaptOps = kFakeHostOps;
    current_ = this;
  }

  void TearDown() override {
    if (current_ == this) {
      gExternalAdaptOps = gatrel_host_ops_;
      current_ = nullptr;
    }
    GatrelTest::TearDown();
  }

  // Publishes a configuration whose one access rule, of the level every IP packet reaches
  // ("NDIS_Sys"), allows or denies every packet either way (any access rule sends every TCP and UDP
  // packet to filtering); without `allow`, one with no rule.
  void publish_access_rule(std::optional<bool> allow) {
    sd87::writer::ContainerBuilder container;
    if (allow.has_value()) {
      sd87::writer::AccessRuleRecord rule;
      rule.service(u"NDIS_Sys")
          .directions({0, 1, 2, 3})
          .local(sd87_testing::ConditionBuilder::any())
          .remote(sd87_testing::ConditionBuilder::any())
          .action(*allow ? 1 : 2);
      container.add(rule);
    }
    const std::string name = "{00000000-0000-0000-0000-0000000002" + std::to_string(10 + generation_++) + "}";
    ASSERT_EQ(corbel_testing::publish_configuration(name, container.build()), STATUS_SUCCESS);
  }

  // What host operation 5 was asked, and what it answers.
  std::vector<SendCall> sends;
  NTSTATUS send_status = STATUS_SUCCESS;

 private:
  static inline PipelineTest* current_ = nullptr;

  static const ExternalAdaptOpsTable kFakeHostOps;

  ExternalAdaptOpsTable gatrel_host_ops_ = {};
  int generation_ = 0;
};

// The processing context of one classify, as the MAC-frame callouts hold one around their
// records: it takes the configuration active when it begins.
struct Classify {
  NetPktProcessingContext context;
  Classify() { NetPktProcessingContext_Init(&context, 0); }
  ~Classify() { NetPktProcessingContext_Cleanup(&context); }
  Classify(const Classify&) = delete;
  Classify& operator=(const Classify&) = delete;
};

inline const ExternalAdaptOpsTable PipelineTest::kFakeHostOps = [] {
  ExternalAdaptOpsTable ops = netpkt_testing::fake_adapter_ops<FakeAdapter>();
  ops.ExternalAdaptSendPacketEx = [](PVOID adapter, UCHAR send, PVOID packet, ULONG flags, PVOID related) {
    current_->sends.push_back({adapter, send, packet, flags, related});
    return current_->send_status;
  };
  return ops;
}();

}  // namespace packet_testing
