// libFuzzer target of payload encryption's receiving side: ESP_ParseHeader, then ESP_DecryptPacket
// and, for a packet that passes, ESP_RemoveHeader, over arbitrary frames. The first byte chooses the
// association (AES-128 without an ICV, AES-128 with HMAC-SHA-1, the null cipher with HMAC-MD5); the
// rest is the frame, held in one linear packet of exactly its size.
//
// What the operations answer is held to the packet: parse never changes it and fails only with stop
// code 5; a refused decryption leaves every byte as it was; a decrypted packet's inner transport
// lies inside the frame; a removal leaves a datagram of the inner length with a right checksum.
//
// Runs inside the stand-in kernel with Corbel and Gatrel's allocators, started once; the seeds in
// fuzz/corpus/esp/ are packets encrypted for each association.

#include "netpkt/packet_encryption.h"
#include "transform_fuzz.h"

namespace {

using namespace transform_fuzz;

const std::vector<SecurityAssociation*>& associations() {
  static const std::vector<SecurityAssociation*> records = [] {
    std::vector<association_records::TransformSettings> settings(3);
    for (auto& s : settings) s.encryption = 1;
    settings[0].cipher = 1;
    settings[1].cipher = 1;
    settings[1].payload_digest = 2;
    settings[2].payload_digest = 1;
    return start_with_associations(settings, 0xB1);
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
  NTSTATUS status = parse_checked(ESP_ParseHeader, &filtering, frame);
  if (NT_SUCCESS(status)) {
    require(filtering.transform_sequence == filtering.transform_header + 4, "the sequence is not where it belongs");
    status = ESP_DecryptPacket(packet, &filtering);
    if (!NT_SUCCESS(status)) require(unchanged(packet, frame), "a refused decryption changed the packet");
  }
  if (NT_SUCCESS(status)) {
    require(filtering.transport_offset + filtering.transport_length <= frame.size(),
            "the inner transport reaches past the frame");
    const ULONG inner = filtering.transport_length;
    const UCHAR protocol = filtering.ip_protocol;
    status = ESP_RemoveHeader(packet, &filtering);
    if (NT_SUCCESS(status) && frame[kMac + 9] == kIpProtocolESP) {
      require(packet->data_length == kMac + ihl + inner, "the removal left another length");
      require((size_t{packet->data[kMac + 2]} << 8 | packet->data[kMac + 3]) == ihl + inner,
              "the total length is not the inner datagram's");
      require(packet->data[kMac + 9] == protocol, "the protocol is not the inner one");
      require(sum_words(packet->data + kMac, ihl) == 0xFFFF, "the removal left a wrong checksum");
    }
  }
  ExternalPacketRelease(packet, 0, 0);
  return 0;
}
