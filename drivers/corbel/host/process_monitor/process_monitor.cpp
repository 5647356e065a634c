// The process monitor: one `ProcessMonInfo` per running process in the table `hlProcessesByPID`,
// fed by the system's process-creation notifications (the extended form where the system offers
// it, else the plain form with the image-load notification) and, at start, by a snapshot of the
// processes already running. Subscribers of `spProcesMonitor` learn of each process as created,
// ready (record built) and stopped; the user-mode client gets each record as a message through
// component 1, at once when the process is ready and through the one-thread pool
// `tpProcMonUMNotifies` when it stops, so that the exiting thread never waits for user mode.
//
// The start-up scan races the notifications: a process may start or stop between the snapshot
// and its merge. Stops during the scan are recorded in the start-up change list, whose lock
// serialises them against the merge; a stop that finds the merge done removes whatever the merge
// put in the table for its PID, so no stopped process is left behind in either order. A process
// that began to exit before the notification routines were in place is left out of the snapshot.
//
// Kernel mode. Notifications at PASSIVE_LEVEL on the threads of the processes concerned; lookups,
// accessors and releases up to DISPATCH_LEVEL (the table's lock is a recursive spin lock); the
// module steps, subscriptions and the resend at PASSIVE_LEVEL.

#include "host/process_monitor/process_monitor.h"

#include <cstddef>
#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/hash_list.h"
#include "common/lock_tables.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/obj_list.h"
#include "common/objects.h"
#include "common/subscription_points.h"
#include "common/thread_pool.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "framework/kmtoum_send.h"
#include "host/process_helpers/process_helpers.h"
#include "proc_mon_base.h"
#include "process_records.h"
#include "km/interlocked.h"
#include "km/km.h"
#include "km/status.h"
#include "monitor_internal.h"
#include "policy/rules/access_check_processes.h"

namespace {

constexpr ULONG64 kBuckets = 64;

// The monitor's state besides its table, pool and subscription point.
struct ProcMonState {
  LONG64 last_unique_pid;  // drawn atomically; the first process gets 1
  CHAR um_switch;          // set once a configuration has been delivered; never cleared
  UCHAR scanning;          // the start-up scan runs: read and changed under the change list's lock
  ObjList* changes;        // the start-up change list: what stopped during the scan
  UCHAR config_subscribed;
  UCHAR ex_routine_installed;
  UCHAR plain_routine_installed;
  UCHAR image_routine_installed;
};

ProcMonState gProcMon = {};

// Byte flags that several threads set and read.
bool test_and_set(UCHAR* flag) { return InterlockedExchange8(reinterpret_cast<CHAR*>(flag), 1) != 0; }
bool is_set(const UCHAR* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0; }
void set_flag(UCHAR* flag) { __atomic_store_n(flag, static_cast<UCHAR>(1), __ATOMIC_RELEASE); }

bool um_switch_on() { return __atomic_load_n(&gProcMon.um_switch, __ATOMIC_ACQUIRE) != 0; }

ULONG64 draw_unique_pid() { return static_cast<ULONG64>(InterlockedIncrement64(&gProcMon.last_unique_pid)); }

NTSTATUS construct_process(PVOID body) {
  auto* process = static_cast<ProcessMonInfo*>(body);
  *process = ProcessMonInfo{};
  process->unique_pid = draw_unique_pid();
  return STATUS_SUCCESS;
}

VOID destroy_process(PVOID body) {
  auto* process = static_cast<ProcessMonInfo*>(body);
  ProcessNotifyRecord_Free(process->record);
}

FixedAlloc process_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(ProcessMonInfo), km::pool_tag("tApm"), 0};

const ObjClass process_class = {kObjClassSignature, construct_process, destroy_process,
                                obj_free_fixed,     &process_blocks,   nullptr};

// Process IDs are multiples of 4: their low two bits would leave three buckets in four empty.
ULONG64 bucket_of(ULONG64 pid) { return (pid >> 2) & (kBuckets - 1); }

ULONG64 process_bucket(PVOID entry) { return bucket_of(static_cast<ProcessMonInfo*>(entry)->pid); }

NTSTATUS match_pid(PVOID entry, PVOID key) {
  return static_cast<ProcessMonInfo*>(entry)->pid == *static_cast<ULONG64*>(key) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

}  // namespace

