// The engine's management routines: sessions, transactions, providers, sublayers, callout objects
// and filters. Each runs at PASSIVE_LEVEL under the engine's management lock, so the routines
// never interleave; the data lock is taken only around the stored state and released before a
// callout's notify routine runs.

#include <algorithm>
#include <climits>

#include "engine_internal.h"
#include "km/pool.h"
#include "km/status.h"

namespace wfp {

namespace {

using control::EngineCall;

// Pool tag shared by the block FwpmSubLayerGetByKey0 allocates and by FwpmFreeMemory0, which must
// free with the same tag.
constexpr ULONG kCopyTag = km::pool_tag("WfpC");

// A null pointer gives an empty string, so stored names and descriptions are never absent, only
// empty.
std::u16string text_of(const WCHAR* text) { return text == nullptr ? std::u16string() : std::u16string(text); }

std::vector<UINT8> blob_of(const FWP_BYTE_BLOB& blob) {
  // Either a null data pointer or a zero size gives an empty vector, so the stored copy never
  // keeps the caller's pointer.
  if (blob.data == nullptr || blob.size == 0) return {};
  return std::vector<UINT8>(blob.data, blob.data + blob.size);
}

std::optional<GUID> optional_key(const GUID* key) {
  if (key == nullptr) return std::nullopt;
  return *key;
}

// Only the first field changes between calls, taken from the engine's counter and then bumped; the
// other fields are fixed, so keys generated by one engine differ while the counter gives distinct
// values.
GUID generated_key(Engine& e) {
  return GUID{e.next_generated_key++, 0x5746, 0x4E45, {0x8E, 0x47, 0x49, 0x4E, 0x45, 0x4B, 0x45, 0x59}};
}

Session* find_session(Engine& e, HANDLE handle) {
  // The handle is the Session pointer itself; looking it up in the set checks that it is live
  // before it is ever dereferenced.
  auto it = e.sessions.find(static_cast<Session*>(handle));
  return it == e.sessions.end() ? nullptr : *it;
}

// The session of the handle, when the engine runs and the session may act. Caller holds `data`.
NTSTATUS usable_session(Engine& e, HANDLE handle, Session** session) {
  *session = find_session(e, handle);
  // Checks run in a fixed order: an unknown handle wins over a stopped engine, which wins over an
  // aborted session.
  if (*session == nullptr) return STATUS_INVALID_HANDLE;
  if (e.state != FWPM_SERVICE_RUNNING) return RPC_NT_SERVER_UNAVAILABLE;
  if ((*session)->aborted) return STATUS_FWP_SESSION_ABORTED;
  return STATUS_SUCCESS;
}

// As usable_session, for a routine that changes objects.
NTSTATUS writable_session(Engine& e, HANDLE handle, Session** session) {
  NTSTATUS status = usable_session(e, handle, session);
  // A read-only flag only matters inside a transaction, since FwpmTransactionCommit0 and roll_back
  // clear it whenever a transaction ends.
  if (NT_SUCCESS(status) && (*session)->in_transaction && (*session)->read_only) return STATUS_FWP_INCOMPATIBLE_TXN;
  return status;
}

void record_undo(Session* session, std::function<void()> undo) {
  // Outside a transaction a change takes effect at once and nothing is kept to undo it.
  if (session->in_transaction) session->undo.push_back(std::move(undo));
}

template <typename T>
T* find_by_key(std::vector<T>& objects, const GUID& key) {
  // The pointer returned points into the vector, so any push_back or erase on that vector leaves
  // it dangling.
  auto it = std::find_if(objects.begin(), objects.end(), [&](const T& o) { return same_guid(o.key, key); });
  return it == objects.end() ? nullptr : &*it;
}

std::shared_ptr<Filter> find_filter(Engine& e, UINT64 id) {
  // A linear scan; filter ids are unique because make_filter takes each one from a counter that
  // only grows.
  for (const auto& f : e.filters) {
    if (f->id == id) return f;
  }
  return nullptr;
}

std::shared_ptr<Filter> find_filter(Engine& e, const GUID& key) {
  for (const auto& f : e.filters) {
    if (same_guid(f->key, key)) return f;
  }
  return nullptr;
}

bool provider_in_use(Engine& e, const GUID& key) {
  // Objects with no provider never count as using one.
  auto uses = [&](const std::optional<GUID>& provider) { return provider && same_guid(*provider, key); };
  return std::any_of(e.sublayers.begin(), e.sublayers.end(), [&](const SubLayer& s) { return uses(s.provider); }) ||
         std::any_of(e.callouts.begin(), e.callouts.end(), [&](const CalloutObject& c) { return uses(c.provider); }) ||
         std::any_of(e.filters.begin(), e.filters.end(), [&](const auto& f) { return uses(f->provider); });
}

// A null key means the object names no provider and is accepted; a given key must belong to a
// stored provider.
bool known_provider(Engine& e, const GUID* key) { return key == nullptr || find_by_key(e.providers, *key) != nullptr; }

// The all-zero layer key is rejected outright; any other key is accepted unless listed in
// absent_layers.
bool usable_layer(Engine& e, const GUID& layer) { return !is_zero_guid(layer) && !e.absent_layers.contains(layer); }

template <typename T>
void erase_by_key(std::vector<T>& objects, const GUID& key) {
  std::erase_if(objects, [&](const T& o) { return same_guid(o.key, key); });
}

// Stores a new provider, sublayer or callout object under its key, undone by the transaction's
// abort. Caller holds `data`.
template <typename T>
NTSTATUS store_object(Engine& e, Session* session, std::vector<T> Engine::*objects, T object) {
  // Duplicates are checked only within the same kind of object, so a provider and a sublayer may
  // share a key.
  if (find_by_key(e.*objects, object.key) != nullptr) return STATUS_FWP_ALREADY_EXISTS;
  // The key is copied before the object is moved into the vector, because the undo closure needs
  // it afterwards.
  GUID key = object.key;
  (e.*objects).push_back(std::move(object));
  classify_filters_changed(e);
  // The closure takes `data` itself, since roll_back runs undo closures without holding it.
  record_undo(session, [&e, objects, key] {
    std::lock_guard lock(e.data);
    erase_by_key(e.*objects, key);
    classify_filters_changed(e);
  });
  return STATUS_SUCCESS;
}

// Removes a provider, sublayer or callout object, put back by the transaction's abort. Caller
// holds `data`.
template <typename T>
NTSTATUS remove_object(Engine& e, Session* session, std::vector<T> Engine::*objects, const T& object) {
  // The saved copy is taken before the erase, because `object` refers to an element inside the
  // same vector.
  record_undo(session, [&e, objects, saved = object] {
    std::lock_guard lock(e.data);
    (e.*objects).push_back(saved);
    classify_filters_changed(e);
  });
  // The key is copied into a temporary because erase_if shifts elements while comparing, which
  // could overwrite `object.key` if it were passed by reference.
  erase_by_key(e.*objects, GUID(object.key));
  classify_filters_changed(e);
  return STATUS_SUCCESS;
}

// Removes the filter and tells its callout. Caller holds `management`, not `data`.
void remove_filter(Engine& e, UINT64 id) {
  // The shared_ptr keeps the filter alive after it leaves the list, so the notify routine can
  // still read its key and runtime record.
  std::shared_ptr<Filter> filter;
  {
    std::lock_guard lock(e.data);
    filter = find_filter(e, id);
    if (filter == nullptr) return;
    std::erase(e.filters, filter);
    classify_filters_changed(e);
  }
  // Called after the data lock is released, so the notify routine runs without `data` held.
  notify_callout(e, *filter, FWPS_CALLOUT_NOTIFY_DELETE_FILTER);
}

// Puts a removed filter back (a transaction's undo) and tells its callout.
void restore_filter(Engine& e, const std::shared_ptr<Filter>& filter) {
  {
    std::lock_guard lock(e.data);
    // The same Filter object returns, so its id, key and runtime records are exactly those the
    // callout saw before.
    e.filters.push_back(filter);
    classify_filters_changed(e);
  }
  notify_callout(e, *filter, FWPS_CALLOUT_NOTIFY_ADD_FILTER);
}

// The rest of a session's transaction undone, newest change first. Caller holds `management`.
void roll_back(Engine& e, Session* session) {
  std::vector<std::function<void()>> undo;
  {
    std::lock_guard lock(e.data);
    // Swapping empties the session's list under the lock, and clearing the flags means any routine
    // the closures call records no further undo.
    undo.swap(session->undo);
    session->in_transaction = false;
    session->read_only = false;
  }
  // Reverse order replays changes newest first; for example an add followed by a delete of the
  // same filter is undone by restoring it and then removing it again.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
}

// ---- Conditions -------------------------------------------------------------------------------

bool is_unsigned(FWP_DATA_TYPE type) { return type >= FWP_UINT8 && type <= FWP_UINT64; }

// Copies what a single value points at into the arena. False for a missing pointer or an unknown
// type.
bool keep_value(Arena& arena, FWP_VALUE0& v) {
  // Scalar types up to 32 bits are held inline in the union and need no copy; wider or
  // variable-sized types point at caller memory that must be copied.
  switch (v.type) {
    case FWP_EMPTY:
    case FWP_UINT8:
    case FWP_UINT16:
    case FWP_UINT32:
    case FWP_INT8:
    case FWP_INT16:
    case FWP_INT32:
    case FWP_FLOAT:
      return true;
    case FWP_UINT64:
    case FWP_INT64:
    case FWP_DOUBLE:
      // The 64-bit integer and double cases share one pointer member of the union, so one copy
      // serves all three.
      if (v.uint64 == nullptr) return false;
      v.uint64 = arena.keep(v.uint64);
      return true;
    case FWP_BYTE_ARRAY16_TYPE:
      if (v.byteArray16 == nullptr) return false;
      v.byteArray16 = arena.keep(v.byteArray16);
      return true;
    case FWP_BYTE_ARRAY6_TYPE:
      if (v.byteArray6 == nullptr) return false;
      v.byteArray6 = arena.keep(v.byteArray6);
      return true;
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE:
    case FWP_TOKEN_ACCESS_INFORMATION_TYPE: {
      // A blob of size 0 may have a null data pointer; a nonzero size with null data is refused.
      if (v.byteBlob == nullptr || (v.byteBlob->size != 0 && v.byteBlob->data == nullptr)) return false;
      // The blob header is copied first and then its data separately, so the stored blob points
      // only into the arena.
      FWP_BYTE_BLOB* blob = arena.keep(v.byteBlob);
      blob->data = static_cast<UINT8*>(arena.copy(blob->data, blob->size));
      v.byteBlob = blob;
      return true;
    }
    case FWP_UNICODE_STRING_TYPE: {
      if (v.unicodeString == nullptr) return false;
      // The copy includes the terminator; for example a 4-character string copies 5 units.
      size_t length = std::char_traits<char16_t>::length(v.unicodeString);
      v.unicodeString = arena.keep(v.unicodeString, length + 1);
      return true;
    }
    case FWP_SID: {
      if (v.sid == nullptr) return false;
      // A SID is an 8-byte header plus 4 bytes for each sub-authority; with 2 sub-authorities that
      // is 8 + 8 = 16 bytes.
      size_t size = 8 + 4 * static_cast<size_t>(v.sid->SubAuthorityCount);
      v.sid = static_cast<SID*>(arena.copy(v.sid, size));
      return true;
    }
    default:
      return false;
  }
}

// Checks one condition and copies its value into the arena.
NTSTATUS keep_condition(Arena& arena, FWPM_FILTER_CONDITION0& c) {
  // An all-zero field key is treated as no field at all.
  if (is_zero_guid(c.fieldKey)) return STATUS_FWP_CONDITION_NOT_FOUND;
  if (c.matchType >= FWP_MATCH_TYPE_MAX) return STATUS_FWP_INVALID_ENUMERATOR;
  FWP_CONDITION_VALUE0& v = c.conditionValue;
  bool flags_match = c.matchType == FWP_MATCH_FLAGS_ALL_SET || c.matchType == FWP_MATCH_FLAGS_ANY_SET ||
                     c.matchType == FWP_MATCH_FLAGS_NONE_SET;
  // These bounds assume the ordered match types are numbered contiguously from GREATER to
  // LESS_OR_EQUAL.
  bool ordered_match = c.matchType >= FWP_MATCH_GREATER && c.matchType <= FWP_MATCH_LESS_OR_EQUAL;
  switch (v.type) {
    case FWP_V4_ADDR_MASK:
      // Address masks can only be compared for equality or inequality.
      if (c.matchType != FWP_MATCH_EQUAL && c.matchType != FWP_MATCH_NOT_EQUAL) return STATUS_FWP_MATCH_TYPE_MISMATCH;
      if (v.v4AddrMask == nullptr) return STATUS_FWP_NULL_POINTER;
      v.v4AddrMask = arena.keep(v.v4AddrMask);
      return STATUS_SUCCESS;
    case FWP_V6_ADDR_MASK:
      if (c.matchType != FWP_MATCH_EQUAL && c.matchType != FWP_MATCH_NOT_EQUAL) return STATUS_FWP_MATCH_TYPE_MISMATCH;
      if (v.v6AddrMask == nullptr) return STATUS_FWP_NULL_POINTER;
      // A v6 prefix may run from 0 to 128 bits.
      if (v.v6AddrMask->prefixLength > 128) return STATUS_FWP_OUT_OF_BOUNDS;
      v.v6AddrMask = arena.keep(v.v6AddrMask);
      return STATUS_SUCCESS;
    case FWP_RANGE_TYPE: {
      if (c.matchType != FWP_MATCH_RANGE) return STATUS_FWP_MATCH_TYPE_MISMATCH;
      if (v.rangeValue == nullptr) return STATUS_FWP_NULL_POINTER;
      // The range is copied into the arena first so that its two end values can be rewritten in
      // place to point into the arena as well.
      FWP_RANGE0* range = arena.keep(v.rangeValue);
      // Both ends must carry the same integer type; for example a UINT16 low with a UINT32 high is
      // refused.
      if (range->valueLow.type != range->valueHigh.type || !is_integer_type(range->valueLow.type)) {
        return STATUS_FWP_TYPE_MISMATCH;
      }
      if (!keep_value(arena, range->valueLow) || !keep_value(arena, range->valueHigh)) return STATUS_FWP_NULL_POINTER;
      v.rangeValue = range;
      return STATUS_SUCCESS;
    }
    default:
      break;
  }
  // After the switch only single-value types remain; anything past FWP_BYTE_ARRAY6_TYPE, or an
  // empty value, is not a valid condition value.
  if (v.type == FWP_EMPTY || v.type > FWP_BYTE_ARRAY6_TYPE) return STATUS_FWP_INVALID_ENUMERATOR;
  if (c.matchType == FWP_MATCH_RANGE) return STATUS_FWP_MATCH_TYPE_MISMATCH;
  // Flag matches test bits, so they take only unsigned integers.
  if (flags_match && !is_unsigned(v.type)) return STATUS_FWP_MATCH_TYPE_MISMATCH;
  if (ordered_match && !is_integer_type(v.type)) return STATUS_FWP_MATCH_TYPE_MISMATCH;
  bool text_match = c.matchType == FWP_MATCH_EQUAL_CASE_INSENSITIVE || c.matchType == FWP_MATCH_PREFIX ||
                    c.matchType == FWP_MATCH_NOT_PREFIX;
  if (text_match && v.type != FWP_UNICODE_STRING_TYPE) return STATUS_FWP_MATCH_TYPE_MISMATCH;
  FWP_VALUE0 value;
  // The condition value and FWP_VALUE0 share the type-and-union layout, so a bytewise copy lets
  // keep_value handle both, and the rewritten pointers are copied back.
  std::memcpy(&value, &v, sizeof value);
  if (!keep_value(arena, value)) return STATUS_FWP_NULL_POINTER;
  std::memcpy(&v, &value, sizeof value);
  return STATUS_SUCCESS;
}

// ---- Filters ----------------------------------------------------------------------------------

constexpr UINT32 kFilterFlags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME |
                                FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT |
                                FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED | FWPM_FILTER_FLAG_DISABLED;

bool known_action(FWP_ACTION_TYPE type) {
  // Only these five action types pass; anything else, including zero, gets
  // STATUS_FWP_INVALID_ACTION_TYPE.
  return type == FWP_ACTION_BLOCK || type == FWP_ACTION_PERMIT || type == FWP_ACTION_CALLOUT_TERMINATING ||
         type == FWP_ACTION_CALLOUT_INSPECTION || type == FWP_ACTION_CALLOUT_UNKNOWN;
}

// The weight the engine ranks the filter by: an FWP_UINT64 weight as given; otherwise the range
// (an FWP_UINT8 weight, 0 for FWP_EMPTY) in the top four bits and the number of conditions below,
// so within a range a filter with more conditions ranks higher.
NTSTATUS effective_weight(const FWP_VALUE0& weight, UINT32 conditions, UINT64* effective) {
  // The count is capped at 0xFFF so that it fits in bits 48 to 59 and never reaches the range
  // bits; 5000 conditions count as 4095.
  UINT64 automatic = static_cast<UINT64>(std::min<UINT32>(conditions, 0xFFF)) << 48;
  switch (weight.type) {
    case FWP_EMPTY:
      *effective = automatic;
      return STATUS_SUCCESS;
    case FWP_UINT8:
      // With weight 3 and 2 conditions this gives 3<<60 | 2<<48 = 0x3002000000000000.
      if (weight.uint8 > FWPM_WEIGHT_RANGE_MAX) return STATUS_FWP_INVALID_WEIGHT;
      *effective = static_cast<UINT64>(weight.uint8) << 60 | automatic;
      return STATUS_SUCCESS;
    case FWP_UINT64:
      if (weight.uint64 == nullptr) return STATUS_FWP_NULL_POINTER;
      *effective = *weight.uint64;
      return STATUS_SUCCESS;
    default:
      return STATUS_FWP_INVALID_WEIGHT;
  }
}

// The run-time records callouts receive. The stand-in keeps no per-layer field table, so the
// conditions' field ids are 0.
void build_runtime_records(Filter& f, UINT16 sublayer_weight, UINT32 callout_id) {
  f.runtime_conditions.clear();
  // The runtime conditions share the value pointers of the stored conditions, which point into the
  // filter's arena, so the arena must live as long as these records.
  for (const FWPM_FILTER_CONDITION0& c : f.conditions) {
    FWPS_FILTER_CONDITION0 rc{};
    rc.matchType = c.matchType;
    rc.conditionValue = c.conditionValue;
    f.runtime_conditions.push_back(rc);
  }
  FWPS_FILTER0& r = f.runtime0;
  r = FWPS_FILTER0{};
  r.filterId = f.id;
  r.weight.type = FWP_UINT64;
  // The runtime weight points at the filter's own field, and filterCondition points into
  // runtime_conditions below, so neither may be resized or moved once built.
  r.weight.uint64 = &f.weight;
  r.subLayerWeight = sublayer_weight;
  r.flags = 0;
  // Only the two flags a callout can see are carried over; the management flags stay behind.
  if (f.flags & FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) r.flags |= FWPS_FILTER_FLAG_CLEAR_ACTION_RIGHT;
  if (f.flags & FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED)
    r.flags |= FWPS_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
  r.numFilterConditions = static_cast<UINT32>(f.runtime_conditions.size());
  r.filterCondition = f.runtime_conditions.empty() ? nullptr : f.runtime_conditions.data();
  r.action.type = f.action.type;
  r.action.calloutId = callout_id;
  r.context = f.raw_context;
  r.providerContext = nullptr;
  FWPS_FILTER1& r1 = f.runtime1;
  // The version 1 record mirrors version 0, so a callout sees the same data whichever version it
  // registered.
  r1 = FWPS_FILTER1{};
  r1.filterId = r.filterId;
  r1.weight = r.weight;
  r1.subLayerWeight = r.subLayerWeight;
  r1.flags = r.flags;
  r1.numFilterConditions = r.numFilterConditions;
  r1.filterCondition = r.filterCondition;
  r1.action = r.action;
  r1.context = r.context;
  r1.providerContext = nullptr;
}

// Builds the stored filter from the caller's record, or answers why not. Caller holds `data`.
NTSTATUS make_filter(Engine& e, const FWPM_FILTER0& in, std::shared_ptr<Filter>* out) {
  // The order of these checks decides which error a caller sees when several things are wrong at
  // once.
  if (in.displayData.name == nullptr) return STATUS_FWP_NULL_DISPLAY_NAME;
  if (in.flags & ~kFilterFlags) return STATUS_FWP_INVALID_FLAGS;
  if (!usable_layer(e, in.layerKey)) return STATUS_FWP_LAYER_NOT_FOUND;
  SubLayer* sublayer = find_by_key(e.sublayers, in.subLayerKey);
  if (sublayer == nullptr) return STATUS_FWP_SUBLAYER_NOT_FOUND;
  if (!known_provider(e, in.providerKey)) return STATUS_FWP_PROVIDER_NOT_FOUND;
  if (in.numFilterConditions != 0 && in.filterCondition == nullptr) return STATUS_FWP_NULL_POINTER;
  if (!known_action(in.action.type)) return STATUS_FWP_INVALID_ACTION_TYPE;
  UINT32 callout_id = 0;
  if (in.action.type & FWP_ACTION_FLAG_CALLOUT) {
    CalloutObject* callout = find_by_key(e.callouts, in.action.calloutKey);
    if (callout == nullptr) return STATUS_FWP_CALLOUT_NOT_FOUND;
    // A callout may serve only filters on the layer it was added for.
    if (!same_guid(callout->layer, in.layerKey)) return STATUS_FWP_INCOMPATIBLE_LAYER;
    callout_id = callout->id;
  }
  auto f = std::make_shared<Filter>();
  // The automatic part of the weight uses the caller's condition count, before any condition is
  // checked.
  NTSTATUS status = effective_weight(in.weight, in.numFilterConditions, &f->weight);
  if (!NT_SUCCESS(status)) return status;
  for (UINT32 i = 0; i < in.numFilterConditions; ++i) {
    FWPM_FILTER_CONDITION0 c = in.filterCondition[i];
    // The first bad condition stops the build, and the partly built filter is simply dropped.
    if (status = keep_condition(f->arena, c); !NT_SUCCESS(status)) return status;
    f->conditions.push_back(c);
  }
  GUID key = is_zero_guid(in.filterKey) ? generated_key(e) : in.filterKey;
  // The duplicate check comes after the key is chosen, so it also catches a caller key that
  // clashes with an earlier filter.
  if (find_filter(e, key) != nullptr) return STATUS_FWP_ALREADY_EXISTS;
  // An id is taken only once every check has passed, so failed adds never use one up.
  f->id = e.next_filter_id++;
  f->key = key;
  f->name = text_of(in.displayData.name);
  f->description = text_of(in.displayData.description);
  f->flags = in.flags;
  f->provider = optional_key(in.providerKey);
  f->layer = in.layerKey;
  f->sublayer = in.subLayerKey;
  f->action = in.action;
  f->raw_context = in.rawContext;
  // Runtime records are built last, once every field they copy or point at is set.
  build_runtime_records(*f, sublayer->weight, callout_id);
  *out = std::move(f);
  return STATUS_SUCCESS;
}

// The common head of the management routines: IRQL, knobs, the management lock.
#define ENGINE_ROUTINE(name, call)                                      \
  require_passive(name);                                                \
  if (NTSTATUS knob = enter_call(call); !NT_SUCCESS(knob)) return knob; \
  Engine& e = engine();                                                 \
  std::lock_guard management_lock(e.management)

}  // namespace

NTSTATUS notify_callout(Engine& e, const Filter& filter, FWPS_CALLOUT_NOTIFY_TYPE type) {
  // Filters without a callout action need no notice and report success.
  if (!(filter.action.type & FWP_ACTION_FLAG_CALLOUT)) return STATUS_SUCCESS;
  std::shared_ptr<Registration> registration;
  {
    // Both lookups run under `data`; the shared_ptr copy keeps the registration alive after the
    // lock is released, even if it is removed meanwhile.
    std::lock_guard lock(e.data);
    auto id = e.callout_ids.find(filter.action.calloutKey);
    // A callout object whose driver has not registered, or has since unregistered, is skipped as
    // success.
    if (id == e.callout_ids.end()) return STATUS_SUCCESS;
    auto it = e.registrations.find(id->second);
    if (it == e.registrations.end()) return STATUS_SUCCESS;
    registration = it->second;
  }
  // Registration version 0 receives the FWPS_FILTER0 record; any other version receives
  // FWPS_FILTER1.
  if (registration->version == 0) {
    if (registration->v0.notifyFn == nullptr) return STATUS_SUCCESS;
    return registration->v0.notifyFn(type, &filter.key, &filter.runtime0);
  }
  if (registration->v1.notifyFn == nullptr) return STATUS_SUCCESS;
  return registration->v1.notifyFn(type, &filter.key, &filter.runtime1);
}

}  // namespace wfp

