// What the fuzz targets of the packet transforms share: the stand-in kernel with Corbel (for the
// associations) and Gatrel's allocators, started once; associations of chosen settings added then;
// a frame held in one linear packet of exactly its size, so any read past it stops under
// AddressSanitizer; the FilteringContext preparation would give it; and the IPv4 header sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/auto_init.h"
#include "common/objects.h"
#include "corbel/associations.h"
#include "corbel/driver.h"
#include "fuzz_kernel.h"
#include "km/rtl.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"
#include "records/associations.h"

namespace transform_fuzz {

using fuzz_kernel::require;

constexpr size_t kMac = 14;

inline const GviRegistration* registration(const char* name) {
  for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  fuzz_kernel::fail(std::string(name) + " is not registered");
}

// Twenty key bytes counting from `start` in steps of `step` (the keys of the transforms' tests).
inline association_records::Bytes key(uint8_t start, uint8_t step) {
  association_records::Bytes bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(start + step * i);
  return bytes;
}

// An association of the settings from `local` to `remote` (SPI 0x1234ABCD, the keys key(0x0B, 0x11)
// and key(0xA5, 0x07)), added to Corbel and held with a reference.
inline SecurityAssociation* add_association(const association_records::TransformSettings& settings, uint64_t cookie,
                                            uint32_t local, uint32_t remote) {
  const association_records::Bytes bytes = association_records::RecordBuilder()
                                               .cookie(cookie)
                                               .spi(0x1234ABCD)
                                               .transforms(settings)
                                               .local(association_records::ipv4_endpoint(local))
                                               .remote(association_records::ipv4_endpoint(remote))
                                               .pipeline_keys(0, key(0x0B, 0x11))
                                               .pipeline_keys(1, key(0xA5, 0x07))
                                               .build();
  require(Config_Association_Add(association_records::as_record(bytes)) == STATUS_SUCCESS, "no association");
  SecurityAssociation* record = nullptr;
  require(Config_Association_LookupByCookie(0, cookie, &record) == STATUS_SUCCESS && record != nullptr,
          "the association is not found");
  return record;
}

constexpr uint32_t kSender = 0xC6336407;    // 198.51.100.7
constexpr uint32_t kReceiver = 0xC000020A;  // 192.0.2.10

// The kernel, Corbel and Gatrel's memory steps, then one association per setting from 198.51.100.7
// to 192.0.2.10 (cookies from `first_cookie` on) and, with `mirrored`, after them the receiver's of
// each (the sides swapped, the same SPI and keys), all held with a reference. Corbel stops before
// the process's statics go, as the system stops it.
inline std::vector<SecurityAssociation*> start_with_associations(
    const std::vector<association_records::TransformSettings>& settings, uint64_t first_cookie,
    bool mirrored = false) {
  fuzz_kernel::start_kernel_once();
  UNICODE_STRING service_key;
  RtlInitUnicodeString(&service_key, kCorbelServiceKey);
  require(DllInitialize(&service_key) == STATUS_SUCCESS, "Corbel did not start");
  static std::vector<const AutoInitEntry*> table;
  for (const char* name : {"Initialize_Utils_Early", "InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb20",
                           "tb10", "tb02", "tbtf", "tb05", "tb40", "Initialize_Utils"}) {
    table.push_back(&registration(name)->entry);
  }
  require(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE) == 0, "the allocators did not start");
  static std::vector<SecurityAssociation*> records;
  for (size_t i = 0; i < settings.size(); ++i) {
    records.push_back(add_association(settings[i], first_cookie + i, kSender, kReceiver));
  }
  if (mirrored) {
    for (size_t i = 0; i < settings.size(); ++i) {
      records.push_back(add_association(settings[i], first_cookie + settings.size() + i, kReceiver, kSender));
    }
  }
  std::atexit([] {
    for (SecurityAssociation*& record : records) obj_release(record);
    Config_Association_Clear();
    DllUnload();
  });
  return records;
}

