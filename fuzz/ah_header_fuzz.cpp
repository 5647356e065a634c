// libFuzzer target of header signing's receiving side: AH_ParseHeader, then AH_ValidateSignedPacket
// and, for a packet that passes, AH_RemoveHeader, over arbitrary frames. The first byte chooses the
// association (scope 0 without an ICV, scope 2 with HMAC-MD5, scope 3 with HMAC-SHA-1); the rest is
// the frame, held in one linear packet of exactly its size, so any read past it stops under
// AddressSanitizer. The context's transport is set as preparation sets it, from the IPv4 header.
//
// What the operations answer is held to the packet: parse and validation never change it, a parse
// failure is stop code 5, and a removal leaves a datagram whose IPv4 header checksum is right.
//
// Runs inside the stand-in kernel with Corbel (for the associations) and Gatrel's allocators,
// started once; the seeds in fuzz/corpus/ah_header/ are packets signed for each association.

#include "netpkt/packet_signing.h"
#include "transform_fuzz.h"

namespace {

using namespace transform_fuzz;

const std::vector<SecurityAssociation*>& associations() {
  static const std::vector<SecurityAssociation*> records = [] {
    std::vector<association_records::TransformSettings> settings(3);
    settings[1].header_scope = 2;
    settings[2].header_scope = 3;
    settings[2].header_digest = 2;
    return start_with_associations(settings, 0xA1);
  }();
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReceivedInput input;
  if (!received_input(data, size, associations(), &input)) return 0;
  const std::vector<uint8_t>& frame = input.frame;
  const size_t ihl = input.header_length;

  LinearDataBufferPacket* packet = linear_packet(frame);
  FilteringContext filtering = context_for(packet, input.association, ihl, input.datagram);
  NTSTATUS status = parse_checked(AH_ParseHeader, &filtering, frame);
  if (NT_SUCCESS(status)) {
    require(filtering.transform_spi == filtering.transform_header + 4, "the SPI is not where the header says");
    status = AH_ValidateSignedPacket(packet, &filtering);
  }
  require(unchanged(packet, frame), "parse or validation changed the packet");
  if (NT_SUCCESS(status)) {
    status = AH_RemoveHeader(packet, &filtering);
    if (NT_SUCCESS(status)) {
      require(packet->data_length >= kMac + ihl, "the removal cut into the IPv4 header");
      require(sum_words(packet->data + kMac, ihl) == 0xFFFF, "the removal left a wrong checksum");
    }
  }
  ExternalPacketRelease(packet, 0, 0);
  return 0;
}
