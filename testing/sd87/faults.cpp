// Broken SD87 records and containers. See testing/sd87/faults.h.

#include "testing/sd87/faults.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/bytes.h"
#include "sd87/format.h"

namespace sd87_testing {

using sd87::writer::EncodedTrie;
using sd87::writer::IDSSignatureRecord;
using sd87::writer::TelemetryDNSListRecord;
using sd87::writer::to_u32;
using sd87::writer::TrieForm;
using sd87::writer::TrieName;
using sd87::writer::URLListRecord;

namespace {

// The limit used by the AtLimit faults, which write it as a variable-part length or an element
// offset.
constexpr uint32_t kLimit = RECORD_LAYOUT_LIMIT;

// The first reference of `kind` in the layout, where a fault goes when the test names none.
uint32_t first_reference(const RecordLayout& layout, uint32_t kind) {
  // Each reference packs a kind and an offset into one word. The masks split them, and only the
  // offset of the first match is returned.
  for (uint32_t i = 0; i < layout.reference_count; ++i) {
    if ((layout.references[i] & RECORD_LAYOUT_KIND_MASK) == kind)
      return layout.references[i] & RECORD_LAYOUT_OFFSET_MASK;
  }
  // Reached when no reference has the kind; a test must then pass an explicit target.
  throw std::logic_error("sd87 faults: the layout has no reference of the kind the fault needs");
}

// Where each record head of a sound container starts, in order.
std::vector<size_t> record_heads(const Bytes& blob) {
  std::vector<size_t> heads;
  // Records follow the container header back to back. Each starts with a 32-bit size covering the
  // whole record, so adding it steps to the next head. The size is trusted, which is why the blob
  // must be sound.
  size_t head = SD87_HEADER_SIZE;
  for (uint32_t i = read_le32(blob.data() + SD87_COUNT_OFFSET); i > 0; --i) {
    heads.push_back(head);
    head += read_le32(blob.data() + head);
  }
  return heads;
}

// The items of the array at `ref_offset` of a record's variable part.
std::vector<Bytes> array_items(const RecordBuilder& record, uint32_t ref_offset) {
  const Bytes& variable = record.variable_part();
  // The array ref sits in the fixed part, but the element table and the items live in the variable
  // part. Their offsets count from its start, and each item is copied out.
  const BlobArrayRef array = ReadBlobArrayRef(record.fixed_part().data() + ref_offset);
  std::vector<Bytes> items;
  for (uint32_t i = 0; i < array.count; ++i) {
    const BlobArrayElement element =
        ReadBlobArrayElement(variable.data() + array.offset + size_t{i} * BLOB_ARRAY_ELEMENT_SIZE);
    items.emplace_back(variable.begin() + element.offset, variable.begin() + element.offset + element.length);
  }
  return items;
}

// Breaks the first content item (a built IDSSigContent record) the way `fault` says.
void break_first_content(Bytes& item, SignatureFault fault) {
  const uint32_t size = to_u32(item.size());
  switch (fault) {
    case SignatureFault::ContentBelowFixedPart:
      // Cuts the item one byte below the smallest size a content record may have.
      item.resize(kIDSSigContentMinimumSize - 1);
      return;
    case SignatureFault::PatternBeyondContent: {
      const uint32_t offset = read_le32(item.data() + kIDSSigContentPatternOffsetOffset);
      // The pattern offset counts from kIDSSigContentVariablePartOffset. The length is set so the
      // pattern ends one byte past the item: for example, size 40, a variable part at 24 and
      // offset 4 give length 13, ending at 41.
      if (size < kIDSSigContentVariablePartOffset + offset)
        throw std::logic_error("signature: pattern already outside");
      write_le32(item.data() + kIDSSigContentPatternLengthOffset, size - kIDSSigContentVariablePartOffset - offset + 1);
      return;
    }
    case SignatureFault::PatternOffsetWraps:
      write_le32(item.data() + kIDSSigContentPatternLengthOffset, 2);
      // Offset 0xFFFFFFFF plus length 2 wraps in 32 bits to 1.
      write_le32(item.data() + kIDSSigContentPatternOffsetOffset, 0xFFFFFFFF);
      return;
    case SignatureFault::PatternLengthWraps:
      write_le32(item.data() + kIDSSigContentPatternLengthOffset, 0xFFFFFFFF);
      // Length 0xFFFFFFFF plus offset 1 wraps in 32 bits to 0.
      write_le32(item.data() + kIDSSigContentPatternOffsetOffset, 1);
      return;
    case SignatureFault::None:
    // UnknownParserKind leaves the content alone; the caller changes the signature record's parser
    // kind instead.
    case SignatureFault::UnknownParserKind:
      return;
  }
}

// One entry of an encoded trie: where it lies in the trie's bytes, its character, whether it
// leads to a tail string, and a tail's characters before its zero.
struct TrieEntry {
  // The entry's position inside the trie's own bytes, not inside the variable part.
  size_t at;
  uint8_t character;
  bool tail;
  // The entry's length minus 2. A tail's length covers its characters, a zero and one flag byte,
  // as in the terminal written by shared_node_trie.
  uint32_t tail_characters;
};

// The entries of the node at `offset` of the variable part and of everything below it.
void trie_entries(const Bytes& bytes, uint32_t base, uint32_t offset, std::vector<TrieEntry>& entries) {
  // Node offsets are variable-part offsets, and the trie's bytes start at `base`, so subtracting
  // gives an index into `bytes`.
  const size_t node = offset - base;
  const uint32_t count = read_le32(bytes.data() + node);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = node + kNameTrieNodeHeaderSize + size_t{i} * kNameTrieEntrySize;
    // Entry layout as read here: the character at +0, the kind at +1, the length at +2 and the
    // child offset at +6.
    const uint32_t length = read_le32(bytes.data() + at + 2);
    const bool tail = bytes[at + 1] != kNameTrieKindNode;
    entries.push_back({at, bytes[at], tail, tail ? length - 2 : 0});
    // Recurses once per path to a node. broken_trie never walks the shared-node trie this way,
    // since it would be visited once per path.
    if (!tail) trie_entries(bytes, base, read_le32(bytes.data() + at + 6), entries);
  }
}

// A trie whose every node's two entries lead to one next node, `levels` deep, then a terminal: few
// bytes, and 2^levels paths through them.
EncodedTrie shared_node_trie(uint32_t base, uint32_t levels) {
  constexpr uint32_t kNodeLength = kNameTrieNodeHeaderSize + 2 * kNameTrieEntrySize;
  Bytes bytes;
  for (uint32_t level = 0; level < levels; ++level) {
    // Each level's node is placed right after the previous one, so both of its entries point at
    // the same next node.
    const uint32_t next = base + to_u32(bytes.size()) + kNodeLength;
    // The last level points at the terminal node, whose length covers only its header and its
    // single entry.
    const uint32_t next_length = level + 1 < levels ? kNodeLength : kNameTrieNodeFirstEntryEnd;
    sd87::writer::append_le32(bytes, 2);
    for (uint8_t character : {'a', 'b'}) {
      bytes.insert(bytes.end(), {character, kNameTrieKindNode});
      sd87::writer::append_le32(bytes, next_length);
      sd87::writer::append_le32(bytes, next);
    }
  }
  // The terminal's tail starts right after its own entry, at the two bytes {0, kNameTrieExact}
  // appended below, which is why its length is 2.
  const uint32_t terminal = base + to_u32(bytes.size()) + kNameTrieNodeFirstEntryEnd;
  sd87::writer::append_le32(bytes, 1);
  bytes.insert(bytes.end(), {0, kNameTrieKindTail});
  sd87::writer::append_le32(bytes, 2);
  sd87::writer::append_le32(bytes, terminal);
  bytes.insert(bytes.end(), {0, kNameTrieExact});
  // With 40 levels this is 41 nodes of bytes, but 2^40 paths.
  return {bytes, kNodeLength, 1};
}

// Breaks a sound trie encoded for `base`.
void break_trie(EncodedTrie& trie, uint32_t base, TrieFault fault) {
  Bytes& bytes = trie.bytes;
  // By position: nodes come before what they lead to, so the root's entries first, and two entries
  // of one node are 10 bytes apart (those of two nodes never are: a count field lies between).
  std::vector<TrieEntry> entries;
  trie_entries(bytes, base, base, entries);
  // Sorting by position puts the entries of one node next to each other, kNameTrieEntrySize apart,
  // which the adjacency test below relies on.
  std::sort(entries.begin(), entries.end(), [](const TrieEntry& a, const TrieEntry& b) { return a.at < b.at; });
  switch (fault) {
    case TrieFault::OutOfOrder:
      for (size_t i = 0; i + 1 < entries.size(); ++i) {
        // Skips terminal entries (character 0) and pairs from different nodes. Swapping two
        // adjacent character entries reverses their order.
        if (entries[i].character == 0 || entries[i + 1].at != entries[i].at + kNameTrieEntrySize) continue;
        for (size_t b = 0; b < kNameTrieEntrySize; ++b)
          std::swap(bytes[entries[i].at + b], bytes[entries[i + 1].at + b]);
        return;
      }
      throw std::logic_error("no node with two character entries to swap");
    case TrieFault::TailWithoutZero:
      for (const TrieEntry& entry : entries) {
        if (!entry.tail || entry.tail_characters < 2) continue;
        // Sets the length to the characters alone, so both the zero and the flag byte fall outside
        // the tail.
        write_le32(bytes.data() + entry.at + 2, entry.tail_characters);
        return;
      }
      throw std::logic_error("no tail of two characters to cut");
    case TrieFault::TailWithoutFlags:
      for (const TrieEntry& entry : entries) {
        if (!entry.tail || entry.character == 0) continue;
        // Keeps the zero but drops the flag byte.
        write_le32(bytes.data() + entry.at + 2, entry.tail_characters + 1);
        return;
      }
      throw std::logic_error("no tail to cut");
    case TrieFault::PartOutside:
      if (entries.empty()) throw std::logic_error("no entry to move");
      // The root's first entry now points near the top of the 32-bit range, far outside the trie.
      write_le32(bytes.data() + entries.front().at + 6, 0xFFFFFFF0);
      return;
    case TrieFault::WrongCount:
      // The trie bytes stay sound; only the declared name count is one too high.
      ++trie.names;
      return;
    case TrieFault::None:
    // SharedNode is built whole by shared_node_trie and never reaches here.
    case TrieFault::SharedNode:
      return;
  }
}

}  // namespace

