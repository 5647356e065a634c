// Capture files through libpcap: read whole with nanosecond timestamps, written as pcap.

#include "captures/capture_file.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace captures {
namespace {

// Reads a pcap or pcapng capture whole into a Capture, and writes Ethernet frames to a new pcap
// file, both through libpcap at nanosecond precision. read_capture accepts only Ethernet, the two
// Linux cooked layouts and raw IP. It copies each record's captured bytes, keeps timestamps from
// going backwards, and tells a file cut short at its end apart from one damaged inside.
// CaptureWriter opens the file in its constructor, takes frames through write, and is closed once,
// either by close, which reports a failed flush, or by its destructor. Every message goes through
// line, so each error is one line starting with the path.
constexpr int kSnapshotLength = 262144;
constexpr UINT64 kNanosecondsPerSecond = 1'000'000'000;
// The IPv4-only and IPv6-only link types, which libpcap reports as themselves.
constexpr int kLinkTypeIpv4 = 228;
constexpr int kLinkTypeIpv6 = 229;

// Turns a libpcap message into one line: "truncated dump file\n" read from capture.pcap becomes
// "capture.pcap: truncated dump file", with the newline made a space and then trimmed off the end.
std::string line(const std::filesystem::path& file, std::string fault) {
  std::replace(fault.begin(), fault.end(), '\n', ' ');
  while (!fault.empty() && fault.back() == ' ') fault.pop_back();
  return file.string() + ": " + fault;
}

// DLT_RAW and the IPv4-only and IPv6-only types all become kRawIp, because the frame parser picks
// the IP version from each packet's first nibble; any other link type gives nullopt, which
// read_capture refuses.
std::optional<LinkType> link_type(int data_link) {
  switch (data_link) {
    case DLT_EN10MB: return LinkType::kEthernet;
    case DLT_LINUX_SLL: return LinkType::kLinuxCooked;
    case DLT_LINUX_SLL2: return LinkType::kLinuxCooked2;
    case DLT_RAW:
    case kLinkTypeIpv4:
    case kLinkTypeIpv6: return LinkType::kRawIp;
    default: return std::nullopt;
  }
}

// Negative fields count as 0, so the sum cannot wrap; {tv_sec 2, tv_usec 500} gives 2,000,000,500.
UINT64 nanoseconds(const timeval& time) {
  // With nanosecond precision libpcap puts the nanoseconds where the microseconds would be.
  return static_cast<UINT64>(std::max<decltype(time.tv_sec)>(time.tv_sec, 0)) * kNanosecondsPerSecond +
         static_cast<UINT64>(std::max<decltype(time.tv_usec)>(time.tv_usec, 0));
}

}  // namespace

Capture read_capture(const std::filesystem::path& file) {
  char error[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
      pcap_open_offline_with_tstamp_precision(file.c_str(), PCAP_TSTAMP_PRECISION_NANO, error), pcap_close);
  // libpcap has left the reason in error, such as a missing file or an unknown format.
  if (!handle) throw CaptureError(line(file, error));
  const int data_link = pcap_datalink(handle.get());
  const std::optional<LinkType> link = link_type(data_link);
  if (!link) {
    const char* name = pcap_datalink_val_to_name(data_link);
    // pcap_datalink_val_to_name can return null for a type it has no name for, hence the fallback;
    // the number is given either way, as in "IEEE802_11 (105)".
    throw CaptureError(line(file, "link type " + std::string(name != nullptr ? name : "unknown") + " (" +
                                      std::to_string(data_link) +
                                      ") is none of Ethernet, Linux cooked and raw IP"));
  }
  Capture capture;
  capture.link = *link;
  // The largest time so far, starting at 0, against which each record's time is clamped.
  UINT64 latest = 0;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    // For a file, 1 is a record read and PCAP_ERROR_BREAK is the end after the last whole record;
    // any other value is a failure whose text pcap_geterr holds.
    const int read = pcap_next_ex(handle.get(), &header, &data);
    if (read == PCAP_ERROR_BREAK) break;
    if (read != 1) {
      // A fault met with the file's bytes left unread is one of the file, not of its end.
      std::string fault = line(file, pcap_geterr(handle.get()));
      // A cut record leaves the stream at end of file, so the frames already read are kept and the
      // fault is reported in capture.fault; a bad length with bytes still after it throws instead.
      if (std::feof(pcap_file(handle.get())) == 0) throw CaptureError(fault);
      capture.truncated = true;
      capture.fault = std::move(fault);
      break;
    }
    UINT64 time = nanoseconds(header->ts);
    // Times are never stored decreasing: after 5000, a 3000 and then a 4000 are both stored as
    // 5000, and times_went_back ends at 2.
    if (time < latest) {
      ++capture.times_went_back;
      time = latest;
    }
    latest = time;
    // Only caplen bytes are present in the record; the frame is marked cut when its wire length
    // len was larger.
    capture.frames.push_back({time, std::vector<UINT8>(data, data + header->caplen), header->caplen < header->len});
  }
  return capture;
}

CaptureWriter::CaptureWriter(const std::filesystem::path& file) : file_(file) {
  // The dead handle fixes the file header's link type as Ethernet and its precision as
  // nanoseconds, so only Ethernet frames belong in this file.
  dead_ = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapshotLength, PCAP_TSTAMP_PRECISION_NANO);
  if (dead_ == nullptr) throw CaptureError(line(file_, "libpcap could not make a handle to write with"));
  // Opening the dumper creates the file and writes its header; a missing directory makes it fail
  // here.
  dumper_ = pcap_dump_open(dead_, file_.c_str());
  if (dumper_ == nullptr) {
    // The message is copied out before pcap_close frees the handle that holds it.
    const std::string fault = line(file_, pcap_geterr(dead_));
    pcap_close(dead_);
    throw CaptureError(fault);
  }
}

CaptureWriter::~CaptureWriter() {
  // close leaves dumper_ null, so a writer that was closed is not closed a second time here.
  if (dumper_ != nullptr) pcap_dump_close(dumper_);
  pcap_close(dead_);
}

void CaptureWriter::write(UINT64 time_ns, std::span<const UINT8> frame) {
  if (dumper_ == nullptr) throw CaptureError(line(file_, "written after it was closed"));
  pcap_pkthdr header{};
  // With nanosecond precision tv_usec carries nanoseconds: 1,000,000,500 becomes 1 second and 500.
  header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(time_ns / kNanosecondsPerSecond);
  header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(time_ns % kNanosecondsPerSecond);
  header.len = static_cast<bpf_u_int32>(frame.size());
  // Frames longer than 262,144 bytes are stored only up to that length, while len keeps their full
  // size.
  header.caplen = static_cast<bpf_u_int32>(std::min<size_t>(frame.size(), kSnapshotLength));
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
  // pcap_dump reports nothing itself, so the stream's error flag is what shows a failed write.
  if (ferror(pcap_dump_file(dumper_)) != 0) throw CaptureError(line(file_, "the frame could not be written"));
}

void CaptureWriter::close() {
  if (dumper_ == nullptr) return;
  // The dumper is closed and nulled whether or not the flush worked, so after a throw here the
  // destructor and any later write find it closed.
  const bool written = pcap_dump_flush(dumper_) == 0 && ferror(pcap_dump_file(dumper_)) == 0;
  pcap_dump_close(dumper_);
  dumper_ = nullptr;
  if (!written) throw CaptureError(line(file_, "the frames could not be written"));
}

}  // namespace captures
