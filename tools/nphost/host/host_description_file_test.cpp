// The host description a replay reads: what each item gives, the faults refused with their line,
// the NICs made for the network stack, and every example under examples/hosts read.

#include "host/host_description_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/scratch.h"

namespace {

using hostsim::Address;
using hostsim::Protocol;

// The smallest description: one NIC.
constexpr std::string_view kNic = "nic 12 mac 02-00-5e-10-00-05 address 192.0.2.5 address 2001:db8::5\n";

nphost::HostDescription parsed(const std::string& text) { return nphost::parse_host_description(text); }

TEST(HostDescriptionTest, EachItemGivesItsPart) {
  // The second NIC uses colon-separated MAC bytes where kNic uses dashes, so both notations are
  // accepted. Its trailing "# a second NIC" after two spaces must be dropped as a comment, or the
  // line would carry an extra token.
  const nphost::HostDescription host = parsed(std::string(kNic) +
                                              "nic 13 mac 02:00:5e:10:00:06 address 198.51.100.5  # a second NIC\n"
                                              "peer 127.0.0.1 as 192.0.2.80 mac 02-00-5e-10-00-50\n"
                                              "peer ::1 as 2001:db8::80 mac 02-00-5e-10-00-50\n"
                                              "serve tcp 8080\n"
                                              "map tcp 8080 to 80\n"
                                              "serve udp 53\n"
                                              "process 1200 C:\\Program Files\\Web Server\\httpd.exe\n"
                                              "process 2400 C:\\curl.exe\n"
                                              "endpoint tcp 80 process 1200\n"
                                              "endpoint tcp * process 2400\n"
                                              "udp-idle 250ms\n"
                                              "conversation tcp 80\n"
                                              "  inspect absorb accept\n"
                                              "  give-back at 50ms in all\n"
                                              "  user-mode late 2s allow\n"
                                              "end\n"
                                              "conversation tcp *\n"
                                              "end\n"
                                              "relay in listen 127.0.0.1 8081 server 127.0.0.2 8080\n"
                                              "relay out listen ::1 0 server ::1 445\n");
  // Both nic lines survive in file order, so nics[1] is NIC 13 and not a sorted or deduplicated
  // list.
  ASSERT_EQ(host.nics.size(), 2u);
  EXPECT_EQ(host.nics[0].index, 12u);
  EXPECT_EQ(host.nics[0].mac, (netio::control::Mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x05}));
  EXPECT_EQ(host.nics[0].ipv4, Address::parse("192.0.2.5"));
  EXPECT_EQ(host.nics[0].ipv6, Address::parse("2001:db8::5"));
  // NIC 13 names only an IPv4 address, so its IPv6 slot stays empty instead of defaulting to some
  // address.
  EXPECT_EQ(host.nics[1].ipv6, std::nullopt);
  // NIC 12 is the only NIC with an IPv6 address, so the family lookup must return it even though
  // NIC 13 comes later in the list.
  EXPECT_EQ(host.nic_for(hostsim::kFamilyV6), &host.nics[0]);