void break_record(Bytes& payload, const RecordLayout& layout, RecordFault fault, std::optional<uint32_t> target) {
  const uint32_t length_field = static_cast<uint32_t>(layout.var_length_offset);
  // The variable part follows its 32-bit length field directly.
  const uint32_t variable_start = length_field + 4;
  // Widened to 64 bits, so the checks and the v + 1 below cannot wrap.
  const uint64_t v = read_le32(payload.data() + length_field);
  // The length that makes an item at `offset` end one byte beyond the variable part.
  auto one_beyond = [&](uint32_t offset) {
    // Example: v 100 and offset 30 give length 71, which ends at 101. An offset already past v
    // throws rather than producing a wrapped length.
    if (offset > v) throw std::logic_error("sd87 faults: the reference already points beyond the variable part");
    return to_u32(v - offset + 1);
  };
  // An explicit target reference offset wins. Otherwise the first reference of the needed kind is
  // used.
  auto ref_at = [&](uint32_t kind) { return target ? *target : first_reference(layout, kind); };
  auto element0 = [&](uint32_t ref_offset) {
    const BlobArrayRef array = ReadBlobArrayRef(payload.data() + ref_offset);
    // Both conditions throw: an empty array has no element 0, and an element table that does not
    // fit in the payload cannot be patched.
    if (array.count == 0 || uint64_t{variable_start} + array.offset + BLOB_ARRAY_ELEMENT_SIZE > payload.size()) {
      throw std::logic_error("sd87 faults: the array has no element to break");
    }
    return payload.data() + variable_start + array.offset;
  };

  switch (fault) {
    case RecordFault::None:
      return;
    case RecordFault::BelowMinimumSize:
      payload.resize(layout.minimum_size - 1);
      return;
    case RecordFault::VariableLengthBeyondRecord:
      // The declared variable length is one more than the bytes that actually follow the field.
      write_le32(payload.data() + length_field, to_u32(payload.size() - variable_start + 1));
      return;
    case RecordFault::VariableLengthAtLimit:
      write_le32(payload.data() + length_field, kLimit);
      return;
    case RecordFault::ReferenceBeyondEnd: {
      uint8_t* ref = payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF);
      const BlobRef old = ReadBlobRef(ref);
      // Each BlobRef is written as {length, offset}. The offset is kept and the length is set to
      // end one byte past the variable part.
      WriteBlobRef(ref, {one_beyond(old.offset), old.offset});
      return;
    }
    case RecordFault::ReferenceOffsetBeyondEnd:
      // Length 0 at offset v + 1, so even an empty blob starts outside the variable part.
      WriteBlobRef(payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF), {0, to_u32(v + 1)});
      return;
    case RecordFault::ReferenceOffsetWraps:
      // The offset 0xFFFFFFFC plus the length 8 wraps in 32 bits to 4.
      WriteBlobRef(payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF), {8, 0xFFFFFFFC});
      return;
    case RecordFault::ReferenceLengthWraps:
      // The length 0xFFFFFFFC plus the offset 8 wraps in 32 bits to 4.
      WriteBlobRef(payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF), {0xFFFFFFFC, 8});
      return;
    case RecordFault::ArrayCountCannotFit: {
      uint8_t* ref = payload.data() + ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF);
      BlobArrayRef array = ReadBlobArrayRef(ref);
      // One element more than the v − offset bytes can hold. For example, v 100, offset 36 and
      // 8-byte elements give 64 / 8 + 1 = 9 elements, 72 bytes.
      array.count = to_u32((one_beyond(array.offset) - 1) / BLOB_ARRAY_ELEMENT_SIZE + 1);
      WriteBlobArrayRef(ref, array);
      return;
    }
    case RecordFault::ArrayCountWraps: {
      uint8_t* ref = payload.data() + ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF);
      BlobArrayRef array = ReadBlobArrayRef(ref);
      // 2^29 elements of 8 bytes wrap a 32-bit product to 0.
      array.count = 0x20000000;
      WriteBlobArrayRef(ref, array);
      return;
    }
    case RecordFault::ArrayElementBeyondEnd: {
      uint8_t* element = element0(ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF));
      const BlobArrayElement old = ReadBlobArrayElement(element);
      // Keeps the first element's offset and makes it end one byte past the variable part.
      WriteBlobArrayElement(element, {old.offset, one_beyond(old.offset)});
      return;
    }
    case RecordFault::ArrayElementOffsetAtLimit: {
      uint8_t* element = element0(ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF));
      WriteBlobArrayElement(element, {kLimit, ReadBlobArrayElement(element).length});
      return;
    }
  }
  // Only a fault value with no case above gets here; every handled case returns.
  throw std::logic_error("sd87 faults: unknown record fault");
}

