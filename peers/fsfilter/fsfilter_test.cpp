// The file-system filter double against a libcorbel.so loaded as nphost loads it: every Corbel
// routine is found by its export name, the doubles' and the test's alike. Quillon's double carries
// the name requests, the lock intentions (answered by the scripted user-mode client) and the
// audit events.

#include "fsfilter/fsfilter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corbel/components.h"
#include "corbel/driver.h"
#include "corbel/logon_sessions.h"
#include "km/km.h"
#include "quillon/name_table.h"
#include "quillon/quillon.h"
#include "quillon/smb_lock_client.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using peers::fsfilter::FsFilter;
using peers::fsfilter::RequestMode;
using peers::quillon::Answer;
using peers::quillon::LockDecision;
using peers::quillon::NameTable;
using peers::quillon::Quillon;
using peers::quillon::SmbLockClient;
using platform::seconds;

constexpr ULONG kServer = 0xC000020A;  // 192.0.2.10
// Alice and Bob are user sessions 1 and 2. The service session is of another kind and is used for
// the kernel-mode access.
constexpr SessionIdentity kAlice = {kSessionKindUser, 1, 0};
constexpr SessionIdentity kBob = {kSessionKindUser, 2, 0};
constexpr SessionIdentity kService = {kSessionKindService, 0, 0};

class FsFilterTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // RTLD_LOCAL keeps Corbel's symbols out of the global namespace, so every routine, the
    // doubles' included, is reached through dlsym, as nphost reaches it.
    corbel_ = dlopen(FSFILTER_TEST_CORBEL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(corbel_, nullptr) << dlerror();
    UNICODE_STRING service_key;
    RtlInitUnicodeString(&service_key, kCorbelServiceKey);
    // Corbel must be started before Quillon installs and before the filter's table is looked up. A
    // failed ASSERT returns from SetUp early, leaving the later members null.
    ASSERT_EQ(routine<decltype(DllInitialize)>("DllInitialize")(&service_key), STATUS_SUCCESS);
    // Set only after DllInitialize succeeded, so TearDown unloads only a Corbel that started.
    started_ = true;
    quillon_ = std::make_unique<Quillon>(peers::quillon::CorbelRoutines::by_name(lookup()));
    ASSERT_EQ(quillon_->install(), STATUS_SUCCESS);
    filter_ = std::make_unique<FsFilter>(peers::fsfilter::CorbelRoutines::by_name(lookup()));
  }

  void TearDown() override {
    // The doubles go first while Corbel is still loaded: the filter's destructor may still call
    // notify_unloaded through the library.
    filter_.reset();
    quillon_.reset();
    if (started_) {
      EXPECT_EQ(routine<decltype(DllUnload)>("DllUnload")(), STATUS_SUCCESS);
    }
    // dlclose comes last; it runs even when initialization failed, as long as the library opened.
    if (corbel_ != nullptr) dlclose(corbel_);
    KernelTest::TearDown();
  }

  template <typename Routine>
  Routine* routine(const char* name) const {
    // Null when the library lacks the export; the tests call the result without checking.
    return reinterpret_cast<Routine*>(dlsym(corbel_, name));
  }

  peers::ExportLookup lookup() const {
    // The lambda captures this, so a lookup is usable only while the fixture and the loaded
    // library live.
    return [this](const char* name) { return dlsym(corbel_, name); };
  }

  void logon(const SessionIdentity& session, const std::u16string& user) {
    const auto bytes = static_cast<USHORT>(user.size() * sizeof(char16_t));
    const UNICODE_STRING name = {bytes, bytes, const_cast<PWCH>(user.data())};
    // Each logon gets the next cookie, 1, 2, and so on in call order.
    ASSERT_EQ(routine<decltype(LogonSession_Add)>("LogonSession_Add")(&session, ++cookie_, &name), STATUS_SUCCESS);
  }

  std::vector<peers::quillon::ReceivedMessage> messages_of(ULONG type) const {
    std::vector<peers::quillon::ReceivedMessage> found;
    for (const auto& message : quillon_->messages()) {
      if (message.type == type) found.push_back(message);
    }
    return found;
  }

  Quillon& quillon() { return *quillon_; }
  FsFilter& filter() { return *filter_; }

 private:
  void* corbel_ = nullptr;
  bool started_ = false;
  ULONG64 cookie_ = 0;
  std::unique_ptr<Quillon> quillon_;
  std::unique_ptr<FsFilter> filter_;
};

