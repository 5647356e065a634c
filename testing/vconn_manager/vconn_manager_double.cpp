/*
 * Implements a connection-manager test double that records each call and answers by scripts the
 * test sets. It also owns each connection's control reference and inspector double. Construction
 * installs it in a single global slot that the entry points consult, and destruction stops the
 * answer thread, closes what is still open, then uninstalls it. Creation takes a queued or
 * standing script, references the caller's control, and for protocol 6 attaches an inspector
 * double. Asynchronous scripts queue a work item that a system thread signals when due. Closing
 * detaches under the mutex, then closes the inspector and releases the control outside it.
 */
#include "testing/vconn_manager/vconn_manager_double.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "common/objects.h"
#include "common/thread_pool.h"
#include "km/object.h"
#include "km/thread.h"
#include "km/time.h"

namespace vconn_testing {

namespace {

// Holds at most one double; the constructor's compare-exchange refuses a second and the destructor
// clears it.
std::atomic<VconnManagerDouble*> g_installed{nullptr};

// Aborts the process, used where the double cannot go on: a second install or missing system
// resources.
[[noreturn]] void test_error(const char* what) {
  std::fprintf(stderr, "VconnManagerDouble: %s\n", what);
  std::abort();
}

// The work routine of the double's items, which no pool ever runs.
VOID never_run(PVOID) {}

// Kernel waits take relative timeouts as negative 100 ns counts: 5 ms becomes -50000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -ms * 10000;
  return timeout;
}

// Records keep a copy so they stay readable after the caller's pointer is gone; null is recorded
// as empty.
template <typename T>
std::optional<T> copy_of(const T* value) {
  return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

// A null address is recorded as a value-initialized NetAddr.
NetAddr addr_or_zero(const NetAddr* addr) { return addr != nullptr ? *addr : NetAddr{}; }

}  // namespace

// A connection lends its control to its inspector double itself, without the double's mutex or a
// look-up: one word counts the borrows in flight and marks the close. The double's reference goes
// back at the close when nothing is borrowed, else with the last borrow given back after it.
struct VconnManagerDouble::Connection final : ControlLender {
  // The high bit marks the close and the low 31 bits count borrows in flight. Example: with two
  // borrows out, a close makes 0x80000002, and the second give-back sees 0x80000001 and releases.
  static constexpr uint32_t kClosed = 0x80000000u;

  Connection(VconnManagerDouble& owner, VConnControl* lent) : manager(owner), control(lent) {}

