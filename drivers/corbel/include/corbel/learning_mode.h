// Learning mode: the drivers report what they see (which process talked to which address, and
// what each service's rules would have decided) as LearningModeMessage records, from which the
// user-mode side proposes rules. Corbel keeps them, each distinct record once and at most 5000
// (the oldest going first), and while learning mode is on sends them in batches to the user-mode
// client through component 1 (message KMTOUM_MSG_LEARNING_MODE, corbel/kmtoum.h): every 15 s, once
// a client has subscribed to that message type. While learning mode is off they are dropped unsent.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/net_addr.h"
#include "km/types.h"

#pragma pack(push, 1)

// One side's application. `flags` bit 0: `process_id` is set; Corbel completes
// `unique_process_id` (0 until known).
struct LearningModeProcess {
  UCHAR flags;
  ULONG process_id;
  ULONG64 unique_process_id;
};

constexpr UCHAR kLearningModeProcessPresent = 0x01;

// The 93-byte record, zeroed and filled by the reporter; Corbel completes the unique IDs of the two
// processes. Two records are the same message when all 93 bytes are equal.
struct LearningModeMessage {
  ULONG version;    // 1 from the connection reporters; the packet filter leaves it 0
  ULONG direction;  // 0 or 1, as the reporter defines it
  NetAddr remote;
  NetAddr local;
  LearningModeProcess source;       // the application on the connection's source side
  LearningModeProcess destination;  // and on its destination side
  UCHAR adapter_connection_id[16];  // the reporter's; not read by Corbel
  UCHAR flags;                      // the reporter's verdict and rule bits; not read by Corbel
};

#pragma pack(pop)

static_assert(sizeof(LearningModeProcess) == 13);
static_assert(offsetof(LearningModeMessage, direction) == 4 && offsetof(LearningModeMessage, remote) == 8 &&
              offsetof(LearningModeMessage, local) == 29 && offsetof(LearningModeMessage, source) == 50 &&
              offsetof(LearningModeMessage, destination) == 63 &&
              offsetof(LearningModeMessage, adapter_connection_id) == 76 && offsetof(LearningModeMessage, flags) == 92);
static_assert(sizeof(LearningModeMessage) == 93);

extern "C" {

// First completes the caller's record: a process slot whose flag is set, with a process ID but no
// unique ID, gets the unique ID the process monitor knows for it (0 for a process it does not
// know). Then queues a copy for user mode unless an identical one is pending; with 5000 queued, the
// oldest makes room ("Too many learning-mode messages in the queue" at "warn" for every report while
// the queue is full). A message that cannot be allocated is lost. Always 0, for a null message
// too, which is ignored.
DRIVER_EXPORT NTSTATUS Report_Learning_Mode_Message(LearningModeMessage* message);

}  // extern "C"
