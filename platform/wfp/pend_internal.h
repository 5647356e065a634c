// Pended operations as the classify driver and the transport injection see them.
#pragma once

#include <memory>

#include "ndis/ndis.h"
#include "wfp/control/engine.h"
#include "wfp/control/pend.h"

namespace wfp {

struct PendedOperation;

// One classification's completion handle: issued when the request's metadata carries the field
// (the value the request gives is replaced), valid for FwpsPendOperation0 until end_callouts().
class PendScope {
 public:
  // Inline, as are the other steps' tests: most classifications carry no completion handle.
  explicit PendScope(const control::ClassifyRequest& request) : metadata_(&request.metadata) {
    if (FWPS_IS_METADATA_FIELD_PRESENT(metadata_, FWPS_METADATA_FIELD_COMPLETION_HANDLE)) issue_handle(request);
  }
  PendScope(const PendScope&) = delete;
  PendScope& operator=(const PendScope&) = delete;
  ~PendScope() {
    if (!finished_) finish();
  }

  const FWPS_INCOMING_METADATA_VALUES0* metadata() const { return metadata_; }
  // The classification issued a handle that end_callouts() has not ended.
  bool holds_handle() const { return handle_ != nullptr; }
  // The callouts have returned, while the classifying thread still holds its processor: the handle
  // ends, and a completion from now on re-authorizes the operation pended in the classification
  // itself, as the mode says. (The thread runs its APCs once it lowers its IRQL, and an APC of a
  // callout may wait for the completion there, before finish().)
  void end_callouts() {
    if (handle_ != nullptr) end_handle();
  }
  // Returns the operation pended in the classification (0: none); one its callout completed before
  // end_callouts() is re-authorized from here on.
  UINT64 finish() {
    end_callouts();
    finished_ = true;
    return pended_ == nullptr ? 0 : finish_pended();
  }

 private:
  void issue_handle(const control::ClassifyRequest& request);
  void end_handle();
  UINT64 finish_pended();

  // The request's own, or the copy carrying the handle.
  const FWPS_INCOMING_METADATA_VALUES0* metadata_;
  FWPS_INCOMING_METADATA_VALUES0 with_handle_;
  HANDLE handle_ = nullptr;
  std::shared_ptr<PendedOperation> pended_;
  bool completed_early_ = false;
  bool finished_ = false;
};

// The completed accept waiting for this list (the list its completion named, or one whose
// ParentNetBufferList chain leads to the accept's packet); it is then the caller's to re-authorize.
std::shared_ptr<PendedOperation> take_awaiting_accept(const NET_BUFFER_LIST* list);
UINT64 operation_id(const PendedOperation& operation);

// Classifies the operation again with FWP_CONDITION_FLAG_IS_REAUTHORIZE, `layer_data` its packet
// (an accept's list positioned past the IP and transport headers meanwhile), records the verdict
// and tells the observer.
control::ClassifyVerdict reauthorize(const std::shared_ptr<PendedOperation>& operation, NET_BUFFER_LIST* layer_data);

control::ReauthorizationMode reauthorization_mode();

}  // namespace wfp
