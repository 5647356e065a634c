/*
 * Exercises WSAStartup, WSACleanup and the Winsock last-error calls. Because the start count is
 * process-wide, each check compares against the count taken at the start of the test and undoes
 * its own starts. The version rows check what is answered for requests below, at and above 2.2,
 * and that a major of 0 is refused. A separate test checks that each thread keeps its own last
 * error.
 */
#include "um/winsock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "um/control/winsock.h"
#include "um/last_error.h"

namespace {

struct StartupCase {
  WORD requested;
  int result;
  WORD answered;
  const char* name;
};

class WinsockStartupTest : public ::testing::TestWithParam<StartupCase> {};

TEST_P(WinsockStartupTest, AnswersTheVersionAndCountsOnlySuccesses) {
  const StartupCase& c = GetParam();
  // Other tests may leave starts outstanding, so only the change is checked.
  const unsigned before = um::control::winsock_start_count();
  WSADATA data{};
  EXPECT_EQ(WSAStartup(c.requested, &data), c.result);
  EXPECT_EQ(data.wVersion, c.answered);
  EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
  EXPECT_EQ(std::string(data.szDescription), "WinSock 2.0");
  EXPECT_EQ(um::control::winsock_start_count(), before + (c.result == 0 ? 1 : 0));
  if (c.result == 0) {
    // The extra start is undone so that the count is left as it was found.
    EXPECT_EQ(WSACleanup(), 0);
  }
  EXPECT_EQ(um::control::winsock_start_count(), before);
}

// MAKEWORD(2,9) answers 2.2 because its minor is above 2, and MAKEWORD(0,5) is refused but still
// has its version echoed back.
INSTANTIATE_TEST_SUITE_P(Versions, WinsockStartupTest,
                         ::testing::Values(StartupCase{MAKEWORD(1, 1), 0, MAKEWORD(1, 1), "v1_1"},
                                           StartupCase{MAKEWORD(1, 0), 0, MAKEWORD(1, 0), "v1_0"},
                                           StartupCase{MAKEWORD(2, 2), 0, MAKEWORD(2, 2), "v2_2"},
                                           StartupCase{MAKEWORD(3, 0), 0, MAKEWORD(2, 2), "above_2_2_answers_2_2"},
                                           StartupCase{MAKEWORD(2, 9), 0, MAKEWORD(2, 2), "minor_above_2_answers_2_2"},
                                           StartupCase{MAKEWORD(0, 5), WSAVERNOTSUPPORTED, MAKEWORD(0, 5),
                                                       "major_0_refused"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WinsockTest, NullDataIsAFaultAndCountsNothing) {
  const unsigned before = um::control::winsock_start_count();
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
  EXPECT_EQ(um::control::winsock_start_count(), before);
}

TEST(WinsockTest, EachStartNeedsItsOwnCleanupAndNoMore) {
  const unsigned before = um::control::winsock_start_count();
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(um::control::winsock_start_count(), before + 2);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(um::control::winsock_start_count(), before + 1);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(um::control::winsock_start_count(), before);
  // Underflow can be checked only when no other start is outstanding.
  if (before == 0) {
    SetLastError(0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(um::control::winsock_start_count(), 0u);
  }
}

TEST(WinsockErrorTest, EachThreadHasItsOwnLastError) {
  WSASetLastError(WSAEFAULT);
  int seenByOther = -1;
  std::thread other([&] {
    seenByOther = WSAGetLastError();
    WSASetLastError(WSANOTINITIALISED);
  });
  other.join();
  // The new thread starts with a last error of 0 and its own set never reaches this thread.
  EXPECT_EQ(seenByOther, 0);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEFAULT));
}

}  // namespace