  const nphost::HostPeer* loopback = host.peer(*Address::parse("127.0.0.1"));
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->address, Address::parse("192.0.2.80"));
  EXPECT_EQ(loopback->mac, (netio::control::Mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x50}));
  EXPECT_EQ(host.peer(*Address::parse("::1"))->address, Address::parse("2001:db8::80"));
  EXPECT_EQ(host.peer(*Address::parse("127.0.0.2")), nullptr);

  // "serve" is keyed on protocol and port together, so TCP 53 is not served even though UDP 53 is.
  EXPECT_TRUE(host.serves(Protocol::kTcp, 8080));
  EXPECT_TRUE(host.serves(Protocol::kUdp, 53));
  EXPECT_FALSE(host.serves(Protocol::kTcp, 53));
  // "map tcp 8080 to 80" rewrites the recorded port 8080 to the host port 80.
  EXPECT_EQ(host.mapped(Protocol::kTcp, 8080), 80);
  // A served port with no map line maps to itself, here 53 to 53.
  EXPECT_EQ(host.mapped(Protocol::kUdp, 53), 53);

  ASSERT_EQ(host.processes.size(), 2u);
  EXPECT_EQ(host.processes[0].process_id, 1200u);
  // The image path runs to the end of the line, spaces included, and is stored as a UTF-16 string.
  EXPECT_EQ(host.processes[0].image_file, u"C:\\Program Files\\Web Server\\httpd.exe");
  // Endpoint lookups use the port after mapping. Port 80 is 8080 mapped, and "endpoint tcp 80"
  // names process 1200 directly.
  EXPECT_EQ(host.process_of(Protocol::kTcp, 80), 1200u);
  // 49152 has no endpoint line of its own, so the "endpoint tcp *" wildcard answers with process
  // 2400.
  EXPECT_EQ(host.process_of(Protocol::kTcp, 49152), 2400u);
  // No UDP endpoint line exists, not even a wildcard, so UDP 53 has no owning process.
  EXPECT_EQ(host.process_of(Protocol::kUdp, 53), std::nullopt);

  EXPECT_EQ(host.udp_idle_ms, 250u);
  // The block "conversation tcp 80" gives this script. Its text is the inspect line after the
  // keyword, and its one give-back line becomes a single action at 50 ms.
  const nphost::InspectionScript* served = host.inspection_of(80);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->text, "absorb accept");
  ASSERT_EQ(served->actions.size(), 1u);
  EXPECT_EQ(served->actions[0].at_ms, 50u);
  // Port 49152 falls to "conversation tcp *". That block is empty, so it still yields a script,
  // but with no answers.
  ASSERT_NE(host.inspection_of(49152), nullptr);
  EXPECT_TRUE(host.inspection_of(49152)->answers.empty());
  // With conversation blocks that carry inspect lines, inspected() is true. The stream-handler
  // test below shows it false when there are none.
  EXPECT_TRUE(host.inspected());
  ASSERT_NE(host.user_mode_of(80), nullptr);
  // The user-mode text is what follows the keyword, "late 2s allow", kept as written.
  EXPECT_EQ(host.user_mode_of(80)->text, "late 2s allow");
  // User-mode answers belong to a single block. The wildcard block has none, and it takes nothing
  // from the tcp 80 block.
  EXPECT_EQ(host.user_mode_of(49152), nullptr);

  ASSERT_EQ(host.relays.size(), 2u);
  EXPECT_EQ(host.relays[0].direction, hostsim::Direction::kInbound);
  EXPECT_EQ(host.relays[0].listen, hostsim::Endpoint::parse("127.0.0.1:8081"));
  EXPECT_EQ(host.relays[0].server, hostsim::Endpoint::parse("127.0.0.2:8080"));
  EXPECT_EQ(host.relays[0].peer_address(), Address::parse("127.0.0.1")) << "the client's, inbound";
  EXPECT_EQ(host.relays[0].line, 20u);
  EXPECT_EQ(host.relays[1].direction, hostsim::Direction::kOutbound);
  // An outbound relay may listen on port 0, whereas the fault cases reject port 0 on the server
  // side. Endpoint::parse takes the bracketed IPv6 form here.
  EXPECT_EQ(host.relays[1].listen, hostsim::Endpoint::parse("[::1]:0"));
  // Outbound, the peer is the server address. Here listen and server are both ::1, so only the
  // message tells the two apart.
  EXPECT_EQ(host.relays[1].peer_address(), Address::parse("::1")) << "the server's, outbound";
}

// Stream-handler lines are kept as a list in file order rather than merged, and each keeps its
// kind, direction, text and line.
TEST(HostDescriptionTest, StreamHandlerLinesKeepTheirOrder) {
  const nphost::HostDescription host = parsed(std::string(kNic) +
                                              "stream-handler permit\n"
                                              "stream-handler replace in BLOCKED\n"
                                              "stream-handler replace out x\n");
  ASSERT_EQ(host.stream_handlers.size(), 3u);
  EXPECT_EQ(host.stream_handlers[0].kind, nphost::StreamHandlerLine::Kind::kPermit);
  // "stream-handler permit" directly follows kNic, so its recorded line is 2.
  EXPECT_EQ(host.stream_handlers[0].line, 2u);
  EXPECT_EQ(host.stream_handlers[1].kind, nphost::StreamHandlerLine::Kind::kReplace);
  EXPECT_TRUE(host.stream_handlers[1].inbound);
  // The replace text is everything after the direction word, here "BLOCKED".
  EXPECT_EQ(host.stream_handlers[1].text, "BLOCKED");
  EXPECT_FALSE(host.stream_handlers[2].inbound);
  EXPECT_EQ(host.stream_handlers[2].line, 4u);
  // Stream handlers alone do not make the host inspected. A fault case below rejects stream
  // handlers together with inspect answers.
  EXPECT_FALSE(host.inspected()) << "the hosted image's own provider decides";
}

