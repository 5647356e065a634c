// Packet bytes with real IP and transport headers.

#include "packet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>


namespace hostsim {
namespace {

// Written as both the IPv4 TTL and the IPv6 hop limit.
constexpr UINT8 kDefaultTtl = 128;

// Writes the high byte first: 0x1234 puts 0x12 at `at` and 0x34 after it, so `at + 1` must lie
// inside `out`.
void put16(std::vector<UINT8>& out, size_t at, UINT16 value) {
  out[at] = static_cast<UINT8>(value >> 8);
  out[at + 1] = static_cast<UINT8>(value);
}

// The ones'-complement sum of 16-bit words, folded, before the final complement.
UINT32 sum_words(const UINT8* data, size_t length, UINT32 sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += (UINT32{data[i]} << 8) | data[i + 1];
  // An odd final byte counts as the high half of a word padded with zero.
  if (length % 2 != 0) sum += UINT32{data[length - 1]} << 8;
  return sum;
}

// Adds carries back in until the sum fits in 16 bits, then complements it: 0x1FFFE folds to 0xFFFF
// and yields 0.
UINT16 fold(UINT32 sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

}  // namespace

// Builds headers without options: 20 bytes for IPv4 or 40 for IPv6, then 20 for TCP or 8 for UDP,
// then the payload. The Protocol value itself is written as the protocol number, and the TCP
// sequence and acknowledgement numbers stay zero.
PacketBytes build_packet(Protocol protocol, const Endpoint& source, const Endpoint& destination, UINT8 tcp_flags,
                         const std::vector<UINT8>& payload) {
  if (source.address.family != destination.address.family) {
    throw std::invalid_argument("a packet between two address families");
  }
  const bool v4 = source.address.family == kFamilyV4;
  PacketBytes packet;
  packet.ip_header_size = v4 ? 20 : 40;
  packet.transport_header_size = protocol == Protocol::kTcp ? 20 : 8;
  const size_t transport_length = packet.transport_header_size + payload.size();
  std::vector<UINT8>& b = packet.bytes;
  b.assign(packet.ip_header_size + transport_length, 0);
  const UINT8 next_header = static_cast<UINT8>(protocol);
  const size_t address_size = v4 ? 4 : 16;
  if (v4) {
    // Version 4 and a header length of five 32-bit words.
    b[0] = 0x45;
    // The IPv4 length counts the whole packet, while the IPv6 payload length below counts only
    // what follows its header.
    put16(b, 2, static_cast<UINT16>(b.size()));
    b[8] = kDefaultTtl;
    b[9] = next_header;
    std::memcpy(&b[12], source.address.bytes.data(), 4);
    std::memcpy(&b[16], destination.address.bytes.data(), 4);
    // The checksum field is still zero while the header is summed, as the header checksum
    // requires.
    put16(b, 10, fold(sum_words(b.data(), 20)));
  } else {
    b[0] = 0x60;
    put16(b, 4, static_cast<UINT16>(transport_length));
    b[6] = next_header;
    b[7] = kDefaultTtl;
    std::memcpy(&b[8], source.address.bytes.data(), 16);
    std::memcpy(&b[24], destination.address.bytes.data(), 16);
  }
  const size_t t = packet.ip_header_size;
  put16(b, t, source.port);
  put16(b, t + 2, destination.port);
  if (protocol == Protocol::kTcp) {
    b[t + 12] = 5 << 4;  // data offset: five words
    // tcp_flags is written only for TCP.
    b[t + 13] = tcp_flags;
    put16(b, t + 14, 0xFFFF);  // window
  } else {
    put16(b, t + 4, static_cast<UINT16>(transport_length));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + t + packet.transport_header_size);
  // The pseudo-header: both addresses, the protocol and the transport length.
  const size_t source_at = v4 ? 12 : 8;
  // The source and destination addresses sit side by side in both headers, so one run covers them:
  // bytes 12 to 19 for IPv4 and 8 to 39 for IPv6.
  UINT32 sum = sum_words(&b[source_at], 2 * address_size);
  sum += next_header;
  sum += static_cast<UINT32>(transport_length);
  sum = sum_words(&b[t], transport_length, sum);
  UINT16 checksum = fold(sum);
  if (protocol == Protocol::kUdp && checksum == 0) checksum = 0xFFFF;  // 0 would mean "none"
  put16(b, t + (protocol == Protocol::kTcp ? 16 : 6), checksum);
  return packet;
}

}  // namespace hostsim
