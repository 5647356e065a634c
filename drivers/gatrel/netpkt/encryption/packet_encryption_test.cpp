// Payload encryption: packets encrypted with one association and parsed, decrypted and unwrapped
// with its mirrored peer's; the ciphertext and ICV against OpenSSL over the same bytes; refusals of
// frames built the way a (faulty or forging) peer would build them.

#include "netpkt/packet_encryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/packet_crypto.h"
#include "netpkt/transform_support.h"
#include "testing/associations/digests.h"
#include "testing/associations/esp_packets.h"
#include "testing/associations/transform_packets.h"
#include "testing/associations/transform_test.h"

namespace association_testing {
namespace {

constexpr size_t kIPv4 = 20;

// The frame cut to a datagram of `length` bytes, its total length and checksum following.
Bytes cut_to(Bytes frame_bytes, size_t length) {
  // Resizing both truncates and zero-extends, so the frame ends exactly `length` bytes after the
  // MAC header whatever it held before; the helper assumes a 20-byte header with no options.
  frame_bytes.resize(kMac + length);
  // The IPv4 total length sits two bytes into the header and is made to agree with the cut, so a
  // refusal is caused by the ESP layout and not by a frame that disagrees with its own header.
  put16(frame_bytes, kMac + 2, static_cast<uint32_t>(length));
  // The checksum field must be zero while the header is summed, or the old checksum would be
  // folded into the new one.
  put16(frame_bytes, kMac + 10, 0);
  // The stored checksum is the complement of the one's-complement sum, so summing the whole header
  // afterwards gives 0xFFFF, as the layout test checks.
  put16(frame_bytes, kMac + 10, ~ones_complement_sum(frame_bytes.data() + kMac, kIPv4) & 0xFFFF);
  return frame_bytes;
}

// The datagram's length after encryption, computed here from the layout.
size_t expected_size(const TransformSettings& s, size_t header, size_t payload) {
  // 8 covers the SPI and the sequence number, and 2 covers the pad length and next-header bytes.
  // For AES with SHA-1 (IV 16, ICV 20) and a 1-byte payload: 20 + 8 + 16 + 1 + 13 + 2 + 20 = 80.
  return header + 8 + esp_iv_length(s) + payload + esp_padding(s, payload) + 2 + esp_icv_length(s);
}

// Given to TransformTest as a template argument, so the fixture's send() and receive() run these
// three entry points in this order.
constexpr TransformRoutines kEncryption = {ESP_EncryptPacket, ESP_ParseHeader, ESP_DecryptPacket};

// send() encrypts, receive() parses and decrypts.
class PacketEncryptionTest : public TransformTest<kEncryption> {
 protected:
  // Whether the received frame is refused with the line, its bytes left as they were.
  void expect_refused(const TransformSettings& s, const Bytes& received, const std::string& line,
                      NTSTATUS expected = STATUS_UNSUCCESSFUL) {
    // Each call builds a fresh pair, so the peer's state never carries over from one refused case
    // to the next.
    MirroredPair pair(s);
    TransformPacket packet(received, {40});
    // The log keeps lines from earlier cases, so the check below compares against this count
    // rather than against zero.
    const size_t before = count_lines_containing(line);
    FilteringContext filtering;
    EXPECT_EQ(receive(packet, pair.peer.get(), &filtering), expected);
    // A refusal must not leave a half-decrypted frame, so the bytes are compared with the input
    // whatever the status.
    EXPECT_EQ(packet.bytes(), received);
    // An empty line skips the log check, for refusals that write no line of their own, such as a
    // payload digest above 3.
    if (!line.empty()) EXPECT_EQ(count_lines_containing(line), before + 1) << line;
  }
};

// ---- Sizes and layout

TEST_F(PacketEncryptionTest, SizesAroundTheBlockEdgeWithAndWithoutIcv) {
  // From their use across these tests, encrypting() takes the mode, the cipher (0 null, 1 AES, 2
  // unknown) and the payload digest (0 none, 1 giving a 16-byte ICV, 2 giving a 20-byte ICV).
  const NamedSettings settings[] = {
      {"AesNoIcv", encrypting(1, 1, 0)}, {"AesSha1", encrypting(1, 1, 2)},   {"AesMd5", encrypting(1, 1, 1)},
      {"NullSha1", encrypting(1, 0, 2)}, {"NullNoIcv", encrypting(1, 0, 0)},
  };
  // Padding with AES: 30 + 2 fills two blocks, 31 + 2 needs 15 bytes more.
  const struct {
    size_t payload;
    size_t aes_padding;
  } payloads[] = {{0, 14}, {1, 13}, {13, 1}, {14, 0}, {15, 15}, {29, 1}, {30, 0}, {31, 15}, {32, 14}, {46, 0}};
  for (const NamedSettings& setting : settings) {
    for (const auto& p : payloads) {
      SCOPED_TRACE(setting.name + " payload " + std::to_string(p.payload));
      const TransformSettings& s = setting.settings;
      // The null cipher has no block to fill, so it gets no padding at all.
      const size_t padding = s.cipher != 0 ? p.aes_padding : 0;
      MirroredPair pair(s);
      Datagram datagram;
      datagram.payload = p.payload;
      const Bytes original = frame(datagram);
      const size_t grown = expected_size(s, kIPv4, p.payload);
      // The size is predicted from the untouched datagram before anything is sent, and the
      // prediction must match the layout formula.
      EXPECT_EQ(ESP_GetTransformedSize(pair.host.get(), original.data() + kMac, static_cast<ULONG>(kIPv4 + p.payload)),
                grown);

      TransformPacket packet(original, {24});
      ASSERT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
      const Bytes sent = packet.bytes();
      // The frame grows by exactly the ESP overhead and nothing else, and the IPv4 total length
      // below is rewritten to match.
      ASSERT_EQ(sent.size(), kMac + grown);
      EXPECT_EQ(get16(sent, kMac + 2), grown);
      // The protocol byte at header offset 9 now names ESP; the original protocol moves into the
      // trailer.
      EXPECT_EQ(sent[kMac + 9], kIpProtocolESP);
      // Summing a header that carries a correct checksum gives 0xFFFF, so this shows the checksum
      // was recomputed after the edits.
      EXPECT_EQ(ones_complement_sum(sent.data() + kMac, kIPv4), 0xFFFFu);
      EXPECT_EQ(get32(sent, kMac + kIPv4), kSpi);
      // A new association hands out sequence number 1 first.
      EXPECT_EQ(get32(sent, kMac + kIPv4 + 4), 1u);
      const Bytes plain = esp_plaintext(s, sent);
      // The recovered plaintext is the payload, then the padding, then the two trailer bytes.
      ASSERT_EQ(plain.size(), p.payload + padding + 2);
      EXPECT_TRUE(std::equal(original.begin() + kMac + kIPv4, original.end(), plain.begin()));
      // Padding bytes count up from 1, which is what the receiver checks later.
      for (size_t i = 0; i < padding; ++i) EXPECT_EQ(plain[p.payload + i], i + 1);
      EXPECT_EQ(plain[p.payload + padding], padding);
      // The next-header byte carries the datagram's protocol, 17 with the default Datagram, the
      // same value the filtering context reports below.
      EXPECT_EQ(plain[p.payload + padding + 1], 17);
      if (s.cipher == 0) {  // the null cipher: the payload right behind the 8-byte header
        EXPECT_TRUE(std::equal(original.begin() + kMac + kIPv4, original.end(), sent.begin() + kMac + kIPv4 + 8));
      }
      FilteringContext filtering;
      // The received packet is split differently from the sent one, so decryption cannot rely on
      // how the sender's buffers were laid out.
      TransformPacket received(sent, {30});
      ASSERT_EQ(receive(received, pair.peer.get(), &filtering), STATUS_SUCCESS);
      EXPECT_EQ(filtering.ip_protocol, 17);
      // The transport length leaves out the padding and the trailer.
      EXPECT_EQ(filtering.transport_length, p.payload);
      // After decryption, transport data starts past the 8-byte ESP header and the IV.
      EXPECT_EQ(filtering.transport_offset, kMac + kIPv4 + 8 + esp_iv_length(s));
      ASSERT_EQ(ESP_RemoveHeader(received.get(), &filtering), STATUS_SUCCESS);
      EXPECT_EQ(received.bytes(), original);
      // Removing the header puts the frame back byte for byte, and the transport offset back right
      // after the IPv4 header.
      EXPECT_EQ(filtering.transport_offset, kMac + kIPv4);
    }
  }
}

TEST_F(PacketEncryptionTest, EveryPayloadSettingWrapsAndUnwrapsTheDatagram) {
  // Four bytes of IPv4 options make the header 24 bytes long, so the ESP header has to follow the
  // header's real length and not a fixed 20.
  const Bytes options = {0x94, 0x04, 0x00, 0x00};
  for (const NamedSettings& setting : payload_settings()) {
    SCOPED_TRACE(setting.name);
    const TransformSettings& s = setting.settings;
    MirroredPair pair(s);
    Datagram datagram;
    datagram.options = options;
    datagram.payload = 77;
    const Bytes original = frame(datagram);
    TransformPacket packet(original, {16, 36, 70});
    ASSERT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
    const Bytes sent = packet.bytes();
    // The options stay outside the ESP envelope and pass through unchanged.
    EXPECT_TRUE(std::equal(original.begin() + kMac + 20, original.begin() + kMac + 24, sent.begin() + kMac + 20));
    // The total length is the 24-byte header plus everything the ICV covers plus the ICV itself.
    EXPECT_EQ(esp_covered(s, sent).size() + esp_icv_length(s) + 24, get16(sent, kMac + 2));
    if (s.cipher == 2) {  // an unknown cipher lays out IV and padding but leaves the data in clear
      // 24 + 8 + 16: the header with options, the ESP header, then the IV.
      EXPECT_TRUE(std::equal(original.begin() + kMac + 24, original.end(), sent.begin() + kMac + 24 + 8 + 16));
    }
    FilteringContext filtering;
    TransformPacket received(sent, {25});
    ASSERT_EQ(receive(received, pair.peer.get(), &filtering), STATUS_SUCCESS);
    ASSERT_EQ(ESP_RemoveHeader(received.get(), &filtering), STATUS_SUCCESS);
    EXPECT_EQ(received.bytes(), original);
  }
}

// Here the ciphertext and the ICV are rebuilt independently with OpenSSL, instead of being
// round-tripped through the peer.
TEST_F(PacketEncryptionTest, EncryptionEqualsOpenSslOverSeveralBlocks) {
  for (uint32_t digest : {0u, 1u, 2u, 3u}) {
    for (size_t payload : {100u, 1000u}) {
      SCOPED_TRACE("digest " + std::to_string(digest) + " payload " + std::to_string(payload));
      const TransformSettings s = encrypting(1, 1, digest);
      MirroredPair pair(s);
      Datagram datagram;
      datagram.payload = payload;
      datagram.protocol = 6;
      const Bytes original = frame(datagram);
      TransformPacket packet(original, {50, 120});
      // The sent-digest log line names the ICV length, so with digest 0 it reads (0).
      const std::string sent_line = "(ESP)Digest Sent (SPI=0x1234ABCD): (" + std::to_string(esp_icv_length(s)) + ") [";
      const size_t lines_before = count_lines_containing(sent_line);
      ASSERT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
      EXPECT_EQ(count_lines_containing(sent_line), lines_before + 1);
      const Bytes sent = packet.bytes();
      const size_t esp = kMac + kIPv4;
      // The IV is the 16 bytes right after the SPI and the sequence number.
      const Bytes iv(sent.begin() + esp + 8, sent.begin() + esp + 24);
      // The plaintext is assembled here the way a sender must build it: payload, counting padding,
      // pad length, then protocol 6 as the next header.
      Bytes plain(original.begin() + esp, original.end());
      const size_t padding = esp_padding(s, payload);
      for (size_t i = 0; i < padding; ++i) plain.push_back(static_cast<uint8_t>(i + 1));
      plain.push_back(static_cast<uint8_t>(padding));
      plain.push_back(6);
      const Bytes full_key = first_key();
      // AES-128 takes only the first 16 bytes of the first key.
      const Bytes key(full_key.begin(), full_key.begin() + 16);
      const Bytes cipher = openssl_aes128_cbc(true, key, iv, plain);
      EXPECT_TRUE(std::equal(cipher.begin(), cipher.end(), sent.begin() + esp + 24));
      // The ICV covers the ESP header, the IV and the ciphertext, but not the IPv4 header.
      const Bytes covered(sent.begin() + esp, sent.begin() + esp + 24 + cipher.size());
      const Bytes icv(sent.begin() + esp + 24 + cipher.size(), sent.end());
      // The second key keys the payload digest; each digest value from 0 to 3 must match the
      // helper's result.
      EXPECT_EQ(icv, payload_icv(digest, second_key(), covered));
    }
  }
}

TEST_F(PacketEncryptionTest, TwoPacketsOfOneAssociationGetFreshIvsAndNumbers) {
  MirroredPair pair(encrypting(1, 1, 2));
  const Bytes original = frame(Datagram{});
  TransformPacket first(original);
  TransformPacket second(original);
  ASSERT_EQ(send(first, pair.host.get()), STATUS_SUCCESS);
  ASSERT_EQ(send(second, pair.host.get()), STATUS_SUCCESS);
  const Bytes a = first.bytes();
  const Bytes b = second.bytes();
  EXPECT_EQ(get32(a, kMac + kIPv4 + 4), 1u);
  // A second packet on the same association takes the next number.
  EXPECT_EQ(get32(b, kMac + kIPv4 + 4), 2u);
  // kMac + 28 to kMac + 44 is the IV (20 + 8, 16 bytes long), which must differ between the two
  // packets.
  EXPECT_NE(Bytes(a.begin() + kMac + 28, a.begin() + kMac + 44), Bytes(b.begin() + kMac + 28, b.begin() + kMac + 44));
}

// ---- What is refused before the packet changes

TEST_F(PacketEncryptionTest, AnEncryptionPast65535BytesLeavesThePacketAsItWas) {
  MirroredPair pair(encrypting(1, 1, 2));
  Datagram datagram;
  // 65475 bytes of payload with 11 bytes of padding give 20 + 8 + 16 + 65475 + 11 + 2 + 20 =
  // 65552, past the 16-bit total length.
  datagram.payload = 65535 - kIPv4 - 40;  // 40 bytes short of the limit: the wrapping adds more
  const Bytes original = frame(datagram);
  TransformPacket packet(original, {100});
  EXPECT_EQ(send(packet, pair.host.get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(packet.bytes(), original);
  // The size is checked before a sequence number is taken, so a refused packet leaves no gap in
  // the numbers.
  EXPECT_EQ(pair.host.get()->sequence, 0u) << "no number is taken for a packet never sent";
}

TEST_F(PacketEncryptionTest, OutgoingRefusalsLeaveThePacketUntouched) {
  Datagram short_frame;
  // The header claims 94 bytes, but the frame carries ten fewer.
  short_frame.total_length = 20 + 64 + 10;  // the frame lacks ten bytes of its datagram
  Datagram below_header;
  // A total length of 12 is shorter than the 20-byte header itself.
  below_header.total_length = 12;
  const struct {
    const char* name;
    Bytes bytes;
    TransformSettings settings;
    bool association;
    NTSTATUS expected;
  } cases[] = {
      {"NoAssociation", frame(Datagram{}), encrypting(1, 1, 2), false, STATUS_UNSUCCESSFUL},
      {"PayloadDigestAbove3", frame(Datagram{}), encrypting(1, 1, 4), true, STATUS_NOT_IMPLEMENTED},
      {"FrameShorterThanItsDatagram", frame(short_frame), encrypting(1, 1, 2), true, STATUS_INSUFFICIENT_RESOURCES},
      {"TotalLengthBelowTheHeader", frame(below_header), encrypting(1, 1, 2), true, STATUS_UNSUCCESSFUL},
      {"ModeOtherThanChaining", frame(Datagram{}), encrypting(2, 1, 2), true, STATUS_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirroredPair pair(c.settings);
    TransformPacket packet(c.bytes, {30});
    // For the first case no association is passed at all.
    EXPECT_EQ(send(packet, c.association ? pair.host.get() : nullptr), c.expected);
    EXPECT_EQ(packet.bytes(), c.bytes);
  }
  // Counted over all the cases, so only the case without an association writes this line.
  EXPECT_EQ(count_lines_containing("ESP_EncryptPacket: ESP required, but no SA present"), 1u);
  // Two cases fail with STATUS_NOT_IMPLEMENTED, but only one of them logs this line.
  EXPECT_EQ(count_lines_containing("ESP_Encrypt failed: 0xC0000002"), 1u);
}

TEST_F(PacketEncryptionTest, AFailedDigestPutsTheEncryptedPacketBack) {
  MirroredPair pair(encrypting(1, 1, 2));
  // Encryption succeeds and the digest then fails, so this checks the restore after the payload
  // was already rewritten.
  pair.host.get()->pipeline_keys[1].offset = 0x10000;  // the digest key lies outside the record
  Datagram datagram;
  datagram.payload = 45;
  const Bytes original = frame(datagram);
  TransformPacket packet(original, {20, 60});
  EXPECT_EQ(send(packet, pair.host.get()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(packet.bytes(), original);
  // The code in the line is STATUS_INVALID_PARAMETER, the status that send() returns above.
  EXPECT_EQ(count_lines_containing("ESP_CalculateDigest failed: 0xC000000D"), 1u);
}

TEST_F(PacketEncryptionTest, AFailedDigestGivesBackTheBytesBehindTheDatagram) {
  // Padding shorter than the growth, and a tail longer than it.
  for (const size_t trailer : {size_t{20}, size_t{400}}) {
    SCOPED_TRACE(trailer);
    MirroredPair pair(encrypting(1, 1, 2));
    pair.host.get()->pipeline_keys[1].offset = 0x10000;  // the digest key lies outside the record
    Datagram datagram;
    datagram.payload = 45;
    datagram.trailer = trailer;
    const Bytes original = frame(datagram);
    TransformPacket packet(original, {20, 60});
    EXPECT_EQ(send(packet, pair.host.get()), STATUS_INVALID_PARAMETER);
    // The bytes behind the datagram come back in place, whether the tail is shorter or longer than
    // the growth.
    EXPECT_EQ(packet.bytes(), original);
  }
}

TEST_F(PacketEncryptionTest, EthernetPaddingIsNotTakenIntoTheDatagram) {
  const TransformSettings s = encrypting(1, 1, 1);
  MirroredPair pair(s);
  // The 20 trailing bytes lie past the IPv4 total length, so the total length and not the frame
  // size marks the datagram's end.
  const Bytes original = frame({.payload = 6, .trailer = 20});
  TransformPacket packet(original);
  ASSERT_EQ(send(packet, pair.host.get()), STATUS_SUCCESS);
  const Bytes sent = packet.bytes();
  // The output size counts only the 6 payload bytes; the trailer is dropped, not encrypted.
  EXPECT_EQ(sent.size(), kMac + expected_size(s, kIPv4, 6));
  const Bytes plain = esp_plaintext(s, sent);
  EXPECT_TRUE(std::equal(original.begin() + kMac + kIPv4, original.begin() + kMac + kIPv4 + 6, plain.begin()));
}

TEST_F(PacketEncryptionTest, UsedUpSequenceNumbersStopTheAssociationsPackets) {
  MirroredPair pair(encrypting(1, 1, 2));
  // One number is left before the last.
  pair.host.get()->sequence = kTransformLastSequence - 1;
  const Bytes original = frame(Datagram{});
  TransformPacket last(original);
  ASSERT_EQ(send(last, pair.host.get()), STATUS_SUCCESS);
  EXPECT_EQ(get32(last.bytes(), kMac + kIPv4 + 4), kTransformLastSequence);
  TransformPacket refused(original);
  // Once the last number is used, every later packet on the association is refused and left
  // unchanged.
  EXPECT_EQ(send(refused, pair.host.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(refused.bytes(), original);
  // The counter stays at the last number; a refusal does not push it further.
  EXPECT_EQ(pair.host.get()->sequence, kTransformLastSequence);
}

// ---- Refusals of incoming frames

TEST_F(PacketEncryptionTest, DecryptionRefusalsLeaveTheFrameAsItCame) {
  const TransformSettings aes_sha1 = encrypting(1, 1, 2);
  const TransformSettings aes_plain = encrypting(1, 1, 0);
  const TransformSettings null_sha1 = encrypting(1, 0, 2);
  EspFrame good;
  good.payload = Bytes(40, 0x33);

  // An ICV over other bytes; the padding is wrong too, but the ICV is checked first.
  EspFrame forged = good;
  // The third padding byte is 9 where the sender would write 3.
  forged.padding = Bytes{1, 2, 9, 4, 5, 6};
  forged.icv = Bytes(20, 0xEE);
  EspFrame bad_padding = good;
  // The third padding byte is 4 where 3 belongs, so only the padding check can catch it.
  bad_padding.padding = Bytes{1, 2, 4, 4, 5, 6};
  EspFrame pad_beyond = good;
  pad_beyond.payload = Bytes(30, 0x44);
  pad_beyond.padding = Bytes{};
  pad_beyond.pad_length = 200;                           // 32 bytes of data cannot hold 200 bytes of padding
  const Bytes aes_frame = esp_frame(aes_sha1, good);     // D = 48, ICV 20
  const Bytes plain_frame = esp_frame(aes_plain, good);  // D = 48
  const Bytes null_frame = esp_frame(null_sha1, good);   // D = 42, ICV 20

  const struct {
    const char* name;
    TransformSettings settings;
    Bytes frame;
    std::string line;
  } cases[] = {
      {"IcvMismatch", aes_sha1, esp_frame(aes_sha1, forged),
       "ESP: Malformed packet. Received info: SPI=0x1234ABCD: (20) [EEEEEEEE"},
      {"BadPadding", aes_sha1, esp_frame(aes_sha1, bad_padding),
       "ESP: Malformed packet padding validation failed (SPI=0x1234ABCD): (6) [010204040506]"},
      {"PadLengthBeyondData", aes_sha1, esp_frame(aes_sha1, pad_beyond),
       "ESP: Malformed packet data: len(pad, trailer): 32(200, 2)"},
      {"ShorterThanHeaderAndIcv", aes_sha1, cut_to(aes_frame, 20 + 19), "ESP: Malformed packet: 39"},
      {"NegativeData", aes_sha1, cut_to(aes_frame, 20 + 20 + 8 + 2),
       "ESP: Malformed packet (data payload): " + std::to_string(static_cast<ULONG>(-14))},
      {"ShortData", aes_plain, cut_to(plain_frame, 20 + 8 + 16 + 15), "ESP: Malformed packet (data payload): 15"},
      {"PartialBlock", aes_plain, cut_to(plain_frame, 20 + 8 + 16 + 20), "ESP: Malformed packet (data payload): 20"},
      {"NullCipherBelowTrailer", null_sha1, cut_to(null_frame, 20 + 8 + 1 + 20),
       "ESP: Malformed packet (data payload): 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.settings, c.frame, c.line);
  }
  // The ICV mismatch logs the expected ICV as well as the received one, once each.
  EXPECT_EQ(count_lines_containing("ESP: Malformed packet. Expected info: SPI=0x1234ABCD: (20) ["), 1u);
  EXPECT_EQ(count_lines_containing("padding validation failed"), 1u) << "the forged ICV stops before the padding";
}

TEST_F(PacketEncryptionTest, NegativeDataIsRefusedEvenWithoutAnIcv) {
  // 20 + 8 + 16 bytes and less: the data part would be below zero, which an unsigned length makes
  // about 4 GiB.
  const TransformSettings s = encrypting(1, 1, 0);
  EspFrame spec;
  spec.payload = Bytes(14, 1);
  // 38 - 20 - 8 - 16 = -6, so even without an ICV the length check has to catch the underflow.
  expect_refused(s, cut_to(esp_frame(s, spec), 20 + 8 + 10),
                 "ESP: Malformed packet (data payload): " + std::to_string(static_cast<ULONG>(-6)));
}

TEST_F(PacketEncryptionTest, APayloadDigestAbove3IsRefusedBeforeTheFrameChanges) {
  const TransformSettings s = encrypting(1, 1, 4);
  EspFrame spec;
  spec.payload = Bytes(30, 2);
  // The refusal writes no line this test can check, so it checks only the status and that the
  // bytes are untouched.
  expect_refused(s, esp_frame(s, spec), "", STATUS_NOT_IMPLEMENTED);
}

TEST_F(PacketEncryptionTest, PeersFramesWithLongPaddingAndTheNullCipherAreAccepted) {
  EspFrame long_padding;
  long_padding.payload = Bytes(30, 7);
  long_padding.padding = Bytes{};
  // 48 bytes of padding, three full blocks: 30 + 48 + 2 = 80, a multiple of 16, so padding longer
  // than one block must be accepted.
  for (int i = 1; i <= 48; ++i) long_padding.padding->push_back(static_cast<uint8_t>(i));
  EspFrame empty;  // the null cipher with SHA-1: D = 2, an empty payload
  empty.payload = {};
  empty.next_header = 59;
  const struct {
    const char* name;
    TransformSettings settings;
    EspFrame spec;
  } cases[] = {
      {"AesPaddingOfThreeBlocks", encrypting(1, 1, 1), long_padding},
      {"NullCipherEmptyPayload", encrypting(1, 0, 2), empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirroredPair pair(c.settings);
    const Bytes received = esp_frame(c.settings, c.spec);
    TransformPacket packet(received, {37});
    FilteringContext filtering;
    ASSERT_EQ(receive(packet, pair.peer.get(), &filtering), STATUS_SUCCESS);
    EXPECT_EQ(filtering.ip_protocol, c.spec.next_header);
    EXPECT_EQ(filtering.transport_length, c.spec.payload.size());
    ASSERT_EQ(ESP_RemoveHeader(packet.get(), &filtering), STATUS_SUCCESS);
    const Bytes plain = packet.bytes();
    // After removal, the frame holds just a 20-byte header and the payload.
    ASSERT_EQ(plain.size(), kMac + 20 + c.spec.payload.size());
    EXPECT_EQ(plain[kMac + 9], c.spec.next_header);
    // The total length and the checksum are rebuilt for the smaller datagram.
    EXPECT_EQ(get16(plain, kMac + 2), 20 + c.spec.payload.size());
    EXPECT_EQ(ones_complement_sum(plain.data() + kMac, 20), 0xFFFFu);
    EXPECT_TRUE(std::equal(c.spec.payload.begin(), c.spec.payload.end(), plain.begin() + kMac + 20));
  }
  // One case uses the 16-byte ICV and the other the 20-byte one, so each length appears exactly
  // once.
  EXPECT_EQ(count_lines_containing("ESP: Packet integrity checked (SPI=0x1234ABCD): (16) ["), 1u);
  EXPECT_EQ(count_lines_containing("ESP: Packet integrity checked (SPI=0x1234ABCD): (20) ["), 1u);
}

TEST_F(PacketEncryptionTest, WithoutAnIcvTheLineSaysSoAndTheDataIsStillChecked) {
  const TransformSettings s = encrypting(1, 1, 0);
  MirroredPair pair(s);
  EspFrame spec;
  spec.payload = Bytes(17, 9);
  TransformPacket packet(esp_frame(s, spec));
  FilteringContext filtering;
  ASSERT_EQ(receive(packet, pair.peer.get(), &filtering), STATUS_SUCCESS);
  // Without an ICV, the integrity line reports a length of 0 and no bytes, while the padding and
  // length checks still run.
  EXPECT_EQ(count_lines_containing("ESP: Packet auth checked (SPI=0x1234ABCD): (0) []"), 1u);
}

TEST_F(PacketEncryptionTest, WithoutAnAssociationNothingIsDecrypted) {
  const TransformSettings s = encrypting(1, 1, 2);
  EspFrame spec;
  spec.payload = Bytes(17, 9);
  const Bytes received = esp_frame(s, spec);
  TransformPacket packet(received);
  // A filtering context with no association, so decryption and removal are called directly instead
  // of through receive().
  FilteringContext filtering = filtering_for(packet, nullptr);
  EXPECT_EQ(ESP_DecryptPacket(packet.get(), &filtering), STATUS_UNSUCCESSFUL);
  // Removal with no association is refused too, and the frame stays as it came.
  EXPECT_EQ(ESP_RemoveHeader(packet.get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(packet.bytes(), received);
  EXPECT_EQ(count_lines_containing("ESP_DecryptPacket: ESP required, but no SA present"), 1u);
}

// ---- Parse and removal

TEST_F(PacketEncryptionTest, TheParseFindsTheFieldsOrStopsOnAShortTransport) {
  const TransformSettings s = encrypting(1, 0, 0);
  EspFrame spec;
  spec.payload = Bytes(1, 0);
  MirroredPair pair(s);
  // The null cipher with no ICV: 8 + 1 + 2 gives eleven bytes of transport.
  const Bytes received = esp_frame(s, spec);  // 8 + 1 + 2: eleven bytes of transport
  TransformPacket packet(received, {kMac + 20 + 3});
  FilteringContext filtering = filtering_for(packet, pair.peer.get());
  ULONG stop_code = 0;
  // With the full transport length, the parse succeeds and sets no stop code.
  ASSERT_EQ(ESP_ParseHeader(&filtering, &stop_code), STATUS_SUCCESS);
  EXPECT_EQ(stop_code, 0u);
  EXPECT_EQ(filtering.transform_protocol, kIpProtocolESP);
  EXPECT_EQ(TransformReadBe32(filtering.transform_spi), kSpi);
  EXPECT_EQ(TransformReadBe32(filtering.transform_sequence), 1u);
  // The sequence number pointer is four bytes past the start of the ESP header.
  EXPECT_EQ(filtering.transform_sequence, filtering.transform_header + 4);

  // Cutting the reported transport length below the 10 bytes the parse needs makes it stop.
  filtering.transport_length = 9;
  EXPECT_EQ(ESP_ParseHeader(&filtering, &stop_code), STATUS_NOT_IMPLEMENTED);
  // A short transport sets stop code 5 and returns STATUS_NOT_IMPLEMENTED.
  EXPECT_EQ(stop_code, 5u);
  EXPECT_EQ(count_lines_containing("ESP: Received malformed packet: too short 9, expected at least 10"), 1u);
}

TEST_F(PacketEncryptionTest, RemovalLeavesOtherProtocolsAndRefusesLengthsThatDoNotFit) {
  const TransformSettings s = encrypting(1, 1, 0);
  MirroredPair pair(s);
  const Bytes plain = frame(Datagram{});
  TransformPacket other(plain);
  FilteringContext filtering = filtering_for(other, pair.peer.get());
  // A frame that is not ESP passes through removal unchanged and successfully.
  EXPECT_EQ(ESP_RemoveHeader(other.get(), &filtering), STATUS_SUCCESS);
  EXPECT_EQ(other.bytes(), plain);

  EspFrame spec;
  spec.payload = Bytes(20, 3);
  Bytes cut = esp_frame(s, spec);
  cut.resize(cut.size() - 5);  // the frame ends inside the last block
  TransformPacket partial(cut);
  filtering = filtering_for(partial, pair.peer.get());
  // Ciphertext ending inside a block is refused before any byte is rewritten.
  EXPECT_EQ(ESP_RemoveHeader(partial.get(), &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(partial.bytes(), cut);
}

TEST_F(PacketEncryptionTest, TheFuzzTargetsSeedsAreAcceptedByTheirAssociations) {
  // The target's first byte chooses AES-128 without an ICV, AES-128 with HMAC-SHA-1 or the null
  // cipher with HMAC-MD5, keyed as the tests key.
  const TransformSettings settings[] = {encrypting(1, 1, 0), encrypting(1, 1, 2), encrypting(1, 0, 1)};
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ESP_SEEDS_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream file(entry.path(), std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A seed needs a selector byte and at least one byte of frame.
    ASSERT_GT(input.size(), 1u);
    // The first byte modulo 3 picks one of the three settings, and the rest of the seed is the
    // frame.
    const TransformSettings& s = settings[input[0] % 3];
    MirroredPair pair(s);
    TransformPacket packet(Bytes(input.begin() + 1, input.end()));
    FilteringContext filtering;
    ASSERT_EQ(receive(packet, pair.peer.get(), &filtering), STATUS_SUCCESS);
    EXPECT_EQ(ESP_RemoveHeader(packet.get(), &filtering), STATUS_SUCCESS);
    ++seeds;
  }
  // At least one seed must be found, or the loop would pass vacuously.
  EXPECT_GT(seeds, 0u);
}

// ---- Several senders

class PacketEncryptionConcurrencyTest : public PacketEncryptionTest {};

TEST_F(PacketEncryptionConcurrencyTest, TwoThreadsSendingOnOneAssociationNeverShareANumber) {
  constexpr int kPerThread = 200;
  MirroredPair pair(encrypting(1, 1, 2));
  SecurityAssociation* association = pair.host.get();
  const Bytes original = frame(Datagram{});
  std::vector<uint32_t> numbers[2];
  // Each thread sends on the same association and records the sequence number written into each
  // packet.
  auto send = [&](std::vector<uint32_t>* seen) {
    for (int i = 0; i < kPerThread; ++i) {
      TransformPacket packet(original);
      FilteringContext filtering = filtering_for(packet, association);
      // A failure ends the thread early, and the size check below then catches the missing
      // numbers.
      if (ESP_EncryptPacket(packet.get(), &filtering) != STATUS_SUCCESS) return;
      seen->push_back(get32(packet.bytes(), kMac + kIPv4 + 4));
    }
  };
  std::thread first(send, &numbers[0]);
  std::thread second(send, &numbers[1]);
  first.join();
  second.join();
  std::set<uint32_t> all(numbers[0].begin(), numbers[0].end());
  all.insert(numbers[1].begin(), numbers[1].end());
  ASSERT_EQ(numbers[0].size() + numbers[1].size(), 2u * kPerThread);
  // No number may be handed out twice across the two threads.
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(*all.begin(), 1u);
  // The 400 numbers run from 1 to 400 with no gaps, since there are 400 of them, all distinct,
  // between these bounds.
  EXPECT_EQ(*all.rbegin(), 2u * kPerThread);
  // Within one thread, later packets carry later numbers.
  EXPECT_TRUE(std::is_sorted(numbers[0].begin(), numbers[0].end()));
  EXPECT_TRUE(std::is_sorted(numbers[1].begin(), numbers[1].end()));
}

TEST_F(PacketEncryptionConcurrencyTest, SendersRacingToTheLastNumberGetEachNumberOnceAndNoneBeyond) {
  constexpr uint32_t kLeft = 150;
  MirroredPair pair(encrypting(1, 0, 0));
  SecurityAssociation* association = pair.host.get();
  // Exactly 150 numbers remain, while the two threads try 300 sends between them.
  association->sequence = kTransformLastSequence - kLeft;
  const Bytes original = frame(Datagram{});
  std::vector<uint32_t> numbers[2];
  int refused[2] = {0, 0};
  auto send = [&](int t) {
    for (uint32_t i = 0; i < kLeft; ++i) {
      TransformPacket packet(original);
      FilteringContext filtering = filtering_for(packet, association);
      if (ESP_EncryptPacket(packet.get(), &filtering) == STATUS_SUCCESS) {
        numbers[t].push_back(get32(packet.bytes(), kMac + kIPv4 + 4));
      } else {
        ++refused[t];
        // A packet refused for running out of numbers comes back unchanged.
        EXPECT_EQ(packet.bytes(), original);
      }
    }
  };
  std::thread first(send, 0);
  std::thread second(send, 1);
  first.join();
  second.join();
  std::set<uint32_t> all(numbers[0].begin(), numbers[0].end());
  all.insert(numbers[1].begin(), numbers[1].end());
  // Exactly the remaining 150 sends succeed, each with a different number.
  EXPECT_EQ(numbers[0].size() + numbers[1].size(), kLeft);
  EXPECT_EQ(all.size(), kLeft);
  // The other 150 attempts are refused.
  EXPECT_EQ(refused[0] + refused[1], static_cast<int>(kLeft));
  EXPECT_EQ(*all.rbegin(), kTransformLastSequence);
  // The counter ends at the last number and never runs past it.
  EXPECT_EQ(association->sequence, kTransformLastSequence);
}

}  // namespace
}  // namespace association_testing
