// Which tokens a thread acts with: the primary token of its process, and a client's token while it
// impersonates; what a subject context captures of them; and that an impersonation ends with its
// thread.

#include <atomic>
#include <string>
#include <thread>

#include "km/control/kernel.h"
#include "km/control/process.h"
#include "km/control/security.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/process.h"
#include "km/security.h"
#include "km/status.h"
#include "km/thread.h"
#include "processes/thread_test_support.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"

namespace {

using testing_support::ObjectHolder;
using testing_support::TestProcess;

// Every token this file builds carries this one logon ID.
constexpr LUID kLogonId = {0x7a31, 0};

// The session ID is written into `session` itself, not into an allocation, so nothing is freed.
// The all-ones start shows when the call wrote nothing.
ULONG session_of(PACCESS_TOKEN token) {
  ULONG session = 0xFFFFFFFF;
  EXPECT_EQ(SeQueryInformationToken(token, TokenSessionId, reinterpret_cast<PVOID*>(&session)), STATUS_SUCCESS);
  return session;
}

// SourceName is a fixed 8-character field without a terminator, so all of it is kept, trailing
// spaces included. "?" marks a failed query and never equals a real source.
std::string source_of(PACCESS_TOKEN token) {
  PVOID information = nullptr;
  if (SeQueryInformationToken(token, TokenSource, &information) != STATUS_SUCCESS) return "?";
  std::string name(static_cast<TOKEN_SOURCE*>(information)->SourceName, TOKEN_SOURCE_LENGTH);
  ExFreePool(information);
  return name;
}

using SubjectContextTest = testing_support::KernelTest;

TEST_F(SubjectContextTest, TheHostThreadActsWithTheHostProcesssSystemToken) {
  SECURITY_SUBJECT_CONTEXT context;
  SeCaptureSubjectContext(&context);
  EXPECT_EQ(context.ClientToken, nullptr);
  ASSERT_NE(context.PrimaryToken, nullptr);
  EXPECT_EQ(context.ProcessAuditId, PsGetCurrentProcess());
  // PsReferencePrimaryToken adds a reference of its own, which has to be returned with
  // PsDereferencePrimaryToken.
  PACCESS_TOKEN primary = PsReferencePrimaryToken(PsGetCurrentProcess());
  EXPECT_EQ(context.PrimaryToken, primary);
  PsDereferencePrimaryToken(primary);
  // The token is read only between lock and unlock. Without a client token,
  // SeQuerySubjectContextToken gives the primary token, here session 0 with source *SYSTEM*.
  SeLockSubjectContext(&context);
  EXPECT_EQ(SeQuerySubjectContextToken(&context), context.PrimaryToken);
  EXPECT_EQ(session_of(SeQuerySubjectContextToken(&context)), 0u);
  EXPECT_EQ(source_of(SeQuerySubjectContextToken(&context)), "*SYSTEM*");
  SeUnlockSubjectContext(&context);
  // Releasing gives the captured references back and clears the pointers, so the context cannot be
  // released twice.
  SeReleaseSubjectContext(&context);
  EXPECT_EQ(context.PrimaryToken, nullptr);
}

struct Impersonation {
  // name becomes the test-name suffix; level matters only when impersonate is true.
  const char* name;
  bool impersonate;
  SECURITY_IMPERSONATION_LEVEL level;
};

class SubjectContextImpersonationTest : public SubjectContextTest,
                                        public ::testing::WithParamInterface<Impersonation> {};

// The client token and level while the thread impersonates, and what acts for the subject.
TEST_P(SubjectContextImpersonationTest, CaptureTakesTheClientTokenWhileImpersonating) {
  const Impersonation& c = GetParam();
  // The token's session is 2, so the session read back tells the client token apart from the
  // host's session 0.
  ObjectHolder client = testing_support::make_token(testing_support::interactive_token_spec(kLogonId, 2));
  if (c.impersonate) {
    // The flags are copy-on-open TRUE and effective-only FALSE, the values read back in
    // ReferenceImpersonationTokenSaysHow.
    ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), client.get(), TRUE, FALSE, c.level), STATUS_SUCCESS);
  }
  SECURITY_SUBJECT_CONTEXT context;
  SeCaptureSubjectContext(&context);
  EXPECT_EQ(context.ClientToken, c.impersonate ? client.get() : nullptr);
  // When the thread does not impersonate, the captured level is SecurityAnonymous.
  EXPECT_EQ(context.ImpersonationLevel, c.impersonate ? c.level : SecurityAnonymous);
  EXPECT_NE(context.PrimaryToken, nullptr);
  EXPECT_EQ(session_of(SeQuerySubjectContextToken(&context)), c.impersonate ? 2u : 0u);
  SeReleaseSubjectContext(&context);

  // Reverting is harmless when the thread was not impersonating, so every parameter can run it.
  PsRevertToSelf();
  SeCaptureSubjectContext(&context);
  EXPECT_EQ(context.ClientToken, nullptr) << "reverted";
  SeReleaseSubjectContext(&context);
}

