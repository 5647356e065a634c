// The frames file nphost reads (--frames, with --adapters): batches of Ethernet frames the NICs of
// the adapters file's lan lines send or receive at the native MAC-frame layers, and the pauses of
// those NICs between them, which frames.h plays once Gatrel's adapters are made.
//
// The file (see examples/frames/base.txt) holds one entry a line, fields separated by "|"; a batch
// is a send or receive line and the frame lines under it:
//
//   send | <interface GUID of a lan line> [| l2-flags <n>] [| port <n>]
//   receive | <interface GUID of a lan line> [| l2-flags <n>] [| port <n>]
//   frame | tcp|udp | <source endpoint> | <destination endpoint> [| options <n>] [| payload <n>]
//           [| to <hardware address>] [| split <offset>...]
//   frame | hex | <the frame's bytes, two hex digits each, blanks between them allowed> [| split <offset>...]
//   pause | <interface GUID of a lan line>
//   resume | <interface GUID of a lan line>
//
// A batch is one net buffer list of 1 to 64 frames with the L2 flags (FWPS_L2_INCOMING_FLAG_*; 8:
// a multi-destination frame to classify again) and the NDIS port given (0 by default). A tcp or
// udp frame is an Ethernet header (to the peer 02-00-00-00-00-01 from the NIC's hardware address
// for a send, the other way for a receive; `to` names another destination, a broadcast one say),
// an IPv4 or IPv6 header of the endpoints' family (10.0.0.5:80 or [2001:db8::5]:80), `options`
// adding 1 to 10 words of IPv4 options (no-operations, the last byte ending the list), the TCP or
// UDP header and `payload` bytes (0 to 1400, the letters a to z over and over); the IPv4
// identification is the frame's number in the file, checksums are 0 as the stack leaves them to the
// offload. A hex frame is given whole, 1 to 1518 bytes. `split` starts a new MDL at each offset
// into the frame, in increasing order inside it. `pause` sets the Paused flag of the NIC's
// interface row and `resume` clears it, NETIO.SYS notifying Gatrel's adapter monitor.
#pragma once

#include <filesystem>
#include <vector>

#include "inputs/adapters_file.h"
#include "km/types.h"
#include "ndis/control/shapes.h"

namespace nphost {

struct FrameStep {
  enum class Kind { kSend, kReceive, kPause, kResume };
  Kind kind = Kind::kSend;
  GUID nic = {};
  // Of a batch.
  UINT32 l2_flags = 0;
  ULONG ndis_port = 0;
  std::vector<ndis::control::NetBufferShape> frames;
};

struct FramesFile {
  std::vector<FrameStep> steps;
};

// The file's steps, its NICs those of the adapters file's lan lines; std::runtime_error naming the
// file, the line and the fault.
FramesFile read_frames(const std::filesystem::path& file, const AdaptersFile& adapters);

}  // namespace nphost
