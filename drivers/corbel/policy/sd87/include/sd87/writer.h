// The SD87 writer, for the policy compiler and the tests: serialized records built field by field
// (fixed part, variable-part length, variable part reached through BlobRef and BlobArrayRef
// fields, nested records, padding to the layout's minimum), containers with their header, record
// count and checksum, and switches that break a record or a container in each way Corbel's
// readers must refuse.
//
// The framing (header offsets, checksum) and the layouts come from the reader's own headers, so
// the writer and the reader cannot drift apart. Types 0 and 1 of the configuration container and
// the IDSConfig nested in type 1 have builders with named setters; each new record type adds its
// builder here.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sd87/record_layout.h"

namespace sd87::writer {

using Bytes = std::vector<uint8_t>;

// A size or count as a u32 field; std::length_error beyond 32 bits.
uint32_t to_u32(size_t value);
// Appends a u32, little-endian.
void append_le32(Bytes& bytes, uint32_t value);

// A serialized record of one layout. The fixed part is as long as the offset of V; V and the
// variable part follow it at build time.
class RecordBuilder {
 public:
  explicit RecordBuilder(const RecordLayout& layout);

  const RecordLayout& layout() const { return *layout_; }
  const Bytes& fixed_part() const { return fixed_; }
  const Bytes& variable_part() const { return variable_; }

  // Fixed-part fields, little-endian at their offsets.
  RecordBuilder& set_u8(uint32_t offset, uint8_t value);
  RecordBuilder& set_u16(uint32_t offset, uint16_t value);
  RecordBuilder& set_u32(uint32_t offset, uint32_t value);
  RecordBuilder& set_u64(uint32_t offset, uint64_t value);
  RecordBuilder& set_bytes(uint32_t offset, std::span<const uint8_t> bytes);
  // Sets or clears one bit of a fixed-part byte, keeping the others.
  RecordBuilder& set_bit(uint32_t offset, unsigned bit, bool on);
  uint8_t u8(uint32_t offset) const;
  uint32_t u32(uint32_t offset) const;
  uint64_t u64(uint32_t offset) const;

  // Appends bytes to the variable part; returns where they start in it.
  uint32_t append(std::span<const uint8_t> bytes);
  // Appends an item and points the BlobRef at `ref_offset` to it.
  RecordBuilder& blob(uint32_t ref_offset, std::span<const uint8_t> bytes);
  // Appends a nested record and points the BlobRef at `ref_offset` to it.
  RecordBuilder& nested(uint32_t ref_offset, const RecordBuilder& inner);
  // Appends an array: its element table, then the items in order; the BlobArrayRef at `ref_offset`
  // gets the table's offset, the count, and as length the table and items together.
  RecordBuilder& array(uint32_t ref_offset, const std::vector<Bytes>& items);
  // Raw reference values, nothing appended: references that point where they should not.
  RecordBuilder& set_blob_ref(uint32_t ref_offset, BlobRef ref);
  RecordBuilder& set_array_ref(uint32_t ref_offset, BlobArrayRef ref);

  // The payload: fixed part, V, variable part, zeros up to the layout's minimum.
  Bytes build() const;

 private:
  uint8_t* field(uint32_t offset, size_t width);
  const uint8_t* field(uint32_t offset, size_t width) const;

  const RecordLayout* layout_;
  Bytes fixed_;
  Bytes variable_;
};

// The base of the builders with named setters: each setter writes one field of the fixed part and
// returns the builder itself, so setters chain.
template <typename Self>
class NamedRecord : public RecordBuilder {
 protected:
  using RecordBuilder::RecordBuilder;

