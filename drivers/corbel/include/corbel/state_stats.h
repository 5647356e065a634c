// The state and statistics record: one snapshot of the kernel side's health and load that the
// user-mode side asks for through an outside driver of the product. Which components are
// registered, whether the user-mode service (component 17) is alive, how many tokens,
// associations and rules are held, what the active configuration's information record and
// learning-mode settings say, the status blocks that two components of the filter driver answer,
// and three product status slots. CommonDrv_GetStateAndStats serializes it into the caller's
// buffer as every serialized record of the system is laid out: a fixed part, a u32 variable-part
// length, and a variable part reached through references whose offsets count from its first byte.
//
// Kernel mode, PASSIVE_LEVEL: the components' user-control routines it calls may block.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "km/types.h"

#pragma pack(push, 1)

// A reference into the record's variable part.
struct StateStatsRef {
  ULONG length;
  ULONG offset;  // from the first byte of the variable part
};

// A product status slot. Its text (UTF-16, no terminator) is an option string's characters.
struct StateStatsSlot {
  ULONG status;
  ULONG flags;  // STATE_STATS_SLOT_*
  StateStatsRef text;
};

// The fixed part. Integers little-endian and unaligned.
struct StateStatsRecord {
  // One byte per component number 0 to 19: 1 when such a component is registered. Byte 17 then
  // becomes 1 when the user-mode service is alive (kStateStatsAliveByte), 0 otherwise.
  UCHAR components[20];
  ULONG access_token_count;  // saturated at 0xFFFFFFFF, as every count here
  ULONG association_count;
  UCHAR option13;     // bit 0 = bit 0 of option 13
  UCHAR config_read;  // bit 0: the active configuration could be read
  // A copy of the configuration's ConfigInformation record.
  StateStatsRef config_information;
  ULONG access_rule_count;  // without the rules taken from the packet-signature base
  ULONG auth_rule_count;
  // StateStatsItemCounters, one per item of the ConfigInformation's array that is long enough.
  StateStatsRef item_counters;
  ULONG pkt_signature_base_word;
  ULONG pkt_signature_rule_count;
  // The server policy's learning-mode settings: its bytes 110 to 125, bits 0 to 2 of its flags
  // byte 126, its u64 at 127 and its end time (the u64 at 135).
  UCHAR learning_mode_head[16];
  UCHAR learning_mode_flags;
  ULONG64 learning_mode_value127;
  ULONG64 learning_mode_end_time;
  // The status blocks components 6 and 15 answer (kStateStatsStatusBlockSize bytes each, copied as
  // they come); zero when the component did not answer.
  UCHAR vconn_helper_status[22];
  UCHAR netpkt_control_status[22];
  StateStatsSlot slots[3];
  UCHAR option10;   // bit 0 = bit 0 of option 10
  USHORT option11;  // option 11
  // The buffer's size less the fixed part, saturated at 0xFFFFFFFF.
  ULONG variable_length;
};

// One per-item counter. An id of 0 counts every rule.
struct StateStatsItemCounters {
  ULONG id;            // the item's first u32
  ULONG access_rules;  // whose group identifier (record offset 300) is the id
  ULONG auth_rules;    // whose u32 at record offset 196 is the id
};

#pragma pack(pop)

