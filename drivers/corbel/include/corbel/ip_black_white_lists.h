// Corbel's exports of the IP black and white lists: whether a peer address is black-listed,
// white-listed or neither in the base a configuration snapshot holds (the question of the stream
// handlers and the intrusion-detection chain), and that base.
//
// Kernel mode. The checks at up to DISPATCH_LEVEL, on the caller's reference to the snapshot.
#pragma once

#include "common/export.h"
#include "corbel/net_addr.h"
#include "km/types.h"

struct AuthModCfg;
struct IPBlackWhiteLists;

// One list of a base: its name and its second text (UTF-16, without a trailing zero unit), valid
// while the base is held.
struct IPBlackWhiteListEntry {
  UNICODE_STRING name;
  UNICODE_STRING text;
};

// IPListCheckResult.
constexpr ULONG kIPListNotListed = 0;  // or the check is off
constexpr ULONG kIPListBlackListed = 3;
constexpr ULONG kIPListWhiteListed = 4;

// The flags byte of a check: bit 0 the check is on, bit 1 use the black lists, bit 2 use the white
// lists.
constexpr UCHAR kIPListCheckOn = 0x1;
constexpr UCHAR kIPListCheckBlack = 0x2;
constexpr UCHAR kIPListCheckWhite = 0x4;

extern "C" {

// How `address` (of `family`, kNetAddrFamily*; its family field is not read) stands in `base`:
// kIPListWhiteListed when a white list holds it (whether or not a black one does),
// kIPListBlackListed when only a black list does, else kIPListNotListed. `flags` (null means all
// three bits) chooses the lists; without bit 0, or without both bits 1 and 2, the answer is
// kIPListNotListed, and so it is for a null base or one without lists. *entry (when given) is
// cleared and then set to the entry of the black list that holds the address.
DRIVER_EXPORT ULONG IPBlackWhiteLists_CheckAddrEx(const IPBlackWhiteLists* base, USHORT family, const NetAddr* address,
                                                  const UCHAR* flags, const IPBlackWhiteListEntry** entry);

// Whether `address` is allowed: TRUE for a null or empty base, for an address in no black list and
// for one that a white list holds too.
DRIVER_EXPORT BOOLEAN IPBlackWhiteLists_CheckAddr(const IPBlackWhiteLists* base, USHORT family, const NetAddr* address);

// The base a snapshot took, or null.
DRIVER_EXPORT IPBlackWhiteLists* IPBlackWhiteLists_OfConfig(const AuthModCfg* cfg);

}  // extern "C"
