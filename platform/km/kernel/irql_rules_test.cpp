// The token, subject-context, impersonation, process, logon-session, system-information, device,
// APC, OEM-conversion and random-number routines stop the process when called above the IRQL they
// allow, as the other PASSIVE_LEVEL routines of the stand-in do.

#include <gtest/gtest.h>

#include <string>

#include "km/apc.h"
#include "km/driver.h"
#include "km/irql.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/security.h"
#include "km/system.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

// A termination routine that does nothing and returns 0, so that registration has a real routine
// address.
NTSTATUS ignore_logon_session(PLUID) { return 0; }

// One case of the death test: the thread is raised to `irql`, then `call` runs, and the process
// must stop with "<routine> above <limit>" in its stderr.
struct Rule {
  const char* routine;
  KIRQL irql;         // the lowest IRQL that stops
  const char* limit;  // the level named in the stop
  // Calls the routine with minimal arguments. The test passes only if the IRQL stop comes before
  // any of them is used.
  void (*call)();
};

// Each routine is tested at the level just above its limit: APC_LEVEL for PASSIVE_LEVEL routines,
// DISPATCH_LEVEL for APC_LEVEL routines, and CMCI_LEVEL for KeInsertQueueApc.
const Rule kRules[] = {
    {"SeCaptureSubjectContext", APC_LEVEL, "PASSIVE_LEVEL",
     [] {
       SECURITY_SUBJECT_CONTEXT context;
       SeCaptureSubjectContext(&context);
     }},
    {"PsReferencePrimaryToken", APC_LEVEL, "PASSIVE_LEVEL", [] { PsReferencePrimaryToken(PsGetCurrentProcess()); }},
    {"PsReferenceImpersonationToken", APC_LEVEL, "PASSIVE_LEVEL",
     [] { PsReferenceImpersonationToken(PsGetCurrentThread(), nullptr, nullptr, nullptr); }},
    {"PsImpersonateClient", APC_LEVEL, "PASSIVE_LEVEL",
     [] { PsImpersonateClient(PsGetCurrentThread(), nullptr, FALSE, FALSE, SecurityAnonymous); }},
    {"PsRevertToSelf", APC_LEVEL, "PASSIVE_LEVEL", [] { PsRevertToSelf(); }},
    {"SeRegisterLogonSessionTerminatedRoutine", APC_LEVEL, "PASSIVE_LEVEL",
     [] { SeRegisterLogonSessionTerminatedRoutine(&ignore_logon_session); }},
    {"SeMarkLogonSessionForTerminationNotification", APC_LEVEL, "PASSIVE_LEVEL",
     [] {
       LUID system = SYSTEM_LUID;
       SeMarkLogonSessionForTerminationNotification(&system);
     }},
    {"ZwOpenProcess", APC_LEVEL, "PASSIVE_LEVEL",
     [] {
       HANDLE handle;
       CLIENT_ID client_id{reinterpret_cast<HANDLE>(4), nullptr};
       OBJECT_ATTRIBUTES attributes;
       InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
       ZwOpenProcess(&handle, PROCESS_QUERY_INFORMATION, &attributes, &client_id);
     }},
    {"ZwQueryInformationProcess", APC_LEVEL, "PASSIVE_LEVEL",
     [] {
       PROCESS_BASIC_INFORMATION information;
       ZwQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, &information, sizeof information,
                                 nullptr);
     }},
    {"ZwQuerySystemInformation", APC_LEVEL, "PASSIVE_LEVEL",
     [] { ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, nullptr); }},
    {"IoCreateDevice", APC_LEVEL, "PASSIVE_LEVEL",
     [] {
       PDEVICE_OBJECT device;
       // The null driver object and name go unused when the IRQL check stops the call first.
       IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_NETWORK, 0, FALSE, &device);
     }},
    {"IoDeleteDevice", APC_LEVEL, "PASSIVE_LEVEL", [] { IoDeleteDevice(nullptr); }},
    {"KeInsertQueueApc", CMCI_LEVEL, "DISPATCH_LEVEL",
     [] {
       // Length and maximum are byte counts: 16 UTF-16 units of "KeInsertQueueApc" make 32 bytes.
       UNICODE_STRING name{32, 32, const_cast<PWCH>(u"KeInsertQueueApc")};
       // Fetched through MmGetSystemRoutineAddress by name and cast to the routine's signature
       // before it is called.
       auto insert = reinterpret_cast<BOOLEAN (*)(PKAPC, PVOID, PVOID, KPRIORITY)>(MmGetSystemRoutineAddress(&name));
       KAPC apc{};
       insert(&apc, nullptr, nullptr, 0);
     }},
    {"PsLookupProcessByProcessId", DISPATCH_LEVEL, "APC_LEVEL",
     [] {
       PEPROCESS process;
       PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(4), &process);
     }},
    {"RtlOemToUnicodeN", DISPATCH_LEVEL, "APC_LEVEL",
     [] {
       WCHAR unit;
       RtlOemToUnicodeN(&unit, sizeof unit, nullptr, "a", 1);
     }},
    {"RtlxOemStringToUnicodeSize", DISPATCH_LEVEL, "APC_LEVEL",
     [] {
       OEM_STRING text{1, 1, const_cast<PCHAR>("a")};
       RtlxOemStringToUnicodeSize(&text);
     }},
    {"RtlRandom", DISPATCH_LEVEL, "APC_LEVEL",
     [] {
       ULONG seed = 1;
       RtlRandom(&seed);
     }},
};

// Each instance gets a fresh kernel from the KernelTest fixture, with one Rule as its parameter.
class IrqlRuleDeathTest : public testing_support::KernelTest, public ::testing::WithParamInterface<Rule> {};

TEST_P(IrqlRuleDeathTest, StopsAboveItsLevel) {
  // The threadsafe style re-runs the test binary in the child up to this test, rather than forking
  // a process that already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Rule& rule = GetParam();
  // The raise happens inside the death statement, so only the child changes IRQL. The second
  // argument is matched as a regular expression against what bugcheck writes to stderr.
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(rule.irql, &old_irql);
        rule.call();
      },
      std::string(rule.routine) + " above " + rule.limit);
}

// Each instance is named after its routine, so every routine name in kRules must be unique and
// usable as a test name.
INSTANTIATE_TEST_SUITE_P(Irql, IrqlRuleDeathTest, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rule>& param) { return std::string(param.param.routine); });

}  // namespace