  // The compare-exchange reloads seen on failure, so the null and closed checks are repeated on
  // every retry. A success pairs with the acquire ordering.
  VConnControl* borrow_control(ULONG64) override {
    uint32_t seen = lending.load(std::memory_order_relaxed);
    do {
      if (control == nullptr || (seen & kClosed) != 0) return nullptr;
    } while (!lending.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return control;
  }
  void give_back_control(ULONG64) override {
    // fetch_sub yields the previous word. kClosed|1 means this was the last borrow after the
    // close, so this call gives the double's reference back. Before a close, a previous value of 1
    // just returns to 0.
    if (lending.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) manager.release_control(control);
  }
  // Marks the close: whether the double's reference goes back now (nothing borrowed).
  bool close_lending() { return (lending.fetch_or(kClosed) & ~kClosed) == 0; }
  // Read by the lock-free branch of get_inspector.
  bool closing() const { return (lending.load() & kClosed) != 0; }
  // Closed with borrows still out: the last of them gives the reference back.
  bool lent_after_close() const {
    // Used by references_held and cleanup's leak count.
    const uint32_t word = lending.load(std::memory_order_acquire);
    return (word & kClosed) != 0 && (word & ~kClosed) != 0;
  }

  VconnManagerDouble& manager;
  ULONG64 cookie = 0;
  // Cleared only by detach_locked, under the mutex; records stay in the map after the close.
  bool open = true;
  VConnControl* const control;  // the double's reference until the close, or null
  std::atomic<uint32_t> lending{0};
  std::shared_ptr<InspectorDouble> inspector;       // attached while open
  std::shared_ptr<InspectorDouble> kept_inspector;  // for the test, as long as the double lives
};

struct VconnManagerDouble::PendingAnswer {
  // Cookie of the connection whose control a refusal disconnects.
  ULONG64 cookie;
  ThreadPoolWorkItem* item;  // one reference of the answer's
  ULONGLONG due;             // interrupt time
  // Delivery disconnects the connection through its control before signalling.
  bool refuse;
};

// cancel_ is a notification event and stays signalled, so the answer thread sees it on every later
// wait. answer_queued_ resets itself after waking the thread.
VconnManagerDouble::VconnManagerDouble() {
  KeInitializeEvent(&cancel_, NotificationEvent, FALSE);
  KeInitializeEvent(&answer_queued_, SynchronizationEvent, FALSE);
  VconnManagerDouble* none = nullptr;
  if (!g_installed.compare_exchange_strong(none, this)) test_error("another double is installed");
}

// The answer thread is joined before pending items are released, so no delivery uses one being
// released. Open connections are then detached under the mutex and closed outside it.
VconnManagerDouble::~VconnManagerDouble() {
  KeSetEvent(&cancel_, IO_NO_INCREMENT, FALSE);
  if (answer_thread_ != nullptr) {
    KeWaitForSingleObject(answer_thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(answer_thread_);
  }
  for (const PendingAnswer& answer : pending_answers_) obj_release(answer.item);
  std::vector<Detached> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [cookie, connection] : connections_) {
      if (connection->open) left.push_back(detach_locked(*connection));
    }
  }
  for (Detached& detached : left) finish_close(std::move(detached));
  // Uninstalled only after the closes above have run.
  g_installed.store(nullptr);
}

VconnManagerDouble* VconnManagerDouble::installed() { return g_installed.load(); }

// ---- Scripts

void VconnManagerDouble::initialize_returns(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  initialize_status_ = status;
}

// The thread is started before the script is queued so an asynchronous creation always has a
// deliverer; start_answer_thread does nothing if one runs.
void VconnManagerDouble::create_next(const CreationScript& script) {
  if (script.async) start_answer_thread();
  std::lock_guard lock(mutex_);
  queued_creations_.push_back(script);
}

void VconnManagerDouble::create_always(const CreationScript& script) {
  if (script.async) start_answer_thread();
  std::lock_guard lock(mutex_);
  standing_creation_ = script;
}

void VconnManagerDouble::allow(UCHAR verdict) {
  std::lock_guard lock(mutex_);
  verdict_ = verdict;
}

// Clearing the verdict makes is_connection_allowed return this status.
void VconnManagerDouble::allow_fails(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  verdict_.reset();
  allow_failure_ = status;
}

void VconnManagerDouble::find_by_addresses(const AddressAnswer& answer) {
  std::lock_guard lock(mutex_);
  address_answer_ = answer;
}

// Clearing the answer makes info_by_addresses return this status.
void VconnManagerDouble::find_by_addresses_fails(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  address_answer_.reset();
  address_failure_ = status;
}

void VconnManagerDouble::helper_dispatch_status(NTSTATUS status) {
  std::lock_guard lock(mutex_);
  helper_dispatch_status_ = status;
}

// ---- Queries

#define VCONN_DOUBLE_QUERY(type, name)    \
  type VconnManagerDouble::name() const { \
    std::lock_guard lock(mutex_);         \
    return name##_;                       \
  }
// Each query returns a copy taken under the mutex, so callers read it without holding the lock.
// references_held() gives the total count over all connections.
VCONN_DOUBLE_QUERY(std::vector<Call>, calls)
VCONN_DOUBLE_QUERY(std::vector<CreateRecord>, creations)
VCONN_DOUBLE_QUERY(std::vector<AllowedRecord>, allowed_checks)
VCONN_DOUBLE_QUERY(std::vector<AddressRecord>, address_queries)
VCONN_DOUBLE_QUERY(std::vector<HelperRecord>, helper_requests)
VCONN_DOUBLE_QUERY(std::vector<WaitRecord>, waits)
VCONN_DOUBLE_QUERY(std::vector<AnswerRecord>, answers)
VCONN_DOUBLE_QUERY(std::vector<ULONG64>, established)
VCONN_DOUBLE_QUERY(std::vector<ULONG64>, closes)
VCONN_DOUBLE_QUERY(std::vector<ULONG64>, inspector_requests)
VCONN_DOUBLE_QUERY(std::vector<CleanupRecord>, cleanups)
VCONN_DOUBLE_QUERY(LONG, references_held)
#undef VCONN_DOUBLE_QUERY

LONG VconnManagerDouble::references_held(ULONG64 cookie) const {
  // Counts 1 while the connection is open with a control, or after the close while borrows are
  // still out. An unknown cookie or no control counts 0.
  std::lock_guard lock(mutex_);
  auto found = connections_.find(cookie);
  if (found == connections_.end()) return 0;
  const Connection& connection = *found->second;
  if (connection.control == nullptr) return 0;
  return connection.open || connection.lent_after_close() ? 1 : 0;
}

bool VconnManagerDouble::is_open(ULONG64 cookie) const {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(cookie);
  return found != connections_.end() && found->second->open;
}

// Returns the kept copy, so the pointer stays valid after the close until the double is destroyed;
// unknown cookies give null.
InspectorDouble* VconnManagerDouble::inspector(ULONG64 cookie) const {
  std::lock_guard lock(mutex_);
  auto found = connections_.find(cookie);
  return found != connections_.end() ? found->second->kept_inspector.get() : nullptr;
}

void VconnManagerDouble::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

// ---- Start and stop

NTSTATUS VconnManagerDouble::initialize() {
  // Records the call and returns the scripted status.
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::kInitialize);
  return initialize_status_;
}

