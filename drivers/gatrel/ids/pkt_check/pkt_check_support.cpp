// The finding, the option walk and the checksum test the packet format checks share.
//
// Kernel mode, any IRQL.

#include <cstring>

#include "common/bytes.h"
#include "internet_checksum/internet_checksum.h"
#include "pkt_check_internal.h"

namespace pkt_check {

// A code and two values of zero mean no finding.
void Clear(PktCheckResult* result) { *result = {kPktCheckResultKind, kPktCheckResultLength, 0, 0, 0}; }

BOOLEAN Report(PktCheckResult* result, const PktCheckLog* log, BOOLEAN embedded, Finding finding,
               const char* format, ULONG arg1, ULONG arg2, ULONG arg3) {
  result->code = finding.code;
  result->value1 = finding.value1;
  result->value2 = finding.value2;
  // The finding is stored before any logging, so it holds even without a log. The context fills
  // the format's %s with "" or " (emb)".
  if (format != nullptr && log != nullptr && log->routine != nullptr) {
    const PktCheckMessage message = {format, embedded ? kEmbeddedContext : kPacketContext, {arg1, arg2, arg3}};
    log->routine(log->context, &message);
  }
  return FALSE;
}

namespace {

struct OptionWalk {
  BOOLEAN sound;
  OptionFault fault;
  ULONG position;  // of the option at fault
  UCHAR option;
  UCHAR length;
};

// A 0 ends the options, but later 0s and 1s are still allowed; any other type after it is a fault.
// When min_length is at least 1, each multi-byte option moves position forward.
OptionWalk walk_options(const UCHAR* header, ULONG start, ULONG end, UCHAR min_length) {
  BOOLEAN ended = FALSE;
  ULONG position = start;
  while (position < end) {
    const UCHAR option = header[position];
    if (option == 0 || option == 1) {
      ended = ended || option == 0;
      ++position;
      continue;
    }
    if (ended) return {FALSE, OPTION_AFTER_END, position, option, 0};
    // The length byte would sit at or past end: an option at 23 with end 24 has none.
    if (position + 1 >= end) return {FALSE, OPTION_AT_TAIL, position, option, 0};
    const UCHAR length = header[position + 1];
    if (length < min_length) return {FALSE, OPTION_LENGTH_SHORT, position, option, length};
    // position + length may equal end, so an option that fills the header to its last byte is
    // sound.
    if (position + length > end) return {FALSE, OPTION_PAST_END, position, option, length};
    position += length;
  }
  // The fault field carries no meaning on a sound walk.
  return {TRUE, OPTION_AFTER_END, position, 0, 0};
}

ULONG value_of(OptionValue value, const OptionWalk& walk, ULONG end) {
  switch (value) {
    case VALUE_ZERO:
      return 0;
    case VALUE_POSITION:
      return walk.position;
    case VALUE_NEXT_POSITION:
      return walk.position + 1;
    case VALUE_OPTION:
      return walk.option;
    case VALUE_LENGTH:
      return walk.length;
    case VALUE_END:
      return end;
  }
  return 0;
}

}  // namespace

BOOLEAN OptionsSound(const UCHAR* header, ULONG start, ULONG end, UCHAR min_length, const OptionFinding* findings,
                     BOOLEAN embedded, PktCheckResult* result, const PktCheckLog* log) {
  const OptionWalk walk = walk_options(header, start, end, min_length);
  if (walk.sound) return TRUE;
  // Indexed by the fault, the layer's table supplies the code, the value kinds and the format.
  const OptionFinding& finding = findings[walk.fault];
  const ULONG value1 = value_of(finding.value1, walk, end);
  const ULONG value2 = value_of(finding.value2, walk, end);
  // The result always carries both values; the message gets the second only when logged is above
  // 1.
  return Report(result, log, embedded, {finding.code, value1, value2}, finding.format, value1,
                finding.logged > 1 ? value2 : 0);
}

ULONG ChecksumResidue(const UCHAR* ipv4_header, UCHAR protocol, const UCHAR* message, ULONG length) {
  ULONG sum = protocol != 0 ? InternetChecksumAddPseudoHeader(0, ipv4_header, protocol, length) : 0;
  sum = InternetChecksumAdd(sum, message, length);
  UCHAR residue[2];
  // The low 16 bits are complemented, so a message with a right checksum sums to 0xFFFF and gives
  // 0. Copying the bytes out and reading them big-endian yields the value in network order.
  const auto complement = static_cast<USHORT>(~sum & 0xFFFF);
  std::memcpy(residue, &complement, sizeof residue);
  return read_be16(residue);
}

}  // namespace pkt_check
