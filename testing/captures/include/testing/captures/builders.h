// Captures of scripted conversations for the tests of the capture library and the replayer: TCP
// conversations (handshake, data either way, FIN, RST) and UDP exchanges over IPv4 or IPv6, built
// frame by frame on a clock of their own; the frames reordered, repeated or cut from their opening;
// malformed frames; the same frames under the Linux cooked and raw IP link types; and the files
// themselves, pcap or pcapng, written by hand so that any link type, and a file cut short, can be.
//
// Addresses are the documentation ranges. Ordinary C++; a frame the headers cannot carry throws
// std::invalid_argument (captures/frame_building.h).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "captures/readdressing.h"

namespace capture_builders {

using Bytes = std::vector<UINT8>;
using captures::CapturedFrame;

constexpr UINT64 kStartNs = 1'700'000'000'000'000'000;  // the first frame's time
constexpr UINT64 kStepNs = 1'000'000;                   // between a conversation's frames

enum class Side { kClient, kServer };

struct Ends {
  captures::EndAddressing client;
  captures::EndAddressing server;
  UINT16 client_port = 49152;
  UINT16 server_port = 80;
};

// 192.0.2.10:49152 -> 198.51.100.20:80 and [2001:db8::10]:49152 -> [2001:db8:1::20]:80, with MACs
// 02:00:00:00:00:0a and 02:00:00:00:00:14; another client `n` takes the next port and address.
Ends v4_ends(UINT8 n = 0);
Ends v6_ends(UINT8 n = 0);

// The frames of one conversation, kStepNs apart from its start unless `wait` moves the clock.
class Conversation {
 public:
  Conversation(const Ends& ends, UINT64 start_ns) : ends_(ends), now_(start_ns) {}

  const std::vector<CapturedFrame>& frames() const { return frames_; }
  const Ends& ends() const { return ends_; }

 protected:
  void add(std::vector<UINT8> frame);
  void move_clock(UINT64 ns) { now_ += ns; }
  const captures::EndAddressing& end(Side side) const { return side == Side::kClient ? ends_.client : ends_.server; }
  UINT16 port(Side side) const { return side == Side::kClient ? ends_.client_port : ends_.server_port; }

 private:
  Ends ends_;
  UINT64 now_;
  std::vector<CapturedFrame> frames_;
};

// Each side's sequence numbers start at its own initial number and advance by what it sends; each
// segment acknowledges everything the other side has sent.
class TcpConversation : public Conversation {
 public:
  explicit TcpConversation(const Ends& ends, UINT64 start_ns = kStartNs) : Conversation(ends, start_ns) {}

  TcpConversation& handshake();  // SYN (MSS 1460), SYN-ACK (MSS 1460), ACK
  TcpConversation& data(Side from, std::string_view bytes);  // PSH, ACK
  TcpConversation& fin(Side from);                           // FIN, ACK
  TcpConversation& ack(Side from);
  TcpConversation& rst(Side from);
  TcpConversation& wait(UINT64 ns) { move_clock(ns); return *this; }

 private:
  TcpConversation& segment(Side from, UINT8 flags, std::span<const UINT8> options, std::string_view bytes);

  UINT32 next_seq_[2] = {1000, 5000};  // client, server
};

// A TCP conversation of one request and its answer: handshake, the client's request, the server's
// answer, the client's FIN, the server's FIN.
std::vector<CapturedFrame> request_and_answer(const Ends& ends, std::string_view request, std::string_view answer);

class UdpExchange : public Conversation {
 public:
  explicit UdpExchange(const Ends& ends, UINT64 start_ns = kStartNs) : Conversation(ends, start_ns) {}

