// The double of Quillon, the outside kernel driver that registers component 1, the
// kernel-to-user message server, in Corbel's component registry. For tests and host programs.
//
// Installed, it registers as Quillon would: Component_Notify_Loaded with descriptor {1, 0} and a
// user-control routine only, then Component_Notify_Changed_Status ACTIVATED; uninstalled, it
// calls Component_Notify_Unloaded, which waits while senders still hold component 1. It reaches
// Corbel only through a table of the routines it uses (CorbelRoutines), filled directly when
// Corbel is linked into the program, or by name from a loaded libcorbel.so.
//
// Its user-control routine takes the request code in its first argument (corbel/kmtoum.h):
//
//   code 0 with a KmToUmRequest:
//     kind 0, send              records the message (type and bytes, `size` bytes long) and
//                               answers as scripted for its type (below) before it returns; the
//                               result is the routine's status
//     kind 3, subscriber query  records the type and sets `subscribed` as set_subscribed said
//                               (not subscribed unless set); STATUS_SUCCESS. For a type
//                               fail_subscriber_query named, that status instead, `subscribed`
//                               left as it was
//   code 1 with a KmToUmTransportBlock: numbers the message (1, 2, ... in its bytes 8-15), records
//     it and takes its answer as code 0 does. A failure answer fails the send, keeping no waiter.
//     Otherwise, with a reply buffer, a waiter is kept and the reply completes it: at once
//     (immediate, wrong_size) before the routine returns, after `delay` of virtual time (late,
//     from a timer), or when release_held() gives the answer (held; never, if nobody does). A
//     released failure is a reply with that status. Without a reply buffer nothing waits.
//     STATUS_SUCCESS.
//   code 2 with the same block: cancels its waiter, so a reply that comes later is dropped;
//     STATUS_NOT_FOUND when none is kept (the reply came first).
//
// Anything else (another request code, another kind, a message shorter than its header, a
// response buffer whose size field is below 4, a code-1 block whose waiter is still kept) is
// STATUS_INVALID_PARAMETER and recorded nowhere.
//
// Answers, taken per message type in the order scripted, else from the type's responder (a test
// function that sees the message, may call Corbel's exports, and returns the answer), else the
// default answer (immediate):
//
//   immediate   copies the payload after the response's size field (as much as fits) and
//               returns STATUS_SUCCESS; the size field is left as the sender set it
//   late        the same after waiting `delay` of virtual time on the sender's thread
//   held        parks the sender until release_held() gives the answer to apply
//   failure     returns `status`, the response untouched
//   wrong_size  copies the payload, then writes `size_field` into the size field; STATUS_SUCCESS
//
// A notification (no response buffer) is answered the same way, minus the copying.
//
// One double at a time per process can be installed: Corbel calls a plain routine, which finds
// the installed double. Any thread; codes 0 and 1 are called at PASSIVE_LEVEL, and code 0 blocks
// only through stand-in waits; code 2 never blocks, at up to DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "corbel/components.h"
#include "corbel/kmtoum.h"
#include "km/status.h"

namespace peers::quillon {

inline constexpr ComponentDescriptor kDescriptor = {COMPONENT_KMTOUM_SERVER, 0, 0};

// The Corbel routines the double calls.
struct CorbelRoutines {
  decltype(&Component_Notify_Loaded) notify_loaded = nullptr;
  decltype(&Component_Notify_Changed_Status) notify_changed_status = nullptr;
  decltype(&Component_Notify_Unloaded) notify_unloaded = nullptr;

  // Looked up by their export names; std::runtime_error naming the first that `lookup` does not
  // find (returns null for).
  static CorbelRoutines by_name(const std::function<void*(const char* name)>& lookup);
};

// For programs that link Corbel itself (its tests).
inline CorbelRoutines linked_corbel_routines() {
  return {&Component_Notify_Loaded, &Component_Notify_Changed_Status, &Component_Notify_Unloaded};
}

struct Answer {
  enum class Mode { immediate, late, held, failure, wrong_size };

  Mode mode = Mode::immediate;
  std::vector<UCHAR> payload;        // immediate, late, wrong_size: written after the size field
  platform::Time delay = 0;          // late
  NTSTATUS status = STATUS_SUCCESS;  // failure
  ULONG size_field = 0;              // wrong_size

