// Header signing: packets signed with one association and parsed, checked and stripped with its
// mirrored peer's, against OpenSSL's HMAC over the covered bytes (mutable fields and ICV zeroed).

#include "netpkt/packet_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captures/capture_file.h"
#include "crypto/packet_crypto.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "netpkt/packet_pieces.h"
#include "netpkt/transform_support.h"
#include "testing/associations/digests.h"
#include "testing/associations/transform_packets.h"
#include "testing/associations/transform_test.h"
#include "testing/captures/tshark.h"

namespace association_testing {
namespace {

// Pool tag of the piece lists that validation and digesting grow; the piece-list test reads its
// allocation counts through km::control::pool_stats and injects failures with fail_nth_allocation.
constexpr ULONG kPieceListTag = km::pool_tag("tPpl");
// Four option bytes that make the IP header 24 bytes instead of 20, which keeps it a multiple of
// four; the tamper cases reach the option at kMac + 22.
const Bytes kRouterAlert = {0x94, 0x04, 0x00, 0x00};

// The header length and the ICV length of the settings.
size_t ah_length(const TransformSettings& s) {
  // Below scope 2 the header is only the 12 fixed bytes with no ICV; otherwise 16 bytes precede
  // the ICV, so digest 2 gives 16 + 20 = 36 and any other digest 16 + 16 = 32.
  if (s.header_scope < 2) return 12;
  return s.header_digest == 2 ? 36 : 32;
}
// Always the header length minus 16 when an ICV exists, so the two helpers agree: 36 → 20, 32 →
// 16, 12 → 0.
size_t icv_length(const TransformSettings& s) { return s.header_scope < 2 ? 0 : (s.header_digest == 2 ? 20 : 16); }

// The ICV a signed frame should carry: the setting's digest over the covered bytes with the time to
// live, the fragment word, the checksum and the ICV zeroed.
Bytes expected_icv(const TransformSettings& s, const Bytes& frame) {
  // The IHL nibble counts 32-bit words, so a 0x46 first byte gives 24 bytes.
  const size_t ihl = (frame[kMac] & 0x0F) * 4u;
  // Scope 2 covers only the IP header; any other scope covers the whole datagram up to its total
  // length field. That is why payload and sequence tampering pass scope 2 but fail scope 3.
  const size_t covered = s.header_scope == 2 ? ihl : get16(frame, kMac + 2);
  Bytes bytes(frame.begin() + kMac, frame.begin() + kMac + covered);
  // Only the TTL, the fragment word and the checksum are zeroed; the type of service stays
  // covered, so changing it must fail.
  bytes[8] = bytes[6] = bytes[7] = bytes[10] = bytes[11] = 0;
  // The ICV starts 16 bytes into the header that follows the IP header. Under scope 2 that offset
  // lies past the covered bytes, so the bound check zeroes nothing.
  for (size_t i = 0; i < icv_length(s) && ihl + 16 + i < bytes.size(); ++i) bytes[ihl + 16 + i] = 0;
  Bytes icv = header_icv(s.header_digest, first_key(), bytes);
  // Cut to the ICV length, for example 20 bytes for digest 2; vector::resize pads with zero bytes
  // if the digest came back shorter.
  icv.resize(icv_length(s));
  return icv;
}

// The start of the receiver's line for a packet that passed.
std::string checked_line_for(size_t icv) {
  char line[64];
  // Only the prefix up to "[" is built, so count_lines_containing matches the line whatever ICV
  // bytes the driver logs after it.
  if (icv == 0) return "AH: Packet auth checked (SPI=0x1234ABCD): empty digest";
  std::snprintf(line, sizeof line, "AH: Packet auth checked (SPI=0x1234ABCD): (%zu) [", icv);
  return line;
}

// The fixture's send() runs the first routine; receive() runs the other two in order.
constexpr TransformRoutines kSigning = {AhSignIPPacket, AH_ParseHeader, AH_ValidateSignedPacket};

// send() signs, receive() parses and validates.
class PacketSigningTest : public TransformTest<kSigning> {
 protected:
  // The frame signed with the host's association of the pair.
  static Bytes signed_frame(const MirroredPair& pair, const Bytes& frame) {
    // The frame is split at byte 30 so signing has to work across two runs.
    TransformPacket packet(frame, {30});
    // EXPECT rather than ASSERT, because a fatal assertion cannot return a value; on failure the
    // unsigned bytes come back and later checks fail instead.
    EXPECT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
    return packet.bytes();
  }
};

// ---- Layouts, round trips and the oracle

struct LayoutCase {
  const char* name;
  Bytes options;
  std::vector<ULONG> splits;
};

TEST_F(PacketSigningTest, EverySettingSignsChecksAndRestoresTheDatagram) {
  // Each layout moves the run boundaries: none, two inside the headers, or three with an option
  // present.
  const LayoutCase layouts[] = {
      {"Contiguous", {}, {}},
      {"SplitInTheHeader", {}, {20, 45}},
      {"OptionsAndSplits", kRouterAlert, {16, 36, 70}},
  };
  for (const NamedSettings& setting : header_settings()) {
    for (const LayoutCase& layout : layouts) {
      SCOPED_TRACE(setting.name + " " + layout.name);
      const TransformSettings& s = setting.settings;
      MirroredPair pair(s);
      Datagram datagram;
      datagram.options = layout.options;
      const Bytes original = frame(datagram);
      // The IP header length is 20, or 24 with kRouterAlert; the AH header is inserted right after
      // it, at offset ah.
      const size_t ihl = 20 + layout.options.size();
      const size_t ah = kMac + ihl;
      const size_t length = ah_length(s);

      TransformPacket packet(original, layout.splits);
      ASSERT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
      const Bytes signed_bytes = packet.bytes();
      // Signing grows the frame by exactly the header length, for example 36 bytes for scope 3
      // with digest 2.
      ASSERT_EQ(signed_bytes.size(), original.size() + length);
      EXPECT_EQ(signed_bytes[kMac + 9], kIpProtocolAH);
      EXPECT_EQ(get16(signed_bytes, kMac + 2), ihl + datagram.payload + length);
      // A ones' complement sum of 0xFFFF over the header means the checksum was recomputed after
      // the protocol and length changed.
      EXPECT_EQ(ones_complement_sum(signed_bytes.data() + kMac, ihl), 0xFFFFu);
      EXPECT_EQ(signed_bytes[kMac + 8], datagram.ttl);
      EXPECT_EQ(get16(signed_bytes, kMac + 6), datagram.flags_and_offset);
      // The option bytes are copied through unchanged.
      EXPECT_TRUE(std::equal(original.begin() + kMac + 20, original.begin() + ah, signed_bytes.begin() + kMac + 20));
      // The next header byte keeps the datagram's own protocol, 17, which parsing later reports as
      // ip_protocol.
      EXPECT_EQ(signed_bytes[ah], 17);
      // The length field is the header length in 32-bit words minus two: 36/4 - 2 = 7, 32 → 6, 12
      // → 1.
      EXPECT_EQ(signed_bytes[ah + 1], length / 4 - 2);
      EXPECT_EQ(get16(signed_bytes, ah + 2), 0u);
      EXPECT_EQ(get32(signed_bytes, ah + 4), kSpi);
      // A fresh association numbers its first packet 1.
      EXPECT_EQ(get32(signed_bytes, ah + 8), 1u);
      const size_t icv = icv_length(s);
      if (icv != 0) {
        // The ICV length sits little-endian in the two bytes after the fixed header, followed by
        // two zero bytes.
        EXPECT_EQ(signed_bytes[ah + 12] | signed_bytes[ah + 13] << 8, static_cast<int>(icv));
        EXPECT_EQ(get16(signed_bytes, ah + 14), 0u);
        EXPECT_EQ(Bytes(signed_bytes.begin() + ah + 16, signed_bytes.begin() + ah + 16 + icv),
                  expected_icv(s, signed_bytes));
      }
      // The original transport bytes follow the AH header, shifted by its length.
      EXPECT_TRUE(std::equal(original.begin() + ah, original.end(), signed_bytes.begin() + ah + length));

      const std::string checked_line = checked_line_for(icv);
      // The count is taken before the receive so the last check proves exactly one new checked
      // line.
      const size_t checked_before = count_lines_containing(checked_line);
      // The received packet uses the same splits, so parsing and validation also cross run
      // boundaries.
      TransformPacket received(signed_bytes, layout.splits);
      FilteringContext filtering;
      ASSERT_EQ(receive(received, pair.peer.get(), &filtering), STATUS_SUCCESS);
      // The context's SPI and sequence fields point at big-endian header bytes, read here through
      // get32.
      EXPECT_EQ(get32(Bytes(filtering.transform_spi, filtering.transform_spi + 4), 0), kSpi);
      EXPECT_EQ(get32(Bytes(filtering.transform_sequence, filtering.transform_sequence + 4), 0), 1u);
      EXPECT_EQ(filtering.ip_protocol, 17);
      EXPECT_EQ(filtering.transport_offset, ah + length);
      EXPECT_EQ(filtering.transport_length, datagram.payload);
      // Validation zeroes mutable fields only for the digest; the packet itself must come back
      // byte for byte.
      EXPECT_EQ(received.bytes(), signed_bytes) << "validation changed the packet";
      // Saved so the test can check that removal pulls the payload offset back by exactly the
      // header length.
      const ULONG64 payload_offset = filtering.payload_offset;
      ASSERT_EQ(AH_RemoveHeader(received.get(), &filtering), STATUS_SUCCESS);
      // Removal must restore the original frame, including the protocol byte, the total length and
      // the checksum.
      EXPECT_EQ(received.bytes(), original);
      EXPECT_EQ(filtering.transport_offset, ah);
      EXPECT_EQ(filtering.payload_offset, payload_offset - length);
      EXPECT_EQ(count_lines_containing(checked_line), checked_before + 1);
    }
  }
}

TEST_F(PacketSigningTest, ALinearPacketSignsAndStripsThroughThePayloadFallbacks) {
  const TransformSettings s = signing(3, 2);
  MirroredPair pair(s);
  const Bytes original = frame(Datagram{});
  LinearDataBufferPacket* packet = nullptr;
  // The buffer is sized for original.size() + 36, the 36 bytes that signing(3, 2) inserts.
  ASSERT_EQ(LinearDataBufferPacketWrapper_Create(0, original.size(), original.size() + 36, nullptr, nullptr, &packet),
            STATUS_SUCCESS);
  std::copy(original.begin(), original.end(), packet->data);
  FilteringContext filtering = filtering_for(packet, pair.host.get());
  ASSERT_EQ(AhSignIPPacket(packet, &filtering), STATUS_SUCCESS);
  const Bytes signed_bytes(packet->data, packet->data + packet->data_length);
  EXPECT_EQ(signed_bytes.size(), original.size() + 36);
  // The sequence number sits 28 bytes into the datagram: 20 bytes of IP header plus 8.
  EXPECT_EQ(get32(signed_bytes, kMac + 28), 1u);
  EXPECT_EQ(Bytes(signed_bytes.begin() + kMac + 36, signed_bytes.begin() + kMac + 56), expected_icv(s, signed_bytes));
  // The context is rebuilt for the peer because signing moved the offsets the host's context held.
  filtering = filtering_for(packet, pair.peer.get());
  ULONG stop_code = 0;
  ASSERT_EQ(AH_ParseHeader(&filtering, &stop_code), STATUS_SUCCESS);
  ASSERT_EQ(AH_ValidateSignedPacket(packet, &filtering), STATUS_SUCCESS);
  ASSERT_EQ(AH_RemoveHeader(packet, &filtering), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(packet->data, packet->data + packet->data_length), original);
  ExternalPacketRelease(packet, 0, 0);
}

TEST_F(PacketSigningTest, DigestsWithoutAnAlgorithmCarryAZeroIcvThePeerAccepts) {
  const TransformSettings s = signing(3, 1);
  MirroredPair pair(s);
  const Bytes signed_bytes = signed_frame(pair, frame(Datagram{}));
  // Digest 1 still reserves a 16-byte ICV, and it is all zeros.
  EXPECT_EQ(Bytes(signed_bytes.begin() + kMac + 36, signed_bytes.begin() + kMac + 52), Bytes(16, 0));
  TransformPacket received(signed_bytes);
  FilteringContext filtering;
  EXPECT_EQ(receive(received, pair.peer.get(), &filtering), STATUS_SUCCESS);
  EXPECT_EQ(pair.peer.driver_context()->owned, 1u) << "a template of no method is recorded as ready";
  EXPECT_EQ(pair.peer.driver_context()->owned_block, 0u);
}

TEST_F(PacketSigningTest, SequenceNumbersCountFromOneAndTheLogNamesTheDigest) {
  // Scope 2 with digest 0 gives a 16-byte ICV, hence "(16) [" in the sender's log.
  const TransformSettings s = signing(2, 0);
  MirroredPair pair(s);
  // Each send on the same association takes the next number: 1, 2, 3.
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    const Bytes signed_bytes = signed_frame(pair, frame(Datagram{}));
    EXPECT_EQ(get32(signed_bytes, kMac + 28), expected);
  }
  EXPECT_EQ(count_lines_containing("Digest Sent (SPI=0x1234ABCD): (16) ["), 3u);
  TransformSettings none;
  // Default settings with SPI 0x77; the sender logs "empty digest" because there is no ICV.
  MirroredPair unsigned_pair(none, first_key(), second_key(), 0x77);
  signed_frame(unsigned_pair, frame(Datagram{}));
  EXPECT_EQ(count_lines_containing("Digest Sent (SPI=0x00000077): empty digest"), 1u);
}

TEST_F(PacketSigningTest, TsharkDissectsSignedFrames) {
  // The capture is written into the sandbox so tshark can read it back from disk.
  const std::filesystem::path file = sandbox_root() / "signed.pcap";
  std::vector<std::string> expected;
  {
    captures::CaptureWriter writer(file);
    UINT64 time = 1;
    for (const NamedSettings& setting : header_settings()) {
      MirroredPair pair(setting.settings);
      Datagram datagram;
      // Protocol 253 is carried through as the next header value that tshark reports.
      datagram.protocol = 253;
      // Options are added only for scope 2, so both option layouts appear in the capture.
      datagram.options = setting.settings.header_scope == 2 ? kRouterAlert : Bytes{};
      writer.write(time++, signed_frame(pair, frame(datagram)));
      // One expected tshark row per setting: SPI in lowercase hex, sequence 1 from a new pair,
      // next header 253, and the length field.
      expected.push_back("0x1234abcd\t1\t253\t" + std::to_string(ah_length(setting.settings) / 4 - 2));
    }
    // Closed inside the block so the file is complete before tshark opens it.
    writer.close();
  }
  const std::optional<std::vector<std::string>> problems = capture_builders::tshark_problems(file);
  // No result means tshark is not available, so the test is skipped rather than failed.
  if (!problems) GTEST_SKIP() << capture_builders::kNoTshark;
  EXPECT_THAT(*problems, ::testing::IsEmpty());
  // Tab-separated fields, one row per frame; tshark's stderr is discarded so only rows are read.
  const std::string command = "tshark -n -r '" + file.string() +
                              "' -T fields -e ah.spi -e ah.sequence -e ah.next_header -e ah.length 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  EXPECT_EQ(lines, expected);
}

// ---- Validation

struct TamperCase {
  const char* name;
  // Receives the signed bytes and the offset of the AH header, and flips the byte under test.
  std::function<void(Bytes&, size_t ah)> tamper;
  // Whether validation should still succeed under scope 2 (IP header only) and under scope 3
  // (whole datagram).
  bool passes_scope2;
  bool passes_scope3;
};

TEST_F(PacketSigningTest, ValidationCoversWhatTheScopeSays) {
  const TamperCase cases[] = {
      {"Nothing", [](Bytes&, size_t) {}, true, true},
      {"PayloadByte", [](Bytes& b, size_t) { b.back() ^= 1; }, true, false},
      {"SequenceField", [](Bytes& b, size_t ah) { b[ah + 11] ^= 1; }, true, false},
      {"SourceAddress", [](Bytes& b, size_t) { b[kMac + 12] ^= 1; }, false, false},
      {"TypeOfService", [](Bytes& b, size_t) { b[kMac + 1] ^= 4; }, false, false},
      {"Identification", [](Bytes& b, size_t) { b[kMac + 5] ^= 1; }, false, false},
      {"Option", [](Bytes& b, size_t) { b[kMac + 22] ^= 1; }, false, false},
      {"IcvByte", [](Bytes& b, size_t ah) { b[ah + 16] ^= 0x80; }, false, false},
      {"TimeToLive", [](Bytes& b, size_t) { b[kMac + 8] = 3; }, true, true},
      {"FragmentWord",
       [](Bytes& b, size_t) {
         // The flags and offset are rewritten; both are zeroed for the digest, so the packet still
         // passes.
         b[kMac + 6] = 0x20;
         b[kMac + 7] = 0x10;
       },
       true, true},
      {"Checksum", [](Bytes& b, size_t) { b[kMac + 10] ^= 0xFF; }, true, true},
  };
  for (uint32_t scope : {2u, 3u}) {
    // Digest 1 is left out because its all-zero ICV would not detect tampering.
    for (uint32_t digest : {0u, 2u, 3u}) {
      const TransformSettings s = signing(scope, digest);
      MirroredPair pair(s);
      Datagram datagram;
      // An option is present so the Option case at kMac + 22 hits option bytes rather than an
      // address.
      datagram.options = kRouterAlert;
      const Bytes signed_bytes = signed_frame(pair, frame(datagram));
      for (const TamperCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " scope " + std::to_string(scope) + " digest " + std::to_string(digest));
        Bytes bytes = signed_bytes;
        // With the 24-byte header the AH header starts at kMac + 24.
        c.tamper(bytes, kMac + 24);
        // The split at byte 25 puts a run boundary inside the IP header.
        TransformPacket received(bytes, {25});
        FilteringContext filtering;
        const bool passes = scope == 2 ? c.passes_scope2 : c.passes_scope3;
        EXPECT_EQ(receive(received, pair.peer.get(), &filtering), passes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        // Even a refused packet must come back unchanged.
        EXPECT_EQ(received.bytes(), bytes) << "validation changed the packet";
      }
    }
  }
  EXPECT_GT(count_lines_containing("AH: Malformed packet. Expected info: SPI=0x1234ABCD: ("), 0u);
  // Each refusal logs an expected line and a received line, so the two counts match.
  EXPECT_EQ(count_lines_containing("AH: Malformed packet. Expected info"),
            count_lines_containing("AH: Malformed packet. Received info"));
}

struct RefusalCase {
  const char* name;
  std::function<void(Bytes&)> tamper;
  const char* line;
};

TEST_F(PacketSigningTest, MalformedHeadersAreRefusedBeforeAnyDigest) {
  // With scope 3 and digest 2 the header starts at kMac + 20 and is 36 bytes. A length byte of 8
  // means (8 + 2) * 4 = 40; offset kMac + 32 is the ICV length field; 50 replaces the protocol;
  // truncation leaves 40 bytes after the MAC; a total length of 50 leaves 30 bytes after the IP
  // header, fewer than 36.
  const RefusalCase cases[] = {
      {"LengthByte", [](Bytes& b) { b[kMac + 21] = 8; }, "Malformed packet: AH length mismatch, expected 36, found 40"},
      {"IcvLengthField", [](Bytes& b) { b[kMac + 32] = 16; },
       "Malformed packet: AH digest length mismatch, expected 20, found 16"},
      {"NotAh", [](Bytes& b) { b[kMac + 9] = 50; }, "AH: Packet without AH (protocol 50) for an AH association"},
      {"Truncated", [](Bytes& b) { b.resize(kMac + 40); }, "Malformed packet: 40"},
      {"DatagramEndsInTheHeader", [](Bytes& b) { put16(b, kMac + 2, 20 + 30); }, "Malformed packet: 30"},
  };
  const TransformSettings s = signing(3, 2);
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    MirroredPair pair(s);
    Bytes bytes = signed_frame(pair, frame(Datagram{}));
    c.tamper(bytes);
    TransformPacket received(bytes);
    // Validation is called directly on a context from filtering_for, without the parse step that
    // receive() would run.
    FilteringContext filtering = filtering_for(received, pair.peer.get());
    EXPECT_EQ(AH_ValidateSignedPacket(received.get(), &filtering), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines_containing(c.line), 1u);
    // A zero owned count shows each refusal happened before any HMAC template was made.
    EXPECT_EQ(pair.peer.driver_context()->owned, 0u) << "a digest was computed";
    EXPECT_EQ(received.bytes(), bytes);
  }
}

