// Broken SD87 records and containers for tests: each fault breaks a payload or a blob the writer
// built sound, in one of the ways Corbel's readers must refuse. The writer itself (sd87/writer.h),
// which the policy compiler links, builds only sound records and containers.
//
// Ordinary C++: values, exceptions for misuse (a fault the record cannot take).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sd87/stream_rule_writer.h"
#include "sd87/telemetry_writer.h"
#include "sd87/url_list_writer.h"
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

// Items that pass the record layout yet do not fit themselves, for the checks that must never read
// them: each breaks the first item of the array it is given to.
enum class ItemFault {
  None,
  SidPastVariablePart,  // a SID item whose data offset points 64 KB past its item
  ElementOutsideArray,  // the items lie before the element table, outside the array's bytes
  TableBeyondArray,     // the array's length ends 4 bytes into its element table
  PatternOverlong,      // a pattern item counts one character more than it holds
  PatternCountWraps,    // a pattern item counts 2^31 characters: as UTF-16 bytes, 0 in 32 bits
};

// Stores `items` as the array at `ref_offset` of `record` (an access rule's SID items, pattern
// items or application patterns), broken by `fault`; an empty list with a fault other than None
// throws std::logic_error.
void set_broken_array(RecordBuilder& record, uint32_t ref_offset, std::vector<Bytes> items, ItemFault fault);

// Ways to break a name trie; the loader refuses each.
enum class TrieFault {
  None,
  OutOfOrder,        // the first node with two character entries has them swapped
  TailWithoutZero,   // the first tail of at least two characters ends before its zero byte
  TailWithoutFlags,  // the first tail (not a terminal) ends at its zero byte, its flags outside
  PartOutside,       // the root's first entry points at offset 0xFFFFFFF0 (its 32-bit end wraps)
  SharedNode,        // instead of the names: 40 levels, each node's two entries leading to one next node
  WrongCount,        // the record counts one name more than the trie holds
};

// The names' trie for a variable part in which it starts at `base`, broken by `fault`; a fault the
// trie has nothing for (no node with two character entries, no tail to cut) throws
// std::logic_error.
sd87::writer::EncodedTrie broken_trie(const std::vector<sd87::writer::TrieName>& names, sd87::writer::TrieForm form,
                                      uint32_t base, TrieFault fault);
// TelemetryDNSListRecord::names with the trie broken by `fault`.
sd87::writer::TelemetryDNSListRecord& set_broken_names(sd87::writer::TelemetryDNSListRecord& record,
                                                       const std::vector<sd87::writer::TrieName>& names,
                                                       sd87::writer::TrieForm form, TrieFault fault);

// Ways to break a URL list compiled from rules (sd87::writer::url_list_from_rules); the loader
// refuses each.
enum class URLListFault {
  None,
  RangeCountWraps,         // the first range: first index 1, count 0xFFFFFFFF (corruption 2)
  RangeFirstBeyondKeys,    // the first range's first index is the number of label keys (corruption 2)
  RangeBlockBeyond,        // the first range's block index is the number of blocks (corruption 2)
  EntryTextBeyond,         // the first entry's text length runs past its element (corruption 1)
  EntryTooShort,           // the first entry's element is one byte long (corruption 1)
  RuleInformationOutside,  // text 1 of the first rule-information item at offset 0xFFFFFFF0 with
                           // length 0x20 (its 32-bit end wraps to 0x10)
};

// The list's payload, broken by `fault`; a list without a suffix entry (or, for
// RuleInformationOutside, without rule information) throws std::logic_error.
Bytes broken(const sd87::writer::URLListRecord& list, URLListFault fault);

}  // namespace sd87_testing
