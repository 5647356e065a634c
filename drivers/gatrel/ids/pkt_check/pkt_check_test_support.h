// What the packet format checks' tests share: IPv4 datagrams built field by field with their
// checksums filled in, and the checks run over them with their messages written out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internet_checksum/internet_checksum.h"
#include "pkt_check/pkt_check.h"

namespace pkt_check_testing {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& bytes, size_t at, unsigned value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

inline Bytes operator+(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

inline Bytes filler(size_t length, uint8_t first = 0x41) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Transport headers with their checksum field 0 (Datagram::build fills it).
inline Bytes tcp(unsigned source, unsigned destination, uint8_t flags, const Bytes& options = {},
                 const Bytes& data = {}) {
  Bytes header(20);
  put16(header, 0, source);
  put16(header, 2, destination);
  header[7] = 1;  // sequence 1
  header[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
  header[13] = flags;
  put16(header, 14, 8192);
  return header + options + data;
}
inline Bytes udp(unsigned source, unsigned destination, const Bytes& data = {}) {
  Bytes header(8);
  put16(header, 0, source);
  put16(header, 2, destination);
  put16(header, 4, static_cast<unsigned>(8 + data.size()));
  return header + data;
}
// Type, code, checksum 0, then `rest` (the identifier and sequence, or the unused word, and on).
inline Bytes icmp(uint8_t type, uint8_t code, const Bytes& rest) { return Bytes{type, code, 0, 0} + rest; }

// An IPv4 datagram from 198.51.100.7 to 192.0.2.10 carrying `transport`, every length and checksum
// filled unless the test sets it: `total_length`, `flags_offset` (the flags and offset word),
// `ihl` (in words), and whether the transport checksum is computed.
struct Datagram {
  uint8_t protocol = 6;
  Bytes options;
  Bytes transport;
  int total_length = -1;
  unsigned flags_offset = 0;
  int ihl = -1;
  bool transport_checksum = true;
  uint8_t ttl = 64;

  Bytes build() const {
    Bytes header(20);
    const size_t header_length = 20 + options.size();
    header[0] = static_cast<uint8_t>(0x40 | (ihl >= 0 ? ihl : static_cast<int>(header_length / 4)));
    put16(header, 2, total_length >= 0 ? static_cast<unsigned>(total_length)
                                       : static_cast<unsigned>(header_length + transport.size()));
    put16(header, 4, 0x0001);
    put16(header, 6, flags_offset);
    header[8] = ttl;
    header[9] = protocol;
    const uint8_t addresses[] = {198, 51, 100, 7, 192, 0, 2, 10};
    std::memcpy(header.data() + 12, addresses, sizeof addresses);
    Bytes bytes = header + options + transport;
    const USHORT header_checksum = InternetChecksumFinish(InternetChecksumAdd(0, bytes.data(), header_length));
    std::memcpy(bytes.data() + 10, &header_checksum, 2);
    if (transport_checksum) fill_transport_checksum(bytes.data(), bytes.data() + header_length, transport.size());
    return bytes;
  }

  // The checksum of the message behind `ipv4_header`, with the pseudo-header for TCP and UDP.
  static void fill_transport_checksum(const uint8_t* ipv4_header, uint8_t* message, size_t length) {
    const uint8_t protocol = ipv4_header[9];
    const size_t at = protocol == 6 ? 16 : protocol == 17 ? 6 : protocol == 1 ? 2 : length;
    if (at + 2 > length) return;
    message[at] = message[at + 1] = 0;
    ULONG sum = 0;
    if (protocol != 1) {
      uint8_t pseudo[12] = {};
      std::memcpy(pseudo, ipv4_header + 12, 8);
      pseudo[9] = protocol;
      pseudo[10] = static_cast<uint8_t>(length >> 8);
      pseudo[11] = static_cast<uint8_t>(length);
      sum = InternetChecksumAdd(sum, pseudo, sizeof pseudo);
    }
    const USHORT checksum = InternetChecksumFinish(InternetChecksumAdd(sum, message, length));
    std::memcpy(message + at, &checksum, 2);
  }
};

// The value a checksum finding carries when the message holds `stored` where `correct` belongs
// (both in network order): the complement of the one's-complement sum over the message.
inline ULONG residue(unsigned correct, unsigned stored) {
  unsigned sum = (~correct & 0xFFFF) + stored;
  sum = (sum & 0xFFFF) + (sum >> 16);
  return ~sum & 0xFFFF;
}

inline unsigned get16(const Bytes& bytes, size_t at) { return unsigned{bytes[at]} << 8 | bytes[at + 1]; }

// The messages the checks give, each written out as a log line would hold it.
struct MessageLog {
  std::vector<std::string> lines;
  PktCheckLog log{&MessageLog::write, this};

  static VOID write(PVOID context, const PktCheckMessage* message) {
    char text[200];
    std::snprintf(text, sizeof text, message->format, message->context, message->args[0], message->args[1],
                  message->args[2]);
    static_cast<MessageLog*>(context)->lines.emplace_back(text);
  }
};

// What a check is expected to find: no code for a sound packet; the message as the log writes it
// (empty for a rule without one).
struct Expected {
  ULONG code = 0;
  ULONG value1 = 0;
  ULONG value2 = 0;
  std::string message;
};

// The packet checked whole, the way the detector checks it, held to `expected`.
inline void ExpectCheck(const Bytes& packet, const Expected& expected, BOOLEAN embedded = FALSE) {
  PktCheckResult result{};
  MessageLog messages;
  const BOOLEAN sound = PktCheckIPv4(packet.data(), static_cast<ULONG>(packet.size()), embedded, &result,
                                     &messages.log);
  EXPECT_EQ(sound, expected.code == 0);
  EXPECT_EQ(result.kind, kPktCheckResultKind);
  EXPECT_EQ(result.length, 20u);
  EXPECT_EQ(result.code, expected.code) << std::hex << "0x" << result.code;
  EXPECT_EQ(result.value1, expected.value1);
  EXPECT_EQ(result.value2, expected.value2);
  // A sound error message may still bring the message of its quoted header's length.
  if (expected.code == 0) return;
  if (expected.message.empty()) {
    EXPECT_TRUE(messages.lines.empty()) << messages.lines.front();
  } else {
    ASSERT_FALSE(messages.lines.empty());
    EXPECT_EQ(messages.lines.back(), expected.message);
  }
}

struct CheckCase {
  const char* name;
  Bytes packet;
  Expected expected;
};

inline void ExpectCases(const std::vector<CheckCase>& cases, BOOLEAN embedded = FALSE) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCheck(c.packet, c.expected, embedded);
  }
}

}  // namespace pkt_check_testing
