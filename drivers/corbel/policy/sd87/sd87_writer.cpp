// The SD87 writer. See sd87/writer.h.

#include <algorithm>
#include <stdexcept>

#include "common/bytes.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/format.h"
#include "sd87/server_policy_defaults.h"
#include "sd87/writer.h"

namespace sd87::writer {

namespace {

constexpr uint32_t kLimit = RECORD_LAYOUT_LIMIT;

// The first reference of `kind` in the layout, where a fault goes when the test names none.
uint32_t first_reference(const RecordLayout& layout, uint32_t kind) {
  for (uint32_t i = 0; i < layout.reference_count; ++i) {
    if ((layout.references[i] & RECORD_LAYOUT_KIND_MASK) == kind)
      return layout.references[i] & RECORD_LAYOUT_OFFSET_MASK;
  }
  throw std::logic_error("sd87 writer: the layout has no reference of the kind the fault needs");
}

// Breaks a built payload.
void apply_fault(Bytes& payload, const RecordLayout& layout, RecordFault fault, std::optional<uint32_t> target) {
  const uint32_t length_field = static_cast<uint32_t>(layout.var_length_offset);
  const uint32_t variable_start = length_field + 4;
  const uint64_t v = read_le32(payload.data() + length_field);
  // The length that makes an item at `offset` end one byte beyond the variable part.
  auto one_beyond = [&](uint32_t offset) {
    if (offset > v) throw std::logic_error("sd87 writer: the reference already points beyond the variable part");
    return to_u32(v - offset + 1);
  };
  auto ref_at = [&](uint32_t kind) { return target ? *target : first_reference(layout, kind); };
  auto element0 = [&](uint32_t ref_offset) {
    const BlobArrayRef array = ReadBlobArrayRef(payload.data() + ref_offset);
    if (array.count == 0 || uint64_t{variable_start} + array.offset + BLOB_ARRAY_ELEMENT_SIZE > payload.size()) {
      throw std::logic_error("sd87 writer: the array has no element to break");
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
  throw std::logic_error("sd87 writer: unknown record fault");
}

}  // namespace

uint32_t to_u32(size_t value) {
  if (value > UINT32_MAX) throw std::length_error("sd87 writer: beyond 32 bits");
  return static_cast<uint32_t>(value);
}

void append_le32(Bytes& bytes, uint32_t value) {
  uint8_t field[4];
  write_le32(field, value);
  bytes.insert(bytes.end(), field, field + sizeof field);
}

// ---- RecordBuilder

RecordBuilder::RecordBuilder(const RecordLayout& layout) : layout_(&layout) {
  if (layout.var_length_offset < 0) throw std::logic_error("sd87 writer: layout without a V field");
  fixed_.resize(static_cast<size_t>(layout.var_length_offset));
}

uint8_t* RecordBuilder::field(uint32_t offset, size_t width) {
  if (uint64_t{offset} + width > fixed_.size()) throw std::out_of_range("sd87 writer: field beyond the fixed part");
  return fixed_.data() + offset;
}

const uint8_t* RecordBuilder::field(uint32_t offset, size_t width) const {
  return const_cast<RecordBuilder*>(this)->field(offset, width);
}

RecordBuilder& RecordBuilder::set_u8(uint32_t offset, uint8_t value) {
  *field(offset, 1) = value;
  return *this;
}

RecordBuilder& RecordBuilder::set_u16(uint32_t offset, uint16_t value) {
  write_le16(field(offset, 2), value);
  return *this;
}

RecordBuilder& RecordBuilder::set_u32(uint32_t offset, uint32_t value) {
  write_le32(field(offset, 4), value);
  return *this;
}

RecordBuilder& RecordBuilder::set_u64(uint32_t offset, uint64_t value) {
  write_le64(field(offset, 8), value);
  return *this;
}

RecordBuilder& RecordBuilder::set_bytes(uint32_t offset, std::span<const uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), field(offset, bytes.size()));
  return *this;
}

RecordBuilder& RecordBuilder::set_bit(uint32_t offset, unsigned bit, bool on) {
  uint8_t* byte = field(offset, 1);
  const auto mask = static_cast<uint8_t>(1u << bit);
  *byte = on ? static_cast<uint8_t>(*byte | mask) : static_cast<uint8_t>(*byte & ~mask);
  return *this;
}

uint8_t RecordBuilder::u8(uint32_t offset) const { return *field(offset, 1); }
uint32_t RecordBuilder::u32(uint32_t offset) const { return read_le32(field(offset, 4)); }
uint64_t RecordBuilder::u64(uint32_t offset) const { return read_le64(field(offset, 8)); }

uint32_t RecordBuilder::append(std::span<const uint8_t> bytes) {
  const uint32_t offset = to_u32(variable_.size());
  variable_.insert(variable_.end(), bytes.begin(), bytes.end());
  return offset;
}

RecordBuilder& RecordBuilder::blob(uint32_t ref_offset, std::span<const uint8_t> bytes) {
  const uint32_t offset = append(bytes);
  return set_blob_ref(ref_offset, {to_u32(bytes.size()), offset});
}

RecordBuilder& RecordBuilder::nested(uint32_t ref_offset, const RecordBuilder& inner, RecordFault fault) {
  return blob(ref_offset, inner.build(fault));
}

RecordBuilder& RecordBuilder::array(uint32_t ref_offset, const std::vector<Bytes>& items) {
  const uint32_t count = to_u32(items.size());
  const uint32_t table_offset = append(Bytes(size_t{count} * BLOB_ARRAY_ELEMENT_SIZE));
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t item_offset = append(items[i]);
    WriteBlobArrayElement(variable_.data() + table_offset + i * BLOB_ARRAY_ELEMENT_SIZE,
                          {item_offset, to_u32(items[i].size())});
  }
  return set_array_ref(ref_offset, {to_u32(variable_.size() - table_offset), table_offset, count});
}