TEST_F(FsFilterTest, RegistersComponent8AndUnregistersIt) {
  const ComponentDescriptor descriptor = {COMPONENT_FILE_SYSTEM_FILTER, 0, 0};
  const auto is_loaded = routine<decltype(Component_Mgmt_Is_Component_Loaded)>("Component_Mgmt_Is_Component_Loaded");
  const auto get_status = routine<decltype(Component_Mgmt_Get_Status)>("Component_Mgmt_Get_Status");
  // Component 8 must not be loaded before the filter announces it, so the later checks show the
  // filter's own effect.
  EXPECT_FALSE(is_loaded(COMPONENT_FILE_SYSTEM_FILTER));
  ASSERT_EQ(filter().register_component(), STATUS_SUCCESS);
  EXPECT_TRUE(filter().registered());
  EXPECT_TRUE(is_loaded(COMPONENT_FILE_SYSTEM_FILTER));
  ULONG status = 0;
  ASSERT_EQ(get_status(&descriptor, &status), STATUS_SUCCESS);
  // Registration leaves the component activated, not only loaded.
  EXPECT_EQ(status, static_cast<ULONG>(COMPONENT_ACTIVATED));
  filter().unregister_component();
  EXPECT_FALSE(filter().registered());
  EXPECT_FALSE(is_loaded(COMPONENT_FILE_SYSTEM_FILTER));
}

TEST_F(FsFilterTest, ALookupMissingAnExportNamesIt) {
  const peers::ExportLookup found = lookup();
  // Passes every name through except one, so by_name must fail on exactly that export and name it.
  auto without = [&found](const char* name) -> void* {
    return std::string(name) == "SMBClientOnAccess" ? nullptr : found(name);
  };
  try {
    peers::fsfilter::CorbelRoutines::by_name(without);
    // Reached only if by_name returned without throwing.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Corbel does not export SMBClientOnAccess");
  }
}

