// A double of the connection helper component ({6, 0}): registered in Corbel's component registry
// while the object lives, it records every request 0 (the address pair and the direction hint)
// and answers it with no filled client record, the first or the second one filled, both filled,
// or a failure status. Request 4, the status snapshot, copies the 22-byte block the test scripted
// (zeros until then) or fails, leaving the caller's block untouched. Request 1 hands out a buffer of
// its own holding the scripted connections (or fails), request 2 frees such a buffer, request 3
// records the cookie it disconnects and answers success or the failure scripted for that cookie.
// Other request codes get STATUS_INVALID_DEVICE_REQUEST.
//
// One double at a time: the registry refuses a second registration of the same component, so a
// double must never be installed beside the filter driver's own helper. Ordinary C++; the
// user-control routine may run on any thread, so the answer and the log are guarded.
#pragma once

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "corbel/components.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/status.h"
#include "km/types.h"

namespace vconn_helper_testing {

enum class Answer {
  NoClient,      // success, neither record filled
  FirstClient,   // the first record filled with the first process ID
  SecondClient,  // only the second record filled, with the second process ID
  BothClients,   // both filled
  Failure,       // the failure status, records untouched
};

using StatusBlock = std::array<UCHAR, 22>;

struct SeenRequest {
  NetAddr local;
  NetAddr remote;
  ULONG direction_hint;
};

class VConnHelperDouble {
 public:
  // Registers the component; status() tells whether that worked.
  VConnHelperDouble();
  ~VConnHelperDouble();
  VConnHelperDouble(const VConnHelperDouble&) = delete;
  VConnHelperDouble& operator=(const VConnHelperDouble&) = delete;

  NTSTATUS status() const { return status_; }

  void answer(Answer answer, ULONG first_pid = 0, ULONG second_pid = 0, NTSTATUS failure = STATUS_UNSUCCESSFUL);
  std::vector<SeenRequest> requests() const;

  // Request 4 copies `block` from now on, or fails with `status`.
  void answer_status_snapshot(const StatusBlock& block);
  void fail_status_snapshot(NTSTATUS status);
  // How many requests 4 came.
  size_t status_snapshot_requests() const;

  // Request 1 answers these connections from now on, or fails with `failure`.
  void enumerate(std::vector<VConnHelperConnEntry> entries, NTSTATUS failure = STATUS_SUCCESS);
  // Request 3 for that cookie answers `status`.
  void fail_disconnect(ULONG64 cookie, NTSTATUS status);
  // The cookies of the requests 3, in order.
  std::vector<ULONG64> disconnected() const;
  // Buffers request 1 handed out that request 2 has not freed.
  size_t enumerations_held() const;

 private:
  static NTSTATUS user_control(const ComponentDescriptor* descriptor, PVOID request);

  NTSTATUS status_;
  mutable std::mutex mutex_;
  Answer answer_ = Answer::NoClient;
  ULONG pids_[2] = {};
  NTSTATUS failure_ = 0;
  std::vector<SeenRequest> requests_;
  StatusBlock snapshot_ = {};
  NTSTATUS snapshot_failure_ = 0;
  size_t snapshot_requests_ = 0;
  std::vector<VConnHelperConnEntry> entries_;
  NTSTATUS enumeration_failure_ = 0;
  std::vector<std::vector<VConnHelperConnEntry>*> held_;
  std::vector<std::pair<ULONG64, NTSTATUS>> disconnect_failures_;
  std::vector<ULONG64> disconnected_;
  NTSTATUS connection_request(ULONG code, PVOID arguments);
};

}  // namespace vconn_helper_testing
