// The audit: records built by Report_Access, folded into identical held records or queued on
// hlAuditMsg, and the writer thread that sends them to the user-mode client, beeps and appends
// their lines to the audit file, then frees or re-queues the records it has held long enough.
//
// hlAuditMsg's order list runs newest first, so the queue starts at its tail. Every written record
// precedes every unwritten one in that queue (the writer goes in queue order, and records queued
// again go to the end unwritten), so the writer resumes after the last record it wrote.
//
// Kernel mode: Report_Access and Audit_Access up to DISPATCH_LEVEL (the list's lock is a recursive
// spin lock); the module steps and the writer thread at PASSIVE_LEVEL.

#include "corbel/audit.h"

#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/utils.h"
#include "common/xor_fold.h"
#include "corbel/adapter_connections.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/tools.h"
#include "audit_internal.h"
#include "framework/audit/audit_record.h"
#include "framework/kmtoum_send.h"
#include "km/interlocked.h"
#include "km/km.h"
#include "km/status.h"
#include "sd87/record_layout.h"

namespace {

using namespace audit_payload;

// A power of two, so record_bucket's mask keeps the hash's low 8 bits.
constexpr ULONG64 kBuckets = 256;
constexpr ULONG kKeyStart = kService;  // the key runs from here to the binary data
// These settings apply until RefreshAuditParams reads the policy, and they stay in force when that
// read fails.
constexpr ULONG kDefaultMaxRecords = 10000;
constexpr ULONG kDefaultWindowMs = 10000;
constexpr ULONG kDefaultPeriodMs = 3000;
// A smaller policy period is raised to this.
constexpr ULONG kMinimumPeriodMs = 500;
// Any u32 period, as a relative wait in 100-ns units, stays a negative LONGLONG.
static_assert(0xFFFFFFFFull * 10000 <= 0x7FFFFFFFFFFFFFFFull);
// Byte offsets of little-endian u32 values in the current server policy, read by
// RefreshAuditParams.
constexpr ULONG kServicePolicyMaxRecords = 9;
constexpr ULONG kServicePolicyWindow = 13;
constexpr ULONG kServicePolicyPeriod = 17;
constexpr ULONG kBeepFrequency = 784;
constexpr ULONG kBeepDurationMs = 200;
// The longest variable part a message can carry: its size must fit the header's u32.
constexpr ULONG64 kMaxVarLength = 0xFFFFFFFFull - sizeof(KmToUmMessageHeader) - kVarPart;

// Non-paged because records are built, folded and freed under a spin lock, up to DISPATCH_LEVEL.
const VarAlloc gRecordAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("taAM"), NormalPoolPriority, 0};
// The file name and the writer's line buffers.
const VarAlloc gWriterAlloc = {PagedPool, km::pool_tag("taAW"), NormalPoolPriority, 0};

// The block used when the caller passes no RuleActions: only kAuditActionWriteEvent.
constexpr UCHAR kDefaultActions[audit_actions::kMinimumSize] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kAuditActionWriteEvent};

struct AuditState {
  // Settings, the policy's u32 values in LONGs for the interlocked accessors and read back as
  // ULONG: written by the writer (or init), read anywhere.
  LONG max_records;
  LONG window_ms;
  LONG period_ms;
  // A notification event stays set once set, so the check after each pass of the writer also sees
  // it.
  KEVENT stop;
  // Synchronization events reset when a wait is satisfied, so each signal wakes the writer once.
  KEVENT config_updated;
  KEVENT records_queued;
  // The writer's thread object, referenced; Cleanup_Audit waits on it.
  PVOID thread;
  // Whether Cleanup_Audit must unsubscribe from configuration updates.
  UCHAR subscribed;
  // Null means resume at the queue's start; expire_held_records clears it when it removes that
  // record.
  AuditRecord* last_written;  // under hlAuditMsg's lock
  UNICODE_STRING file_name;   // the writer's (and the module steps')
};

AuditState gAudit = {};

