// The learning-mode engine: the reported LearningModeMessage records, de-duplicated in the queue
// hltLearningMessages (at most 5000, the oldest going first), and the deferred action
// daLearnModeKMtoUMSender, which sends them in batches to the user-mode client through component
// 1 while a client has subscribed and learning mode is on, and drops them while it is off.
//
// Learning mode is on while the current server policy's learning-mode flags say so and its end
// time has not passed. The end time is a decimal YYYYMMDDhhmmss in UTC, compared with the system
// time at every configuration update and at every sender round: once it has passed, the engine's
// copy of the settings and the active snapshot's on bit are cleared, as an update would, so the
// state record shows it off and the queue goes unsent.
//
// One engine lock guards the queue pointer, the queue (a hash-list object without a lock of its
// own) and the settings copy. The sender holds it only to look at the queue's length and to
// exchange the queue for an empty one; the batch is built and sent from the queue it took.
//
// Kernel mode: Report_Learning_Mode_Message up to DISPATCH_LEVEL (the process look-up and the
// entries' allocator allow it); the configuration callback, the sender and the module steps at
// PASSIVE_LEVEL.

#include "corbel/learning_mode.h"

#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/deferred_actions.h"
#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "corbel/config.h"
#include "corbel/kmtoum.h"
#include "corbel/process_monitor.h"
#include "framework/kmtoum_send.h"
#include "framework/learning_mode/learning_mode_internal.h"
#include "km/interlocked.h"
#include "km/km.h"
#include "km/status.h"
#include "policy/config/config_store.h"
#include "sd87/server_policy_defaults.h"

namespace {

constexpr ULONG kMessageBytes = sizeof(LearningModeMessage);

// The learning-mode settings: bytes 110 to 170 of the server policy, of which the engine reads
// the flags and the end time.
constexpr ULONG kSettingsOffset = offsetof(ServerPolicyFields, learning_mode_block_start);
constexpr ULONG kSettingsBytes = 61;
constexpr ULONG kSettingsFlags = offsetof(ServerPolicyFields, learning_mode_flags) - kSettingsOffset;
constexpr ULONG kSettingsEndTime = offsetof(ServerPolicyFields, learning_mode_end_time) - kSettingsOffset;
constexpr UCHAR kLearningModeOn = 0x02;
static_assert(kSettingsFlags == 16 && kSettingsEndTime == 25);

constexpr ULONG kQueueBuckets = 64;
constexpr LONG kQueueLimit = 5000;
// A round sends on while more than this many messages came during its last send; fewer wait for
// the next period.
constexpr LONG kLaterBatchMinimum = 10;

constexpr LONG64 kPeriodOn = 15LL * 10000000;   // 15 s while learning mode is on
constexpr LONG64 kPeriodOff = 60LL * 10000000;  // 60 s while it is off

// The last year a system time can hold; a larger one (the digits above 10^10 may reach 1.8 * 10^9)
// is no time at all.
constexpr ULONG64 kLastYear = 30827;

// The batch: the message head, the count, then the queued messages in queue order.
constexpr ULONG kBatchCount = sizeof(KmToUmMessageHeader);
constexpr ULONG kBatchHead = kBatchCount + sizeof(ULONG);
static_assert(kBatchHead == 24);

struct LearningEntry {
  LIST_ENTRY bucket_link;
  LIST_ENTRY order_link;  // right after the bucket link, as the list wants it
  UCHAR message[kMessageBytes];
};

FixedAlloc entry_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(LearningEntry), km::pool_tag("tlmm"), 0};
const ObjClass kEntryClass = {kObjClassSignature, nullptr, nullptr, obj_free_fixed, &entry_blocks, nullptr};

const VarAlloc gBatchAlloc = {PagedPool, km::pool_tag("tlmb"), NormalPoolPriority, 0};

// The bucket comes from bytes 10, 22, 24, 25 and 46 of the message: two pieces of the remote
// address, its protocol and port, and the local port.
ULONG64 entry_bucket(PVOID entry) {
  const UCHAR* message = static_cast<LearningEntry*>(entry)->message;
  const ULONG sum = ULONG{read_le16(message + 10)} + read_le16(message + 22) + message[24] + read_le16(message + 25) +
                    read_le16(message + 46);
  return sum & (kQueueBuckets - 1);
}