INSTANTIATE_TEST_SUITE_P(SubjectContext, SubjectContextImpersonationTest,
                         ::testing::Values(Impersonation{"NotImpersonating", false, SecurityAnonymous},
                                           Impersonation{"Identification", true, SecurityIdentification},
                                           Impersonation{"Impersonation", true, SecurityImpersonation},
                                           Impersonation{"Delegation", true, SecurityDelegation}),
                         [](const ::testing::TestParamInfo<Impersonation>& param) { return param.param.name; });

TEST_F(SubjectContextTest, ReferenceImpersonationTokenSaysHow) {
  // 7 is neither TRUE nor FALSE, so a write to these outputs would show.
  BOOLEAN copy_on_open = 7;
  BOOLEAN effective_only = 7;
  SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
  EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), &copy_on_open, &effective_only, &level), nullptr);
  EXPECT_EQ(copy_on_open, 7) << "untouched when the thread does not impersonate";
  EXPECT_EQ(level, SecurityDelegation);

  ObjectHolder client = testing_support::make_token(testing_support::interactive_token_spec(kLogonId));
  ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), client.get(), TRUE, FALSE, SecurityIdentification),
            STATUS_SUCCESS);
  PACCESS_TOKEN token = PsReferenceImpersonationToken(PsGetCurrentThread(), &copy_on_open, &effective_only, &level);
  EXPECT_EQ(token, client.get());
  EXPECT_EQ(copy_on_open, TRUE);
  EXPECT_EQ(effective_only, FALSE);
  EXPECT_EQ(level, SecurityIdentification);
  PsDereferenceImpersonationToken(token);
  // A null token is accepted, so callers can pass the result without checking it.
  PsDereferenceImpersonationToken(nullptr);

  // A NULL token ends the impersonation, as PsRevertToSelf does.
  ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), nullptr, FALSE, FALSE, SecurityAnonymous), STATUS_SUCCESS);
  // The three outputs may be null when only the token is wanted.
  EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr), nullptr);
}

// Impersonating another client drops the first token: the fixture finds no token left.
TEST_F(SubjectContextTest, ASecondImpersonationReplacesTheFirst) {
  ObjectHolder first = testing_support::make_token(testing_support::interactive_token_spec(kLogonId, 1));
  ObjectHolder second = testing_support::make_token(testing_support::network_token_spec(kLogonId));
  ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), first.get(), FALSE, FALSE, SecurityImpersonation),
            STATUS_SUCCESS);
  // The second call brings effective-only TRUE and a network token, replacing the first along with
  // its flags.
  ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), second.get(), FALSE, TRUE, SecurityImpersonation),
            STATUS_SUCCESS);
  PACCESS_TOKEN token = PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr);
  EXPECT_EQ(token, second.get());
  // The network spec's source name has a trailing space to fill the eight characters.
  EXPECT_EQ(source_of(token), "NtLmSsp ");
  PsDereferenceImpersonationToken(token);
  PsRevertToSelf();
  // A second revert finds no impersonation and changes nothing.
  PsRevertToSelf();  // not impersonating: nothing to do
}

TEST_F(SubjectContextTest, ImpersonateRefusesWhatIsNotAToken) {
  TestProcess process(km::control::ProcessSpec{});
  ObjectHolder token(km::control::create_token("S-1-5-18"));
  // A process object is refused as a token, and a null thread as a parameter. Neither call starts
  // an impersonation, which the last check confirms.
  EXPECT_EQ(PsImpersonateClient(PsGetCurrentThread(), process.get(), FALSE, FALSE, SecurityImpersonation),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(PsImpersonateClient(nullptr, token.get(), FALSE, FALSE, SecurityImpersonation), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr), nullptr);
}

// A thread left impersonating at the kernel's stop is reported, and no longer impersonates after.
TEST_F(SubjectContextTest, StopReportsTheCallingThreadStillImpersonating) {
  ObjectHolder client = testing_support::make_token(testing_support::interactive_token_spec(kLogonId));
  ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), client.get(), FALSE, FALSE, SecurityImpersonation),
            STATUS_SUCCESS);
  // After this the thread's impersonation holds the only reference to the token, so stopping the
  // kernel must release it.
  client.reset();  // the thread holds the last reference
  const std::vector<std::string> problems = km::control::stop_kernel();
  // The kernel is started again before the assertions, so the fixture's teardown finds it running
  // even if one of them fails.
  km::control::start_kernel(kernel_config());
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "the calling thread still impersonates a client");
  EXPECT_EQ(PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr), nullptr);
}

// --- Threads of other processes and system threads ----------------------------------------------

using SubjectContextThreadTest = testing_support::KernelTest;