using wfp::Engine;
using wfp::engine;
using wfp::enter_call;
using wfp::require_passive;
using wfp::Session;
using wfp::control::EngineCall;

extern "C" {

NTSTATUS FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle) {
  // The macro declares `e` and holds the management lock until the routine returns, so it must be
  // the first statement.
  ENGINE_ROUTINE("FwpmEngineOpen0", EngineCall::kEngineOpen);
  if (engineHandle == nullptr) return STATUS_FWP_NULL_POINTER;
  // Only local, default-identity sessions are accepted.
  if (serverName != nullptr || authIdentity != nullptr) return STATUS_INVALID_PARAMETER;
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(e.data);
  if (e.state != FWPM_SERVICE_RUNNING) return RPC_NT_SERVER_UNAVAILABLE;
  // The Session is owned by session_storage; its raw pointer is both the handle returned and the
  // key in `sessions`.
  auto opened = std::make_unique<Session>();
  // A null session record gives a session without the dynamic flag.
  opened->dynamic = session != nullptr && (session->flags & FWPM_SESSION_FLAG_DYNAMIC) != 0;
  e.sessions.insert(opened.get());
  *engineHandle = opened.get();
  e.session_storage.push_back(std::move(opened));
  return STATUS_SUCCESS;
}

NTSTATUS FwpmEngineClose0(HANDLE engineHandle) {
  // Unlike the other routines, closing checks only that the handle is known, so a session can be
  // closed while the engine is stopped or the session aborted.
  ENGINE_ROUTINE("FwpmEngineClose0", EngineCall::kEngineClose);
  Session* session = nullptr;
  {
    std::lock_guard lock(e.data);
    session = wfp::find_session(e, engineHandle);
    if (session == nullptr) return STATUS_INVALID_HANDLE;
  }
  // An open transaction is rolled back first, so its changes are undone before ownership is looked
  // at.
  if (session->in_transaction) wfp::roll_back(e, session);
  // Ids are collected under `data` and the filters removed afterwards, because remove_filter takes
  // `data` itself and notifies callouts without it.
  std::vector<UINT64> owned_filters;
  {
    std::lock_guard lock(e.data);
    for (const auto& f : e.filters) {
      if (f->owner == session) owned_filters.push_back(f->id);
    }
  }
  if (session->dynamic) {
    for (UINT64 id : owned_filters) wfp::remove_filter(e, id);
  }
  std::lock_guard lock(e.data);
  auto owned = [session](const auto& o) { return o.owner == session; };
  if (session->dynamic) {
    // Callouts and sublayers are erased before providers, in the same order a caller would have to
    // delete them.
    std::erase_if(e.callouts, owned);
    std::erase_if(e.sublayers, owned);
    classify_filters_changed(e);
    std::erase_if(e.providers, owned);
  } else {
    // What a session without the dynamic flag added outlives it.
    for (const auto& f : e.filters) {
      // Clearing the owner keeps a later session that happens to reuse this pointer from being
      // taken as the owner.
      if (f->owner == session) f->owner = nullptr;
    }
    for (auto& c : e.callouts) {
      if (owned(c)) c.owner = nullptr;
    }
    for (auto& s : e.sublayers) {
      if (owned(s)) s.owner = nullptr;
    }
    for (auto& p : e.providers) {
      if (owned(p)) p.owner = nullptr;
    }
  }
  // The handle leaves the set before its Session is destroyed, so a stale handle is later refused
  // by find_session.
  e.sessions.erase(session);
  // Erasing from session_storage destroys the Session; `session` must not be used after this line.
  std::erase_if(e.session_storage, [session](const auto& s) { return s.get() == session; });
  return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  ENGINE_ROUTINE("FwpmTransactionBegin0", EngineCall::kTransactionBegin);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::usable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  // FWPM_TXN_READ_ONLY is the only flag accepted.
  if (flags & ~FWPM_TXN_READ_ONLY) return STATUS_FWP_INVALID_FLAGS;
  // Transactions do not nest; a second begin is refused while one is open.
  if (session->in_transaction) return STATUS_FWP_TXN_IN_PROGRESS;
  session->in_transaction = true;
  session->read_only = (flags & FWPM_TXN_READ_ONLY) != 0;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionCommit0(HANDLE engineHandle) {
  ENGINE_ROUTINE("FwpmTransactionCommit0", EngineCall::kTransactionCommit);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::usable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (!session->in_transaction) return STATUS_FWP_NO_TXN_IN_PROGRESS;
  session->in_transaction = false;
  session->read_only = false;
  // Committing just drops the undo closures; the changes themselves were applied as they were
  // made.
  session->undo.clear();
  return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionAbort0(HANDLE engineHandle) {
  ENGINE_ROUTINE("FwpmTransactionAbort0", EngineCall::kTransactionAbort);
  Session* session = nullptr;
  {
    std::lock_guard lock(e.data);
    // The checks run under `data`, which is then released because roll_back takes it itself and
    // the undo closures may call notify routines.
    if (NTSTATUS status = wfp::usable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
    if (!session->in_transaction) return STATUS_FWP_NO_TXN_IN_PROGRESS;
  }
  wfp::roll_back(e, session);
  return STATUS_SUCCESS;
}

NTSTATUS FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PVOID) {
  ENGINE_ROUTINE("FwpmProviderAdd0", EngineCall::kProviderAdd);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (provider == nullptr) return STATUS_FWP_NULL_POINTER;
  if (provider->displayData.name == nullptr) return STATUS_FWP_NULL_DISPLAY_NAME;
  // An all-zero key asks the engine to generate one.
  GUID key = wfp::is_zero_guid(provider->providerKey) ? wfp::generated_key(e) : provider->providerKey;
  return wfp::store_object(
      e, session, &Engine::providers,
      wfp::Provider{key, wfp::text_of(provider->displayData.name), wfp::text_of(provider->displayData.description),
                    wfp::text_of(provider->serviceName), provider->flags, wfp::blob_of(provider->providerData),
                    session});
}

NTSTATUS FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  ENGINE_ROUTINE("FwpmProviderDeleteByKey0", EngineCall::kProviderDelete);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (key == nullptr) return STATUS_FWP_NULL_POINTER;
  wfp::Provider* provider = wfp::find_by_key(e.providers, *key);
  if (provider == nullptr) return STATUS_FWP_PROVIDER_NOT_FOUND;
  // A provider still named by any sublayer, callout object or filter cannot be deleted.
  if (wfp::provider_in_use(e, *key)) return STATUS_FWP_IN_USE;
  return wfp::remove_object(e, session, &Engine::providers, *provider);
}

NTSTATUS FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PVOID) {
  ENGINE_ROUTINE("FwpmSubLayerAdd0", EngineCall::kSubLayerAdd);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (subLayer == nullptr) return STATUS_FWP_NULL_POINTER;
  if (subLayer->displayData.name == nullptr) return STATUS_FWP_NULL_DISPLAY_NAME;
  // The provider key is optional; if given, that provider must already be stored.
  if (!wfp::known_provider(e, subLayer->providerKey)) return STATUS_FWP_PROVIDER_NOT_FOUND;
  GUID key = wfp::is_zero_guid(subLayer->subLayerKey) ? wfp::generated_key(e) : subLayer->subLayerKey;
  return wfp::store_object(
      e, session, &Engine::sublayers,
      wfp::SubLayer{key, wfp::text_of(subLayer->displayData.name), wfp::text_of(subLayer->displayData.description),
                    subLayer->flags, wfp::optional_key(subLayer->providerKey), wfp::blob_of(subLayer->providerData),
                    subLayer->weight, session});
}

NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  ENGINE_ROUTINE("FwpmSubLayerDeleteByKey0", EngineCall::kSubLayerDelete);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (key == nullptr) return STATUS_FWP_NULL_POINTER;
  wfp::SubLayer* sublayer = wfp::find_by_key(e.sublayers, *key);
  if (sublayer == nullptr) return STATUS_FWP_SUBLAYER_NOT_FOUND;
  // A sublayer that any filter still names cannot be deleted.
  if (std::any_of(e.filters.begin(), e.filters.end(),
                  [&](const auto& f) { return wfp::same_guid(f->sublayer, *key); })) {
    return STATUS_FWP_IN_USE;
  }
  return wfp::remove_object(e, session, &Engine::sublayers, *sublayer);
}

NTSTATUS FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) {
  ENGINE_ROUTINE("FwpmSubLayerGetByKey0", EngineCall::kSubLayerGet);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  // A read needs only a usable session, so it is allowed inside a read-only transaction.
  if (NTSTATUS status = wfp::usable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (key == nullptr || subLayer == nullptr) return STATUS_FWP_NULL_POINTER;
  const wfp::SubLayer* found = wfp::find_by_key(e.sublayers, *key);
  if (found == nullptr) return STATUS_FWP_SUBLAYER_NOT_FOUND;
  // One block: the record, then the provider key, the two texts and the provider data (texts
  // before the data keep them aligned).
  size_t name_bytes = (found->name.size() + 1) * sizeof(WCHAR);
  // Sizes include the terminator; for example the name "ab" takes (2 + 1) * 2 = 6 bytes.
  size_t description_bytes = (found->description.size() + 1) * sizeof(WCHAR);
  // The GUID slot is reserved whether or not the sublayer has a provider, so the layout is always
  // the same.
  size_t size = sizeof(FWPM_SUBLAYER0) + sizeof(GUID) + name_bytes + description_bytes + found->data.size();
  auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, wfp::kCopyTag));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing the block leaves providerKey null and providerData empty unless they are set below.
  std::memset(block, 0, size);
  auto* copy = reinterpret_cast<FWPM_SUBLAYER0*>(block);
  unsigned char* next = block + sizeof(FWPM_SUBLAYER0);
  copy->subLayerKey = found->key;
  copy->flags = found->flags;
  copy->weight = found->weight;
  // Without a provider, providerKey stays null even though its slot was reserved.
  if (found->provider) {
    copy->providerKey = reinterpret_cast<GUID*>(next);
    *copy->providerKey = *found->provider;
  }
  next += sizeof(GUID);
  copy->displayData.name = reinterpret_cast<WCHAR*>(next);
  std::memcpy(next, found->name.c_str(), name_bytes);
  next += name_bytes;
  copy->displayData.description = reinterpret_cast<WCHAR*>(next);
  std::memcpy(next, found->description.c_str(), description_bytes);
  next += description_bytes;
  if (!found->data.empty()) {
    copy->providerData.size = static_cast<UINT32>(found->data.size());
    copy->providerData.data = next;
    std::memcpy(next, found->data.data(), found->data.size());
  }
  *subLayer = copy;
  return STATUS_SUCCESS;
}

