// The input of the frame parsing and re-addressing fuzz target (fuzz/frame_fuzz.cpp), which its
// seeds and the tests that keep them are written in: a byte choosing the link type, a byte of
// switches, then the frame.
#pragma once

#include <span>
#include <vector>

#include "captures/capture_file.h"
#include "captures/frame.h"
#include "captures/readdressing.h"

namespace capture_fuzz {

// The switches' bits.
constexpr UINT8 kHostIsSource = 0x01;
constexpr UINT8 kPortMapped = 0x02;
constexpr UINT8 kOtherFamily = 0x04;

struct FrameFuzzInput {
  captures::LinkType link = captures::LinkType::kEthernet;
  bool host_is_source = false;
  bool port_mapped = false;
  bool other_family = false;  // the ends are of the family the frame's is not
  std::vector<UINT8> frame;
};

std::vector<UINT8> encode_frame_fuzz_input(const FrameFuzzInput& input);
// Any bytes make an input: the link byte taken modulo the link types, missing bytes as zeros.
FrameFuzzInput decode_frame_fuzz_input(std::span<const UINT8> bytes);
// The input of a frame on a link with the switches' bits.
FrameFuzzInput frame_fuzz_input(captures::LinkType link, std::vector<UINT8> frame, UINT8 switches);
// The ends the target moves a frame onto, of the family asked: the host's NIC and its peer.
captures::Readdressing fuzz_readdressing(const FrameFuzzInput& input, captures::IpVersion version);

}  // namespace capture_fuzz