TEST_F(SubjectContextThreadTest, AProcessThreadActsWithItsProcesssToken) {
  ObjectHolder user = testing_support::make_token(testing_support::interactive_token_spec(kLogonId, 1));
  km::control::ProcessSpec spec;
  spec.session_id = 1;
  // The process takes the user token as its primary token, with its session set to match the
  // token's session 1.
  spec.token = user.get();
  TestProcess process(spec);
  ASSERT_NE(process.get(), nullptr);
  PACCESS_TOKEN captured = nullptr;
  PVOID audit_id = nullptr;
  // The lambda runs on a thread of that process; the result says whether the run took place.
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    SECURITY_SUBJECT_CONTEXT context;
    SeCaptureSubjectContext(&context);
    captured = context.PrimaryToken;
    audit_id = context.ProcessAuditId;
    EXPECT_EQ(context.ClientToken, nullptr);
    SeReleaseSubjectContext(&context);
  }));
  EXPECT_EQ(captured, user.get());
  EXPECT_EQ(audit_id, process.get());
}

// An impersonation a process thread starts lasts while the thread does (across runs) and ends
// with the process: the token is released, which the fixture's leak check sees.
TEST_F(SubjectContextThreadTest, AProcessThreadsImpersonationEndsWithTheProcess) {
  TestProcess process(km::control::ProcessSpec{});
  ObjectHolder client = testing_support::make_token(testing_support::interactive_token_spec(kLogonId));
  PACCESS_TOKEN client_token = client.get();
  // The token is captured by value, so the lambda does not depend on `client` being alive.
  ASSERT_TRUE(km::control::run_in_process(process.get(), [client_token] {
    EXPECT_EQ(PsImpersonateClient(PsGetCurrentThread(), client_token, FALSE, FALSE, SecurityImpersonation),
              STATUS_SUCCESS);
  }));
  // From here on only the process thread's impersonation keeps the token alive; the second run
  // still sees it, so the impersonation survived between runs.
  client.reset();
  PACCESS_TOKEN seen = nullptr;
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&seen] {
    SECURITY_SUBJECT_CONTEXT context;
    SeCaptureSubjectContext(&context);
    seen = context.ClientToken;
    SeReleaseSubjectContext(&context);
  }));
  EXPECT_EQ(seen, client_token);
  // Ending the process must drop the impersonation's reference, or the fixture reports the token
  // as leaked.
  km::control::end_process(process.get(), STATUS_SUCCESS);
}

// The status is ignored and the thread returns right away, so its impersonation is still in place
// when the thread ends, and the thread's end has to release it.
void impersonate_and_end(PVOID token) {
  PsImpersonateClient(PsGetCurrentThread(), token, FALSE, FALSE, SecurityImpersonation);
}

TEST_F(SubjectContextThreadTest, ASystemThreadsImpersonationEndsWithTheThread) {
  ObjectHolder client = testing_support::make_token(testing_support::interactive_token_spec(kLogonId));
  HANDLE thread = nullptr;
  ASSERT_EQ(
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, impersonate_and_end, client.get()),
      STATUS_SUCCESS);
  // The join waits for the thread to end, so the token's release is done before the fixture checks
  // for leaks.
  km::testing_support::join_system_thread(thread);
}

// One thread impersonates and reverts over and over while another asks what it impersonates: the
// answer is always whole (a token with a reference, or none) and no reference is lost.
TEST_F(SubjectContextThreadTest, AnotherThreadReadsAnImpersonationWhileItChanges) {
  ObjectHolder client = testing_support::make_token(testing_support::interactive_token_spec(kLogonId));
  PETHREAD impersonator = nullptr;
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  std::thread changing([&] {
    impersonator = PsGetCurrentThread();
    // The extra reference keeps `impersonator` valid for the reader after the std::thread has
    // ended; it is dropped after the join.
    ObReferenceObject(impersonator);  // the reader's, kept past this thread's end
    ready.store(true);
    // Each round takes a reference when it impersonates and gives it back when it reverts, so 500
    // rounds leave the count where it started.
    for (int round = 0; round < 500; ++round) {
      PsImpersonateClient(PsGetCurrentThread(), client.get(), FALSE, FALSE, SecurityImpersonation);
      PsRevertToSelf();
    }
    done.store(true);
  });
  while (!ready.load()) std::this_thread::yield();
  int wrong = 0;
  while (!done.load()) {
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    PACCESS_TOKEN token = PsReferenceImpersonationToken(impersonator, nullptr, nullptr, &level);
    // Any answer is wrong unless it is either no token or the client at SecurityImpersonation, so
    // a torn read would be counted.
    if (token != nullptr && (token != client.get() || level != SecurityImpersonation)) ++wrong;
    // The token may be null when the reader caught a reverted moment, and dereferencing null does
    // nothing.
    PsDereferenceImpersonationToken(token);
  }
  changing.join();
  ObDereferenceObject(impersonator);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