TEST_F(PacketSigningTest, AnotherProtocolPassesNoValidationAndIsLeftByRemoval) {
  const TransformSettings s = signing(3, 0);
  MirroredPair pair(s);
  const Bytes plain = frame(Datagram{});
  TransformPacket packet(plain);
  FilteringContext filtering = filtering_for(packet, pair.peer.get());
  // A packet without AH cannot pass validation, but removal treats it as nothing to strip and
  // succeeds.
  EXPECT_EQ(AH_ValidateSignedPacket(packet.get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AH_RemoveHeader(packet.get(), &filtering), STATUS_SUCCESS);
  EXPECT_EQ(packet.bytes(), plain);
}

TEST_F(PacketSigningTest, WithoutAnAssociationNothingIsSignedOrChecked) {
  const Bytes plain = frame(Datagram{});
  TransformPacket packet(plain);
  // A null association makes both signing and validation refuse and leaves the packet untouched.
  FilteringContext filtering = filtering_for(packet, nullptr);
  EXPECT_EQ(AhSignIPPacket(packet.get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AH_ValidateSignedPacket(packet.get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(packet.bytes(), plain);
  EXPECT_EQ(count_lines_containing("AhSignIPPacket: AH required, but no SA present"), 1u);
  EXPECT_EQ(count_lines_containing("AH_ValidateSignedPacket: AH required, but no SA present"), 1u);
}

// ---- Signing failures leave the packet as it came

TEST_F(PacketSigningTest, AFrameShorterThanItsDatagramIsNotSigned) {
  const TransformSettings s = signing(3, 0);
  MirroredPair pair(s);
  Datagram datagram;
  // The total length field claims 94 bytes, more than the frame holds.
  datagram.total_length = 20 + 64 + 10;
  const Bytes short_frame = frame(datagram);
  TransformPacket packet(short_frame);
  EXPECT_EQ(send(packet, pair.host.get()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(packet.bytes(), short_frame);
  // A refused packet consumes no sequence number.
  EXPECT_EQ(pair.host.get()->sequence, 0u);
}

TEST_F(PacketSigningTest, ALengthPastTheIPv4LimitLeavesThePacketAsItWas) {
  const TransformSettings s = signing(2, 2);
  MirroredPair pair(s);
  Datagram datagram;
  // 65535 - 55 = 65480 payload bytes give a 65500-byte datagram; adding 36 makes 65536.
  datagram.payload = 0xFFFF - 20 - 35;  // 36 more bytes pass the limit by one
  const Bytes big = frame(datagram);
  TransformPacket packet(big, {1000, 40000});
  EXPECT_EQ(send(packet, pair.host.get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(packet.bytes(), big);
  EXPECT_EQ(pair.host.get()->sequence, 0u);
  // One byte fewer makes exactly 65535, the largest total length a 16-bit field holds.
  datagram.payload -= 1;  // exactly 65535 fits
  TransformPacket fitting(frame(datagram));
  EXPECT_EQ(send(fitting, pair.host.get()), STATUS_SUCCESS);
  EXPECT_EQ(get16(fitting.bytes(), kMac + 2), 0xFFFFu);
}

TEST_F(PacketSigningTest, UsedUpSequenceNumbersLeaveThePacketUnsigned) {
  MirroredPair pair(signing(3, 2));
  // The association starts at its last sequence number, so no number is left to give out.
  pair.host.get()->sequence = kTransformLastSequence;
  const Bytes plain = frame(Datagram{});
  TransformPacket packet(plain, {30});
  EXPECT_EQ(send(packet, pair.host.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(packet.bytes(), plain);
  // The refusal leaves the counter where it was instead of wrapping it.
  EXPECT_EQ(pair.host.get()->sequence, kTransformLastSequence);
}

TEST_F(PacketSigningTest, AFailedDigestTakesTheHeaderOutAgain) {
  const TransformSettings s = signing(3, 0);
  MirroredPair pair(s);
  // Pointing the key at the end of the variable record makes HMAC template creation fail.
  pair.host.get()->pipeline_keys[0].offset = pair.host.get()->variable_size;  // the key lies outside the record
  const Bytes plain = frame(Datagram{});
  TransformPacket packet(plain, {20});
  EXPECT_EQ(send(packet, pair.host.get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(packet.bytes(), plain);
  // 0xC000000D is the NTSTATUS value of STATUS_INVALID_PARAMETER, the status send() returns.
  EXPECT_EQ(count_lines_containing("CreateHMACTemplate failed: 0xC000000D"), 1u);
  // No template is left owned after the failure.
  EXPECT_EQ(pair.host.driver_context()->owned, 0u);
}

TEST_F(PacketSigningTest, EthernetPaddingStaysBehindTheDatagram) {
  const TransformSettings s = signing(3, 2);
  MirroredPair pair(s);
  // Six trailer bytes follow the datagram, as Ethernet padding would.
  const Bytes padded = frame({.payload = 10, .trailer = 6});
  TransformPacket packet(padded);
  // The effective size excludes the padding, so signing works on the datagram alone.
  EXPECT_EQ(ExternalPacketGetEffectiveSize(packet.get()), padded.size() - 6);
  ASSERT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
  const Bytes signed_bytes = packet.bytes();
  // The total length is 20 + 36 + 10 = 66, still excluding the padding.
  EXPECT_EQ(get16(signed_bytes, kMac + 2), 20u + 36 + 10);
  // The padding stays zero at the end of the frame, behind the inserted header and the payload.
  EXPECT_EQ(Bytes(signed_bytes.end() - 6, signed_bytes.end()), Bytes(6, 0));
  EXPECT_EQ(Bytes(signed_bytes.begin() + kMac + 36, signed_bytes.begin() + kMac + 56), expected_icv(s, signed_bytes));
}

// ---- Piece lists

TEST_F(PacketSigningTest, AGrownPieceListIsFreedOnEveryWayOut) {
  const TransformSettings s = signing(3, 2);
  MirroredPair pair(s);
  Datagram datagram;
  // A 300-byte payload gives enough bytes to split into many runs.
  datagram.payload = 300;
  const Bytes signed_bytes = signed_frame(pair, frame(datagram));
  const auto before = km::control::pool_stats(kPieceListTag);
  ChoppedPacket received(signed_bytes, 34, 16);  // 20 runs behind the header: the list grows twice
  FilteringContext filtering = filtering_for(received.get(), pair.peer.get());
  EXPECT_EQ(AH_ValidateSignedPacket(received.get(), &filtering), STATUS_SUCCESS);
  auto after = km::control::pool_stats(kPieceListTag);
  // Two new allocations show the piece list grew twice, and live_blocks of zero shows both were
  // freed.
  EXPECT_EQ(after.allocations, before.allocations + 2);
  EXPECT_EQ(after.live_blocks, 0u);

  // The list cannot grow, at first or later: validation fails and nothing is left.
  for (uint64_t failing : {1u, 2u}) {
    SCOPED_TRACE(failing);
    // Failing the first or the second growth covers both the initial and a later allocation.
    km::control::fail_nth_allocation(kPieceListTag, failing);
    filtering = filtering_for(received.get(), pair.peer.get());
    EXPECT_EQ(AH_ValidateSignedPacket(received.get(), &filtering), STATUS_INSUFFICIENT_RESOURCES);
    km::control::reset_pool_failures();
    EXPECT_EQ(km::control::pool_stats(kPieceListTag).live_blocks, 0u);
  }

  // The sender's digest over as many runs.
  Bytes zeroed = signed_bytes;
  // The sender's digest is computed over the frame with the TTL, fragment word and checksum
  // already zeroed, as in expected_icv.
  zeroed[kMac + 8] = zeroed[kMac + 6] = zeroed[kMac + 7] = zeroed[kMac + 10] = zeroed[kMac + 11] = 0;
  // The 20 ICV bytes at kMac + 36 are zeroed too, as the sender sees them before writing the ICV.
  std::fill(zeroed.begin() + kMac + 36, zeroed.begin() + kMac + 56, 0);
  ChoppedPacket sender(zeroed, 34, 16);
  FilteringContext sending = filtering_for(sender.get(), pair.host.get());
  // The field starts with the little-endian ICV length 20 and two zero bytes; the digest is
  // written into the 20 bytes after them.
  UCHAR icv_field[24] = {20, 0, 0, 0};
  EXPECT_EQ(AH_CalculatePacketDigest(&sending, sender.get(), icv_field), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(icv_field + 4, icv_field + 24), expected_icv(s, signed_bytes));
  km::control::fail_nth_allocation(kPieceListTag, 1);
  // A failed list allocation also fails the sender's digest and leaves no block behind.
  EXPECT_EQ(AH_CalculatePacketDigest(&sending, sender.get(), icv_field), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  EXPECT_EQ(km::control::pool_stats(kPieceListTag).live_blocks, 0u);
}

// ---- Parse

TEST_F(PacketSigningTest, AShortHeaderStopsTheParseWithItsCode) {
  // Scope 0 gives a header of just the 12 fixed bytes.
  const TransformSettings s = signing(0, 0);
  MirroredPair pair(s);
  Bytes bytes = signed_frame(pair, frame(Datagram{}));
  TransformPacket packet(bytes);
  FilteringContext filtering = filtering_for(packet, pair.peer.get());
  // The transport length is set to 11, one byte short of the fixed header.
  filtering.transport_length = 11;
  ULONG stop_code = 0;
  // The parse returns STATUS_NOT_IMPLEMENTED and reports the reason through the stop code.
  EXPECT_EQ(AH_ParseHeader(&filtering, &stop_code), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(stop_code, kFilterStopMalformedHeader);
  EXPECT_EQ(filtering.transform_header, nullptr);
  EXPECT_EQ(count_lines_containing("AH: Received malformed packet: too short 11, expected at least 12"), 1u);
}

TEST_F(PacketSigningTest, TheParseReadsTheTwelveFixedBytesOnly) {
  const TransformSettings s = signing(0, 0);
  MirroredPair pair(s);
  Bytes bytes = signed_frame(pair, frame(Datagram{}));
  // A length byte of 0xFF claims (255 + 2) * 4 = 1028 bytes; the parse ignores it.
  bytes[kMac + 21] = 0xFF;                                // claims 1028 bytes
  TransformPacket packet(bytes, {kMac + 25, kMac + 30});  // the fixed bytes span three runs
  FilteringContext filtering = filtering_for(packet, pair.peer.get());
  ULONG stop_code = 0;
  ASSERT_EQ(AH_ParseHeader(&filtering, &stop_code), STATUS_SUCCESS);
  // Because the fixed bytes span three runs, they are gathered into the scratch buffer rather than
  // pointed to in place.
  EXPECT_EQ(filtering.transform_header, filtering.scratch_buffer);
  EXPECT_EQ(Bytes(filtering.transform_header, filtering.transform_header + 12),
            Bytes(bytes.begin() + kMac + 20, bytes.begin() + kMac + 32));
  EXPECT_EQ(filtering.transform_spi, filtering.transform_header + 4);
  EXPECT_EQ(filtering.transform_sequence, filtering.transform_header + 8);
  // Validation, not parsing, compares the claimed length with the 12 bytes the settings expect.
  EXPECT_EQ(AH_ValidateSignedPacket(packet.get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines_containing("Malformed packet: AH length mismatch, expected 12, found 1028"), 1u);
}

// ---- Processors signing at once

using PacketSigningConcurrencyTest = PacketSigningTest;

TEST_F(PacketSigningConcurrencyTest, SequenceNumbersAreUniqueAndTheFirstPacketsLeaveOneTemplate) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 25;
  const TransformSettings s = signing(3, 2);
  MirroredPair pair(s);
  const Bytes plain = frame(Datagram{});
  std::vector<std::vector<Bytes>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        TransformPacket packet(plain, {30});
        // Only successful sends are recorded; the later size check requires that all 100
        // succeeded.
        if (send(packet, pair.host.get()) == STATUS_SUCCESS) sent[t].push_back(packet.bytes());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> sequences;
  for (const auto& packets : sent) {
    for (const Bytes& bytes : packets) {
      sequences.push_back(get32(bytes, kMac + 28));
      EXPECT_EQ(Bytes(bytes.begin() + kMac + 36, bytes.begin() + kMac + 56), expected_icv(s, bytes));
    }
  }
  std::sort(sequences.begin(), sequences.end());
  ASSERT_EQ(sequences.size(), static_cast<size_t>(kThreads * kPackets));
  // After sorting, the sequences are exactly 1 to 100, so no number was repeated or skipped across
  // threads.
  for (size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
  // Although the first packets were signed at once, the host ends up owning a single HMAC
  // template.
  EXPECT_EQ(pair.host.driver_context()->owned, 1u);
  EXPECT_NE(pair.host.driver_context()->owned_block, 0u);

  // The peer's first packets arrive at once.
  threads.clear();
  // Each thread counts into its own slot, so the counters need no locking.
  std::vector<int> validated(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Bytes& bytes : sent[t]) {
        TransformPacket received(bytes);
        FilteringContext filtering;
        if (receive(received, pair.peer.get(), &filtering) == STATUS_SUCCESS) ++validated[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(validated[t], kPackets);
  // The peer's concurrent first packets also leave an owned template block.
  EXPECT_NE(pair.peer.driver_context()->owned_block, 0u);
}

}  // namespace
}  // namespace association_testing