// The frame in a linear packet of exactly its size, with room for `room` bytes more.
inline LinearDataBufferPacket* linear_packet(const std::vector<uint8_t>& frame, size_t room = 0) {
  LinearDataBufferPacket* packet = nullptr;
  require(
      NT_SUCCESS(LinearDataBufferPacketWrapper_Create(0, frame.size(), frame.size() + room, nullptr, nullptr, &packet)),
      "no packet");
  std::memcpy(packet->data, frame.data(), frame.size());
  return packet;
}

// The packet's bytes are still the frame's.
inline bool unchanged(const LinearDataBufferPacket* packet, const std::vector<uint8_t>& frame) {
  return packet->data_length == frame.size() && std::memcmp(packet->data, frame.data(), frame.size()) == 0;
}

// The IPv4 header length and the datagram's length bounded by the frame; false for a frame whose
// IPv4 header is not all there.
inline bool datagram_of(const std::vector<uint8_t>& frame, size_t* header_length, size_t* datagram) {
  if (frame.size() < kMac + 20) return false;
  *header_length = (frame[kMac] & 0x0Fu) * 4;
  const size_t total = size_t{frame[kMac + 2]} << 8 | frame[kMac + 3];
  *datagram = total < frame.size() - kMac ? total : frame.size() - kMac;
  return *header_length >= 20 && *datagram >= *header_length;
}

// One input of a receiving side's target: the first byte chooses the association, the rest is the
// frame.
struct ReceivedInput {
  SecurityAssociation* association;
  std::vector<uint8_t> frame;
  size_t header_length;
  size_t datagram;
};
// False for an input without a whole IPv4 header.
inline bool received_input(const uint8_t* data, size_t size, const std::vector<SecurityAssociation*>& records,
                           ReceivedInput* input) {
  if (size < 1) return false;
  input->association = records[data[0] % records.size()];
  input->frame.assign(data + 1, data + size);
  return datagram_of(input->frame, &input->header_length, &input->datagram);
}

// The context preparation gives the packet: its IPv4 header, protocol and transport.
inline FilteringContext context_for(LinearDataBufferPacket* packet, SecurityAssociation* association,
                                    size_t header_length, size_t datagram) {
  FilteringContext filtering = {};
  filtering.packet = reinterpret_cast<ExternalPacket*>(packet);
  filtering.association = association;
  filtering.ipv4_header = ExternalPacketGetIPv4Header(packet);
  filtering.ip_protocol = packet->data[kMac + 9];
  filtering.transport_offset = kMac + header_length;
  filtering.transport_length = static_cast<ULONG>(datagram - header_length);
  filtering.payload_offset = kMac + header_length;
  return filtering;
}

// A tracked connection without an association whose packets are marked in `mode` at `level`, and
// the outbound context of one of its packets.
struct MarkingConnection {
  ConnTrackInfo info = {};

  MarkingConnection(ULONG mode, ULONG level) {
    KeInitializeSpinLock(&info.lock);
    info.marking.mode = mode;
    info.marking.level = level;
  }
  FilteringContext outbound(LinearDataBufferPacket* packet, size_t header_length, size_t datagram) {
    FilteringContext filtering = context_for(packet, nullptr, header_length, datagram);
    filtering.protection_flags = kProtectionOutbound | kProtectionFromConnection;
    filtering.conn_track_info = &info;
    return filtering;
  }
};

// The one's-complement sum of the bytes, folded: 0xFFFF over a header whose checksum is right.
inline uint32_t sum_words(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// The parse operation over the context, which must not change the packet and fails only with stop
// code 5.
inline NTSTATUS parse_checked(NTSTATUS (*parse)(FilteringContext*, ULONG*), FilteringContext* filtering,
                              const std::vector<uint8_t>& frame) {
  ULONG stop_code = 0;
  const NTSTATUS status = parse(filtering, &stop_code);
  require(NT_SUCCESS(status) || stop_code == kFilterStopMalformedHeader, "a parse failure without its stop code");
  require(unchanged(reinterpret_cast<LinearDataBufferPacket*>(filtering->packet), frame),
          "the parse changed the packet");
  return status;
}

}  // namespace transform_fuzz
