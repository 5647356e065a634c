// Capture files read and written through libpcap: pcap and pcapng files of Ethernet, Linux cooked
// (v1 and v2) and raw IP frames read whole into memory, with nanosecond timestamps; pcap files of
// Ethernet frames written a frame at a time.
//
// Ordinary C++: a file that cannot be read or written, or a link type other than those, throws
// CaptureError, whose what() is one line naming the file and the fault.
#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "km/types.h"

// libpcap's handles, as its header declares them.
struct pcap;
struct pcap_dumper;

namespace captures {

// The link layer under a capture's frames. Raw IP covers libpcap's DLT_RAW and the IPv4-only and
// IPv6-only link types: the version nibble tells the frame's family.
enum class LinkType { kEthernet, kLinuxCooked, kLinuxCooked2, kRawIp };

struct CapturedFrame {
  UINT64 time_ns = 0;  // since the epoch
  std::vector<UINT8> bytes;
  bool cut = false;  // shorter than on the wire: the capture's snap length cut it
};

struct Capture {
  LinkType link = LinkType::kEthernet;
  std::vector<CapturedFrame> frames;
  // The file ended inside a frame: `frames` holds the whole ones before it, which `fault` tells
  // ("<file>: <fault>").
  bool truncated = false;
  std::string fault;
  // Frames whose timestamp was earlier than one before them: each took the latest time seen.
  size_t times_went_back = 0;
};

class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole capture. Throws CaptureError for a file libpcap cannot open (missing, not a capture),
// for another link type, and for a fault libpcap finds in the file before its end (an interface of
// another link type than the first, a record longer than libpcap reads).
Capture read_capture(const std::filesystem::path& file);

// A pcap file of Ethernet frames (snapshot length 262144, nanosecond timestamps), written as frames
// come and flushed when it closes. Throws CaptureError when the file cannot be created or written.
class CaptureWriter {
 public:
  explicit CaptureWriter(const std::filesystem::path& file);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  void write(UINT64 time_ns, std::span<const UINT8> frame);
  // Flushes and closes the file, throwing if what was written did not reach it; the destructor
  // closes a writer still open without reporting.
  void close();

 private:
  std::filesystem::path file_;
  pcap* dead_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
};

}  // namespace captures