static_assert(sizeof(StateStatsRef) == 8 && sizeof(StateStatsSlot) == 16);
static_assert(offsetof(StateStatsRecord, access_token_count) == 20 &&
              offsetof(StateStatsRecord, association_count) == 24 && offsetof(StateStatsRecord, option13) == 28 &&
              offsetof(StateStatsRecord, config_read) == 29 && offsetof(StateStatsRecord, config_information) == 30 &&
              offsetof(StateStatsRecord, access_rule_count) == 38 &&
              offsetof(StateStatsRecord, auth_rule_count) == 42 && offsetof(StateStatsRecord, item_counters) == 46 &&
              offsetof(StateStatsRecord, pkt_signature_base_word) == 54 &&
              offsetof(StateStatsRecord, pkt_signature_rule_count) == 58 &&
              offsetof(StateStatsRecord, learning_mode_head) == 62 &&
              offsetof(StateStatsRecord, learning_mode_flags) == 78 &&
              offsetof(StateStatsRecord, learning_mode_value127) == 79 &&
              offsetof(StateStatsRecord, learning_mode_end_time) == 87 &&
              offsetof(StateStatsRecord, vconn_helper_status) == 95 &&
              offsetof(StateStatsRecord, netpkt_control_status) == 117 && offsetof(StateStatsRecord, slots) == 139 &&
              offsetof(StateStatsRecord, option10) == 187 && offsetof(StateStatsRecord, option11) == 188 &&
              offsetof(StateStatsRecord, variable_length) == 190);
static_assert(sizeof(StateStatsRecord) == 194 && sizeof(StateStatsItemCounters) == 12);

// The smallest buffer that takes a record: the fixed part and one byte.
constexpr ULONG64 kStateStatsMinimumSize = sizeof(StateStatsRecord) + 1;
// Byte 17 of the components: the user-mode service reported itself alive, or the driver started,
// less than kStateStatsAliveWindowMs ago.
constexpr ULONG kStateStatsAliveByte = 17;
constexpr ULONG64 kStateStatsAliveWindowMs = 300000;
// The ConfigInformation's items shorter than this get no counters.
constexpr ULONG kStateStatsItemMinimumSize = 48;

// StateStatsSlot.flags.
constexpr ULONG STATE_STATS_SLOT_OPTION_STATUS = 0x2;           // the status is an option's status word
constexpr ULONG STATE_STATS_SLOT_SERVICE_NOT_ALIVE = 0x4;       // the user-mode service is not alive
constexpr ULONG STATE_STATS_SLOT_NO_VCONN_HELPER = 0x10;        // component 6 did not answer
constexpr ULONG STATE_STATS_SLOT_NO_NETPKT_CONTROL = 0x20;      // component 15 did not answer
constexpr ULONG STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER = 0x40;  // component 8 is not registered

// The status of every slot while a part of the product is missing.
constexpr ULONG kStateStatsEmergencyStatus = 0x887A002D;

// What the record asks components 6 and 15 with: the request their user-control routines take,
// a code and the block to fill. Component 6 reads it as its VConnHelperRequest, component 15 as
// {u64 code, block}: the reserved word is 0 for both.
struct StateStatsStatusRequest {
  ULONG code;
  ULONG reserved;
  PVOID block;
};
static_assert(sizeof(StateStatsStatusRequest) == 16 && offsetof(StateStatsStatusRequest, block) == 8);

// Both status blocks are this long.
constexpr ULONG kStateStatsStatusBlockSize = 22;
// The request of component 15 that answers its intrusion-detection status block (component 6's is
// kVConnHelperStatusSnapshot, corbel/vconn_helper.h).
constexpr ULONG kNetPktControlIdsStatus = 0;

extern "C" {

// Fills the record into `buffer`: zeroes all `buffer_size` bytes, writes `buffer_size` to `*size`
// and the record over it. STATUS_BUFFER_TOO_SMALL, nothing written, for a buffer of fewer than
// kStateStatsMinimumSize bytes or a null pointer. Otherwise 0, also when the record is cut short.
// The record fills in this order: options, components, counts, then from the active configuration
// the rule counts, the packet-signature values, the ConfigInformation copy, the per-item counters
// and the learning-mode settings, then the answers of components 6 and 15, the alive byte and the
// status slots with their texts. A variable part that does not fit (or per-item counters that
// cannot be allocated) ends the filling there: whatever comes after it stays zero.
DRIVER_EXPORT NTSTATUS CommonDrv_GetStateAndStats(PVOID buffer, ULONG64 buffer_size, PULONG64 size);

}  // extern "C"