NTSTATUS FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PVOID, UINT32* id) {
  ENGINE_ROUTINE("FwpmCalloutAdd0", EngineCall::kCalloutAdd);
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = wfp::writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  if (callout == nullptr) return STATUS_FWP_NULL_POINTER;
  if (callout->displayData.name == nullptr) return STATUS_FWP_NULL_DISPLAY_NAME;
  if (!wfp::usable_layer(e, callout->applicableLayer)) return STATUS_FWP_LAYER_NOT_FOUND;
  if (!wfp::known_provider(e, callout->providerKey)) return STATUS_FWP_PROVIDER_NOT_FOUND;
  GUID key = wfp::is_zero_guid(callout->calloutKey) ? wfp::generated_key(e) : callout->calloutKey;
  // The numeric id is worked out before the object is stored, so it can be saved in the object and
  // handed back to the caller.
  UINT32 callout_id = wfp::callout_id_for(e, key);
  NTSTATUS status = wfp::store_object(
      e, session, &Engine::callouts,
      wfp::CalloutObject{key, wfp::text_of(callout->displayData.name), wfp::text_of(callout->displayData.description),
                         callout->flags, wfp::optional_key(callout->providerKey), wfp::blob_of(callout->providerData),
                         callout->applicableLayer, callout_id, session});
  // The caller's id is written only on success, and only if a place for it was given.
  if (NT_SUCCESS(status) && id != nullptr) *id = callout_id;
  return status;
}

