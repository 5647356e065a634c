// The checks of a pushed list of local addresses: the header and index through the indexed
// container check, then each attribute list through the attribute-list check.
//
// Kernel mode, any IRQL at which the list may be touched.

#include "local_address_list/list_check.h"

#include <cstddef>

#include "association_record/attribute_list_check.h"
#include "common/bytes.h"
#include "common/indexed_container.h"
#include "corbel/local_addresses.h"
#include "local_address_list/list_reader.h"

namespace {

constexpr ULONG64 kHeaderBytes = sizeof(AddressAttributeList);

// Maps the attribute-list check's verdicts onto the list's own. An attribute list whose total is 0
// passes without being examined, matching the readers, which treat it as empty. A header reaching
// past the length the index gives becomes ENTRY_TOO_SHORT.
LocalAddrListVerdict attribute_list_verdict(const UCHAR* attributes, ULONG64 length) {
  if (LocalAddrList_HoldsNothing(attributes)) return LOCAL_ADDR_LIST_SOUND;
  switch (AddrAttrList_Check(attributes, length)) {
    case ADDR_ATTR_LIST_SOUND:
      return LOCAL_ADDR_LIST_SOUND;
    case ADDR_ATTR_LIST_HEADER_OUTSIDE:
      return LOCAL_ADDR_LIST_ENTRY_TOO_SHORT;
    case ADDR_ATTR_LIST_INDEX_OUTSIDE:
      return LOCAL_ADDR_LIST_ATTR_INDEX_OUTSIDE;
    case ADDR_ATTR_LIST_ENTRY_OUTSIDE:
      return LOCAL_ADDR_LIST_ATTR_ENTRY_OUTSIDE;
    case ADDR_ATTR_LIST_ENTRY_TOO_SHORT:
      return LOCAL_ADDR_LIST_ATTR_ENTRY_TOO_SHORT;
    case ADDR_ATTR_LIST_ENTRY_WRONG_SIZE:
      return LOCAL_ADDR_LIST_ATTR_ENTRY_WRONG_SIZE;
  }
  // A verdict outside the cases above is refused as an index fault rather than passed.
  return LOCAL_ADDR_LIST_ATTR_INDEX_OUTSIDE;
}

}  // namespace

// The capacity is widened before the sum, so it cannot wrap: 0xFFFFFFFF plus the 16-byte header
// gives 0x10000000F.
ULONG64 LocalAddrList_Size(const UCHAR* buffer) {
  return kHeaderBytes + ULONG64{read_le32(buffer + offsetof(AddressAttributeList, capacity))};
}

LocalAddrListVerdict LocalAddrList_Check(const UCHAR* buffer, ULONG64 size) {
  // The header-size test comes before LocalAddrList_Size because that reads the capacity field
  // from the header. Bytes beyond the computed size are allowed.
  if (buffer == nullptr || size < kHeaderBytes || size < LocalAddrList_Size(buffer)) return LOCAL_ADDR_LIST_TRUNCATED;
  // A total of 0 short-circuits, so neither the index nor any attribute list is read.
  if (LocalAddrList_HoldsNothing(buffer)) return LOCAL_ADDR_LIST_SOUND;
  // The index is judged only within the capacity's bytes after the header, not within `size`. No
  // per-entry callback is passed, so the attribute lists are judged in the loop below.
  switch (IndexedContainer_Check(buffer, LocalAddrList_Size(buffer) - kHeaderBytes, kHeaderBytes, nullptr)) {
    case INDEXED_CONTAINER_SOUND:
    case INDEXED_CONTAINER_ENTRY_REFUSED:  // no entry check was given
      break;
    case INDEXED_CONTAINER_INDEX_OUTSIDE:
      return LOCAL_ADDR_LIST_INDEX_OUTSIDE;
    case INDEXED_CONTAINER_ENTRY_OUTSIDE:
      return LOCAL_ADDR_LIST_ENTRY_OUTSIDE;
    case INDEXED_CONTAINER_ENTRY_TOO_SHORT:
      return LOCAL_ADDR_LIST_ENTRY_TOO_SHORT;
  }
  // Each attribute list is judged within the bytes the index gives it.
  const UCHAR* data = buffer + kHeaderBytes;
  const ULONG64 count = IndexedContainer_Count(buffer);
  for (ULONG64 n = 0; n < count; ++n) {
    const IndexedItem item = IndexedContainer_Item(buffer, n);
    // Item offsets count from the start of the data. Each attribute list gets only its item's
    // length, so an entry running into the next attribute list is refused even though it stays
    // inside the data.
    const LocalAddrListVerdict verdict = attribute_list_verdict(data + item.offset, item.length);
    // The first faulty attribute list decides the verdict; later ones are not looked at.
    if (verdict != LOCAL_ADDR_LIST_SOUND) return verdict;
  }
  return LOCAL_ADDR_LIST_SOUND;
}

const char* LocalAddrList_VerdictText(LocalAddrListVerdict verdict) {
  switch (verdict) {
    case LOCAL_ADDR_LIST_SOUND:
      return "sound";
    case LOCAL_ADDR_LIST_TRUNCATED:
      return "list shorter than its data size";
    case LOCAL_ADDR_LIST_INDEX_OUTSIDE:
      return "index outside the data";
    case LOCAL_ADDR_LIST_ENTRY_OUTSIDE:
      return "attribute list outside the data";
    case LOCAL_ADDR_LIST_ENTRY_TOO_SHORT:
      return "attribute list shorter than its header";
    case LOCAL_ADDR_LIST_ATTR_INDEX_OUTSIDE:
      return "attribute list index outside the attribute list";
    case LOCAL_ADDR_LIST_ATTR_ENTRY_OUTSIDE:
      return "attribute list entry outside the attribute list";
    case LOCAL_ADDR_LIST_ATTR_ENTRY_TOO_SHORT:
      return "attribute list entry shorter than its type";
    case LOCAL_ADDR_LIST_ATTR_ENTRY_WRONG_SIZE:
      return "attribute list entry of another length than its type";
  }
  // A value outside the enumeration, such as one cast from a stray integer, gets this text.
  return "unknown verdict";
}
