// Frames for the packet transforms' tests: IPv4 datagrams (options and all) in Ethernet frames, laid
// over a NET_BUFFER split into MDLs where the test says, as Gatrel's packets; and the
// FilteringContext a transform operation gets, as preparation leaves it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/objects.h"
#include "km/status.h"
#include "ndis/control/shapes.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/frame_processing.h"
#include "netpkt/payload.h"
#include "testing/associations/associations.h"

namespace association_testing {

inline constexpr size_t kMac = 14;

inline void put16(Bytes& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}
inline void put32(Bytes& bytes, size_t at, uint32_t value) {
  put16(bytes, at, value >> 16);
  put16(bytes, at + 2, value & 0xFFFF);
}
inline uint32_t get16(const Bytes& bytes, size_t at) { return uint32_t{bytes[at]} << 8 | bytes[at + 1]; }
inline uint32_t get32(const Bytes& bytes, size_t at) { return get16(bytes, at) << 16 | get16(bytes, at + 2); }

// The RFC 1071 sum of the bytes, folded: 0xFFFF over a header whose checksum is right.
inline uint32_t ones_complement_sum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if ((length & 1) != 0) sum += uint32_t{data[length - 1]} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

struct Datagram {
  uint8_t protocol = 17;
  uint8_t tos = 0x10;
  uint8_t ttl = 64;
  uint16_t identification = 0x4D2;
  uint16_t flags_and_offset = 0x4000;
  Bytes options;  // a whole number of words
  size_t payload = 64;
  uint32_t source = kHostIp;
  uint32_t destination = kPeerIp;
  int total_length = -1;  // -1: the real one
  size_t trailer = 0;     // bytes after the datagram (Ethernet padding)
};

// An Ethernet frame of the datagram: the payload counts 0, 1, 2, ...; the checksum is right.
inline Bytes frame(const Datagram& d) {
  const size_t ihl = 20 + d.options.size();
  const size_t length = ihl + d.payload;
  Bytes bytes(kMac + length + d.trailer, 0);
  put16(bytes, 12, 0x0800);
  for (size_t i = 0; i < 6; ++i) {
    bytes[i] = static_cast<uint8_t>(0x02 + i);
    bytes[6 + i] = static_cast<uint8_t>(0x12 + i);
  }
  uint8_t* ip = bytes.data() + kMac;
  ip[0] = static_cast<uint8_t>(0x40 | ihl / 4);
  ip[1] = d.tos;
  put16(bytes, kMac + 2, d.total_length >= 0 ? static_cast<uint32_t>(d.total_length) : static_cast<uint32_t>(length));
  put16(bytes, kMac + 4, d.identification);
  put16(bytes, kMac + 6, d.flags_and_offset);
  ip[8] = d.ttl;
  ip[9] = d.protocol;
  put32(bytes, kMac + 12, d.source);
  put32(bytes, kMac + 16, d.destination);
  std::copy(d.options.begin(), d.options.end(), bytes.begin() + kMac + 20);
  for (size_t i = 0; i < d.payload; ++i) bytes[kMac + ihl + i] = static_cast<uint8_t>(i);
  put16(bytes, kMac + 10, ~ones_complement_sum(ip, ihl) & 0xFFFF);
  return bytes;
}

// The frame as a packet of Gatrel's over one NET_BUFFER whose MDLs split at `splits`.
class TransformPacket {
 public:
  explicit TransformPacket(const Bytes& bytes, std::vector<ULONG> splits = {})
      : lists_({ndis::control::NetBufferListShape{{ndis::control::net_buffer(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), {}, std::move(splits))}}}) {
    EXPECT_EQ(ExternalPacketCreateFromNetBuffer(&packet_, lists_.first()->FirstNetBuffer, nullptr, nullptr),
              STATUS_SUCCESS);
    if (packet_ != nullptr && packet_->ops == nullptr) packet_->ops = &gExternalPacketOps;
  }
  ~TransformPacket() {
    if (packet_ != nullptr) obj_release(packet_);
  }
  TransformPacket(const TransformPacket&) = delete;
  TransformPacket& operator=(const TransformPacket&) = delete;

  ExternalPacket* get() const { return packet_; }
  Bytes bytes() const {
    Bytes bytes(ExternalPacketGetPayloadSize(packet_));
    EXPECT_EQ(ExternalPacketCopyPayload(packet_, 0, bytes.size(), bytes.data()), STATUS_SUCCESS);
    return bytes;
  }

