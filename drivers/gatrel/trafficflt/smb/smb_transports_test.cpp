// SMB transport framing: frame headers of both ports in items of every shape, headers cut at every
// byte, the server port and the stream's queries, and the frames built for injection.

#include "smb_transports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/sd87/net_addr.h"
#include "testing/smb/frames.h"
#include "testing/smb/test_stream.h"
#include "testing/trafficflt/item_allocators.h"
#include "testing/trafficflt/item_shapes.h"

namespace {

using smb_testing::frame_header;
using smb_testing::lay_out;
using smb_testing::SmbTestStream;
using trafficflt_testing::ItemRef;
using trafficflt_testing::PieceLedger;

// A sentinel that no parse produces as an output. The outputs start at it, so an output the parser
// left alone can be told from one it wrote. In a FrameCase it means that no output is expected.
constexpr ULONG64 kUnwritten = 0xEEEEEEEE;

// What a parse answered; the outputs start as sentinels, so an output left alone shows.
struct Parsed {
  NTSTATUS status;
  // 0xEE is neither TRUE nor FALSE, so any value the parser writes differs from it.
  BOOLEAN non_session = 0xEE;
  ULONG64 length = kUnwritten;
  ULONG64 next = kUnwritten;
};

NetAddr server(USHORT port) { return sd87_testing::net_addr("10.0.0.1", port, 6); }
// The client's port is neither 139 nor 445, so only the server's address can make a stream SMB.
NetAddr client() { return sd87_testing::net_addr("192.0.2.7", 50123, 6); }

// The caller's data ends at `data_end`, by default where the item ends.
Parsed parse(SmbTestStream& stream, FFDataItem* item, ULONG64 offset, ULONG64 data_end) {
  // Value-initialising zeroes the status and keeps the members' sentinel initialisers.
  Parsed parsed{};
  parsed.status =
      SmbTransp_ParseFrame(stream.stream(), item, offset, data_end, &parsed.non_session, &parsed.length, &parsed.next);
  return parsed;
}
// The whole item counts as the caller's data: data_end is the item's size.
Parsed parse(SmbTestStream& stream, FFDataItem* item, ULONG64 offset) {
  return parse(stream, item, offset, item->ops->size(item));
}

// Reads the item from offset 0 to its size. A failed read is recorded by EXPECT_EQ without
// stopping the test, and the string then stays zeros.
std::string item_bytes(FFDataItem* item) {
  std::string bytes(item->ops->size(item), '\0');
  EXPECT_EQ(ff_data_read(item, 0, bytes.data(), bytes.size(), nullptr), STATUS_SUCCESS);
  return bytes;
}

// The set log mask lets count_lines see the lines the code under test writes. TearDown sets the
// mask back to 0 and clears any allocation failures a test armed, so none reaches the next test.
class SmbTransportsTest : public trafficflt_testing::ItemAllocatorTest {
 protected:
  void SetUp() override {
    ItemAllocatorTest::SetUp();
    common_testing::set_log_mask(0x3F);
  }
  void TearDown() override {
    common_testing::set_log_mask(0);
    km::control::reset_pool_failures();
    // Every item, chunk and byte block built under the three tags must have been released by the
    // end of each test.
    EXPECT_EQ(trafficflt_testing::live_objects("trdM"), 0u);
    EXPECT_EQ(trafficflt_testing::live_objects("trdm"), 0u);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("trda")).live_blocks, 0u);
    ItemAllocatorTest::TearDown();
  }

  // Matches the end of each captured line, so whatever precedes the message does not matter. It
  // counts rather than finds, so a test can require exactly one line per failure.
  size_t count_lines(std::string_view message) const {
    size_t count = 0;
    for (const std::string& line : debug_lines()) count += line.ends_with(message) ? 1 : 0;
    return count;
  }
};

