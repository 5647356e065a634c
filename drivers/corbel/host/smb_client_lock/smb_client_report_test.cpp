// The audit of a blocked access: its line in the audit file and its message to user mode, whose
// optional text carries both sessions and the owner's user name (cut to 127 characters).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "framework/audit/audit_record.h"
#include "smb_client_test_support.h"

namespace {

using namespace smb_client_testing;

// Reads the 32-bit value at a byte offset in host order; memcpy avoids an unaligned read. The
// caller must keep offset plus four within the vector, since nothing here checks it.
ULONG le32_at(const std::vector<UCHAR>& bytes, size_t offset) {
  ULONG value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

class SmbAuditTest : public SmbClientTest {
 protected:
  // Sets an audit file in the configuration so that each audit also writes a UTF-16LE line, which
  // file_lines reads back from the sandbox's c/audit.log.
  void prepare_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  }

  void SetUp() override {
    SmbClientTest::SetUp();
    // Brings up the user-mode peer before any access, so that audit messages have a receiver and
    // audit_messages can read them back.
    quillon();
    context_ = acquire(kServer);
  }
  void TearDown() override {
    SMBClientReleaseCtx(context_);
    SmbClientTest::TearDown();
  }

  // Bob's access to Alice's lock, blocked; its data reported.
  void report_blocked_access() {
    ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(SMBClientUpdateLastAccess(context_, &kAlice), STATUS_SUCCESS);
    const Access decided = access(context_, kBob);
    ASSERT_EQ(decided.status, STATUS_SUCCESS);
    ASSERT_EQ(decided.block, 1);
    // The report is made before the data is released, because the audit reads the sessions and
    // records from it. run_until_idle then lets the audit finish before the test reads the file or
    // the messages.
    SMBClientReportBlockedAccess(context_, decided.report);
    SMBClientReleaseDataToReport(decided.report);
    run_until_idle();
  }

  std::vector<std::vector<UCHAR>> audit_messages() {
    std::vector<std::vector<UCHAR>> found;
    for (const auto& message : quillon().messages()) {
      if (message.type == KMTOUM_MSG_AUDIT) found.push_back(message.bytes);
    }
    return found;
  }

  std::vector<std::string> file_lines() const {
    std::ifstream in(sandbox_root() / "c" / "audit.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::utf16le_lines(bytes, true);
  }

  // The optional text of the single audit message.
  SMBClientBlockedAccessText blocked_access_text() {
    SMBClientBlockedAccessText text = {};
    const auto messages = audit_messages();
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() != 1) return text;
    const std::vector<UCHAR>& m = messages[0];
    const size_t payload = sizeof(KmToUmMessageHeader);
    // The text reference holds the text's size first and, four bytes on, its offset from the
    // variable part. So the text starts at header size plus kVarPart plus that offset.
    EXPECT_EQ(le32_at(m, payload + audit_payload::kTextRef), sizeof text);
    const size_t at = payload + audit_payload::kVarPart + le32_at(m, payload + audit_payload::kTextRef + 4);
    EXPECT_LE(at + sizeof text, m.size());
    // Copies only when the whole text lies inside the message. A short message then fails the
    // expectation above instead of reading past the vector's end.
    if (at + sizeof text <= m.size()) std::memcpy(&text, m.data() + at, sizeof text);
    return text;
  }

  SMBClientContext* context_ = nullptr;
};

TEST_F(SmbAuditTest, ABlockedAccessIsAuditedUnderSMBClientWithTheServerAsRemoteAddress) {
  logon(kAlice, u"alice");
  logon(kBob, u"bob");
  report_blocked_access();
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(" Loc=0.0.0.0:0 -> Rem=192.0.2.10:0 P=0 | SMBClient | Obj= | Subj=bob | "
                         "Access=Denied | OptNumData=0 | OptData: '' | RuleID: "
                         "'00000000-0000-0000-0000-000000000000' | Actions: [write_event] \r\n"))
      << lines[0];

  const auto messages = audit_messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::vector<UCHAR>& m = messages[0];
  const size_t payload = sizeof(KmToUmMessageHeader);
  // Nine UTF-16 characters are 18 bytes, so the comparison covers the name without any terminator.
  std::u16string service(9, u'\0');
  std::memcpy(service.data(), m.data() + payload + audit_payload::kService, 18);
  EXPECT_EQ(service, u"SMBClient");
  EXPECT_EQ(le32_at(m, payload + audit_payload::kRemote), kServer);
  // A verdict byte of 0 matches the Access=Denied in the file line.
  EXPECT_EQ(m[payload + audit_payload::kVerdict], 0);

  const SMBClientBlockedAccessText text = blocked_access_text();
  EXPECT_EQ(text.accessing, kBob);
  EXPECT_EQ(text.owner, kAlice);
  EXPECT_EQ(std::u16string(text.owner_user_name), u"alice");
}

// The owner's name keeps one character less than its array. So 200 characters become 127, and
// index 127 stays the zero terminator the copy never reaches.
TEST_F(SmbAuditTest, ALongOwnerNameIsCutTo127Characters) {
  const std::u16string long_name(200, u'n');
  logon(kAlice, long_name);
  logon(kBob, u"bob");
  report_blocked_access();
  const SMBClientBlockedAccessText text = blocked_access_text();
  EXPECT_EQ(std::u16string(text.owner_user_name), long_name.substr(0, 127));
  EXPECT_EQ(text.owner_user_name[127], u'\0');
}

// Alice is never logged on, so the owner has no record and its name stays zeroed. Bob's empty name
// is written as the anonymous subject.
TEST_F(SmbAuditTest, SessionsWithoutRecordsAreAuditedAnonymouslyWithAnEmptyOwnerName) {
  // The owner has no record and Bob an empty name: different users, Bob blocked.
  logon(kBob, u"");
  report_blocked_access();
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| Subj=anonymous |"), std::string::npos) << lines[0];
  const SMBClientBlockedAccessText text = blocked_access_text();
  EXPECT_EQ(text.owner_user_name[0], u'\0');
  EXPECT_EQ(text.accessing, kBob);
}

// A null data pointer returns before anything is built. Neither a message nor a file line appears.
TEST_F(SmbAuditTest, NothingIsAuditedWithoutData) {
  SMBClientReportBlockedAccess(context_, nullptr);
  run_until_idle();
  EXPECT_TRUE(audit_messages().empty());
  EXPECT_TRUE(file_lines().empty());
}

}  // namespace
