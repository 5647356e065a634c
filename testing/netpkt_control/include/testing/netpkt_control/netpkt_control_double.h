// A double of the packet library's control component ({15, 0}), NetPktDrvControlComponent:
// registered in Corbel's component registry (loaded, then activated) while the object lives, it
// reads every request as the component does, {u64 code, pointer to the block}, records the code
// and answers request 0, the intrusion-detection status, by copying the 22-byte block the test
// scripted (zeros until then) or with a failure status that leaves the caller's block untouched.
// Other codes get STATUS_INVALID_DEVICE_REQUEST.
//
// One double at a time, and never beside a loaded filter driver that registers the component
// itself. Ordinary C++; the user-control routine may run on any thread, so the script and the log
// are guarded.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "corbel/components.h"
#include "corbel/state_stats.h"
#include "km/status.h"
#include "km/types.h"

namespace netpkt_control_testing {

using StatusBlock = std::array<UCHAR, kStateStatsStatusBlockSize>;

class NetPktControlDouble {
 public:
  // Registers the component; status() tells whether that worked.
  NetPktControlDouble();
  ~NetPktControlDouble();
  NetPktControlDouble(const NetPktControlDouble&) = delete;
  NetPktControlDouble& operator=(const NetPktControlDouble&) = delete;

  NTSTATUS status() const { return status_; }

  // Request 0 copies `block` from now on.
  void answer(const StatusBlock& block);
  // Request 0 fails with `status` from now on.
  void fail(NTSTATUS status);
  // The codes of the requests received, in order.
  std::vector<ULONG64> requests() const;

 private:
  static NTSTATUS user_control(const ComponentDescriptor* descriptor, PVOID request);

  NTSTATUS status_;
  mutable std::mutex mutex_;
  StatusBlock block_ = {};
  NTSTATUS failure_ = STATUS_SUCCESS;
  std::vector<ULONG64> requests_;
};

}  // namespace netpkt_control_testing