Bytes broken(const RecordBuilder& record, RecordFault fault, std::optional<uint32_t> target) {
  Bytes payload = record.build();
  break_record(payload, record.layout(), fault, target);
  return payload;
}

void break_container(Bytes& blob, ContainerFault fault) {
  // Record heads are found before any edit, while the count and the sizes are still sound.
  const std::vector<size_t> heads = record_heads(blob);
  auto need_record = [&] {
    if (heads.empty()) throw std::logic_error("sd87 faults: the fault needs a record");
  };
  auto add_to = [&](size_t field, uint32_t value) {
    // Adds modulo 2^32, so adding UINT32_MAX lowers the field by one.
    write_le32(blob.data() + field, read_le32(blob.data() + field) + value);
  };

  switch (fault) {
    case ContainerFault::None:
      return;
    case ContainerFault::TooShort:
      blob.resize(SD87_HEADER_SIZE - 1);
      return;
    case ContainerFault::BadChecksum:
      // Returns before seal, so the flipped checksum byte stays as written.
      blob[SD87_CHECKSUM_OFFSET] ^= 1;
      return;
    case ContainerFault::BadMagic:
      // Changes one byte of the header and then reseals.
      blob[3] = '8';
      break;
    case ContainerFault::SizeFieldOneMore:
      add_to(SD87_SIZE_OFFSET, 1);
      break;
    case ContainerFault::SizeFieldOneLess:
      // UINT32_MAX wraps, so this lowers the size field by one.
      add_to(SD87_SIZE_OFFSET, UINT32_MAX);
      break;
    case ContainerFault::CountOneMore:
      add_to(SD87_COUNT_OFFSET, 1);
      break;
    case ContainerFault::CountOneLess:
      need_record();
      add_to(SD87_COUNT_OFFSET, UINT32_MAX);
      break;
    case ContainerFault::RecordSizeBelowHead:
      need_record();
      // The first record claims fewer bytes than its own head.
      write_le32(blob.data() + heads.front(), SD87_RECORD_HEAD_SIZE - 1);
      break;
    case ContainerFault::RecordSizeBeyondEnd:
      need_record();
      // The last record's size runs one byte past the end of the blob.
      add_to(heads.back(), 1);
      break;
    case ContainerFault::TrailingByte:
      // The size field grows with the blob, so only the record walk finds the extra byte.
      blob.push_back(0);
      add_to(SD87_SIZE_OFFSET, 1);
      break;
  }
  // TooShort and BadChecksum return before this call, so seal never sees the truncated blob or the
  // flipped checksum byte.
  sd87::writer::seal(blob);
}

