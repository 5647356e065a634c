// A double of a connection's stream-data inspector (VconnDataInspector): it records what it is
// given and answers each InspectData as scripted, giving data back to the connection (its
// VConnControl operation 3) or disconnecting it (operation 2) inside the call or when the test says.
// What it absorbs it keeps, per direction and in order, until the test gives it back: all of it or
// the next n bytes, and then the end of that direction's stream.
//
// It reaches the connection's control through a lender, for each call: the manager double, which
// creates one for each TCP connection and holds it while the connection is open (a test reaches it
// by the connection's cookie, VconnManagerDouble::inspector), or a test's own lender when a factory
// gives it to the real manager. Ordinary C++, safe on any thread and at any IRQL the stand-in
// allows: its own mutex guards the script and the records (the reference counts are atomic), and
// it never calls into the connection while holding it. An InspectData with no queued answer reads
// the standing one without the mutex: each standing answer is kept, unchanged, as long as the
// double lives, and the latest is published through an atomic pointer.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "km/status.h"
#include "km/types.h"
#include "vconn/vconn.h"

namespace peers::inspector {

// Lends an inspector double its connection's control for one call on it.
class ControlLender {
 public:
  // The connection's control, null once it is closed; every borrow is followed by one give_back.
  virtual VConnControl* borrow_control(ULONG64 cookie) = 0;
  virtual void give_back_control(ULONG64 cookie) = 0;

 protected:
  ~ControlLender() = default;
};

// Bytes an inspector gives back to its connection.
struct Injection {
  std::vector<UCHAR> bytes;
  ULONG flags = kVconnPacketPush;
  // Inside InspectData: OR the inspected packet's kVconnPacketInbound into `flags`, so the bytes
  // go back the way they came.
  bool same_direction = true;
};

// One InspectData answer.
struct InspectAnswer {
  NTSTATUS status = STATUS_SUCCESS;  // returned; a failure leaves *result unwritten
  ULONG result = kVconnInspectAccept;
  std::optional<Injection> inject;  // given back through operation 3 before returning
  bool disconnect = false;          // operation 2 before returning (after any injection)
  // With ABSORB: the inspected packet itself goes back through operation 3 before returning, with
  // kVconnPacketPush added, and nothing is kept: an inspector that lets the data through as it
  // comes, without a copy.
  bool pass_through = false;
};

// What InspectData was given; also a packet absorbed and kept.
struct InspectedPacket {
  std::vector<UCHAR> bytes;
  ULONG flags;
  ULONG serial;
};

// What an operation on the connection's control gave.
struct ControlCall {
  enum Kind { kInject, kDisconnect } kind;
  std::vector<UCHAR> bytes;  // of an injection
  ULONG flags;               // of an injection
  NTSTATUS status;
};

class InspectorDouble {
 public:
  // Without `records` InspectData and what it gives back leave no record (inspected() and
  // control_calls() stay empty), so that long runs do not grow, and the references taken and
  // given back are not counted (add_refs() and releases() stay 0; references() still counts).
  InspectorDouble(ControlLender& lender, ULONG64 cookie, bool records = true);
  InspectorDouble(const InspectorDouble&) = delete;
  InspectorDouble& operator=(const InspectorDouble&) = delete;

  // The object Gatrel holds. Its count starts at 1 (the manager's reference).
  VconnDataInspector* inspector() { return &object_.base; }
  ULONG64 cookie() const { return cookie_; }
  bool records() const { return records_; }

  // ---- Scripts: queued answers first, in order, then the standing one (accept by default).
  void answer_next(const InspectAnswer& answer);
  void answer_always(const InspectAnswer& answer);

  // ---- What the test makes the inspector do later, outside InspectData: the control's status, or
  // STATUS_NOT_FOUND once the connection is closed (its control detached).
  NTSTATUS inject(const Injection& injection);
  NTSTATUS disconnect();
  // Gives back the next `bytes` bytes kept from the direction (all of them without a count) as one
  // packet with kVconnPacketPush and the direction's flag; STATUS_SUCCESS and nothing injected when
  // none are kept. The bytes leave the keep whatever the control answers, as they leave an
  // inspector that injected them; *given, when asked for, counts them.
  NTSTATUS inject_kept(bool inbound, std::optional<size_t> bytes = std::nullopt, size_t* given = nullptr);
  // The end of the direction's stream: an empty packet with kVconnPacketDisconnect and the
  // direction's flag. Kept bytes stay kept.
  NTSTATUS inject_end_of_stream(bool inbound);

  // ---- Records
  std::vector<InspectedPacket> inspected() const;
  std::vector<ControlCall> control_calls() const;
  // The bytes ABSORB kept and that were not given back yet, by packet in the order they came (a
  // packet partly given back shows its rest), with the packets' flags. An absorbed packet without
  // bytes (an end of stream) is only recorded as inspected.
  std::vector<InspectedPacket> kept() const;
  size_t kept_bytes(bool inbound) const;
  size_t attaches() const;
  VconnObj* attached_to() const;
  size_t closes() const;
  size_t add_refs() const;
  size_t releases() const;
  // References counted on the object now: 0 once the last holder released it.
  LONG references() const;

 private:
  struct Object {
    VconnDataInspector base;
    InspectorDouble* self;
  };

  static InspectorDouble* of(VconnDataInspector* inspector);
  static LONG op_release(VconnDataInspector* inspector);
  static LONG op_add_ref(VconnDataInspector* inspector);
  static NTSTATUS op_attach(VconnDataInspector* inspector, VconnObj* vconn);
  static NTSTATUS op_close(VconnDataInspector* inspector);
  static NTSTATUS op_inspect_data(VconnDataInspector* inspector, VconnAppPacketData* packet, ULONG* result);
  static const VconnDataInspectorOps kOps;

  NTSTATUS give_back(const Injection& injection, ULONG inspected_flags);
  NTSTATUS pass_back(VconnAppPacketData* packet);
  // The answer for the next InspectData: the queued one, taken into `taken`, else the standing
  // one, which stays unchanged as long as the double.
  const InspectAnswer& next_answer(std::optional<InspectAnswer>& taken);
  std::vector<UCHAR> take_kept(bool inbound, std::optional<size_t> bytes);
  NTSTATUS call_disconnect();
  void record_control_call(ControlCall call);

  ControlLender& lender_;
  const ULONG64 cookie_;
  const bool records_;
  Object object_;
  mutable std::mutex mutex_;
  std::deque<InspectAnswer> queued_;
  std::atomic<bool> answers_queued_ = false;  // queued_ is not empty; written under the mutex
  std::vector<std::unique_ptr<const InspectAnswer>> standings_;  // every standing answer given
  std::atomic<const InspectAnswer*> standing_;
  std::vector<InspectedPacket> inspected_;
  std::vector<ControlCall> control_calls_;
  std::deque<InspectedPacket> kept_;
  size_t attaches_ = 0;
  VconnObj* attached_to_ = nullptr;
  size_t closes_ = 0;
  std::atomic<size_t> add_refs_ = 0;
  std::atomic<size_t> releases_ = 0;
  std::atomic<LONG> references_ = 1;
};

}  // namespace peers::inspector