// The first session's access asks for the lock, which the client grants with BlockNonOwner; the
// other user's access is then blocked and audited, the owner's passes, and after the releases the
// context expires and the client is told.
TEST_F(FsFilterTest, TheFirstSessionGetsTheLockAndTheOtherUserIsBlocked) {
  logon(kAlice, u"alice");
  logon(kBob, u"bob");
  quillon().respond(KMTOUM_MSG_RESOLVE_ADDRESS, NameTable().add(u"fileserver", kServer).responder());
  SmbLockClient client(peers::quillon::SmbLockRoutines::by_name(lookup()));
  // The scripted client grants the first lock intention and asks for blocking of non-owners.
  client.then(LockDecision::lock().blocking());
  quillon().respond(KMTOUM_MSG_SMB_LOCK_INTENTION, client.responder());

  const auto alices = filter().acquire_server(u"fileserver");
  ASSERT_EQ(alices.status, STATUS_SUCCESS);
  EXPECT_FALSE(filter().handle_access(alices.context, kAlice, RequestMode::user).blocked);
  // Alice's first access is the only one that makes an intention; change_owner 0 is expected
  // because Alice is the first owner.
  ASSERT_EQ(client.intentions().size(), 1u);
  EXPECT_EQ(client.intentions()[0].server_ip, kServer);
  EXPECT_EQ(client.intentions()[0].change_owner, 0);

  const auto bobs = filter().acquire_server(u"fileserver");
  ASSERT_EQ(bobs.status, STATUS_SUCCESS);
  // A second acquisition of the same name yields the same shared context.
  EXPECT_EQ(bobs.context, alices.context);
  const auto blocked = filter().handle_access(bobs.context, kBob, RequestMode::user);
  EXPECT_EQ(blocked.status, STATUS_SUCCESS);
  EXPECT_TRUE(blocked.blocked);
  EXPECT_FALSE(filter().handle_access(alices.context, kAlice, RequestMode::user).blocked);
  // A kernel-mode access by the service session passes even while the lock blocks other users.
  EXPECT_FALSE(filter().handle_access(bobs.context, kService, RequestMode::kernel).blocked) << "system access";
  EXPECT_EQ(client.intentions().size(), 1u) << "Alice stays active: nobody asks again";
  // The audit message reaches Quillon only once the pending work has run.
  run_until_idle();
  EXPECT_EQ(messages_of(KMTOUM_MSG_AUDIT).size(), 1u);
  // Four accesses were handled: Alice, Bob (blocked), Alice again and the service session.
  EXPECT_EQ(filter().handled().size(), 4u);

  filter().release_server(alices.context);
  filter().release_server(bobs.context);
  // 303 seconds of simulated time pass after both releases, so that the unused context expires and
  // the client is sent the cleanup notice.
  advance(seconds(303));
  const auto notices = messages_of(KMTOUM_MSG_SMB_LOCK_CLEANUP);
  ASSERT_EQ(notices.size(), 1u);
  SMBClientLockCleanupNotice notice;
  // Copied out of the message bytes rather than cast, since those bytes need not be aligned for
  // the struct.
  std::memcpy(&notice, notices[0].bytes.data(), sizeof notice);
  EXPECT_EQ(notice.server_ip, kServer);
}

TEST_F(FsFilterTest, TheDecisionAndItsReportComeBackSeparately) {
  logon(kAlice, u"alice");
  logon(kBob, u"bob");
  quillon().respond(KMTOUM_MSG_RESOLVE_ADDRESS, NameTable().add(u"fileserver", kServer).responder());
  // Locks the server for Alice directly through the export, with no scripted client, so the test
  // reaches decide_access without handle_access.
  ASSERT_EQ(routine<decltype(SMBClientLockAccess)>("SMBClientLockAccess")(kServer, &kAlice, 0, 0, nullptr, 1, 0),
            STATUS_SUCCESS);
  const auto server = filter().acquire_server(u"fileserver");
  ASSERT_EQ(server.status, STATUS_SUCCESS);
  ASSERT_EQ(filter().owner_activity(server.context, kAlice), STATUS_SUCCESS);
  const auto decided = filter().decide_access(server.context, kBob, RequestMode::kernel);
  EXPECT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_TRUE(decided.block);
  ASSERT_NE(decided.report, nullptr);
  // The report names the lock's owner (session 1) and the blocked session (session 2).
  EXPECT_EQ(decided.report->owner.session, 1u);
  EXPECT_EQ(decided.report->accessing.session, 2u);
  filter().release_data(decided.report);
  // Without want_report the block is still decided but no report data is handed out, so nothing
  // has to be released.
  const auto unreported = filter().decide_access(server.context, kBob, RequestMode::user, false);
  EXPECT_TRUE(unreported.block);
  EXPECT_EQ(unreported.report, nullptr);
  filter().release_server(server.context);
  // decide_access does not record anything; only handle_access does.
  EXPECT_TRUE(filter().handled().empty());
}

TEST_F(FsFilterTest, AnUnknownNameGetsNoContext) {
  quillon().respond(KMTOUM_MSG_RESOLVE_ADDRESS, NameTable().responder());
  const auto server = filter().acquire_server(u"nowhere");
  // A name the name table lacks fails with STATUS_NOT_FOUND and hands out no context.
  EXPECT_EQ(server.status, STATUS_NOT_FOUND);
  EXPECT_EQ(server.context, nullptr);
  // Releasing the null context must be ignored.
  filter().release_server(server.context);
}

}  // namespace
