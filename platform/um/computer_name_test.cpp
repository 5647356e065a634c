/*
 * Tests GetComputerNameExW with names set through the control interface and, in one test, with the
 * host's own name. The fixture sets a 21-character DNS name before each test and resets it
 * afterwards. It also sets the last error to 1234, so a success that leaves the error untouched
 * can be told apart from one that overwrites it. A parameter table checks the size protocol for
 * both supported formats, an unsupported one and an invalid one; the remaining tests cover a null
 * buffer, a separate NetBIOS name, refused empty names, per-format failures and the fallback to
 * the host's name.
 */
#include "um/computer_name.h"

#include <gtest/gtest.h>

#include <string>

#include "um/control/computer_name.h"
#include "um/last_error.h"

namespace {

class ComputerNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(um::control::set_computer_name(u"Build-Agent-Number-42"));
    SetLastError(1234);
  }
  void TearDown() override { um::control::reset_computer_name(); }
};

// One call: the format, the size passed in, and the expected result, size after the call, buffer
// text and last error.
struct NameCase {
  int format;
  DWORD size;
  bool ok;
  DWORD sizeAfter;
  const char16_t* text;  // null: the buffer untouched
  DWORD error;           // the last error after the call
  const char* name;
};

class ComputerNameSizeTest : public ComputerNameTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ComputerNameSizeTest, FollowsTheSizeProtocol) {
  const NameCase& c = GetParam();
  // Pre-filled so the test can see whether a failed call wrote to the buffer.
  WCHAR buffer[64] = u"untouched";
  DWORD size = c.size;
  EXPECT_EQ(GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(c.format), buffer, &size), c.ok ? TRUE : FALSE);
  EXPECT_EQ(size, c.sizeAfter);
  EXPECT_EQ(std::u16string(buffer), c.text != nullptr ? c.text : u"untouched");
  EXPECT_EQ(GetLastError(), c.error);
}

// The NetBIOS name is "Build-Agent-Number-42" cut to 15 units and upper-cased. A fitting size
// gives the length without the terminator, while a short size gives the length with it. The
// unsupported and invalid formats leave the size at 64.
INSTANTIATE_TEST_SUITE_P(
    Formats, ComputerNameSizeTest,
    ::testing::Values(
        NameCase{ComputerNameNetBIOS, 16, true, 15, u"BUILD-AGENT-NUM", 1234, "netbios_upper_case_15_characters"},
        NameCase{ComputerNameNetBIOS, 15, false, 16, nullptr, ERROR_MORE_DATA, "netbios_one_short"},
        NameCase{ComputerNameDnsHostname, 22, true, 21, u"Build-Agent-Number-42", 1234, "dns_host_name"},
        NameCase{ComputerNameDnsHostname, 21, false, 22, nullptr, ERROR_MORE_DATA, "dns_host_name_one_short"},
        NameCase{ComputerNameDnsHostname, 0, false, 22, nullptr, ERROR_MORE_DATA, "measured"},
        NameCase{ComputerNameDnsDomain, 64, false, 64, nullptr, ERROR_NOT_SUPPORTED, "no_domain"},
        NameCase{ComputerNameMax, 64, false, 64, nullptr, ERROR_INVALID_PARAMETER, "no_such_format"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ComputerNameTest, ANullBufferIsMeasuredAndANullSizeRefused) {
  DWORD size = 64;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size));
  // 22 is the 21-unit name plus its terminator, reported even though 64 would have been enough.
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  WCHAR buffer[64];
  EXPECT_FALSE(GetComputerNameExW(ComputerNameNetBIOS, buffer, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ComputerNameTest, ANetbiosNameOfItsOwnIsUpperCasedAndCut) {
  // With its own NetBIOS name, the 19-unit name is cut to 15 and upper-cased, while the DNS host
  // name keeps its case.
  ASSERT_TRUE(um::control::set_computer_name(u"host", u"workstation-seven-b"));
  WCHAR buffer[64];
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"WORKSTATION-SEV");
  size = 64;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"host");
}

TEST_F(ComputerNameTest, AnEmptyNameIsRefusedAndChangesNothing) {
  // Both refusals leave the name from SetUp in place.
  EXPECT_FALSE(um::control::set_computer_name(u""));
  EXPECT_FALSE(um::control::set_computer_name(u"host", u""));
  WCHAR buffer[64];
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"Build-Agent-Number-42");
}

TEST_F(ComputerNameTest, AFailureSetForAFormatFailsItAlone) {
  um::control::fail_computer_name(ComputerNameDnsHostname, ERROR_NOT_ENOUGH_MEMORY);
  WCHAR buffer[64] = u"untouched";
  DWORD size = 64;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsHostname, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(std::u16string(buffer), u"untouched");
  // size still holds 64 because the failed call returned before changing it, and the NetBIOS
  // format has no failure set.
  EXPECT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, buffer, &size));
}

TEST_F(ComputerNameTest, TheHostsNamesWhenNoneIsSet) {
  um::control::reset_computer_name();
  WCHAR dns[256];
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, dns, &size));
  EXPECT_GT(size, 0u);
  // The host name is cut at its first dot, so none remains.
  EXPECT_EQ(std::u16string(dns).find(u'.'), std::u16string::npos);
  WCHAR netbios[16];
  size = 16;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, netbios, &size));
  // Recomputes what the NetBIOS form of the host name should be: its first 15 units, with ASCII
  // letters upper-cased.
  std::u16string expected = std::u16string(dns).substr(0, 15);
  for (char16_t& c : expected) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  EXPECT_EQ(std::u16string(netbios), expected);
}

}  // namespace
