// What the terminal-session monitor's tests share: Corbel running with component 1 beside it,
// processes of given users in given sessions, and the sessions' snapshots and change messages read
// back through the wire reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/access_tokens.h"
#include "corbel/process_monitor.h"
#include "corbel/ts_sessions.h"
#include "km/control/process.h"
#include "km/control/security.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"
#include "readers/ts_sessions.h"

namespace ts_session_testing {

using testing_support::TestProcess;
using ts_session_reading::SessionChangeView;
using ts_session_reading::SessionInfoView;

// The binary form of a SID text.
inline std::vector<UCHAR> sid_bytes(const std::string& text) {
  auto parsed = km::control::parse_sid(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(std::vector<UCHAR>{});
}

// A process in `session` whose primary token `spec` describes.
inline std::unique_ptr<TestProcess> start_process(const km::control::TokenSpec& spec, ULONG session,
                                                  ULONG thread_count = 1) {
  auto token = testing_support::make_token(spec);
  EXPECT_NE(token, nullptr);
  km::control::ProcessSpec process;
  process.session_id = session;
  process.token = token.get();
  process.thread_count = thread_count;
  auto started = std::make_unique<TestProcess>(process);
  EXPECT_NE(started->get(), nullptr);
  return started;
}

// A service of session `session` (the SYSTEM token, not interactive).
inline std::unique_ptr<TestProcess> start_service(ULONG session, ULONG thread_count = 1) {
  km::control::TokenSpec spec = testing_support::service_token_spec();
  spec.session_id = session;
  return start_process(spec, session, thread_count);
}

// The session's snapshot as the export hands it out, read back; `found` false when there is none.
struct SessionReading {
  bool found = false;
  SessionInfoView info;
};

inline SessionReading read_session(ULONG session) {
  SessionReading reading;
  TSSessionInfo* info = nullptr;
  const NTSTATUS status = TSSessionMon_GetSessionInfo(session, &info);
  if (status == STATUS_NOT_FOUND) return reading;
  EXPECT_EQ(status, STATUS_SUCCESS);
  if (info == nullptr) return reading;
  const size_t size = std::max<size_t>(kTSSessionInfoFixedSize + info->user_sid_length + info->logon_sid_length,
                                       kTSSessionInfoMinimumSize);
  auto read = ts_session_reading::read_session_info(info, size);
  EXPECT_TRUE(read.ok()) << read.error;
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&info));
  reading.found = true;
  reading.info = read.view;
  return reading;
}

inline ULONG state_of(ULONG session) {
  const SessionReading reading = read_session(session);
  return reading.found ? reading.info.state : etsssSessionNotExists;
}

class TSSessionTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  // The session changes component 1 received, oldest first, each read back whole.
  std::vector<SessionChangeView> changes() const {
    std::vector<SessionChangeView> found;
    if (installed_quillon() == nullptr) return found;
    for (const auto& message : installed_quillon()->messages()) {
      if (message.type != KMTOUM_MSG_TS_SESSION_CHANGE) continue;
      EXPECT_EQ(message.response_size, kTSSessionChangeResponseSize);
      auto read = ts_session_reading::read_session_change_message(message.bytes.data(), message.bytes.size());
      EXPECT_TRUE(read.ok()) << read.error;
      found.push_back(read.view);
    }
    return found;
  }

 public:
  // Lets the system threads run until every thread waits (the logon-session termination routine).
  static void let_system_threads_run() { run_until_idle(); }
};

}  // namespace ts_session_testing
