// A classify request kept beyond the call that made it, for the engine to classify it again later.
#pragma once

#include "engine_internal.h"

namespace wfp {

// Copies the request; the values and metadata it points at are copied into `arena` (the token
// information, the original destination, the sub-process tag and the layer data stay pointers: the
// records do not tell their sizes, or they are the caller's objects).
control::ClassifyRequest keep_request(const control::ClassifyRequest& request, Arena& arena);

// Sets FWP_CONDITION_FLAG_IS_REAUTHORIZE in the request's FLAGS value (the field matched by
// FWPM_CONDITION_FLAGS; at an ALE authorization layer one is added at the layer's FLAGS position
// when the request has none).
void mark_reauthorization(control::ClassifyRequest& request);

// Whether the request's FLAGS value holds FWP_CONDITION_FLAG_IS_REAUTHORIZE.
bool is_reauthorization(const control::ClassifyRequest& request);

}  // namespace wfp
