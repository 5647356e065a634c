// What Corbel's own code and the engine's tests and benchmark reach of the learning-mode engine
// beyond Report_Learning_Mode_Message.
//
// Kernel mode, PASSIVE_LEVEL.
#pragma once

#include "common/deferred_actions.h"
#include "common/hash_list.h"
#include "km/types.h"

// The sender: every 15 s while learning mode is on, every 60 s while it is off; started with the
// driver.
extern DeferredActionThread daLearnModeKMtoUMSender;

// The module step "Initialize_LearningModeEngine": the settings at their defaults (off), an empty
// queue, the configuration subscription with its call at once. A failure undoes what was done and
// is returned. Its clean-up stops the sender, unsubscribes and frees the queue with what it holds.
NTSTATUS Initialize_LearningModeEngine();
VOID Cleanup_LearningModeEngine();

// The sender's exchange: when more than `more_than` messages are queued, hands the queue to the
// caller (*taken, its one reference; obj_release frees it with its messages) and puts an empty one
// in its place; otherwise *taken is null. The status of a failed creation of the empty queue, the
// queue then staying; 0 otherwise, also while the engine is not running (nothing taken).
NTSTATUS LearningModeTakeQueue(LONG more_than, HashList** taken);