HASH_LIST(hlProcessesByPID, "hlProcessesByPID", kBuckets, kHashListOwnLock | kHashListReferences | kHashListOrderList,
          ProcessMonInfo, by_pid, process_bucket);
SUBSCRIPTION_POINT(spProcesMonitor, "spProcesMonitor");
SystemThreadPool tpProcMonUMNotifies{.thread_count = 1, .name = "tpProcMonUMNotifies"};
GVI_THREAD_POOL("tpProcMonUMNotifies", tpProcMonUMNotifies);
GVI_FIXED_ALLOC("tApm", process_blocks);

namespace {

// The snapshot lists (start-up processes, resend) and the start-up change list: wrapped, since
// the objects' own links belong to the table.
OBJ_LIST_CLASS_WRAPPED(process_lists, "ProcMon.Processes", g_RecursiveSpinLockTable);

NTSTATUS find_process(ULONG64 pid, ProcessMonInfo** process) {
  PVOID entry = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&hlProcessesByPID, bucket_of(pid), match_pid, &pid, nullptr, &entry);
  *process = static_cast<ProcessMonInfo*>(entry);
  return status;
}

// A new object for `pid`, its unique PID drawn; null when it cannot be made.
ProcessMonInfo* create_process(ULONG64 pid, ULONG64 parent_pid) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&process_class, &body);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("obj_create", status);
    return nullptr;
  }
  auto* process = static_cast<ProcessMonInfo*>(body);
  process->pid = pid;
  process->parent_pid = parent_pid;
  return process;
}

enum class InsertMode { replace, keep };

// Inserts `process` unless, in keep mode, its PID is in the table already; true when it is now
// in the table. The lookup, the removal and the insertion hold the table's lock throughout.
bool insert_process(ProcessMonInfo* process, InsertMode mode) {
  HashList* list = &hlProcessesByPID;
  list->lock(list);
  ProcessMonInfo* old = nullptr;
  bool inserted = false;
  if (!NT_SUCCESS(find_process(process->pid, &old))) {
    inserted = NT_SUCCESS(HashListInsertHead(list, process));
  } else if (mode == InsertMode::replace) {
    HashListRemoveEntry(list, old);
    inserted = NT_SUCCESS(HashListInsertHead(list, process));
    LOG_WARN("Process with PID %p was already in the list. Replacing it (OldObj: %#p; NewObj:%#p)",
             reinterpret_cast<PVOID>(process->pid), static_cast<PVOID>(old), static_cast<PVOID>(process));
  } else {
    LOG_WARN("Process with PID %p was already in the list. Using it (OldObj: %#p; TestObj:%#p)",
             reinterpret_cast<PVOID>(process->pid), static_cast<PVOID>(old), static_cast<PVOID>(process));
  }
  list->unlock(list);
  obj_release(old);
  return inserted;
}

void publish(ULONG event, ULONG64 pid, ULONG64 unique_pid, ULONG64 parent_pid, ULONG64 parent_unique_pid,
             ProcessMonInfo* process) {
  ProcessMonEvent data = {event, pid, unique_pid, parent_pid, parent_unique_pid, process};
  SubscriptionPointNotify(&spProcesMonitor, &data);
}

void publish(ULONG event, ProcessMonInfo* process) {
  publish(event, process->pid, process->unique_pid, process->parent_pid, process->parent_unique_pid, process);
}

ProcessNotifyRecord* record_of(const ProcessMonInfo* process) {
  return static_cast<ProcessNotifyRecord*>(
      ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(const_cast<ProcessNotifyRecord**>(&process->record))));
}

// A synchronous notification of the client; component 1 may be absent, which costs the message.
NTSTATUS send_record(const ProcessNotifyRecord* record) { return KmToUmGetClientResponse(&record->header, nullptr); }

// Event 1 and the first user-mode message, once per object, with or without a record.
void ready_step(ProcessMonInfo* process) {
  if (test_and_set(&process->ready_sent)) return;
  publish(kProcessMonReady, process);
  const ProcessNotifyRecord* record = record_of(process);
  if (record != nullptr && um_switch_on()) send_record(record);
}

// ---- Queued sends at stop

VOID ProcMon_SendUMNotify(PVOID context) {
  const ProcessNotifyRecord* record = record_of(static_cast<ProcessMonInfo*>(context));
  const NTSTATUS status = send_record(record);
  // The client may not care for the message: nothing failed on Corbel's side.
  if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) {
    LOG_FAILED("KmToUmNotifyClient", status);
  } else {
    LOG_INFO("KmToUmNotifyClient succeeded (0x%08X)", static_cast<ULONG>(status));
  }
}

