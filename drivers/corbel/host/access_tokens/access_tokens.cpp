// The access-token store: token objects with their IDs, the table `hlAccessTokens`, the exports and
// the module `AccessTokenModule`, whose clean-up deletes every token.
//
// A token holds Corbel's copy of the producer's record, checked once copied (the producer's bytes
// are read once, so what is checked is what readers get) and never changed afterwards: an update
// makes a new token and swaps it in under the old ID. The table holds a reference on each token and
// every lookup hands out one of its own, so a reader's record outlives updates and deletions.
//
// Kernel mode, every export up to DISPATCH_LEVEL: the table's lock is a recursive spin lock, and
// the tokens and the copies are non-paged. The module step and its clean-up at PASSIVE_LEVEL.

#include "corbel/access_tokens.h"

#include "access_token_record/record_check.h"
#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/process_monitor.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"

struct AccessToken {
  LIST_ENTRY link;  // in hlAccessTokens
  ULONG64 id;
  AccessTokenRecord* record;  // the copy, from "tban"; null until it is made
};

namespace {

constexpr ULONG64 kBuckets = 128;

// The last ID drawn; the first token gets 10001. IDs are never reused while the driver is loaded.
constexpr LONG64 kTokenIdBase = 10000;
LONG64 gLastTokenId = kTokenIdBase;

ULONG64 draw_token_id() {
  for (;;) {
    const auto id = static_cast<ULONG64>(InterlockedIncrement64(&gLastTokenId));
    if (id != 0) return id;  // 0 is no token to the callers
  }
}

NTSTATUS construct_token(PVOID body) {
  auto* token = static_cast<AccessToken*>(body);
  *token = AccessToken{};
  token->id = draw_token_id();
  return STATUS_SUCCESS;
}

VOID destroy_token(PVOID body) {
  auto* token = static_cast<AccessToken*>(body);
  if (token->record != nullptr) mem_free_n(&gTbanAlloc, token->record);
}

FixedAlloc token_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(AccessToken), km::pool_tag("tAat"), 0};

const ObjClass token_class = {kObjClassSignature, construct_token, destroy_token,
                              obj_free_fixed,     &token_blocks,   nullptr};

ULONG64 bucket_of(ULONG64 id) { return id & (kBuckets - 1); }

ULONG64 token_bucket(PVOID entry) { return bucket_of(static_cast<AccessToken*>(entry)->id); }

NTSTATUS match_id(PVOID entry, PVOID key) {
  return static_cast<AccessToken*>(entry)->id == *static_cast<ULONG64*>(key) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

HASH_LIST(hlAccessTokens, "hlAccessTokens", kBuckets, kHashListOwnLock | kHashListReferences, AccessToken, link,
          token_bucket);

// The token of `id`, referenced; STATUS_NOT_FOUND (and null) when there is none.
NTSTATUS find_token(ULONG64 id, AccessToken** token) {
  PVOID entry = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&hlAccessTokens, bucket_of(id), match_id, &id, nullptr, &entry);
  *token = static_cast<AccessToken*>(entry);
  return status;
}

// Copies the producer's record into the token and checks the copy. The copy is followed by zero
// bytes, so that readers of the user name as a zero-terminated string stop inside it.
NTSTATUS copy_record(const AccessTokenRecord* record, AccessToken* token) {
  const auto* source = reinterpret_cast<const UCHAR*>(record);
  const ULONG64 size = AccessTokenRecord_CopySize(source);
  PVOID block = nullptr;
  // Sizes beyond anything a producer sends fail here, at the allocator's limit, before any copying.
  NTSTATUS status = mem_alloc_n(&gTbanAlloc, size + kAccessTokenRecordZeroTail, &block);
  if (!NT_SUCCESS(status)) return status;
  auto* copy = static_cast<UCHAR*>(block);
  RtlCopyMemory(copy, source, size);
  RtlZeroMemory(copy + size, kAccessTokenRecordZeroTail);
  token->record = reinterpret_cast<AccessTokenRecord*>(copy);  // the destructor frees it from here on

  // The sizes are the copy's: a producer that changed its record while it was copied gets a copy
  // shorter than its sizes, which is refused like any other.
  const AccessTokenRecordVerdict verdict = AccessTokenRecord_Check(copy, size);
  if (verdict != ACCESS_TOKEN_RECORD_SOUND) {
    LOG_ERR("AccessToken record refused: %s", AccessTokenRecord_VerdictText(verdict));
    return STATUS_INVALID_PARAMETER;
  }
  token->record->token_id = token->id;
  return STATUS_SUCCESS;
}

// A new token, its ID drawn, holding a checked copy of `record`. On failure the half-made token is
// released.
NTSTATUS AccessToken_CreateObject(const AccessTokenRecord* record, AccessToken** out) {
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&token_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* token = static_cast<AccessToken*>(body);
  status = copy_record(record, token);
  if (!NT_SUCCESS(status)) {
    obj_release(token);
    return status;
  }
  *out = token;
  return STATUS_SUCCESS;
}

// A record's user name as whole UTF-16 units, less one trailing zero character.
struct UserName {
  const UCHAR* bytes;
  ULONG64 units;
};

UserName user_name(const AccessTokenRecord* record) {
  ULONG64 units = record->user_name_length / sizeof(WCHAR);
  if (units == 0) return {nullptr, 0};  // an empty name's offset locates nothing
  const UCHAR* bytes = AccessTokenRecord_VariablePart(record) + record->user_name_offset;
  if (read_le16(bytes + (units - 1) * sizeof(WCHAR)) == 0) --units;
  return {bytes, units};
}

