// Pended ALE operations: completion handles of running classifications, parked operations, and
// their re-authorization (a connect when completed, an accept when its packet is injected again).

#include "wfp/pend.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "engine_internal.h"
#include "engine_worker.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/status.h"
#include "ndis/control/ledger.h"
#include "pend_internal.h"
#include "pending_work.h"
#include "request_copy.h"
#include "wfp/layers.h"

namespace wfp {

// A list an operation names: its address, compared only together with the serial the list had
// then, since the list may be freed and another one allocated at its address.
struct KeptList {
  const NET_BUFFER_LIST* list = nullptr;
  uint64_t serial = 0;

  // A null list is kept with serial 0, but is() never matches it, since it first rejects a null
  // live list.
  static KeptList of(const NET_BUFFER_LIST* list) {
    return {list, list != nullptr ? ndis::control::list_serial(list) : 0};
  }
  // Whether the live list `live` is this one.
  bool is(const NET_BUFFER_LIST* live) const {
    // The address alone is not enough: a list at a freed list's address has a different serial, so
    // a stale KeptList stops matching it.
    return live != nullptr && live == list && ndis::control::list_serial(live) == serial;
  }
};

// One pended operation, held by shared_ptr in the running entry, the parked map, the operations
// vector and the PendScope, with its fields changed under the Pends mutex. Its state moves from
// kParked to kAwaitingInjection (accept) or kReauthorizing (connect) when completed, then to
// kReauthorized once reauthorize() records a verdict.
struct PendedOperation {
  UINT64 id;
  // Declared before `request`, so it is built first and destroyed last, and it outlives the
  // pointers the kept request holds into it.
  Arena arena;  // what the kept request points at
  control::ClassifyRequest request;
  bool accept;
  control::PendState state = control::PendState::kParked;
  // Cleared by end_handle(); while it is true, a connect's completion only sets completed_early
  // instead of scheduling the re-authorization.
  bool classifying = true;       // its classification has not returned yet
  bool completed_early = false;  // completed before that
  // Set at pend time from the classified layer_data. Null for connects.
  KeptList packet;               // an accept's classified list
  // Set at completion from the list the callout passed. Null means the callout completed without a
  // list, and report_pended_operations() then owes nothing.
  KeptList completion_list;
  std::optional<control::ClassifyVerdict> reauthorization;
};

namespace {

// A classification between issue_handle() and end_handle(). `request` points at the caller's
// request, so it is valid only for that span. `pended` holds at most one operation, because
// FwpsPendOperation0 refuses a second one.
struct RunningClassification {
  const control::ClassifyRequest* request;
  bool reauthorization;
  std::shared_ptr<PendedOperation> pended;
};

struct Pends {
  std::mutex mutex;
  // Starts at 1, so new_token() never yields a null HANDLE. Completion handles and completion
  // contexts share this counter.
  ULONG_PTR next_token = 1;
  std::map<HANDLE, RunningClassification> running;                     // by completion handle
  std::map<HANDLE, std::shared_ptr<PendedOperation>> parked;           // by completion context
  // Entries are removed only by forget_pended_operation(), and only once they are kReauthorized.
  std::vector<std::shared_ptr<PendedOperation>> operations;            // in pend order, but the forgotten
  UINT64 last_operation_id = 0;
  control::ReauthorizationMode mode = control::ReauthorizationMode::kInsideCall;
  control::ReauthorizationObserver observer;
};

Pends& pends() {
  // The instance is never deleted, so it stays usable even from code that runs during static
  // destruction.
  static Pends* instance = new Pends;
  return *instance;
}

// Caller holds the mutex.
HANDLE new_token(Pends& p) { return reinterpret_cast<HANDLE>(p.next_token++ << 4); }

bool is_accept_layer(UINT16 layer_id) {
  // Only the V4 and V6 receive-accept layers take the accept path. Every other layer, connect
  // included, is re-authorized on completion.
  return layer_id == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 || layer_id == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
}

// Runs a completed connect's re-authorization where the mode says.
void schedule_reauthorization(const std::shared_ptr<PendedOperation>& operation) {
  // Called without the mutex held, because reauthorize() takes it and classify() runs callouts
  // that take it too. The lambda copies the shared_ptr, so the operation lives until the engine
  // thread runs it.
  if (reauthorization_mode() == control::ReauthorizationMode::kEngineThread) {
    run_on_engine_thread([operation] { reauthorize(operation, nullptr); });
  } else {
    reauthorize(operation, nullptr);
  }
}

// The packet as the accept layer shows it: past the IP and transport headers the metadata counted.
ULONG accept_header_bytes(const FWPS_INCOMING_METADATA_VALUES0& m) {
  // For example, a 20-byte IP header and an 8-byte UDP header give 28. A field absent from the
  // metadata adds 0.
  ULONG bytes = 0;
  if (FWPS_IS_METADATA_FIELD_PRESENT(&m, FWPS_METADATA_FIELD_IP_HEADER_SIZE)) bytes += m.ipHeaderSize;
  if (FWPS_IS_METADATA_FIELD_PRESENT(&m, FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE)) bytes += m.transportHeaderSize;
  return bytes;
}

std::string operation_text(const PendedOperation& op) {
  // The same text that the ledger expectations build, e.g. "pended operation 1 (layer N) never
  // completed".
  return "pended operation " + std::to_string(op.id) + " (layer " + std::to_string(op.request.layer_id) + ")";
}

}  // namespace

// Registers the classification under a fresh handle. It also copies the metadata so that the
// request's own metadata stays untouched, and points metadata_ at the copy carrying the handle.
void PendScope::issue_handle(const control::ClassifyRequest& request) {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  handle_ = new_token(p);
  p.running[handle_] = {&request, is_reauthorization(request), nullptr};
  with_handle_ = request.metadata;
  with_handle_.completionHandle = handle_;
  metadata_ = &with_handle_;
}

void PendScope::end_handle() {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  // Only reached when handle_ is set, so the entry issue_handle() made is still present.
  auto running = p.running.find(handle_);
  pended_ = std::move(running->second.pended);
  p.running.erase(running);
  handle_ = nullptr;
  if (pended_ == nullptr) return;
  // Cleared under the mutex: a completion that takes the lock after this point sees classifying
  // false and schedules the re-authorization itself.
  pended_->classifying = false;
  completed_early_ = pended_->completed_early;
}

// Precondition: pended_ is non-null (finish() checks this). A completion that arrived while
// classifying is re-authorized here, outside the mutex.
UINT64 PendScope::finish_pended() {
  if (completed_early_) schedule_reauthorization(pended_);
  return pended_->id;
}

std::shared_ptr<PendedOperation> take_awaiting_accept(const NET_BUFFER_LIST* list) {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  // Scans in pend order and returns the first match, so each call takes at most one operation.
  for (const auto& op : p.operations) {
    if (op->state != control::PendState::kAwaitingInjection) continue;
    bool ours = op->completion_list.is(list);
    // Walks the list and its ParentNetBufferList ancestors, so a clone whose parent is the
    // accept's classified packet also matches.
    for (const NET_BUFFER_LIST* l = list; l != nullptr && !ours; l = l->ParentNetBufferList) ours = op->packet.is(l);
    if (!ours) continue;
    // Moved out of kAwaitingInjection under the lock, so a second list can no longer take the same
    // operation.
    op->state = control::PendState::kReauthorizing;
    return op;
  }
  return nullptr;
}

UINT64 operation_id(const PendedOperation& operation) { return operation.id; }

control::ClassifyVerdict reauthorize(const std::shared_ptr<PendedOperation>& operation, NET_BUFFER_LIST* layer_data) {
  // A copy, so the kept request stays unmarked and keeps its original layer_data.
  control::ClassifyRequest request = operation->request;
  // The mark is what makes FwpsPendOperation0 refuse a pend during this classification (the
  // reauthorization flag of the running entry).
  mark_reauthorization(request);
  request.layer_data = layer_data;
  NET_BUFFER* packet = layer_data != nullptr ? NET_BUFFER_LIST_FIRST_NB(layer_data) : nullptr;
  ULONG skipped = packet != nullptr ? accept_header_bytes(request.metadata) : 0;
  // If the headers exceed the packet's data, no headers are skipped. For example, a clone holding
  // 28 header bytes plus "payload" has length 35: the code advances 28, the callout sees
  // "payload", and the data start is retreated by 28 afterwards.
  if (packet != nullptr && skipped > NET_BUFFER_DATA_LENGTH(packet)) skipped = 0;
  if (skipped != 0) NdisAdvanceNetBufferDataStart(packet, skipped, FALSE, nullptr);
  control::ClassifyVerdict verdict = control::classify(request);
  if (skipped != 0) NdisRetreatNetBufferDataStart(packet, skipped, 0, nullptr);
  control::ReauthorizationObserver observer;
  {
    Pends& p = pends();
    std::lock_guard lock(p.mutex);
    operation->state = control::PendState::kReauthorized;
    operation->reauthorization = verdict;
    // The observer is copied under the lock and called after it is released, so it may call
    // functions that take the mutex.
    observer = p.observer;
  }
  if (observer) observer(operation->id, verdict);
  return verdict;
}

control::ReauthorizationMode reauthorization_mode() {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  return p.mode;
}

void reset_pended_operations() {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  p.running.clear();
  p.parked.clear();
  p.operations.clear();
  // Operation ids restart at 1. next_token is not reset, so handles keep growing across resets.
  p.last_operation_id = 0;
  p.mode = control::ReauthorizationMode::kInsideCall;
  p.observer = nullptr;
}

void report_pended_operations(std::vector<std::string>& problems) {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  for (const auto& op : p.operations) {
    switch (op->state) {
      case control::PendState::kParked:
        problems.push_back(operation_text(*op) + " never completed");
        break;
      case control::PendState::kAwaitingInjection:
        // Completed without a list, an accept may have its packet dropped: the callout refused it.
        if (op->completion_list.list != nullptr) {
          problems.push_back(operation_text(*op) + " completed, its packet never injected as received");
        }
        break;
      case control::PendState::kReauthorizing:
        problems.push_back(operation_text(*op) + " completed, never re-authorized");
        break;
      case control::PendState::kReauthorized:
        break;
    }
  }
}

}  // namespace wfp