// An association ties a recorded peer address to a user name and one or more SIDs. Its address
// must already have a peer line.
TEST(HostDescriptionTest, AnAssociationNamesItsPeersUser) {
  const nphost::HostDescription host = parsed(std::string(kNic) +
                                              "peer 127.0.0.1 as 198.51.100.46 mac 02-00-00-00-04-46\n"
                                              "association 127.0.0.1 user EXAMPLE\\owner sid S-1-5-21-7-8-9-1101 "
                                              "S-1-5-32-544\n");
  ASSERT_EQ(host.associations.size(), 1u);
  const nphost::HostAssociation* association = host.association(*Address::parse("127.0.0.1"));
  ASSERT_NE(association, nullptr);
  // The backslash in the user name is kept literally inside the UTF-16 name.
  EXPECT_EQ(association->user_name, u"EXAMPLE\\owner");
  ASSERT_EQ(association->sids.size(), 2u);
  // In "S-1-5-21-7-8-9-1101" the 1 after S is the revision (the fault cases refuse S-2-5) and 5 is
  // the authority.
  EXPECT_EQ(association->sids[0].authority, 5u);
  // Every number after the authority is a sub-authority: 21, 7, 8, 9 and 1101, in order. A SID
  // with none, S-1-5, is refused.
  EXPECT_EQ(association->sids[0].sub_authorities, (std::vector<uint32_t>{21, 7, 8, 9, 1101}));
  EXPECT_EQ(association->sids[1].sub_authorities, (std::vector<uint32_t>{32, 544}));
  EXPECT_EQ(host.association(*Address::parse("127.0.0.2")), nullptr);
}

// A transform line names its peer, protocol, ports (none for icmp), outgoing and incoming SPIs,
// one setting kind with two numbers, and optional keys.
TEST(HostDescriptionTest, ATransformNamesItsFlowSpisSettingsAndKeys) {
  const nphost::HostDescription host = parsed(std::string(kNic) +
                                              "peer 10.77.0.2 as 198.51.100.46 mac 02-00-00-00-04-46\n"
                                              "transform 10.77.0.2 tcp 41001 7 out 0x1101 in 0x2101 sign 3 2 key 0b1C "
                                              "key2 a5\n"
                                              "transform 10.77.0.2 udp 40001 7 out 4097 in 8193 encrypt 1 0 key 00ff\n"
                                              "transform 10.77.0.2 icmp out 0x1200 in 0x2200 mark 2 1\n");
  ASSERT_EQ(host.transforms.size(), 3u);
  const Address peer = *Address::parse("10.77.0.2");
  // The lookup takes the protocol number (6 TCP, 17 UDP, 1 ICMP), then the host port, then the
  // peer port.
  const nphost::HostTransform* tcp = host.transform(peer, 6, 41001, 7);
  ASSERT_NE(tcp, nullptr);
  // SPIs may be written in hex with 0x, so 0x1101 stays 0x1101.
  EXPECT_EQ(tcp->spi_out, 0x1101u);
  EXPECT_EQ(tcp->spi_in, 0x2101u);
  EXPECT_EQ(tcp->settings.header_scope, 3u);
  EXPECT_EQ(tcp->settings.header_digest, 2u);
  // Key hex digits are case-insensitive and read two per byte: "0b1C" gives 0x0B, 0x1C. An odd
  // digit count such as "012" is refused.
  EXPECT_EQ(tcp->key1, (std::vector<UCHAR>{0x0B, 0x1C}));
  // "key2 a5" fills the second key on its own, with one byte 0xA5.
  EXPECT_EQ(tcp->key2, (std::vector<UCHAR>{0xA5}));
  const nphost::HostTransform* udp = host.transform(peer, 17, 40001, 7);
  ASSERT_NE(udp, nullptr);
  // Decimal SPIs work too: 4097 is 0x1001.
  EXPECT_EQ(udp->spi_out, 0x1001u);
  // "encrypt 1 0" gives encryption 1, cipher 1 and payload digest 0, as the next checks assert.
  EXPECT_EQ(udp->settings.encryption, 1u);
  EXPECT_EQ(udp->settings.cipher, 1u);
  EXPECT_EQ(udp->settings.payload_digest, 0u);
  // No key2 was given on the UDP line, so it stays empty.
  EXPECT_TRUE(udp->key2.empty());
  // ICMP has no ports, so its transform is found with both ports 0.
  const nphost::HostTransform* icmp = host.transform(peer, 1, 0, 0);
  ASSERT_NE(icmp, nullptr);
  // "mark 2 1" sets marking 2 and marking mode 1. The fault cases refuse a marking of 0.
  EXPECT_EQ(icmp->settings.marking, 2u);
  EXPECT_EQ(icmp->settings.marking_mode, 1u);
  // Swapping the two ports finds nothing, so the order of host port then peer port matters.
  EXPECT_EQ(host.transform(peer, 6, 7, 41001), nullptr) << "the host's port comes first";
}

