// Which end of a captured conversation is the host's: the served port's, else the client's, but
// never an end whose address alone is a peer's; asked ahead, the same answer.

#include "replay/conversation_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "captures/frame_building.h"

namespace nphost::replay {
namespace {

const captures::EndAddressing kHost{captures::Address::v4(10, 77, 0, 1), {0x02, 0, 0, 0x77, 0, 0x01}};
const captures::EndAddressing kPeer{captures::Address::v4(10, 77, 0, 2), {0x02, 0, 0, 0x77, 0, 0x02}};
const captures::EndAddressing kLoopback{captures::Address::v4(127, 0, 0, 1), {0x02, 0, 0, 0, 0, 0x01}};

struct Case {
  const char* name;
  captures::EndAddressing source;
  captures::EndAddressing destination;
  UINT16 source_port;
  UINT16 destination_port;
  bool serves_7;  // the host serves UDP port 7
  bool inbound;
  bool from_host;
};

TEST(ConversationTable, AFirstDatagramPlacesTheHostByServedPortsAndPeerAddresses) {
  const std::vector<Case> cases = {
      {"the host's datagram to a peer", kHost, kPeer, 40001, 7, false, false, true},
      {"a peer's datagram to a served port", kPeer, kHost, 40001, 7, true, true, false},
      {"a peer's answer to the host's port, its opening not captured", kPeer, kHost, 7, 40001, false, true, false},
      {"both ends on a peer's address: the client is the host", kLoopback, kLoopback, 40001, 9, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationTable table([&c](Transport, UINT16 port) { return c.serves_7 && port == 7; },
                            [](const captures::Address& address) {
                              return address == kPeer.ip || address == kLoopback.ip;
                            });
    const std::vector<UINT8> payload = {'h', 'i'};
    const std::vector<UINT8> bytes =
        captures::build_udp_frame(c.source, c.destination, {c.source_port, c.destination_port, payload});
    const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kEthernet, bytes);
    ASSERT_TRUE(frame);
    // Asked before the frame is placed, the table answers as placing it will, and changes nothing.
    EXPECT_EQ(table.from_host(*frame), c.from_host);
    const std::optional<Conversation> ahead = table.peek(*frame);
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->inbound, c.inbound);
    EXPECT_EQ(table.size(), 0u);
    const FramePlace place = table.place(*frame);
    ASSERT_TRUE(place.conversation);
    EXPECT_TRUE(place.opens);
    EXPECT_EQ(table.conversation(*place.conversation).inbound, c.inbound);
    EXPECT_EQ(place.from_host, c.from_host);
  }
}

}  // namespace
}  // namespace nphost::replay