namespace wfp::control {

void set_reauthorization_mode(ReauthorizationMode mode) {
  // The engine thread is started before the mode is stored, so a completion that reads
  // kEngineThread has a thread to run on.
  if (mode == ReauthorizationMode::kEngineThread) start_engine_thread();
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  p.mode = mode;
}

std::vector<PendedOperationInfo> pended_operations() {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  std::vector<PendedOperationInfo> list;
  for (const auto& op : p.operations) {
    const FWPS_INCOMING_METADATA_VALUES0& m = op->request.metadata;
    // Reported as 0 when the metadata lacks the field.
    UINT64 endpoint = FWPS_IS_METADATA_FIELD_PRESENT(&m, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)
                          ? m.transportEndpointHandle
                          : 0;
    list.push_back({op->id, op->request.layer_key, op->request.layer_id, endpoint, op->state, op->reauthorization});
  }
  return list;
}

bool forget_pended_operation(UINT64 id) {
  Pends& p = pends();
  // Declared before the lock_guard, so it is destroyed after the lock is released. That
  // destruction may free the last reference, together with its arena and kept request.
  std::shared_ptr<PendedOperation> forgotten;  // destroyed without the lock
  std::lock_guard lock(p.mutex);
  auto found = std::find_if(p.operations.begin(), p.operations.end(),
                            [&](const std::shared_ptr<PendedOperation>& op) { return op->id == id; });
  // An unknown id, or an operation not yet kReauthorized, is left in place.
  if (found == p.operations.end() || (*found)->state != PendState::kReauthorized) return false;
  forgotten = std::move(*found);
  p.operations.erase(found);
  return true;
}

void set_reauthorization_observer(ReauthorizationObserver observer) {
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  p.observer = std::move(observer);
}

}  // namespace wfp::control

