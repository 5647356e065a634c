// A packet's address as the policy engine's attribute list, and the comparison of two lists.
//
// Kernel mode, any IRQL.

#include "netpkt/packet_fields.h"

#include <cstring>

// Behind the list header, writes an index of three entries and then three attributes: address,
// protocol and port. Each attribute is a 4-byte type followed by its value. Index offsets count
// from the start of the body, and the first attribute begins just after the index. An unknown
// family or too small a capacity returns FALSE with the list untouched.
BOOLEAN NetAddrToAttributeList(const NetAddr* address, AddressAttributeList* list) {
  if (address == nullptr || list == nullptr) return FALSE;
  const bool ipv4 = address->family == kNetAddrFamilyIPv4;
  if (!ipv4 && address->family != kNetAddrFamilyIPv6) return FALSE;
  const ULONG address_size = ipv4 ? 4 : kNetAddrBytes;
  // Each size is the 4 type bytes plus the value: the address (4 or kNetAddrBytes), one protocol
  // byte, and two port bytes. For IPv4, used = index_size + 8 + 5 + 6.
  const ULONG sizes[3] = {4 + address_size, 5, 6};
  const ULONG index_size = 3 * sizeof(AddrAttrIndexEntry);
  const ULONG used = index_size + sizes[0] + sizes[1] + sizes[2];
  if (list->capacity < used) return FALSE;
  auto* body = reinterpret_cast<UCHAR*>(list + 1);
  const ULONG types[3] = {ipv4 ? kAddrAttrIPv4Address : kAddrAttrIPv6Address, kAddrAttrProtocol, kAddrAttrPort};
  const UCHAR* values[3] = {address->address, &address->protocol, reinterpret_cast<const UCHAR*>(&address->port)};
  ULONG offset = index_size;
  for (ULONG i = 0; i < 3; ++i) {
    const AddrAttrIndexEntry entry = {offset, sizes[i]};
    std::memcpy(body + i * sizeof entry, &entry, sizeof entry);
    std::memcpy(body + offset, &types[i], sizeof types[i]);
    std::memcpy(body + offset + 4, values[i], sizes[i] - 4);
    offset += sizes[i];
  }
  list->total = used;
  list->index_offset = 0;
  list->count = 3;
  return TRUE;
}

// Lists match only when they have the same count and every entry pair has equal lengths of at
// least 4 and equal bytes. An entry reaching past its list's total, summed in 64 bits so it cannot
// wrap, makes the lists unequal. Attribute order must match too.
BOOLEAN AttributeListsEqual(const AddressAttributeList* first, const AddressAttributeList* second) {
  if (first == nullptr || second == nullptr || first->count != second->count) return FALSE;
  const auto* first_body = reinterpret_cast<const UCHAR*>(first + 1);
  const auto* second_body = reinterpret_cast<const UCHAR*>(second + 1);
  for (ULONG i = 0; i < first->count; ++i) {
    AddrAttrIndexEntry a;
    AddrAttrIndexEntry b;
    std::memcpy(&a, first_body + first->index_offset + i * sizeof a, sizeof a);
    std::memcpy(&b, second_body + second->index_offset + i * sizeof b, sizeof b);
    if (a.length != b.length || a.length < 4) return FALSE;
    if (static_cast<ULONG64>(a.offset) + a.length > first->total ||
        static_cast<ULONG64>(b.offset) + b.length > second->total) {
      return FALSE;
    }
    if (std::memcmp(first_body + a.offset, second_body + b.offset, a.length) != 0) return FALSE;
  }
  return TRUE;
}