// The key runs from kKeyStart to the end of the fixed part and on through the variable part up to
// the binary data. The variable parts are laid out object, subject, text, actions, binary, so the
// binary reference's offset is the combined length of the others. Example: 10 object bytes, 4
// subject bytes, no text and 20 action bytes give offset 34, and a key of kVarPart - kKeyStart +
// 34 bytes. Binary data never affects folding.
ULONG key_length(const UCHAR* payload) {
  return kVarPart - kKeyStart + read_le32(payload + kBinaryRef + 4);  // up to the binary data's offset
}

// Used by the hash list when inserting and by fold_or_queue when searching, so records with equal
// keys always meet in one bucket.
ULONG64 record_bucket(PVOID entry) {
  const UCHAR* payload = AuditRecordPayload(static_cast<AuditRecord*>(entry));
  return mem_xor_fold64(payload + kKeyStart, key_length(payload)) & (kBuckets - 1);
}

// Lengths are compared first, so memcmp never reads past the shorter key.
NTSTATUS match_record(PVOID entry, PVOID key) {
  const UCHAR* held = AuditRecordPayload(static_cast<AuditRecord*>(entry));
  const UCHAR* sought = AuditRecordPayload(static_cast<AuditRecord*>(key));
  const ULONG length = key_length(sought);
  return key_length(held) == length && std::memcmp(held + kKeyStart, sought + kKeyStart, length) == 0
             ? STATUS_SUCCESS
             : STATUS_NOT_FOUND;
}

}  // namespace

// The list has its own lock and an order list, on which HashListInsertHead puts each record at the
// newest end.
HASH_LIST(hlAuditMsg, "hlAuditMsg", kBuckets, kHashListOwnLock | kHashListOrderList, AuditRecord, bucket_link,
          record_bucket);

