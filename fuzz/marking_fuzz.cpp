// libFuzzer target of packet marking over arbitrary frames: the options walk of
// GostMark_ParseIncoming, GostMark_RestoreMarkedPacket, then GostMark_MarkPacket for a connection
// without an association (its tracked connection's mode and level). The first byte is the mode
// (0, 1 or 2), the second the level; the rest is the frame, held in one linear packet with room
// for the largest header.
//
// What the operations answer is held to the packet: a refusal (and the answer 128) leaves it as it
// was; a restored header carries no mark and a right checksum; a marked header carries the level
// given, as the receiver reads it, and a right checksum.
//
// Runs inside the stand-in kernel (Gatrel's allocators, Corbel for the tokens), started once; the
// seeds in fuzz/corpus/marking/ are headers with and without marks and other options.

#include "netpkt/packet_marking.h"
#include "transform_fuzz.h"

namespace {

using namespace transform_fuzz;

constexpr size_t kRoom = 40;

// The level the packet's header carries, as the receiver reads it; -1 without a mark or for
// options the walk refuses.
long level_of(LinearDataBufferPacket* packet) {
  FilteringContext filtering = {};
  filtering.ipv4_header = ExternalPacketGetIPv4Header(packet);
  if (filtering.ipv4_header == nullptr) return -1;
  if (!NT_SUCCESS(GostMark_ParseIncoming(&filtering)) || filtering.authenticated == 0) return -1;
  return static_cast<long>(filtering.auth_level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    start_with_associations({}, 0xC1);
    return true;
  }();
  (void)started;
  if (size < 2) return 0;
  const ULONG mode = data[0] % 3;
  const ULONG level = data[1];
  const std::vector<uint8_t> frame(data + 2, data + size);
  size_t ihl = 0;
  size_t datagram = 0;
  if (!datagram_of(frame, &ihl, &datagram)) return 0;

  MarkingConnection connection(mode, level);
  LinearDataBufferPacket* packet = linear_packet(frame, kRoom);
  FilteringContext filtering = connection.outbound(packet, ihl, datagram);

  if (filtering.ipv4_header != nullptr) {
    FilteringContext parse = filtering;
    const NTSTATUS parsed = GostMark_ParseIncoming(&parse);
    require(NT_SUCCESS(parsed) || parse.authenticated == 0, "a refused walk set a level");
  }
  NTSTATUS status = GostMark_RestoreMarkedPacket(packet, &filtering);
  std::vector<uint8_t> current = frame;
  if (!NT_SUCCESS(status) || status == kGostMarkNothingRestored) {
    require(unchanged(packet, frame), "a restore that did nothing changed the packet");
  } else {
    const size_t restored = (packet->data[kMac] & 0x0Fu) * 4;
    require(restored <= ihl && packet->data_length == frame.size() - (ihl - restored), "the restore grew the packet");
    require(level_of(packet) == -1, "a restored header still carries a mark");
    require(sum_words(packet->data + kMac, restored) == 0xFFFF, "the restore left a wrong checksum");
    current.assign(packet->data, packet->data + packet->data_length);
  }

  status = GostMark_MarkPacket(packet, &filtering);
  if (!NT_SUCCESS(status)) {
    require(unchanged(packet, current), "a refused mark changed the packet");
  } else {
    require(mode <= 1, "a mode no peer knows was marked");
    require(level_of(packet) == static_cast<long>(level), "the mark does not carry the level");
    require(sum_words(packet->data + kMac, (packet->data[kMac] & 0x0Fu) * 4) == 0xFFFF,
            "the mark left a wrong checksum");
  }
  ExternalPacketRelease(packet, 0, 0);
  return 0;
}