NTSTATUS match_entry(PVOID entry, PVOID key) {
  return std::memcmp(static_cast<LearningEntry*>(entry)->message, key, kMessageBytes) == 0 ? STATUS_SUCCESS
                                                                                           : STATUS_NOT_FOUND;
}

const HashList kQueueTemplate =
    HASH_LIST_RECORD("hltLearningMessages", kQueueBuckets, kHashListReferences | kHashListOrderList, LearningEntry,
                     bucket_link, entry_bucket);

struct LearningModeEngine {
  RecursiveSpinLock lock;
  HashList* queue;                 // hltLearningMessages; null while the module is not started
  UCHAR settings[kSettingsBytes];  // the copy of the current server policy's block
  UCHAR config_subscribed;
};

LearningModeEngine gEngine = {};

void lock_engine() { recursive_spinlock_acquire(&gEngine.lock); }
void unlock_engine() { recursive_spinlock_release(&gEngine.lock); }

LearningEntry* entry_of_order_link(LIST_ENTRY* link) {
  return reinterpret_cast<LearningEntry*>(reinterpret_cast<UCHAR*>(link) - offsetof(LearningEntry, order_link));
}

// ---- Reporting

// The unique ID of a process slot the reporter named but could not identify.
VOID complete_process(LearningModeProcess* slot) {
  if ((slot->flags & kLearningModeProcessPresent) == 0 || slot->process_id == 0 || slot->unique_process_id != 0) {
    return;
  }
  ProcessMonInfo* process = nullptr;
  ULONG64 unique_pid = 0;
  if (NT_SUCCESS(ProcessMon_LookupProcessByPID(slot->process_id, &process)) &&
      !NT_SUCCESS(ProcessMonInfo_GetUniquePID(process, &unique_pid))) {
    unique_pid = 0;
  }
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
  slot->unique_process_id = unique_pid;
}

// Queues a copy unless an identical message waits; with the queue full the oldest makes room.
// Under the engine lock.
VOID queue_message(const LearningModeMessage* message) {
  HashList* queue = gEngine.queue;
  if (queue == nullptr) return;  // the engine is not running: nobody would send it
  const bool full = ReadNoFence(&queue->count) >= kQueueLimit;
  if (full) LOG_WARN("Too many learning-mode messages in the queue");

  LearningEntry key_entry;
  std::memcpy(key_entry.message, message, kMessageBytes);
  PVOID found = nullptr;
  if (HashListFindEntryInBucket(queue, entry_bucket(&key_entry), match_entry, key_entry.message, nullptr, &found) ==
      STATUS_SUCCESS) {
    obj_release(found);
    return;
  }

  PVOID body = nullptr;
  if (!NT_SUCCESS(obj_create(&kEntryClass, &body))) return;  // lost: no memory for its entry
  auto* entry = static_cast<LearningEntry*>(body);
  std::memcpy(entry->message, message, kMessageBytes);
  const NTSTATUS status = HashListInsertHead(queue, entry);
  obj_release(entry);  // the queue holds its own reference once inserted
  if (!NT_SUCCESS(status) || !full) return;
  PVOID oldest = nullptr;
  if (HashListPopEntry(queue, &oldest, FALSE) == STATUS_SUCCESS) obj_release(oldest);
}

}  // namespace

extern "C" NTSTATUS Report_Learning_Mode_Message(LearningModeMessage* message) {
  if (message == nullptr) return STATUS_SUCCESS;
  complete_process(&message->source);
  complete_process(&message->destination);
  lock_engine();
  queue_message(message);
  unlock_engine();
  return STATUS_SUCCESS;
}

