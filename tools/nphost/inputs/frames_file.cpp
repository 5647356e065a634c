/*
 * Turns a frames file into an ordered list of FrameStep entries: read_frames feeds each line's
 * fields to FramesReader::entry through read_list_file, then finish closes the last batch and
 * demands at least one send or receive step. The reader keeps open_ pointing at the newest batch
 * in file_.steps, so the frame lines that follow are appended to it, and any other line closes it.
 * A tcp or udp frame is an Ethernet header in front of an IP packet built by packet_lists, a hex
 * frame is taken as given, and split offsets become the NetBufferShape's mdl_splits. Pause and
 * resume lines are checked against each NIC's last state.
 */
#include "inputs/frames_file.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "hostsim/life.h"
#include "inputs/list_lines.h"
#include "packets/outbound_packets.h"

namespace nphost {

namespace {

constexpr size_t kMostFrames = 64;
constexpr uint64_t kMostOptionWords = 10;
constexpr uint64_t kMostPayload = 1400;
constexpr size_t kMostHexBytes = 1518;
constexpr size_t kHardwareAddressBytes = 6;
// The far end of every generated frame: the destination of a send, the source of a receive.
const std::vector<UCHAR> kPeerAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

constexpr uint8_t kOptionNoOperation = 1;
// IPv4 header length without options, where the no-operation fill starts.
constexpr size_t kIpv4HeaderBytes = 20;

// The "<name> <value>" fields after a line's fixed ones, by name; each name known and given once.
std::map<std::string, std::string> named_fields(const std::vector<std::string>& fields, size_t first,
                                                const std::vector<std::string>& known, const std::string& known_text) {
  std::map<std::string, std::string> named;
  for (size_t n = first; n < fields.size(); ++n) {
    const std::string& field = fields[n];
    // A field with no blank is a name alone; substr(0, npos) then yields the whole field, so an
    // unknown bare word is refused as unknown before the missing value is noticed.
    const size_t blank = field.find(' ');
    const std::string name = field.substr(0, blank);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw std::runtime_error("unknown field \"" + field + "\" (" + known_text + ")");
    }
    if (blank == std::string::npos) throw std::runtime_error(name + " needs a value");
    // emplace answers false for a name already taken, which is how a repeated field is caught.
    if (!named.emplace(name, trimmed(field.substr(blank + 1))).second) throw std::runtime_error(name + " given twice");
  }
  return named;
}

// "14 34": offsets at which the frame's MDLs begin, each inside it and after the one before.
std::vector<ULONG> splits_of(const std::string& text, size_t frame_bytes) {
  std::vector<ULONG> splits;
  size_t at = 0;
  while (at < text.size()) {
    const size_t blank = std::min(text.find(' ', at), text.size());
    // frame_bytes - 1 is passed as the most allowed, so every offset falls inside the frame; for a
    // 60-byte frame, "14 34" gives {14, 34}, while "34 14" or "0" is refused.
    const auto offset = static_cast<ULONG>(number_of(text.substr(at, blank - at), frame_bytes - 1));
    if (offset == 0 || (!splits.empty() && offset <= splits.back())) {
      throw std::runtime_error("MDL splits go in increasing order inside the frame: " + text);
    }
    splits.push_back(offset);
    // Skips any run of blanks between offsets; trailing blanks give npos and end the loop.
    at = text.find_first_not_of(' ', blank);
    if (at == std::string::npos) break;
  }
  return splits;
}

// Two hex digits a byte, blanks between bytes allowed.
std::vector<UCHAR> hex_bytes_of(const std::string& text) {
  std::vector<UCHAR> bytes;
  for (size_t at = 0; at < text.size();) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    // A digit must have its partner right after it, so "0a ff" gives {0x0a, 0xff} but "0 a" or an
    // odd final digit is refused.
    if (at + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1]))) {
      throw std::runtime_error("not a frame of two hex digits a byte: " + text);
    }
    bytes.push_back(static_cast<UCHAR>(std::stoul(text.substr(at, 2), nullptr, 16)));
    at += 2;
  }
  // Text of blanks only leaves no bytes and is refused like an overlong frame.
  if (bytes.empty() || bytes.size() > kMostHexBytes) {
    throw std::runtime_error("a hex frame has 1 to " + std::to_string(kMostHexBytes) + " bytes");
  }
  return bytes;
}

hostsim::Endpoint frame_endpoint_of(const std::string& text) {
  const std::optional<hostsim::Endpoint> endpoint = hostsim::Endpoint::parse(text);
  if (!endpoint) throw std::runtime_error("not an endpoint (10.0.0.5:80 or [2001:db8::5]:80): " + text);
  return *endpoint;
}

