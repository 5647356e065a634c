// The user-mode client's reply to a new-connection notice that asks for one: 22 bytes, its size
// field, 16 bytes of transport and reply fields the driver does not read, then a byte asking to
// drop the connection and a byte allowing it without the authentication check.
#pragma once

#include <vector>

#include "km/types.h"

namespace peers::quillon {

inline constexpr ULONG kConnectionReplySize = 22;

enum class ConnectionVerdict { neither, drop, allow_without_check };

// The reply's bytes after its size field, for an answer's payload.
inline std::vector<UCHAR> connection_reply(ConnectionVerdict verdict) {
  std::vector<UCHAR> payload(kConnectionReplySize - sizeof(ULONG), 0);
  payload[16] = verdict == ConnectionVerdict::drop ? 1 : 0;
  payload[17] = verdict == ConnectionVerdict::allow_without_check ? 1 : 0;
  return payload;
}

}  // namespace peers::quillon
