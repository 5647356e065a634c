// Packet marking: the option's bytes for every mode and level, the rebuilt options area, the level
// from the access token or the tracked connection, the restore and the incoming parse, and the
// refusals of malformed or full headers, each leaving the packet as it was.

#include "netpkt/packet_marking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/access_tokens.h"
#include "km/spinlock.h"
#include "netpkt/conntrack/conn_track.h"
#include "records/access_tokens.h"
#include "security_mark_option.h"
#include "settings/gatrel_test_support.h"
#include "testing/associations/transform_packets.h"

namespace association_testing {
namespace {

// The default flags for mark(). With only kProtectionInbound instead, marking returns
// STATUS_SUCCESS and leaves the frame as it was.
constexpr UCHAR kOutbound = kProtectionOutbound;
// A 4-byte option whose type is not 130, so every options walk keeps it where it stands.
const Bytes kRouterAlert = {0x94, 0x04, 0x00, 0x00};

// The options area of a frame (after the 20 fixed bytes, up to the header length).
Bytes options_of(const Bytes& frame_bytes) {
  // The header length is the low nibble of the first IP byte, counted in 4-byte words. For
  // example, 0x47 gives 7 * 4 = 28, so the options are header bytes 20 to 27.
  const size_t ihl = (frame_bytes[kMac] & 0x0F) * 4u;
  return Bytes(frame_bytes.begin() + kMac + 20, frame_bytes.begin() + kMac + ihl);
}

// The option's bytes followed by the end-of-list byte and no-operation bytes to a whole word.
Bytes closed(Bytes options) {
  // For example, the 4-byte option 82 04 AB 02 plus the end byte is 5 bytes, padded with three
  // 0x01 bytes to 8, which makes a 28-byte header. The 3-byte option plus the end byte is already
  // 4.
  options.push_back(0);
  while (options.size() % 4 != 0) options.push_back(1);
  return options;
}

// Each test starts from a freshly loaded driver; a failed load stops the test before its body
// runs.
class PacketMarkingTest : public gatrel_testing::GatrelTest {
 protected:
  void SetUp() override {
    GatrelTest::SetUp();
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }

  // A user's access token of that level; its ID.
  static ULONG64 add_token(uint32_t level) {
    // The record is built in its serialized form and read by CreateNewAccessToken through an
    // AccessTokenRecord pointer.
    const access_token_records::Bytes record =
        access_token_records::RecordBuilder().user_name(u"marked").level(level).build();
    ULONG64 id = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. On failure the ID stays 0.
    EXPECT_EQ(CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id), STATUS_SUCCESS);
    return id;
  }

  // The frame marked with the association (the level of its token); its status and bytes.
  static NTSTATUS mark(const Bytes& original, SecurityAssociation* association, Bytes* marked, UCHAR flags = kOutbound,
                       const AccessTokenRecord* token = nullptr) {
    TransformPacket packet(original, {kMac + 22});
    FilteringContext filtering = filtering_for(packet, association);
    // The caller's flags and optional token replace the context's. With no token, the level comes
    // from the association's token, or is 0 when the association has none.
    filtering.protection_flags = flags;
    filtering.access_token = token;
    const NTSTATUS status = GostMark_MarkPacket(packet.get(), &filtering);
    *marked = packet.bytes();
    return status;
  }