// Defaults for a description holding only a NIC, after a comment line and a blank line that must
// both be skipped.
TEST(HostDescriptionTest, WhatTheDescriptionLeavesOut) {
  const nphost::HostDescription host = parsed("# only a NIC\n\n" + std::string(kNic));
  // Without a udp-idle line the idle time is 30000 ms.
  EXPECT_EQ(host.udp_idle_ms, 30'000u);
  EXPECT_FALSE(host.serves(Protocol::kTcp, 80));
  // With no map line, every port maps to itself.
  EXPECT_EQ(host.mapped(Protocol::kTcp, 80), 80);
  EXPECT_EQ(host.process_of(Protocol::kTcp, 80), std::nullopt);
  EXPECT_EQ(host.inspection_of(80), nullptr);
  EXPECT_FALSE(host.inspected());
  EXPECT_TRUE(host.stream_handlers.empty());
}

TEST(HostDescriptionTest, FaultsNameTheirLine) {
  const struct {
    std::string text;  // after kNic, which is line 1
    std::string error;
  } cases[] = {
      {"bogus 1\n", "line 2: unknown item \"bogus\""},
      {"nic 12\n", "line 2: expected nic <interface index> mac <MAC> address <address> [address <address>]"},
      {"nic 0 mac 02-00-00-00-00-01 address 192.0.2.9\n", "line 2: not an interface index from 1: \"0\""},
      {"nic x mac 02-00-00-00-00-01 address 192.0.2.9\n", "line 2: not an interface index from 1: \"x\""},
      {"nic 12 mac 02-00-00-00-00-01 address 192.0.2.9\n", "line 2: nic 12 twice"},
      {"nic 13 mac 02-00-5e-10-00-05 address 192.0.2.9\n", "line 2: the MAC of nic 12 again"},
      {"nic 13 mac 02-00-00-00-00-01 address 192.0.2.5\n", "line 2: the address of nic 12 again"},
      {"nic 13 mac 02-00-00-00-00-01 address 192.0.2.9 address 192.0.2.10\n",
       "line 2: a nic has one IPv4 address at most"},
      {"nic 13 mac 02-00-00-00-00-01 address 2001:db8::9 address 2001:db8::a\n",
       "line 2: a nic has one IPv6 address at most"},
      {"nic 13 mac 02-00-00-00-00 address 192.0.2.9\n",
       "line 2: not a unicast MAC of 6 bytes (aa-bb-cc-dd-ee-ff): \"02-00-00-00-00\""},
      {"nic 13 mac 03-00-00-00-00-01 address 192.0.2.9\n", "line 2: not a unicast MAC of 6 bytes"},
      {"nic 13 mac 00-00-00-00-00-00 address 192.0.2.9\n", "line 2: not a unicast MAC of 6 bytes"},
      {"nic 13 mac 02-00-00-00-00-zz address 192.0.2.9\n", "line 2: not a unicast MAC of 6 bytes"},
      {"nic 13 mac 02-00-00-00-00-01 address 192.0.2\n", "line 2: not an IPv4 or IPv6 address: \"192.0.2\""},
      {"nic 13 mac 02-00-00-00-00-01 address 127.0.0.1\n", "line 2: not a unicast address off loopback: \"127.0.0.1\""},
      {"nic 13 mac 02-00-00-00-00-01 address 0.0.0.0\n", "line 2: not a unicast address off loopback"},
      {"nic 13 mac 02-00-00-00-00-01 address 224.0.0.1\n", "line 2: not a unicast address off loopback"},
      {"nic 13 mac 02-00-00-00-00-01 address ff02::1\n", "line 2: not a unicast address off loopback"},
      {"peer 127.0.0.1 as 192.0.2.80\n", "line 2: expected peer <recorded address> as <address> mac <MAC>"},
      {"peer 127.0.0.1 as 2001:db8::80 mac 02-00-00-00-00-50\n",
       "line 2: a peer keeps its family: IPv4 \"127.0.0.1\" as IPv6 \"2001:db8::80\""},
      {"peer localhost as 192.0.2.80 mac 02-00-00-00-00-50\n", "line 2: not an IPv4 or IPv6 address: \"localhost\""},
      {"peer 127.0.0.1 as ::1 mac 02-00-00-00-00-50\n", "line 2: not a unicast address off loopback: \"::1\""},
      {"peer 127.0.0.1 as 192.0.2.80 mac 02-00-00-00-00-50\npeer 127.0.0.1 as 192.0.2.81 mac 02-00-00-00-00-51\n",
       "line 3: peer \"127.0.0.1\" twice"},
      {"peer 127.0.0.1 as 192.0.2.80 mac 02-00-00-00-00-50\npeer 127.0.0.2 as 192.0.2.80 mac 02-00-00-00-00-51\n",
       "line 3: two peers as \"192.0.2.80\""},
      {"nic 13 mac 02-00-00-00-00-01 address 198.51.100.5\n"
       "peer 127.0.0.1 as 198.51.100.5 mac 02-00-00-00-00-50\n",
       "line 3: the peer takes the address of nic 13"},
      {"peer 127.0.0.1 as 192.0.2.80 mac 02-00-5e-10-00-05\n", "line 2: the peer takes the MAC of nic 12"},
      {"serve tcp\n", "line 2: expected serve tcp|udp <recorded port>"},
      {"serve sctp 80\n", "line 2: a protocol is tcp or udp, not \"sctp\""},
      {"serve tcp 0\n", "line 2: not a port from 1 to 65535: \"0\""},
      {"serve tcp 65536\n", "line 2: not a port from 1 to 65535: \"65536\""},
      {"serve tcp 80\nserve tcp 80\n", "line 3: serve tcp 80 twice"},
      {"map tcp 8080 80\n", "line 2: expected map tcp|udp <recorded port> to <port>"},
      {"serve tcp 8080\nmap tcp 8080 to 80\nmap tcp 8080 to 81\n", "line 4: map tcp 8080 twice"},
      {"serve tcp 80\nserve tcp 8080\nmap tcp 8080 to 80\n", "line 4: two served tcp ports would be 80"},
      {"serve tcp 81\nserve tcp 82\nmap tcp 81 to 80\nmap tcp 82 to 80\n", "line 5: two served tcp ports would be 80"},
      {"process 0 C:\\a.exe\n", "line 2: process <ID, a multiple of 4> <image path>"},
      {"process 6 C:\\a.exe\n", "line 2: process <ID, a multiple of 4> <image path>"},
      {"process 4\n", "line 2: process <ID, a multiple of 4> <image path>"},
      {"process 4 C:\\a.exe\nprocess 4 C:\\b.exe\n", "line 3: process 4 twice"},
      {"endpoint tcp 80 1200\n", "line 2: expected endpoint tcp|udp <local port after mapping>|* process <ID>"},
      {"endpoint tcp 80 process x\n", "line 2: not a process ID: \"x\""},
      {"endpoint tcp 80 process 1200\n", "line 2: process 1200, which no process line declares"},
      {"endpoint udp * process 4\nprocess 4 C:\\a.exe\nendpoint udp * process 4\n", "line 4: endpoint udp * twice"},
      {"udp-idle 10\n", "line 2: a UDP idle time is <n>ms or <n>s, more than 0, at most 3600s"},
      {"udp-idle 0s\n", "line 2: a UDP idle time is <n>ms or <n>s"},
      {"udp-idle 3601s\n", "line 2: a UDP idle time is <n>ms or <n>s"},
      {"udp-idle 1s\nudp-idle 2s\n", "line 3: udp-idle twice"},
      {"conversation udp 53\nend\n", "line 2: only TCP conversations have a stream inspector"},
      {"conversation tcp\n", "line 2: expected conversation tcp <host port after mapping>|*"},
      {"conversation tcp 80\n  inspect accept\n", "line 2: the conversation block has no end"},
      {"conversation tcp 80\nend\nconversation tcp 80\nend\n", "line 4: conversation tcp 80 twice"},
      {"conversation tcp 80\n  user-mode allow\n  user-mode drop\nend\n",
       "line 4: the conversation block has a user-mode answer already"},
      {"conversation tcp 80\n  user-mode maybe\nend\n", "line 3: a user-mode answer is allow, drop, check"},
      {"conversation tcp 80\n  serve tcp 80\nend\n",
       "line 3: a conversation block holds user-mode, inspect, give-back and consumer lines up to its end, not "
       "\"serve\""},
      {"conversation tcp 80\n  inspect maybe\nend\n",
       "line 3: an inspector answer is accept, block, absorb, not-accepted, fail, disconnect or pass"},
      {"conversation tcp 80\n  give-back at 5ms in all\nend\n",
       "line 3: give-back and consumer lines need an inspect line"},
      {"conversation tcp 80\n  inspect accept\n  consumer 5ms\nend\n",
       "line 4: a consumer line is at <n>ms|<n>s, at most 3600s"},
      {"relay out listen 127.0.0.1 80 server 127.0.0.1\n",
       "line 2: expected relay in|out listen <loopback address> <port> server <loopback address> <port>"},
      {"relay both listen 127.0.0.1 80 server 127.0.0.1 81\n", "line 2: expected relay in|out listen"},
      {"relay out on 127.0.0.1 80 server 127.0.0.1 81\n", "line 2: expected relay in|out listen"},
      {"relay out listen 192.0.2.5 80 server 127.0.0.1 81\n",
       "line 2: a relay stays on loopback (127.0.0.0/8, ::1), not \"192.0.2.5\""},
      {"relay out listen 127.0.0.1 80 server 2001:db8::80 81\n",
       "line 2: a relay stays on loopback (127.0.0.0/8, ::1), not \"2001:db8::80\""},
      {"relay out listen localhost 80 server 127.0.0.1 81\n", "line 2: not an IPv4 or IPv6 address: \"localhost\""},
      {"relay out listen 127.0.0.1 65536 server 127.0.0.1 81\n", "line 2: not a port from 1 to 65535: \"65536\""},
      {"relay out listen 127.0.0.1 80 server 127.0.0.1 0\n", "line 2: not a port from 1 to 65535: \"0\""},
      {"peer 127.0.0.1 as 192.0.2.80 mac 02-00-00-00-00-50\nprocess 4 C:\\a.exe\nendpoint tcp * process 4\n"
       "relay out listen 127.0.0.1 80 server 127.0.0.1 81\nrelay in listen 127.0.0.1 80 server 127.0.0.1 82\n",
       "line 6: two relays listen on 127.0.0.1:80"},
      {"relay out listen 127.0.0.1 80 server 127.0.0.1 81\n", "line 2: no peer line of 127.0.0.1, the relay's peer"},
      {"peer 127.0.0.1 as 192.0.2.80 mac 02-00-00-00-00-50\nrelay out listen 127.0.0.1 80 server 127.0.0.1 81\n",
       "line 3: no endpoint tcp * line names the connecting process"},
      {"peer 127.0.0.1 as 192.0.2.80 mac 02-00-00-00-00-50\nprocess 4 C:\\a.exe\n"
       "map tcp 8445 to 445\nrelay in listen 127.0.0.1 80 server 127.0.0.1 8445\nendpoint tcp 80 process 4\n",
       "line 5: no endpoint line names the process serving tcp port 445"},
      {"inspect accept\n", "line 2: inspect lines go inside a conversation block"},
      {"stream-handler\n", "line 2: expected stream-handler permit, or stream-handler replace in|out <text>"},
      {"stream-handler permit all\n", "line 2: expected stream-handler permit, or stream-handler replace"},
      {"stream-handler replace both x\n", "line 2: expected stream-handler permit, or stream-handler replace"},
      {"stream-handler replace in\n", "line 2: expected stream-handler permit, or stream-handler replace"},
      {"stream-handler permit\nconversation tcp *\n  inspect accept\nend\n",
       "line 2: stream handlers see no stream while inspect answers attach the inspector double: not both"},
      {"end\n", "line 2: end without a conversation block"},
      {"association 127.0.0.1 user a\n", "line 2: expected association <recorded address> user <user name> sid"},
      {"association 127.0.0.1 user a sid\n", "line 2: expected association <recorded address> user <user name>"},
      {"association 127.0.0.1 user a sid S-1-5-21-7\nassociation 127.0.0.1 user b sid S-1-5-32-544\n",
       "line 3: a second association of 127.0.0.1"},
      {"association 127.0.0.1 user a sid S-2-5\n", "line 2: not a SID (S-1-<authority>-<sub-authority>...): \"S-2-5\""},
      {"association 127.0.0.1 user a sid S-1-5\n", "line 2: not a SID"},
      {"association 127.0.0.1 user a sid S-1-5-21\n", "line 2: no peer line of 127.0.0.1"},
      {"transform 10.77.0.2 icmp out 1 in 2 sign 3 2\n", "line 2: no peer line of 10.77.0.2"},
      {"transform 10.77.0.2 tcp 1 out 1 in 2 sign 3 2\n", "line 2: not a port from 1 to 65535: \"out\""},
      {"transform 10.77.0.2 sctp 1 2 out 1 in 2 sign 3 2\n", "line 2: a protocol is tcp or udp, not \"sctp\""},
      {"transform 10.77.0.2 icmp out 0 in 2 sign 3 2\n", "line 2: an SPI is not 0"},
      {"transform 10.77.0.2 icmp out 1 in 0x100000000 sign 3 2\n", "line 2: not a number up to"},
      {"transform 10.77.0.2 icmp out 1 in 2 compress 3 2\n", "line 2: expected transform <recorded address>"},
      {"transform 10.77.0.2 icmp out 1 in 2 mark 0 1\n", "line 2: a marking setting is above 0"},
      {"transform 10.77.0.2 icmp out 1 in 2 sign 3 2 key\n", "line 2: expected transform <recorded address>"},
      {"transform 10.77.0.2 icmp out 1 in 2 sign 3 2 key 0g\n", "line 2: not a key of 1 to 64 bytes in hex digits"},
      {"transform 10.77.0.2 icmp out 1 in 2 sign 3 2 key 012\n", "line 2: not a key of 1 to 64 bytes in hex digits"},
      {"transform 10.77.0.2 icmp out 1 in 2 sign 3 2 key 01 key 02\n", "line 2: key given twice"},
      {"peer 10.77.0.2 as 198.51.100.4 mac 02-00-00-00-00-50\ntransform 10.77.0.2 udp 5 7 out 1 in 2 sign 3 2\n"
       "transform 10.77.0.2 udp 5 7 out 3 in 4 sign 3 2\n",
       "line 4: a second transform of that flow"},
      {"peer 10.77.0.2 as 198.51.100.4 mac 02-00-00-00-00-50\ntransform 10.77.0.2 udp 5 7 out 1 in 2 sign 3 2\n"
       "transform 10.77.0.2 udp 6 7 out 3 in 2 sign 3 2\n",
       "line 4: an SPI of another transform line"},
      {"peer fd77::2 as 2001:db8::7 mac 02-00-00-00-00-50\ntransform fd77::2 icmp out 1 in 2 sign 3 2\n",
       "line 3: packet transforms are of IPv4 traffic, the peer is IPv6"},
  };
  // Each case is checked separately, so one accepted text does not stop the others from being
  // tried.
  for (const auto& c : cases) {
    try {
      parsed(std::string(kNic) + c.text);
      // Reaching here means the parser accepted faulty text. ADD_FAILURE records that and the loop
      // goes on.
      ADD_FAILURE() << "taken: " << c.text;
    } catch (const hostsim::LifeTextError& error) {
      // Only the prefix is compared, so messages may quote the offending token or add detail after
      // the part listed in the case.
      EXPECT_TRUE(std::string(error.what()).starts_with(c.error)) << c.text << "\n" << error.what();
    }
  }
}

// A host with no nic line is refused as a whole. The message carries no line number because no
// single line is at fault.
TEST(HostDescriptionTest, AHostNeedsANic) {
  // The empty text, a comment only, and a valid item with no NIC all hit the same check.
  for (const std::string text : {"", "# nothing\n", "process 4 C:\\a.exe\n"}) {
    try {
      parsed(text);
      ADD_FAILURE() << "taken: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no nic line: the protected host needs a NIC") << text;
    }
  }
  try {
    parsed("peer ::1 as 2001:db8::80 mac 02-00-00-00-00-50\nnic 1 mac 02-00-00-00-00-01 address 192.0.2.5\n");
    ADD_FAILURE() << "an IPv6 peer without an IPv6 NIC taken";
  } catch (const hostsim::LifeTextError& error) {
    EXPECT_STREQ(error.what(), "line 1: the peer is IPv6, which no nic has an address of");
  }
  // An IPv6 relay needs a NIC with an IPv6 address, just as an IPv6 peer does.
  try {
    parsed("nic 1 mac 02-00-00-00-00-01 address 192.0.2.5\nrelay out listen ::1 80 server ::1 81\n");
    ADD_FAILURE() << "an IPv6 relay without an IPv6 NIC taken";
  } catch (const hostsim::LifeTextError& error) {
    EXPECT_STREQ(error.what(), "line 2: the relay's connections are IPv6, which no nic has an address of");
  }
}