  Self& with_u8(uint32_t offset, uint8_t value) { return set_u8(offset, value), self(); }
  Self& with_u32(uint32_t offset, uint32_t value) { return set_u32(offset, value), self(); }
  Self& with_u64(uint32_t offset, uint64_t value) { return set_u64(offset, value), self(); }
  Self& with_bit(uint32_t offset, unsigned bit, bool on) { return set_bit(offset, bit, on), self(); }
  Self& with_blob(uint32_t ref_offset, std::span<const uint8_t> bytes) { return blob(ref_offset, bytes), self(); }
  Self& with_nested(uint32_t ref_offset, const RecordBuilder& inner) { return nested(ref_offset, inner), self(); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// The IDSConfig nested in a CurrentServerPolicy, starting from the defaults the system applies to
// a zeroed block.
class IDSConfigRecord : public NamedRecord<IDSConfigRecord> {
 public:
  IDSConfigRecord();

  IDSConfigRecord& flags(uint8_t value) { return with_u8(0, value); }
  IDSConfigRecord& intrusion_detection_on(bool on) { return with_bit(1, 0, on); }
  IDSConfigRecord& detector_enable_bits(uint32_t value) { return with_u32(2, value); }
  IDSConfigRecord& enabled_action_mask(uint32_t value) { return with_u32(6, value); }
  // Bit 0 on, bits 1 and 2 select the lists.
  IDSConfigRecord& ip_list_group_flags(uint8_t value) { return with_u8(14, value); }
  IDSConfigRecord& ip_list_group_actions(uint32_t value) { return with_u32(15, value); }
  // The intrusion detectors' settings: durations in milliseconds, actions as enabled_action_mask.
  IDSConfigRecord& host_block_duration_ms(uint32_t value) { return with_u32(10, value); }
  IDSConfigRecord& port_scan_window_ms(uint32_t value) { return with_u32(35, value); }
  IDSConfigRecord& port_scan_threshold_ports(uint32_t value) { return with_u32(39, value); }
  IDSConfigRecord& port_scan_actions(uint32_t value) { return with_u32(43, value); }
  IDSConfigRecord& ddos_threshold_hosts(uint32_t value) { return with_u32(47, value); }
  IDSConfigRecord& ddos_report_flags(uint8_t value) { return with_u8(51, value); }
  IDSConfigRecord& ddos_actions(uint32_t value) { return with_u32(52, value); }
  IDSConfigRecord& dos_window_ms(uint32_t value) { return with_u32(56, value); }
  IDSConfigRecord& dos_actions(uint32_t value) { return with_u32(60, value); }
  IDSConfigRecord& dos_threshold_packets(uint32_t value) { return with_u32(64, value); }
  IDSConfigRecord& dos_threshold_bytes(uint64_t value) { return with_u64(68, value); }
  // The DoS thresholds of the service rules: 16-byte entries sorted by rule ID (dos_thresholds).
  IDSConfigRecord& dos_threshold_table(std::span<const uint8_t> bytes) { return with_blob(76, bytes); }
  IDSConfigRecord& arp_request_lifetime_ms(uint32_t value) { return with_u32(84, value); }
  IDSConfigRecord& arp_spoofing_actions(uint32_t value) { return with_u32(88, value); }
  IDSConfigRecord& unsolicited_arp_reply(uint8_t value) { return with_u8(92, value); }
  IDSConfigRecord& half_open_lifetime_ms(uint32_t value) { return with_u32(93, value); }
  IDSConfigRecord& syn_flood_threshold_connections(uint32_t value) { return with_u32(97, value); }
  IDSConfigRecord& syn_flood_actions(uint32_t value) { return with_u32(101, value); }
  IDSConfigRecord& invalid_packet_format_actions(uint32_t value) { return with_u32(105, value); }
  // 15-byte entries: the DoS service rules (dos_service_rules).
  IDSConfigRecord& exclusion_entries(std::span<const uint8_t> bytes) { return with_blob(109, bytes); }
  IDSConfigRecord& signature_intrusion_detection_on(bool on) { return with_bit(129, 0, on); }
  IDSConfigRecord& second_ip_list_group_flags(uint8_t value) { return with_u8(134, value); }
  IDSConfigRecord& second_ip_list_group_actions(uint32_t value) { return with_u32(135, value); }
  // Bit 0 on, bit 1 white list, bit 2 black list.
  IDSConfigRecord& url_list_flags(uint8_t value) { return with_u8(155, value); }
  IDSConfigRecord& url_list_actions(uint32_t value) { return with_u32(156, value); }
  // Bits 0 and 4.
  IDSConfigRecord& inspection_flags(uint8_t value) { return with_u8(176, value); }
  IDSConfigRecord& http_response_inspection_limit(uint64_t bytes) { return with_u64(0xB1, bytes); }
  IDSConfigRecord& http_request_inspection_limit(uint64_t bytes) { return with_u64(0xB9, bytes); }
  // {u16 first, u16 last} entries, little-endian, both inclusive.
  IDSConfigRecord& http_port_ranges(std::span<const uint8_t> bytes) { return with_blob(0xC1, bytes); }
  IDSConfigRecord& raw_stream_signatures_on(bool on) { return with_bit(201, 0, on); }
  IDSConfigRecord& packet_signatures_on(bool on) { return with_bit(202, 0, on); }
  // Bit 0 audit, bits 1 and 2 block.
  IDSConfigRecord& packet_signature_actions(uint32_t value) { return with_u32(203, value); }
  IDSConfigRecord& telemetry_bases_on(bool on) { return with_bit(207, 0, on); }
  IDSConfigRecord& telemetry_address_check(bool on) { return with_bit(207, 1, on); }
  IDSConfigRecord& telemetry_name_check(bool on) { return with_bit(207, 2, on); }
  // Bit 0 audit, bits 1 and 2 block.
  IDSConfigRecord& telemetry_action(uint32_t value) { return with_u32(208, value); }
};

// A DoS service rule, a 15-byte exclusion entry of the IDSConfig: the flags say which of the address
// family (bit 0), the IP protocol (bit 1) and the local port range (bit 2) a packet must match; a
// rule with flags 0 matches every packet.
struct DoSServiceRule {
  uint32_t flags = 0;
  uint16_t family = 0;
  uint8_t protocol = 0;
  uint16_t first_port = 0;
  uint16_t last_port = 0;
  uint32_t rule_id = 0;
};
inline constexpr size_t kDoSServiceRuleSize = 15;
Bytes dos_service_rules(std::span<const DoSServiceRule> rules);

// An entry of the IDSConfig's DoS threshold table: the thresholds of a service rule's ID (0: not
// checked).
struct DoSThreshold {
  uint32_t rule_id = 0;
  uint32_t packets = 0;
  uint64_t bytes = 0;
};
inline constexpr size_t kDoSThresholdSize = 16;
// The entries in the order given.
Bytes dos_thresholds(std::span<const DoSThreshold> entries);

// Record type 1, CurrentServerPolicy, starting from the system's defaults, without an IDSConfig
// (the reference at 184 is empty, which selects the default IDSConfig).
class CurrentServerPolicyRecord : public NamedRecord<CurrentServerPolicyRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_CURRENT_SERVER_POLICY;

  CurrentServerPolicyRecord();

  CurrentServerPolicyRecord& flags(uint8_t value) { return with_u8(0, value); }
  CurrentServerPolicyRecord& UDPVirtualConnectionLifeTime(uint32_t milliseconds) { return with_u32(5, milliseconds); }
  CurrentServerPolicyRecord& audit_max_held_records(uint32_t value) { return with_u32(9, value); }
  // 0: no folding.
  CurrentServerPolicyRecord& audit_repeat_window(uint32_t milliseconds) { return with_u32(13, milliseconds); }
  CurrentServerPolicyRecord& audit_writer_period(uint32_t milliseconds) { return with_u32(17, milliseconds); }
  CurrentServerPolicyRecord& smb_owner_idle_time(uint32_t milliseconds) { return with_u32(37, milliseconds); }
  CurrentServerPolicyRecord& smb_context_lifetime(uint32_t milliseconds) { return with_u32(41, milliseconds); }
  CurrentServerPolicyRecord& smb_lock_renewal_time(uint32_t milliseconds) { return with_u32(45, milliseconds); }
  // 45-byte NetAddrCondition records.
  CurrentServerPolicyRecord& internal_addresses(std::span<const uint8_t> conditions) {
    return with_blob(63, conditions);
  }
  CurrentServerPolicyRecord& excluded_addresses(std::span<const uint8_t> conditions) {
    return with_blob(71, conditions);
  }
  CurrentServerPolicyRecord& private_ranges_internal(bool on) { return with_u8(79, on ? 1 : 0); }
  CurrentServerPolicyRecord& internal_network_test(bool on) { return with_u8(80, on ? 1 : 0); }
  CurrentServerPolicyRecord& policy_mode(uint32_t value) { return with_u32(82, value); }
  CurrentServerPolicyRecord& learning_mode_on(bool on) { return with_bit(126, 1, on); }
  // The decimal number YYYYMMDDhhmmss.
  CurrentServerPolicyRecord& learning_mode_end_time(uint64_t value) { return with_u64(135, value); }
  CurrentServerPolicyRecord& connection_tracking_flags(uint8_t value) { return with_u8(171, value); }
  // The SEQ/ACK window of strict tracking and the tracking address list (45-byte NetAddrCondition
  // records), read when bit 2 of the tracking flags is set.
  CurrentServerPolicyRecord& connection_tracking_window(uint32_t value) { return with_u32(172, value); }
  CurrentServerPolicyRecord& connection_tracking_addresses(std::span<const uint8_t> conditions) {
    return with_blob(176, conditions);
  }
  // Nested at 184.
  CurrentServerPolicyRecord& IDSConfig(const IDSConfigRecord& config) {
    return with_nested(CURRENT_SERVER_POLICY_IDS_CONFIG_REF, config);
  }
};

// Record type 0, ConfigInformation, zeroed. The references at 0 and 8 are carried unread by the
// system; set them through the RecordBuilder calls.
class ConfigInformationRecord : public NamedRecord<ConfigInformationRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_CONFIG_INFORMATION;