// Two phases: open connections are detached and pending answers taken under the mutex, then items
// are released and closes finished outside it. Afterwards any connection with a control still
// borrowed, or an inspector double still referenced, counts as leaked. Example: the transport
// still holding one inspector reference gives {closed 1, leaked 1} and an error log.
void VconnManagerDouble::cleanup() {
  std::vector<Detached> open;
  std::vector<PendingAnswer> unanswered;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::kCleanup);
    for (auto& [cookie, connection] : connections_) {
      if (connection->open) open.push_back(detach_locked(*connection));
    }
    unanswered.swap(pending_answers_);
  }
  // Answers still to come are dropped with their items, while the driver's allocators still exist.
  for (const PendingAnswer& answer : unanswered) obj_release(answer.item);
  const size_t closed = open.size();
  for (Detached& detached : open) finish_close(std::move(detached));

  size_t leaked = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [cookie, connection] : connections_) {
      const bool control_held = connection->lent_after_close();
      const bool inspector_held = connection->kept_inspector != nullptr && connection->kept_inspector->references() > 0;
      if (control_held || inspector_held) ++leaked;
    }
    cleanups_.push_back({closed, leaked});
  }
  if (leaked != 0) LOG_ERR("Detected %Iu leaked connection objects", static_cast<SIZE_T>(leaked));
}

// ---- Connections