// read_host_description puts the file path in front of the parser's "line N:" message, and it
// reports an unreadable file under the same path.
TEST(HostDescriptionTest, TheFileNamesItselfInItsFaults) {
  testing_support::ScratchDir scratch;
  const std::filesystem::path file = scratch.path() / "host.txt";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before it is read.
  std::ofstream(file) << kNic << "serve tcp 99999\n";
  try {
    nphost::read_host_description(file);
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& error) {
    // 99999 is above 65535, so the serve line fails with its line number after the path and ": ".
    EXPECT_EQ(std::string(error.what()), file.string() + ": line 2: not a port from 1 to 65535: \"99999\"");
  }
  try {
    // A file that does not exist gives "cannot read the file" after its path, not a parse error.
    nphost::read_host_description(scratch.path() / "missing.txt");
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), (scratch.path() / "missing.txt").string() + ": cannot read the file");
  }
}

// description_nics turns each nic line into the interface row and address rows the network stack
// is given, in file order.
TEST(HostDescriptionTest, TheNicsForTheNetworkStack) {
  const nphost::HostDescription host = parsed(std::string(kNic) + "nic 13 mac 02-00-5e-10-00-06 address 2001:db8::6\n");
  const std::vector<netio::control::Nic> nics = nphost::description_nics(host);
  ASSERT_EQ(nics.size(), 2u);
  const netio::control::Nic& dual = nics[0];
  EXPECT_EQ(dual.row.InterfaceIndex, 12u);
  // The interface LUID is derived from the Ethernet interface type and the interface index 12, so
  // equal indexes give equal LUIDs.
  EXPECT_EQ(dual.row.InterfaceLuid.Value, netio::control::luid(IF_TYPE_ETHERNET_CSMACD, 12).Value);
  EXPECT_EQ(dual.row.Type, IF_TYPE_ETHERNET_CSMACD);
  // Every NIC row is a connected Ethernet interface that is up, with an MTU of 1500.
  EXPECT_EQ(dual.row.Mtu, 1500u);
  EXPECT_EQ(dual.row.OperStatus, IfOperStatusUp);
  EXPECT_EQ(dual.row.MediaConnectState, MediaConnectStateConnected);
  ASSERT_EQ(dual.row.PhysicalAddressLength, 6u);
  const UCHAR mac[] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x05};
  EXPECT_EQ(std::memcmp(dual.row.PhysicalAddress, mac, 6), 0);
  // The MAC fills both the current and the permanent physical address.
  EXPECT_EQ(std::memcmp(dual.row.PermanentPhysicalAddress, mac, 6), 0);
  ASSERT_TRUE(dual.ipv4 && dual.ipv6);
  ASSERT_EQ(dual.addresses.size(), 2u);
  // The IPv4 address row comes before the IPv6 one.
  EXPECT_EQ(dual.addresses[0].Address.si_family, AF_INET);
  const UINT8 ipv4[] = {192, 0, 2, 5};
  EXPECT_EQ(std::memcmp(&dual.addresses[0].Address.Ipv4.sin_addr, ipv4, 4), 0);
  // IPv4 addresses get an on-link prefix of 24 and IPv6 addresses one of 64. These are fixed and
  // not read from the description.
  EXPECT_EQ(dual.addresses[0].OnLinkPrefixLength, 24u);
  EXPECT_EQ(dual.addresses[1].Address.si_family, AF_INET6);
  // The IPv6 row holds the parsed address's 16 bytes unchanged.
  EXPECT_EQ(std::memcmp(&dual.addresses[1].Address.Ipv6.sin6_addr, host.nics[0].ipv6->bytes.data(), 16), 0);
  EXPECT_EQ(dual.addresses[1].OnLinkPrefixLength, 64u);
  // Each address row carries its NIC's LUID, which ties it back to the interface row.
  EXPECT_EQ(dual.addresses[1].InterfaceLuid.Value, dual.row.InterfaceLuid.Value);

  // NIC 13 has only an IPv6 address, so it gets one address row and no IPv4 flag.
  const netio::control::Nic& ipv6_only = nics[1];
  EXPECT_EQ(ipv6_only.row.InterfaceIndex, 13u);
  EXPECT_FALSE(ipv6_only.ipv4);
  ASSERT_TRUE(ipv6_only.ipv6);
  ASSERT_EQ(ipv6_only.addresses.size(), 1u);
  EXPECT_EQ(ipv6_only.addresses[0].Address.si_family, AF_INET6);
}

