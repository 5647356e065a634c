// A scriptable double of the virtual-connection manager: while one is installed (one at a time,
// for its lifetime) the functions vconn.h declares answer as its scripts say and every call is
// recorded; with none installed they answer as a manager that allows everything (a new cookie, no
// user mode, no inspector, nothing found by address) and record nothing.
//
// The double holds each connection's VConnControl as the manager does: one reference taken at
// creation (add_ref) and given back at VconnCloseConnection (release), or by Cleanup_Vconn or the
// destructor for a connection left open. Cleanup_Vconn also drops the asynchronous answers still to
// come, so that their items go back while Gatrel's allocators exist. It never calls the control (nor anything else of
// Gatrel) while holding its own mutex. Time passes only on the stand-in's clock: an asynchronous answer waits its
// virtual delay on the double's answer thread, which the first script with such an answer starts, so that a creation
// queues its answer at any IRQL up to DISPATCH_LEVEL.
//
// Construct and destroy it while the test's kernel runs, at PASSIVE_LEVEL. The destructor
// cancels answers still pending, waits for their threads and gives back what is still held,
// recording nothing. The work items it hands out come from Gatrel's "tbtw" allocator, so a case
// with asynchronous answers has Gatrel's fixed-size allocators set up (Gatrel loaded, or the
// allocator started by hand).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "km/dispatcher.h"
#include "km/status.h"
#include "inspector/inspector_double.h"
#include "km/types.h"
#include "vconn/vconn.h"

namespace vconn_testing {

// The stream-data inspectors the double attaches are the inspector peer's.
using peers::inspector::ControlCall;
using peers::inspector::ControlLender;
using peers::inspector::InspectAnswer;
using peers::inspector::InspectedPacket;
using peers::inspector::InspectorDouble;
using peers::inspector::Injection;

// The user-mode reply time-out WaitForVconnAsyncNotifyResult waits at most.
constexpr LONGLONG kReplyTimeoutMs = 60000;

// An asynchronous answer to a creation: the caller gets a work item (when it asks for one) whose
// done event is set when the answer comes.
struct AsyncAnswer {
  LONGLONG delay_ms = 0;  // virtual time from the creation to the answer
  bool refuse = false;    // disconnect the connection (operation 2) before completing
  bool never = false;     // never completes: the caller's wait ends at kReplyTimeoutMs
};

// What a VconnCreateConnection does.
struct CreationScript {
  // Not success: the creation fails before the cookie: *cookie stays 0, no reference is taken.
  NTSTATUS fail_before_cookie = STATUS_SUCCESS;
  // Not success: the connection exists, the cookie is written and this is returned.
  NTSTATUS fail_after_cookie = STATUS_SUCCESS;
  // The status word; 0 means kVconnNotifyFinished, or kVconnNotifyQueued | kVconnNotifyReplyAsked
  // with an asynchronous answer. A failure before the cookie writes 1 for 0.
  ULONG notify_status = 0;
  std::optional<AsyncAnswer> async;
  // A TCP connection gets an inspector double; UDP (any protocol but 6) never has one.
  bool inspector = true;
  // How that inspector answers: these in order, then the standing one.
  std::vector<InspectAnswer> inspector_answers;
  InspectAnswer inspector_standing;
  // Whether it records what it inspects and gives back, and the double the requests for it (off
  // for long runs: benchmarks).
  bool inspector_records = true;
};

// The direction and client records an address look-up finds.
struct AddressAnswer {
  ULONG direction = kVconnOutbound;
  ConnClientInfo info[2] = {};
};

// Every call, in order.
enum class Call {
  kInitialize,
  kCleanup,
  kCreate,
  kWaitAsync,
  kEstablished,
  kClose,
  kGetInspector,
  kIsAllowed,
  kInfoByAddresses,
  kHelperDispatch,
};

struct CreateRecord {
  UCHAR protocol;
  NetAddr local;
  NetAddr remote;
  ULONG direction;
  std::optional<ConnClientInfo> client;
  ULONG wait_mode;
  VConnControl* control;
  ULONG64 cookie;  // 0 when the creation failed before it
  NTSTATUS status;
  ULONG notify_status;
  ThreadPoolWorkItem* async_item;  // handed to the caller, or null
};

struct AllowedRecord {
  NetAddr local;
  NetAddr remote;
  ULONG direction;
  std::optional<ConnClientInfo> client;
  NTSTATUS status;
  UCHAR allowed;  // as written
};

struct AddressRecord {
  NetAddr local;
  NetAddr remote;
  NTSTATUS status;
};

// A VconnHelperDispatchRequest.
struct HelperRecord {
  ULONG code;
  PVOID arguments;
  NTSTATUS status;
};

struct WaitRecord {
  ThreadPoolWorkItem* item;
  NTSTATUS wait_result;  // of the wait for the item's done event; 0 when none was needed
  bool completed;        // the item was done when the call returned
};

// An asynchronous answer that came.
struct AnswerRecord {
  ULONG64 cookie;
  bool refused;
  NTSTATUS disconnect_status;  // of operation 2; 0 when not refused or the connection was closed
};

struct CleanupRecord {
  size_t closed;          // connections still open that the clean-up closed
  size_t leaked;          // connections others still held afterwards (control or inspector)
};

class VconnManagerDouble final : public ControlLender {
 public:
  // Installs the double; a second one while another is installed is a test error (aborts).
  VconnManagerDouble();
  ~VconnManagerDouble();
  VconnManagerDouble(const VconnManagerDouble&) = delete;
  VconnManagerDouble& operator=(const VconnManagerDouble&) = delete;

  // The installed double, or null.
  static VconnManagerDouble* installed();

