// libFuzzer target of the outbound packet walk (Gatrel's IP packet layer), over lists built from
// arbitrary bytes: net buffers of any bytes, data offset and MDL splits, with or without the IP
// header size in the metadata (packet_lists::decode_walk_input).
//
// The walk reads each net buffer's header through its MDL chain, so a read past what a net buffer
// holds stops under AddressSanitizer; what it answers is held to what the lists are: each group
// counts at least one packet and moves past exactly that many net buffers, "more" says whether any
// follow, and a failure moves nothing.
//
// Runs inside the stand-in kernel, started once; the seeds in fuzz/corpus/packet_walk/ are the
// builders' samples (packet_lists::sample_walk_inputs).

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_kernel.h"
#include "ip_packets/ip_packet_layers.h"
#include "packets/outbound_packets.h"
#include "wfp/layers.h"

namespace {

using fuzz_kernel::require;

size_t distance(const NET_BUFFER* from, const NET_BUFFER* to) {
  size_t steps = 0;
  for (; from != to; from = NET_BUFFER_NEXT_NB(from)) {
    require(from != nullptr, "the walk moved to a net buffer outside the list");
    ++steps;
  }
  return steps;
}

void walk(NET_BUFFER_LIST* list, const FWPS_INCOMING_METADATA_VALUES0& metadata, size_t net_buffers) {
  size_t walked = 0;
  NET_BUFFER* current = NET_BUFFER_LIST_FIRST_NB(list);
  for (BOOLEAN more = TRUE; more;) {
    NET_BUFFER* before = current;
    PacketIdRange range{};
    const NTSTATUS status = FillPacketIDInfo(FWPS_LAYER_OUTBOUND_IPPACKET_V4, &metadata, &current, &range, &more);
    if (!NT_SUCCESS(status)) {
      require(current == before, "a failed step moved the walk");
      return;
    }
    require(range.packets >= 1, "an empty group");
    require(distance(before, current) == range.packets, "a group and the net buffers it passed differ");
    require((more != FALSE) == (current != nullptr), "\"more\" and the net buffers left differ");
    require(range.local.family == kNetAddrFamilyIPv4 && range.remote.family == kNetAddrFamilyIPv4,
            "a group of another family");
    walked += range.packets;
  }
  require(walked == net_buffers, "the walk ended before the list did");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kernel::start_kernel_once();

  const packet_lists::WalkInput input = packet_lists::decode_walk_input(std::span(data, size));
  if (input.net_buffers.empty()) return 0;
  ndis::control::BuiltLists lists({ndis::control::NetBufferListShape{input.net_buffers}});
  FWPS_INCOMING_METADATA_VALUES0 metadata{};
  if (input.ip_header_size) {
    metadata.currentMetadataValues = FWPS_METADATA_FIELD_IP_HEADER_SIZE;
    metadata.ipHeaderSize = *input.ip_header_size;
  }
  walk(lists.first(), metadata, input.net_buffers.size());
  return 0;
}
