// The checks of an address attribute list: the header and index through the indexed container
// check, then each entry's length against its type's.
//
// Kernel mode, any IRQL at which the list may be touched.

#include "association_record/attribute_list_check.h"

#include "common/bytes.h"
#include "common/indexed_container.h"
#include "corbel/associations.h"

namespace {

static_assert(offsetof(AddressAttributeList, index_offset) == kIndexedContainerIndexOffsetAt &&
              offsetof(AddressAttributeList, count) == kIndexedContainerCountAt &&
              sizeof(AddressAttributeList) == kIndexedContainerHeaderBytes &&
              sizeof(AddrAttrIndexEntry) == kIndexedItemBytes);

// An entry of a type this system reads has that type's length.
BOOLEAN has_its_type_length(const UCHAR* entry, ULONG64 length) {
  const ULONG known = SaAddrAttr_EntryLength(read_le32(entry));
  return known == 0 || known == length;
}

}  // namespace

ULONG SaAddrAttr_EntryLength(ULONG type) {
  switch (type) {
    case kAddrAttrIPv4Address:
    case kAddrAttrIPv4Broadcast:
      return 8;
    case kAddrAttrIPv6Address:
      return 20;
    case kAddrAttrProtocol:
      return 5;
    case kAddrAttrPort:
      return 6;
    default:
      return 0;
  }
}

AddrAttrListVerdict AddrAttrList_Check(const UCHAR* list, ULONG64 length) {
  if (length < sizeof(AddressAttributeList)) return ADDR_ATTR_LIST_HEADER_OUTSIDE;
  switch (IndexedContainer_Check(list, length - sizeof(AddressAttributeList), sizeof(ULONG), has_its_type_length)) {
    case INDEXED_CONTAINER_SOUND:
      return ADDR_ATTR_LIST_SOUND;
    case INDEXED_CONTAINER_INDEX_OUTSIDE:
      return ADDR_ATTR_LIST_INDEX_OUTSIDE;
    case INDEXED_CONTAINER_ENTRY_OUTSIDE:
      return ADDR_ATTR_LIST_ENTRY_OUTSIDE;
    case INDEXED_CONTAINER_ENTRY_TOO_SHORT:
      return ADDR_ATTR_LIST_ENTRY_TOO_SHORT;
    case INDEXED_CONTAINER_ENTRY_REFUSED:
      return ADDR_ATTR_LIST_ENTRY_WRONG_SIZE;
  }
  return ADDR_ATTR_LIST_INDEX_OUTSIDE;
}

const UCHAR* AddrAttrList_FirstValue(const UCHAR* list, ULONG type) {
  const UCHAR* body = list + sizeof(AddressAttributeList);
  const ULONG64 count = IndexedContainer_Count(list);
  for (ULONG64 n = 0; n < count; ++n) {
    const UCHAR* entry = body + IndexedContainer_Item(list, n).offset;
    if (read_le32(entry) == type) return entry + sizeof(ULONG);
  }
  return nullptr;
}