// The IP packet of a tcp or udp frame line.
packet_lists::Bytes ip_packet_of(const std::vector<std::string>& fields,
                                 const std::map<std::string, std::string>& named, uint16_t identification) {
  // The caller admits only "tcp" or "udp" here, so anything not tcp is udp.
  const uint8_t protocol = fields[1] == "tcp" ? packet_lists::kTcp : packet_lists::kUdp;
  const hostsim::Endpoint source = frame_endpoint_of(fields[2]);
  const hostsim::Endpoint destination = frame_endpoint_of(fields[3]);
  if (source.address.family != destination.address.family) {
    throw std::runtime_error("the endpoints are of different families");
  }
  packet_lists::Bytes payload;
  if (auto found = named.find("payload"); found != named.end()) {
    payload.resize(number_of(found->second, kMostPayload));
    // Letters cycle through the alphabet; a 30-byte payload is a to z followed by "abcd".
    for (size_t n = 0; n < payload.size(); ++n) payload[n] = static_cast<uint8_t>('a' + n % 26);
  }
  const auto options = named.find("options");
  // IPv6 packets take neither options nor the identification.
  if (source.address.family == hostsim::kFamilyV6) {
    if (options != named.end()) throw std::runtime_error("options go with IPv4 endpoints");
    packet_lists::Ipv6Packet packet;
    packet.protocol = protocol;
    packet.source = source.address.bytes;
    packet.destination = destination.address.bytes;
    packet.source_port = source.port;
    packet.destination_port = destination.port;
    packet.payload = std::move(payload);
    return packet.bytes();
  }
  packet_lists::Ipv4Packet packet;
  packet.protocol = protocol;
  packet.source = source.address.v4_host_order();
  packet.destination = destination.address.v4_host_order();
  packet.source_port = source.port;
  packet.destination_port = destination.port;
  packet.identification = identification;
  packet.payload = std::move(payload);
  const uint64_t option_words = options == named.end() ? 0 : number_of(options->second, kMostOptionWords);
  if (options != named.end() && option_words == 0) throw std::runtime_error("options are 1 to 10 words");
  // Header length in 32-bit words: options 3 gives 8 words, a 32-byte header.
  packet.header_words = static_cast<uint8_t>(5 + option_words);
  packet_lists::Bytes bytes = packet.bytes();
  // No-operations, the last byte (0) ending the list.
  std::fill_n(bytes.begin() + kIpv4HeaderBytes, option_words * 4 - (option_words != 0 ? 1 : 0), kOptionNoOperation);
  return bytes;
}

// Reads the file's lines into steps, holding the batch being read.
class FramesReader {
 public:
  // Keeps a reference, so the adapters file must outlive the reader.
  explicit FramesReader(const AdaptersFile& adapters) : adapters_(adapters) {}

  void entry(const std::vector<std::string>& fields) {
    const std::string& kind = fields[0];
    if (kind == "frame") {
      frame(fields);
      return;
    }
    // Every non-frame line closes the open batch first, so a batch without frames is refused as
    // soon as the next entry arrives.
    end_batch("the batch above has no frame");
    if (kind == "send" || kind == "receive") {
      batch(fields, kind == "send" ? FrameStep::Kind::kSend : FrameStep::Kind::kReceive);
    } else if (kind == "pause" || kind == "resume") {
      pause(fields, kind == "pause");
    } else {
      throw std::runtime_error("unknown entry " + kind + " (send, receive, frame, pause or resume)");
    }
  }

  FramesFile finish() {
    end_batch("the last batch has no frame");
    // Pause and resume steps alone do not make a usable file.
    if (std::none_of(file_.steps.begin(), file_.steps.end(), [](const FrameStep& step) {
          return step.kind == FrameStep::Kind::kSend || step.kind == FrameStep::Kind::kReceive;
        })) {
      throw std::runtime_error("no batch");
    }
    return std::move(file_);
  }

 private:
  // Looks only at the lan lines, comparing GUIDs one by one; lan-added NICs are not found.
  const LanAdapter& lan(const std::string& text) const {
    const GUID guid = guid_of(text);
    for (const LanAdapter& lan : adapters_.lans) {
      if (same_guid(lan.guid, guid)) return lan;
    }
    throw std::runtime_error("NIC " + text + " is not one of the adapters file's lan lines");
  }

  void end_batch(const char* fault) {
    // A null open_ means no batch is open, which is also the state after a pause or resume line.
    if (open_ != nullptr && open_->frames.empty()) throw std::runtime_error(fault);
    open_ = nullptr;
  }

  void batch(const std::vector<std::string>& fields, FrameStep::Kind kind) {
    if (fields.size() < 2) throw std::runtime_error("a batch needs its NIC's GUID");
    FrameStep step;
    step.kind = kind;
    // Kept so ethernet_frame can take the NIC's hardware address.
    open_lan_ = &lan(fields[1]);
    step.nic = open_lan_->guid;
    const auto named = named_fields(fields, 2, {"l2-flags", "port"}, "l2-flags or port");
    if (auto found = named.find("l2-flags"); found != named.end()) {
      step.l2_flags = static_cast<UINT32>(number_of(found->second, 0xFFFFFFFF));
    }
    if (auto found = named.find("port"); found != named.end()) {
      step.ndis_port = static_cast<ULONG>(number_of(found->second, 0xFFFFFFFF));
    }
    file_.steps.push_back(std::move(step));
    // The pointer into file_.steps is only replaced after end_batch has cleared it, since batch
    // and pause are the only places that push steps.
    open_ = &file_.steps.back();
  }

