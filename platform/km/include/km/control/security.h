// Making access tokens and SIDs for tests and host programs, so they can hand a driver the token
// of a given user. Any thread; not for driver code.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "km/security.h"

namespace km::control {

// The SID that "S-1-5-21-1-2-3" writes, as the bytes of a SID structure: revision 1, an authority
// in decimal (or 0x and twelve hex digits) and up to SID_MAX_SUB_AUTHORITIES sub-authorities of
// 32 bits. nullopt for anything else, so the text RtlConvertSidToUnicodeString writes and this
// reads are the same set.
std::optional<std::vector<UCHAR>> parse_sid(std::string_view text);

// A new token object whose user is the SID `user_sid` writes, with one reference for the caller
// (ObDereferenceObject); nullptr when the text is not a SID. A handle, when one is needed, comes
// from ObOpenObjectByPointer.
PACCESS_TOKEN create_token(std::string_view user_sid);

}  // namespace km::control