Bytes broken(const ContainerBuilder& container, ContainerFault fault) {
  Bytes blob = container.build();
  break_container(blob, fault);
  return blob;
}

Bytes broken(const IDSSignatureRecord& record, SignatureFault signature_fault, RecordFault fault) {
  // Works on a copy, so the caller's record keeps its content and can be broken again another way.
  IDSSignatureRecord copy = record;
  if (signature_fault == SignatureFault::UnknownParserKind) {
    copy.parser_kind(kIDSSignatureParserKinds);
  } else if (signature_fault != SignatureFault::None) {
    // The items are read from the original record, the first is broken, and the whole array is
    // written back into the copy.
    std::vector<Bytes> items = array_items(record, kIDSSignatureContentsRef);
    if (items.empty()) throw std::logic_error("signature: a content fault needs a content");
    break_first_content(items.front(), signature_fault);
    copy.array(kIDSSignatureContentsRef, items);
  }
  // The record fault is applied after the signature fault, so the two can be combined in one
  // payload.
  return broken(copy, fault);
}

void set_broken_array(RecordBuilder& record, uint32_t ref_offset, std::vector<Bytes> items, ItemFault fault) {
  if (fault == ItemFault::None) {
    record.array(ref_offset, items);
    return;
  }
  if (items.empty()) throw std::logic_error("access rule: an item fault needs an item");
  Bytes& first = items.front();
  auto patch_u32 = [&first](size_t at, uint32_t value) {
    // Throws instead of writing past a short item.
    if (first.size() < at + 4) throw std::logic_error("access rule: the item is too short for the fault");
    write_le32(first.data() + at, value);
  };
  switch (fault) {
    case ItemFault::SidPastVariablePart:
      patch_u32(5, 0x10000);
      break;
    case ItemFault::PatternOverlong:
      // The ternary avoids reading past an item shorter than 8 bytes; patch_u32 then throws for
      // such an item.
      patch_u32(4, first.size() < 8 ? 0 : read_le32(first.data() + 4) + 1);
      break;
    case ItemFault::PatternCountWraps:
      patch_u32(4, 0x80000000u);
      break;
    case ItemFault::ElementOutsideArray: {
      std::vector<uint32_t> offsets;
      // Items and table are appended separately, and the ref's size covers only the table, so
      // every element points outside the array's own bytes.
      for (const Bytes& item : items) offsets.push_back(record.append(item));
      Bytes table(items.size() * BLOB_ARRAY_ELEMENT_SIZE);
      for (size_t i = 0; i < items.size(); ++i) {
        WriteBlobArrayElement(table.data() + i * BLOB_ARRAY_ELEMENT_SIZE, {offsets[i], to_u32(items[i].size())});
      }
      const uint32_t table_offset = record.append(table);
      record.set_array_ref(ref_offset, {to_u32(table.size()), table_offset, to_u32(items.size())});
      return;
    }
    case ItemFault::TableBeyondArray:
      record.array(ref_offset, items);
      // Keeps the offset and count of the ref, but declares only 4 bytes, too few for its element
      // table.
      record.set_array_ref(ref_offset, {4, record.u32(ref_offset + 4), record.u32(ref_offset + 8)});
      return;
    case ItemFault::None:
      break;
  }
  record.array(ref_offset, items);
}

