/*
 * Checks and decodes three kinds of terminal-session records from little-endian bytes: a session
 * snapshot, a state change that holds an old and a new snapshot, and a kernel-to-user message that
 * wraps one change. Each check function fills its view as it tests and returns empty text on
 * success or a short reason on failure. read wraps the three entry points and swaps in a default
 * view when a check fails. The message check passes its payload to the change check, which runs
 * the snapshot check on both copies and prefixes their errors, so a reason names the layer that
 * failed.
 */
#include "readers/ts_sessions.h"

#include <algorithm>

#include "common/bytes.h"
#include "corbel/ts_sessions.h"
#include "readers/process_records.h"

namespace ts_session_reading {
namespace {

std::string number(size_t value) { return std::to_string(value); }

// A SID of `length` bytes at `at` inside the variable part: whole and exactly as long as its
// sub-authorities say. Empty text when it is.
std::string take_sid(const uint8_t* variable, size_t variable_size, uint32_t length, uint32_t offset,
                     uint32_t expected_offset, const char* name, Bytes* sid) {
  // No SID: the offset may be 0 or may already point where the SID would begin; any other offset
  // is stray.
  if (length == 0) return offset == 0 || offset == expected_offset ? "" : std::string(name) + " offset without SID";
  if (offset != expected_offset)
    return std::string(name) + " at " + number(offset) + ", not " + number(expected_offset);
  // The end test subtracts after the offset test, so offset plus length can never wrap.
  if (offset > variable_size || variable_size - offset < length) return std::string(name) + " past the end";
  const uint8_t* at = variable + offset;
  // The second byte counts the sub-authorities: 8 bytes of revision, count and authority, plus 4
  // per sub-authority. A count of 5 therefore needs exactly 28 bytes.
  if (length < 8 || at[0] != 1 || length != 8u + 4u * at[1]) return std::string(name) + " is not one SID";
  sid->assign(at, at + length);
  return "";
}

std::string check_info(const uint8_t* bytes, size_t size, SessionInfoView* view) {
  if (size < kTSSessionInfoMinimumSize) return "snapshot of " + number(size) + " bytes";
  view->sequence = read_le64(bytes + offsetof(TSSessionInfo, sequence));
  view->session = read_le32(bytes + offsetof(TSSessionInfo, session));
  view->state = read_le32(bytes + offsetof(TSSessionInfo, state));
  view->logon_low = read_le32(bytes + offsetof(TSSessionInfo, logon_id));
  view->logon_high = static_cast<int32_t>(read_le32(bytes + offsetof(TSSessionInfo, logon_id) + 4));
  const uint32_t user_length = read_le32(bytes + offsetof(TSSessionInfo, user_sid_length));
  const uint32_t user_offset = read_le32(bytes + offsetof(TSSessionInfo, user_sid_offset));
  const uint32_t logon_length = read_le32(bytes + offsetof(TSSessionInfo, logon_sid_length));
  const uint32_t logon_offset = read_le32(bytes + offsetof(TSSessionInfo, logon_sid_offset));
  const uint32_t variable_size = read_le32(bytes + offsetof(TSSessionInfo, variable_size));
  const uint64_t sids = uint64_t{user_length} + logon_length;
  if (view->state > etsssWinUserLoggedOn) return "state " + number(view->state);
  // Even without SIDs the variable part counts 4 bytes. A 28-byte user SID and a 20-byte logon SID
  // make it 48.
  if (variable_size != std::max<uint64_t>(sids, 4)) return "variable size " + number(variable_size);
  // The expected size is the fixed part plus both SIDs, and at least the minimum; the 64-bit sums
  // cannot wrap.
  const uint64_t expected = std::max<uint64_t>(kTSSessionInfoFixedSize + sids, kTSSessionInfoMinimumSize);
  if (size != expected) return "snapshot of " + number(size) + " bytes, not " + number(expected);
  const uint8_t* variable = bytes + kTSSessionInfoFixedSize;
  const size_t room = size - kTSSessionInfoFixedSize;
  std::string error = take_sid(variable, room, user_length, user_offset, 0, "user SID", &view->user_sid);
  // The logon SID must begin where the user SID ends: after a 28-byte user SID, its offset must be
  // 28.
  if (error.empty())
    error = take_sid(variable, room, logon_length, logon_offset, user_length, "logon SID", &view->logon_sid);
  if (!error.empty()) return error;
  const bool logged_on = view->state == etsssWinUserLoggedOn;
  // The logged-on state needs both SIDs, and every other state needs neither; a single SID on its
  // own fails.
  if (logged_on != (user_length != 0) || logged_on != (logon_length != 0)) return "SIDs do not fit the state";
  if (!logged_on && (view->logon_low != 0 || view->logon_high != 0)) return "LUID outside state 2";
  view->size = size;
  return "";
}

// Both snapshots lie back to back from offset 0. Each must pass check_info on exactly its declared
// length, so neither may be empty or shorter than a snapshot's minimum.
std::string check_change(const uint8_t* bytes, size_t size, SessionChangeView* view) {
  if (size < kTSSessionStateChangeMinimumSize) return "record of " + number(size) + " bytes";
  view->action = read_le32(bytes + offsetof(TSSessionStateChange, action));
  const uint32_t old_length = read_le32(bytes + offsetof(TSSessionStateChange, old_length));
  const uint32_t old_offset = read_le32(bytes + offsetof(TSSessionStateChange, old_offset));
  const uint32_t new_length = read_le32(bytes + offsetof(TSSessionStateChange, new_length));
  const uint32_t new_offset = read_le32(bytes + offsetof(TSSessionStateChange, new_offset));
  const uint32_t variable_size = read_le32(bytes + offsetof(TSSessionStateChange, variable_size));
  if (view->action > etssetSessionDeleted) return "action " + number(view->action);
  const uint64_t expected = std::max<uint64_t>(kTSSessionStateChangeFixedSize + uint64_t{old_length} + new_length,
                                               kTSSessionStateChangeMinimumSize);
  if (size != expected) return "record of " + number(size) + " bytes, not " + number(expected);
  if (variable_size != size - kTSSessionStateChangeFixedSize) return "variable size " + number(variable_size);
  // For example, with a 100-byte old snapshot the new one must start at 100.
  if (old_offset != 0 || new_offset != old_length) return "copies not back to back from 0";
  const uint8_t* variable = bytes + kTSSessionStateChangeFixedSize;
  std::string error = check_info(variable, old_length, &view->old_info);
  if (!error.empty()) return "old snapshot: " + error;
  error = check_info(variable + new_offset, new_length, &view->new_info);
  if (!error.empty()) return "new snapshot: " + error;
  view->size = size;
  return "";
}

std::string check_message(const uint8_t* bytes, size_t size, SessionChangeView* view) {
  if (size < sizeof(TSSessionChangeMessage)) return "message of " + number(size) + " bytes";
  const uint32_t total = read_le32(bytes + offsetof(KmToUmMessageHeader, size));
  const uint32_t type = read_le32(bytes + offsetof(KmToUmMessageHeader, type));
  if (total != size) return "size field " + number(total) + " for " + number(size) + " bytes";
  if (type != KMTOUM_MSG_TS_SESSION_CHANGE) return "message type " + number(type);
  // The reported byte number adds 8 to the index within the zero field.
  for (size_t i = 0; i < sizeof(KmToUmMessageHeader::zero); ++i) {
    if (bytes[offsetof(KmToUmMessageHeader, zero) + i] != 0) return "header byte " + number(8 + i) + " set";
  }
  const uint32_t payload_length = read_le32(bytes + offsetof(TSSessionChangeMessage, payload_length));
  const uint32_t payload_offset = read_le32(bytes + offsetof(TSSessionChangeMessage, payload_offset));
  const uint32_t variable_size = read_le32(bytes + offsetof(TSSessionChangeMessage, variable_size));
  if (payload_offset != 0) return "payload offset " + number(payload_offset);
  if (variable_size != size - sizeof(TSSessionChangeMessage)) return "variable size " + number(variable_size);
  // The expected size is the message's fixed part plus the payload, but never less than 33 bytes.
  if (size != std::max<uint64_t>(uint64_t{payload_length} + sizeof(TSSessionChangeMessage), 33)) {
    return "payload length " + number(payload_length) + " in " + number(size) + " bytes";
  }
  const uint8_t* record = bytes + sizeof(TSSessionChangeMessage);
  // The record's length comes from its own variable_size field, raised to the record minimum, not
  // from the message's payload length.
  const uint32_t record_size =
      std::max(kTSSessionStateChangeFixedSize + read_le32(record + offsetof(TSSessionStateChange, variable_size)),
               kTSSessionStateChangeMinimumSize);
  // record_size is already at least the minimum, so this test amounts to payload_length equalling
  // record_size; a longer or shorter payload fails.
  if (payload_length != std::max(record_size, kTSSessionStateChangeMinimumSize) || record_size > payload_length) {
    return "payload length " + number(payload_length) + " for a record of " + number(record_size);
  }
  return check_change(record, record_size, view);
}

template <typename View>
Reading<View> read(const void* bytes, size_t size, std::string (*check)(const uint8_t*, size_t, View*)) {
  Reading<View> reading;
  reading.error = check(static_cast<const uint8_t*>(bytes), size, &reading.view);
  if (!reading.ok()) reading.view = View{};
  return reading;
}

}  // namespace

Reading<SessionInfoView> read_session_info(const void* bytes, size_t size) { return read(bytes, size, check_info); }

Reading<SessionChangeView> read_session_change(const void* bytes, size_t size) {
  return read(bytes, size, check_change);
}

Reading<SessionChangeView> read_session_change_message(const void* bytes, size_t size) {
  return read(bytes, size, check_message);
}

// The LUID and both SIDs appear only in the logged-on state. The LUID prints as its signed high
// half, a dash, then its low half.
std::string describe(const SessionInfoView& info) {
  std::string text =
      "session " + number(info.session) + " state " + number(info.state) + " (sequence " + number(info.sequence);
  if (info.state == etsssWinUserLoggedOn) {
    text += ", luid " + std::to_string(info.logon_high) + "-" + number(info.logon_low) + ", user " +
            process_record_reading::sid_text(info.user_sid) + ", logon " +
            process_record_reading::sid_text(info.logon_sid);
  }
  return text + ")";
}

}  // namespace ts_session_reading
