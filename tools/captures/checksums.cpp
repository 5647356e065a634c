// The Internet checksum over IPv4 headers and transport messages with their pseudo-headers.

#include "captures/checksums.h"

#include "layout.h"

namespace captures {
namespace {

// Computes the Internet checksum, the ones'-complement sum of 16-bit words folded and
// complemented, for IPv4 headers and for TCP, UDP and ICMPv6 messages under their pseudo-headers.
// sum_words and complement_of carry all the work: sums are kept in 64 bits and folded only at the
// end. adjusted_checksum updates a checksum for changed bytes without summing the whole message
// again. The fill functions zero the checksum field before summing and then write the result
// there.
constexpr size_t kIpv4ChecksumAt = 10;

// The ones'-complement sum of 16-bit words, carries not yet folded; an odd last byte is the high
// half of a word.
UINT64 sum_words(std::span<const UINT8> bytes, UINT64 sum = 0) {
  // Words are read through get16 from byte i; three bytes 12 34 56 sum as 0x1234 + 0x5600.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += get16(bytes, i);
  if (bytes.size() % 2 != 0) sum += UINT64{bytes.back()} << 8;
  return sum;
}

UINT16 complement_of(UINT64 sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(~sum);
}

}  // namespace

// Over a header that already holds its checksum the result is 0 when the header is intact.
UINT16 internet_checksum(std::span<const UINT8> bytes) { return complement_of(sum_words(bytes)); }

UINT16 transport_checksum(const Address& source, const Address& destination, UINT8 protocol,
                          std::span<const UINT8> message) {
  // The pseudo-header's addresses are 4 bytes for IPv4 and 16 for IPv6; protocol and length are
  // added as plain numbers, which in a ones'-complement sum is the same as adding their words.
  UINT64 sum = sum_words(source.packet_bytes());
  sum = sum_words(destination.packet_bytes(), sum);
  sum += protocol;
  sum += message.size();
  return complement_of(sum_words(message, sum));
}

UINT16 adjusted_checksum(UINT16 checksum, std::span<const UINT8> before, std::span<const UINT8> after) {
  // Starts from the checksum's complement, adds the complement of each old word and then the new
  // bytes, so the result equals a full recomputation over the changed message.
  UINT64 sum = static_cast<UINT16>(~checksum);
  for (size_t i = 0; i + 1 < before.size(); i += 2) sum += static_cast<UINT16>(~get16(before, i));
  return complement_of(sum_words(after, sum));
}

// Byte offset of the checksum field inside each protocol's header; nullopt for protocols without
// one here.
std::optional<size_t> checksum_offset(UINT8 protocol) {
  switch (protocol) {
    case kProtocolTcp: return 16;
    case kProtocolUdp: return 6;
    case kProtocolIcmpv6: return 2;
    default: return std::nullopt;
  }
}

void fill_ipv4_header_checksum(std::span<UINT8> header) {
  // The field is zeroed first because the header sum covers the field itself.
  put16(header, kIpv4ChecksumAt, 0);
  put16(header, kIpv4ChecksumAt, internet_checksum(header));
}

void fill_transport_checksum(const Address& source, const Address& destination, UINT8 protocol,
                             std::span<UINT8> message) {
  const std::optional<size_t> at = checksum_offset(protocol);
  // Nothing is written for a protocol with no known offset or a message too short to hold the
  // field.
  if (!at || message.size() < *at + 2) return;
  put16(message, *at, 0);
  UINT16 checksum = transport_checksum(source, destination, protocol, message);
  // A computed 0 is written as 0xFFFF for UDP, where 0 means no checksum; both values are zero in
  // ones' complement, so verifying still gives 0.
  if (protocol == kProtocolUdp && checksum == 0) checksum = 0xFFFF;
  put16(message, *at, checksum);
}

}  // namespace captures