  // ---- Scripts
  // Initialize_Vconn's status (success by default).
  void initialize_returns(NTSTATUS status);
  // Queued creation scripts first, in order, then the standing one.
  void create_next(const CreationScript& script);
  void create_always(const CreationScript& script);
  // VconnIsConnectionAllowed: the verdict written (1 by default), or a failure returned (*allowed
  // stays 1).
  void allow(UCHAR verdict);
  void allow_fails(NTSTATUS status);
  // VconnGetConnectionInfoByAddresses: what it finds; by default nothing (STATUS_NOT_FOUND).
  void find_by_addresses(const AddressAnswer& answer);
  void find_by_addresses_fails(NTSTATUS status);
  // VconnHelperDispatchRequest's status for every request; STATUS_NOT_IMPLEMENTED by default, as
  // Gatrel's interim dispatch answers.
  void helper_dispatch_status(NTSTATUS status);

  // ---- Queries
  std::vector<Call> calls() const;
  std::vector<CreateRecord> creations() const;
  std::vector<AllowedRecord> allowed_checks() const;
  std::vector<AddressRecord> address_queries() const;
  std::vector<HelperRecord> helper_requests() const;
  std::vector<WaitRecord> waits() const;
  std::vector<AnswerRecord> answers() const;
  std::vector<ULONG64> established() const;
  std::vector<ULONG64> closes() const;
  std::vector<ULONG64> inspector_requests() const;
  std::vector<CleanupRecord> cleanups() const;
  // VConnControl references the double holds now, in all or for one connection.
  LONG references_held() const;
  LONG references_held(ULONG64 cookie) const;
  // Whether the connection is open (created and not closed).
  bool is_open(ULONG64 cookie) const;
  // The connection's inspector double, or null (no such connection, or none: UDP, or not scripted).
  InspectorDouble* inspector(ULONG64 cookie) const;

  // ---- The functions of vconn.h, as the double answers them
  NTSTATUS initialize();
  void cleanup();
  NTSTATUS create_connection(UCHAR protocol, const NetAddr* local, const NetAddr* remote, ULONG direction,
                             const ConnClientInfo* client, ULONG wait_mode, VConnControl* control, ULONG64* cookie,
                             ULONG* notify_status, ThreadPoolWorkItem** async_item);
  void wait_async(ThreadPoolWorkItem* async_item);
  void notify_established(ULONG64 cookie);
  void close_connection(ULONG64 cookie);
  NTSTATUS get_inspector(ULONG64 cookie, VconnDataInspector** inspector);
  NTSTATUS is_connection_allowed(const NetAddr* local, const NetAddr* remote, ULONG direction,
                                 const ConnClientInfo* client, UCHAR* allowed);
  NTSTATUS info_by_addresses(const NetAddr* local, const NetAddr* remote, ULONG* direction, ConnClientInfo info[2]);
  NTSTATUS helper_dispatch(VConnHelperRequest* request);

  // ---- The connection's control, lent while the connection is open (null once closed); every
  // borrow is followed by one give_back. The inspector doubles the double attaches borrow from
  // their connection's record directly, without the double's mutex or a look-up.
  VConnControl* borrow_control(ULONG64 cookie) override;
  void give_back_control(ULONG64 cookie) override;

 private:
  struct Connection;
  struct PendingAnswer;

  // Started by the first script with an asynchronous answer (at PASSIVE_LEVEL), so that a creation
  // at DISPATCH_LEVEL only queues its answer.
  void start_answer_thread();
  static VOID answer_thread(PVOID context);
  void deliver(PendingAnswer& answer);
  void record(Call call);
  // Takes the connection's control and inspector out under the mutex; the caller finishes the
  // close outside it (finish_close).
  struct Detached {
    VConnControl* control = nullptr;  // to release now; null when borrowed (the last borrower does)
    std::shared_ptr<InspectorDouble> inspector;
  };
  Detached detach_locked(Connection& connection);
  void finish_close(Detached detached);
  void release_control(VConnControl* control);

  mutable std::mutex mutex_;
  NTSTATUS initialize_status_ = STATUS_SUCCESS;
  std::deque<CreationScript> queued_creations_;
  CreationScript standing_creation_;
  std::optional<UCHAR> verdict_ = 1;
  NTSTATUS allow_failure_ = STATUS_SUCCESS;
  std::optional<AddressAnswer> address_answer_;
  NTSTATUS address_failure_ = STATUS_NOT_FOUND;
  NTSTATUS helper_dispatch_status_ = STATUS_NOT_IMPLEMENTED;

  ULONG64 last_cookie_ = 0;
  std::map<ULONG64, std::unique_ptr<Connection>> connections_;
  // The last connection created with an inspector that keeps no records (a long run's, whose
  // requests are not recorded): get_inspector answers for it without the mutex or a look-up.
  std::atomic<Connection*> quiet_{nullptr};
  LONG references_held_ = 0;

  std::vector<Call> calls_;
  std::vector<CreateRecord> creations_;
  std::vector<AllowedRecord> allowed_checks_;
  std::vector<AddressRecord> address_queries_;
  std::vector<HelperRecord> helper_requests_;
  std::vector<WaitRecord> waits_;
  std::vector<AnswerRecord> answers_;
  std::vector<ULONG64> established_;
  std::vector<ULONG64> closes_;
  std::vector<ULONG64> inspector_requests_;
  std::vector<CleanupRecord> cleanups_;

  // The answer thread and the answers it has still to deliver; the cancel event ends it
  // (destructor).
  KEVENT cancel_;
  KEVENT answer_queued_;
  PVOID answer_thread_ = nullptr;
  std::vector<PendingAnswer> pending_answers_;
};

}  // namespace vconn_testing
