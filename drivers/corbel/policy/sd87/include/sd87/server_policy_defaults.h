// The defaults of the CurrentServerPolicy and of its IDSConfig: what every configuration snapshot
// holds until a server-policy record replaces them, what a record whose IDSConfig is missing or
// malformed gets, and where a module that keeps its own copy of some settings starts. They are
// what the system reads in a block of zero bytes with some fields set, so each record's fixed part
// is spelled out below field by field, and the defaults name the fields they set: every field left
// out is 0, the references stay empty and the variable-part length 0. Fields whose role this
// system does not know are named by their offset; their owners read them.
//
// The structs only give the defaults their names and places: records are still read through
// common/bytes.h, never through these types. Built at compile time, so the blocks are ready before
// any snapshot exists and never change; the writers of blobs start from the same blocks.
//
// Kernel mode, read-only data: any IRQL; plain C++ as well.
#pragma once

#include <array>
#include <bit>
#include <cstddef>

#include "common/bytes.h"
#include "corbel/config.h"
#include "km/types.h"
#include "sd87/record_layout.h"

#pragma pack(push, 1)

// Two 14-byte groups of one shape in the learning-mode block of the CurrentServerPolicy.
struct ServerPolicySettingsGroup {
  UCHAR field_0;
  UCHAR field_1;
  ULONG field_2;
  ULONG field_6;
  ULONG field_10;
};

// The CurrentServerPolicy's fixed part (record type 1), its offsets in the comments.
struct ServerPolicyFields {
  UCHAR flags;                                 // 0: bit 1 read by connection tracking
  ULONG field_1;                               // 1
  ULONG udp_virtual_connection_lifetime_ms;    // 5: UDPVirtualConnectionLifeTime
  ULONG audit_max_held_records;                // 9: audit records held at most
  ULONG audit_repeat_window_ms;                // 13: 0 turns the folding of repeats off
  ULONG audit_writer_period_ms;                // 17: never below 500 in use
  ULONG field_21;                              // 21
  ULONG field_25;                              // 25
  ULONG field_29;                              // 29
  ULONG field_33;                              // 33
  ULONG smb_owner_idle_time_ms;                // 37: SMB client locking
  ULONG smb_context_lifetime_ms;               // 41: SMB client locking, contexts and names
  ULONG smb_lock_renewal_time_ms;              // 45: SMB client locking
  ULONG field_49;                              // 49
  ULONG64 field_53;                            // 53
  USHORT field_61;                             // 61
  UCHAR internal_addresses[BLOB_REF_SIZE];     // 63: 45-byte address conditions
  UCHAR excluded_addresses[BLOB_REF_SIZE];     // 71: the same conditions
  UCHAR private_ranges_internal;               // 79: non-zero: private ranges count as internal
  UCHAR internal_network_test;                 // 80: non-zero: the internal-network test is on
  UCHAR field_81;                              // 81
  ULONG policy_mode;                           // 82: read by the access and authentication checks
  ULONG access_check_mode;                     // 86: read by the access checks' policy mode
  ULONG field_90;                              // 90
  ULONG field_94;                              // 94
  ULONG field_98;                              // 98
  ULONG field_102;                             // 102
  ULONG field_106;                             // 106
  UCHAR learning_mode_block_start[16];         // 110: the 61-byte learning-mode block is 110 to 170
  UCHAR learning_mode_flags;                   // 126: bit 1 learning mode on
  ULONG64 field_127;                           // 127
  ULONG64 learning_mode_end_time;              // 135: the decimal number YYYYMMDDhhmmss
  ServerPolicySettingsGroup settings_group;    // 143
  ServerPolicySettingsGroup settings_group_2;  // 157
  UCHAR connection_tracking_flags;             // 171: bits 0 and 1 read by connection tracking
  ULONG field_172;                             // 172
  UCHAR reference_176[BLOB_REF_SIZE];          // 176
  UCHAR ids_config[BLOB_REF_SIZE];             // 184: empty selects the default IDSConfig
  UCHAR reference_192[BLOB_REF_SIZE];          // 192
  ULONG variable_length;                       // 200
};

