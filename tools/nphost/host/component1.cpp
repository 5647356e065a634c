/*
 * Receives the messages Corbel sends to user mode through a quillon peer and turns them into run
 * events and printed lines. The constructor installs one handler that records every message as a
 * "user_mode_notice" event. It prints each non-connection message, decoding process records,
 * session changes, name requests and learning-mode batches. Responders set per message type supply
 * answers, each recorded as a "user_mode_answer" event. Replies to new-connection notices are kept
 * by message number under a mutex for reply_to. The wait methods poll the collected messages up to
 * 100 times, 50 ms apart.
 */
#include "host/component1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corbel/process_notify_record.h"
#include "corbel/ts_sessions.h"
#include "host/connection_notices.h"
#include "host/name_resolution.h"
#include "km/km.h"
#include "output/run_events.h"
#include "readers/ts_sessions.h"
#include "record_text/learning_batch_text.h"

namespace nphost {

namespace {

// Resolves each routine the peer needs by its export name in Corbel's image.
peers::quillon::CorbelRoutines exports_of(const DriverImage& corbel) {
  return peers::quillon::CorbelRoutines::by_name([&](const char* name) { return corbel.routine<void>(name); });
}

// A piece of the record's variable part, or null when it lies outside the message.
const UCHAR* piece_of(const std::vector<UCHAR>& bytes, const ProcessNotifyPiece& piece) {
  // Offsets are measured from the end of the fixed head. Checking start against the size before
  // subtracting keeps the subtraction from wrapping. With a 100-byte message, a piece starting at
  // byte 96 with length 8 is refused, since only 4 bytes remain. A zero-length piece also gives
  // null.
  const size_t start = sizeof(ProcessNotifyRecord) + static_cast<size_t>(piece.offset);
  if (piece.length == 0 || start > bytes.size() || bytes.size() - start < piece.length) return nullptr;
  return bytes.data() + start;
}

std::string text_of(const std::vector<UCHAR>& bytes, const ProcessNotifyPiece& piece) {
  const UCHAR* data = piece_of(bytes, piece);
  if (data == nullptr) return piece.length == 0 ? "" : "(outside the record)";
  std::string text;
  // Reads little-endian UTF-16 units a pair of bytes at a time. An odd trailing byte is ignored,
  // the first NUL ends the text, and units at 0x80 or above become '?'. For example, bytes 41 00
  // 42 00 00 00 give "AB".
  for (ULONG i = 0; i + 1 < piece.length; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return text;
}

// "S-1-5-21-..." of a binary SID.
std::string sid_of(const std::vector<UCHAR>& bytes, const ProcessNotifyPiece& piece) {
  const UCHAR* data = piece_of(bytes, piece);
  // Byte 0 is the revision and byte 1 the sub-authority count. The length must be exactly 8 + 4 ×
  // count, so a count of 5 needs 28 bytes. A missing or mismatched piece gives "?", and an empty
  // one gives "".
  if (data == nullptr || piece.length < 8 || piece.length != 8u + 4u * data[1]) return piece.length == 0 ? "" : "?";
  unsigned long long authority = 0;
  // The six authority bytes are big-endian: bytes 00 00 00 00 00 05 give 5.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | data[i];
  char part[32];
  std::snprintf(part, sizeof part, "S-%u-%llu", data[0], authority);
  std::string text = part;
  for (int i = 0; i < data[1]; ++i) {
    ULONG sub = 0;
    // Each sub-authority is copied into a ULONG in host byte order.
    std::memcpy(&sub, data + 8 + 4 * i, 4);
    std::snprintf(part, sizeof part, "-%lu", static_cast<unsigned long>(sub));
    text.append(part);
  }
  return text;
}

// One line for a process record: its IDs, state, session and the pieces people read.
void print_process_record(const std::vector<UCHAR>& bytes) {
  ProcessNotifyRecord record;
  // A message shorter than the fixed head gets a note instead of a line. The head is copied out
  // with memcpy rather than read in place.
  if (bytes.size() < sizeof record) {
    std::printf("nphost:   process record shorter than its head\n");
    return;
  }
  std::memcpy(&record, bytes.data(), sizeof record);
  std::printf(
      "nphost:   process 0x%X (parent 0x%X, unique %llu), %s, exit status 0x%08X, flags 0x%X, session [%u-%u]\n"
      "nphost:   image \"%s\", command line \"%s\", user %s, logon user \"%s\", %u group(s)\n",
      record.pid, record.parent_pid, static_cast<unsigned long long>(record.unique_pid),
      record.running ? "running" : "stopped", static_cast<ULONG>(record.exit_status), record.flags, record.session.kind,
      record.session.session, text_of(bytes, record.dos_image_name).c_str(),
      text_of(bytes, record.command_line).c_str(), sid_of(bytes, record.user_sid).c_str(),
      text_of(bytes, record.logon_user_name).c_str(), record.groups.count);
}

void wait_a_little() {
  LARGE_INTEGER interval;
  // The negative value is a relative delay in 100 ns units.
  interval.QuadPart = -500000;  // 50 ms
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

const char* action_name(uint32_t action) {
  static const char* const kNames[] = {"session created", "user logged on", "user logged off", "session deleted"};
  // Actions 0 to 3 index the table; any larger value is "unknown action".
  return action < 4 ? kNames[action] : "unknown action";
}

// Two lines for a session change: the action and the session's state before and after.
void print_session_change(const std::vector<UCHAR>& bytes) {
  const auto reading = ts_session_reading::read_session_change_message(bytes.data(), bytes.size());
  if (!reading.ok()) {
    std::printf("nphost:   session change not readable: %s\n", reading.error.c_str());
    return;
  }
  const auto& change = reading.view;
  std::printf("nphost:   %s: %s\nnphost:     now %s\n", action_name(change.action),
              ts_session_reading::describe(change.old_info).c_str(),
              ts_session_reading::describe(change.new_info).c_str());
}

// The responder, each answer it gives recorded as a "user_mode_answer" event; empty stays empty.
peers::quillon::Responder recorded(peers::quillon::Responder responder, const char* what) {
  // An empty responder is passed through unwrapped.
  if (!responder) return responder;
  // The wrapper stores the what pointer itself, so it must outlive the responder; the callers here
  // pass string literals.
  return [responder = std::move(responder), what](const peers::quillon::ReceivedMessage& message) {
    peers::quillon::Answer answer = responder(message);
    record_event(Event{{"event", "user_mode_answer"}, {"number", message.number}, {"answer", what}});
    return answer;
  };
}

}  // namespace

Component1::Component1(const DriverImage& corbel) : quillon_(exports_of(corbel)) {
  quillon_.on_message([](const peers::quillon::ReceivedMessage& message) {
    // Every message is recorded first. Connection notices stop after that, since
    // print_connection_notices prints them.
    record_event(Event{{"event", "user_mode_notice"},
                       {"type", message.type},
                       {"number", message.number},
                       {"bytes", message.bytes.size()},
                       {"reply_awaited", message.response_size != 0}});
    if (is_connection_notice(message.type)) return;
    // Messages sent with KMTOUM_CODE_SEND_ASYNC are printed with their number and whether a reply
    // is awaited.
    if (message.request_code == KMTOUM_CODE_SEND_ASYNC) {
      std::printf("nphost: component 1 received message 0x%08X number %llu, %zu bytes%s\n", message.type,
                  static_cast<unsigned long long>(message.number), message.bytes.size(),
                  message.response_size != 0 ? ", reply awaited" : "");
    } else {
      std::printf("nphost: component 1 received message 0x%08X, %zu bytes\n", message.type, message.bytes.size());
    }
    // The checks are independent ifs, so each message type gets its own decoded lines after the
    // header line.
    if (message.type == KMTOUM_MSG_PROCESS_RECORD) print_process_record(message.bytes);
    if (message.type == KMTOUM_MSG_TS_SESSION_CHANGE) print_session_change(message.bytes);
    if (message.type == KMTOUM_MSG_RESOLVE_ADDRESS) print_name_request(message);
    if (message.type == KMTOUM_MSG_LEARNING_MODE) {
      for (const std::string& line : learning_batch_lines(message.bytes.data(), message.bytes.size())) {
        std::printf("nphost:   %s\n", line.c_str());
      }
    }
  });
}

void Component1::answer_connections(const UserModeAnswer& answer) {
  // The responder copies the answer and stores its text under the message number before returning,
  // so reply_to can show what each notice got.
  quillon_.respond(kVconnNoticeNewWithReply, [this, answer](const peers::quillon::ReceivedMessage& message) {
    std::lock_guard lock(replies_mutex_);
    replies_[message.number] = answer.text;
    record_event(Event{{"event", "user_mode_answer"}, {"number", message.number}, {"answer", answer.text}});
    return answer.answer;
  });
}

// Empty when no reply was recorded for that number.
std::string Component1::reply_to(ULONG64 number) const {
  std::lock_guard lock(replies_mutex_);
  const auto found = replies_.find(number);
  return found != replies_.end() ? found->second : std::string();
}

void Component1::answer_names(const peers::quillon::NameTable& table) {
  quillon_.respond(KMTOUM_MSG_RESOLVE_ADDRESS, recorded(table.responder(), "name"));
}

void Component1::answer_lock_intentions(peers::quillon::Responder responder) {
  quillon_.respond(KMTOUM_MSG_SMB_LOCK_INTENTION, recorded(std::move(responder), "lock intention"));
}

size_t Component1::message_count(ULONG type) const {
  // Counts the messages received so far whose type matches exactly.
  const auto messages = quillon_.messages();
  return static_cast<size_t>(
      std::count_if(messages.begin(), messages.end(), [type](const auto& message) { return message.type == type; }));
}

// Each round rescans every collected message, so a change that arrived before the call still
// counts. It matches on the session in the new info and the action, and returns false after 100
// rounds.
bool Component1::wait_for_session_change(ULONG session, ULONG action) const {
  for (int round = 0; round < 100; ++round) {
    for (const auto& message : quillon_.messages()) {
      if (message.type != KMTOUM_MSG_TS_SESSION_CHANGE) continue;
      const auto reading = ts_session_reading::read_session_change_message(message.bytes.data(), message.bytes.size());
      if (reading.ok() && reading.view.new_info.session == session && reading.view.action == action) return true;
    }
    wait_a_little();
  }
  return false;
}

// Matches a process record for that PID with running set to 0. Messages shorter than the record
// head are skipped.
bool Component1::wait_for_stop_record(ULONG_PTR process_id) const {
  for (int round = 0; round < 100; ++round) {
    for (const auto& message : quillon_.messages()) {
      ProcessNotifyRecord record;
      if (message.type != KMTOUM_MSG_PROCESS_RECORD || message.bytes.size() < sizeof record) continue;
      std::memcpy(&record, message.bytes.data(), sizeof record);
      if (record.pid == process_id && record.running == 0) return true;
    }
    wait_a_little();
  }
  return false;
}

}  // namespace nphost
