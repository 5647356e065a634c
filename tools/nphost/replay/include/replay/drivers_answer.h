// What the drivers themselves answered a connection with, as its stream shows it whatever Gatrel
// image runs (the shipped one tells no reports): their own answer to a blocked request, counted
// apart from what the receiver got of the other side, and a connection a callout dropped. The
// replay's conversations and the relay's connections say their verdicts by it alike.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "replay/block_reasons.h"
#include "km/types.h"
#include "wfp/control/flows.h"

namespace nphost {

// The bytes of the drivers' answer to a blocked request among what one receiver got: from an
// injection that begins with the answer's status line on, until the receiver gets bytes of the
// other side again.
class BlockPageCount {
 public:
  // One thing the receiver got: delivered or injected bytes; any other event is none of the page.
  void add(wfp::control::StreamEvent event, std::span<const UINT8> bytes);
  UINT64 bytes() const { return bytes_; }

 private:
  UINT64 bytes_ = 0;
};

// Whether a callout dropped the flow (read before the engine forgets it).
bool dropped_by_the_drivers(UINT64 flow_id);

// The verdict a line says: the report's why in front of the outcome; without a report, "blocked"
// when the drivers answered with a block page or dropped the connection; the outcome alone
// otherwise, or after the why unless it says no more ("blocked").
std::string verdict_text(const std::optional<BlockReason>& reason, bool drivers_blocked, const std::string& outcome);

}  // namespace nphost