EncodedTrie broken_trie(const std::vector<TrieName>& names, TrieForm form, uint32_t base, TrieFault fault) {
  constexpr uint32_t kSharedLevels = 40;
  // The shared-node trie ignores `names` and `form`.
  if (fault == TrieFault::SharedNode) return shared_node_trie(base, kSharedLevels);
  EncodedTrie trie = sd87::writer::encode_name_trie(names, form, base);
  break_trie(trie, base, fault);
  return trie;
}

TelemetryDNSListRecord& set_broken_names(TelemetryDNSListRecord& record, const std::vector<TrieName>& names,
                                         TrieForm form, TrieFault fault) {
  // Encodes with the variable part's current size as base, so the trie's internal offsets match
  // the position where it will be placed.
  return record.trie(broken_trie(names, form, to_u32(record.variable_part().size()), fault));
}

Bytes broken(const URLListRecord& list, URLListFault fault) {
  Bytes payload = list.build();
  // The variable part follows the 4-byte length field at var_length_offset.
  uint8_t* variable = payload.data() + list.layout().var_length_offset + 4;
  const BlobArrayRef entries = ReadBlobArrayRef(payload.data() + kURLListSuffixEntriesRef);
  if (entries.count == 0) throw std::logic_error("URL list: the fault needs a suffix entry");
  uint8_t* element = variable + entries.offset;
  const BlobArrayElement first = ReadBlobArrayElement(element);
  // An entry starts with a 16-bit text length and its text, followed by its ranges; `range` points
  // at the first range.
  uint8_t* entry = variable + first.offset;
  // The first range of the first entry.
  uint8_t* range = entry + 2 + read_le16(entry);
  switch (fault) {
    case URLListFault::None:
      break;
    case URLListFault::RangeCountWraps:
      write_le32(range + 8, 1);
      // A first value of 1 plus a count of 0xFFFFFFFF wraps in 32 bits to 0.
      write_le32(range + 12, 0xFFFFFFFF);
      break;
    case URLListFault::RangeFirstBeyondKeys:
      // Label keys are 4 bytes each, so this first index is the key count, one past the last key.
      write_le32(range + 8, ReadBlobRef(payload.data() + kURLListLabelKeysRef).length / 4);
      break;
    case URLListFault::RangeBlockBeyond:
      // A block index equal to the block count is one past the last block.
      write_le32(range + 16, ReadBlobArrayRef(payload.data() + kURLListRuleBlocksRef).count);
      break;
    case URLListFault::EntryTextBeyond:
      // The 2-byte prefix plus this text length overruns the entry by one byte.
      write_le16(entry, static_cast<uint16_t>(first.length - 1));
      break;
    case URLListFault::EntryTooShort:
      // One byte is too few to hold the 16-bit text length.
      WriteBlobArrayElement(element, {first.offset, 1});
      break;
    case URLListFault::RuleInformationOutside: {
      const BlobRef items = ReadBlobRef(payload.data() + kURLListRuleInfoRef);
      if (items.length == 0) throw std::logic_error("URL list: no rule information to break");
      // Writes {length 0x20, offset 0xFFFFFFF0} into the first rule information item, so offset
      // plus length wraps in 32 bits to 0x10.
      WriteBlobRef(variable + items.offset, {0x20, 0xFFFFFFF0});
      break;
    }
  }
  return payload;
}

}  // namespace sd87_testing
