/*
 * Table-driven tests of ExpandDumpCommand with fixed arguments: process id 1234, path C:\\d.dmp,
 * pointer 0x12FF40 and thread id 56. Each case gives a template and the expected line, and the
 * test checks that refusal text is set exactly when the expected line is empty.
 */
#include "um_common/dump_command.h"

#include <gtest/gtest.h>

#include <string>

namespace dump_command_test {

struct ExpansionCase {
  const char* name;
  std::u16string commandTemplate;
  std::u16string line;  // empty: refused
};

class DumpCommandTest : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(DumpCommandTest, ExpandsOrRefuses) {
  const ExpansionCase& c = GetParam();
  // This pointer prints as 000000000012FF40, or with a leading 0X under '#'.
  const auto* pointers = reinterpret_cast<const void*>(uintptr_t{0x12FF40});
  std::u16string refusal;
  const std::u16string line = um_common::ExpandDumpCommand(c.commandTemplate, {1234, u"C:\\d.dmp", pointers, 56}, refusal);
  EXPECT_EQ(line, c.line);
  // Copies the refusal unit by unit into a narrow string for the failure message.
  EXPECT_EQ(refusal.empty(), !c.line.empty()) << std::string(refusal.begin(), refusal.end());
}

// Adding " %u %s" to these 250 units expands to 250 + 1 + 4 + 1 + 8 = 264 units, past the limit.
const std::u16string kLong(250, u'a');

// Refused cases include conversions printf accepts but this expander does not, plus the length
// edges: 259 literal units expand, 260 do not, and "%259u" after "g " needs 261.
INSTANTIATE_TEST_SUITE_P(
    Templates, DumpCommandTest,
    ::testing::Values(
        ExpansionCase{"Plain", u"gen.exe /m 2", u"gen.exe /m 2"},
        ExpansionCase{"AllFourInOrder", u"gen.exe %u %s %p %u", u"gen.exe 1234 C:\\d.dmp 000000000012FF40 56"},
        ExpansionCase{"FewerThanFour", u"gen.exe /p %d", u"gen.exe /p 1234"},
        ExpansionCase{"Percent", u"gen.exe 100%% %u", u"gen.exe 100% 1234"},
        ExpansionCase{"ZeroPaddedUpperHex", u"g %08X", u"g 000004D2"},
        ExpansionCase{"AlternateHex", u"g %#x", u"g 0x4d2"},
        ExpansionCase{"Octal", u"g %#o", u"g 02322"},
        ExpansionCase{"LeftJustified", u"g %-6d|", u"g 1234  |"},
        ExpansionCase{"PlusSign", u"g %+d", u"g +1234"},
        ExpansionCase{"SpaceSign", u"g % i", u"g  1234"},
        ExpansionCase{"LongInteger", u"g %lu", u"g 1234"},
        ExpansionCase{"WideStrings", u"g %u %ls", u"g 1234 C:\\d.dmp"},
        ExpansionCase{"WidthOfString", u"g %u [%10s]", u"g 1234 [  C:\\d.dmp]"},
        ExpansionCase{"ZerosPadAString", u"g %u %010ws", u"g 1234 00C:\\d.dmp"},
        ExpansionCase{"AlternatePointer", u"g %u %s %#p", u"g 1234 C:\\d.dmp 0X000000000012FF40"},
        ExpansionCase{"PointerWidth", u"g %u %s %-18p|", u"g 1234 C:\\d.dmp 000000000012FF40  |"},
        ExpansionCase{"FillsTheLine", std::u16string(259, u'x'), std::u16string(259, u'x')},
        ExpansionCase{"WriteCount", u"g %n", u""},
        ExpansionCase{"StringForTheProcessId", u"g %s", u""},
        ExpansionCase{"IntegerForThePath", u"g %u %d", u""},
        ExpansionCase{"NarrowString", u"g %u %S", u""},
        ExpansionCase{"ShortString", u"g %u %hs", u""},
        ExpansionCase{"Precision", u"g %.3d", u""},
        ExpansionCase{"StarWidth", u"g %*d", u""},
        ExpansionCase{"SixtyFourBits", u"g %lld", u""},
        ExpansionCase{"MicrosoftSixtyFourBits", u"g %I64u", u""},
        ExpansionCase{"Character", u"g %c", u""},
        ExpansionCase{"AFifthConversion", u"g %u %s %p %u %u", u""},
        ExpansionCase{"LonePercent", u"g %", u""},
        ExpansionCase{"UnfinishedWidth", u"g %12", u""},
        ExpansionCase{"HugeWidth", u"g %999999999999u", u""},
        ExpansionCase{"LineTooLong", std::u16string(260, u'x'), u""},
        ExpansionCase{"ExpansionTooLong", kLong + u" %u %s", u""},
        ExpansionCase{"WidthTooLong", u"g %259u", u""}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace dump_command_test