// One four-byte header and the outputs it must give.
struct FrameCase {
  const char* what;
  USHORT port;
  std::string header;
  NTSTATUS status;
  BOOLEAN non_session;
  ULONG64 length;
  ULONG64 next;  // from the header's first byte
};

const std::vector<FrameCase>& frame_cases() {
  // Worked lengths: flags 0x01 supply bit 16, so 0x01 with 0x0010 gives 0x10010 = 65552. A session
  // request of length 0x44 = 68 sets next past its payload at 4 + 68. The retarget response's
  // next, 4 + 65538, lies past the five payload bytes the item holds. On 445 a keep-alive whose 24
  // length bits are not all zero is refused.
  static const std::vector<FrameCase> cases = {
      {"139: a session message with the length's bit 16", 139, frame_header(0x00, 0x01, 0x00, 0x10), STATUS_SUCCESS,
       FALSE, 65552, 4},
      {"139: the flags' other bits ignored", 139, frame_header(0x00, 0xFE, 0x01, 0x02), STATUS_SUCCESS, FALSE, 0x102,
       4},
      {"139: an empty session message", 139, frame_header(0x00, 0x00, 0x00, 0x00), STATUS_SUCCESS, FALSE, 0, 4},
      {"139: a NetBIOS keep-alive", 139, frame_header(0x85, 0x00, 0x00, 0x00), STATUS_SUCCESS, TRUE, 0, 4},
      {"139: a session request passed over", 139, frame_header(0x81, 0x00, 0x00, 0x44), STATUS_SUCCESS, TRUE, 0,
       4 + 68},
      {"139: a positive response", 139, frame_header(0x82, 0x00, 0x00, 0x00), STATUS_SUCCESS, TRUE, 0, 4},
      {"139: a long retarget response", 139, frame_header(0x84, 0x01, 0x00, 0x02), STATUS_SUCCESS, TRUE, 0, 4 + 65538},
      {"445: a message of 24 length bits", 445, frame_header(0x00, 0x12, 0x34, 0x56), STATUS_SUCCESS, FALSE, 0x123456,
       4},
      {"445: the length's bit 16", 445, frame_header(0x00, 0x01, 0x00, 0x10), STATUS_SUCCESS, FALSE, 65552, 4},
      {"445: a keep-alive", 445, frame_header(0x85, 0x00, 0x00, 0x00), STATUS_SUCCESS, TRUE, 0, 4},
      {"445: a keep-alive with a length", 445, frame_header(0x85, 0x00, 0x00, 0x01), STATUS_FF_MALFORMED_DATA, 0xEE,
       kUnwritten, kUnwritten},
      {"445: a keep-alive with a high length", 445, frame_header(0x85, 0x01, 0x00, 0x00), STATUS_FF_MALFORMED_DATA,
       0xEE, kUnwritten, kUnwritten},
      {"445: another first byte", 445, frame_header(0x01, 0x00, 0x00, 0x10), STATUS_FF_MALFORMED_DATA, 0xEE, kUnwritten,
       kUnwritten},
      {"445: a NetBIOS session request", 445, frame_header(0x81, 0x00, 0x00, 0x44), STATUS_FF_MALFORMED_DATA, 0xEE,
       kUnwritten, kUnwritten},
  };
  return cases;
}