// The IDSConfig's fixed part, nested in the CurrentServerPolicy. Action fields are masks of
// 0x01 report, 0x02 block the remote host, 0x04 drop the packet, 0x08 slow down.
struct IDSConfigFields {
  UCHAR flags;                               // 0: bit 1 only frames for the adapter's own address
  UCHAR intrusion_detection;                 // 1: bit 0 on
  ULONG detector_enable_bits;                // 2: port scan, DoS, DDoS, ARP, format, SYN flood
  ULONG enabled_action_mask;                 // 6: every detector's action is masked with it
  ULONG host_block_duration_ms;              // 10
  UCHAR ip_list_group_flags;                 // 14: bit 0 on, bits 1 and 2 select the lists
  ULONG ip_list_group_actions;               // 15: for a listed remote address
  UCHAR reference_19[BLOB_REF_SIZE];         // 19
  UCHAR reference_27[BLOB_REF_SIZE];         // 27
  ULONG port_scan_window_ms;                 // 35: below 1000 counts as 1000
  ULONG port_scan_threshold_ports;           // 39: distinct local ports
  ULONG port_scan_actions;                   // 43
  ULONG ddos_threshold_hosts;                // 47: flagged remote hosts
  UCHAR ddos_report_flags;                   // 51
  ULONG ddos_actions;                        // 52
  ULONG dos_window_ms;                       // 56: below 1000 counts as 1000
  ULONG dos_actions;                         // 60
  ULONG dos_threshold_packets;               // 64
  ULONG64 dos_threshold_bytes;               // 68
  UCHAR dos_threshold_table[BLOB_REF_SIZE];  // 76: 16-byte entries
  ULONG arp_request_lifetime_ms;             // 84
  ULONG arp_spoofing_actions;                // 88
  UCHAR unsolicited_arp_reply;               // 92: bit 0 verify it, bit 1 block it
  ULONG half_open_lifetime_ms;               // 93: SYN flood
  ULONG syn_flood_threshold_connections;     // 97: half-open connections
  ULONG syn_flood_actions;                   // 101
  ULONG invalid_packet_format_actions;       // 105
  UCHAR exclusion_entries[BLOB_REF_SIZE];    // 109: 15-byte entries
  UCHAR array_117[BLOB_ARRAY_REF_SIZE];      // 117
  UCHAR signature_intrusion_detection;       // 129: bit 0 on
  ULONG field_130;                           // 130
  UCHAR ip_list_group_flags_2;               // 134: the bits of offset 14, for the stream handlers
  ULONG ip_list_group_actions_2;             // 135
  UCHAR reference_139[BLOB_REF_SIZE];        // 139
  UCHAR field_147[8];                        // 147
  UCHAR url_list_flags;                      // 155: bit 0 on, bit 1 white list, bit 2 black list
  ULONG url_list_actions;                    // 156: bits 1 and 2 block
  UCHAR reference_160[BLOB_REF_SIZE];        // 160
  UCHAR reference_168[BLOB_REF_SIZE];        // 168
  UCHAR inspection_flags;                    // 176: HTTP inspection, bits 0 and 4
  ULONG64 response_inspection_limit_bytes;   // 177
  ULONG64 request_inspection_limit_bytes;    // 185
  UCHAR http_port_ranges[BLOB_REF_SIZE];     // 193: {u16 first, u16 last} entries
  UCHAR raw_stream_signatures;               // 201: bit 0 on
  UCHAR packet_signatures;                   // 202: bit 0 on
  ULONG packet_signature_actions;            // 203: bit 0 audit, bits 1 and 2 block
  UCHAR telemetry_bases;                     // 207: bit 0 on, bit 1 addresses, bit 2 DNS names
  ULONG telemetry_actions;                   // 208: reported on a hit
  UCHAR reference_212[BLOB_REF_SIZE];        // 212
  ULONG variable_length;                     // 220
};

#pragma pack(pop)

static_assert(sizeof(ServerPolicyFields) == kServerPolicyVarLengthOffset + 4);
static_assert(offsetof(ServerPolicyFields, ids_config) == CURRENT_SERVER_POLICY_IDS_CONFIG_REF);
static_assert(offsetof(ServerPolicyFields, variable_length) == kServerPolicyVarLengthOffset);
static_assert(sizeof(IDSConfigFields) == kIDSConfigVarLengthOffset + 4);
static_assert(offsetof(IDSConfigFields, exclusion_entries) == kIDSConfigExclusionEntriesRef);
static_assert(offsetof(IDSConfigFields, variable_length) == kIDSConfigVarLengthOffset);

