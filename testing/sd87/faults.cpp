// Broken SD87 records and containers. See testing/sd87/faults.h.

#include "testing/sd87/faults.h"

#include <stdexcept>
#include <vector>

#include "common/bytes.h"
#include "sd87/format.h"

namespace sd87_testing {

using sd87::writer::IDSSignatureRecord;
using sd87::writer::to_u32;

namespace {

constexpr uint32_t kLimit = RECORD_LAYOUT_LIMIT;

// The first reference of `kind` in the layout, where a fault goes when the test names none.
uint32_t first_reference(const RecordLayout& layout, uint32_t kind) {
  for (uint32_t i = 0; i < layout.reference_count; ++i) {
    if ((layout.references[i] & RECORD_LAYOUT_KIND_MASK) == kind)
      return layout.references[i] & RECORD_LAYOUT_OFFSET_MASK;
  }
  throw std::logic_error("sd87 faults: the layout has no reference of the kind the fault needs");
}

// Where each record head of a sound container starts, in order.
std::vector<size_t> record_heads(const Bytes& blob) {
  std::vector<size_t> heads;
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
      item.resize(kIDSSigContentMinimumSize - 1);
      return;
    case SignatureFault::PatternBeyondContent: {
      const uint32_t offset = read_le32(item.data() + kIDSSigContentPatternOffsetOffset);
      if (size < kIDSSigContentVariablePartOffset + offset)
        throw std::logic_error("signature: pattern already outside");
      write_le32(item.data() + kIDSSigContentPatternLengthOffset, size - kIDSSigContentVariablePartOffset - offset + 1);
      return;
    }
    case SignatureFault::PatternOffsetWraps:
      write_le32(item.data() + kIDSSigContentPatternLengthOffset, 2);
      write_le32(item.data() + kIDSSigContentPatternOffsetOffset, 0xFFFFFFFF);
      return;
    case SignatureFault::PatternLengthWraps:
      write_le32(item.data() + kIDSSigContentPatternLengthOffset, 0xFFFFFFFF);
      write_le32(item.data() + kIDSSigContentPatternOffsetOffset, 1);
      return;
    case SignatureFault::None:
    case SignatureFault::UnknownParserKind:
      return;
  }
}

}  // namespace

void break_record(Bytes& payload, const RecordLayout& layout, RecordFault fault, std::optional<uint32_t> target) {
  const uint32_t length_field = static_cast<uint32_t>(layout.var_length_offset);
  const uint32_t variable_start = length_field + 4;
  const uint64_t v = read_le32(payload.data() + length_field);
  // The length that makes an item at `offset` end one byte beyond the variable part.
  auto one_beyond = [&](uint32_t offset) {
    if (offset > v) throw std::logic_error("sd87 faults: the reference already points beyond the variable part");
    return to_u32(v - offset + 1);
  };
  auto ref_at = [&](uint32_t kind) { return target ? *target : first_reference(layout, kind); };
  auto element0 = [&](uint32_t ref_offset) {
    const BlobArrayRef array = ReadBlobArrayRef(payload.data() + ref_offset);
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
      write_le32(payload.data() + length_field, to_u32(payload.size() - variable_start + 1));
      return;
    case RecordFault::VariableLengthAtLimit:
      write_le32(payload.data() + length_field, kLimit);
      return;
    case RecordFault::ReferenceBeyondEnd: {
      uint8_t* ref = payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF);
      const BlobRef old = ReadBlobRef(ref);
      WriteBlobRef(ref, {one_beyond(old.offset), old.offset});
      return;
    }
    case RecordFault::ReferenceOffsetBeyondEnd:
      WriteBlobRef(payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF), {0, to_u32(v + 1)});
      return;
    case RecordFault::ReferenceOffsetWraps:
      WriteBlobRef(payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF), {8, 0xFFFFFFFC});
      return;
    case RecordFault::ReferenceLengthWraps:
      WriteBlobRef(payload.data() + ref_at(RECORD_LAYOUT_BLOB_REF), {0xFFFFFFFC, 8});
      return;
    case RecordFault::ArrayCountCannotFit: {
      uint8_t* ref = payload.data() + ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF);
      BlobArrayRef array = ReadBlobArrayRef(ref);
      array.count = to_u32((one_beyond(array.offset) - 1) / BLOB_ARRAY_ELEMENT_SIZE + 1);
      WriteBlobArrayRef(ref, array);
      return;
    }
    case RecordFault::ArrayCountWraps: {
      uint8_t* ref = payload.data() + ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF);
      BlobArrayRef array = ReadBlobArrayRef(ref);
      array.count = 0x20000000;
      WriteBlobArrayRef(ref, array);
      return;
    }
    case RecordFault::ArrayElementBeyondEnd: {
      uint8_t* element = element0(ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF));
      const BlobArrayElement old = ReadBlobArrayElement(element);
      WriteBlobArrayElement(element, {old.offset, one_beyond(old.offset)});
      return;
    }
    case RecordFault::ArrayElementOffsetAtLimit: {
      uint8_t* element = element0(ref_at(RECORD_LAYOUT_BLOB_ARRAY_REF));
      WriteBlobArrayElement(element, {kLimit, ReadBlobArrayElement(element).length});
      return;
    }
  }
  throw std::logic_error("sd87 faults: unknown record fault");
}