NTSTATUS VconnManagerDouble::create_connection(UCHAR protocol, const NetAddr* local, const NetAddr* remote,
                                               ULONG direction, const ConnClientInfo* client, ULONG wait_mode,
                                               VConnControl* control, ULONG64* cookie, ULONG* notify_status,
                                               ThreadPoolWorkItem** async_item) {
  // Outputs are cleared first, so a failure leaves cookie 0 and no asynchronous item.
  if (cookie != nullptr) *cookie = 0;
  if (async_item != nullptr) *async_item = nullptr;
  CreateRecord created = {protocol, addr_or_zero(local), addr_or_zero(remote), direction, copy_of(client),
                          wait_mode, control, 0, STATUS_SUCCESS, 0, nullptr};
  // Queued scripts are taken first-in first-out; the standing one applies once the queue is empty.
  CreationScript script;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::kCreate);
    if (!queued_creations_.empty()) {
      script = queued_creations_.front();
      queued_creations_.pop_front();
    } else {
      script = standing_creation_;
    }
  }

  // Failing before the cookie takes no reference and makes no connection record. The notify status
  // is the script's, or 1 when that is 0.
  if (!NT_SUCCESS(script.fail_before_cookie)) {
    LOG_FAILED("CreateVconnConnection", script.fail_before_cookie);
    created.status = script.fail_before_cookie;
    created.notify_status = script.notify_status != 0 ? script.notify_status : 1;
    if (notify_status != nullptr) *notify_status = created.notify_status;
    std::lock_guard lock(mutex_);
    creations_.push_back(created);
    return created.status;
  }

  // This reference is what release_control gives back at the close or after the last borrow.
  if (control != nullptr) control->ops->add_ref(control);
  auto connection = std::make_unique<Connection>(*this, control);
  std::shared_ptr<InspectorDouble> inspector;
  {
    std::lock_guard lock(mutex_);
    // Cookies increase under the mutex, so they differ within one double.
    connection->cookie = ++last_cookie_;
    if (control != nullptr) ++references_held_;
    // Only protocol 6 with a scripted inspector gets one; its queued answers go first, then the
    // standing answer.
    if (protocol == 6 && script.inspector) {
      inspector = std::make_shared<InspectorDouble>(*connection, connection->cookie, script.inspector_records);
      for (const InspectAnswer& answer : script.inspector_answers) inspector->answer_next(answer);
      inspector->answer_always(script.inspector_standing);
      connection->inspector = inspector;
      // detach_locked moves inspector out at the close, while kept_inspector remains for the test.
      connection->kept_inspector = inspector;
    }
    created.cookie = connection->cookie;
  }
  if (inspector != nullptr) {
    VconnDataInspector* object = inspector->inspector();
    // Attached before the connection enters the map, so no look-up by cookie can find it
    // unattached.
    object->ops->attach(object, reinterpret_cast<VconnObj*>(connection.get()));
  }
  Connection* const record = connection.get();
  {
    std::lock_guard lock(mutex_);
    connections_.emplace(created.cookie, std::move(connection));
  }
  // Only the latest non-recording connection is served this way; a later one replaces it.
  if (inspector != nullptr && !inspector->records()) quiet_.store(record, std::memory_order_release);
  if (cookie != nullptr) *cookie = created.cookie;

  created.notify_status = script.notify_status;
  if (script.async) {
    // An asynchronous creation with no scripted status reports queued with a reply asked for.
    if (created.notify_status == 0) created.notify_status = kVconnNotifyQueued | kVconnNotifyReplyAsked;
    ThreadPoolWorkItem* item = nullptr;
    // The routine never runs; deliver signals done_event instead, and clearing it makes waits
    // block until then.
    NTSTATUS status = AllocateThreadPoolWorkItem(never_run, nullptr, nullptr, 0, &item);
    if (!NT_SUCCESS(status)) test_error("no work item for an asynchronous answer (is \"tbtw\" set up?)");
    KeClearEvent(&item->done_event);
    // The allocation's reference belongs to the pending answer, and the caller gets an extra one.
    // With never, the answer's reference is dropped at once and the event is never signalled, so
    // the caller's wait times out.
    if (async_item != nullptr) {
      obj_addref(item);
      *async_item = item;
      created.async_item = item;
    }
    if (script.async->never) {
      obj_release(item);
    } else {
      // Interrupt time counts 100 ns units: a 250 ms delay adds 2,500,000.
      const ULONGLONG due = KeQueryInterruptTime() + static_cast<ULONGLONG>(script.async->delay_ms) * 10000;
      {
        std::lock_guard lock(mutex_);
        pending_answers_.push_back({created.cookie, item, due, script.async->refuse});
      }
      // Wakes the thread so it recomputes its earliest due time.
      KeSetEvent(&answer_queued_, IO_NO_INCREMENT, FALSE);
    }
  } else if (created.notify_status == 0) {
    created.notify_status = kVconnNotifyFinished;
  }
  if (notify_status != nullptr) *notify_status = created.notify_status;

  // A failure after the cookie still leaves the connection created, the cookie written and any
  // answer queued.
  created.status = script.fail_after_cookie;
  std::lock_guard lock(mutex_);
  creations_.push_back(created);
  return created.status;
}

// Idempotent under the mutex. The referenced thread object is what the destructor waits on.
void VconnManagerDouble::start_answer_thread() {
  std::lock_guard lock(mutex_);
  if (answer_thread_ != nullptr) return;
  HANDLE handle;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, answer_thread, this))) {
    test_error("no thread for asynchronous answers");
  }
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &answer_thread_, nullptr);
  ZwClose(handle);
}

// Delivers each answer at its due time, those due together in creation order, until cancelled.
VOID VconnManagerDouble::answer_thread(PVOID context) {
  auto& self = *static_cast<VconnManagerDouble*>(context);
  PVOID events[] = {&self.cancel_, &self.answer_queued_};
  for (;;) {
    // Each pass takes at most one due answer under the mutex; the others wait for the next pass.
    std::optional<PendingAnswer> due;
    std::optional<ULONGLONG> next;
    const ULONGLONG now = KeQueryInterruptTime();
    {
      std::lock_guard lock(self.mutex_);
      auto earliest = std::min_element(self.pending_answers_.begin(), self.pending_answers_.end(),
                                       [](const PendingAnswer& a, const PendingAnswer& b) { return a.due < b.due; });
      if (earliest != self.pending_answers_.end() && earliest->due <= now) {
        due = *earliest;
        self.pending_answers_.erase(earliest);
      } else if (earliest != self.pending_answers_.end()) {
        next = earliest->due;
      }
    }
    // Delivered outside the mutex, then the answer's item reference is dropped. The loop restarts
    // without waiting, to catch others already due.
    if (due) {
      self.deliver(*due);
      obj_release(due->item);
      continue;
    }
    LARGE_INTEGER timeout;
    // Waits until the earliest due time, as a negative relative count. Example: due 30000 after
    // now gives -30000, 3 ms. With nothing pending the wait is unbounded until an answer is queued
    // or cancel is set.
    timeout.QuadPart = next ? -static_cast<LONGLONG>(*next - now) : 0;
    const NTSTATUS waited = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE,
                                                     next ? &timeout : nullptr, nullptr);
    // cancel_ is first in events, so STATUS_WAIT_0 ends the thread; a timeout or a queued answer
    // loops.
    if (waited == STATUS_WAIT_0) return;
  }
}