VOID release_queued_process(PVOID context) { obj_release(context); }

NTSTATUS ProcMon_QueueUMNotify(ProcessMonInfo* process) {
  if (obj_addref(process) < 2) return STATUS_UNSUCCESSFUL;
  ThreadPoolWorkItem* item = nullptr;
  NTSTATUS status = AllocateThreadPoolWorkItem(ProcMon_SendUMNotify, process, release_queued_process, 0, &item);
  if (!NT_SUCCESS(status)) {
    obj_release(process);
    return status;
  }
  // Any processor; while the pool is not running (STATUS_DEVICE_REMOVED) the item's clean-up
  // gives the process back when the item goes.
  status = ScheduleThreadPoolWorkItem(&tpProcMonUMNotifies, item, 0);
  obj_release(item);  // the queue holds its own; the item's clean-up releases the process
  return status;
}

// ---- Notifications

// The exit status of a stopping process: its basic information's, or why that could not be had.
NTSTATUS exit_status_of(ULONG64 pid) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  CLIENT_ID client_id = {reinterpret_cast<HANDLE>(pid), nullptr};
  HANDLE handle = nullptr;
  NTSTATUS status = ZwOpenProcess(&handle, PROCESS_QUERY_INFORMATION, &attributes, &client_id);
  if (!NT_SUCCESS(status)) return status;
  PROCESS_BASIC_INFORMATION information = {};
  status = ZwQueryInformationProcess(handle, ProcessBasicInformation, &information, sizeof information, nullptr);
  ZwClose(handle);
  return NT_SUCCESS(status) ? information.ExitStatus : status;
}

// Takes whatever the table holds for a stopped `pid` out of it, in step with the start-up merge:
// while the scan runs, the PID goes into the change list (the stopped object, or `marker` for a
// process the table did not hold), so that the merge drops the snapshot's object; once the merge
// is done, an object it inserted for the PID after the stop's own lookup is removed here.
void forget_stopped(ULONG64 pid, ProcessMonInfo* stopped) {
  if (stopped != nullptr) HashListRemoveEntry(&hlProcessesByPID, stopped);
  ObjList* changes = gProcMon.changes;
  if (changes == nullptr) return;
  ProcessMonInfo* merged = nullptr;
  changes->lock_table->acquire(changes->lock_storage);
  if (gProcMon.scanning) {
    ProcessMonInfo* marker = stopped != nullptr ? stopped : create_process(pid, 0);
    if (marker != nullptr) InsertObjListItem(changes, TRUE, marker);
    if (stopped == nullptr) obj_release(marker);
  } else {
    if (NT_SUCCESS(find_process(pid, &merged))) HashListRemoveEntry(&hlProcessesByPID, merged);
  }
  changes->lock_table->release(changes->lock_storage);
  obj_release(merged);  // may be the last reference: its record goes outside the spin lock
}

void on_process_stop(ULONG64 pid) {
  ProcessMonInfo* process = ProcessMon_FindProcessByPID(pid);
  if (process == nullptr) {
    publish(kProcessMonStopped, pid, draw_unique_pid(), 0, 0, nullptr);
    forget_stopped(pid, nullptr);
    return;
  }
  set_flag(&process->stopped);
  ProcessNotifyRecord* record = record_of(process);
  if (record != nullptr) {
    const NTSTATUS exit_status = exit_status_of(pid);
    record->exit_status = exit_status;
    __atomic_store_n(&record->running, static_cast<UCHAR>(0), __ATOMIC_RELEASE);
  }
  publish(kProcessMonStopped, process);
  if (record != nullptr && um_switch_on()) {
    NTSTATUS status = ProcMon_QueueUMNotify(process);
    if (!NT_SUCCESS(status)) LOG_FAILED("ProcMon_QueueUMNotify", status);
  }
  forget_stopped(pid, process);
  obj_release(process);
}

