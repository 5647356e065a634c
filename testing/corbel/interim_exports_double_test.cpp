// The double of Corbel's interim exports, and the shipped library's answers it copies while none
// is installed.

#include "testing/corbel/interim_exports_double.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using corbel_testing::InterimExportsDouble;

// Packs a, b, c, d into one ULONG with a in its top byte and copies it in the host's byte order
// into the first four address bytes; the other twelve stay zero. Port defaults to 443, though the
// double compares neither port nor protocol.
NetAddr ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d, USHORT port = 443) {
  NetAddr address = {};
  const ULONG value = (ULONG{a} << 24) | (ULONG{b} << 16) | (ULONG{c} << 8) | d;
  std::memcpy(address.address, &value, sizeof value);
  address.protocol = kIpProtocolTcp;
  address.port = port;
  address.family = kNetAddrFamilyIPv4;
  return address;
}

// Sets bytes 0 and 1 to 0x20 and 0x01 and the last byte to `last`, leaving protocol, port and the
// other bytes zero.
NetAddr ipv6(UCHAR last) {
  NetAddr address = {};
  address.address[0] = 0x20;
  address.address[1] = 0x01;
  address.address[15] = last;
  address.family = kNetAddrFamilyIPv6;
  return address;
}

struct Answer {
  BOOLEAN allowed;
  ULONG action;
  std::string list;  // "-" for entry 0
};

// Action and entry start at 0xEEEEEEEE, so a routine that leaves them unwritten fails the expected
// 0. A null name from WinTMBases_EntryName becomes "-".
Answer check(USHORT family, const NetAddr& address) {
  ULONG action = 0xEEEEEEEE;
  ULONG64 entry = 0xEEEEEEEE;
  const BOOLEAN allowed = WinTMBases_CheckAddrEx(nullptr, family, &address, &action, &entry);
  const ANSI_STRING* name = WinTMBases_EntryName(entry);
  return {allowed, action, name == nullptr ? "-" : std::string(name->Buffer, name->Length)};
}

// With no double installed, the learning-mode message is dropped. A double installed afterwards
// starts with empty records, which shows that neither earlier call was kept.
TEST(InterimExportsDoubleTest, WithoutADoubleTheRoutinesAnswerAsTheShippedLibrary) {
  const Answer answer = check(kNetAddrFamilyIPv4, ipv4(192, 0, 2, 1));
  EXPECT_EQ(answer.allowed, TRUE);
  EXPECT_EQ(answer.action, 0u);
  EXPECT_EQ(answer.list, "-");
  LearningModeMessage message = {};
  EXPECT_EQ(Report_Learning_Mode_Message(&message), STATUS_SUCCESS);

  const InterimExportsDouble double_installed_later;
  EXPECT_TRUE(double_installed_later.learning_mode_messages().empty());
  EXPECT_TRUE(double_installed_later.telemetry_checks().empty());
}

struct CheckCase {
  const char* why;
  USHORT family;
  NetAddr address;
  Answer expected;
};

// Prints the case's `why`, so a failing case is named by its description.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.why; }

class InterimTelemetryTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(InterimTelemetryTest, AnswersTheHitsATestAdded) {
  const CheckCase& c = GetParam();
  InterimExportsDouble interims;
  interims.add_telemetry_hit(kNetAddrFamilyIPv4, ipv4(192, 0, 2, 1), 0x1, "first answer");
  interims.add_telemetry_hit(kNetAddrFamilyIPv4, ipv4(192, 0, 2, 1), kTelemetryActionBlock, "telemetry list");
  interims.add_telemetry_hit(kNetAddrFamilyIPv6, ipv6(9), 0x3, "v6 list");

  const Answer answer = check(c.family, c.address);
  EXPECT_EQ(answer.allowed, c.expected.allowed);
  EXPECT_EQ(answer.action, c.expected.action);
  EXPECT_EQ(answer.list, c.expected.list);
  const auto checks = interims.telemetry_checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].family, c.family);
  EXPECT_EQ(std::memcmp(&checks[0].address, &c.address, sizeof(NetAddr)), 0);
}

// Names run "case0", "case1" and so on by index, because the `why` texts hold spaces. The last
// case asks IPv4 bytes as IPv6, and a hit matches only its own family.
INSTANTIATE_TEST_SUITE_P(
    Addresses, InterimTelemetryTest,
    ::testing::Values(
        CheckCase{"a listed address, its later hit",
                  kNetAddrFamilyIPv4,
                  ipv4(192, 0, 2, 1),
                  {FALSE, kTelemetryActionBlock, "telemetry list"}},
        CheckCase{"port and protocol not compared",
                  kNetAddrFamilyIPv4,
                  ipv4(192, 0, 2, 1, 80),
                  {FALSE, kTelemetryActionBlock, "telemetry list"}},
        CheckCase{"a listed IPv6 address", kNetAddrFamilyIPv6, ipv6(9), {FALSE, 0x3, "v6 list"}},
        CheckCase{"another address", kNetAddrFamilyIPv4, ipv4(192, 0, 2, 2), {TRUE, 0, "-"}},
        CheckCase{"the address bytes asked as another family", kNetAddrFamilyIPv6, ipv4(192, 0, 2, 1), {TRUE, 0, "-"}}),
    [](const ::testing::TestParamInfo<CheckCase>& case_info) { return "case" + std::to_string(case_info.index); });