namespace {

void lock_list() { hlAuditMsg.lock(&hlAuditMsg); }
void unlock_list() { hlAuditMsg.unlock(&hlAuditMsg); }

AuditRecord* record_of_order_link(LIST_ENTRY* link) {
  return reinterpret_cast<AuditRecord*>(reinterpret_cast<UCHAR*>(link) - offsetof(AuditRecord, order_link));
}

// The record after `record` in queue order (the first one for null); null at the end. Under the
// list's lock.
AuditRecord* queue_next(AuditRecord* record) {
  // Records enter at the head, so the head's Blink is the oldest record and each further Blink
  // steps one record newer.
  LIST_ENTRY* link = record == nullptr ? hlAuditMsg.order.Blink : record->order_link.Blink;
  return link == &hlAuditMsg.order ? nullptr : record_of_order_link(link);
}

ULONG64 system_time() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// Units before the terminator.
SIZE_T wide_length(const WCHAR* text) {
  SIZE_T length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Writes the part's reference (its length and its offset within the variable part), copies the
// bytes, and advances placed by the length, so parts sit back to back in call order.
void put_part(UCHAR* payload, ULONG ref_offset, ULONG& placed, const void* data, ULONG64 length) {
  WriteBlobRef(payload + ref_offset, {static_cast<ULONG>(length), placed});
  if (length != 0 && data != nullptr) std::memcpy(payload + kVarPart + placed, data, length);
  placed += static_cast<ULONG>(length);
}

// A null address leaves the field zeroed by the record's memset.
void put_address(UCHAR* payload, ULONG offset, const NetAddr* address) {
  if (address != nullptr) std::memcpy(payload + offset, address, sizeof(NetAddr));
}

// Folds the record into an identical held one (0, the record freed) or queues it.
NTSTATUS fold_or_queue(AuditRecord* record) {
  // NOT_FOUND by default, so with a window of 0 nothing is folded and every record is queued.
  NTSTATUS status = STATUS_NOT_FOUND;
  bool queued = false;
  lock_list();
  if (ReadNoFence(&gAudit.window_ms) != 0) {
    PVOID found = nullptr;
    status = HashListFindEntryInBucket(&hlAuditMsg, record_bucket(record), match_record, record, nullptr, &found);
    if (status == STATUS_SUCCESS) {
      auto* held = static_cast<AuditRecord*>(found);
      // A pending_time of 0 means the writer has already taken the held record's repeats, so this
      // repeat's time starts the next batch.
      if (held->pending_time == 0) held->pending_time = record->pending_time;
      // The count stops at 0xFFFFFFFF instead of wrapping.
      if (held->pending_count != 0xFFFFFFFF) held->pending_count += record->pending_count;
    }
  }
  // If the search fails for any other reason, nothing is queued; the record is freed and that
  // status returned.
  if (status == STATUS_NOT_FOUND) {
    status = HashListInsertHead(&hlAuditMsg, record);
    queued = NT_SUCCESS(status);
  }
  unlock_list();
  // The event is set, or the record freed, only after the lock is released.
  if (queued) {
    KeSetEvent(&gAudit.records_queued, IO_NO_INCREMENT, FALSE);
  } else {
    mem_free_n(&gRecordAlloc, record);
  }
  return status;
}

}  // namespace

extern "C" NTSTATUS Report_Access(const WCHAR* service, PCUNICODE_STRING object, ULONG flags, const NetAddr* local,
                                  const NetAddr* remote, const WCHAR* subject, UCHAR verdict, ULONG number,
                                  const AuditOptionalData* optional, const UCHAR* rule_actions) {
  // An object with a nonzero length must come with a buffer; a null or empty object is allowed.
  if (service == nullptr || (object != nullptr && object->Length != 0 && object->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  const AuditOptionalData data = optional != nullptr ? *optional : AuditOptionalData{};
  const UCHAR* actions = rule_actions != nullptr ? rule_actions : kDefaultActions;

  // object->Length is in bytes; one more unit holds the terminator written below.
  const ULONG64 object_length = object != nullptr ? object->Length + sizeof(WCHAR) : 0;
  const ULONG64 subject_length = subject != nullptr ? (wide_length(subject) + 1) * sizeof(WCHAR) : 0;
  // A text_length of at least kAuditTextMeasure asks for the text to be measured up to its
  // terminator. text_measured passes that choice on to AuditFormatLine.
  const bool measured = data.text_length >= kAuditTextMeasure;
  ULONG64 text_length = data.text_length;
  if (measured) {
    text_length = data.text != nullptr ? (wide_length(data.text) + 1) * sizeof(WCHAR) : 0;
  } else if (text_length != 0 && data.text == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (data.binary_length != 0 && data.binary == nullptr) return STATUS_INVALID_PARAMETER;
  // The actions block's variable length plus its fixed part is raised to the minimum, so the flags
  // byte that ReportEventToUM reads lies inside the copy.
  ULONG64 actions_length =
      static_cast<ULONG64>(read_le32(actions + audit_actions::kVarLength)) + audit_actions::kVarPart;
  if (actions_length < audit_actions::kMinimumSize) actions_length = audit_actions::kMinimumSize;
  // Each length is bounded on its own first, so the sum of five values, each under 2^32, cannot
  // overflow 64 bits before it is compared.
  if (object_length > kMaxVarLength || subject_length > kMaxVarLength || text_length > kMaxVarLength ||
      data.binary_length > kMaxVarLength ||
      object_length + subject_length + text_length + actions_length + data.binary_length > kMaxVarLength) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG64 var_length = object_length + subject_length + text_length + actions_length + data.binary_length;
  if (var_length == 0) var_length = 1;

  PVOID block = nullptr;
  // One block holds the record's head, the fixed payload and the variable part.
  NTSTATUS status = mem_alloc_n(&gRecordAlloc, kAuditRecordHead + kVarPart + var_length, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<AuditRecord*>(block);
  // Only the head and the fixed part are zeroed; the variable part is written by the parts placed
  // below.
  std::memset(record, 0, kAuditRecordHead + kVarPart);
  record->pending_time = system_time();
  record->tick = CurrentTickCount();
  record->pending_count = 1;
  record->text_measured = measured ? 1 : 0;
  // The message carries the header, the fixed payload and the variable part.
  record->message.size = static_cast<ULONG>(sizeof(KmToUmMessageHeader) + kVarPart + var_length);
  record->message.type = KMTOUM_MSG_AUDIT;

  UCHAR* payload = AuditRecordPayload(record);
  // Copies at most one unit fewer than the field holds, so a longer name is cut short and the
  // zeroed last unit still ends it.
  for (ULONG i = 0; i < kServiceBytes / sizeof(WCHAR) - 1 && service[i] != 0; ++i) {
    write_le16(payload + kService + i * sizeof(WCHAR), service[i]);
  }
  write_le32(payload + kFlags, flags);
  put_address(payload, kLocal, local);
  put_address(payload, kRemote, remote);
  payload[kVerdict] = verdict;
  write_le32(payload + kNumber, number);
  write_le32(payload + kVarLength, static_cast<ULONG>(var_length));

  UCHAR* var_part = payload + kVarPart;
  // The object comes first, at offset 0 of the variable part.
  WriteBlobRef(payload + kObjectRef, {static_cast<ULONG>(object_length), 0});
  if (object != nullptr) {
    if (object->Length != 0) std::memcpy(var_part, object->Buffer, object->Length);
    write_le16(var_part + object->Length, 0);
  }
  ULONG placed = static_cast<ULONG>(object_length);
  put_part(payload, kSubjectRef, placed, subject, subject_length);
  put_part(payload, kTextRef, placed, data.text, text_length);
  put_part(payload, kActionsRef, placed, actions, actions_length);
  put_part(payload, kBinaryRef, placed, data.binary, data.binary_length);
  return fold_or_queue(record);
}

extern "C" NTSTATUS Audit_Access(const WCHAR* service, PCUNICODE_STRING object, ULONG flags, const NetAddr* local,
                                 const NetAddr* remote, const WCHAR* subject, UCHAR verdict, ULONG number,
                                 const AuditOptionalData* optional) {
  // Without rule actions, Report_Access uses kDefaultActions.
  return Report_Access(service, object, flags, local, remote, subject, verdict, number, optional, nullptr);
}

namespace {

// ---- Settings

void set_file_name(UNICODE_STRING name) {
  // After the swap, name holds the previous file name, whose buffer is freed.
  SwapUnicodeStrings(&gAudit.file_name, &name);
  if (name.Buffer != nullptr) mem_free_n(&gWriterAlloc, name.Buffer);  // the name replaced
}

// "\??\" and the value, or an empty name for a missing or empty value.
NTSTATUS file_name_of(const UNICODE_STRING& value, UNICODE_STRING& name) {
  static constexpr WCHAR kPrefix[] = u"\\??\\";
  // Four units (8 bytes) without the terminator. The name built below has no terminator either,
  // and its MaximumLength equals its Length.
  constexpr USHORT kPrefixBytes = sizeof(kPrefix) - sizeof(WCHAR);
  name = {};
  if (value.Buffer == nullptr || value.Length == 0) return STATUS_SUCCESS;
  // Keeps prefix and value within a USHORT length; a value of 100 bytes gives a 108-byte name.
  if (value.Length > 0xFFFF - kPrefixBytes) return STATUS_NAME_TOO_LONG;
  PVOID block = nullptr;
  const NTSTATUS status = mem_alloc_n(&gWriterAlloc, kPrefixBytes + value.Length, &block);
  if (!NT_SUCCESS(status)) return status;
  name.Buffer = static_cast<PWSTR>(block);
  std::memcpy(name.Buffer, kPrefix, kPrefixBytes);
  std::memcpy(reinterpret_cast<UCHAR*>(name.Buffer) + kPrefixBytes, value.Buffer, value.Length);
  name.Length = name.MaximumLength = static_cast<USHORT>(kPrefixBytes + value.Length);
  return STATUS_SUCCESS;
}

// Reads the settings from the active configuration's server policy, then the audit file name from
// the AuditFile registry value. A configuration failure returns before the registry is read, so
// the file name stays as it was. A missing value is allowed and yields an empty name, which turns
// file writing off.
NTSTATUS RefreshAuditParams() {
  AuthModCfg* cfg = nullptr;
  NTSTATUS status = Config_Get_Active_Cfg(&cfg);
  if (!NT_SUCCESS(status)) return status;
  const UCHAR* policy = nullptr;
  status = Config_Get_Current_Server_Policy(cfg, &policy);
  if (NT_SUCCESS(status)) {
    const ULONG period = read_le32(policy + kServicePolicyPeriod);
    WriteNoFence(&gAudit.max_records, static_cast<LONG>(read_le32(policy + kServicePolicyMaxRecords)));
    WriteNoFence(&gAudit.window_ms, static_cast<LONG>(read_le32(policy + kServicePolicyWindow)));
    WriteNoFence(&gAudit.period_ms, static_cast<LONG>(period < kMinimumPeriodMs ? kMinimumPeriodMs : period));
  }
  Config_Release_Cfg(&cfg);
  if (!NT_SUCCESS(status)) return status;

  UNICODE_STRING value = {};
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // A direct query into a UNICODE_STRING with a null buffer, so the registry routine allocates the
  // value; it is freed below with RtlFreeUnicodeString.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND;
  table[0].Name = const_cast<PWSTR>(u"AuditFile");
  table[0].EntryContext = &value;
  status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kCorbelParametersKey, table, nullptr,
                                  nullptr);
  UNICODE_STRING name = {};
  if (NT_SUCCESS(status)) status = file_name_of(value, name);
  if (value.Buffer != nullptr) RtlFreeUnicodeString(&value);
  if (NT_SUCCESS(status)) set_file_name(name);  // on failure the previous file stays
  return status;
}

// Only signals; the writer thread does the refresh itself, at PASSIVE_LEVEL.
VOID on_config_updated(AuthModCfg*) { KeSetEvent(&gAudit.config_updated, IO_NO_INCREMENT, FALSE); }

// ---- Writing

NTSTATUS ReportEventToUM(AuditRecord* record) {
  const UCHAR* payload = AuditRecordPayload(record);
  const BlobRef actions = ReadBlobRef(payload + kActionsRef);
  if (actions.length >= audit_actions::kMinimumSize &&
      (payload[kVarPart + actions.offset + audit_actions::kFlags] & kAuditActionBeep) != 0) {
    const NTSTATUS status = Tools_Beep(kBeepFrequency, kBeepDurationMs);
    if (!NT_SUCCESS(status)) LOG_FAILED("ProcessBeep", status);
  }
  const NTSTATUS status = KmToUmGetClientResponse(&record->message, nullptr);
  if (status == STATUS_END_OF_FILE) return STATUS_SUCCESS;  // no client is reading: not worth a line
  if (!NT_SUCCESS(status)) LOG_FAILED("KmToUmNotifyClient", status);
  return status;
}

// Opens the file for appending and creates it if missing. A failure is logged and yields null,
// which skips the file for this pass.
HANDLE open_log() {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &gAudit.file_name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE file = nullptr;
  const NTSTATUS status =
      ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("OpenLog", status);
    return nullptr;
  }
  return file;
}

NTSTATUS WriteAuditEvent(HANDLE file, AuditRecord* record) {
  WCHAR* line = nullptr;
  // A line buffer per record, freed whatever the outcome; the formatted length is in units and is
  // written as bytes.
  NTSTATUS status = mem_alloc_n(&gWriterAlloc, AuditLineBufferBytes(), reinterpret_cast<PVOID*>(&line));
  if (!NT_SUCCESS(status)) return status;
  ULONG length = 0;
  status = AuditFormatLine(AuditRecordPayload(record), record->text_measured != 0, line, &length);
  if (NT_SUCCESS(status)) {
    IO_STATUS_BLOCK io = {};
    status = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, line, length * sizeof(WCHAR), nullptr, nullptr);
  }
  mem_free_n(&gWriterAlloc, line);
  return status;
}

// Sends and writes every record queued after last_written, oldest first. Under the lock, each
// record's pending time and count move into its payload and are reset to 0. Repeats folded in
// while the record is sent then gather anew without changing what is sent. The lock is not held
// while sending or writing, and last_written advances only afterwards.
void write_pending_records() {
  HANDLE file = gAudit.file_name.Length != 0 ? open_log() : nullptr;
  for (;;) {
    lock_list();
    AuditRecord* record = queue_next(gAudit.last_written);
    if (record != nullptr) {
      UCHAR* payload = AuditRecordPayload(record);
      write_le64(payload + kEventTime, record->pending_time);
      write_le32(payload + kCount, record->pending_count);
      record->pending_time = 0;
      record->pending_count = 0;
    }
    unlock_list();
    if (record == nullptr) break;
    NTSTATUS status = ReportEventToUM(record);
    if (!NT_SUCCESS(status)) LOG_FAILED("ReportEventToUM", status);
    if (file != nullptr) {
      status = WriteAuditEvent(file, record);
      if (!NT_SUCCESS(status)) LOG_FAILED("WriteAuditEvent", status);
    }
    lock_list();
    gAudit.last_written = record;
    record->written = 1;
    unlock_list();
  }
  if (file != nullptr) ZwClose(file);
}

// Removes written records from the oldest end while the list holds more than max_records or the
// oldest is older than the window, stopping at the first unwritten record. A removed record
// without repeats is freed; one with repeats is queued again at the newest end, unwritten.
void expire_held_records() {
  const ULONG64 now = CurrentTickCount();
  const ULONG64 window =
      TicksFromInterval(static_cast<ULONG64>(static_cast<ULONG>(ReadNoFence(&gAudit.window_ms))) * 10000);
  // Held at 0 while the tick count is below the window.
  const ULONG64 oldest_kept = now > window ? now - window : 0;
  const ULONG max_records = static_cast<ULONG>(ReadNoFence(&gAudit.max_records));
  bool requeued = false;
  lock_list();
  // The walk restarts at the queue's start each time because the current record has just been
  // removed. It ends at the first unwritten record, at the latest at one queued again.
  for (AuditRecord* record = queue_next(nullptr); record != nullptr && record->written != 0;
       record = queue_next(nullptr)) {
    if (static_cast<ULONG>(ReadNoFence(&hlAuditMsg.count)) <= max_records && record->tick >= oldest_kept) break;
    HashListRemoveEntry(&hlAuditMsg, record);
    // Written records leave oldest first, and last_written is the newest written one. So once it
    // goes, none remain written, and resuming at the queue's start is right.
    if (gAudit.last_written == record) gAudit.last_written = nullptr;
    if (record->pending_count == 0) {
      mem_free_n(&gRecordAlloc, record);
      continue;
    }
    // Repeats arrived while it was held: reported once more, stamped now so the file stays in
    // time order.
    record->written = 0;
    record->pending_time = system_time();
    // The fresh tick keeps the record inside the window until it has been written and held again.
    record->tick = now;
    HashListInsertHead(&hlAuditMsg, record);
    requeued = true;
  }
  unlock_list();
  if (requeued) KeSetEvent(&gAudit.records_queued, IO_NO_INCREMENT, FALSE);
}

VOID WriteAuditDataThread(PVOID) {
  PVOID events[] = {&gAudit.stop, &gAudit.config_updated, &gAudit.records_queued};
  for (;;) {
    LARGE_INTEGER timeout;
    // Re-read each pass so a new period applies to the next wait. A negative value means a
    // relative wait in 100-ns units: 3000 ms gives -30,000,000.
    timeout.QuadPart = -static_cast<LONGLONG>(static_cast<ULONG>(ReadNoFence(&gAudit.period_ms))) * 10000;
    const NTSTATUS status =
        KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    // stop ends the loop, config_updated refreshes the settings, and records_queued or the timeout
    // writes and expires.
    if (status == STATUS_WAIT_0) break;
    if (status == STATUS_WAIT_1) {
      const NTSTATUS refreshed = RefreshAuditParams();
      if (!NT_SUCCESS(refreshed)) LOG_FAILED("RefreshAuditParams", refreshed);
    } else if (status == STATUS_WAIT_2 || status == STATUS_TIMEOUT) {
      // The timeout also runs both steps, so held records expire even when no new records arrive.
      write_pending_records();
      expire_held_records();
    } else {
      if (!NT_SUCCESS(status)) {
        LOG_ERR("WriteAuditDataThread: KeWaitForMultipleObjects failed: 0x%08X", static_cast<ULONG>(status));
      } else {
        LOG_INFO("WriteAuditDataThread: KeWaitForMultipleObjects succeeded (0x%08X)", static_cast<ULONG>(status));
      }
      break;
    }
    // stop may have been set while another event ended the wait; checking it here ends the thread
    // after the current pass.
    if (KeReadStateEvent(&gAudit.stop) != 0) break;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---- The module

void free_held_records() {
  PVOID entry = nullptr;
  while (HashListPopEntry(&hlAuditMsg, &entry, TRUE) == STATUS_SUCCESS) mem_free_n(&gRecordAlloc, entry);
  gAudit.last_written = nullptr;
}

// A failure after the thread started leaves gAudit.thread referencing it while it runs, so that
// Cleanup_Audit stops it and waits for it before it frees what the thread reads.
NTSTATUS start_writer() {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  CLIENT_ID id = {};
  NTSTATUS status =
      PsCreateSystemThread(&handle, SYNCHRONIZE, &attributes, nullptr, &id, WriteAuditDataThread, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("PsCreateSystemThread(WriteAuditDataThread)", status);
    return status;
  }
  // A referenced thread object lets Cleanup_Audit wait on the thread after the handle is closed
  // below.
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &gAudit.thread, nullptr);
  if (!NT_SUCCESS(status)) {
    // The thread is referenced by its ID instead, which the handle still open keeps from being
    // reused; a thread no longer found has ended.
    LOG_FAILED("ObReferenceObjectByHandle(WriteAuditDataThread)", status);
    PETHREAD thread = nullptr;
    // If the lookup fails too, gAudit.thread stays null and Cleanup_Audit does not wait.
    gAudit.thread = NT_SUCCESS(PsLookupThreadByThreadId(id.UniqueThread, &thread)) ? thread : nullptr;
  }
  ZwClose(handle);
  return status;
}

// Declared ahead because GVI_MODULE below names them before their definitions.
NTSTATUS Initialize_Audit();
VOID Cleanup_Audit();

}  // namespace

GVI_MODULE("Initialize_Audit", nullptr, Initialize_Audit, "Cleanup_Audit", Cleanup_Audit);

namespace {

NTSTATUS Initialize_Audit() {
  // The state is reset, then the events are initialized before the subscription can make
  // on_config_updated set config_updated.
  gAudit = {};
  gAudit.max_records = kDefaultMaxRecords;
  gAudit.window_ms = kDefaultWindowMs;
  gAudit.period_ms = kDefaultPeriodMs;
  KeInitializeEvent(&gAudit.stop, NotificationEvent, FALSE);
  KeInitializeEvent(&gAudit.config_updated, SynchronizationEvent, FALSE);
  KeInitializeEvent(&gAudit.records_queued, SynchronizationEvent, FALSE);
  NTSTATUS status = RefreshAuditParams();
  // A refresh failure is only logged, and the defaults above stay in force.
  if (!NT_SUCCESS(status)) LOG_FAILED("RefreshAuditParams", status);
  status = Config_Subscribe_Cfg_Updated(on_config_updated, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Config_Subscribe_Cfg_Updated", status);
    // Frees any file name the refresh already set.
    set_file_name({});
    return status;
  }
  gAudit.subscribed = 1;
  status = start_writer();
  // Cleanup_Audit unsubscribes and, if start_writer left a thread referenced, stops it and waits;
  // the failing status is still returned.
  if (!NT_SUCCESS(status)) Cleanup_Audit();
  return status;
}

VOID Cleanup_Audit() {
  // Unsubscribing first stops new config_updated signals. The writer is then stopped and waited
  // for before the records and file name it reads are freed.
  if (gAudit.subscribed != 0) Config_Unsubscribe_Cfg_Updated(on_config_updated);
  gAudit.subscribed = 0;
  if (gAudit.thread != nullptr) {
    KeSetEvent(&gAudit.stop, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(gAudit.thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(gAudit.thread);
    gAudit.thread = nullptr;
  }
  free_held_records();
  set_file_name({});
}

}  // namespace