// The examples, among them those the recorded captures replay on.
TEST(HostDescriptionTest, EveryExampleIsTaken) {
  // NPHOST_EXAMPLES_DIR is joined to "/hosts" by string literal concatenation. Every .txt file
  // there must parse.
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(NPHOST_EXAMPLES_DIR "/hosts")) {
    // Only .txt files are descriptions, so any other file in the directory is skipped and not
    // counted.
    if (entry.path().extension() != ".txt") continue;
    EXPECT_NO_THROW(nphost::read_host_description(entry.path())) << entry.path();
    ++read;
  }
  // Requiring at least one file read keeps an empty or misplaced directory from passing the test
  // with nothing checked.
  EXPECT_GE(read, 1u);
  // base.txt must use each main item kind, so a change that breaks any of them shows up here too.
  const nphost::HostDescription base = nphost::read_host_description(NPHOST_EXAMPLES_DIR "/hosts/base.txt");
  EXPECT_FALSE(base.nics.empty());
  EXPECT_FALSE(base.peers.empty());
  EXPECT_FALSE(base.served.empty());
  EXPECT_FALSE(base.port_map.empty());
  EXPECT_FALSE(base.processes.empty());
  EXPECT_FALSE(base.endpoints.empty());
  // base.txt must set its own UDP idle time, so its value differs from kDefaultUdpIdleMs.
  EXPECT_NE(base.udp_idle_ms, nphost::kDefaultUdpIdleMs);
  EXPECT_TRUE(base.inspected());
}

}  // namespace
