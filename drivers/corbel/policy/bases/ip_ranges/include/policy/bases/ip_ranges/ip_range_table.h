// IP range tables: sets of IPv4 and IPv6 ranges and single addresses, each carrying a u64 tag,
// compiled once into sorted, disjoint entries laid out as balanced search trees, and looked up
// without locks or allocation. The IP black and white lists and the telemetry address lists are
// both built into these tables; the tag of an entry names the list it came from.
//
// Addresses are the 16-byte address fields of NetAddr (corbel/net_addr.h): IPv4 a host-order u32
// in bytes 0 to 3 (first octet in the most significant byte) and compared as that number, IPv6 16
// bytes in network order compared as a 128-bit big-endian number.
//
// Kernel mode. The build at PASSIVE_LEVEL (its temporary records are paged); the table is
// non-paged and immutable once built, so lookups run on any number of threads at up to
// DISPATCH_LEVEL, and its last release may come at up to DISPATCH_LEVEL.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"
#include "sd87/record_layout.h"

// ---- The builder's input

// One range or single address (first equal to last), of family kNetAddrFamilyIPv4 or
// kNetAddrFamilyIPv6; records of any other family are dropped. Bytes 4 to 15 of an IPv4 address
// are not read.
struct IPRangeRecord {
  USHORT family;
  UCHAR first[kNetAddrBytes];
  UCHAR last[kNetAddrBytes];
  ULONG64 tag;
};

// Hands out the records of a build, one per call, in two passes: a counting pass with a null
// record and a filling pass with the record to fill. `first` is TRUE on the first call of each
// pass (the enumerator starts over). A non-negative status for each record; STATUS_NO_MORE_ENTRIES
// after the last one. Any other negative status fails the build with that status.
using IPRangeEnumerator = NTSTATUS (*)(PVOID context, BOOLEAN first, IPRangeRecord* record);

// The largest record limit a build takes (a tree link holds 30 bits of index), and the limit the
// builds over lists use.
constexpr ULONG64 kIPRangeTableRecordLimit = 0x3FFFFFFF;

// ---- The table

// The four groups, in the order they sit in a table, and their presence bits.
enum IPRangeGroupIndex : ULONG {
  IP_RANGE_GROUP_IPV4_RANGES = 0,
  IP_RANGE_GROUP_IPV4_ADDRESSES = 1,
  IP_RANGE_GROUP_IPV6_RANGES = 2,
  IP_RANGE_GROUP_IPV6_ADDRESSES = 3,
  IP_RANGE_GROUPS = 4,
};

constexpr ULONG kIPRangePresentIPv4Ranges = 1;
constexpr ULONG kIPRangePresentIPv4Addresses = 2;
constexpr ULONG kIPRangePresentIPv6Ranges = 4;
constexpr ULONG kIPRangePresentIPv6Addresses = 8;

// The tree elements of each group, packed one after the other in pre-order: for entries
// [lo, lo + n) the middle one m = lo + n / 2 first, then [lo, m), then [m + 1, lo + n). The link
// word holds the index of the right child; the left child, when there is one, is the next element.
struct IPRangeV4RangeElement {
  ULONG link;
  ULONG first;
  ULONG last;
};
struct IPRangeV4AddressElement {
  ULONG link;
  ULONG address;
};
struct IPRangeV6RangeElement {
  ULONG link;
  UCHAR first[kNetAddrBytes];  // network order
  UCHAR last[kNetAddrBytes];
};
struct IPRangeV6AddressElement {
  ULONG link;
  UCHAR address[kNetAddrBytes];
};
static_assert(sizeof(IPRangeV4RangeElement) == 12 && sizeof(IPRangeV4AddressElement) == 8 &&
              sizeof(IPRangeV6RangeElement) == 36 && sizeof(IPRangeV6AddressElement) == 20);

constexpr ULONG kIPRangeLinkIndexMask = 0x3FFFFFFF;
constexpr ULONG kIPRangeLinkNoLeft = 0x40000000;
constexpr ULONG kIPRangeLinkNoRight = 0x80000000;

