// What the drivers themselves answered a connection with. See drivers_answer.h.

#include "replay/drivers_answer.h"

#include <string_view>

namespace nphost {
namespace {

// The drivers answer a blocked HTTP request themselves, with this status line first.
constexpr std::string_view kBlockAnswer = "HTTP/1.1 403 Forbidden\r\n";

}  // namespace

void BlockPageCount::add(wfp::control::StreamEvent event, std::span<const UINT8> bytes) {
  if (event == wfp::control::StreamEvent::kDelivered) {
    bytes_ = 0;
    return;
  }
  if (event != wfp::control::StreamEvent::kInjected) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (bytes_ != 0 || text.starts_with(kBlockAnswer)) bytes_ += bytes.size();
}

bool dropped_by_the_drivers(UINT64 flow_id) {
  return flow_id != 0 && wfp::control::stream_log(flow_id, FWP_DIRECTION_OUTBOUND).dropped;
}

std::string verdict_text(const std::optional<BlockReason>& reason, bool drivers_blocked, const std::string& outcome) {
  const std::string why = reason ? reason->text() : drivers_blocked ? "blocked" : "";
  if (why.empty()) return outcome;
  return outcome == "blocked" ? why : why + "; " + outcome;
}

}  // namespace nphost
