// The double of Quillon, the outside kernel driver that registers component 1, the
// kernel-to-user message server, in Corbel's component registry. For tests and host programs.
//
// Installed, it registers as Quillon would: Component_Notify_Loaded with descriptor {1, 0} and a
// user-control routine only, then Component_Notify_Changed_Status ACTIVATED; uninstalled, it
// calls Component_Notify_Unloaded, which waits while senders still hold component 1. It reaches
// Corbel only through a table of the routines it uses (CorbelRoutines), filled directly when
// Corbel is linked into the program, or by name from a loaded libcorbel.so.
//
// Its user-control routine takes request code 0 (a null first argument) with a KmToUmRequest:
//
//   kind 0, send              records the message (type and bytes, `size` bytes long) and answers
//                             as scripted for its type (below); the result is the routine's status
//   kind 3, subscriber query  records the type and sets `subscribed` as set_subscribed said
//                             (not subscribed unless set); STATUS_SUCCESS
//
// Anything else (another request code, another kind, a message shorter than its header, a
// response buffer whose size field is below 4) is STATUS_INVALID_PARAMETER and recorded nowhere.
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
// the installed double. Any thread; the routine is called at PASSIVE_LEVEL and blocks only
// through stand-in waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  std::vector<UCHAR> bytes;  // the whole message, header included
  ULONG response_size;       // the response buffer's size field; 0 for a notification
};

// Decides the answer to a message when it comes, on the sender's thread and with no lock of the
// double held: it may call Corbel's exports (a sender holds a use of component 1 meanwhile).
using Responder = std::function<Answer(const ReceivedMessage& message)>;

class Quillon {
 public:
  explicit Quillon(CorbelRoutines corbel);
  // Releases held senders with STATUS_CANCELLED, then uninstalls.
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
  void set_subscribed(ULONG message_type, bool subscribed);
  // Called on the sender's thread for each message, before it is answered.
  void on_message(std::function<void(const ReceivedMessage&)> observer);

  // What reached the double, oldest first.
  std::vector<ReceivedMessage> messages() const;
  std::vector<ULONG> subscriber_queries() const;

  // Senders parked by a held answer, and the release of the oldest with the answer to apply
  // (any mode but held); std::logic_error when none is held.
  size_t held_count() const;
  void release_held(Answer answer);

  // The routine Corbel calls, for the installed double.
  static NTSTATUS user_control(const ComponentDescriptor* request_code, PVOID request);

 private:
  struct Parked;

  NTSTATUS serve(KmToUmRequest& request);
  NTSTATUS deliver(const KmToUmSendPair& pair);
  NTSTATUS apply(const Answer& answer, PVOID response, ULONG response_size);
  NTSTATUS park_until_released(PVOID response, ULONG response_size);

  CorbelRoutines corbel_;
  bool installed_ = false;

  mutable std::mutex mutex_;
  std::map<ULONG, std::deque<Answer>> scripted_;  // under mutex_
  std::map<ULONG, Responder> responders_;         // under mutex_
  Answer default_answer_;                         // under mutex_
  std::map<ULONG, bool> subscribed_;              // under mutex_
  std::function<void(const ReceivedMessage&)> observer_;
  std::vector<ReceivedMessage> messages_;  // under mutex_
  std::vector<ULONG> queries_;             // under mutex_
  std::deque<Parked*> held_;               // under mutex_
};

}  // namespace peers::quillon