// The expected outputs do not depend on where lay_out cuts the bytes, so the parse must read a
// header split at any byte, in every item shape.
TEST_F(SmbTransportsTest, FrameHeadersOfBothPortsInEveryShapeAndAtAnyOffset) {
  PieceLedger ledger;
  // Each malformed parse should leave exactly one log line, checked after the loops.
  size_t refusals = 0;
  for (const FrameCase& c : frame_cases()) {
    // Offset 3 places three filler bytes before the header, which tests that the header is read
    // relative to `offset`.
    for (const size_t offset : {size_t{0}, size_t{3}}) {
      // The header behind `offset` bytes of earlier data, with a little of the payload after it.
      const std::string bytes = std::string(offset, '\xAB') + c.header + smb_testing::payload(5);
      for (const smb_testing::Shape shape : smb_testing::all_shapes()) {
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
          SCOPED_TRACE(std::string(c.what) + ", at " + std::to_string(offset) + ", " + smb_testing::shape_name(shape) +
                       " cut at " + std::to_string(cut));
          SmbTestStream stream(server(c.port), client());
          const ItemRef item = lay_out(bytes, shape, cut, ledger);
          const Parsed parsed = parse(stream, item.get(), offset);
          EXPECT_EQ(parsed.status, c.status);
          EXPECT_EQ(parsed.non_session, c.non_session);
          EXPECT_EQ(parsed.length, c.length);
          // Expected offsets are relative to the header's first byte. The sentinel is compared as
          // it stands, not shifted.
          EXPECT_EQ(parsed.next, c.next == kUnwritten ? kUnwritten : offset + c.next);
          refusals += c.status == STATUS_FF_MALFORMED_DATA ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(ledger.outstanding(), 0u);
  // Only port 445's parser refuses a header, and each refusal is logged once with its status.
  EXPECT_EQ(count_lines("SmbTransp_ParseSmbDirectTcpHdr failed: 0xE0010002"), refusals);
}

// Each conversation is laid out as one item, and the walk follows each *next from one frame to the
// next.
TEST_F(SmbTransportsTest, AConversationIsWalkedFrameByFrame) {
  // What a walk meets: a message's payload, or a frame passed over.
  const struct {
    USHORT port;
    std::vector<std::string> frames;
    std::vector<std::string> messages;  // "" for a frame passed over
  } conversations[] = {
      {139,
       {smb_testing::nbt_packet(0x81, smb_testing::payload(68)), smb_testing::nbt_packet(0x82, ""),
        smb_testing::session_message(139, "\xFFSMBr"), smb_testing::keep_alive(),
        smb_testing::session_message(139, smb_testing::payload(70000)),
        smb_testing::nbt_packet(0x84, smb_testing::payload(6), 0xFE)},
       {"", "", "\xFFSMBr", "", smb_testing::payload(70000), ""}},
      {445,
       {smb_testing::session_message(445, "\xFESMB@"), smb_testing::keep_alive(),
        smb_testing::session_message(445, smb_testing::payload(140000)), smb_testing::session_message(445, "")},
       {"\xFESMB@", "", smb_testing::payload(140000), ""}},
  };
  PieceLedger ledger;
  for (const auto& c : conversations) {
    std::string bytes;
    for (const std::string& frame : c.frames) bytes += frame;
    for (const smb_testing::Shape shape : smb_testing::all_shapes()) {
      SCOPED_TRACE("port " + std::to_string(c.port) + ", " + smb_testing::shape_name(shape));
      SmbTestStream stream(server(c.port), client());
      // One fixed cut, inside the first frame.
      const ItemRef item = lay_out(bytes, shape, 7, ledger);
      std::vector<std::string> met;
      ULONG64 offset = 0;
      while (offset < bytes.size()) {
        const Parsed parsed = parse(stream, item.get(), offset);
        ASSERT_EQ(parsed.status, STATUS_SUCCESS) << "at " << offset;
        if (parsed.non_session) {
          // An empty entry stands for a frame passed over. The empty session message on 445 also
          // reads as "", so the expected lists carry "" for both.
          met.emplace_back();
          offset = parsed.next;
          continue;
        }
        std::string message(parsed.length, '\0');
        // The read starts at the message's first byte, and its last argument moves `offset` past
        // the message to the next frame's header.
        ASSERT_EQ(ff_data_read(item.get(), parsed.next, message.data(), message.size(), &offset), STATUS_SUCCESS);
        met.push_back(std::move(message));
      }
      // The walk must end exactly at the item's end, not past it.
      EXPECT_EQ(offset, bytes.size());
      EXPECT_EQ(met, c.messages);
      // At the end zero header bytes are the caller's, which asks for more data rather than
      // failing.
      EXPECT_EQ(parse(stream, item.get(), offset).status, STATUS_FF_MORE_DATA) << "the next frame is still to come";
    }
  }
  EXPECT_EQ(ledger.outstanding(), 0u);
}

// Cut where the item ends, or where the caller's data ends while the item holds the whole frame:
// bytes past the data's end are not the caller's yet.
TEST_F(SmbTransportsTest, AHeaderCutAtEveryByteAsksForMoreDataAndWritesNothing) {
  PieceLedger ledger;
  for (const USHORT port : {USHORT{139}, USHORT{445}}) {
    // A session message of 0x100 bytes, which is valid on both ports, so the cut is the only
    // reason to stop.
    const std::string header = frame_header(0x00, 0x00, 0x01, 0x00);
    for (size_t kept = 0; kept < header.size(); ++kept) {
      for (const bool item_holds_more : {false, true}) {
        // Without `item_holds_more` the item holds only the kept bytes. With it, the item holds
        // the whole frame, but data_end at `kept` still hides the rest.
        const std::string bytes = item_holds_more ? header + smb_testing::payload(0x100) : header.substr(0, kept);
        for (const smb_testing::Shape shape : smb_testing::all_shapes()) {
          // Cuts run up to the header's end; a cut inside the payload does not touch the header.
          for (size_t cut = 0; cut <= std::min(bytes.size(), header.size()); ++cut) {
            SCOPED_TRACE("port " + std::to_string(port) + ", " + std::to_string(kept) + " header bytes" +
                         (item_holds_more ? " of a whole frame, " : ", ") + smb_testing::shape_name(shape) +
                         " cut at " + std::to_string(cut));
            SmbTestStream stream(server(port), client());
            const ItemRef item = lay_out(bytes, shape, cut, ledger);
            const Parsed parsed = parse(stream, item.get(), 0, kept);
            EXPECT_EQ(parsed.status, STATUS_FF_MORE_DATA);
            EXPECT_EQ(parsed.non_session, 0xEE);
            EXPECT_EQ(parsed.length, kUnwritten);
            EXPECT_EQ(parsed.next, kUnwritten);
          }
        }
      }
    }
  }
  // Waiting for more is no failure.
  EXPECT_EQ(count_lines("SmbTransp_ParseNbtSessionHdr failed: 0xE0010001"), 0u);
  EXPECT_EQ(count_lines("SmbTransp_ParseSmbDirectTcpHdr failed: 0xE0010001"), 0u);
}

// A keep-alive is non-session on 139 and a valid keep-alive on 445. So success shows that a parser
// was chosen, and STATUS_FF_NOT_THIS_PROTOCOL shows the port was rejected.
TEST_F(SmbTransportsTest, TheServerPortIsTheLocalOneInboundAndTheRemoteOneOutbound) {
  const std::string bytes = frame_header(0x85, 0x00, 0x00, 0x00);
  PieceLedger ledger;
  const ItemRef item = lay_out(bytes, smb_testing::Shape::Linear, 0, ledger);
  const struct {
    const char* what;
    bool inbound;
    USHORT local_port;
    USHORT remote_port;
    NTSTATUS status;
  } cases[] = {
      // A keep-alive: non-session on 139, refused by no port, so the parser used shows in the
      // status only where the ports differ in what they refuse.
      {"inbound to 445", true, 445, 50123, STATUS_SUCCESS},
      {"inbound to 139", true, 139, 50123, STATUS_SUCCESS},
      {"outbound to 445", false, 50123, 445, STATUS_SUCCESS},
      {"inbound from a client port 445 to 80", true, 80, 445, STATUS_FF_NOT_THIS_PROTOCOL},
      {"outbound from 445 to 80", false, 445, 80, STATUS_FF_NOT_THIS_PROTOCOL},
      {"inbound to 8445", true, 8445, 50123, STATUS_FF_NOT_THIS_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so that each case's log line is counted alone.
    clear_debug_lines();
    // The local address is always the server's at `local_port`. Only the port the direction names
    // is looked at, so a remote 445 on an inbound stream does not make it SMB.
    SmbTestStream stream(server(c.local_port), sd87_testing::net_addr("192.0.2.7", c.remote_port, 6), c.inbound);
    const Parsed parsed = parse(stream, item.get(), 0);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(count_lines("'port belongs to smb' check failed: 0xE0010003"),
              c.status == STATUS_FF_NOT_THIS_PROTOCOL ? 1u : 0u);
  }
  // What tells the ports apart: a session request is passed over on 139 and refused on 445.
  const std::string request = frame_header(0x81, 0x00, 0x00, 0x00);
  const ItemRef request_item = lay_out(request, smb_testing::Shape::Linear, 0, ledger);
  // No third argument makes the stream inbound, so 139 is the server port and the remote 445 is
  // ignored.
  SmbTestStream inbound_139(server(139), sd87_testing::net_addr("192.0.2.7", 445, 6));
  EXPECT_EQ(parse(inbound_139, request_item.get(), 0).status, STATUS_SUCCESS);
  // Outbound, the remote 445 is the server port, and port 445's parser refuses the 0x81 type.
  SmbTestStream outbound_445(sd87_testing::net_addr("192.0.2.7", 139, 6), server(445), false);
  EXPECT_EQ(parse(outbound_445, request_item.get(), 0).status, STATUS_FF_MALFORMED_DATA);
}

// Each case fails one query of the stream; its status must come back unchanged, with no output
// written and one log line.
TEST_F(SmbTransportsTest, AFailingOrMissingQueryOfTheStreamIsReturnedAndLogged) {
  const std::string bytes = frame_header(0x00, 0x00, 0x00, 0x00);
  PieceLedger ledger;
  const ItemRef item = lay_out(bytes, smb_testing::Shape::Linear, 0, ledger);
  const struct {
    const char* what;
    bool inbound;
    ULONG failing;
    NTSTATUS failure;
    const char* line;
  } cases[] = {
      {"the direction", true, kFFStreamParamIsInbound, STATUS_NOT_FOUND,
       "ff_stream_get_connection_params(effsparamIsInbound) failed: 0xC0000225"},
      {"the local address of an inbound stream", true, kFFStreamParamLocalAddr, STATUS_INVALID_DEVICE_STATE,
       "ff_stream_get_connection_params(effsparamLocalAddr/effsparamRemoteAddr) failed: 0xC0000184"},
      {"the remote address of an outbound stream", false, kFFStreamParamRemoteAddr, STATUS_NOT_FOUND,
       "ff_stream_get_connection_params(effsparamLocalAddr/effsparamRemoteAddr) failed: 0xC0000225"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_debug_lines();
    // Both addresses are at 445, so the port check would pass whichever address was asked; a
    // failure can only come from the query.
    SmbTestStream stream(server(445), server(445), c.inbound);
    stream.fail_query(c.failing, c.failure);
    const Parsed parsed = parse(stream, item.get(), 0);
    EXPECT_EQ(parsed.status, c.failure);
    EXPECT_EQ(parsed.next, kUnwritten);
    EXPECT_EQ(count_lines(c.line), 1u);
  }
  // An address the direction does not name is not asked for.
  SmbTestStream inbound(server(445), client());
  inbound.fail_query(kFFStreamParamRemoteAddr, STATUS_NOT_FOUND);
  EXPECT_EQ(parse(inbound, item.get(), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(inbound.queries(kFFStreamParamRemoteAddr), 0);

  clear_debug_lines();
  SmbTestStream without(server(445), client());
  // A stream without get_param fails at the first query, the direction, with STATUS_NOT_SUPPORTED.
  without.lack_get_param();
  EXPECT_EQ(parse(without, item.get(), 0).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(count_lines("ff_stream_get_connection_params(effsparamIsInbound) failed: 0xC00000BB"), 1u);
}

TEST_F(SmbTransportsTest, BuiltFramesCarryTheirLengthIn24BitsAndParseBackOnBothPorts) {
  const std::string payload = smb_testing::payload(35);
  FFDataItem* item = nullptr;
  PUCHAR data = nullptr;
  // 35 = 0x23, so the header's bytes are 00 00 00 23 and the item is 4 + 35 = 39 bytes.
  ASSERT_EQ(SmbTransp_CreateFrame(payload.size(), &item, &data), STATUS_SUCCESS);
  std::memcpy(data, payload.data(), payload.size());
  EXPECT_EQ(item_bytes(item), frame_header(0x00, 0x00, 0x00, 0x23) + payload);
  EXPECT_EQ(item->ops->size(item), 39u);
  // The same built bytes read back as a 35-byte session message on either port.
  for (const USHORT port : {USHORT{139}, USHORT{445}}) {
    SCOPED_TRACE(port);
    SmbTestStream stream(server(port), client());
    const Parsed parsed = parse(stream, item, 0);
    EXPECT_EQ(parsed.status, STATUS_SUCCESS);
    EXPECT_EQ(parsed.non_session, FALSE);
    EXPECT_EQ(parsed.length, 35u);
    EXPECT_EQ(parsed.next, 4u);
  }
  item->ops->release(item);

  // 0x1FFFF gives flags 0x01 and 0xFFFF, the largest length port 139 reads back the same. 0xFFFFFF
  // is the largest of all.
  const struct {
    ULONG length;
    std::string header;
  } headers[] = {
      {0, frame_header(0x00, 0x00, 0x00, 0x00)},
      {0x1FFFF, frame_header(0x00, 0x01, 0xFF, 0xFF)},
      {0x123456, frame_header(0x00, 0x12, 0x34, 0x56)},
      {0xFFFFFF, frame_header(0x00, 0xFF, 0xFF, 0xFF)},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.length);
    ULONG64 header_size = 0;
    ASSERT_EQ(SmbTransp_CreateFrameHdr(h.length, &item, &header_size), STATUS_SUCCESS);
    EXPECT_EQ(header_size, 4u);
    EXPECT_EQ(item_bytes(item), h.header);
    item->ops->release(item);
  }
  ASSERT_EQ(SmbTransp_CreateFrameHdr(7, &item, nullptr), STATUS_SUCCESS) << "the header size is optional";
  item->ops->release(item);
}

TEST_F(SmbTransportsTest, ABuiltFrameInjectedThroughTheStreamArrivesWhole) {
  const std::string payload = smb_testing::payload(300);
  FFDataItem* item = nullptr;
  PUCHAR data = nullptr;
  ASSERT_EQ(SmbTransp_CreateFrame(payload.size(), &item, &data), STATUS_SUCCESS);
  std::memcpy(data, payload.data(), payload.size());
  SmbTestStream stream(server(445), client());
  const FFDataChunk chunk = {0, 0, item, 0, item->ops->size(item)};
  EXPECT_EQ(stream.stream()->ops->inject_data_item(stream.stream(), &chunk), STATUS_SUCCESS);
  item->ops->release(item);
  ASSERT_EQ(stream.injected().size(), 1u);
  EXPECT_EQ(stream.injected()[0].in, 0);
  EXPECT_EQ(stream.injected()[0].bytes, smb_testing::session_message(445, payload));
  EXPECT_EQ(stream.record().bytes(false), smb_testing::session_message(139, payload)) << "the same bytes on 139";
}

TEST_F(SmbTransportsTest, APayloadBeyond24BitsIsRefusedAndNothingBuilt) {
  // Counts the items allocated under "trdM", so an unchanged count shows no item was even
  // allocated.
  const auto items_made = [] {
    return mem_testing::lookaside_of(mem_testing::registered_fixed_alloc("trdM")).TotalAllocates;
  };
  const auto items_before = items_made();
  // Outputs start non-null, so the check that they were cleared means something.
  FFDataItem* item = reinterpret_cast<FFDataItem*>(this);
  PUCHAR data = reinterpret_cast<PUCHAR>(this);
  // 0x1000000 is one more than kSmbFrameMaxPayload.
  EXPECT_EQ(SmbTransp_CreateFrame(0x1000000, &item, &data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(data, nullptr);
  // 2^32, whose low 32 bits are all zero, is refused as well.
  EXPECT_EQ(SmbTransp_CreateFrame(ULONG64{1} << 32, &item, &data), STATUS_INVALID_PARAMETER);
  // CreateFrame cleared `item`, so it is set non-null again before CreateFrameHdr is tried.
  item = reinterpret_cast<FFDataItem*>(this);
  ULONG64 header_size = 0;
  EXPECT_EQ(SmbTransp_CreateFrameHdr(0x1000000, &item, &header_size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(item, nullptr);
  // header_size is written only on success.
  EXPECT_EQ(header_size, 0u);
  EXPECT_EQ(items_made(), items_before) << "nothing built";
  EXPECT_EQ(SmbTransp_CreateFrame(1, nullptr, &data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SmbTransp_CreateFrame(1, &item, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SmbTransp_CreateFrameHdr(1, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SmbTransportsTest, EachAllocationFailingInTurnReleasesWhatWasBuilt) {
  // The frame takes the item, the header's chunk and its bytes, then the payload's chunk and bytes.
  const struct {
    ULONG tag;
    uint64_t nth;
  } failures[] = {{km::pool_tag("trdM"), 1},
                  {km::pool_tag("trdm"), 1},
                  {km::pool_tag("trda"), 1},
                  {km::pool_tag("trdm"), 2},
                  {km::pool_tag("trda"), 2}};
  // Each entry fails one allocation, the nth under its tag, in the order the frame makes them.
  // CreateFrame must then release what it already built and clear both outputs.
  for (const auto& f : failures) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&f.tag), 4) + " #" + std::to_string(f.nth));
    // The failure counter must grow by one, which proves the armed allocation was reached and
    // failed.
    const uint64_t failures_before = km::control::pool_stats(f.tag).failures;
    km::control::fail_nth_allocation(f.tag, f.nth);
    FFDataItem* item = reinterpret_cast<FFDataItem*>(this);
    PUCHAR data = reinterpret_cast<PUCHAR>(this);
    EXPECT_EQ(SmbTransp_CreateFrame(100, &item, &data), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(km::control::pool_stats(f.tag).failures, failures_before + 1) << "the failure was reached";
    EXPECT_EQ(trafficflt_testing::live_objects("trdM"), 0u);
    EXPECT_EQ(trafficflt_testing::live_objects("trdm"), 0u);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("trda")).live_blocks, 0u);
    // Disarmed each time, so only one allocation fails per case.
    km::control::reset_pool_failures();
  }
  // A header alone takes one allocation under each tag, so the first of each is enough.
  for (const ULONG tag : {km::pool_tag("trdM"), km::pool_tag("trdm"), km::pool_tag("trda")}) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&tag), 4));
    km::control::fail_nth_allocation(tag, 1);
    FFDataItem* item = reinterpret_cast<FFDataItem*>(this);
    EXPECT_EQ(SmbTransp_CreateFrameHdr(100, &item, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(trafficflt_testing::live_objects("trdM"), 0u);
    EXPECT_EQ(trafficflt_testing::live_objects("trdm"), 0u);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("trda")).live_blocks, 0u);
    km::control::reset_pool_failures();
  }
}

}  // namespace
