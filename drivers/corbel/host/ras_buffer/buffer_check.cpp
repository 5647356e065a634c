// The checks of a pushed RAS connections buffer: the header and index through the indexed
// container check the association records share, then each entry's texts.
//
// Kernel mode, any IRQL at which the buffer may be touched.

#include "ras_buffer/buffer_check.h"

#include <cstddef>

#include "common/bytes.h"
#include "common/indexed_container.h"

namespace {

// The header's offset and count fields, its size and the index item's size must match what the
// shared indexed container check reads, so that IndexedContainer_Check can walk this buffer; a
// layout change breaks the build here.
static_assert(offsetof(RASConnectionsHeader, index_offset) == kIndexedContainerIndexOffsetAt &&
              offsetof(RASConnectionsHeader, count) == kIndexedContainerCountAt &&
              sizeof(RASConnectionsHeader) == kIndexedContainerHeaderBytes &&
              sizeof(RASConnectionsIndexItem) == kIndexedItemBytes);

// The fixed part of every entry; the name and string offsets count from the end of these bytes, in
// the entry's text area.
constexpr ULONG64 kEntryFixedBytes = sizeof(RASConnectionEntry);

// The text of `length_at` and `offset_at` within the entry's text area.
bool text_inside(const UCHAR* entry, ULONG64 length, size_t length_at, size_t offset_at) {
  // Both fields are read little-endian from the entry. For example, a name at offset 4 with length
  // 6, in an entry 50 bytes long, must fit within the 50 − 36 = 14 text bytes.
  return IndexedContainer_Within(read_le32(entry + offset_at), read_le32(entry + length_at), length - kEntryFixedBytes);
}

BOOLEAN texts_inside(const UCHAR* entry, ULONG64 length) {
  // This is the per-entry judge handed to the container check. A FALSE for either text comes back
  // as ENTRY_REFUSED, which is reported as RAS_BUFFER_TEXT_OUTSIDE.
  return text_inside(entry, length, offsetof(RASConnectionEntry, name_length),
                     offsetof(RASConnectionEntry, name_offset)) &&
         text_inside(entry, length, offsetof(RASConnectionEntry, string_length),
                     offsetof(RASConnectionEntry, string_offset));
}

}  // namespace

ULONG64 RasBuffer_Size(const UCHAR* buffer) {
  // Widening before the add keeps a huge data size from wrapping: 0xFFFFFFFF plus the 16-byte
  // header gives 0x10000000F.
  return sizeof(RASConnectionsHeader) + ULONG64{read_le32(buffer + offsetof(RASConnectionsHeader, data_size))};
}

RasBufferVerdict RasBuffer_Check(const UCHAR* buffer, ULONG64 size) {
  // Short-circuiting reads the header's data size only after null and a too-short size are ruled
  // out.
  if (buffer == nullptr || size < sizeof(RASConnectionsHeader) || size < RasBuffer_Size(buffer)) {
    return RAS_BUFFER_TRUNCATED;
  }
  const ULONG64 data_size = RasBuffer_Size(buffer) - sizeof(RASConnectionsHeader);
  if (data_size == 0) return RAS_BUFFER_SOUND;
  // The container is judged on data_size alone, so any bytes past the header and its data are
  // ignored.
  switch (IndexedContainer_Check(buffer, data_size, kEntryFixedBytes, texts_inside)) {
    case INDEXED_CONTAINER_SOUND:
      return RAS_BUFFER_SOUND;
    case INDEXED_CONTAINER_INDEX_OUTSIDE:
      return RAS_BUFFER_INDEX_OUTSIDE;
    case INDEXED_CONTAINER_ENTRY_OUTSIDE:
      return RAS_BUFFER_ENTRY_OUTSIDE;
    case INDEXED_CONTAINER_ENTRY_TOO_SHORT:
      return RAS_BUFFER_ENTRY_TOO_SHORT;
    case INDEXED_CONTAINER_ENTRY_REFUSED:
      return RAS_BUFFER_TEXT_OUTSIDE;
  }
  // A container verdict not listed above falls to a refusal, never to RAS_BUFFER_SOUND.
  return RAS_BUFFER_INDEX_OUTSIDE;
}

const char* RasBuffer_VerdictText(RasBufferVerdict verdict) {
  switch (verdict) {
    case RAS_BUFFER_SOUND:
      return "sound";
    case RAS_BUFFER_TRUNCATED:
      return "buffer shorter than its data size";
    case RAS_BUFFER_INDEX_OUTSIDE:
      return "index outside the data";
    case RAS_BUFFER_ENTRY_OUTSIDE:
      return "entry outside the data";
    case RAS_BUFFER_ENTRY_TOO_SHORT:
      return "entry shorter than its fixed part";
    case RAS_BUFFER_TEXT_OUTSIDE:
      return "text outside its entry";
  }
  return "unknown verdict";
}
