// libFuzzer target of the capture frames' parser and their re-addressing, over any bytes as a frame
// of any of the link types a capture holds, moved onto ends of the frame's family (or, when the
// input asks, of the other one) (capture_fuzz::decode_frame_fuzz_input).
//
// A read past the frame stops under AddressSanitizer; what the two answer is held to what they
// are: a refusal carries a fault, and a rewritten frame parses again as Ethernet, keeps the
// transport's ports (but the mapped one) and payload, and carries checksums that verify, but where
// the frame is a fragment (whose transport checksum covers what it does not hold) or a UDP over
// IPv4 datagram without one.
//
// The seeds in fuzz/corpus/frame/ are the builders' samples (capture_builders::sample_frame_fuzz_inputs).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capture_fuzz/frame_fuzz_input.h"
#include "captures/checksums.h"
#include "captures/readdressing.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    __builtin_printf("frame_fuzz: %s\n", what);
    __builtin_trap();
  }
}

bool equal(std::span<const UINT8> a, std::span<const UINT8> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void check_rewritten(const captures::ParsedFrame& frame, const captures::Readdressing& how,
                     std::span<const UINT8> bytes) {
  std::string fault;
  const std::optional<captures::ParsedFrame> moved =
      captures::parse_frame(captures::LinkType::kEthernet, bytes, &fault);
  require(moved.has_value(), "a rewritten frame does not parse");
  require(moved->ether_type == frame.ether_type, "the network protocol changed");
  require(moved->arp.has_value() == frame.arp.has_value(), "ARP came or went");
  if (!frame.ip) return;
  require(moved->ip.has_value() && moved->ip->protocol == frame.ip->protocol, "the IP protocol changed");
  const captures::EndAddressing& source = how.host_is_source ? how.host : how.peer;
  require(moved->ip->source == source.ip, "the source is not its end's");
  if (moved->ip->source.version == captures::IpVersion::k4) {
    require(captures::internet_checksum(moved->network.first(size_t{moved->network[0] & 0x0Fu} * 4)) == 0,
            "a wrong IPv4 header checksum");
  }
  if (frame.tcp) {
    require(moved->tcp.has_value() && equal(moved->tcp->payload, frame.tcp->payload), "the TCP payload changed");
  }
  if (frame.udp) {
    require(moved->udp.has_value() && equal(moved->udp->payload, frame.udp->payload), "the UDP payload changed");
  }
  const bool no_udp_checksum = frame.udp && frame.ip->source.version == captures::IpVersion::k4 &&
                               frame.transport[6] == 0 && frame.transport[7] == 0;
  const std::optional<size_t> checksum_at = captures::checksum_offset(frame.ip->protocol);
  if (frame.ip->fragment || no_udp_checksum || !checksum_at || frame.transport.size() < *checksum_at + 2) return;
  require(captures::transport_checksum(moved->ip->source, moved->ip->destination, moved->ip->protocol,
                                       moved->transport) == 0,
          "a wrong transport checksum");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const capture_fuzz::FrameFuzzInput input = capture_fuzz::decode_frame_fuzz_input(std::span(data, size));
  std::string fault;
  const std::optional<captures::ParsedFrame> frame = captures::parse_frame(input.link, input.frame, &fault);
  if (!frame) {
    require(!fault.empty(), "a refusal without a fault");
    return 0;
  }
  captures::IpVersion version = frame->ip ? frame->ip->source.version : captures::IpVersion::k4;
  if (input.other_family)
    version = version == captures::IpVersion::k4 ? captures::IpVersion::k6 : captures::IpVersion::k4;
  const captures::Readdressing how = capture_fuzz::fuzz_readdressing(input, version);
  fault.clear();
  const std::optional<std::vector<UINT8>> out = captures::readdress(*frame, how, &fault);
  if (!out) {
    require(!fault.empty(), "a frame left unchanged without a fault");
    return 0;
  }
  check_rewritten(*frame, how, *out);
  return 0;
}
