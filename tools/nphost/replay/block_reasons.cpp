// Why the drivers blocked a replay's conversations. See block_reasons.h.

#include "replay/block_reasons.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/access_checks.h"
#include "host/gatrel_reports.h"
#include "rawsig/raw_stream_sig.h"
#include "output/run_output.h"
#include "record_text/utf16_text.h"
#include "trafficflt/http/http_stream.h"
#include "trafficflt/iplists/ip_black_white_lists_monitor.h"

namespace nphost {
namespace {

// Turns driver report notes into block reasons and remembers them until a replay asks about a
// conversation. Each note arrives through the listener registered in the constructor and goes to
// observe, which parses it outside mutex_. A note becomes a BlockReason when its verdict is 0 and
// its service and event number are known, and an ARP-spoof text when it comes from the ARP-spoof
// service with a large enough record. Both lists are shared under mutex_. take hands out the first
// reason naming a conversation's endpoints and drops every other match, keep_only prunes the
// reasons, and print_arp_spoofs prints and empties the spoof texts.
std::u16string_view service_of(const WCHAR* service) {
  return service == nullptr ? std::u16string_view() : std::u16string_view(reinterpret_cast<const char16_t*>(service));
}

// The bytes of a record's slot {length, offset} counted from its variable area, or nothing when the
// slot lies outside the data.
std::string_view slot_bytes(const UCHAR* data, size_t size, size_t variable_area, const VarFieldRef& slot) {
  // The checks are ordered so no subtraction underflows; with size 100, area 40, offset 50 and
  // length 20, the offset fits in 60 but the length exceeds the 10 left, so the result is empty.
  if (variable_area > size || slot.offset > size - variable_area || slot.length > size - variable_area - slot.offset) {
    return {};
  }
  return {reinterpret_cast<const char*>(data) + variable_area + slot.offset, slot.length};
}

template <typename Record>
bool holds(const AuditOptionalData* optional) {
  // Only the fixed header must fit here; each variable slot is bounds-checked separately by
  // slot_bytes.
  return optional != nullptr && optional->binary != nullptr && optional->binary_length >= sizeof(Record);
}

template <typename Record>
Record record_of(const AuditOptionalData& optional) {
  Record record;
  // memcpy reads the record even when binary is not aligned for Record.
  std::memcpy(&record, optional.binary, sizeof record);
  return record;
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string quoted_utf16(std::string_view bytes) {
  return in_quotes(utf16_text(reinterpret_cast<const UCHAR*>(bytes.data()), bytes.size()));
}

// A signature by its message text, when it has one, and its identifier.
std::string signature_text(const UCHAR* identifier, std::string_view text) {
  // Text "X" gives "\"X\", " followed by the identifier; empty text gives the identifier alone.
  return (text.empty() ? "" : in_quotes(text) + ", ") + guid_text(identifier);
}

std::optional<BlockReason> url_report(const AuditOptionalData* optional, ULONG number) {
  // Without a full record the kind still follows the event number, with no detail.
  if (!holds<HTTPURLReport>(optional)) return BlockReason{number == kHttpEventTelemetry ? "telemetry" : "URL black list", ""};
  const auto report = record_of<HTTPURLReport>(*optional);
  const auto slot = [&](HttpURLReportSlot which) {
    return slot_bytes(optional->binary, optional->binary_length, sizeof(HTTPURLReport), report.slots[which]);
  };
  if (number == kHttpEventTelemetry) return BlockReason{"telemetry", "host " + std::string(slot(kHttpReportEntry1))};
  std::string url(slot(kHttpReportScheme));
  if (!url.empty()) url += "://";
  url += std::string(slot(kHttpReportHost)) + std::string(slot(kHttpReportTarget));
  std::string what = url + ", entry " + in_quotes(slot(kHttpReportEntry1));
  if (!slot(kHttpReportEntry2).empty()) what += " " + in_quotes(slot(kHttpReportEntry2));
  return BlockReason{"URL black list", what};
}

std::optional<BlockReason> http_signature_report(const AuditOptionalData* optional) {
  if (!holds<HTTPSignatureReport>(optional)) return BlockReason{"signature", ""};
  const auto report = record_of<HTTPSignatureReport>(*optional);
  std::string_view text = slot_bytes(optional->binary, optional->binary_length, sizeof(HTTPSignatureReport),
                                     {report.text_length, report.text_offset});
  // A NUL terminator carried inside the slot is dropped so it does not appear in the quoted text.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return BlockReason{"signature", signature_text(report.identifier, text)};
}

std::optional<BlockReason> raw_signature_report(const AuditOptionalData* optional) {
  // The hit's identifier block travels as the data's first part.
  if (optional == nullptr || optional->text == nullptr || optional->text_length < 16) return BlockReason{"signature", ""};
  return BlockReason{"signature", signature_text(reinterpret_cast<const UCHAR*>(optional->text), "")};
}

std::optional<BlockReason> ip_list_report(const AuditOptionalData* optional) {
  if (!holds<IPListsBlockReport>(optional)) return BlockReason{"IP black list", ""};
  const auto report = record_of<IPListsBlockReport>(*optional);
  const auto slot = [&](ULONG which) {
    return slot_bytes(optional->binary, optional->binary_length, sizeof(IPListsBlockReport), report.slots[which]);
  };
  // Slot 0 names the list and slot 1 an optional second entry, both UTF-16.
  std::string what = "list " + quoted_utf16(slot(0));
  if (!slot(1).empty()) what += " " + quoted_utf16(slot(1));
  return BlockReason{"IP black list", what};
}

std::optional<BlockReason> telemetry_address_report(const AuditOptionalData* optional) {
  if (optional == nullptr || optional->text == nullptr) return BlockReason{"telemetry", ""};
  return BlockReason{"telemetry", quoted_utf16({reinterpret_cast<const char*>(optional->text), optional->text_length})};
}

// The connection check's report of the access rule that decided (only a rule that asks for the
// report makes one); its RuleActions block begins with the rule's identifier.
std::optional<BlockReason> access_rule_report(const UCHAR* rule_actions) {
  if (rule_actions == nullptr) return std::nullopt;
  // The joint " " prints "access rule <id>" instead of using the default separator.
  return BlockReason{"access rule", guid_text(rule_actions), " "};
}

std::optional<BlockReason> reason_of(const HostedReportNote& note) {
  const std::u16string_view service = service_of(note.service);
  // A service that is not listed here, or an unknown event number, yields nothing, so the note is
  // ignored.
  if (service == u"WinTMIP") return telemetry_address_report(note.optional);
  if (service == u"TDI&WFP") return access_rule_report(note.rule_actions);
  if (service != u"NDIS_SigIDS") return std::nullopt;
  switch (note.number) {
    case kHttpEventSignature:
      return http_signature_report(note.optional);
    case kRawStreamSigEventHit:
      return raw_signature_report(note.optional);
    case kIPListsEventBlocked:
      return ip_list_report(note.optional);
    case kHttpEventURLBlackList:
    case kHttpEventTelemetry:
      return url_report(note.optional, note.number);
    default:
      return std::nullopt;
  }
}

hostsim::Address address_of(const NetAddr& address) {
  hostsim::Address result;
  // Any family other than IPv6 is read as IPv4.
  result.family = address.family == kNetAddrFamilyIPv6 ? hostsim::kFamilyV6 : hostsim::kFamilyV4;
  if (result.family == hostsim::kFamilyV6) {
    std::memcpy(result.bytes.data(), address.address, result.bytes.size());
  } else {
    // An IPv4 address is a number in host order, its first byte last.
    std::reverse_copy(address.address, address.address + 4, result.bytes.begin());
  }
  return result;
}

// The ARP-spoof detector's event data as user mode reads it: u32 kind, u32 length, the
// requester's and the asked host's keys (u16 family, 16 address bytes, an IPv4 address as a
// host-order number), the frame's source and destination MACs, the first reply's and this reply's.
constexpr size_t kArpEventAsked = 8 + 18;
// Offsets: the asked key starts at 26, the first reply's MAC at 56, this reply's at 62, and the
// whole event needs 68 bytes.
constexpr size_t kArpEventFirstReply = 8 + 2 * 18 + 12;
constexpr size_t kArpEventThisReply = kArpEventFirstReply + 6;
constexpr size_t kArpEventSize = kArpEventThisReply + 6;

std::string mac_text(const UCHAR* mac) {
  // Six two-digit pairs and five colons take 17 characters plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

std::optional<std::string> BlockReasons::arp_spoof(const HostedReportNote& note) {
  const AuditOptionalData* optional = note.optional;
  if (service_of(note.service) != u"N_IPS_ARPSpoof" || optional == nullptr || optional->binary == nullptr ||
      optional->binary_length < kArpEventSize) {
    return std::nullopt;
  }
  const UCHAR* data = optional->binary;
  NetAddr asked = {};
  // The asked key's family is its first 2 bytes, and its 16 address bytes follow.
  std::memcpy(&asked.family, data + kArpEventAsked, sizeof asked.family);
  std::memcpy(asked.address, data + kArpEventAsked + 2, sizeof asked.address);
  return address_of(asked).text() + " answered by " + mac_text(data + kArpEventFirstReply) + ", then by " +
         mac_text(data + kArpEventThisReply);
}

void BlockReasons::print_arp_spoofs() {
  std::lock_guard lock(mutex_);
  for (const std::string& text : arp_spoofs_) say("nphost: ARP spoofing: %s\n", text.c_str());
  // Clearing after printing means each spoof is printed once.
  arp_spoofs_.clear();
}

// Kind "signature" with no detail gives "blocked (signature)".
std::string BlockReason::text() const { return "blocked (" + kind + (what.empty() ? "" : joint + what) + ")"; }

BlockReasons::BlockReasons() {
  listen_to_gatrel_reports([this](const HostedReportNote& note) { observe(note); });
}

// Installing an empty listener stops observe from being called on a destroyed object.
BlockReasons::~BlockReasons() { listen_to_gatrel_reports({}); }

std::optional<BlockReason> BlockReasons::read(const HostedReportNote& note) {
  // Only notes with verdict 0 are turned into reasons.
  if (note.verdict != 0) return std::nullopt;
  std::optional<BlockReason> reason = reason_of(note);
  if (!reason) return std::nullopt;
  if (note.remote != nullptr) {
    reason->remote = address_of(*note.remote);
    reason->remote_port = note.remote->port;
  }
  if (note.local != nullptr) reason->local_port = note.local->port;
  return reason;
}

bool BlockReason::names(const hostsim::Endpoint& local_end, const hostsim::Endpoint& remote_end) const {
  // A port of 0 matches any port, but the remote address must always match.
  return remote == remote_end.address && (remote_port == 0 || remote_port == remote_end.port) &&
         (local_port == 0 || local_port == local_end.port);
}

std::optional<BlockReason> BlockReasons::take(const hostsim::Endpoint& local, const hostsim::Endpoint& remote) {
  const auto names = [&](const BlockReason& reason) { return reason.names(local, remote); };
  std::lock_guard lock(mutex_);
  // The first match is returned, and every match is removed, since none can lie before first;
  // duplicate reports for one conversation therefore go in a single take.
  const auto first = std::find_if(told_.begin(), told_.end(), names);
  if (first == told_.end()) return std::nullopt;
  BlockReason reason = *first;
  told_.erase(std::remove_if(first, told_.end(), names), told_.end());
  return reason;
}

void BlockReasons::keep_only(const std::function<bool(const BlockReason&)>& needed) {
  std::lock_guard lock(mutex_);
  // Every reason for which needed returns false is discarded.
  std::erase_if(told_, [&](const BlockReason& reason) { return !needed(reason); });
}

void BlockReasons::observe(const HostedReportNote& note) {
  // Parsing happens before the lock, so mutex_ is held only for the appends; one note can add to
  // both lists.
  std::optional<BlockReason> reason = read(note);
  std::optional<std::string> arp = arp_spoof(note);
  std::lock_guard lock(mutex_);
  if (reason) told_.push_back(std::move(*reason));
  if (arp) arp_spoofs_.push_back(std::move(*arp));
}

}  // namespace nphost
