// libFuzzer target of the IPv4 and IPv6 defragmentators (Gatrel's netpkt): the input is a sequence
// of fragment frames, each record {flags, length (2 bytes, little-endian), that many bytes of an IP
// packet}; flags bit 0 sends the packet to the IPv6 defragmentator (it goes in an IPv6 Ethernet
// frame) instead of the IPv4 one, bit 1 lets 700 ms of virtual time pass first and runs the expiry
// of both (chains older than 2 s go). After each record the limits hold; every datagram handed out
// has the lengths its header says; at the end both defragmentators are destroyed and every packet,
// chain and fragment record is gone.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/scheduler.h"
#include "defrag_chains.h"
#include "fuzz_allocators.h"
#include "fuzz_kernel.h"
#include "km/status.h"
#include "netpkt/defrag/defragmentation.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

using fuzz_kernel::require;

int64_t gLivePackets = 0;

const ExternalPacketOps kOwnerOps = {
    .Release = [](PVOID, ULONG_PTR, ULONG_PTR, ULONG_PTR) { --gLivePackets; },
    .SetVerdict = [](PVOID, BOOLEAN) { return STATUS_SUCCESS; },
};

uint32_t read16(const UCHAR* bytes) { return (uint32_t{bytes[0]} << 8) | bytes[1]; }

void check_datagram(LinearDataBufferPacket* datagram, bool ipv6) {
  const DefragDatagramArea* area = DefragDatagram_Area(datagram);
  require(area->fragment_count >= 1 && area->fragment_count <= kDefragMaxFragmentsPerChain, "fragment count");
  const UCHAR* ip = area->ip_header;
  const ULONG64 ip_length = datagram->data_length - kDefragMacHeaderSize;
  if (ipv6) {
    require(read16(ip + 4) + 40u == ip_length, "IPv6 payload length");
    require(area->unfragmentable_length >= 40 && area->unfragmentable_length <= ip_length, "unfragmentable part");
  } else {
    require(read16(ip + 2) == ip_length, "IPv4 total length");
    require((read16(ip + 6) & 0x3FFF) == 0, "IPv4 datagram still a fragment");
    require(IPv4HeaderChecksum(ip) == *reinterpret_cast<const USHORT*>(ip + 10), "IPv4 header checksum");
  }
  require(datagram->capacity - datagram->data_length == 60, "spare capacity");
}

const DefragmentatorCompletion kCompletion = {
    [](PVOID, LinearDataBufferPacket* datagram, NetPktProcessingContext*) { check_datagram(datagram, false); },
    [](IPv6Defragmentator*, LinearDataBufferPacket* datagram, NetPktProcessingContext*) {
      check_datagram(datagram, true);
    },
};

void start_once() {
  static const char* const kSteps[] = {"tpdo", "tpic", "tpif", "tp6f", "tp6c",
                                       "Initialize_DefragmentatorObjectsList_Early",
                                       "Initialize_DefragmentatorV6ObjectsList_Early"};
  fuzz_allocators::start_once(kSteps);
}

void check_limits(Defragmentator* defragmentator) {
  require(defragmentator->chain_count <= kDefragMaxChains, "chain limit");
  require(defragmentator->held_bytes <= kDefragMaxHeldBytes, "held bytes limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_once();
  DefragmentatorSettings settings;
  DefragmentatorSettings_Init(nullptr, FALSE, &settings);
  settings.completion = &kCompletion;
  IPv4Defragmentator* ipv4 = nullptr;
  IPv6Defragmentator* ipv6 = nullptr;
  require(IPv4Defragmentator_Create(&ipv4, &settings) == STATUS_SUCCESS, "no IPv4 defragmentator");
  require(IPv6Defragmentator_Create(&ipv6, &settings) == STATUS_SUCCESS, "no IPv6 defragmentator");
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
    const uint8_t* packet_bytes = data + at + 3;
    at += 3 + length;
    const bool to_ipv6 = (flags & 1) != 0;
    if ((flags & 2) != 0) {
      platform::scheduler().advance(platform::milliseconds(700));
      DefragExpireChains(ipv4, FALSE);
      DefragExpireChains(ipv6, FALSE);
    }
    const UCHAR tag[8] = {kPacketTagIncoming};
    LinearDataBufferPacket* packet = nullptr;
    require(LinearDataBufferPacketWrapper_Create(0, 14 + length, 14 + length, &kOwnerOps, tag, &packet) ==
                STATUS_SUCCESS,
            "no packet");
    ++gLivePackets;
    std::memset(packet->data, 0, 12);
    packet->data[12] = to_ipv6 ? 0x86 : 0x08;
    packet->data[13] = to_ipv6 ? 0xDD : 0x00;
    if (length != 0) std::memcpy(packet->data + 14, packet_bytes, length);
    if (to_ipv6) {
      IPv6Defragmentator_InputFragment(ipv6, packet, nullptr);
    } else {
      IPv4Defragmentator_InputFragment(ipv4, packet, nullptr);
    }
    ExternalPacketRelease(packet, 0, 0);
    check_limits(ipv4);
    check_limits(ipv6);
  }
  IPv4Defragmentator_Destroy(&ipv4);
  IPv6Defragmentator_Destroy(&ipv6);
  require(gLivePackets == 0, "a packet was never released");
  for (const char* allocator : {"tpic", "tpif", "tp6f", "tp6c", "tpdo"}) {
    require(fuzz_allocators::live(allocator) == 0, "a chain, fragment or defragmentator left");
  }
  return 0;
}
