// What the tests of the transforms on the pipeline's road share: both sides of an association pair
// live in one Corbel, this host's outbound association (its address to the peer's) and the peer's
// inbound one (the same SPI and keys, the sides swapped), each with a cookie of its own; a frame
// goes through preparation, the transform step and the verdict as the per-frame processing runs
// them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "corbel/options.h"
#include "netpkt/filter/filter_test_support.h"
#include "netpkt/filtering.h"
#include "testing/associations/associations.h"

namespace packet_filter_testing {

using association_records::TransformSettings;

inline constexpr uint32_t kPairSpi = 0x0BADF00D;
inline constexpr uint64_t kSenderCookie = 0x101;
inline constexpr uint64_t kReceiverCookie = 0x202;
inline constexpr size_t kMac = 14;

inline const TransformSettings kSigned = association_testing::signing(3, 2);

inline Bytes payload_of(ExternalPacket* packet) {
  Bytes bytes(ExternalPacketGetPayloadSize(packet));
  EXPECT_EQ(ExternalPacketCopyPayload(packet, 0, bytes.size(), bytes.data()), STATUS_SUCCESS);
  return bytes;
}

inline uint32_t be32_at(const Bytes& bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// What the per-frame processing made of a packet.
struct Processed {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG stop_code = kFilterStopNone;
  UCHAR modified = 0;  // the transform step's answer
  Bytes bytes;
};

class PacketTransformTest : public PacketFilterTest {
 protected:
  void TearDown() override {
    GetFastOptionsTablePtr()->NoSAPacketIds = saved_no_packet_ids_;
    PacketFilterTest::TearDown();
  }

 public:
  // A record of the test's TCP pair seen from `local`'s side (`local_port` its port).
  static association_records::RecordBuilder record(const TransformSettings& settings, UCHAR direction, uint64_t cookie,
                                                   bool from_sender, uint32_t flags = kSaFlagExactLocalAddress,
                                                   uint8_t protocol = kIpProtocolTcp) {
    association_records::RecordBuilder builder;
    const bool ports = protocol == kIpProtocolTcp || protocol == 17;
    const NetAddr sender = ipv4_address(kLocalIp, protocol, ports ? kLocalPort : 0);
    const NetAddr receiver = ipv4_address(kRemoteIp, protocol, ports ? kRemotePort : 0);
    builder.flags(flags)
        .direction(direction)
        .cookie(cookie)
        .spi(kPairSpi)
        .protection_mode(kSaProtectOutbound | kSaProtectInbound)
        .transforms(settings)
        .local(from_sender ? sender : receiver)
        .remote(from_sender ? receiver : sender)
        .pipeline_keys(0, association_testing::first_key())
        .pipeline_keys(1, association_testing::second_key());
    return builder;
  }
  static void add(const association_records::RecordBuilder& builder) {
    const association_records::Bytes bytes = builder.build();
    ASSERT_EQ(Config_Association_Add(association_records::as_record(bytes)), STATUS_SUCCESS);
  }
  // The sender's outbound association and the receiver's inbound one.
  static void add_pair(const TransformSettings& sender, const TransformSettings& receiver,
                       uint32_t sender_flags = kSaFlagExactLocalAddress, uint8_t protocol = kIpProtocolTcp) {
    add(record(sender, 0, kSenderCookie, true, sender_flags, protocol));
    add(record(receiver, 1, kReceiverCookie, false, kSaFlagExactLocalAddress, protocol));
  }

 protected:

  // The association with that direction and cookie, referenced for the test's scope.
  struct Held {
    SecurityAssociation* record = nullptr;
    ~Held() {
      if (record != nullptr) obj_release(record);
    }
  };
  static void hold(UCHAR direction, uint64_t cookie, Held* held) {
    ASSERT_EQ(Config_Association_LookupByCookie(direction, cookie, &held->record), STATUS_SUCCESS);
    ASSERT_NE(held->record, nullptr);
  }

  // The frame through preparation, the transform step and the verdict, as the per-frame processing
  // runs them; the packet's bytes afterwards.
  Processed process(const Bytes& frame, bool inbound) {
    auto test_packet = packet(frame, inbound);
    test_packet->mark_for_filtering();
    Processed processed;
    FilteringContext* filtering = nullptr;
    processed.status = FilterPrepare(test_packet->get(), inbound ? 0 : 1, &context(), &filtering, &processed.stop_code);
    if (NT_SUCCESS(processed.status) && processed.stop_code == kFilterStopNone) {
      processed.status = ProcessPacketTransformStep(filtering, &processed.modified);
      const NTSTATUS verdict = FilterFinalize(filtering);
      if (NT_SUCCESS(processed.status)) processed.status = verdict;
    }
    FilteringContext_Release(filtering);
    processed.bytes = payload_of(test_packet->get());
    return processed;
  }

  // The sender's TCP segment with `payload` bytes.
  static Bytes segment(size_t payload = 40) { return tcp_frame(false, kAck, payload); }

  // The segment as the sender's pipeline sends it.
  Bytes sent(const Bytes& frame = segment()) {
    const Processed processed = process(frame, false);
    EXPECT_EQ(processed.status, STATUS_SUCCESS);
    return processed.bytes;
  }

  size_t audited(std::string_view reason) { return audit_lines_with({"NDIS_Auth", reason}).size(); }

  UCHAR saved_no_packet_ids_ = GetFastOptionsTablePtr()->NoSAPacketIds;
};

}  // namespace packet_filter_testing