  static NTSTATUS restore(const Bytes& received, SecurityAssociation* association, Bytes* restored,
                          FilteringContext* filtering) {
    TransformPacket packet(received, {kMac + 21});
    *filtering = filtering_for(packet, association);
    const NTSTATUS status = GostMark_RestoreMarkedPacket(packet.get(), filtering);
    *restored = packet.bytes();
    return status;
  }
};

// ---- The option

TEST_F(PacketMarkingTest, LevelsInCompactAndFixedModeGiveTheOptionsBytes) {
  // Mode 0 is compact and mode 1 is fixed; header is the IP header length of the marked frame. For
  // level 200 compact: 400 % 256 = 144, plus the more-octets bit gives 0x91, and (200 / 128) * 2
  // gives 0x02.
  const struct {
    ULONG mode;
    ULONG level;
    Bytes option;
    size_t header;
  } cases[] = {
      {0, 0, {0x82, 0x03, 0xAB}, 24},
      {0, 1, {0x82, 0x04, 0xAB, 0x02}, 28},
      {0, 5, {0x82, 0x04, 0xAB, 0x0A}, 28},
      {0, 127, {0x82, 0x04, 0xAB, 0xFE}, 28},
      {0, 128, {0x82, 0x05, 0xAB, 0x01, 0x02}, 28},
      {0, 200, {0x82, 0x05, 0xAB, 0x91, 0x02}, 28},
      {0, 255, {0x82, 0x05, 0xAB, 0xFF, 0x02}, 28},
      {1, 0, {0x82, 0x0B, 0xAB, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}, 32},
      {1, 5, {0x82, 0x0B, 0xAB, 0x0B, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}, 32},
      {1, 200, {0x82, 0x0B, 0xAB, 0x91, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}, 32},
      {1, 255, {0x82, 0x0B, 0xAB, 0xFF, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " level " + std::to_string(c.level));
    const ULONG64 token = add_token(c.level);
    // The association carries the token's ID, which is where mark() finds the level, since no
    // token is passed.
    Added association(record(marking(1, c.mode), kHostIp, kPeerIp, 0x61).access_token_id(token), 0x61);
    const Bytes original = frame(Datagram{});
    Bytes marked;
    ASSERT_EQ(mark(original, association.get(), &marked), STATUS_SUCCESS);
    EXPECT_EQ(options_of(marked), closed(c.option));
    EXPECT_EQ((marked[kMac] & 0x0F) * 4u, c.header);
    // The total length grows with the header: the default datagram carries 64 bytes past its IP
    // header.
    EXPECT_EQ(get16(marked, kMac + 2), c.header + 64);
    // A header with a correct checksum sums, in ones' complement, to 0xFFFF.
    EXPECT_EQ(ones_complement_sum(marked.data() + kMac, c.header), 0xFFFFu);
    EXPECT_EQ(marked.size(), original.size() + c.header - 20);
    // Only the options grew: everything after the old 20-byte header follows the new header
    // unchanged.
    EXPECT_TRUE(std::equal(original.begin() + kMac + 20, original.end(), marked.begin() + kMac + c.header));
    // Decoding the expected option gives the case's level back, including 0 for the 3-byte option.
    EXPECT_EQ(SecurityMarkOption_Decode(c.option.data(), static_cast<ULONG>(c.option.size())), c.level);

    // The receiver reads the level and takes the option out again.
    TransformPacket received(marked);
    FilteringContext filtering = filtering_for(received, association.get());
    // Parsing the marked frame sets authenticated and the level in the receiver's context.
    ASSERT_EQ(GostMark_ParseIncoming(&filtering), STATUS_SUCCESS);
    EXPECT_EQ(filtering.authenticated, 1);
    EXPECT_EQ(filtering.auth_level, c.level);
    Bytes restored;
    ASSERT_EQ(restore(marked, association.get(), &restored, &filtering), STATUS_SUCCESS);
    // Restoring removes the option, the end byte and the padding, giving back the original frame
    // byte for byte.
    EXPECT_EQ(restored, original);
    EXPECT_EQ(filtering.transport_offset, kMac + 20);
    // The token is deleted so that the next case registers a fresh one.
    ASSERT_EQ(DeleteAccessTokenByID(token), STATUS_SUCCESS);
  }
}

TEST_F(PacketMarkingTest, TheLevelComesFromTheContextsTokenCappedAt255) {
  // The association has no token ID, so the level can only come from the context's token.
  Added association(record(marking(1, 0), kHostIp, kPeerIp, 0x61), 0x61);
  // 4000 is past what the option carries: marking caps it at 255, which compact mode encodes as
  // 0xFF, 0x02.
  const access_token_records::Bytes bytes = access_token_records::RecordBuilder().user_name(u"u").level(4000).build();
  const auto* token = reinterpret_cast<const AccessTokenRecord*>(bytes.data());
  Bytes marked;
  ASSERT_EQ(mark(frame(Datagram{}), association.get(), &marked, kOutbound, token), STATUS_SUCCESS);
  EXPECT_EQ(options_of(marked), closed({0x82, 0x05, 0xAB, 0xFF, 0x02}));
  // Without a token the level is 0.
  ASSERT_EQ(mark(frame(Datagram{}), association.get(), &marked), STATUS_SUCCESS);
  EXPECT_EQ(options_of(marked), closed({0x82, 0x03, 0xAB}));
}

TEST_F(PacketMarkingTest, WithoutAnAssociationTheTrackedConnectionGivesModeAndLevel) {
  // A zeroed tracking record in fixed mode with level 300, which is capped at 255 (0xFF, 0x03 in
  // fixed mode).
  ConnTrackInfo connection = {};
  KeInitializeSpinLock(&connection.lock);
  connection.marking.mode = 1;
  connection.marking.level = 300;
  const Bytes original = frame(Datagram{});
  // kProtectionFromConnection makes marking take the mode and level from conn_track_info, in place
  // of an association.
  const UCHAR from_connection = kProtectionOutbound | kProtectionFromConnection;
  const struct {
    const char* name;
    PVOID record;
    Bytes option;
  } cases[] = {
      {"Record", &connection, {0x82, 0x0B, 0xAB, 0xFF, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}},
      {"NoRecord", nullptr, {0x82, 0x03, 0xAB}},
  };
  // With no tracking record, marking still succeeds with the compact level-0 option.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransformPacket packet(original);
    FilteringContext filtering = filtering_for(packet, nullptr);
    filtering.protection_flags = from_connection;
    filtering.conn_track_info = c.record;
    ASSERT_EQ(GostMark_MarkPacket(packet.get(), &filtering), STATUS_SUCCESS);
    EXPECT_EQ(options_of(packet.bytes()), closed(c.option));
    // Restoring takes the option out again and points the context's header and transport offset at
    // the rebuilt packet.
    ASSERT_EQ(GostMark_RestoreMarkedPacket(packet.get(), &filtering), STATUS_SUCCESS);
    EXPECT_EQ(packet.bytes(), original);
    EXPECT_EQ(filtering.ipv4_header, ExternalPacketGetIPv4Header(packet.get()));
    EXPECT_EQ(filtering.transport_offset, kMac + 20);
  }
}

// ---- The options area

TEST_F(PacketMarkingTest, OtherOptionsStayInOrderWithoutNoOperationsOrOldMarks) {
  Added association(record(marking(1, 0), kHostIp, kPeerIp, 0x61), 0x61);
  const Bytes timestamp = {0x44, 0x08, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04};
  Datagram datagram;
  // The options are a NOP, the router alert, an old level-5 mark with a NOP, a timestamp, then the
  // end byte and bytes past it: 1 + 4 + 5 + 8 + 6 = 24.
  datagram.options = {0x01};
  datagram.options.insert(datagram.options.end(), kRouterAlert.begin(), kRouterAlert.end());
  datagram.options.insert(datagram.options.end(), {0x82, 0x04, 0xAB, 0x0A, 0x01});
  datagram.options.insert(datagram.options.end(), timestamp.begin(), timestamp.end());
  datagram.options.insert(datagram.options.end(), {0x00, 0x07, 0x07, 0x07, 0x07, 0x07});  // after the end: not read
  ASSERT_EQ(datagram.options.size() % 4, 0u);
  Bytes marked;
  ASSERT_EQ(mark(frame(datagram), association.get(), &marked), STATUS_SUCCESS);
  // Kept in order are the router alert and the timestamp (12 bytes), with the new mark last. With
  // the end byte that is 16 bytes, so the header is 36 bytes.
  Bytes expected = kRouterAlert;
  expected.insert(expected.end(), timestamp.begin(), timestamp.end());
  expected.insert(expected.end(), {0x82, 0x03, 0xAB});
  EXPECT_EQ(options_of(marked), closed(expected));
  EXPECT_EQ(get16(marked, kMac + 2), 20 + closed(expected).size() + 64);

  FilteringContext filtering;
  Bytes restored;
  ASSERT_EQ(restore(marked, association.get(), &restored, &filtering), STATUS_SUCCESS);
  // Restoring leaves the 12 kept bytes, closed with the end byte and three NOPs to 16; neither the
  // old mark nor the old NOPs return.
  Bytes kept = kRouterAlert;
  kept.insert(kept.end(), timestamp.begin(), timestamp.end());
  EXPECT_EQ(options_of(restored), closed(kept));
  EXPECT_EQ(filtering.transport_offset, kMac + 20 + closed(kept).size());
  // The payload lies 8 bytes past the transport offset, the size of the default datagram's
  // transport header.
  EXPECT_EQ(filtering.payload_offset, kMac + 20 + closed(kept).size() + 8);
  EXPECT_EQ(ones_complement_sum(restored.data() + kMac, 20 + closed(kept).size()), 0xFFFFu);
}

TEST_F(PacketMarkingTest, TheLastMarkOfAHeaderWins) {
  Datagram datagram;
  // A level-5 mark, a level-200 mark, a type-130 option with classification 0xCD, then end bytes.
  // Each 0xAB mark overwrites the level in turn, so 200 remains.
  datagram.options = {0x82, 0x04, 0xAB, 0x0A, 0x82, 0x05, 0xAB, 0x91, 0x02, 0x82, 0x03, 0xCD, 0x00, 0x00, 0x00, 0x00};
  TransformPacket packet(frame(datagram));
  FilteringContext filtering = filtering_for(packet, nullptr);
  ASSERT_EQ(GostMark_ParseIncoming(&filtering), STATUS_SUCCESS);
  EXPECT_EQ(filtering.authenticated, 1);
  EXPECT_EQ(filtering.auth_level, 200u) << "a classification other than 0xAB is no mark";

  // Options without a mark, and no options at all, leave the context as it was.
  for (const Bytes& options : {kRouterAlert, Bytes{}}) {
    datagram.options = options;
    TransformPacket plain(frame(datagram));
    filtering = filtering_for(plain, nullptr);
    ASSERT_EQ(GostMark_ParseIncoming(&filtering), STATUS_SUCCESS);
    EXPECT_EQ(filtering.authenticated, 0);
  }
  // Without a header to read, parsing fails.
  filtering.ipv4_header = nullptr;
  EXPECT_EQ(GostMark_ParseIncoming(&filtering), STATUS_UNSUCCESSFUL);
}

TEST_F(PacketMarkingTest, AHeaderNeedingMoreThan60BytesIsNotMarked) {
  Added association(record(marking(1, 0), kHostIp, kPeerIp, 0x61), 0x61);
  // A record route of 36 bytes: with the 3-byte option and the end of the list 40 bytes, the limit.
  Datagram datagram;
  // Type 0x07 with length 36 fills the options area. With the mark and end byte that is 36 + 3 + 1
  // = 40 bytes, giving a 60-byte header, the largest the nibble allows.
  datagram.options = Bytes(36, 0);
  datagram.options[0] = 0x07;
  datagram.options[1] = 36;
  datagram.options[2] = 4;
  Bytes marked;
  ASSERT_EQ(mark(frame(datagram), association.get(), &marked), STATUS_SUCCESS);
  EXPECT_EQ((marked[kMac] & 0x0F) * 4u, 60u);

  // One byte more needs 44 bytes of options.
  datagram.options = Bytes(40, 0);
  datagram.options[0] = 0x07;
  datagram.options[1] = 37;
  datagram.options[2] = 4;
  const Bytes full = frame(datagram);
  // The refusal leaves the frame as it was and logs the current and required lengths.
  EXPECT_EQ(mark(full, association.get(), &marked), STATUS_INVALID_PARAMETER_3);
  EXPECT_EQ(marked, full);
  EXPECT_EQ(count_lines_containing(
                "IP header have not enough space to add a new IP option (current len: 60; required len: 64)"),
            1u);
}

TEST_F(PacketMarkingTest, RestoringAnUnmarkedPacketAnswers128AndChangesNothing) {
  Added association(record(marking(1, 0), kHostIp, kPeerIp, 0x61), 0x61);
  // No options, the router alert, and three NOPs before the end byte: none of them holds a mark.
  for (const Bytes& options : {Bytes{}, kRouterAlert, Bytes{0x01, 0x01, 0x01, 0x00}}) {
    Datagram datagram;
    datagram.options = options;
    const Bytes original = frame(datagram);
    FilteringContext filtering;
    Bytes restored;
    EXPECT_EQ(restore(original, association.get(), &restored, &filtering), kGostMarkNothingRestored);
    EXPECT_EQ(restored, original);
    // The transport offset counts the options as they stand, NOPs included.
    EXPECT_EQ(filtering.transport_offset, kMac + 20 + options.size());
  }
}

TEST_F(PacketMarkingTest, MalformedOptionsGiveTheirStatusAndLeaveThePacket) {
  Added association(record(marking(1, 0), kHostIp, kPeerIp, 0x61), 0x61);
  // In each log line the option type is in decimal and its offset from the header start in hex. In
  // LengthByteOutside the type sits at 0x17, the last header byte, so its length byte would lie
  // outside.
  const struct {
    const char* name;
    Bytes options;
    NTSTATUS expected;
    const char* line;
  } cases[] = {
      {"LengthByteOutside",
       {0x01, 0x01, 0x01, 0x44},
       STATUS_INVALID_PARAMETER_2,
       "Invalid IP packet: IP option 68 at 0x17 is out of packet"},
      {"LengthZero",
       {0x94, 0x00, 0x00, 0x00},
       STATUS_INVALID_PARAMETER_1,
       "Invalid IP packet: IP option 148 at 0x14 is out of packet (invalid len=0)"},
      // Its length byte would be the next option's type: kept alone, it would swallow the mark.
      {"LengthOne",
       {0x0A, 0x01, 0x01, 0x01},
       STATUS_INVALID_PARAMETER_1,
       "Invalid IP packet: IP option 10 at 0x14 is out of packet (invalid len=1)"},
      {"LengthPastTheHeader",
       {0x82, 0x04, 0xAB, 0x0A, 0x44, 0x08, 0x05, 0x00},
       STATUS_INVALID_PARAMETER_1,
       "Invalid IP packet: IP option 68 at 0x18 is out of packet (invalid len=8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram datagram;
    datagram.options = c.options;
    const Bytes original = frame(datagram);
    // The count is taken before the case, so only this case's three calls are counted.
    const size_t before = count_lines_containing(c.line);
    Bytes after;
    // Marking, restoring and parsing walk the options alike, so each returns the row's status and
    // logs once.
    EXPECT_EQ(mark(original, association.get(), &after), c.expected);
    EXPECT_EQ(after, original);
    FilteringContext filtering;
    EXPECT_EQ(restore(original, association.get(), &after, &filtering), c.expected);
    EXPECT_EQ(after, original);
    TransformPacket packet(original);
    filtering = filtering_for(packet, nullptr);
    EXPECT_EQ(GostMark_ParseIncoming(&filtering), c.expected);
    EXPECT_EQ(filtering.authenticated, 0);
    EXPECT_EQ(count_lines_containing(c.line), before + 3);
  }
}

// ---- When nothing is marked

TEST_F(PacketMarkingTest, RefusalsAndPacketsLeftAsTheyAre) {
  Added compact(record(marking(1, 0), kHostIp, kPeerIp, 0x61), 0x61);
  Added unknown_mode(record(marking(1, 2), kHostIp, kPeerIp, 0x62), 0x62);
  Datagram huge;
  // The four bytes marking adds push the total length past what its 16-bit field holds, so
  // SetIPTotalLength fails with STATUS_INVALID_PARAMETER (0xC000000D).
  huge.payload = 65535 - 20 - 2;  // marking adds four bytes of header
  const struct {
    const char* name;
    Bytes frame;
    SecurityAssociation* association;
    UCHAR flags;
    NTSTATUS expected;
  } cases[] = {
      {"NoAssociationNoConnection", frame(Datagram{}), nullptr, kOutbound, STATUS_UNSUCCESSFUL},
      {"OutboundNotProtected", frame(Datagram{}), compact.get(), kProtectionInbound, STATUS_SUCCESS},
      {"UnknownMode", frame(Datagram{}), unknown_mode.get(), kOutbound, STATUS_NOT_IMPLEMENTED},
      {"PastTheLengthLimit", frame(huge), compact.get(), kOutbound, STATUS_INVALID_PARAMETER},
  };
  // Every refusal, and the inbound-only case that is not marked, hands back the frame unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes after;
    EXPECT_EQ(mark(c.frame, c.association, &after, c.flags), c.expected);
    EXPECT_EQ(after, c.frame);
  }
  EXPECT_EQ(count_lines_containing("GostMark_MarkPacket: no SA present"), 1u);
  EXPECT_EQ(count_lines_containing("SetIPTotalLength failed: 0xC000000D"), 1u);

  FilteringContext filtering;
  Bytes after;
  // Restoring needs an association too, and logs when there is none.
  EXPECT_EQ(restore(frame(Datagram{}), nullptr, &after, &filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines_containing("GostMark_RestoreMarkedPacket: no SA present"), 1u);
}

TEST_F(PacketMarkingTest, EveryMarkingSettingMarksInItsMode) {
  for (const NamedSettings& setting : marking_settings()) {
    SCOPED_TRACE(setting.name);
    Added association(record(setting.settings, kHostIp, kPeerIp, 0x61), 0x61);
    const Bytes original = frame(Datagram{});
    Bytes marked;
    const NTSTATUS status = mark(original, association.get(), &marked);
    // Modes above fixed have no encoding, so marking returns STATUS_NOT_IMPLEMENTED.
    if (setting.settings.marking_mode > 1) {
      EXPECT_EQ(status, STATUS_NOT_IMPLEMENTED);
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The length byte tells the mode: 3 for compact at level 0, and 11 for fixed.
    EXPECT_EQ(options_of(marked)[1], setting.settings.marking_mode == 0 ? 3 : 11);
  }
}

TEST_F(PacketMarkingTest, TheSequenceCheckAcceptsEveryPacket) {
  FilteringContext filtering = {};
  ULONG stop_code = 0;
  // On a zeroed context the check passes, marks the packet as not a replay and sets no stop code.
  EXPECT_EQ(GostMark_CheckSequence(&filtering, &stop_code), STATUS_SUCCESS);
  EXPECT_EQ(filtering.auth_state, kAuthStateNotReplay);
  EXPECT_EQ(stop_code, 0u);
}

}  // namespace
}  // namespace association_testing