Bytes broken(const RecordBuilder& record, RecordFault fault, std::optional<uint32_t> target) {
  Bytes payload = record.build();
  break_record(payload, record.layout(), fault, target);
  return payload;
}

void break_container(Bytes& blob, ContainerFault fault) {
  const std::vector<size_t> heads = record_heads(blob);
  auto need_record = [&] {
    if (heads.empty()) throw std::logic_error("sd87 faults: the fault needs a record");
  };
  auto add_to = [&](size_t field, uint32_t value) {
    write_le32(blob.data() + field, read_le32(blob.data() + field) + value);
  };

  switch (fault) {
    case ContainerFault::None:
      return;
    case ContainerFault::TooShort:
      blob.resize(SD87_HEADER_SIZE - 1);
      return;
    case ContainerFault::BadChecksum:
      blob[SD87_CHECKSUM_OFFSET] ^= 1;
      return;
    case ContainerFault::BadMagic:
      blob[3] = '8';
      break;
    case ContainerFault::SizeFieldOneMore:
      add_to(SD87_SIZE_OFFSET, 1);
      break;
    case ContainerFault::SizeFieldOneLess:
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
      write_le32(blob.data() + heads.front(), SD87_RECORD_HEAD_SIZE - 1);
      break;
    case ContainerFault::RecordSizeBeyondEnd:
      need_record();
      add_to(heads.back(), 1);
      break;
    case ContainerFault::TrailingByte:
      blob.push_back(0);
      add_to(SD87_SIZE_OFFSET, 1);
      break;
  }
  sd87::writer::seal(blob);
}

Bytes broken(const ContainerBuilder& container, ContainerFault fault) {
  Bytes blob = container.build();
  break_container(blob, fault);
  return blob;
}

Bytes broken(const IDSSignatureRecord& record, SignatureFault signature_fault, RecordFault fault) {
  IDSSignatureRecord copy = record;
  if (signature_fault == SignatureFault::UnknownParserKind) {
    copy.parser_kind(kIDSSignatureParserKinds);
  } else if (signature_fault != SignatureFault::None) {
    std::vector<Bytes> items = array_items(record, kIDSSignatureContentsRef);
    if (items.empty()) throw std::logic_error("signature: a content fault needs a content");
    break_first_content(items.front(), signature_fault);
    copy.array(kIDSSignatureContentsRef, items);
  }
  return broken(copy, fault);
}

}  // namespace sd87_testing
