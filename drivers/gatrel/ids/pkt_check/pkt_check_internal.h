// What the packet format checks share: the finding and its message, the option walk of IPv4 and
// TCP headers with its findings, and the checksum test.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"
#include "pkt_check/pkt_check.h"

namespace pkt_check {

constexpr char kPacketContext[] = "";
constexpr char kEmbeddedContext[] = " (emb)";

// The record as a check starts it: kind and length set, no finding.
void Clear(PktCheckResult* result);

// A broken rule: the finding in `result` and, when `format` is set and there is a log, its message
// with the arguments. Answers FALSE, the checks' answer for a broken rule.
struct Finding {
  ULONG code;
  ULONG value1;
  ULONG value2;
};
BOOLEAN Report(PktCheckResult* result, const PktCheckLog* log, BOOLEAN embedded, Finding finding,
               const char* format = nullptr, ULONG arg1 = 0, ULONG arg2 = 0, ULONG arg3 = 0);

// The options between `start` and `end` of a header (both within the readable bytes): end-of-options
// (0) and no-operation (1) are single bytes, every other option has a length byte after its type.
// A layer reports each fault of the walk with its own code, values and message.
enum OptionFault : ULONG {
  OPTION_AFTER_END,     // an option other than 0 or 1 behind an end-of-options
  OPTION_AT_TAIL,       // an option in the last byte, with no room for its length
  OPTION_LENGTH_SHORT,  // a length below the walk's minimum
  OPTION_PAST_END,      // an option reaching past `end`
  OPTION_FAULTS,
};
// What a finding's value is: of the option at fault, its position, the position after it, its
// type or its length byte; or the header's end, or 0.
enum OptionValue : UCHAR { VALUE_ZERO, VALUE_POSITION, VALUE_NEXT_POSITION, VALUE_OPTION, VALUE_LENGTH, VALUE_END };
struct OptionFinding {
  ULONG code;
  OptionValue value1;
  OptionValue value2;
  const char* format;
  ULONG logged = 1;  // how many of the values, the first on, the message carries
};
// TRUE when the options are sound, no length below `min_length`; else the first fault reported with
// the layer's finding for it (`findings` indexed by OptionFault).
BOOLEAN OptionsSound(const UCHAR* header, ULONG start, ULONG end, UCHAR min_length, const OptionFinding* findings,
                     BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log);

// The one's-complement sum over a transport message, with the IPv4 pseudo-header (source,
// destination, protocol, length) unless `protocol` is 0. Its complement, in network order: 0 when the
// checksum in the message is right.
ULONG ChecksumResidue(const UCHAR* ipv4_header, UCHAR protocol, const UCHAR* message, ULONG length);

}  // namespace pkt_check