void on_process_create(ULONG64 pid, ULONG64 parent_pid, PEPROCESS process_object,
                       PPS_CREATE_NOTIFY_INFO creation_info) {
  ProcessMonInfo* process = create_process(pid, parent_pid);
  if (process != nullptr) {
    ProcessMonInfo* parent = nullptr;
    find_process(parent_pid, &parent);
    if (parent != nullptr) process->parent_unique_pid = parent->unique_pid;
    obj_release(parent);
    insert_process(process, InsertMode::replace);
    publish(kProcessMonCreated, process);
  } else {
    publish(kProcessMonCreated, pid, 0, parent_pid, 0, nullptr);
  }
  if (creation_info != nullptr && process != nullptr) {
    ProcMon_BuildNotifyRecord(process, ProcessNotifySources{nullptr, creation_info, process_object});
    ready_step(process);
  }
  obj_release(process);
}

VOID ProcMon_OnProcessCreateOrStop(ULONG64 parent_pid, ULONG64 pid, BOOLEAN create, PEPROCESS process_object,
                                   PPS_CREATE_NOTIFY_INFO creation_info) {
  LOG_DBG("%s process %#p ", create ? "Created" : "Stopped", reinterpret_cast<PVOID>(pid));
  if (pid == 0) return;
  if (create) {
    on_process_create(pid, parent_pid, process_object, creation_info);
  } else {
    on_process_stop(pid);
  }
}

}  // namespace

VOID ProcMon_CreateProcessNotifyEx(PEPROCESS process, HANDLE pid, PPS_CREATE_NOTIFY_INFO creation_info) {
  const ULONG64 parent_pid = creation_info != nullptr ? reinterpret_cast<ULONG64>(creation_info->ParentProcessId) : 0;
  ProcMon_OnProcessCreateOrStop(parent_pid, reinterpret_cast<ULONG64>(pid), creation_info != nullptr, process,
                                creation_info);
}

VOID ProcMon_CreateProcessNotify(HANDLE parent_pid, HANDLE pid, BOOLEAN create) {
  ProcMon_OnProcessCreateOrStop(reinterpret_cast<ULONG64>(parent_pid), reinterpret_cast<ULONG64>(pid), create, nullptr,
                                nullptr);
}

// Plain-routine systems only: the first image mapped into a process is taken as its image.
VOID ProcMon_LoadImageNotify(PUNICODE_STRING image_name, HANDLE pid, PIMAGE_INFO) {
  if (pid == nullptr) return;
  ProcessMonInfo* process = ProcessMon_FindProcessByPID(reinterpret_cast<ULONG64>(pid));
  if (process == nullptr) return;
  if (!test_and_set(&process->image_seen)) {
    ProcMon_BuildNotifyRecord(process, ProcessNotifySources{image_name, nullptr, nullptr});
  }
  ready_step(process);
  obj_release(process);
}

namespace {

// Any snapshot turns the switch on, the start-up one included; nothing turns it off.
VOID ProcMon_OnCfgUpdated(AuthModCfg* cfg) {
  if (cfg != nullptr) __atomic_store_n(&gProcMon.um_switch, static_cast<CHAR>(1), __ATOMIC_RELEASE);
}

// ---- Start and clean-up

// Whether the process has begun to exit. One that began before the notification routines were in
// place is never notified as stopped, so the snapshot leaves it out; one that begins later is
// notified, and its stop is matched with the merge whichever comes first.
bool exit_begun(HANDLE pid) {
  PEPROCESS process = nullptr;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(pid, &process))) return false;  // the record's build decides
  const bool begun = PsGetProcessExitStatus(process) != STATUS_PENDING;
  ObDereferenceObject(process);
  return begun;
}

