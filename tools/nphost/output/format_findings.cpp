// The packet format checks' findings by name. See format_findings.h.

#include "output/format_findings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "pkt_check/pkt_check.h"

namespace nphost {

namespace {

// A check and what its two values are: null for a value the finding leaves at 0, whose meaning
// depends on the case, or that the check's name says (both null: the values are shown bare when
// not both 0); "" for a value shown bare.
struct CheckName {
  // The pkt_check.h code, matched exactly by format_finding_text; its top byte also picks the
  // layer prefix.
  ULONG code;
  const char* check;
  const char* value1;
  const char* value2;
};

// Searched in order with find_if, so only the first row of a code is ever used. The labels of the
// TCP flags row go unused, because format_finding_text prints flag names for that code.
constexpr CheckName kChecks[] = {
    {PKT_CHECK_IP_LENGTH, "length short", "length", "needed"},
    {PKT_CHECK_IP_EMBEDDED_FRAGMENT, "fragment inside an ICMP error", "offset", nullptr},
    {PKT_CHECK_IP_OPTION_AFTER_END, "option after the end of the options", "at", "option"},
    {PKT_CHECK_IP_OPTION_AT_TAIL, "option without room for its length", "at", "header length"},
    {PKT_CHECK_IP_OPTION_LENGTH, "option length", "option", "length"},
    {PKT_CHECK_IP_OPTION_TOO_LONG, "option past the header", "option", "at"},
    {PKT_CHECK_IP_TRUNCATED_FRAGMENT, "fragment not a multiple of 8 bytes", "length", nullptr},
    {PKT_CHECK_IP_OVERSIZE_FRAGMENT, "fragment past 65535 bytes", "offset", nullptr},
    {PKT_CHECK_IP_ZERO_SIZE_FRAGMENT, "empty fragment", nullptr, nullptr},
    {PKT_CHECK_IP_FIRST_FRAGMENT_SMALL, "first fragment too small", "minimum", nullptr},
    {PKT_CHECK_IP_FRAGMENT_START, "fragment starting inside the first one", "minimum offset", nullptr},
    {PKT_CHECK_IP_ZERO_PROTOCOL, "protocol 0", nullptr, nullptr},
    {PKT_CHECK_IP_RESERVED_FLAG, "reserved flag", nullptr, nullptr},
    {PKT_CHECK_ICMP_SHORT, "message too short", "length", nullptr},
    {PKT_CHECK_ICMP_CHECKSUM, "checksum", "residue", nullptr},
    {PKT_CHECK_ICMP_TYPE_SHORT, "message too short for its type", "type", "length"},
    {PKT_CHECK_ICMP_INNER_SHORT, "error quoting too little", "quoted", "needed"},
    {PKT_CHECK_ICMP_CODE, "code", "type", "code"},
    {PKT_CHECK_ICMP_TYPE_LONG, "message too long for its type", "type", "length"},
    {PKT_CHECK_ICMP_POINTER, "pointer past the quoted header", "pointer", "header length"},
    {PKT_CHECK_ICMP_UNUSED, "unused field set", "type", "value"},
    {PKT_CHECK_ICMP_NOT_EMBEDDABLE, "error quoting an error", "quoted type", nullptr},
    {PKT_CHECK_UDP_LENGTH_SHORT, "length not the datagram's", nullptr, nullptr},
    {PKT_CHECK_UDP_LENGTH_LONG, "length below the quoted datagram", "length", "quoted"},
    {PKT_CHECK_UDP_CHECKSUM, "checksum", "residue", nullptr},
    {PKT_CHECK_UDP_ZERO_PORT, "zero destination port", nullptr, nullptr},
    {PKT_CHECK_UDP_FRAGMENT_LENGTH, "first fragment holding the whole length", "length", "fragment"},
    {PKT_CHECK_TCP_SHORT, "segment or header length below 20", "", nullptr},  // segment or data offset
    {PKT_CHECK_TCP_ZERO_PORT, "zero port", "source", "destination"},
    {PKT_CHECK_TCP_HEADER_LONG, "header past the segment", "segment", "header"},
    {PKT_CHECK_TCP_CHECKSUM, "checksum", "residue", nullptr},
    {PKT_CHECK_TCP_RESERVED_BITS, "reserved bits", "bits", nullptr},
    {PKT_CHECK_TCP_FLAGS, "flags", nullptr, nullptr},  // the flags by name
    {PKT_CHECK_TCP_OPTION_AFTER_END, "option after the end of the options", "at", "option"},
    {PKT_CHECK_TCP_OPTION_AT_TAIL, "option without room for its length", "at", "header length"},
    {PKT_CHECK_TCP_OPTION_ZERO_LENGTH, "option of length 0", "at", nullptr},
    {PKT_CHECK_TCP_OPTION_TOO_LONG, "option past the header", "at", "length"},
};

// "TCP " for the layer in the code's top byte; "" for none known.
std::string layer_of(ULONG code) {
  // The top 8 bits name the layer: 70254597 >> 24 is 4, so "TCP "; 150994945 >> 24 is 9, which
  // names no layer and gives "".
  switch (code >> 24) {
    case 1:
      return "IPv4 ";
    case 2:
      return "ICMP ";
    case 3:
      return "UDP ";
    case 4:
      return "TCP ";
  }
  return "";
}

// "SYN+FIN", in the order segments are named by ("FIN+PSH+ACK"); "none" for no flag.
std::string tcp_flag_names(ULONG flags) {
  // The array's order, not the bit order, sets the output: 3 gives SYN+FIN, and 0x11 gives
  // FIN+ACK.
  static constexpr std::pair<ULONG, const char*> kNames[] = {{0x02, "SYN"}, {0x01, "FIN"}, {0x04, "RST"},
                                                             {0x08, "PSH"}, {0x10, "ACK"}, {0x20, "URG"}};
  std::string names;
  for (const auto& [bit, name] : kNames) {
    // Bits outside these six are ignored, so 0x40 alone gives "none".
    if ((flags & bit) == 0) continue;
    if (!names.empty()) names += '+';
    names += name;
  }
  return names.empty() ? "none" : names;
}

// Builds the parenthesized tail of a finding, with its leading space, from up to two labelled
// values.
std::string values_text(const char* label1, ULONG value1, const char* label2, ULONG value2) {
  // With no labels, both values are shown bare, as "(40, 19)" for a short UDP length, or nothing
  // at all when both are 0, as for a zero protocol.
  if (label1 == nullptr && label2 == nullptr) {
    return value1 == 0 && value2 == 0 ? "" : " (" + std::to_string(value1) + ", " + std::to_string(value2) + ")";
  }
  std::string text;
  // A null label drops its value and "" shows the number without a label; the first value kept
  // opens the parenthesis and a later one adds a comma, so "at" 21 and "option" 7 give " (at 21,
  // option 7)".
  for (const auto& [label, value] : {std::pair{label1, value1}, std::pair{label2, value2}}) {
    if (label == nullptr) continue;
    text += (text.empty() ? " (" : ", ") + (*label != '\0' ? std::string(label) + " " : "") + std::to_string(value);
  }
  // At least one label is non-null here, so the text has an opening parenthesis for this one to
  // close.
  return text + ")";
}

}  // namespace

std::string format_finding_text(ULONG code, ULONG value1, ULONG value2) {
  const CheckName* check =
      std::find_if(std::begin(kChecks), std::end(kChecks), [code](const CheckName& c) { return c.code == code; });
  // An unknown code is shown in hex under any layer its top byte names, with its values bare:
  // 70320383 gives "TCP check 0x43100FF (1, 2)".
  if (check == std::end(kChecks)) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(code));
    return layer_of(code) + "check " + number + values_text(nullptr, value1, nullptr, value2);
  }
  const std::string name = layer_of(code) + check->check;
  // The flags check names the bits of value1 instead of labelling the values; value2 is not shown.
  if (code == PKT_CHECK_TCP_FLAGS) return name + " " + tcp_flag_names(value1);
  return name + values_text(check->value1, value1, check->value2, value2);
}

std::optional<std::string> format_finding_of_line(std::string_view line) {
  // The marker may sit anywhere in the line, so a log prefix in front of it is accepted.
  constexpr std::string_view kFinding = "Bad format detected: {";
  const size_t at = line.find(kFinding);
  if (at == std::string_view::npos) return std::nullopt;
  // {<code>-<value 1>-<value 2>}
  const char* next = line.data() + at + kFinding.size();
  const char* const end = line.data() + line.size();
  // Filled with the code, value 1 and value 2, in that order.
  ULONG numbers[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    // from_chars accepts decimal digits only, with no sign or spaces, and fails on a number too
    // large for ULONG. The character after each number must be '-' for the first two and '}' for
    // the last; reaching the end of the line instead fails.
    const auto [stop, error] = std::from_chars(next, end, numbers[i]);
    if (error != std::errc() || stop == end || *stop != (i < 2 ? '-' : '}')) return std::nullopt;
    // Steps past the separator; any text after the closing '}' is ignored.
    next = stop + 1;
  }
  return format_finding_text(numbers[0], numbers[1], numbers[2]);
}

}  // namespace nphost
