// The user-mode client's reply to a new-connection notice that asks for one
// (VconnUserNotificationReply): asking to drop the connection, to allow it without the
// authentication check, or neither.
#pragma once

#include <cstddef>
#include <vector>

#include "gatrel/vconn_notices.h"
#include "km/types.h"

namespace peers::quillon {

inline constexpr ULONG kConnectionReplySize = sizeof(VconnUserNotificationReply);

enum class ConnectionVerdict { neither, drop, allow_without_check };

// The reply's bytes after its size field, for an answer's payload.
inline std::vector<UCHAR> connection_reply(ConnectionVerdict verdict) {
  constexpr size_t kAfterSize = sizeof(VconnUserNotificationReply::size);
  std::vector<UCHAR> payload(kConnectionReplySize - kAfterSize, 0);
  payload[offsetof(VconnUserNotificationReply, drop) - kAfterSize] = verdict == ConnectionVerdict::drop ? 1 : 0;
  payload[offsetof(VconnUserNotificationReply, allow_without_auth) - kAfterSize] =
      verdict == ConnectionVerdict::allow_without_check ? 1 : 0;
  return payload;
}

}  // namespace peers::quillon
