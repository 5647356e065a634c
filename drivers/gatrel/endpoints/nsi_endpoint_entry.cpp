// The ordering of endpoint entries and the bisection search of a snapshot (see nsi_snapshot.h).
//
// Kernel mode, any IRQL.

#include <cstring>

#include "common/bytes.h"
#include "corbel/net_addr.h"
#include "endpoints/nsi_snapshot.h"
#include "km/rtl.h"

namespace {

constexpr ULONG kIPv4Bytes = 4;
constexpr ULONG kIPv6Bytes = 16;
constexpr ULONG kScopeBytes = 4;

const UCHAR* bytes_of(const NsiEndpointEntry* entry) { return reinterpret_cast<const UCHAR*>(entry); }

int sign_of(int difference) { return (difference > 0) - (difference < 0); }

}  // namespace

int CompareNsiEndpointEntry(const NsiEndpointEntry* a, const NsiEndpointEntry* b) {
  const UCHAR* x = bytes_of(a);
  const UCHAR* y = bytes_of(b);
  const SIZE_T n = RtlCompareMemory(x, y, sizeof(NsiEndpointEntry));
  if (n == sizeof(NsiEndpointEntry)) return 0;
  // From byte 12 on the process, protocol, family and port are equal: only the address differs,
  // and the entry with the smaller byte there is the one that may hold the zero (any) address.
  if (n >= kNsiEntryIPv4Offset) {
    const UCHAR* smaller = x[n] < y[n] ? x : y;
    const USHORT family = read_le16(smaller + kNsiEntryFamilyOffset);
    if (family == kNetAddrFamilyIPv4 &&
        (n >= kNsiEntryIPv4Offset + kIPv4Bytes || IsAnyAddress(smaller + kNsiEntryIPv4Offset, kIPv4Bytes))) {
      return 0;
    }
    if (family == kNetAddrFamilyIPv6 && IsAnyAddress(smaller + kNsiEntryIPv6Offset, kIPv6Bytes)) {
      return sign_of(std::memcmp(x + kNsiEntryIPv6ScopeOffset, y + kNsiEntryIPv6ScopeOffset, kScopeBytes));
    }
  }
  return static_cast<int>(x[n]) - static_cast<int>(y[n]);
}

const NsiEndpointEntry* FindNsiEndpointEntry(const NsiEndpointEntry* entries, ULONG64 count,
                                             const NsiEndpointEntry* key) {
  ULONG64 low = 0;
  ULONG64 high = count;
  while (low < high) {
    const ULONG64 middle = low + (high - low) / 2;
    const int order = CompareNsiEndpointEntry(key, &entries[middle]);
    if (order == 0) return &entries[middle];
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}