// Case-sensitive: a name that differs only in letter case is another principal.
bool same_principal(const AccessTokenRecord* a, const AccessTokenRecord* b) {
  const UserName first = user_name(a);
  const UserName second = user_name(b);
  return first.units == second.units &&
         (first.units == 0 || RtlEqualMemory(first.bytes, second.bytes, first.units * sizeof(WCHAR)));
}

// A hash_list_for_each_item callback of DeleteAllAccessTokens; a failed removal does not stop it.
NTSTATUS remove_token(PVOID entry, PVOID) {
  NTSTATUS status = HashListRemoveEntry(&hlAccessTokens, entry);
  if (!NT_SUCCESS(status)) LOG_FAILED("HashListRemoveEntry", status);
  return STATUS_SUCCESS;
}

struct Enumeration {
  ULONG64* ids;
  ULONG64 capacity;
  ULONG64 written;
  ULONG64 total;
};

// A hash_list_for_each_item callback of EnumAllAccessTokens.
NTSTATUS list_token(PVOID entry, PVOID context) {
  auto* enumeration = static_cast<Enumeration*>(context);
  if (enumeration->total < enumeration->capacity) {
    enumeration->ids[enumeration->total] = static_cast<AccessToken*>(entry)->id;
    ++enumeration->written;
  }
  ++enumeration->total;
  return STATUS_SUCCESS;
}

// The module step "Initialize_AccessTokenModule": nothing to start, the table is an item of
// "gvHashLists".
NTSTATUS Initialize_AccessTokenModule() { return STATUS_SUCCESS; }

// Deletes every token, and starts the IDs afresh for the next start in this process, as a freshly
// loaded driver would.
VOID Cleanup_AccessTokenModule() {
  DeleteAllAccessTokens();
  InterlockedExchange64(&gLastTokenId, kTokenIdBase);
}

}  // namespace

GVI_FIXED_ALLOC("tAat", token_blocks);
GVI_MODULE("Initialize_AccessTokenModule", nullptr, Initialize_AccessTokenModule, "Cleanup_AccessTokenModule",
           Cleanup_AccessTokenModule);

extern "C" {

NTSTATUS CreateNewAccessToken(const AccessTokenRecord* record, ULONG64* id) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  if (id != nullptr) *id = 0;
  AccessToken* token = nullptr;
  NTSTATUS status = AccessToken_CreateObject(record, &token);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AccessToken_CreateObject", status);
    return status;
  }
  status = HashListInsertHead(&hlAccessTokens, token);
  if (NT_SUCCESS(status) && id != nullptr) *id = token->id;
  obj_release(token);  // the table holds its own reference
  return status;
}

NTSTATUS UpdateAccessToken(ULONG64 id, const AccessTokenRecord* record) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  AccessToken* replacement = nullptr;
  NTSTATUS status = AccessToken_CreateObject(record, &replacement);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("AccessToken_CreateObject", status);
    return status;
  }
  // The ID drawn for the new token is discarded: it takes the place of the old one.
  replacement->id = id;
  replacement->record->token_id = id;

  // One hold of the lock across the lookup, the comparison, the removal and the insertion, so that
  // a concurrent lookup finds the old token or the new one, never none.
  HashList* list = &hlAccessTokens;
  list->lock(list);
  AccessToken* old = nullptr;
  status = find_token(id, &old);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("LookupAccessTokenObjByID", status);
  } else if (!same_principal(old->record, replacement->record)) {
    status = STATUS_INVALID_PARAMETER;
    LOG_FAILED("Updated token belongs to the same principal check", status);
  } else {
    status = HashListRemoveEntry(list, old);
    if (NT_SUCCESS(status)) status = HashListInsertHead(list, replacement);
  }
  list->unlock(list);
  obj_release(old);  // readers that hold it keep its record
  obj_release(replacement);
  return status;
}

NTSTATUS LookupAccessTokenByID(ULONG64 id, const AccessTokenRecord** record, AccessToken** token) {
  if (record == nullptr || token == nullptr) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  NTSTATUS status = find_token(id, token);
  if (NT_SUCCESS(status)) *record = (*token)->record;
  return status;
}

VOID ReleaseAccessTokenRef(AccessToken* token) { obj_release(token); }

VOID ReleaseAccessToken(PVOID* object) {
  if (object == nullptr) return;
  PVOID body = *object;
  *object = nullptr;
  obj_release(body);
}

// The process monitor's objects are given back the same way: one routine under both names.
VOID ProcessMon_ReleaseProcess(PVOID* process) __attribute__((alias("ReleaseAccessToken")));

NTSTATUS DeleteAccessTokenByID(ULONG64 id) {
  // The lookup and the removal under one hold of the lock: of two deletions of one ID at once, the
  // second finds nothing, instead of finding a token that the first then unlinks.
  HashList* list = &hlAccessTokens;
  list->lock(list);
  AccessToken* token = nullptr;
  NTSTATUS status = find_token(id, &token);
  if (NT_SUCCESS(status)) status = HashListRemoveEntry(list, token);
  list->unlock(list);
  obj_release(token);
  return status;
}

VOID DeleteAllAccessTokens() {
  NTSTATUS status = hash_list_for_each_item(&hlAccessTokens, remove_token, nullptr, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("hash_list_for_each_item", status);
}

NTSTATUS EnumAllAccessTokens(ULONG64 capacity, ULONG64* ids, ULONG64* written, ULONG64* total) {
  if (written != nullptr) *written = 0;
  if (total != nullptr) *total = 0;
  Enumeration enumeration = {ids, ids != nullptr ? capacity : 0, 0, 0};
  NTSTATUS status = hash_list_for_each_item(&hlAccessTokens, list_token, &enumeration, nullptr);
  if (written != nullptr) *written = enumeration.written;
  if (total != nullptr) *total = enumeration.total;
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("hash_list_for_each_item", status);
    return status;
  }
  return enumeration.written < enumeration.total ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // extern "C"
