// The marking option's encodings and the options walk.
//
// Kernel mode, any IRQL.

#include "security_mark_option.h"

#include "common/log.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Bit 0 of a protection octet, set when another octet follows.
constexpr UCHAR kMoreOctets = 1;
// Compact levels up to 127 fit one octet as level * 2; for example, 5 gives 0x0A.
constexpr ULONG kCompactLevelOneOctet = 127;
constexpr ULONG kFixedOctets = 8;
constexpr ULONG kIpOptionShortest = 2;

}  // namespace

NTSTATUS SecurityMarkOption_Encode(ULONG mode, ULONG level, SecurityMarkOption* option) {
  // Zeroing leaves unused protection octets 0, so the last fixed octet carries no more-octets bit.
  RtlZeroMemory(option, sizeof *option);
  option->type = kIpOptionSecurityMark;
  option->classification = kSecurityMarkClassification;
  if (mode == kSecurityMarkCompact) {
    if (level == 0) {
      option->length = 3;
    } else if (level <= kCompactLevelOneOctet) {
      option->length = 4;
      option->protection[0] = static_cast<UCHAR>(level * 2);
    } else {
      option->length = 5;
      // For level 200: 400 % 256 = 144, plus 1 gives 0x91; the next octet is (200 / 128) * 2 =
      // 0x02.
      option->protection[0] = static_cast<UCHAR>((level * 2) % 256 + kMoreOctets);
      option->protection[1] = static_cast<UCHAR>((level / 128) * 2);
    }
    return STATUS_SUCCESS;
  }
  if (mode == kSecurityMarkFixed) {
    option->length = 3 + kFixedOctets;
    // Octets 0 to 6 get the more-octets bit and octet 7 stays 0; for example, level 5 then makes
    // octet 0 0x0B.
    for (ULONG i = 0; i + 1 < kFixedOctets; ++i) option->protection[i] = kMoreOctets;
    option->protection[0] = static_cast<UCHAR>(option->protection[0] | (level % 128) * 2);
    option->protection[1] = static_cast<UCHAR>(option->protection[1] | (level / 128) * 2);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

ULONG SecurityMarkOption_Decode(const UCHAR* option, ULONG length) {
  if (length < 4) return 0;
  // Bits 7 to 1 of the first protection octet. When another octet follows, its bit 1 becomes bit 7
  // of the level: 0x91, 0x02 gives 72 | 128 = 200.
  ULONG level = option[3] >> 1;
  if (length > 4 && (option[3] & kMoreOctets) != 0) level |= ((option[4] >> 1) & 1u) << 7;
  return level;
}

NTSTATUS SecurityMarkOptions_Walk(const UCHAR* header, ULONG header_length, SecurityMarkWalk* walk) {
  walk->kept_length = 0;
  walk->found = false;
  walk->level = 0;
  ULONG offset = kIPv4FixedHeader;
  while (offset < header_length) {
    const UCHAR type = header[offset];
    if (type == kIpOptionEndOfList) break;
    if (type == kIpOptionNoOperation) {
      ++offset;
      continue;
    }
    // The length byte must lie inside the header.
    if (offset + 1 >= header_length) {
      LOG_WARN("Invalid IP packet: IP option %u at 0x%Ix is out of packet", ULONG{type}, static_cast<SIZE_T>(offset));
      return STATUS_INVALID_PARAMETER_2;
    }
    // An option's length counts its type and length bytes: with a length of 1 the next option's
    // first byte would be its length, and a rebuilt header would read differently.
    const ULONG length = header[offset + 1];
    // Here offset < header_length, so the subtraction cannot wrap.
    if (length < kIpOptionShortest || length > header_length - offset) {
      LOG_WARN("Invalid IP packet: IP option %u at 0x%Ix is out of packet (invalid len=%Iu)", ULONG{type},
               static_cast<SIZE_T>(offset), static_cast<SIZE_T>(length));
      return STATUS_INVALID_PARAMETER_1;
    }
    // A type-130 option with another classification is kept as an ordinary option. Each mark found
    // overwrites the level, so the last one wins.
    if (type == kIpOptionSecurityMark && length >= 3 && header[offset + 2] == kSecurityMarkClassification) {
      walk->found = true;
      walk->level = SecurityMarkOption_Decode(header + offset, length);
    } else {
      // kept holds 40 bytes, which is enough while header_length stays at most 60, the caller's
      // rule.
      RtlCopyMemory(walk->kept + walk->kept_length, header + offset, length);
      walk->kept_length += length;
    }
    offset += length;
  }
  return STATUS_SUCCESS;
}