 private:
  ndis::control::BuiltLists lists_;
  ExternalPacket* packet_ = nullptr;
};

// A read-only packet over the bytes: a first run of `first` bytes, then runs of `run` bytes each:
// many pieces for the digests. It answers the size, the runs, copies, its 14-byte MAC header, the
// EtherType and the IPv4 header (when the first run holds it); nothing else.
class ChoppedPacket {
 public:
  ChoppedPacket(Bytes bytes, size_t first, size_t run) : bytes_(std::move(bytes)), first_(first), run_(run) {}
  PVOID get() { return this; }

 private:
  static ChoppedPacket* of(PVOID packet) { return static_cast<ChoppedPacket*>(packet); }
  static ExternalPacketOps make_ops() {
    ExternalPacketOps ops = {};
    ops.GetPayloadSize = [](PVOID packet) { return ULONG64{of(packet)->bytes_.size()}; };
    ops.GetPayloadBlock = [](PVOID packet, ULONG flags, ULONG64 offset, PUCHAR* data, ULONG64* length) {
      ChoppedPacket* self = of(packet);
      if ((flags & kPacketBlockWrite) != 0) return STATUS_ACCESS_DENIED;
      if (offset >= self->bytes_.size()) return STATUS_UNSUCCESSFUL;
      *data = self->bytes_.data() + offset;
      const ULONG64 end =
          offset < self->first_ ? self->first_ : offset + self->run_ - (offset - self->first_) % self->run_;
      *length = std::min<ULONG64>(end, self->bytes_.size()) - offset;
      return STATUS_SUCCESS;
    };
    ops.CopyPayload = [](PVOID packet, ULONG64 offset, ULONG64 length, PVOID destination) {
      ChoppedPacket* self = of(packet);
      if (!NetPktRangeWithin(offset, length, self->bytes_.size())) return STATUS_INVALID_PARAMETER;
      std::memcpy(destination, self->bytes_.data() + offset, length);
      return STATUS_SUCCESS;
    };
    ops.HasMacHeader = [](PVOID) -> BOOLEAN { return TRUE; };
    ops.GetEtherType = [](PVOID packet) { return static_cast<USHORT>(get16(of(packet)->bytes_, 12)); };
    ops.GetMacHeaderSize = [](PVOID) { return ULONG{kMac}; };
    ops.IsIPv4 = [](PVOID packet) -> BOOLEAN { return of(packet)->ipv4_header() != nullptr; };
    ops.GetIPv4Header = [](PVOID packet) { return of(packet)->ipv4_header(); };
    return ops;
  }
  PUCHAR ipv4_header() {
    if (bytes_.size() < kMac + 20 || first_ < kMac + (bytes_[kMac] & 0x0Fu) * 4) return nullptr;
    return bytes_.data() + kMac;
  }

  inline static const ExternalPacketOps kOps = make_ops();
  [[maybe_unused]] const ExternalPacketOps* ops_ = &kOps;  // first, as in every packet kind
  Bytes bytes_;
  size_t first_;
  size_t run_;
};

// The context an operation of the packet's association gets: the IPv4 header, its protocol and the
// transport as preparation found them.
inline FilteringContext filtering_for(PVOID packet, SecurityAssociation* association) {
  FilteringContext filtering = {};
  filtering.packet = static_cast<ExternalPacket*>(packet);
  filtering.association = association;
  filtering.ipv4_header = ExternalPacketGetIPv4Header(packet);
  Bytes bytes(ExternalPacketGetPayloadSize(packet));
  EXPECT_EQ(ExternalPacketCopyPayload(packet, 0, bytes.size(), bytes.data()), STATUS_SUCCESS);
  const size_t ihl = (bytes[kMac] & 0x0F) * 4u;
  const size_t total = get16(bytes, kMac + 2);
  filtering.ip_protocol = bytes[kMac + 9];
  filtering.transport_offset = kMac + ihl;
  filtering.transport_length = static_cast<ULONG>(total > ihl ? total - ihl : 0);
  filtering.payload_offset = kMac + ihl + 8;
  return filtering;
}
inline FilteringContext filtering_for(const TransformPacket& packet, SecurityAssociation* association) {
  return filtering_for(packet.get(), association);
}

}  // namespace association_testing