using wfp::Pends;
using wfp::pends;

extern "C" {

NTSTATUS FwpsPendOperation0(HANDLE completionHandle, HANDLE* completionContext) {
  wfp::require_at_most_dispatch("FwpsPendOperation0");
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kPendOperation); !NT_SUCCESS(status)) return status;
  // Checks in order: IRQL, enter_call, then the out pointer. A null or unknown handle gives
  // STATUS_INVALID_PARAMETER, and a re-authorization or a second pend gives
  // STATUS_FWP_CANNOT_PEND.
  if (completionContext == nullptr) return STATUS_INVALID_PARAMETER;
  Pends& p = pends();
  std::lock_guard lock(p.mutex);
  auto running = completionHandle == nullptr ? p.running.end() : p.running.find(completionHandle);
  if (running == p.running.end()) return STATUS_INVALID_PARAMETER;
  wfp::RunningClassification& classification = running->second;
  if (classification.reauthorization || classification.pended != nullptr) return STATUS_FWP_CANNOT_PEND;
  auto op = std::make_shared<wfp::PendedOperation>();
  op->id = ++p.last_operation_id;
  // The caller's request lives only for the classification, so it is copied into the operation's
  // own arena.
  op->request = wfp::keep_request(*classification.request, op->arena);
  op->accept = wfp::is_accept_layer(op->request.layer_id);
  if (op->accept) {
    op->packet = wfp::KeptList::of(static_cast<const NET_BUFFER_LIST*>(classification.request->layer_data));
  }
  classification.pended = op;
  p.operations.push_back(op);
  // Drawn from the same counter as the handles, so a context never equals a completion handle.
  HANDLE context = wfp::new_token(p);
  p.parked[context] = op;
  *completionContext = context;
  return STATUS_SUCCESS;
}

void FwpsCompleteOperation0(HANDLE completionContext, NET_BUFFER_LIST* netBufferList) {
  wfp::require_at_most_dispatch("FwpsCompleteOperation0");
  std::shared_ptr<wfp::PendedOperation> op;
  {
    Pends& p = pends();
    std::lock_guard lock(p.mutex);
    auto parked = p.parked.find(completionContext);
    if (parked == p.parked.end()) {
      // Reached on an unknown context and on a second completion of the same context, since the
      // first completion erased it.
      km::bugcheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "FwpsCompleteOperation0 of a context that is not pended",
                   reinterpret_cast<ULONG_PTR>(completionContext));
    }
    // Moved out before the erase, so the local keeps the operation alive after the map entry is
    // gone.
    op = std::move(parked->second);
    p.parked.erase(parked);
    // An accept is only recorded here. Its re-authorization waits until take_awaiting_accept()
    // matches an injected list.
    if (op->accept) {
      op->state = wfp::control::PendState::kAwaitingInjection;
      op->completion_list = wfp::KeptList::of(netBufferList);
      return;
    }
    op->state = wfp::control::PendState::kReauthorizing;
    // Completed from inside its own classification: re-authorized once that has returned.
    if (op->classifying) {
      op->completed_early = true;
      return;
    }
  }
  // Runs outside the lock, because reauthorize() takes the mutex itself.
  wfp::schedule_reauthorization(op);
}

}  // extern "C"