  ConfigInformationRecord() : NamedRecord(kLayoutConfigInformation) {}

  ConfigInformationRecord& active_features(uint32_t value) { return with_u32(24, value); }
  // The array at 28 (config_information_item builds one), which the state record counts rules by.
  ConfigInformationRecord& items(const std::vector<Bytes>& items) {
    array(CONFIG_INFORMATION_ITEMS_REF, items);
    return *this;
  }
};

// An item of a ConfigInformation's array: `size` bytes, the id in the first four (a shorter item
// holds what fits of it), zeros after it. Items shorter than 48 bytes get no counters.
Bytes config_information_item(uint32_t id, size_t size = 48);

// A container: header, records in the order added, checksum.
class ContainerBuilder {
 public:
  ContainerBuilder& add(uint8_t type, std::span<const uint8_t> payload);
  ContainerBuilder& add(uint8_t type, const RecordBuilder& record);
  template <typename Record>
  ContainerBuilder& add(const Record& record) {
    return add(Record::kType, record);
  }

  size_t record_count() const { return records_.size(); }
  Bytes build() const;

 private:
  std::vector<std::pair<uint8_t, Bytes>> records_;
};

// Stores the checksum a blob needs in its header.
void seal(Bytes& blob);

// Sound configuration blobs, from the empty container to one of every record this writer knows:
// the round trips of the tests and the seeds of the fuzz target.
std::vector<std::pair<std::string, Bytes>> sample_blobs();

}  // namespace sd87::writer