// `second` differs from `first` only in direction. The null message still answers STATUS_SUCCESS
// but is not recorded, leaving exactly two messages in report order.
TEST(InterimExportsDoubleTest, RecordsLearningModeMessagesAsReported) {
  InterimExportsDouble interims;
  LearningModeMessage first = {};
  first.version = 1;
  first.remote = ipv4(192, 0, 2, 1);
  first.source = {kLearningModeProcessPresent, 4242, 0};
  first.flags = 0x19;
  LearningModeMessage second = first;
  second.direction = 1;
  EXPECT_EQ(Report_Learning_Mode_Message(&first), STATUS_SUCCESS);
  EXPECT_EQ(Report_Learning_Mode_Message(&second), STATUS_SUCCESS);
  EXPECT_EQ(Report_Learning_Mode_Message(nullptr), STATUS_SUCCESS);

  const auto messages = interims.learning_mode_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::memcmp(&messages[0], &first, sizeof first), 0);
  EXPECT_EQ(std::memcmp(&messages[1], &second, sizeof second), 0);
}

// With null outputs a listed address still answers FALSE, and a null address answers TRUE without
// being recorded. A second double throws while this one lives. A 0x10000-character name overflows
// a counted string's USHORT length.
TEST(InterimExportsDoubleTest, OutputsAreOptionalAndOneDoubleIsInstalledAtATime) {
  InterimExportsDouble interims;
  const NetAddr listed = ipv4(192, 0, 2, 1);
  interims.add_telemetry_hit(kNetAddrFamilyIPv4, listed, 0x1, "list");
  EXPECT_EQ(WinTMBases_CheckAddrEx(nullptr, kNetAddrFamilyIPv4, &listed, nullptr, nullptr), FALSE);
  EXPECT_EQ(WinTMBases_CheckAddrEx(nullptr, kNetAddrFamilyIPv4, nullptr, nullptr, nullptr), TRUE);
  EXPECT_THROW(InterimExportsDouble(), std::logic_error);
  EXPECT_THROW(interims.add_telemetry_hit(kNetAddrFamilyIPv4, listed, 0x1, std::string(0x10000, 'x')),
               std::invalid_argument);
}

// libcorbel.so, which this executable links as Gatrel's tests do, exports both names: its
// telemetry check answers as the double does with nothing scripted (without a configuration it
// lists nothing), its learning mode is the engine (which keeps nothing while Corbel is not
// started); the executable's own calls reach the double.
class ShippedInterimsTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
    // library's symbols from resolving later lookups in the executable.
    corbel_ = dlopen(CORBEL_INTERIMS_TEST_CORBEL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(corbel_, nullptr) << dlerror();
  }

  void TearDown() override {
    if (corbel_ != nullptr) dlclose(corbel_);
    KernelTest::TearDown();
  }

  // dlsym searches only this handle's library, so the result is the library's own definition, or
  // null when it exports no such name.
  template <typename Routine>
  Routine* routine(const char* name) const {
    return reinterpret_cast<Routine*>(dlsym(corbel_, name));
  }

 private:
  void* corbel_ = nullptr;
};

TEST_F(ShippedInterimsTest, TheLibrarysOwnLearningModeKeepsNothingStoppedAndNoAddressIsListed) {
  auto* report = routine<decltype(Report_Learning_Mode_Message)>("Report_Learning_Mode_Message");
  auto* check_address = routine<decltype(WinTMBases_CheckAddrEx)>("WinTMBases_CheckAddrEx");
  ASSERT_NE(report, nullptr);
  ASSERT_NE(check_address, nullptr);
  // Comparing against the executable's own address proves that dlsym did not return the double's
  // weak definition.
  ASSERT_NE(report, &Report_Learning_Mode_Message) << "the library's own routine, not the double";

  InterimExportsDouble interims;  // installed, yet not what the library calls
  interims.add_telemetry_hit(kNetAddrFamilyIPv4, ipv4(192, 0, 2, 1), 0x1, "list");
  LearningModeMessage message = {};
  EXPECT_EQ(report(&message), STATUS_SUCCESS);
  const NetAddr address = ipv4(192, 0, 2, 1);
  ULONG action = 0xEEEEEEEE;
  ULONG64 entry = 0xEEEEEEEE;
  EXPECT_EQ(check_address(nullptr, kNetAddrFamilyIPv4, &address, &action, &entry), TRUE);
  EXPECT_EQ(action, 0u);
  EXPECT_EQ(entry, 0u);
  EXPECT_EQ(check_address(nullptr, kNetAddrFamilyIPv4, &address, nullptr, nullptr), TRUE);
  EXPECT_TRUE(interims.learning_mode_messages().empty());
  EXPECT_TRUE(interims.telemetry_checks().empty());
}

}  // namespace
