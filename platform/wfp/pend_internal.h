// Pended operations as the classify driver and the transport injection see them.
#pragma once

#include <memory>

#include "ndis/ndis.h"
#include "wfp/control/engine.h"
#include "wfp/control/pend.h"

namespace wfp {

struct PendedOperation;

// One classification's completion handle: issued when the request's metadata carries the field
// (the value the request gives is replaced), valid for FwpsPendOperation0 until finish().
class PendScope {
 public:
  explicit PendScope(const control::ClassifyRequest& request);
  PendScope(const PendScope&) = delete;
  PendScope& operator=(const PendScope&) = delete;
  ~PendScope();

  const FWPS_INCOMING_METADATA_VALUES0* metadata() const { return &metadata_; }
  // Ends the handle; returns the operation pended in the classification (0: none). A pended connect
  // its callout already completed is re-authorized from here on, as the mode says.
  UINT64 finish();

 private:
  FWPS_INCOMING_METADATA_VALUES0 metadata_;
  HANDLE handle_ = nullptr;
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