struct IPRangeGroup {
  ULONG count;
  const VOID* elements;  // count elements of the group's type
  const ULONG64* tags;   // count tags, element i's at index i; null when the table keeps none
};

// A reference-counted object (pool tag "tist", non-paged) whose groups point into its own block.
// Release it with obj_release.
struct IPRangeTable {
  ULONG non_empty;  // 1 when any group has entries
  ULONG presence;   // kIPRangePresent* of the groups with entries
  IPRangeGroup groups[IP_RANGE_GROUPS];
};

// Builds a table from the enumerator's records into *table (one reference): records sorted by
// first and then last address, overlapping ranges trimmed so that the range that sorts earlier
// keeps the overlap (and its tag), single addresses kept as they are. No record gives an empty
// table. STATUS_INVALID_PARAMETER for null arguments, a `record_limit` of 0 or above
// kIPRangeTableRecordLimit (before the enumerator is called), or `record_limit` records or more
// (decided by the counting pass, before anything is allocated); an enumerator failure or an
// allocation failure is returned. *table is written only on success.
NTSTATUS IPRangeTable_Build(IPRangeEnumerator enumerator, PVOID context, ULONG64 record_limit, IPRangeTable** table);

// Whether `address` (kNetAddrBytes bytes; 4 read for IPv4) of `family` lies in one of the table's
// ranges or equals one of its single addresses; ranges are searched first. *tag (when given) gets
// the matching element's tag, all ones for a table without tags, 0 without a match. Any family
// but IPv4 and IPv6, or a null table or address, matches nothing.
BOOLEAN IPRangeTable_Lookup(const IPRangeTable* table, USHORT family, const UCHAR* address, ULONG64* tag);

// ---- Tables over address lists

// The address arrays of list records, in the order the records hold them and a table takes them.
enum IPRangeListArrayKind : ULONG {
  IP_RANGE_LIST_IPV4_ADDRESSES = 0,  // u32 each (little-endian, first octet most significant)
  IP_RANGE_LIST_IPV4_RANGES = 1,     // {u32 first, u32 last} each
  IP_RANGE_LIST_IPV6_ADDRESSES = 2,  // 16 bytes each, network order
  IP_RANGE_LIST_IPV6_RANGES = 3,     // {16-byte first, 16-byte last} each
  IP_RANGE_LIST_ARRAY_KINDS = 4,
};

// The size of one element of each kind; a trailing part of an array shorter than one element is
// ignored.
constexpr ULONG kIPRangeListElementSizes[IP_RANGE_LIST_ARRAY_KINDS] = {4, 8, 16, 32};

struct IPRangeListArray {
  const UCHAR* data;
  ULONG length;  // bytes
};

// One list: its four arrays and the tag its entries carry.
struct IPRangeListArrays {
  IPRangeListArray arrays[IP_RANGE_LIST_ARRAY_KINDS];
  ULONG64 tag;
};

// Reads a list record's four arrays from the BlobRefs at `first_ref_offset` and the three that
// follow it (8 bytes apart, in IPRangeListArrayKind order), each checked against the record as
// RecordLayout_GetBlob checks it. FALSE when a reference does not lie inside the record.
BOOLEAN IPRangeListArrays_Read(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG first_ref_offset,
                               ULONG64 tag, IPRangeListArrays* list);

// Builds one table over `count` lists, enumerated kind by kind: the IPv4 addresses of every list
// in list order, then the IPv4 ranges, the IPv6 addresses and the IPv6 ranges, each tagged with
// its list's tag, with the record limit kIPRangeTableRecordLimit. Statuses as IPRangeTable_Build;
// STATUS_INVALID_PARAMETER also for null lists with a count.
NTSTATUS IPRangeTable_BuildFromLists(const IPRangeListArrays* lists, ULONG64 count, IPRangeTable** table);
