// Component 1's answers to Corbel's name-resolution requests (KMTOUM_MSG_RESOLVE_ADDRESS), read
// from a table of names as the product's user-mode client would resolve them.
//
// The request: the message head, then u32 name length in bytes, u32 name offset counted from byte
// 32, u32 size of the data area, then the name in UTF-16 without a terminating NUL. The reply:
// 24 bytes, its size field, 16 bytes the sender does not read, then the u32 IPv4 address with the
// first octet most significant (a.b.c.d is a * 2^24 + b * 2^16 + c * 2^8 + d).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "km/status.h"
#include "quillon/quillon.h"

namespace peers::quillon {

inline constexpr ULONG kResolveReplySize = 24;

// The reply's bytes after its size field, carrying `address`.
std::vector<UCHAR> resolved_address(ULONG address);

// The name a request asks for; nullopt when the request is malformed: shorter than its fields, a
// name of odd byte length or one that runs past the message.
std::optional<std::u16string> requested_name(const ReceivedMessage& request);

class NameTable {
 public:
  // The name resolves to `address`, answered at once.
  NameTable& add(std::u16string name, ULONG address);
  // The name gets `answer`: late(delay, resolved_address(a)), failure(status), held() for a
  // client that never answers, wrong_size(size, resolved_address(a)), ...
  NameTable& add(std::u16string name, Answer answer);
  // The answer to names not in the table; failure(STATUS_NOT_FOUND) until set.
  NameTable& otherwise(Answer answer);

  // The answer to `request`; STATUS_INVALID_PARAMETER for a malformed one.
  Answer answer(const ReceivedMessage& request) const;
  // A responder answering from a copy of the table, for Quillon::respond.
  Responder responder() const;

 private:
  std::map<std::u16string, Answer> names_;
  Answer unknown_ = Answer::failure(STATUS_NOT_FOUND);
};

}  // namespace peers::quillon