RecordBuilder& RecordBuilder::set_blob_ref(uint32_t ref_offset, BlobRef ref) {
  WriteBlobRef(field(ref_offset, BLOB_REF_SIZE), ref);
  return *this;
}

RecordBuilder& RecordBuilder::set_array_ref(uint32_t ref_offset, BlobArrayRef ref) {
  WriteBlobArrayRef(field(ref_offset, BLOB_ARRAY_REF_SIZE), ref);
  return *this;
}

Bytes RecordBuilder::build(RecordFault fault, std::optional<uint32_t> target) const {
  Bytes payload = fixed_;
  payload.resize(fixed_.size() + 4);
  write_le32(payload.data() + fixed_.size(), to_u32(variable_.size()));
  payload.insert(payload.end(), variable_.begin(), variable_.end());
  if (payload.size() < layout_->minimum_size) payload.resize(layout_->minimum_size);
  apply_fault(payload, *layout_, fault, target);
  return payload;
}

// ---- Convenience records

// Both start from the system's default blocks (sd87/server_policy_defaults.h); the builder writes
// the variable-part length itself.
IDSConfigRecord::IDSConfigRecord() : NamedRecord(kLayoutIDSConfig) {
  set_bytes(0, std::span(kDefaultIDSConfig).first(kIDSConfigVarLengthOffset));
}

CurrentServerPolicyRecord::CurrentServerPolicyRecord() : NamedRecord(kLayoutCurrentServerPolicy) {
  set_bytes(0, std::span(kDefaultServerPolicy).first(kServerPolicyVarLengthOffset));
}

// ---- Containers

ContainerBuilder& ContainerBuilder::add(uint8_t type, std::span<const uint8_t> payload) {
  records_.emplace_back(type, Bytes(payload.begin(), payload.end()));
  return *this;
}

ContainerBuilder& ContainerBuilder::add(uint8_t type, const RecordBuilder& record, RecordFault fault) {
  return add(type, record.build(fault));
}

void seal(Bytes& blob) {
  if (blob.size() < SD87_HEADER_SIZE) throw std::logic_error("sd87 writer: no header to seal");
  write_le32(blob.data() + SD87_CHECKSUM_OFFSET, SD87_Checksum(blob.data(), blob.size()));
}