inline constexpr ServerPolicySettingsGroup kServerPolicySettingsGroupDefaults = {
    .field_0 = 12,
    .field_2 = 2000,
    .field_6 = 10,
    .field_10 = 100,
};

inline constexpr ServerPolicyFields kServerPolicyDefaults = {
    .field_1 = 4,
    .udp_virtual_connection_lifetime_ms = 15000,  // 15 s
    .audit_max_held_records = 10000,
    .audit_repeat_window_ms = 10000,  // 10 s
    .audit_writer_period_ms = 3000,   // 3 s
    .field_21 = 40,
    .field_25 = 4,
    .field_29 = 7200000,
    .field_33 = 255,
    .smb_owner_idle_time_ms = 30000,    // 30 s
    .smb_context_lifetime_ms = 300000,  // 5 min
    .smb_lock_renewal_time_ms = 30000,  // 30 s
    .field_49 = 300,
    .field_53 = 3600,
    .access_check_mode = 1,
    .field_90 = 300,
    .field_94 = 70,
    .field_98 = 60,
    .field_102 = 3,
    .field_106 = 1,
    .learning_mode_flags = 8,  // learning mode off
    .settings_group = kServerPolicySettingsGroupDefaults,
    .settings_group_2 = kServerPolicySettingsGroupDefaults,
    .field_172 = 0x1000000,
};

// Intrusion detection, signature detection and the URL lists start off; packet signatures and
// the telemetry bases on.
inline constexpr IDSConfigFields kIDSConfigDefaults = {
    .flags = 1,
    .enabled_action_mask = 15,         // every action
    .host_block_duration_ms = 300000,  // 5 min
    .ip_list_group_flags = 14,         // bit 0 clear: off
    .ip_list_group_actions = 5,        // report and drop
    .port_scan_window_ms = 60000,      // 1 min
    .port_scan_threshold_ports = 200,
    .port_scan_actions = 3,  // report and block the host
    .ddos_threshold_hosts = 1000,
    .ddos_report_flags = 2,            // without ports and protocol
    .ddos_actions = 1,                 // report
    .dos_window_ms = 60000,            // 1 min
    .dos_actions = 9,                  // report and slow down
    .dos_threshold_packets = 524288,   // 0x80000
    .dos_threshold_bytes = 786432000,  // 750 MiB
    .arp_request_lifetime_ms = 1500,   // 1.5 s
    .arp_spoofing_actions = 5,         // report and drop
    .unsolicited_arp_reply = 3,        // verify and block
    .half_open_lifetime_ms = 10000,    // 10 s
    .syn_flood_threshold_connections = 5,
    .syn_flood_actions = 5,              // report and drop
    .invalid_packet_format_actions = 1,  // report
    .ip_list_group_flags_2 = 14,         // bit 0 clear: off
    .ip_list_group_actions_2 = 5,        // report and drop
    .url_list_flags = 6,                 // off, both lists selected
    .url_list_actions = 5,
    .response_inspection_limit_bytes = ~ULONG64{0},  // no limit
    .request_inspection_limit_bytes = ~ULONG64{0},   // no limit
    .packet_signatures = 1,
    .packet_signature_actions = 5,  // audit and block
    .telemetry_bases = 6,           // off, addresses and DNS names selected
    .telemetry_actions = 4,
};

// A fixed part as the bytes of a record: the fields little-endian, then zero bytes up to `Size`.
template <size_t Size, typename Fields>
constexpr std::array<UCHAR, Size> ServerPolicyDefaultsBlock(const Fields& fields) {
  static_assert(std::endian::native == std::endian::little, "the fields are laid out as the record stores them");
  static_assert(Size >= sizeof(Fields));
  const auto bytes = std::bit_cast<std::array<UCHAR, sizeof(Fields)>>(fields);
  std::array<UCHAR, Size> block{};
  for (size_t i = 0; i < bytes.size(); ++i) block[i] = bytes[i];
  return block;
}

inline constexpr std::array<UCHAR, kServerPolicyFixedSize> kDefaultServerPolicy =
    ServerPolicyDefaultsBlock<kServerPolicyFixedSize>(kServerPolicyDefaults);
inline constexpr std::array<UCHAR, kIDSConfigFixedSize> kDefaultIDSConfig =
    ServerPolicyDefaultsBlock<kIDSConfigFixedSize>(kIDSConfigDefaults);