NTSTATUS add_existing_process(PSYSTEM_PROCESS_INFORMATION entry, ULONG, PVOID context) {
  if (exit_begun(entry->UniqueProcessId)) return STATUS_SUCCESS;
  ProcessMonInfo* process = create_process(reinterpret_cast<ULONG64>(entry->UniqueProcessId), 0);
  if (process == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A process whose record cannot be built is left out and the walk goes on; a snapshot that
  // cannot hold one more object ends it.
  NTSTATUS status = ProcMon_BuildNotifyRecord(process, ProcessNotifySources{nullptr, nullptr, nullptr});
  status = NT_SUCCESS(status) ? InsertObjListItem(static_cast<ObjList*>(context), TRUE, process) : STATUS_SUCCESS;
  obj_release(process);
  return status;
}

// The processes running now, each with its record, in `*snapshot`.
NTSTATUS GetExistingProcesses(ObjList** snapshot) {
  NTSTATUS status = CreateObjList(&process_lists, snapshot);
  if (!NT_SUCCESS(status)) return status;
  return ProcHlp_ForEachProcess(nullptr, add_existing_process, *snapshot);
}

struct MergeState {
  ObjList* changes;
  ULONG64 kept;
};

NTSTATUS is_same_pid(PVOID item, PVOID context, BOOLEAN* found) {
  const auto* wrapper = static_cast<ObjListWrapper*>(item);
  *found = static_cast<ProcessMonInfo*>(wrapper->object)->pid == *static_cast<ULONG64*>(context);
  return STATUS_SUCCESS;
}

NTSTATUS merge_one(PVOID item, PVOID context) {
  auto* merge = static_cast<MergeState*>(context);
  auto* process = static_cast<ProcessMonInfo*>(static_cast<ObjListWrapper*>(item)->object);
  PVOID change = nullptr;
  FindObjListItem(merge->changes, is_same_pid, &process->pid, &change);
  if (change != nullptr) {
    obj_release(change);
    return STATUS_SUCCESS;  // it stopped during the scan
  }
  insert_process(process, InsertMode::keep);
  ++merge->kept;
  return STATUS_SUCCESS;
}

// Inserts the snapshot's processes that did not stop meanwhile, and ends the scan, under the
// change list's lock.
void merge_existing(ObjList* snapshot) {
  ObjList* changes = gProcMon.changes;
  MergeState merge = {changes, 0};
  changes->lock_table->acquire(changes->lock_storage);
  ForEachObjListItem(snapshot, merge_one, &merge);
  gProcMon.scanning = 0;
  changes->lock_table->release(changes->lock_storage);
  LOG_DBG("Loaded %Iu existing processes. Now there are %Iu objects in the global list", merge.kept,
          static_cast<ULONG64>(ReadNoFence(&hlProcessesByPID.count)));
}

void end_scan() {
  ObjList* changes = gProcMon.changes;
  changes->lock_table->acquire(changes->lock_storage);
  gProcMon.scanning = 0;
  changes->lock_table->release(changes->lock_storage);
  RemoveAllObjListItems(changes);
}

NTSTATUS remove_process(PVOID entry, PVOID) {
  HashListRemoveEntry(&hlProcessesByPID, entry);
  return STATUS_SUCCESS;
}

// What the access checks read of the processes: the lookup, the record, the release.
const ProcessNotifyRecord* access_check_record(ProcessMonInfo* process) { return record_of(process); }

VOID access_check_release(ProcessMonInfo* process) { obj_release(process); }

constexpr AccessCheckProcessRoutines kAccessCheckRoutines = {ProcessMon_FindProcessByPID, access_check_record,
                                                             access_check_release};

VOID Cleanup_ProcMon() {
  AccessCheck_SetProcessRoutines(nullptr);
  if (gProcMon.config_subscribed) {
    Config_Unsubscribe_Cfg_Updated(ProcMon_OnCfgUpdated);
    gProcMon.config_subscribed = 0;
  }
  NTSTATUS status;
  if (gProcMon.plain_routine_installed) {
    status = PsSetCreateProcessNotifyRoutine(ProcMon_CreateProcessNotify, TRUE);
    if (!NT_SUCCESS(status)) LOG_FAILED("PsSetCreateProcessNotifyRoutine - remove", status);
    gProcMon.plain_routine_installed = 0;
  }
  if (gProcMon.ex_routine_installed) {
    status = gProcMonBase.set_create_process_notify_ex(ProcMon_CreateProcessNotifyEx, TRUE);
    if (!NT_SUCCESS(status)) LOG_FAILED("PsSetCreateProcessNotifyRoutineEx - remove", status);
    gProcMon.ex_routine_installed = 0;
  }
  if (gProcMon.image_routine_installed) {
    if (gProcMonBase.remove_load_image_notify != nullptr) {
      status = gProcMonBase.remove_load_image_notify(ProcMon_LoadImageNotify);
      if (!NT_SUCCESS(status)) LOG_FAILED("PsRemoveLoadImageNotifyRoutine", status);
    } else {
      // The unload gate, closed at start, keeps the driver and so the routine in place.
      LOG_ERR("Fatal error: LoadImageNotify can't be uninstalled => BSOD");
    }
    // Forgotten either way: a later start in this process installs its own routines afresh, and
    // one on the extended routine would otherwise report this routine as its own.
    gProcMon.image_routine_installed = 0;
  }
  hash_list_for_each_item(&hlProcessesByPID, remove_process, nullptr, nullptr);
  obj_release(gProcMon.changes);
  gProcMon.changes = nullptr;
  gProcMon.scanning = 0;
  // A later start in this process counts afresh, as a freshly loaded driver would.
  InterlockedExchange64(&gProcMon.last_unique_pid, 0);
  __atomic_store_n(&gProcMon.um_switch, static_cast<CHAR>(0), __ATOMIC_RELEASE);
}

NTSTATUS Initialize_ProcMon() {
  if (gProcMonBase.remove_load_image_notify == nullptr) DllUnloadBlocked = 1;

  NTSTATUS status = CreateObjList(&process_lists, &gProcMon.changes);
  if (!NT_SUCCESS(status)) {
    Cleanup_ProcMon();
    return status;
  }
  status = Config_Subscribe_Cfg_Updated(ProcMon_OnCfgUpdated, TRUE);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
    Cleanup_ProcMon();
    return status;
  }
  gProcMon.config_subscribed = 1;
  gProcMon.scanning = 1;

  if (gProcMonBase.set_create_process_notify_ex != nullptr) {
    status = gProcMonBase.set_create_process_notify_ex(ProcMon_CreateProcessNotifyEx, FALSE);
    if (NT_SUCCESS(status)) {
      gProcMon.ex_routine_installed = 1;
    } else {
      LOG_FAILED("PsSetCreateProcessNotifyRoutineEx - add", status);
    }
  }
  if (!gProcMon.ex_routine_installed) {
    status = PsSetCreateProcessNotifyRoutine(ProcMon_CreateProcessNotify, FALSE);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("PsSetCreateProcessNotifyRoutine - add", status);
      Cleanup_ProcMon();
      return status;
    }
    gProcMon.plain_routine_installed = 1;
    status = PsSetLoadImageNotifyRoutine(ProcMon_LoadImageNotify);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("PsSetLoadImageNotifyRoutine - add", status);
      Cleanup_ProcMon();
      return status;
    }
    gProcMon.image_routine_installed = 1;
  }

  ObjList* snapshot = nullptr;
  status = GetExistingProcesses(&snapshot);
  if (NT_SUCCESS(status)) {
    merge_existing(snapshot);
  } else {
    LOG_FAILED("GetExistingProcesses", status);
  }
  end_scan();
  obj_release(snapshot);
  AccessCheck_SetProcessRoutines(&kAccessCheckRoutines);
  return STATUS_SUCCESS;
}