Bytes ContainerBuilder::build(ContainerFault fault) const {
  Bytes blob(SD87_HEADER_SIZE);
  std::copy(std::begin(SD87_MAGIC), std::end(SD87_MAGIC), blob.begin());
  uint32_t count = to_u32(records_.size());
  size_t first_head = 0;
  size_t last_head = 0;
  for (const auto& [type, payload] : records_) {
    last_head = blob.size();
    if (first_head == 0) first_head = last_head;
    Bytes head(SD87_RECORD_HEAD_SIZE);
    write_le32(head.data(), to_u32(payload.size() + SD87_RECORD_HEAD_SIZE));
    head[SD87_RECORD_TYPE_OFFSET] = type;
    blob.insert(blob.end(), head.begin(), head.end());
    blob.insert(blob.end(), payload.begin(), payload.end());
  }
  auto need_record = [&] {
    if (records_.empty()) throw std::logic_error("sd87 writer: the fault needs a record");
  };

  uint32_t size_adjustment = 0;
  switch (fault) {
    case ContainerFault::None:
    case ContainerFault::TooShort:
    case ContainerFault::BadChecksum:
      break;
    case ContainerFault::BadMagic:
      blob[3] = '8';
      break;
    case ContainerFault::SizeFieldOneMore:
      size_adjustment = 1;
      break;
    case ContainerFault::SizeFieldOneLess:
      size_adjustment = UINT32_MAX;
      break;
    case ContainerFault::CountOneMore:
      ++count;
      break;
    case ContainerFault::CountOneLess:
      need_record();
      --count;
      break;
    case ContainerFault::RecordSizeBelowHead:
      need_record();
      write_le32(blob.data() + first_head, SD87_RECORD_HEAD_SIZE - 1);
      break;
    case ContainerFault::RecordSizeBeyondEnd:
      need_record();
      write_le32(blob.data() + last_head, read_le32(blob.data() + last_head) + 1);
      break;
    case ContainerFault::TrailingByte:
      blob.push_back(0);
      break;
  }
  write_le32(blob.data() + SD87_SIZE_OFFSET, to_u32(blob.size()) + size_adjustment);
  write_le32(blob.data() + SD87_COUNT_OFFSET, count);
  seal(blob);
  if (fault == ContainerFault::BadChecksum) blob[SD87_CHECKSUM_OFFSET] ^= 1;
  if (fault == ContainerFault::TooShort) blob.resize(SD87_HEADER_SIZE - 1);
  return blob;
}

Bytes config_information_item(uint32_t id, size_t size) {
  Bytes item(size);
  uint8_t id_bytes[4];
  write_le32(id_bytes, id);
  std::copy_n(id_bytes, std::min<size_t>(size, sizeof id_bytes), item.begin());
  return item;
}

// ---- Samples

std::vector<std::pair<std::string, Bytes>> sample_blobs() {
  const Bytes exclusion_entry(15, 0x5A);
  const Bytes condition(45, 0x11);

  ConfigInformationRecord information;
  information.active_features(0x0000002A);
  information.blob(0, Bytes{'a', 'b', 'c'});
  information.blob(8, Bytes{});
  information.array(28, {Bytes{1, 2, 3, 4}, Bytes{}, Bytes{5}});

  IDSConfigRecord ids;
  ids.intrusion_detection_on(true).signature_intrusion_detection_on(true).exclusion_entries(exclusion_entry);
  ids.array(117, {Bytes{9, 9}, Bytes{8}});

  CurrentServerPolicyRecord policy;
  policy.UDPVirtualConnectionLifeTime(20000).internal_addresses(condition).IDSConfig(ids);

  RecordBuilder actions(kLayoutRuleActions);
  actions.blob(24, Bytes{7});
  RecordBuilder access_rule(kLayoutAccessRule);
  access_rule.nested(ACCESS_RULE_RULE_ACTIONS_REF, actions).array(168, {condition});
  RecordBuilder translation_rule(kLayoutTranslationRule);
  translation_rule.nested(TRANSLATION_RULE_RULE_ACTIONS_REF, actions);

  std::vector<std::pair<std::string, Bytes>> samples;
  samples.emplace_back("empty", ContainerBuilder().build());
  samples.emplace_back("config_information", ContainerBuilder().add(information).build());
  samples.emplace_back("default_server_policy", ContainerBuilder().add(CurrentServerPolicyRecord()).build());
  samples.emplace_back("server_policy_with_ids_config", ContainerBuilder().add(information).add(policy).build());
  samples.emplace_back("every_record_type",
                       ContainerBuilder()
                           .add(information)
                           .add(policy)
                           .add(AUTHMODCFG_ACCESS_RULE, access_rule)
                           .add(AuthRuleRecord().service(u"NDIS_Auth").object_names(u"*.example|host"))
                           .add(ServerAuthPolicyRecord().current(1).variable_data(Bytes{6, 5, 4}))
                           .add(AUTHMODCFG_TRANSLATION_RULE, translation_rule)
                           .add(AUTHMODCFG_STREAM_FILTRATION_RULE, RecordBuilder(kLayoutStreamFiltrationRule))
                           .build());
  return samples;
}

}  // namespace sd87::writer
