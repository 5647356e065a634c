// The process record: what Corbel knows of one process (its IDs, exit status, session identity,
// image paths in three forms, command line, the user and group SIDs of its primary token and the
// user name of its logon session), as one self-contained block. The access rules read its SIDs
// and normalized path, the process-monitor exports its session identity and DOS paths, and the
// same bytes go unchanged to the user-mode client as message KMTOUM_MSG_PROCESS_RECORD.
//
// Little-endian and packed: the fields after `running` sit at odd offsets. The variable part
// starts at byte 137 and every piece offset, group-index entries included, counts from there.
// Pieces lie back to back in the order the builder fills them (image path, user SID, group SIDs,
// logon user name, command line, user image path, DOS image name, normalized path); an absent
// piece has length 0 and offset 0, a present one a nonzero length. Strings are UTF-16 without a
// terminator, SIDs binary. The normalized path is upper case.
#pragma once

#include <cstddef>

#include "corbel/kmtoum.h"
#include "corbel/session_identity.h"
#include "km/types.h"

#pragma pack(push, 1)

// A string or SID piece of the variable part.
struct ProcessNotifyPiece {
  ULONG length;  // bytes; 0 when absent
  ULONG offset;  // from the start of the variable part
};

// The group SIDs: `count` index entries {u32 offset, u32 length} (offset first) at
// `index_offset`, followed by the SIDs; `total_size` covers both.
struct ProcessNotifyGroupList {
  ULONG total_size;
  ULONG index_offset;
  ULONG count;
};

struct ProcessNotifyGroupIndexEntry {
  ULONG offset;  // from the start of the variable part
  ULONG length;
};

struct ProcessNotifyRecord {
  KmToUmMessageHeader header;  // size of the whole record, type KMTOUM_MSG_PROCESS_RECORD
  ULONG flags;                 // kProcessNotifyResent while being sent again
  UCHAR running;               // 1 when built, 0 once the process has stopped
  ULONG pid;                   // low 32 bits
  ULONG parent_pid;            // low 32 bits
  ULONG64 unique_pid;
  ULONG64 parent_unique_pid;
  NTSTATUS exit_status;  // STATUS_PENDING while running
  SessionIdentity session;
  ProcessNotifyPiece image_path;
  ProcessNotifyPiece dos_image_name;
  ProcessNotifyPiece user_image_path;
  ProcessNotifyPiece command_line;
  ProcessNotifyPiece normalized_path;
  ProcessNotifyPiece user_sid;
  ProcessNotifyPiece logon_user_name;
  ProcessNotifyGroupList groups;
  ULONG variable_size;  // max(V, 1), V being the eight lengths summed
  // The variable part follows.
};

#pragma pack(pop)

static_assert(offsetof(ProcessNotifyRecord, flags) == 20 && offsetof(ProcessNotifyRecord, running) == 24 &&
              offsetof(ProcessNotifyRecord, pid) == 25 && offsetof(ProcessNotifyRecord, parent_pid) == 29 &&
              offsetof(ProcessNotifyRecord, unique_pid) == 33 &&
              offsetof(ProcessNotifyRecord, parent_unique_pid) == 41 &&
              offsetof(ProcessNotifyRecord, exit_status) == 49 && offsetof(ProcessNotifyRecord, session) == 53 &&
              offsetof(ProcessNotifyRecord, image_path) == 65 && offsetof(ProcessNotifyRecord, dos_image_name) == 73 &&
              offsetof(ProcessNotifyRecord, user_image_path) == 81 &&
              offsetof(ProcessNotifyRecord, command_line) == 89 &&
              offsetof(ProcessNotifyRecord, normalized_path) == 97 && offsetof(ProcessNotifyRecord, user_sid) == 105 &&
              offsetof(ProcessNotifyRecord, logon_user_name) == 113 && offsetof(ProcessNotifyRecord, groups) == 121 &&
              offsetof(ProcessNotifyRecord, variable_size) == 133);
static_assert(sizeof(ProcessNotifyRecord) == 137);

constexpr ULONG kProcessNotifyResent = 0x1;  // ProcessNotifyRecord.flags
// A record without variable data still holds one byte of it.
constexpr ULONG kProcessNotifyRecordMinSize = sizeof(ProcessNotifyRecord) + 1;

inline const UCHAR* ProcessNotifyRecord_VariablePart(const ProcessNotifyRecord* record) {
  return reinterpret_cast<const UCHAR*>(record) + sizeof(ProcessNotifyRecord);
}
