// A reader of the terminal-session monitor's wire forms (corbel/ts_sessions.h), for its tests and
// the doubles that print what Corbel sends: snapshots (`TSSessionInfo`), change records
// (`TSSessionStateChange`) and the change message around them, each held to its layout and handed
// out as values.
//
// Checked: the fixed parts' sizes; a snapshot's length max(44 + L, 48) and variable size
// max(L, 4), L its two SID lengths summed, its user SID at offset 0 and its logon SID right after,
// each a whole SID (or absent: length 0), and a LUID only in state 2; a record's length
// max(24 + both copies, 28), its variable size, the old copy at 0 and the new one right after,
// each a snapshot read as above; a message's head (size, type, zero bytes, payload length
// max(record, 28) at payload offset 0, variable size = size - 32) and its record.
//
// Ordinary C++: values and std::vector; the first broken rule comes back as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ts_session_reading {

using Bytes = std::vector<uint8_t>;

struct SessionInfoView {
  uint64_t sequence = 0;
  uint32_t session = 0;
  uint32_t state = 0;
  uint32_t logon_low = 0;
  int32_t logon_high = 0;
  Bytes user_sid;
  Bytes logon_sid;
  size_t size = 0;  // the body's length
};

struct SessionChangeView {
  uint32_t action = 0;
  SessionInfoView old_info;
  SessionInfoView new_info;
  size_t size = 0;  // the record's length
};

// A value, or in `error` the first rule the bytes break (empty when they keep every rule).
template <typename View>
struct Reading {
  std::string error;
  View view;

  bool ok() const { return error.empty(); }
};

Reading<SessionInfoView> read_session_info(const void* bytes, size_t size);
Reading<SessionChangeView> read_session_change(const void* bytes, size_t size);
// The whole message, head included.
Reading<SessionChangeView> read_session_change_message(const void* bytes, size_t size);

// "session 1 state 2 (sequence 3, luid 0-1000, user S-1-5-..., logon S-1-5-5-0-...)" for prints.
std::string describe(const SessionInfoView& info);

}  // namespace ts_session_reading