// ---- Resend

NTSTATUS collect_process(PVOID entry, PVOID context) {
  return InsertObjListItem(static_cast<ObjList*>(context), TRUE, entry);
}

// The table's objects at one moment, each referenced by the list.
NTSTATUS snapshot_table(ObjList** snapshot) {
  NTSTATUS status = CreateObjList(&process_lists, snapshot);
  if (!NT_SUCCESS(status)) return status;
  return hash_list_for_each_item(&hlProcessesByPID, collect_process, *snapshot, nullptr);
}

// The flags word lies at offset 20 of a pool block, so it is aligned for atomic access although
// the packed record does not say so.
ULONG* flags_of(ProcessNotifyRecord* record) {
  return reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(record) + offsetof(ProcessNotifyRecord, flags));
}

}  // namespace

GVI_MODULE("Initialize_ProcMon", nullptr, Initialize_ProcMon, "Cleanup_ProcMon", Cleanup_ProcMon);

ProcessMonInfo* ProcessMon_FindProcessByPID(ULONG64 pid) {
  ProcessMonInfo* process = nullptr;
  NTSTATUS status = find_process(pid, &process);
  if (!NT_SUCCESS(status)) LOG_FAILED("Lookup for process", status);
  return process;
}

extern "C" {

NTSTATUS ProcessMon_Subscribe_Events(ProcessMonCallback callback, PVOID context, ULONG64* handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  *handle = 0;
  return SubscriptionPointSubscribe(&spProcesMonitor, TRUE, callback, context, handle);
}

NTSTATUS ProcessMon_Unsubscribe_Events(ULONG64 handle) {
  return SubscriptionPointUnsubscribe(&spProcesMonitor, handle);
}

NTSTATUS ProcessMon_LookupProcessByPID(ULONG64 pid, ProcessMonInfo** process) {
  if (process == nullptr) return STATUS_INVALID_PARAMETER;
  *process = ProcessMon_FindProcessByPID(pid);
  return *process != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS ProcessMonInfo_GetProcessID(ProcessMonInfo* process, ULONG64* pid) {
  if (process == nullptr || pid == nullptr) return STATUS_INVALID_PARAMETER;
  *pid = process->pid;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessMonInfo_GetParentProcessID(ProcessMonInfo* process, ULONG64* pid) {
  if (process == nullptr || pid == nullptr) return STATUS_INVALID_PARAMETER;
  *pid = process->parent_pid;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessMonInfo_GetUniquePID(ProcessMonInfo* process, ULONG64* unique_pid) {
  if (process == nullptr || unique_pid == nullptr) return STATUS_INVALID_PARAMETER;
  *unique_pid = process->unique_pid;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessMonInfo_GetParentUniquePID(ProcessMonInfo* process, ULONG64* unique_pid) {
  if (process == nullptr || unique_pid == nullptr) return STATUS_INVALID_PARAMETER;
  *unique_pid = process->parent_unique_pid;
  return STATUS_SUCCESS;
}

NTSTATUS ProcessMonInfo_GetProcessSessionID(ProcessMonInfo* process, SessionIdentity* identity) {
  if (process == nullptr || identity == nullptr) return STATUS_INVALID_PARAMETER;
  const ProcessNotifyRecord* record = record_of(process);
  if (record == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // Packed at an odd offset: copied as bytes.
  std::memcpy(identity, reinterpret_cast<const UCHAR*>(record) + offsetof(ProcessNotifyRecord, session),
              sizeof *identity);
  return STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// A view of one of the record's paths, less a trailing zero character.
// `piece_offset` locates the piece in the record, which is packed: the piece is copied as bytes.
NTSTATUS path_view(ProcessMonInfo* process, size_t piece_offset, UNICODE_STRING* path) {
  if (process == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
  const ProcessNotifyRecord* record = record_of(process);
  if (record == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ProcessNotifyPiece where;
  std::memcpy(&where, reinterpret_cast<const UCHAR*>(record) + piece_offset, sizeof where);
  ULONG bytes = where.length & ~ULONG{1};
  const UCHAR* text = ProcessNotifyRecord_VariablePart(record) + where.offset;
  // The variable part starts at an odd offset: the characters are read as bytes.
  if (bytes != 0 && read_le16(text + bytes - sizeof(WCHAR)) == 0) bytes -= sizeof(WCHAR);
  if (bytes > 65534) bytes = 65534;
  path->Length = path->MaximumLength = static_cast<USHORT>(bytes);
  path->Buffer = bytes != 0 ? reinterpret_cast<PWCH>(const_cast<UCHAR*>(text)) : nullptr;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS ProcessMonInfo_GetProcessDOSPath(ProcessMonInfo* process, UNICODE_STRING* path) {
  return path_view(process, offsetof(ProcessNotifyRecord, dos_image_name), path);
}

NTSTATUS ProcessMonInfo_GetProcessNormalizedDOSPath(ProcessMonInfo* process, UNICODE_STRING* path) {
  return path_view(process, offsetof(ProcessNotifyRecord, normalized_path), path);
}

NTSTATUS ProcessMon_ResendUMNotifications() {
  if (!um_switch_on()) return STATUS_SUCCESS;
  ObjList* snapshot = nullptr;
  const NTSTATUS status = snapshot_table(&snapshot);
  int resent = 0;
  PVOID object = nullptr;
  while (snapshot != nullptr && NT_SUCCESS(RemoveObjListItem(snapshot, FALSE, &object))) {
    auto* process = static_cast<ProcessMonInfo*>(object);
    ProcessNotifyRecord* record = record_of(process);
    if (!is_set(&process->stopped) && record != nullptr && __atomic_load_n(&record->running, __ATOMIC_ACQUIRE) == 1) {
      ULONG* flags = flags_of(record);
      __atomic_fetch_or(flags, kProcessNotifyResent, __ATOMIC_ACQ_REL);
      send_record(record);
      __atomic_fetch_and(flags, ~kProcessNotifyResent, __ATOMIC_ACQ_REL);
      ++resent;
    }
    obj_release(process);
  }
  obj_release(snapshot);
  LOG_DBG("Resent %d notifications, result: %#x", resent, static_cast<ULONG>(status));
  return status;
}

}  // extern "C"
