// A replay's per-frame packet filter lines. See packet_filter_lines.h.

#include "packet_filter_lines.h"

#include <stdexcept>

#include "output/report.h"
#include "output/run_events.h"
#include "output/run_output.h"
#include "record_text/utf16_text.h"

namespace nphost {
namespace {

// The filter's direction word: bit 0 inbound, bit 1 against its connection, bit 2 transit.
std::string direction_text(ULONG direction) {
  // Each bit adds one word, so a direction of 3 reads "in reply" and 4 reads "out transit"; when
  // bit 0 is clear the base word is "out".
  std::string text = (direction & 1) != 0 ? "in" : "out";
  if ((direction & 2) != 0) text += " reply";
  if ((direction & 4) != 0) text += " transit";
  return text;
}

// Any stop code outside 1 to 5 reads "unknown" and is not an error.
const char* stop_text(ULONG stop_code) {
  switch (stop_code) {
    case 1:
      return "malformed length";
    case 2:
      return "IPv4 fragment";
    case 3:
      return "IPv6 fragment";
    case 4:
      return "not interesting";
    case 5:
      return "malformed header";
    default:
      return "unknown";
  }
}

// Counts UTF-16 units up to the terminating zero; a null service gives a length of 0.
std::string service_text(const WCHAR* service) {
  size_t length = 0;
  while (service != nullptr && service[length] != 0) ++length;
  // The length is passed in bytes, so a service of 9 units becomes 18 bytes.
  return utf16_text(reinterpret_cast<const UCHAR*>(service), length * sizeof(WCHAR));
}

// A reject's frame: Ethernet, IPv4, then a TCP RST+ACK or an ICMP message.
std::string reject_text(const UCHAR* bytes, ULONG length) {
  // The IPv4 header starts after the 14-byte Ethernet header.
  constexpr ULONG kIp = 14;
  std::string what = "of another kind";
  // Frames shorter than a minimal IPv4 header, or whose EtherType is not 0x0800, stay "of another
  // kind".
  if (length >= kIp + 20 && bytes[12] == 0x08 && bytes[13] == 0x00) {
    // The header length comes from the low nibble of the first IP byte in 32-bit words, so a
    // nibble of 5 puts the transport header at 14 + 20 = 34.
    const ULONG transport = kIp + (bytes[kIp] & 0x0Fu) * 4u;
    const UCHAR protocol = bytes[kIp + 9];
    if (protocol == 6 && length >= transport + 14) {
      // The TCP flags byte sits at offset 13 of the TCP header; 0x14 gives "TCP RST+ACK" and 0x04
      // alone gives "TCP RST".
      const UCHAR flags = bytes[transport + 13];
      what = std::string("TCP") + ((flags & 0x04) != 0 ? " RST" : "") + ((flags & 0x10) != 0 ? "+ACK" : "");
    } else if (protocol == 1 && length >= transport + 2) {
      // ICMP is shown as type/code, for example "ICMP 3/3".
      what = "ICMP " + std::to_string(bytes[transport]) + "/" + std::to_string(bytes[transport + 1]);
    }
  }
  return "reject " + what + ", " + std::to_string(length) + " bytes";
}

}  // namespace

// A disabled instance leaves install_ null, which makes frame_done and the destructor do nothing.
PacketFilterLines::PacketFilterLines(const DriverImage& gatrel, bool enabled) {
  if (!enabled) return;
  install_ = gatrel.routine<decltype(HostedPacketFilterObserver)>("HostedPacketFilterObserver");
  if (install_ == nullptr) throw std::runtime_error("the Gatrel image tells no packet filter decisions");
  // Registers observe with this object as its context, so the object must outlive the
  // registration.
  install_(&PacketFilterLines::observe, this);
}

PacketFilterLines::~PacketFilterLines() {
  // Passing nulls unregisters the callback before told_ and rejects_ go away.
  if (install_ != nullptr) install_(nullptr, nullptr);
}

std::string PacketFilterLines::text(const HostedPacketFilterNote& note) {
  switch (note.kind) {
    case kHostedFilterFastMatch:
      return note.value != 0 ? "FastMatch filter" : "FastMatch passed";
    case kHostedFilterPrepared:
      if (!NT_SUCCESS(note.status)) return "preparation failed " + status_text(note.status);
      // A nonzero value means the filter stopped before classifying, so no direction is given.
      if (note.value != 0) return "stop " + std::to_string(note.value) + " (" + stop_text(note.value) + ")";
      return direction_text(note.direction);
    case kHostedFilterVerdict:
      return NT_SUCCESS(note.status) ? "permit" : "drop " + status_text(note.status);
    case kHostedFilterAudit:
      return std::string(note.reported != 0 ? "report " : "audit ") + service_text(note.service) +
             (note.allowed != 0 ? " allowed" : " denied") + (note.reported != 0 ? "" : ", reason " + std::to_string(note.value));
    case kHostedFilterReject:
      return reject_text(note.bytes, note.length);
    default:
      return "note " + std::to_string(note.kind);
  }
}

// This static callback recovers the instance from context and appends one note's text and, for a
// reject, its frame as lowercase hex.
VOID PacketFilterLines::observe(PVOID context, const HostedPacketFilterNote* note) {
  auto* lines = static_cast<PacketFilterLines*>(context);
  std::string told = text(*note);
  std::string reject;
  if (note->kind == kHostedFilterReject) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (ULONG i = 0; i < note->length; ++i) {
      // Each byte becomes two hex digits, high nibble first, so 0xAB gives "ab".
      reject += kHex[note->bytes[i] >> 4];
      reject += kHex[note->bytes[i] & 0x0F];
    }
  }
  // The text is built before taking the lock, so mutex_ only guards the appends against
  // frame_done.
  std::lock_guard lock(lines->mutex_);
  lines->told_.push_back(std::move(told));
  if (!reject.empty()) lines->rejects_.push_back(std::move(reject));
}

void PacketFilterLines::frame_done(const std::string& capture, size_t number) {
  if (install_ == nullptr) return;
  std::vector<std::string> told;
  std::vector<std::string> rejects;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock takes this frame's notes and leaves empty vectors for the next
    // frame, and the output is written without holding the mutex.
    told.swap(told_);
    rejects.swap(rejects_);
  }
  if (told.empty()) return;
  std::string line;
  // Joins the notes with "; " and adds no separator before the first.
  for (const std::string& note : told) line += (line.empty() ? "" : "; ") + note;
  Event event{{"event", "packet_filter"}, {"capture", capture}, {"frame", number}, {"notes", told}};
  // The rejects key only appears when the frame had at least one reject.
  if (!rejects.empty()) event["rejects"] = rejects;
  record_event(event);
  say("nphost: frame %zu: %s\n", number, line.c_str());
}

}  // namespace nphost