// A refusal disconnects only if the control can still be borrowed. After the close nothing is
// called and STATUS_SUCCESS is recorded. The record is made before done_event is set, so a woken
// waiter finds it.
void VconnManagerDouble::deliver(PendingAnswer& answer) {
  NTSTATUS disconnect_status = STATUS_SUCCESS;
  if (answer.refuse) {
    if (VConnControl* control = borrow_control(answer.cookie)) {
      disconnect_status = control->ops->disconnect(control);
      give_back_control(answer.cookie);
    }
  }
  {
    std::lock_guard lock(mutex_);
    answers_.push_back({answer.cookie, answer.refuse, disconnect_status});
  }
  KeSetEvent(&answer.item->done_event, IO_NO_INCREMENT, FALSE);
}

// A null item is recorded as completed with STATUS_SUCCESS. Otherwise the wait is alertable and
// bounded by kReplyTimeoutMs, and completion is read again afterwards.
void VconnManagerDouble::wait_async(ThreadPoolWorkItem* item) {
  record(Call::kWaitAsync);
  NTSTATUS result = STATUS_SUCCESS;
  bool completed = true;
  if (item != nullptr) {
    if (!IsThreadPoolWorkItemCompleted(item)) {
      LARGE_INTEGER timeout = relative_ms(kReplyTimeoutMs);
      result = KeWaitForSingleObject(&item->done_event, Executive, KernelMode, TRUE, &timeout);
      if (result != STATUS_SUCCESS) {
        LOG_ERR("Message response wait result: 0x%08X", static_cast<ULONG>(result));
        if (!NT_SUCCESS(result)) LOG_FAILED("WaitForVconnAsyncNotifyResult", result);
      }
    }
    completed = IsThreadPoolWorkItemCompleted(item) != FALSE;
    if (!completed) LOG_ERR("Workitem %#p is still not completed", static_cast<PVOID>(item));
  }
  std::lock_guard lock(mutex_);
  waits_.push_back({item, result, completed});
}

void VconnManagerDouble::notify_established(ULONG64 cookie) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::kEstablished);
  established_.push_back(cookie);
}

// Requires the mutex. It marks the connection closed, takes its inspector, and hands over the
// control only when nothing is borrowed.
VconnManagerDouble::Detached VconnManagerDouble::detach_locked(Connection& connection) {
  Detached detached;
  connection.open = false;
  detached.inspector = std::move(connection.inspector);
  if (connection.close_lending()) detached.control = connection.control;
  return detached;
}

// Runs outside the mutex: close, then drop the connection's reference on the inspector object,
// then the control.
void VconnManagerDouble::finish_close(Detached detached) {
  if (detached.inspector != nullptr) {
    VconnDataInspector* object = detached.inspector->inspector();
    object->ops->close(object);
    object->ops->release(object);
  }
  release_control(detached.control);
}

// A null control, meaning none or one still borrowed, does nothing. The count drops under the
// mutex and the release is called outside it.
void VconnManagerDouble::release_control(VConnControl* control) {
  if (control == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    --references_held_;
  }
  control->ops->release(control);
}

// Every close is recorded, even of unknown or already closed cookies, but only the first close of
// an open connection does anything.
void VconnManagerDouble::close_connection(ULONG64 cookie) {
  Detached detached;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::kClose);
    closes_.push_back(cookie);
    auto found = connections_.find(cookie);
    if (found == connections_.end() || !found->second->open) return;
    detached = detach_locked(*found->second);
  }
  finish_close(std::move(detached));
}