namespace wfp {
namespace {

NTSTATUS delete_callout(Engine& e, HANDLE engineHandle, const std::function<bool(const CalloutObject&)>& which) {
  std::lock_guard lock(e.data);
  Session* session = nullptr;
  if (NTSTATUS status = writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
  // The first callout object that matches is the one deleted.
  auto it = std::find_if(e.callouts.begin(), e.callouts.end(), which);
  if (it == e.callouts.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
  GUID key = it->key;
  // A callout object still named by any callout-action filter cannot be deleted.
  if (std::any_of(e.filters.begin(), e.filters.end(), [&](const auto& f) {
        return (f->action.type & FWP_ACTION_FLAG_CALLOUT) && same_guid(f->action.calloutKey, key);
      })) {
    return STATUS_FWP_IN_USE;
  }
  return remove_object(e, session, &Engine::callouts, *it);
}

// Adds the filter and tells its callout; a notify routine's failure undoes the add.
NTSTATUS add_filter(Engine& e, HANDLE engineHandle, const FWPM_FILTER0* filter, UINT64* id) {
  std::shared_ptr<Filter> added;
  Session* session = nullptr;
  {
    std::lock_guard lock(e.data);
    if (NTSTATUS status = writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
    if (filter == nullptr) return STATUS_FWP_NULL_POINTER;
    if (NTSTATUS status = make_filter(e, *filter, &added); !NT_SUCCESS(status)) return status;
    // The owner is recorded so that FwpmEngineClose0 can find this session's filters.
    added->owner = session;
    // The filter is visible to classification before its callout is told, so a notify routine sees
    // it already stored.
    e.filters.push_back(added);
    classify_filters_changed(e);
  }
  // A notify failure takes the filter out again and passes the callout's status to the caller; no
  // undo is recorded and the id is not returned.
  if (NTSTATUS status = notify_callout(e, *added, FWPS_CALLOUT_NOTIFY_ADD_FILTER); !NT_SUCCESS(status)) {
    std::lock_guard lock(e.data);
    std::erase(e.filters, added);
    classify_filters_changed(e);
    return status;
  }
  // The undo closure is recorded only after the callout has accepted the filter, and it removes
  // the filter by id so the callout is told of the delete.
  record_undo(session, [&e, filter_id = added->id] { remove_filter(e, filter_id); });
  if (id != nullptr) *id = added->id;
  return STATUS_SUCCESS;
}

NTSTATUS delete_filter(Engine& e, HANDLE engineHandle, const std::function<std::shared_ptr<Filter>()>& which) {
  std::shared_ptr<Filter> filter;
  Session* session = nullptr;
  {
    std::lock_guard lock(e.data);
    if (NTSTATUS status = writable_session(e, engineHandle, &session); !NT_SUCCESS(status)) return status;
    // The finder runs while `data` is held, since it scans the filter list.
    filter = which();
    if (filter == nullptr) return STATUS_FWP_FILTER_NOT_FOUND;
  }
  // The lock is released first because remove_filter takes `data` itself and then notifies the
  // callout.
  remove_filter(e, filter->id);
  // The undo keeps the removed filter alive through its shared_ptr so an abort can put back the
  // very same object.
  record_undo(session, [&e, filter] { restore_filter(e, filter); });
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace wfp

NTSTATUS FwpmCalloutDeleteById0(HANDLE engineHandle, UINT32 id) {
  ENGINE_ROUTINE("FwpmCalloutDeleteById0", EngineCall::kCalloutDelete);
  // Lookup by the numeric id given when the callout object was added.
  return wfp::delete_callout(e, engineHandle, [id](const wfp::CalloutObject& c) { return c.id == id; });
}

NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  ENGINE_ROUTINE("FwpmCalloutDeleteByKey0", EngineCall::kCalloutDelete);
  // A null key is refused before the session is checked.
  if (key == nullptr) return STATUS_FWP_NULL_POINTER;
  return wfp::delete_callout(e, engineHandle,
                             [key](const wfp::CalloutObject& c) { return wfp::same_guid(c.key, *key); });
}

NTSTATUS FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PVOID, UINT64* id) {
  ENGINE_ROUTINE("FwpmFilterAdd0", EngineCall::kFilterAdd);
  return wfp::add_filter(e, engineHandle, filter, id);
}

NTSTATUS FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  ENGINE_ROUTINE("FwpmFilterDeleteById0", EngineCall::kFilterDelete);
  // The finder is evaluated inside delete_filter under `data`, not here.
  return wfp::delete_filter(e, engineHandle, [&e, id] { return wfp::find_filter(e, id); });
}

NTSTATUS FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  ENGINE_ROUTINE("FwpmFilterDeleteByKey0", EngineCall::kFilterDelete);
  // As with callouts, a null key is refused before any session check.
  if (key == nullptr) return STATUS_FWP_NULL_POINTER;
  return wfp::delete_filter(e, engineHandle, [&e, key] { return wfp::find_filter(e, *key); });
}

void FwpmFreeMemory0(void** p) {
  // A null argument or an already freed pointer is ignored, so freeing twice through the same
  // variable does nothing.
  if (p == nullptr || *p == nullptr) return;
  // The tag must match the one the block was allocated with.
  ExFreePoolWithTag(*p, wfp::kCopyTag);
  *p = nullptr;
}

}  // extern "C"