  void frame(const std::vector<std::string>& fields) {
    if (open_ == nullptr) throw std::runtime_error("a frame line needs a send or receive line above it");
    // Checked before adding, so the 65th frame line of a batch is the one refused.
    if (open_->frames.size() == kMostFrames) {
      throw std::runtime_error("a batch holds at most " + std::to_string(kMostFrames) + " frames");
    }
    // Counts frame lines across the whole file starting at 1; the count becomes the IPv4
    // identification, truncated to 16 bits.
    ++frames_read_;
    std::vector<UCHAR> bytes;
    std::map<std::string, std::string> named;
    if (fields.size() >= 2 && fields[1] == "hex") {
      if (fields.size() < 3) throw std::runtime_error("a hex frame needs its bytes");
      named = named_fields(fields, 3, {"split"}, "split");
      bytes = hex_bytes_of(fields[2]);
    } else if (fields.size() >= 2 && (fields[1] == "tcp" || fields[1] == "udp")) {
      if (fields.size() < 4) throw std::runtime_error("a " + fields[1] + " frame needs its two endpoints");
      named = named_fields(fields, 4, {"options", "payload", "to", "split"}, "options, payload, to or split");
      bytes = ethernet_frame(fields, named);
    } else {
      throw std::runtime_error("a frame is tcp, udp or hex");
    }
    ndis::control::NetBufferShape shape;
    if (auto found = named.find("split"); found != named.end())
      shape.mdl_splits = splits_of(found->second, bytes.size());
    shape.bytes = std::move(bytes);
    open_->frames.push_back(std::move(shape));
  }

  std::vector<UCHAR> ethernet_frame(const std::vector<std::string>& fields,
                                    const std::map<std::string, std::string>& named) const {
    const std::vector<UCHAR>& own = open_lan_->address;
    if (own.size() != kHardwareAddressBytes) {
      throw std::runtime_error("NIC " + platform::guid_text(open_->nic) +
                               " has no 6-byte hardware address for an Ethernet header");
    }
    const bool send = open_->kind == FrameStep::Kind::kSend;
    // A send goes from the NIC to the peer and a receive from the peer to the NIC; `to` replaces
    // only the destination.
    std::vector<UCHAR> destination = send ? kPeerAddress : own;
    if (auto found = named.find("to"); found != named.end()) {
      destination = hardware_address_of(found->second);
      if (destination.size() != kHardwareAddressBytes) {
        throw std::runtime_error("not a 6-byte hardware address: " + found->second);
      }
    }
    const packet_lists::Bytes packet = ip_packet_of(fields, named, static_cast<uint16_t>(frames_read_));
    std::vector<UCHAR> frame = destination;
    const std::vector<UCHAR>& source = send ? own : kPeerAddress;
    frame.insert(frame.end(), source.begin(), source.end());
    // The IP version nibble selects the EtherType: 0x86DD for IPv6, 0x0800 otherwise.
    const bool ipv6 = packet[0] >> 4 == 6;
    frame.push_back(ipv6 ? 0x86 : 0x08);
    frame.push_back(ipv6 ? 0xDD : 0x00);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
  }

  void pause(const std::vector<std::string>& fields, bool paused) {
    if (fields.size() != 2) throw std::runtime_error(std::string(paused ? "pause" : "resume") + " names a NIC's GUID");
    FrameStep step;
    step.kind = paused ? FrameStep::Kind::kPause : FrameStep::Kind::kResume;
    step.nic = lan(fields[1]).guid;
    const std::string nic = platform::guid_text(step.nic);
    // A NIC never named before reads as not paused, so a first resume, or a second pause in a row,
    // is refused.
    if (paused_[nic] == paused)
      throw std::runtime_error("NIC " + nic + (paused ? " is paused already" : " is not paused"));
    paused_[nic] = paused;
    file_.steps.push_back(std::move(step));
  }

  const AdaptersFile& adapters_;
  FramesFile file_;
  FrameStep* open_ = nullptr;             // the batch whose frame lines are being read
  const LanAdapter* open_lan_ = nullptr;  // its NIC
  size_t frames_read_ = 0;
  // Each NIC's last pause state, keyed by its GUID text.
  std::map<std::string, bool> paused_;
};

}  // namespace

FramesFile read_frames(const std::filesystem::path& file, const AdaptersFile& adapters) {
  FramesReader reader(adapters);
  read_list_file(file, [&reader](const std::vector<std::string>& fields) { reader.entry(fields); });
  // finish's faults belong to no single line, so the file's name is added here.
  try {
    return reader.finish();
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(file.string() + ": " + error.what());
  }
}

}  // namespace nphost