NTSTATUS VconnManagerDouble::get_inspector(ULONG64 cookie, VconnDataInspector** inspector) {
  // A long run's connection is answered from its record. The reference is taken before the close
  // mark is read, so a close that has not marked it yet comes after this request, as it would
  // under the mutex; a closed one is answered below.
  Connection* quiet = quiet_.load(std::memory_order_acquire);
  if (inspector != nullptr && quiet != nullptr && quiet->cookie == cookie) {
    VconnDataInspector* object = quiet->kept_inspector->inspector();
    object->ops->add_ref(object);
    if (!quiet->closing()) {
      *inspector = object;
      return STATUS_SUCCESS;
    }
    // Closing already marked, so the reference is dropped and the locked path answers with
    // STATUS_NOT_FOUND.
    object->ops->release(object);
  }
  std::lock_guard lock(mutex_);
  auto found = connections_.find(cookie);
  // The requests for a connection whose inspector keeps no records (a long run) are not recorded
  // either.
  if (found == connections_.end() || found->second->inspector == nullptr || found->second->inspector->records()) {
    calls_.push_back(Call::kGetInspector);
    inspector_requests_.push_back(cookie);
  }
  // A null out-pointer is refused only after the request was recorded.
  if (inspector == nullptr) return STATUS_INVALID_PARAMETER;
  *inspector = nullptr;
  // A closed connection has lost its inspector in detach_locked, which is why requests after a
  // close are recorded even for a non-recording one.
  if (found == connections_.end() || !found->second->open) return STATUS_NOT_FOUND;
  if (found->second->inspector == nullptr) return STATUS_VCONN_NO_INSPECTOR;
  // The inspector is the double's own object: taking its reference under the mutex calls nothing
  // of Gatrel.
  VconnDataInspector* object = found->second->inspector->inspector();
  object->ops->add_ref(object);
  *inspector = object;
  return STATUS_SUCCESS;
}

// Looked up under the mutex and borrowed outside it; an unknown cookie gives null.
VConnControl* VconnManagerDouble::borrow_control(ULONG64 cookie) {
  Connection* connection = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(cookie);
    if (found == connections_.end()) return nullptr;
    connection = found->second.get();
  }
  // The record lives as long as the double.
  return connection->borrow_control(cookie);
}

// An unknown cookie returns without touching any count.
void VconnManagerDouble::give_back_control(ULONG64 cookie) {
  Connection* connection = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(cookie);
    if (found == connections_.end()) return;
    connection = found->second.get();
  }
  connection->give_back_control(cookie);
}

// ---- Look-ups and the helper's requests

NTSTATUS VconnManagerDouble::is_connection_allowed(const NetAddr* local, const NetAddr* remote, ULONG direction,
                                                   const ConnClientInfo* client, UCHAR* allowed) {
  // *allowed is set to 1 before the verdict. After allow_fails(X) the call returns X with *allowed
  // and the record both 1.
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::kIsAllowed);
  AllowedRecord checked = {addr_or_zero(local), addr_or_zero(remote), direction, copy_of(client), STATUS_SUCCESS, 1};
  if (allowed == nullptr) {
    checked.status = STATUS_INVALID_PARAMETER;
  } else {
    *allowed = 1;
    if (verdict_) {
      *allowed = *verdict_;
    } else {
      checked.status = allow_failure_;
    }
    checked.allowed = *allowed;
  }
  allowed_checks_.push_back(checked);
  return checked.status;
}

NTSTATUS VconnManagerDouble::info_by_addresses(const NetAddr* local, const NetAddr* remote, ULONG* direction,
                                               ConnClientInfo info[2]) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::kInfoByAddresses);
  // Entries are zeroed even on failure; a scripted answer then fills both and sets *direction when
  // given.
  if (info != nullptr) std::memset(info, 0, 2 * sizeof(ConnClientInfo));
  NTSTATUS status = address_failure_;
  if (address_answer_) {
    status = STATUS_SUCCESS;
    if (direction != nullptr) *direction = address_answer_->direction;
    if (info != nullptr) std::memcpy(info, address_answer_->info, sizeof(address_answer_->info));
  }
  address_queries_.push_back({addr_or_zero(local), addr_or_zero(remote), status});
  return status;
}

NTSTATUS VconnManagerDouble::helper_dispatch(VConnHelperRequest* request) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::kHelperDispatch);
  // A null request is refused and recorded with code 0 and no arguments.
  const NTSTATUS status = request != nullptr ? helper_dispatch_status_ : STATUS_INVALID_PARAMETER;
  helper_requests_.push_back({request != nullptr ? request->code : 0, request != nullptr ? request->arguments : nullptr,
                           status});
  return status;
}

}  // namespace vconn_testing