  static Answer immediate(std::vector<UCHAR> payload = {});
  static Answer late(platform::Time delay, std::vector<UCHAR> payload = {});
  static Answer held();
  static Answer failure(NTSTATUS status);
  static Answer wrong_size(ULONG size_field, std::vector<UCHAR> payload = {});
};

// The bytes of a message of `type` with `payload` after its head, as Corbel's senders build them.
std::vector<UCHAR> make_message(ULONG type, const std::vector<UCHAR>& payload);

struct ReceivedMessage {
  ULONG type;
  std::vector<UCHAR> bytes;  // the whole message, header included (numbered, for code 1)
  ULONG response_size;       // the response buffer's size field; 0 for a notification
  ULONG request_code = KMTOUM_CODE_REQUEST;
  ULONG64 number = 0;  // code 1: the number written into the message
};

// Decides the answer to a message when it comes, on the sender's thread and with no lock of the
// double held: it may call Corbel's exports (a sender holds a use of component 1 meanwhile).
using Responder = std::function<Answer(const ReceivedMessage& message)>;

class Quillon {
 public:
  explicit Quillon(CorbelRoutines corbel);
  // Releases held senders with STATUS_CANCELLED, completes the waiters still kept with a reply of
  // that status (late replies not yet due included), then uninstalls.
  ~Quillon();
  Quillon(const Quillon&) = delete;
  Quillon& operator=(const Quillon&) = delete;

  // Registers component 1 and activates it: Corbel's status, or STATUS_OBJECT_NAME_COLLISION
  // while another double is installed in this process.
  NTSTATUS install();
  // Unregisters component 1 (Corbel waits for its last user); STATUS_NOT_FOUND when not installed.
  NTSTATUS uninstall();
  bool installed() const;

  void script(ULONG message_type, Answer answer);
  // Answers the messages of a type that no scripted answer is left for; an empty responder
  // removes the type's one.
  void respond(ULONG message_type, Responder responder);
  void set_default_answer(Answer answer);
  // How kind-3 queries about the type are answered from now: subscribed or not, or failing with
  // `status` (a failure status) until set_subscribed answers them again.
  void set_subscribed(ULONG message_type, bool subscribed);
  void fail_subscriber_query(ULONG message_type, NTSTATUS status);
  // Called on the sender's thread for each message, before it is answered.
  void on_message(std::function<void(const ReceivedMessage&)> observer);

  // What reached the double, oldest first.
  std::vector<ReceivedMessage> messages() const;
  std::vector<ULONG> subscriber_queries() const;

  // Senders and code-1 replies parked by a held answer, and the release of the oldest with the
  // answer to apply (any mode but held; a code-1 reply whose waiter was cancelled meanwhile is
  // dropped); std::logic_error when none is held.
  size_t held_count() const;
  void release_held(Answer answer);

  // Code-1 waiters kept now, and the numbers of the messages whose waiters code 2 cancelled.
  size_t waiter_count() const;
  std::vector<ULONG64> cancelled() const;

  // The routine Corbel calls, for the installed double.
  static NTSTATUS user_control(const ComponentDescriptor* request_code, PVOID request);

 private:
  struct Parked;
  struct LateReply;
  // What a held answer parks: a code-0 sender, or a code-1 reply (its block and message number).
  struct Held {
    Parked* sender;
    KmToUmTransportBlock* block;
    ULONG64 number;
  };

  NTSTATUS serve(KmToUmRequest& request);
  NTSTATUS deliver(const KmToUmSendPair& pair);
  NTSTATUS send_async(KmToUmTransportBlock& block);
  NTSTATUS cancel_waiter(KmToUmTransportBlock& block);
  // Records the message and decides its answer (scripts, responder, default).
  Answer receive(const ReceivedMessage& received);
  NTSTATUS apply(const Answer& answer, PVOID response, ULONG response_size);
  NTSTATUS park_until_released(PVOID response, ULONG response_size);
  // Gives the waiter of `block` its reply, unless it is gone (cancelled, or another send's).
  void complete_waiter(KmToUmTransportBlock* block, ULONG64 number, const Answer& answer);

  CorbelRoutines corbel_;
  bool installed_ = false;

  mutable std::mutex mutex_;
  std::map<ULONG, std::deque<Answer>> scripted_;  // under mutex_
  std::map<ULONG, Responder> responders_;         // under mutex_
  Answer default_answer_;                         // under mutex_
  std::map<ULONG, bool> subscribed_;              // under mutex_
  std::map<ULONG, NTSTATUS> query_failures_;      // under mutex_
  std::function<void(const ReceivedMessage&)> observer_;
  std::vector<ReceivedMessage> messages_;  // under mutex_
  std::vector<ULONG> queries_;             // under mutex_
  std::deque<Held> held_;                  // under mutex_
  ULONG64 last_number_ = 0;                // under mutex_
  // The kept waiters by block. The double touches a block after its code-1 call only under
  // mutex_ and only while its waiter is kept, so once cancelled it is never touched again; the
  // number keeps a block reused by a later send from taking an earlier send's reply.
  struct Waiter {
    ULONG64 number;
    ULONG response_size;
  };
  std::map<KmToUmTransportBlock*, Waiter> waiters_;  // under mutex_
  std::vector<ULONG64> cancelled_;                   // under mutex_
  std::list<std::unique_ptr<LateReply>> late_;       // under mutex_; kept until the destructor
  bool closing_ = false;                             // under mutex_; the destructor runs
};

}  // namespace peers::quillon
