// The SD87 writer. See sd87/writer.h.

#include <algorithm>
#include <stdexcept>

#include "common/bytes.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/format.h"
#include "sd87/server_policy_defaults.h"
#include "sd87/writer.h"

namespace sd87::writer {

// Every length, offset and count written into a record or container is a 32-bit field, so a size
// above UINT32_MAX throws here rather than wrapping to a small value.
uint32_t to_u32(size_t value) {
  if (value > UINT32_MAX) throw std::length_error("sd87 writer: beyond 32 bits");
  return static_cast<uint32_t>(value);
}

// The value is encoded into a 4-byte scratch array first, so the byte order comes from write_le32
// and the vector grows by exactly four bytes.
void append_le32(Bytes& bytes, uint32_t value) {
  uint8_t field[4];
  write_le32(field, value);
  bytes.insert(bytes.end(), field, field + sizeof field);
}

// ---- RecordBuilder

RecordBuilder::RecordBuilder(const RecordLayout& layout) : layout_(&layout) {
  // The fixed part ends where the 4-byte variable-length field V begins, so var_length_offset is
  // the fixed size; a negative offset means the layout has no V to write.
  if (layout.var_length_offset < 0) throw std::logic_error("sd87 writer: layout without a V field");
  // The fixed part starts zero-filled, so any field never set is built as zeros.
  fixed_.resize(static_cast<size_t>(layout.var_length_offset));
}

// The sum is widened to 64 bits so offset plus width cannot wrap; with a 40-byte fixed part,
// offset 38 and width 4 give 42 and throw. Only the fixed part is addressable here, and the
// variable part grows only through append.
uint8_t* RecordBuilder::field(uint32_t offset, size_t width) {
  if (uint64_t{offset} + width > fixed_.size()) throw std::out_of_range("sd87 writer: field beyond the fixed part");
  return fixed_.data() + offset;
}

// Only a pointer is taken through the const_cast; the same bounds check applies and nothing is
// written.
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

// Only the masked bit changes; the other seven bits of the byte keep the value they had, including
// bits that came from a default block.
RecordBuilder& RecordBuilder::set_bit(uint32_t offset, unsigned bit, bool on) {
  uint8_t* byte = field(offset, 1);
  const auto mask = static_cast<uint8_t>(1u << bit);
  *byte = on ? static_cast<uint8_t>(*byte | mask) : static_cast<uint8_t>(*byte & ~mask);
  return *this;
}

uint8_t RecordBuilder::u8(uint32_t offset) const { return *field(offset, 1); }
uint32_t RecordBuilder::u32(uint32_t offset) const { return read_le32(field(offset, 4)); }
uint64_t RecordBuilder::u64(uint32_t offset) const { return read_le64(field(offset, 8)); }

// Offsets are relative to the start of the variable part, not the payload: after a 1-byte append
// the next call returns 1.
uint32_t RecordBuilder::append(std::span<const uint8_t> bytes) {
  const uint32_t offset = to_u32(variable_.size());
  variable_.insert(variable_.end(), bytes.begin(), bytes.end());
  return offset;
}

// The reference is written length first, then offset: blob(0, {1,2,3}) then blob(8, {4,5}) store
// {3,0} at 0 and {2,3} at 8.
RecordBuilder& RecordBuilder::blob(uint32_t ref_offset, std::span<const uint8_t> bytes) {
  const uint32_t offset = append(bytes);
  return set_blob_ref(ref_offset, {to_u32(bytes.size()), offset});
}

// The inner record is built at this moment, so later changes to inner do not reach this record.
RecordBuilder& RecordBuilder::nested(uint32_t ref_offset, const RecordBuilder& inner) {
  return blob(ref_offset, inner.build());
}

// A zero-filled table of count elements is reserved first and the items follow it. After one
// earlier byte, items of 2, 0 and 1 bytes put the table at 1, the items at 25, 27 and 27, and the
// reference length at 27.
RecordBuilder& RecordBuilder::array(uint32_t ref_offset, const std::vector<Bytes>& items) {
  const uint32_t count = to_u32(items.size());
  const uint32_t table_offset = append(Bytes(size_t{count} * BLOB_ARRAY_ELEMENT_SIZE));
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t item_offset = append(items[i]);
    // The table address is recomputed from variable_.data() on each pass because the append before
    // it may have moved the buffer. Elements are written offset first, unlike blob references.
    WriteBlobArrayElement(variable_.data() + table_offset + i * BLOB_ARRAY_ELEMENT_SIZE,
                          {item_offset, to_u32(items[i].size())});
  }
  // The length spans from the table start to the current end, so it covers the table and every
  // item.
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

// The payload is the fixed part, then V as a little-endian count of variable bytes, then the
// variable bytes, then zero padding up to the layout minimum.
Bytes RecordBuilder::build() const {
  Bytes payload = fixed_;
  payload.resize(fixed_.size() + 4);
  write_le32(payload.data() + fixed_.size(), to_u32(variable_.size()));
  payload.insert(payload.end(), variable_.begin(), variable_.end());
  // The padding is not counted in V: an empty CurrentServerPolicy payload is 200 + 4 = 204 bytes,
  // padded to 205 with V still 0.
  if (payload.size() < layout_->minimum_size) payload.resize(layout_->minimum_size);
  return payload;
}

// ---- Convenience records

// Both start from the system's default blocks (sd87/server_policy_defaults.h); the builder writes
// the variable-part length itself.
IDSConfigRecord::IDSConfigRecord() : NamedRecord(kLayoutIDSConfig) {
  // Only the default block's fixed part is copied, up to its V offset; V and any variable bytes
  // come from this builder when build runs.
  set_bytes(0, std::span(kDefaultIDSConfig).first(kIDSConfigVarLengthOffset));
}

CurrentServerPolicyRecord::CurrentServerPolicyRecord() : NamedRecord(kLayoutCurrentServerPolicy) {
  set_bytes(0, std::span(kDefaultServerPolicy).first(kServerPolicyVarLengthOffset));
}

// ---- Containers

ContainerBuilder& ContainerBuilder::add(uint8_t type, std::span<const uint8_t> payload) {
  // The payload is copied, so the caller's buffer may change or go away after add returns.
  records_.emplace_back(type, Bytes(payload.begin(), payload.end()));
  return *this;
}

// The record is built when it is added, so setters called on it afterwards do not reach this
// container.
ContainerBuilder& ContainerBuilder::add(uint8_t type, const RecordBuilder& record) { return add(type, record.build()); }

// The checksum is written into the header and covers the whole blob, so it must be the last write;
// any byte changed afterwards needs another seal.
void seal(Bytes& blob) {
  if (blob.size() < SD87_HEADER_SIZE) throw std::logic_error("sd87 writer: no header to seal");
  write_le32(blob.data() + SD87_CHECKSUM_OFFSET, SD87_Checksum(blob.data(), blob.size()));
}

Bytes ContainerBuilder::build() const {
  // The header starts zeroed; the size, count and checksum fields are filled only after all
  // records are appended, since the total size is known only then.
  Bytes blob(SD87_HEADER_SIZE);
  std::copy(std::begin(SD87_MAGIC), std::end(SD87_MAGIC), blob.begin());
  for (const auto& [type, payload] : records_) {
    Bytes head(SD87_RECORD_HEAD_SIZE);
    // The size field counts the head as well as the payload, so a 2-byte payload is recorded as 2
    // plus the head size.
    write_le32(head.data(), to_u32(payload.size() + SD87_RECORD_HEAD_SIZE));
    head[SD87_RECORD_TYPE_OFFSET] = type;
    blob.insert(blob.end(), head.begin(), head.end());
    blob.insert(blob.end(), payload.begin(), payload.end());
  }
  write_le32(blob.data() + SD87_SIZE_OFFSET, to_u32(blob.size()));
  write_le32(blob.data() + SD87_COUNT_OFFSET, to_u32(records_.size()));
  seal(blob);
  return blob;
}

// The item is zero-filled and holds the id little-endian in its first bytes; a size below 4 keeps
// only the low bytes, so size 2 stores the id's two low bytes.
Bytes config_information_item(uint32_t id, size_t size) {
  Bytes item(size);
  uint8_t id_bytes[4];
  write_le32(id_bytes, id);
  std::copy_n(id_bytes, std::min<size_t>(size, sizeof id_bytes), item.begin());
  return item;
}

// Rules are packed with no alignment: flags at 0, family at 4, protocol at 6, first port at 7,
// last port at 9 and rule id at 11, one rule every kDoSServiceRuleSize bytes. An empty span gives
// empty bytes.
Bytes dos_service_rules(std::span<const DoSServiceRule> rules) {
  Bytes bytes(rules.size() * kDoSServiceRuleSize);
  uint8_t* at = bytes.data();
  for (const DoSServiceRule& rule : rules) {
    write_le32(at, rule.flags);
    write_le16(at + 4, rule.family);
    at[6] = rule.protocol;
    write_le16(at + 7, rule.first_port);
    write_le16(at + 9, rule.last_port);
    write_le32(at + 11, rule.rule_id);
    at += kDoSServiceRuleSize;
  }
  return bytes;
}

// Each entry holds the rule id at 0, the packet count at 4 and the 64-bit byte count at 8, one
// entry every kDoSThresholdSize bytes.
Bytes dos_thresholds(std::span<const DoSThreshold> entries) {
  Bytes bytes(entries.size() * kDoSThresholdSize);
  uint8_t* at = bytes.data();
  for (const DoSThreshold& entry : entries) {
    write_le32(at, entry.rule_id);
    write_le32(at + 4, entry.packets);
    write_le64(at + 8, entry.bytes);
    at += kDoSThresholdSize;
  }
  return bytes;
}

// ---- Samples

std::vector<std::pair<std::string, Bytes>> sample_blobs() {
  const Bytes exclusion_entry(15, 0x5A);
  const Bytes condition(45, 0x11);

  ConfigInformationRecord information;
  information.active_features(0x0000002A);
  information.blob(0, Bytes{'a', 'b', 'c'});
  // An empty blob still gets a reference: length 0, with the offset at the current end of the
  // variable part.
  information.blob(8, Bytes{});
  information.array(28, {Bytes{1, 2, 3, 4}, Bytes{}, Bytes{5}});

  IDSConfigRecord ids;
  ids.intrusion_detection_on(true).signature_intrusion_detection_on(true).exclusion_entries(exclusion_entry);
  ids.array(117, {Bytes{9, 9}, Bytes{8}});

  CurrentServerPolicyRecord policy;
  // ids is nested as it stands at this call, so its setters must all run first.
  policy.UDPVirtualConnectionLifeTime(20000).internal_addresses(condition).IDSConfig(ids);

  // One actions record is nested into both rules; each nested call builds its own copy into the
  // rule that holds it.
  RecordBuilder actions(kLayoutRuleActions);
  actions.blob(24, Bytes{7});
  RecordBuilder access_rule(kLayoutAccessRule);
  access_rule.nested(ACCESS_RULE_RULE_ACTIONS_REF, actions).array(168, {condition});
  RecordBuilder translation_rule(kLayoutTranslationRule);
  translation_rule.nested(TRANSLATION_RULE_RULE_ACTIONS_REF, actions);

  std::vector<std::pair<std::string, Bytes>> samples;
  samples.emplace_back("empty", ContainerBuilder().build());
  samples.emplace_back("config_information", ContainerBuilder().add(information).build());
  // A record left unchanged is added, so its payload is the default server policy block.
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
