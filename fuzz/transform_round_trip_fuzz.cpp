// libFuzzer target of the packet transforms' round trips over arbitrary frames: what the sending
// side makes of a frame, the receiving side gives back. The first byte chooses the transform:
//
//   0, 1  sign (scope 2 with HMAC-MD5, scope 3 with HMAC-SHA-1), then parse, verify and remove
//   2-4   encrypt (AES-128 without an ICV, AES-128 with HMAC-SHA-1, the null cipher with HMAC-MD5),
//         then parse, decrypt and remove
//   5, 6  mark for a connection without an association (mode 0, mode 1; the second byte the level),
//         then restore
//
// The rest is the frame, its IPv4 header checksum set right first (the receiving side sets it
// anew). The sender's association runs from 198.51.100.7 to 192.0.2.10, the receiver's the other
// way with the same SPI and keys. A sending side that refuses gives the frame back whole, the bytes
// behind its datagram included; one that accepts hands the receiving side a packet it accepts
// whole, and the datagram comes back byte for byte (a marked header without options of its own:
// marking drops no-operation bytes and older marks). Through a round trip the bytes of a frame
// behind its datagram are not held: encryption cuts them.
//
// Runs inside the stand-in kernel with Corbel (for the associations) and Gatrel's allocators,
// started once; the seeds in fuzz/corpus/transform_round_trip/ are the sound frames of the other
// transform targets' seeds and of the example captures.

#include "netpkt/packet_encryption.h"
#include "netpkt/packet_marking.h"
#include "netpkt/packet_signing.h"
#include "transform_fuzz.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

using namespace transform_fuzz;

constexpr size_t kSettings = 5;
constexpr size_t kRoom = 128;

struct Pair {
  SecurityAssociation* sender;
  SecurityAssociation* receiver;
};

Pair pair_for(size_t choice) {
  static const std::vector<SecurityAssociation*> records = [] {
    std::vector<association_records::TransformSettings> settings(kSettings);
    settings[0].header_scope = 2;
    settings[1].header_scope = 3;
    settings[1].header_digest = 2;
    for (size_t i = 2; i < kSettings; ++i) settings[i].encryption = 1;
    settings[2].cipher = 1;
    settings[3].cipher = 1;
    settings[3].payload_digest = 2;
    settings[4].payload_digest = 1;
    std::vector<SecurityAssociation*> added = start_with_associations(settings, 0xD1, true);
    // The random generator gives the IVs.
    static const AutoInitEntry* random[] = {&registration("Initialize_Rand")->entry};
    require(process_auto_init_table(random, AutoInitStepInit, nullptr, FALSE) == 0, "the random generator did not start");
    return added;
  }();
  return {records[choice], records[kSettings + choice]};
}

struct Transform {
  NTSTATUS (*send)(PVOID, FilteringContext*);
  NTSTATUS (*parse)(FilteringContext*, ULONG*);
  NTSTATUS (*receive)(PVOID, FilteringContext*);
  NTSTATUS (*remove)(PVOID, FilteringContext*);
};
const Transform kSigning = {AhSignIPPacket, AH_ParseHeader, AH_ValidateSignedPacket, AH_RemoveHeader};
const Transform kEncryption = {ESP_EncryptPacket, ESP_ParseHeader, ESP_DecryptPacket, ESP_RemoveHeader};

std::vector<uint8_t> bytes_of(const LinearDataBufferPacket* packet) {
  return std::vector<uint8_t>(packet->data, packet->data + packet->data_length);
}

// The datagram came back: the frame up to its end, and nothing or as many bytes as the frame's own
// tail behind it (a transform that grows the datagram in place may use the tail).
void require_datagram_back(const LinearDataBufferPacket* packet, const std::vector<uint8_t>& frame, size_t datagram,
                           const char* what) {
  const size_t end = kMac + datagram;
  require(packet->data_length == frame.size() || packet->data_length == end, what);
  require(std::memcmp(packet->data, frame.data(), end) == 0, what);
}

void round_trip(const Transform& transform, const Pair& pair, const std::vector<uint8_t>& frame, size_t ihl,
                size_t datagram) {
  LinearDataBufferPacket* sent = linear_packet(frame, kRoom);
  FilteringContext sending = context_for(sent, pair.sender, ihl, datagram);
  const NTSTATUS status = transform.send(sent, &sending);
  if (!NT_SUCCESS(status)) {
    require(unchanged(sent, frame), "a refused send changed the frame");
    ExternalPacketRelease(sent, 0, 0);
    return;
  }
  const std::vector<uint8_t> wire = bytes_of(sent);
  ExternalPacketRelease(sent, 0, 0);

  size_t wire_ihl = 0;
  size_t wire_datagram = 0;
  require(datagram_of(wire, &wire_ihl, &wire_datagram), "the sent packet has no IPv4 header");
  LinearDataBufferPacket* received = linear_packet(wire);
  FilteringContext receiving = context_for(received, pair.receiver, wire_ihl, wire_datagram);
  ULONG stop_code = 0;
  require(NT_SUCCESS(transform.parse(&receiving, &stop_code)), "the receiver cannot parse what was sent");
  require(NT_SUCCESS(transform.receive(received, &receiving)), "the receiver refuses what was sent");
  require(NT_SUCCESS(transform.remove(received, &receiving)), "the receiver cannot unwrap what was sent");
  require_datagram_back(received, frame, datagram, "the round trip changed the datagram");
  ExternalPacketRelease(received, 0, 0);
}

void mark_and_restore(ULONG mode, ULONG level, const std::vector<uint8_t>& frame, size_t ihl, size_t datagram) {
  MarkingConnection connection(mode, level);
  LinearDataBufferPacket* packet = linear_packet(frame, kRoom);
  FilteringContext filtering = connection.outbound(packet, ihl, datagram);
  if (!NT_SUCCESS(GostMark_MarkPacket(packet, &filtering))) {
    require(unchanged(packet, frame), "a refused mark changed the packet");
  } else {
    const std::vector<uint8_t> marked = bytes_of(packet);
    size_t marked_ihl = 0;
    size_t marked_datagram = 0;
    require(datagram_of(marked, &marked_ihl, &marked_datagram), "the marked packet has no IPv4 header");
    FilteringContext restoring = context_for(packet, nullptr, marked_ihl, marked_datagram);
    restoring.protection_flags = kProtectionInbound | kProtectionFromConnection;
    restoring.conn_track_info = &connection.info;
    const NTSTATUS status = GostMark_RestoreMarkedPacket(packet, &restoring);
    require(NT_SUCCESS(status) && status != kGostMarkNothingRestored, "the mark cannot be restored");
    if (ihl == 20) require_datagram_back(packet, frame, datagram, "the round trip changed the datagram");
  }
  ExternalPacketRelease(packet, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (pair_for(0), true);
  (void)started;
  if (size < 2) return 0;
  const size_t choice = data[0] % 7;
  std::vector<uint8_t> frame(data + 2, data + size);
  size_t ihl = 0;
  size_t datagram = 0;
  if (!datagram_of(frame, &ihl, &datagram) || frame.size() < kMac + ihl) return 0;
  const USHORT checksum = IPv4HeaderChecksum(frame.data() + kMac);
  std::memcpy(frame.data() + kMac + 10, &checksum, sizeof checksum);

  if (choice < 2) {
    round_trip(kSigning, pair_for(choice), frame, ihl, datagram);
  } else if (choice < 5) {
    round_trip(kEncryption, pair_for(choice), frame, ihl, datagram);
  } else {
    mark_and_restore(choice - 5, data[1], frame, ihl, datagram);
  }
  return 0;
}
