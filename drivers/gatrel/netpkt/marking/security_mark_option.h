// The marking option and the walk over an IPv4 header's options that marking, restoring and the
// incoming parse share.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

constexpr UCHAR kIpOptionEndOfList = 0;
constexpr UCHAR kIpOptionNoOperation = 1;
constexpr UCHAR kIpOptionSecurityMark = 130;
constexpr UCHAR kSecurityMarkClassification = 0xAB;
constexpr ULONG kIPv4FixedHeader = 20;
constexpr ULONG kIPv4LargestHeader = 60;

// SecurityAssociation.marking_mode and ConnTrackMarking.mode.
constexpr ULONG kSecurityMarkCompact = 0;
constexpr ULONG kSecurityMarkFixed = 1;

#pragma pack(push, 1)
// The option on the wire: the level in the protection octets, 7 bits per octet in bits 7 to 1,
// bit 0 set when another octet follows.
struct SecurityMarkOption {
  UCHAR type;            // 130
  UCHAR length;          // 3, 4, 5 or 11
  UCHAR classification;  // 0xAB
  UCHAR protection[8];
};
#pragma pack(pop)
static_assert(sizeof(SecurityMarkOption) == 11);

// The option for the level (0 to 255) in the mode: compact (3 to 5 bytes) or fixed (11 bytes).
// STATUS_NOT_IMPLEMENTED for another mode.
NTSTATUS SecurityMarkOption_Encode(ULONG mode, ULONG level, SecurityMarkOption* option);
// The level a marking option of `length` bytes carries (0 for a 3-byte option).
ULONG SecurityMarkOption_Decode(const UCHAR* option, ULONG length);

// What a walk over the options found: the options kept (all but marking options and no-operation
// bytes, in order, up to the end-of-list byte) and the level of the last marking option.
struct SecurityMarkWalk {
  UCHAR kept[kIPv4LargestHeader - kIPv4FixedHeader];
  ULONG kept_length;
  bool found;
  ULONG level;
};

// Walks the options of the header (`header_length` bytes, at most 60). STATUS_INVALID_PARAMETER_2
// for an option whose length byte lies outside the header, STATUS_INVALID_PARAMETER_1 for a length
// below 2 or past the header; both logged at "warn".
NTSTATUS SecurityMarkOptions_Walk(const UCHAR* header, ULONG header_length, SecurityMarkWalk* walk);
