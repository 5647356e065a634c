// Broken SD87 records and containers for tests: each fault breaks a payload or a blob the writer
// built sound, in one of the ways Corbel's readers must refuse. The writer itself (sd87/writer.h),
// which the policy compiler links, builds only sound records and containers.
//
// Ordinary C++: values, exceptions for misuse (a fault the record cannot take).
#pragma once

#include <cstdint>
#include <optional>

#include "sd87/stream_rule_writer.h"
#include "sd87/writer.h"

namespace sd87_testing {

using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::RecordBuilder;

// Ways to break one record; RecordLayout_Validate refuses each of them. A fault aimed at a
// reference takes the one at the `target` offset of the fixed part, or else the layout's first
// reference of the kind the fault needs.
enum class RecordFault {
  None,
  BelowMinimumSize,            // the payload ends one byte short of the layout's minimum
  VariableLengthBeyondRecord,  // V is one more than the bytes after its field
  VariableLengthAtLimit,       // V = 2^30
  ReferenceBeyondEnd,          // the reference's item ends one byte beyond the variable part
  ReferenceOffsetBeyondEnd,    // an empty item one byte beyond the variable part
  ReferenceOffsetWraps,        // offset 0xFFFFFFFC, length 8: the 32-bit sum wraps to 4
  ReferenceLengthWraps,        // offset 8, length 0xFFFFFFFC: the 32-bit sum wraps to 4
  ArrayCountCannotFit,         // one element more than fits between the table and the end
  ArrayCountWraps,             // count 2^29: 8 x count wraps to 0 in 32 bits
  ArrayElementBeyondEnd,       // element 0's item ends one byte beyond the variable part
  ArrayElementOffsetAtLimit,   // element 0's offset is 2^30
};

// Breaks a sound payload of `layout`.
void break_record(Bytes& payload, const RecordLayout& layout, RecordFault fault,
                  std::optional<uint32_t> target = std::nullopt);
// The record's payload, broken by `fault`.
Bytes broken(const RecordBuilder& record, RecordFault fault, std::optional<uint32_t> target = std::nullopt);

// `record` with `inner`, broken by `fault`, nested at `ref_offset` (RecordBuilder::nested of a
// broken record).
template <typename Record>
Record with_broken_nested(Record record, uint32_t ref_offset, const RecordBuilder& inner, RecordFault fault) {
  record.blob(ref_offset, broken(inner, fault));
  return record;
}

// Ways to break a container; the walk refuses each at the stage in the comment.
enum class ContainerFault {
  None,
  TooShort,             // the blob is cut to 15 bytes (stage 1)
  BadMagic,             // "SD88" (stage 2)
  SizeFieldOneMore,     // (stage 2)
  SizeFieldOneLess,     // (stage 2)
  BadChecksum,          // the stored checksum with its lowest bit flipped (stage 3)
  CountOneMore,         // the walk runs out of bytes at the missing record (stage 10)
  CountOneLess,         // the last record is left over (stage 20)
  RecordSizeBelowHead,  // the first record's size is 4 (stage 10)
  RecordSizeBeyondEnd,  // the last record's size reaches one byte beyond the blob (stage 10)
  TrailingByte,         // one zero byte after the last record, counted in the size (stage 20)
};

// Breaks a sound container blob. Apart from BadChecksum (and TooShort, which leaves no checksum),
// the blob is sealed again after the fault, so the walk reaches the stage the fault aims at.
void break_container(Bytes& blob, ContainerFault fault);
// The container's blob, broken by `fault`.
Bytes broken(const ContainerBuilder& container, ContainerFault fault);

// Ways a signature's contents break the signature check (beyond the record faults of its
// framing, which the signature's layout check refuses). Each is applied to the first content;
// the record's own framing stays sound.
enum class SignatureFault {
  None,
  ContentBelowFixedPart,  // the first content's element is 32 bytes long, one short of the fixed part
  PatternBeyondContent,   // the pattern ends one byte past the content's element
  PatternOffsetWraps,     // pattern offset 0xFFFFFFFF, length 2: the 32-bit sum wraps to 1
  PatternLengthWraps,     // pattern offset 1, length 0xFFFFFFFF: the 32-bit sum wraps to 0
  UnknownParserKind,      // parser kind kIDSSignatureParserKinds (9)
};

// The signature's payload with `signature_fault` applied to its contents, and then `fault` to its
// framing.
Bytes broken(const sd87::writer::IDSSignatureRecord& record, SignatureFault signature_fault,
             RecordFault fault = RecordFault::None);

}  // namespace sd87_testing
