/*
 * Converts fuzz target bytes to and from a FrameFuzzInput: byte 0 picks the link type by its index
 * in kLinks, byte 1 holds the switch bits, and the rest is the frame. Decoding accepts any bytes,
 * and encoding writes the same layout back for seeds. fuzz_readdressing builds the ends the target
 * moves a frame onto, from fixed addresses of the family asked for.
 */
#include "capture_fuzz/frame_fuzz_input.h"

#include <algorithm>
#include <array>
#include <utility>

namespace capture_fuzz {
namespace {

using captures::Address;
using captures::EndAddressing;
using captures::IpVersion;
using captures::LinkType;

// This order fixes what each link byte means, so reordering it changes what every stored seed
// decodes to.
constexpr std::array<LinkType, 4> kLinks{LinkType::kEthernet, LinkType::kLinuxCooked, LinkType::kLinuxCooked2,
                                         LinkType::kRawIp};

// The two ends differ only in their last byte, which is used as the last byte of the IP address
// and of the MAC.
EndAddressing fuzz_end(IpVersion version, UINT8 last) {
  std::array<UINT8, 16> v6{0x20, 0x01, 0x0D, 0xB8, 0, 0x02};
  v6[15] = last;
  return {version == IpVersion::k4 ? Address::v4(203, 0, 113, last) : Address::v6(v6), {0x02, 0, 0, 0, 0x01, last}};
}

}  // namespace

std::vector<UINT8> encode_frame_fuzz_input(const FrameFuzzInput& input) {
  const auto link = std::find(kLinks.begin(), kLinks.end(), input.link);
  std::vector<UINT8> out(2 + input.frame.size());
  // A link missing from kLinks gives index 4, and decoding maps 4 % 4 back to Ethernet.
  out[0] = static_cast<UINT8>(link - kLinks.begin());
  out[1] = static_cast<UINT8>((input.host_is_source ? kHostIsSource : 0) | (input.port_mapped ? kPortMapped : 0) |
                              (input.other_family ? kOtherFamily : 0));
  std::copy(input.frame.begin(), input.frame.end(), out.begin() + 2);
  return out;
}

FrameFuzzInput decode_frame_fuzz_input(std::span<const UINT8> bytes) {
  const UINT8 link = bytes.empty() ? 0 : bytes[0];
  const UINT8 switches = bytes.size() < 2 ? 0 : bytes[1];
  // The modulo makes every byte a valid link: 6 picks index 2, Linux cooked v2.
  return frame_fuzz_input(kLinks[link % kLinks.size()],
                          bytes.size() > 2 ? std::vector<UINT8>(bytes.begin() + 2, bytes.end()) : std::vector<UINT8>{},
                          switches);
}

FrameFuzzInput frame_fuzz_input(LinkType link, std::vector<UINT8> frame, UINT8 switches) {
  FrameFuzzInput input;
  input.link = link;
  input.host_is_source = (switches & kHostIsSource) != 0;
  input.port_mapped = (switches & kPortMapped) != 0;
  input.other_family = (switches & kOtherFamily) != 0;
  input.frame = std::move(frame);
  return input;
}

captures::Readdressing fuzz_readdressing(const FrameFuzzInput& input, IpVersion version) {
  // Ends ending in 5 and 9, with no port map unless the switch asks for one.
  captures::Readdressing how{fuzz_end(version, 5), fuzz_end(version, 9), std::nullopt, input.host_is_source};
  if (input.port_mapped) how.port_map = std::pair<UINT16, UINT16>{80, 8080};
  return how;
}

}  // namespace capture_fuzz
