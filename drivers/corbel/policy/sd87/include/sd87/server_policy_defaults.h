// The defaults of the CurrentServerPolicy and of its IDSConfig: what every configuration snapshot
// holds until a server-policy record replaces them, what a record whose IDSConfig is missing or
// malformed gets, and where a module that keeps its own copy of some settings starts. They are
// what the system reads in a block of zero bytes: each field that is not 0 is listed with its
// default, the references stay empty and the variable-part length 0. Built at compile time, so
// they are ready before any snapshot exists and never change; the writers of blobs share them.
//
// Kernel mode, read-only data: any IRQL; plain C++ as well.
#pragma once

#include <array>

#include "common/bytes.h"
#include "corbel/config.h"
#include "km/types.h"

// One field of a fixed part that is not 0 by default: `width` bytes (1, 4 or 8) holding `value`.
struct ServerPolicyFieldDefault {
  ULONG offset;
  ULONG width;
  ULONG64 value;
};

// The server policy's fields that are not 0; the references stay empty and the variable-part
// length 0. The owners of the fields read them; this store only carries them.
inline constexpr ServerPolicyFieldDefault kServerPolicyFieldDefaults[] = {
    {1, 4, 4},
    {5, 4, 15000},   // UDPVirtualConnectionLifeTime, ms
    {9, 4, 10000},   // audit: held records
    {13, 4, 10000},  // audit: repeat window, ms
    {17, 4, 3000},   // audit: writer period, ms
    {21, 4, 40},
    {25, 4, 4},
    {29, 4, 7200000},
    {33, 4, 255},
    {37, 4, 30000},   // SMB client locking: owner idle time, ms
    {41, 4, 300000},  // SMB client locking: context and name lifetime, ms
    {45, 4, 30000},   // SMB client locking: lock renewal time, ms
    {49, 4, 300},
    {53, 8, 3600},
    {86, 4, 1},
    {90, 4, 300},
    {94, 4, 70},
    {98, 4, 60},
    {102, 4, 3},
    {106, 4, 1},
    {126, 1, 8},  // learning-mode flags (learning mode off)
    // Two settings groups of one shape: u8 12, u8 0, u32 2000, u32 10, u32 100.
    {143, 1, 12},
    {145, 4, 2000},
    {149, 4, 10},
    {153, 4, 100},
    {157, 1, 12},
    {159, 4, 2000},
    {163, 4, 10},
    {167, 4, 100},
    {172, 4, 0x1000000},
};

// The IDSConfig's fields that are not 0; intrusion detection, signature detection and the URL lists
// start off, packet signatures and telemetry bases on.
inline constexpr ServerPolicyFieldDefault kIDSConfigFieldDefaults[] = {
    {0, 1, 1},
    {6, 4, 15},  // enabled action mask
    {10, 4, 300000},
    {14, 1, 14},  // IP-list group flags
    {15, 4, 5},
    {35, 4, 60000},
    {39, 4, 200},
    {43, 4, 3},
    {47, 4, 1000},
    {51, 1, 2},
    {52, 4, 1},
    {56, 4, 60000},
    {60, 4, 9},
    {64, 4, 0x80000},
    {68, 8, 786432000},
    {84, 4, 1500},
    {88, 4, 5},
    {92, 1, 3},
    {93, 4, 10000},
    {97, 4, 5},
    {101, 4, 5},
    {105, 4, 1},
    {134, 1, 14},  // second IP-list group flags
    {135, 4, 5},
    {155, 1, 6},  // URL-list flags
    {156, 4, 5},  // URL-list actions
    {177, 8, ~ULONG64{0}},
    {185, 8, ~ULONG64{0}},
    {202, 1, 1},  // packet signatures on
    {203, 4, 5},  // packet-signature action word
    {207, 1, 6},  // telemetry bases
    {208, 4, 4},
};

// A fixed part of `Size` zero bytes with the fields set.
template <size_t Size, size_t Count>
constexpr std::array<UCHAR, Size> ServerPolicyDefaultsBlock(const ServerPolicyFieldDefault (&fields)[Count]) {
  std::array<UCHAR, Size> block{};
  for (const ServerPolicyFieldDefault& field : fields) {
    for (ULONG byte = 0; byte < field.width; ++byte) {
      block[field.offset + byte] = static_cast<UCHAR>(field.value >> (8 * byte));
    }
  }
  return block;
}

inline constexpr std::array<UCHAR, kServerPolicyFixedSize> kDefaultServerPolicy =
    ServerPolicyDefaultsBlock<kServerPolicyFixedSize>(kServerPolicyFieldDefaults);
inline constexpr std::array<UCHAR, kIDSConfigFixedSize> kDefaultIDSConfig =
    ServerPolicyDefaultsBlock<kIDSConfigFixedSize>(kIDSConfigFieldDefaults);

// A default block is a record of its own kind with nothing in its variable part.
static_assert(read_le32(kDefaultServerPolicy.data() + kServerPolicyVarLengthOffset) == 0);
static_assert(read_le32(kDefaultIDSConfig.data() + kIDSConfigVarLengthOffset) == 0);
