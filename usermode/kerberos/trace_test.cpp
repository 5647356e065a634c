/*
 * Checks the trace path end to end through the KerberosTest fixture. LogTo sets the logging limit,
 * Traces returns the trace texts written, and LogLines returns the full log lines. The cases cover
 * buffer growth, trimming of a single line feed, where the prefix goes, and UTF-8 conversion. They
 * also check that a real library trace from initialising a credential cache reaches the log only
 * when the limit admits level 3.
 */
#include "kerberos/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kerberos/context.h"
#include "kerberos_test_support.h"

namespace {

using kerberos_testing::KerberosTest;
using Lines = std::vector<std::string>;

TEST_F(KerberosTest, AMessageLongerThanTheFirstBufferIsWrittenWhole) {
  LogTo(3);
  const std::string piece(300, 'p');
  // The first message is 300+1+2+1+6+1+300 = 611 characters, so the buffer grows three times. The
  // short message after it shows that nothing of the larger buffer carries over.
  kerberos::KerberosTrace(1, "%s|%d|%s|%s", piece.c_str(), 42, "middle", piece.c_str());
  kerberos::KerberosTrace(9, "short %d", 7);
  EXPECT_EQ(Traces(), (Lines{piece + "|42|middle|" + piece, "short 7"}));
}

TEST_F(KerberosTest, OneTrailingLineFeedIsDroppedNotTwo) {
  LogTo(3);
  kerberos::WriteKerberosTraceLine(u"", u"one\n");
  // Only the last of the two line feeds is dropped.
  kerberos::WriteKerberosTraceLine(u"", u"two\n\n");
  kerberos::WriteKerberosTraceLine(u"", u"none");
  kerberos::KerberosTrace(3, "formatted %s\n", "one");
  EXPECT_EQ(Traces(), (Lines{"one", "two\n", "none", "formatted one"}));
}

TEST_F(KerberosTest, ThePrefixIsTheFileName) {
  LogTo(3);
  kerberos::WriteKerberosTraceLine(u"krb5", u"text");
  const Lines lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix opens the line, and the logged text closes it after the severity column.
  EXPECT_TRUE(lines[0].starts_with("krb5(0) ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("| DBG   | text")) << lines[0];
}

TEST_F(KerberosTest, TextIsConvertedFromUtf8) {
  LogTo(3);
  // Multibyte UTF-8 must survive the round trip through UTF-16 and back unchanged.
  kerberos::KerberosTrace(3, "principal %s", "us\xC3\xA9r@EXAMPLE.ORG");
  EXPECT_EQ(Traces(), Lines{"principal us\xC3\xA9r@EXAMPLE.ORG"});
}

struct LibraryTraceCase {
  LogLevel limit;
  bool written;
  const char* name;
};

class LibraryTraceTest : public KerberosTest, public ::testing::WithParamInterface<LibraryTraceCase> {};

// Initialising a credential cache through our context makes the library trace it.
TEST_P(LibraryTraceTest, ReachesTheLogAtLevel3) {
  // Limit 2 is below the trace level 3, so that case expects nothing in the log at all.
  LogTo(GetParam().limit);
  krb5_context made = nullptr;
  ASSERT_EQ(kerberos::MakeKerberosContext(0, &made), 0);
  const kerberos::KerberosContext context(made);
  const std::string cache = "FILE:" + (sandbox_root() / "ccache").string();
  krb5_ccache ccache = nullptr;
  ASSERT_EQ(krb5_cc_resolve(made, cache.c_str(), &ccache), 0);
  krb5_principal principal = nullptr;
  ASSERT_EQ(krb5_parse_name(made, "user@EXAMPLE.ORG", &principal), 0);
  EXPECT_EQ(krb5_cc_initialize(made, ccache, principal), 0);
  krb5_free_principal(made, principal);
  EXPECT_EQ(krb5_cc_close(made, ccache), 0);
  bool found = false;
  for (const std::string& trace : Traces()) {
    // A substring search is used because the library line may carry more text around the part
    // checked.
    if (trace.find("Initializing " + cache + " with default princ user@EXAMPLE.ORG") != std::string::npos) {
      found = true;
      // The library's own line feed must have been trimmed before writing.
      EXPECT_FALSE(trace.ends_with("\n")) << trace;
    }
  }
  EXPECT_EQ(found, GetParam().written);
  if (!GetParam().written) {
    EXPECT_EQ(LogLines(), Lines{});
  }
}

// Each case is named by its name field, giving test names such as limit_3.
INSTANTIATE_TEST_SUITE_P(Limits, LibraryTraceTest,
                         ::testing::Values(LibraryTraceCase{3, true, "limit_3"}, LibraryTraceCase{2, false, "limit_2"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
