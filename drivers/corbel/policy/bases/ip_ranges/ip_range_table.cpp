// IPRangeTable: the build (count, fill, sort, trim, lay out) and the lookup, and the enumeration of
// list records' address arrays.
//
// Kernel mode. The build at PASSIVE_LEVEL; the lookup up to DISPATCH_LEVEL.

#include "policy/bases/ip_ranges/ip_range_table.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/status.h"

namespace {

// The build's items live only for the build.
const VarAlloc record_alloc = {PagedPool, km::pool_tag("tilt"), NormalPoolPriority, 0};
// Looked up at DISPATCH_LEVEL, so non-paged.
const VarAlloc table_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tist"), NormalPoolPriority, 0};

NTSTATUS construct_table(PVOID body) {
  std::memset(body, 0, sizeof(IPRangeTable));
  return STATUS_SUCCESS;
}

const ObjClass table_class = {kObjClassSignature, construct_table, nullptr, obj_free_variable, nullptr, &table_alloc};

// ---- Addresses as numbers

// An address as a 128-bit number in two halves, so that comparisons are two integer comparisons:
// IPv6 as its big-endian halves, IPv4 as its u32 in the low half.
struct V6 {
  ULONG64 high;
  ULONG64 low;
};

inline ULONG64 read_be64(const UCHAR* bytes) { return (ULONG64{read_be32(bytes)} << 32) | read_be32(bytes + 4); }

inline void write_be64(UCHAR* bytes, ULONG64 value) {
  write_be32(bytes, static_cast<ULONG>(value >> 32));
  write_be32(bytes + 4, static_cast<ULONG>(value));
}

inline V6 v6_of(const UCHAR* bytes) { return {read_be64(bytes), read_be64(bytes + 8)}; }

inline void write_v6(UCHAR* bytes, V6 value) {
  write_be64(bytes, value.high);
  write_be64(bytes + 8, value.low);
}

inline bool operator<(V6 a, V6 b) { return a.high < b.high || (a.high == b.high && a.low < b.low); }
inline bool operator<=(V6 a, V6 b) { return !(b < a); }

// The number after `value`; the caller knows that it does not wrap.
inline V6 next_of(V6 value) { return {value.high + (value.low == ~ULONG64{0} ? 1 : 0), value.low + 1}; }

// ---- The build's items

// One kept record as the build sorts it, by value: its addresses as numbers, its tag, its group,
// and its place among the kept records, which makes the order total, so that records that compare
// equal keep the order the enumerator gave them.
struct SortItem {
  V6 first;
  V6 last;
  ULONG64 tag;
  ULONG group;
  ULONG order;
};

// By group, then first address, then last, then enumeration order.
bool item_before(const SortItem& a, const SortItem& b) {
  if (a.group != b.group) return a.group < b.group;
  if (a.first.high != b.first.high) return a.first.high < b.first.high;
  if (a.first.low != b.first.low) return a.first.low < b.first.low;
  if (a.last.high != b.last.high) return a.last.high < b.last.high;
  if (a.last.low != b.last.low) return a.last.low < b.last.low;
  return a.order < b.order;
}

// What each group's element holds and how an item becomes one. Range and address groups of a
// family share the key type, so one lookup routine serves all four.
struct V4Range {
  using Element = IPRangeV4RangeElement;
  using Key = ULONG;
  static void write(Element* e, ULONG link, const SortItem& item) {
    *e = {link, static_cast<ULONG>(item.first.low), static_cast<ULONG>(item.last.low)};
  }
  static Key key_first(const Element* e) { return e->first; }
  static Key key_last(const Element* e) { return e->last; }
  static Key key_of(const UCHAR* address) { return read_le32(address); }
};

struct V4Address {
  using Element = IPRangeV4AddressElement;
  using Key = ULONG;
  static void write(Element* e, ULONG link, const SortItem& item) { *e = {link, static_cast<ULONG>(item.first.low)}; }
  static Key key_first(const Element* e) { return e->address; }
  static Key key_last(const Element* e) { return e->address; }
  static Key key_of(const UCHAR* address) { return read_le32(address); }
};

struct V6Range {
  using Element = IPRangeV6RangeElement;
  using Key = V6;
  static void write(Element* e, ULONG link, const SortItem& item) {
    e->link = link;
    write_v6(e->first, item.first);
    write_v6(e->last, item.last);
  }
  static Key key_first(const Element* e) { return v6_of(e->first); }
  static Key key_last(const Element* e) { return v6_of(e->last); }
  static Key key_of(const UCHAR* address) { return v6_of(address); }
};

struct V6Address {
  using Element = IPRangeV6AddressElement;
  using Key = V6;
  static void write(Element* e, ULONG link, const SortItem& item) {
    e->link = link;
    write_v6(e->address, item.first);
  }
  static Key key_first(const Element* e) { return v6_of(e->address); }
  static Key key_last(const Element* e) { return v6_of(e->address); }
  static Key key_of(const UCHAR* address) { return v6_of(address); }
};

constexpr SIZE_T kElementSizes[IP_RANGE_GROUPS] = {sizeof(IPRangeV4RangeElement), sizeof(IPRangeV4AddressElement),
                                                   sizeof(IPRangeV6RangeElement), sizeof(IPRangeV6AddressElement)};

// ---- The build's steps

// The group a record goes to, or IP_RANGE_GROUPS for a family the table does not keep.
ULONG group_of(const IPRangeRecord* record) {
  const bool single =
      std::memcmp(record->first, record->last, record->family == kNetAddrFamilyIPv4 ? 4 : kNetAddrBytes) == 0;
  switch (record->family) {
    case kNetAddrFamilyIPv4:
      return single ? IP_RANGE_GROUP_IPV4_ADDRESSES : IP_RANGE_GROUP_IPV4_RANGES;
    case kNetAddrFamilyIPv6:
      return single ? IP_RANGE_GROUP_IPV6_ADDRESSES : IP_RANGE_GROUP_IPV6_RANGES;
    default:
      return IP_RANGE_GROUPS;
  }
}

// A record's address as the number it compares as.
V6 number_of(const IPRangeRecord* record, const UCHAR* address) {
  return record->family == kNetAddrFamilyIPv4 ? V6{0, read_le32(address)} : v6_of(address);
}

// Trims the sorted ranges of one group in place so that none overlaps the one kept before it: a
// range that starts inside the current one is dropped when it also ends inside it, else starts
// right after it. The new count.
ULONG trim_overlaps(SortItem* ranges, ULONG count) {
  if (count == 0) return 0;
  ULONG kept = 1;
  for (ULONG i = 1; i < count; ++i) {
    const SortItem& current = ranges[kept - 1];
    SortItem next = ranges[i];
    if (next.first <= current.last) {
      if (next.last <= current.last) continue;
      // next's last lies above current's, so current's last + 1 cannot wrap.
      next.first = next_of(current.last);
    }
    ranges[kept++] = next;
  }
  return kept;
}

// Writes items [lo, lo + n) of `sorted` as the subtree starting at element `position`.
template <typename Group>
void lay_out(const SortItem* sorted, ULONG lo, ULONG n, ULONG position, typename Group::Element* elements,
             ULONG64* tags) {
  while (n != 0) {
    const ULONG m = lo + n / 2;
    const ULONG left_count = m - lo;
    const ULONG right_count = n - left_count - 1;
    const ULONG right_position = position + 1 + left_count;
    ULONG link = right_count != 0 ? right_position : 0;
    if (left_count == 0) link |= kIPRangeLinkNoLeft;
    if (right_count == 0) link |= kIPRangeLinkNoRight;
    Group::write(&elements[position], link, sorted[m]);
    tags[position] = sorted[m].tag;
    // The left subtree by recursion (its depth is that of a balanced tree), the right one in place.
    lay_out<Group>(sorted, lo, left_count, position + 1, elements, tags);
    lo = m + 1;
    n = right_count;
    position = right_position;
  }
}

// Searches one group's tree; the matching element's index, or count when none matches.
template <typename Group>
ULONG search(const IPRangeGroup& group, typename Group::Key key) {
  const auto* elements = static_cast<const typename Group::Element*>(group.elements);
  ULONG index = 0;
  for (;;) {
    const typename Group::Element* element = &elements[index];
    if (key < Group::key_first(element)) {
      if ((element->link & kIPRangeLinkNoLeft) != 0) return group.count;
      ++index;
    } else if (key <= Group::key_last(element)) {
      return index;
    } else {
      if ((element->link & kIPRangeLinkNoRight) != 0) return group.count;
      index = element->link & kIPRangeLinkIndexMask;
    }
    // A link never points outside the group: the build makes them, and nothing changes them.
  }
}

template <typename Group>
BOOLEAN lookup_group(const IPRangeTable* table, ULONG group_index, const UCHAR* address, ULONG64* tag) {
  const IPRangeGroup& group = table->groups[group_index];
  if (group.count == 0) return FALSE;
  const ULONG found = search<Group>(group, Group::key_of(address));
  if (found == group.count) return FALSE;
  if (tag != nullptr) *tag = group.tags != nullptr ? group.tags[found] : ~ULONG64{0};
  return TRUE;
}

// Everything one build holds until it ends.
struct BuildState {
  SortItem* items = nullptr;  // the kept records, the groups one after the other once sorted
  ULONG item_count = 0;
  ULONG group_start[IP_RANGE_GROUPS] = {};
  ULONG group_count[IP_RANGE_GROUPS] = {};
};

void free_build(BuildState* state) {
  if (state->items != nullptr) mem_free_n(&record_alloc, state->items);
}

NTSTATUS count_records(IPRangeEnumerator enumerator, PVOID context, ULONG64 limit, ULONG* count) {
  ULONG64 counted = 0;
  for (;;) {
    const NTSTATUS status = enumerator(context, counted == 0 ? TRUE : FALSE, nullptr);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return status;
    if (++counted >= limit) return STATUS_INVALID_PARAMETER;
  }
  *count = static_cast<ULONG>(counted);
  return STATUS_SUCCESS;
}

// Takes at most the counted number of records, each of a kept family as an item; a pass that ends
// early keeps what it gave.
NTSTATUS fill_items(IPRangeEnumerator enumerator, PVOID context, BuildState* state, ULONG counted) {
  if (counted == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&record_alloc, SIZE_T{counted} * sizeof(SortItem), &block);
  if (!NT_SUCCESS(status)) return status;
  state->items = static_cast<SortItem*>(block);
  for (ULONG given = 0; given < counted; ++given) {
    IPRangeRecord record = {};
    status = enumerator(context, given == 0 ? TRUE : FALSE, &record);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (!NT_SUCCESS(status)) return status;
    const ULONG group = group_of(&record);
    if (group == IP_RANGE_GROUPS) continue;
    const ULONG order = state->item_count++;
    state->items[order] = {number_of(&record, record.first), number_of(&record, record.last), record.tag, group, order};
    ++state->group_count[group];
  }
  ULONG start = 0;
  for (ULONG g = 0; g < IP_RANGE_GROUPS; ++g) {
    state->group_start[g] = start;
    start += state->group_count[g];
  }
  return STATUS_SUCCESS;
}

// The table with room for every element and tag: the tags first (8-byte aligned after the
// header), then each group's elements.
NTSTATUS create_table(const BuildState& state, IPRangeTable** made) {
  SIZE_T size = sizeof(IPRangeTable);
  SIZE_T entries = 0;
  for (ULONG g = 0; g < IP_RANGE_GROUPS; ++g) {
    size += SIZE_T{state.group_count[g]} * (sizeof(ULONG64) + kElementSizes[g]);
    entries += state.group_count[g];
  }
  PVOID body = nullptr;
  const NTSTATUS status = obj_create_n(&table_class, size, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* table = static_cast<IPRangeTable*>(body);
  auto* tags = reinterpret_cast<ULONG64*>(table + 1);
  auto* elements = reinterpret_cast<UCHAR*>(tags + entries);
  for (ULONG g = 0; g < IP_RANGE_GROUPS; ++g) {
    IPRangeGroup& group = table->groups[g];
    group.count = state.group_count[g];
    group.tags = tags;
    group.elements = elements;
    tags += group.count;
    elements += SIZE_T{group.count} * kElementSizes[g];
    if (group.count != 0) {
      table->presence |= 1u << g;
      table->non_empty = 1;
    }
  }
  *made = table;
  return STATUS_SUCCESS;
}

template <typename Group>
void finish_group(const BuildState& state, IPRangeTable* table, ULONG g) {
  IPRangeGroup& group = table->groups[g];
  // Both point into the table's own block, which the build still owns.
  auto* elements = static_cast<typename Group::Element*>(const_cast<VOID*>(group.elements));
  auto* tags = const_cast<ULONG64*>(group.tags);
  lay_out<Group>(state.items + state.group_start[g], 0, group.count, 0, elements, tags);
}

}  // namespace

NTSTATUS IPRangeTable_Build(IPRangeEnumerator enumerator, PVOID context, ULONG64 record_limit, IPRangeTable** table) {
  if (enumerator == nullptr || table == nullptr) return STATUS_INVALID_PARAMETER;
  if (record_limit == 0 || record_limit > kIPRangeTableRecordLimit) return STATUS_INVALID_PARAMETER;
  ULONG counted = 0;
  NTSTATUS status = count_records(enumerator, context, record_limit, &counted);
  if (!NT_SUCCESS(status)) return status;

  BuildState state;
  status = fill_items(enumerator, context, &state, counted);
  IPRangeTable* made = nullptr;
  if (NT_SUCCESS(status)) status = create_table(state, &made);
  if (!NT_SUCCESS(status)) {
    free_build(&state);
    return status;
  }

  // One sort puts every group in order, the groups one after the other.
  std::sort(state.items, state.items + state.item_count, item_before);
  for (const ULONG g : {IP_RANGE_GROUP_IPV4_RANGES, IP_RANGE_GROUP_IPV6_RANGES}) {
    made->groups[g].count = trim_overlaps(state.items + state.group_start[g], made->groups[g].count);
  }
  finish_group<V4Range>(state, made, IP_RANGE_GROUP_IPV4_RANGES);
  finish_group<V4Address>(state, made, IP_RANGE_GROUP_IPV4_ADDRESSES);
  finish_group<V6Range>(state, made, IP_RANGE_GROUP_IPV6_RANGES);
  finish_group<V6Address>(state, made, IP_RANGE_GROUP_IPV6_ADDRESSES);
  free_build(&state);
  *table = made;
  return STATUS_SUCCESS;
}

BOOLEAN IPRangeTable_Lookup(const IPRangeTable* table, USHORT family, const UCHAR* address, ULONG64* tag) {
  if (tag != nullptr) *tag = 0;
  if (table == nullptr || address == nullptr) return FALSE;
  switch (family) {
    case kNetAddrFamilyIPv4:
      return lookup_group<V4Range>(table, IP_RANGE_GROUP_IPV4_RANGES, address, tag) ||
                     lookup_group<V4Address>(table, IP_RANGE_GROUP_IPV4_ADDRESSES, address, tag)
                 ? TRUE
                 : FALSE;
    case kNetAddrFamilyIPv6:
      return lookup_group<V6Range>(table, IP_RANGE_GROUP_IPV6_RANGES, address, tag) ||
                     lookup_group<V6Address>(table, IP_RANGE_GROUP_IPV6_ADDRESSES, address, tag)
                 ? TRUE
                 : FALSE;
    default:
      return FALSE;
  }
}

// ---- Tables over address lists

BOOLEAN IPRangeListArrays_Read(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG first_ref_offset,
                               ULONG64 tag, IPRangeListArrays* list) {
  if (list == nullptr) return FALSE;
  *list = {};
  list->tag = tag;
  for (ULONG kind = 0; kind < IP_RANGE_LIST_ARRAY_KINDS; ++kind) {
    IPRangeListArray& array = list->arrays[kind];
    if (!RecordLayout_GetBlob(payload, size, layout, first_ref_offset + kind * BLOB_REF_SIZE, &array.data,
                              &array.length)) {
      *list = {};
      return FALSE;
    }
  }
  return TRUE;
}

namespace {

// Where the enumeration over lists stands: kind, then list, then element.
struct ListCursor {
  const IPRangeListArrays* lists;
  ULONG64 count;
  ULONG kind;
  ULONG64 list;
  ULONG element;
};

NTSTATUS next_list_record(PVOID context, BOOLEAN first, IPRangeRecord* record) {
  auto* cursor = static_cast<ListCursor*>(context);
  if (first) {
    cursor->kind = 0;
    cursor->list = 0;
    cursor->element = 0;
  }
  while (cursor->kind < IP_RANGE_LIST_ARRAY_KINDS) {
    if (cursor->list == cursor->count) {
      ++cursor->kind;
      cursor->list = 0;
      cursor->element = 0;
      continue;
    }
    const IPRangeListArrays& list = cursor->lists[cursor->list];
    const IPRangeListArray& array = list.arrays[cursor->kind];
    const ULONG size = kIPRangeListElementSizes[cursor->kind];
    if (cursor->element >= array.length / size) {
      ++cursor->list;
      cursor->element = 0;
      continue;
    }
    if (record != nullptr) {
      const UCHAR* item = array.data + SIZE_T{cursor->element} * size;
      const bool v4 = cursor->kind < IP_RANGE_LIST_IPV6_ADDRESSES;
      const ULONG address_size = v4 ? 4 : kNetAddrBytes;
      const bool range = cursor->kind == IP_RANGE_LIST_IPV4_RANGES || cursor->kind == IP_RANGE_LIST_IPV6_RANGES;
      record->family = v4 ? kNetAddrFamilyIPv4 : kNetAddrFamilyIPv6;
      std::memcpy(record->first, item, address_size);
      std::memcpy(record->last, range ? item + address_size : item, address_size);
      record->tag = list.tag;
    }
    ++cursor->element;
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MORE_ENTRIES;
}

}  // namespace

NTSTATUS IPRangeTable_BuildFromLists(const IPRangeListArrays* lists, ULONG64 count, IPRangeTable** table) {
  if (lists == nullptr && count != 0) return STATUS_INVALID_PARAMETER;
  ListCursor cursor = {lists, count, 0, 0, 0};
  return IPRangeTable_Build(next_list_record, &cursor, kIPRangeTableRecordLimit, table);
}
