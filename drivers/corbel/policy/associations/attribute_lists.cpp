// Address attribute lists: the header, the index of {offset, length} pairs counted from the end
// of the header, then the entries, each a 4-byte type and its value.

#include "attribute_lists.h"

#include <algorithm>
#include <bit>

#include "common/bytes.h"
#include "km/rtl.h"

namespace {

// The body starts right after the fixed header; index_offset and every index entry's offset count
// from here, not from the header.
const UCHAR* list_body(const AddressAttributeList* list) { return reinterpret_cast<const UCHAR*>(list + 1); }

// Entry n: its type and value bytes.
struct EntryView {
  ULONG type;
  const UCHAR* value;
  // The index length less the 4-byte type, so an IPv4 address entry of length 8 has a 4-byte
  // value.
  ULONG value_length;
};

EntryView entry_at(const AddressAttributeList* list, ULONG n) {
  const UCHAR* body = list_body(list);
  // Index slot n sits n * sizeof(AddrAttrIndexEntry) past index_offset; its offset leads to the
  // entry's type word, and the value starts 4 bytes further on.
  const UCHAR* slot = body + list->index_offset + n * sizeof(AddrAttrIndexEntry);
  const ULONG offset = read_le32(slot + offsetof(AddrAttrIndexEntry, offset));
  const ULONG length = read_le32(slot + offsetof(AddrAttrIndexEntry, length));
  return {read_le32(body + offset), body + offset + sizeof(ULONG), length - static_cast<ULONG>(sizeof(ULONG))};
}

bool listed(std::span<const ULONG> types, ULONG type) { return std::find(types.begin(), types.end(), type) != types.end(); }

// A value is compared when `compared` is empty or lists the type, and never when `value_free`
// lists it, so a type in both lists is left out.
bool compares_value(const AddrAttrValueRule& rule, ULONG type) {
  return (rule.compared.empty() || listed(rule.compared, type)) && !listed(rule.value_free, type);
}

}  // namespace

bool AddrAttrList_FromNetAddr(const NetAddr* address, AddressAttributeList* list) {
  ULONG address_type;
  ULONG address_bytes;
  if (address->family == kNetAddrFamilyIPv4) {
    address_type = kAddrAttrIPv4Address;
    address_bytes = 4;
  } else if (address->family == kNetAddrFamilyIPv6) {
    address_type = kAddrAttrIPv6Address;
    address_bytes = 16;
  } else {
    return false;
  }
  const ULONG types[3] = {address_type, kAddrAttrProtocol, kAddrAttrPort};
  // Each length counts the 4-byte type as well as the value: 4 + 4 (or 16) for the address, 4 + 1
  // for the protocol, 4 + 2 for the port.
  const ULONG lengths[3] = {address_bytes + 4, 5, 6};
  const ULONG index_bytes = 3 * sizeof(AddrAttrIndexEntry);
  // The capacity covers the body only: an IPv4 list needs 24 + 8 + 5 + 6 = 43 bytes, an IPv6 list
  // 55.
  const ULONG total = index_bytes + lengths[0] + lengths[1] + lengths[2];
  if (total > list->capacity) return false;

  list->total = total;
  list->index_offset = 0;
  list->count = 3;
  UCHAR* body = reinterpret_cast<UCHAR*>(list + 1);
  ULONG offset = index_bytes;
  UCHAR* values[3];
  for (ULONG n = 0; n < 3; ++n) {
    write_le32(body + n * sizeof(AddrAttrIndexEntry) + offsetof(AddrAttrIndexEntry, offset), offset);
    write_le32(body + n * sizeof(AddrAttrIndexEntry) + offsetof(AddrAttrIndexEntry, length), lengths[n]);
    write_le32(body + offset, types[n]);
    values[n] = body + offset + 4;
    offset += lengths[n];
  }
  RtlCopyMemory(values[0], address->address, address_bytes);
  values[1][0] = address->protocol;
  write_le16(values[2], address->port);
  return true;
}

ULONG AddrAttrList_Hash(const AddressAttributeList* list) {
  ULONG h = 0;
  if (list != nullptr) {
    for (ULONG n = 0; n < list->count; ++n) {
      const EntryView entry = entry_at(list, n);
      ULONG at = 0;
      // Each whole 4-byte word rotates h by 3 before it is added, and leftover bytes are added
      // without rotating; types are not hashed, so the layout never changes the bucket.
      for (; at + 4 <= entry.value_length; at += 4) h = std::rotl(h, 3) + read_le32(entry.value + at);
      for (; at < entry.value_length; ++at) h += entry.value[at];
    }
  }
  // Adds the high half into the low one and keeps 10 bits: 0x0A000057 gives 0x0A00 + 0x0A000057 =
  // 0x0A000A57, which is bucket 0x257. A null list gets bucket 0.
  return ((h >> 16) + h) & 0x3FF;
}

bool AddrAttrList_HasUnspecifiedIPv4(const AddressAttributeList* list) {
  for (ULONG n = 0; n < list->count; ++n) {
    const EntryView entry = entry_at(list, n);
    // Only the first IPv4 entry decides; entries of other types are skipped, and a list without an
    // IPv4 entry gives false.
    if (entry.type == kAddrAttrIPv4Address) return read_le32(entry.value) == 0;
  }
  return false;
}

bool AddrAttrList_Match(const AddressAttributeList* own, const AddressAttributeList* query, AddrAttrValueRule rule) {
  if (own == nullptr || query == nullptr || own->count != query->count) return false;
  for (ULONG n = 0; n < own->count; ++n) {
    const EntryView a = entry_at(own, n);
    const EntryView b = entry_at(query, n);
    if (a.type != b.type || a.value_length != b.value_length) return false;
    if (compares_value(rule, a.type) && !RtlEqualMemory(a.value, b.value, a.value_length)) return false;
  }
  return true;
}