namespace {

// ---- Settings

bool is_on(const UCHAR* settings) { return (settings[kSettingsFlags] & kLearningModeOn) != 0; }

// Whether learning mode that ends at `end_time` (YYYYMMDDhhmmss, UTC) must be off now: the time has
// come, or it is no time (0, a month 13, a year past what a system time holds).
bool end_time_reached(ULONG64 end_time) {
  const ULONG64 year = end_time / 10000000000ULL;
  if (year > kLastYear) return true;
  TIME_FIELDS fields = {};
  fields.Year = static_cast<CSHORT>(year);
  fields.Month = static_cast<CSHORT>(end_time / 100000000 % 100);
  fields.Day = static_cast<CSHORT>(end_time / 1000000 % 100);
  fields.Hour = static_cast<CSHORT>(end_time / 10000 % 100);
  fields.Minute = static_cast<CSHORT>(end_time / 100 % 100);
  fields.Second = static_cast<CSHORT>(end_time % 100);
  LARGE_INTEGER end;
  if (!RtlTimeFieldsToTime(&fields, &end)) return true;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return end.QuadPart <= now.QuadPart;
}

VOID set_sender_period(LONG64 period) { InterlockedExchange64(&daLearnModeKMtoUMSender.params->period, period); }

// Takes the settings of a snapshot's server policy: turns its learning mode off when the end time
// has passed (the one change a snapshot may see after it became active, made with an atomic
// operation since its readers do not take the engine lock), copies them, and reports a change of
// state. Under the engine lock, so that an update and a round's check keep their order.
VOID apply_settings(UCHAR* snapshot_settings) {
  if (is_on(snapshot_settings) && end_time_reached(read_le64(snapshot_settings + kSettingsEndTime))) {
    InterlockedAnd8(reinterpret_cast<CHAR volatile*>(snapshot_settings + kSettingsFlags),
                    static_cast<CHAR>(~kLearningModeOn));
  }
  const bool was_on = is_on(gEngine.settings);
  std::memcpy(gEngine.settings, snapshot_settings, kSettingsBytes);
  const bool now_on = is_on(gEngine.settings);
  if (was_on == now_on) return;
  LOG_INFO("Learning mode state changed. New state: %s", now_on ? "ACTIVE" : "OFF");
  set_sender_period(now_on ? kPeriodOn : kPeriodOff);
}

// The snapshot's whole-record server policy, writable for the end-time change; null when it has
// none.
UCHAR* settings_of(AuthModCfg* cfg) {
  const UCHAR* policy = nullptr;
  if (!NT_SUCCESS(Config_Get_Current_Server_Policy(cfg, &policy))) return nullptr;
  return const_cast<UCHAR*>(policy) + kSettingsOffset;
}

VOID on_config_updated(AuthModCfg* cfg) {
  UCHAR* settings = settings_of(cfg);
  if (settings == nullptr) return;
  lock_engine();
  apply_settings(settings);
  unlock_engine();
}

// A round's look at the end time: while learning mode is on, the active snapshot's settings are
// taken again, which turns it off once the end time has passed. The snapshot is taken under the
// engine lock, so an update that activates a newer one is applied after this.
VOID check_end_time() {
  AuthModCfg* cfg = nullptr;
  lock_engine();
  if (is_on(gEngine.settings) && NT_SUCCESS(AuthModCfgGetActive(&cfg))) {
    UCHAR* settings = settings_of(cfg);
    if (settings != nullptr) apply_settings(settings);
  }
  unlock_engine();
  Config_ReleaseCfgRef(cfg);  // after the lock: the last reference may destroy the snapshot
}

bool learning_mode_on() {
  lock_engine();
  const bool on = is_on(gEngine.settings);
  unlock_engine();
  return on;
}

// ---- Sending

NTSTATUS SendLearningModeMessagesToUM(HashList* batch) {
  const auto count = static_cast<ULONG>(ReadNoFence(&batch->count));
  const ULONG size = kBatchHead + kMessageBytes * count;  // at most 24 + 93 * 5000
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&gBatchAlloc, size, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* message = static_cast<UCHAR*>(block);
  std::memset(message, 0, kBatchHead);
  auto* header = static_cast<KmToUmMessageHeader*>(block);
  header->size = size;
  header->type = KMTOUM_MSG_LEARNING_MODE;
  write_le32(message + kBatchCount, count);
  // The order list runs newest first: the queue starts at its tail.
  UCHAR* next = message + kBatchHead;
  for (LIST_ENTRY* link = batch->order.Blink; link != &batch->order; link = link->Blink) {
    std::memcpy(next, entry_of_order_link(link)->message, kMessageBytes);
    next += kMessageBytes;
  }
  status = KmToUmGetClientResponse(header, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("KmToUmNotifyClient", status);
  mem_free_n(&gBatchAlloc, block);
  return status;
}

NTSTATUS LearnModeKMtoUMSender(PVOID) {
  check_end_time();
  BOOLEAN subscribed = FALSE;
  if (!NT_SUCCESS(KmToUmIsSubscribed(KMTOUM_MSG_LEARNING_MODE, &subscribed))) return STATUS_SUCCESS;
  if (subscribed == FALSE) {
    LOG_WARN("No subscribers for learning mode messages");
    return STATUS_SUCCESS;
  }
  for (LONG more_than = 0;; more_than = kLaterBatchMinimum) {
    HashList* batch = nullptr;
    if (!NT_SUCCESS(LearningModeTakeQueue(more_than, &batch)) || batch == nullptr) break;
    if (learning_mode_on()) {
      const NTSTATUS status = SendLearningModeMessagesToUM(batch);
      if (!NT_SUCCESS(status)) LOG_FAILED("SendLearningModeMessagesToUM", status);
    }
    obj_release(batch);  // sent or not, the batch's messages go with it
  }
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("tlmm", entry_blocks);
DEFERRED_ACTION(daLearnModeKMtoUMSender, "daLearnModeKMtoUMSender", kPeriodOn, LearnModeKMtoUMSender, nullptr, 1);
GVI_MODULE("Initialize_LearningModeEngine", nullptr, Initialize_LearningModeEngine, "Cleanup_LearningModeEngine",
           Cleanup_LearningModeEngine);

NTSTATUS LearningModeTakeQueue(LONG more_than, HashList** taken) {
  *taken = nullptr;
  lock_engine();
  const bool enough = gEngine.queue != nullptr && ReadNoFence(&gEngine.queue->count) > more_than;
  unlock_engine();
  if (!enough) return STATUS_SUCCESS;

  HashList* empty = nullptr;
  const NTSTATUS status = HashListCreateFromTemplate(&kQueueTemplate, &empty);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("HashListCreateFromTemplate(hltLearningMessages)", status);
    return status;
  }
  lock_engine();
  HashList* queue = gEngine.queue;
  if (queue != nullptr) gEngine.queue = empty;
  unlock_engine();
  if (queue == nullptr) {
    obj_release(empty);  // the module stopped meanwhile
    return STATUS_SUCCESS;
  }
  *taken = queue;
  return STATUS_SUCCESS;
}

NTSTATUS Initialize_LearningModeEngine() {
  gEngine = {};
  set_sender_period(kPeriodOn);  // what the action's record starts with, whatever a previous start left
  std::memcpy(gEngine.settings, kDefaultServerPolicy.data() + kSettingsOffset, kSettingsBytes);
  HashList* queue = nullptr;
  NTSTATUS status = HashListCreateFromTemplate(&kQueueTemplate, &queue);
  if (!NT_SUCCESS(status)) return status;
  lock_engine();
  gEngine.queue = queue;
  unlock_engine();
  status = Config_Subscribe_Cfg_Updated(on_config_updated, 1);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
    Cleanup_LearningModeEngine();
    return status;
  }
  gEngine.config_subscribed = 1;
  return STATUS_SUCCESS;
}

VOID Cleanup_LearningModeEngine() {
  // The sender first: its round uses the queue and the settings. Its kind stops it only after
  // every module registered later has cleaned up.
  DeferredActionsThreadManualShutdown(&daLearnModeKMtoUMSender);
  if (gEngine.config_subscribed != 0) Config_Unsubscribe_Cfg_Updated(on_config_updated);
  gEngine.config_subscribed = 0;
  lock_engine();
  HashList* queue = gEngine.queue;
  gEngine.queue = nullptr;
  unlock_engine();
  obj_release(queue);
}