  UdpExchange& datagram(Side from, std::string_view bytes);
  UdpExchange& wait(UINT64 ns) { move_clock(ns); return *this; }
};

// ARP for IPv4 over Ethernet from `sender` about `target`: a request (to the broadcast MAC, the
// target MAC unknown) or a reply.
Bytes arp_frame(UINT16 operation, const captures::EndAddressing& sender, const captures::EndAddressing& target);
// A neighbour solicitation from `source` for `target`'s address, to its solicited-node group, with
// the source link-layer option; an advertisement of `source`'s own address to `destination`, with
// the target link-layer option.
Bytes neighbor_solicitation(const captures::EndAddressing& source, const captures::EndAddressing& target);
Bytes neighbor_advertisement(const captures::EndAddressing& source, const captures::EndAddressing& destination);

// An Ethernet frame changed as said, its lengths and IPv4 header checksum kept right: an 802.1Q
// tag after the addresses; IPv4 options (padded to whole words); an IPv6 extension header right
// after the fixed header (`body` after its next-header byte: padded to a multiple of 8 bytes in all,
// a fragment header's is its 6 bytes); an IPv4 packet marked as a fragment.
Bytes with_vlan_tag(std::span<const UINT8> frame, UINT16 tag);
Bytes with_ipv4_options(std::span<const UINT8> frame, std::span<const UINT8> options);
Bytes with_ipv6_extension(std::span<const UINT8> frame, UINT8 type, std::span<const UINT8> body);
Bytes as_ipv4_fragment(std::span<const UINT8> frame, UINT16 offset_units, bool more_fragments);

// The frames of several conversations in the order of their times (a stable merge).
std::vector<CapturedFrame> merged(const std::vector<std::vector<CapturedFrame>>& conversations);
// Frame `a`'s bytes and frame `b`'s change places; the times stay in order.
std::vector<CapturedFrame> swapped(std::vector<CapturedFrame> frames, size_t a, size_t b);
// Frame `index` again right after itself, at the same time.
std::vector<CapturedFrame> repeated(std::vector<CapturedFrame> frames, size_t index);
// Frame `index` (Ethernet, IPv4 or IPv6) in place of itself as the fragments of its packet, each of
// at most `data_per_fragment` bytes of its data (a multiple of 8), the datagram's identification
// `identification` (IPv4: its low 16 bits); in order or reversed, the first at the frame's time and
// each next one `gap_ns` later.
enum class FragmentOrder { kInOrder, kReversed };
std::vector<CapturedFrame> fragmented(std::vector<CapturedFrame> frames, size_t index, size_t data_per_fragment,
                                      UINT32 identification, FragmentOrder order = FragmentOrder::kInOrder,
                                      UINT64 gap_ns = 0);
// The frames without the first `count` (a conversation captured after its opening).
std::vector<CapturedFrame> without_first(std::vector<CapturedFrame> frames, size_t count);

// An Ethernet frame as the link type carries it: a Linux cooked header (the packet sent by this
// host when `outgoing`, else to it) or none for raw IP, in place of the Ethernet header.
Bytes on_link(captures::LinkType link, std::span<const UINT8> ethernet_frame, bool outgoing = false);
std::vector<CapturedFrame> on_link(captures::LinkType link, std::vector<CapturedFrame> frames);

// Frames the parser refuses, each with the fault it answers.
struct MalformedFrame {
  std::string name;
  captures::LinkType link = captures::LinkType::kEthernet;
  Bytes bytes;
  std::string fault;
};
std::vector<MalformedFrame> malformed_frames();

// ---- Files

enum class Format { kPcap, kPcapng };

// LINKTYPE_ numbers as files carry them.
constexpr UINT32 kLinkEthernet = 1;
constexpr UINT32 kLinkRaw = 101;
constexpr UINT32 kLinkCooked = 113;
constexpr UINT32 kLinkIpv4 = 228;
constexpr UINT32 kLinkIpv6 = 229;
constexpr UINT32 kLinkCooked2 = 276;
constexpr UINT32 kLinkIeee80211 = 105;  // one the replayer does not read
UINT32 link_number(captures::LinkType link);

// The file's bytes: pcap with nanosecond timestamps, or pcapng with one section and one interface
// (nanosecond resolution), each frame an enhanced packet block.
Bytes encode_capture(Format format, UINT32 link_type, std::span<const CapturedFrame> frames);
// A pcap file as a capture with that snap length records the frames: those longer than it cut to
// it, their length on the wire kept.
Bytes encode_cut_capture(UINT32 link_type, std::span<const CapturedFrame> frames, UINT32 snap_length);
void write_file(const std::filesystem::path& file, std::span<const UINT8> bytes);
void write_capture(const std::filesystem::path& file, Format format, captures::LinkType link,
                   std::span<const CapturedFrame> frames);

// ---- The seeds of the frame fuzz target (fuzz/frame_fuzz.cpp): {name, input}, a frame of each kind
// on each link type, in its input (capture_fuzz/frame_fuzz_input.h).
std::vector<std::pair<std::string, Bytes>> sample_frame_fuzz_inputs();

}  // namespace capture_builders
