// Access checks: whether a piece of traffic is allowed by the access rules of the active
// configuration. The caller names a service, a direction code, the object and the addresses, the
// subject (an access token's record, or none for an anonymous peer) and a callbacks block through
// which the check fetches the costly facts (the payload window, the accessors of filter
// expressions and their context, the process ID) only when a rule needs them, each at most once per
// check. The first rule of the service's group that matches decides; with none the traffic is
// allowed.
//
// A check that hands out the matched rule's record or its RuleActions block also hands out a
// release closure that keeps the configuration snapshot alive: the pointers stay valid across
// refreshes until the caller runs the closure.
//
// Kernel mode, any thread, up to DISPATCH_LEVEL. The callbacks block belongs to one check and is
// filled on the checking thread.
#pragma once

#include "common/export.h"
#include "corbel/access_tokens.h"
#include "corbel/config.h"
#include "corbel/lang_value.h"
#include "corbel/net_addr.h"
#include "corbel/service_ids.h"
#include "km/types.h"

// ---- The accessors of filter expressions

// The value of a variable: `identifier` is the node's constant (null when it has none). A new value on
// success.
using LangVariableAccessor = NTSTATUS (*)(PVOID context, const LangValue* identifier, LangValue** out);
// The value of a function applied to the arguments (the present children, in slot order).
using LangFunctionAccessor = NTSTATUS (*)(PVOID context, const LangValue* identifier, LangValue* const* arguments,
                                          ULONG64 argument_count, LangValue** out);

struct LangAccessorTable {
  LangVariableAccessor variable;  // [0]
  LangFunctionAccessor function;  // [1]
};

// ---- The callbacks block

struct AccessCheckCallbacks;

// Request codes of the preparation routine.
enum AccessCheckRequestCode : ULONG {
  AccessCheckFetchPayload = 0,   // fills the window pointer for the length already in the block
  AccessCheckFillAccessors = 1,  // fills the accessor table
  AccessCheckFillAccessorContext = 2,
  AccessCheckFillProcessId = 3,
};

// TRUE when the request was done; a successful call sets the matching ready flag (or the window pointer), so
// each fact is fetched once per check.
using AccessCheckPrepareRoutine = BOOLEAN (*)(ULONG code, AccessCheckCallbacks* callbacks);

struct AccessCheckCallbacks {
  AccessCheckPrepareRoutine prepare;  // may be null
  PVOID prepare_context;              // the caller's own
  ULONG payload_window_length;        // set to 0 when the window cannot be fetched
  const UCHAR* payload_window;        // null until fetched
  LangAccessorTable accessors;
  PVOID accessor_context;
  ULONG64 process_id;
  UCHAR payload_fetched;  // the routine's own; the check does not read it
  UCHAR accessors_ready;
  UCHAR accessor_context_ready;
  UCHAR process_ready;
};

// ---- The request

constexpr USHORT kEtherTypeIPv4 = 0x0800;
constexpr USHORT kEtherTypeIPv6 = 0x86DD;

struct AccessCheckRequest {
  const NetAddr* local;   // required
  const NetAddr* remote;  // required
  USHORT ether_type;
  UCHAR connection_id[16];  // the adapter connection of the traffic; all zero when not available
  UCHAR interface_id[16];   // that connection's interface key; all zero when not available
  ULONG peer_level;
  UCHAR use_peer_level;
  UCHAR reserved[7];  // zero
};

// What a check hands out with pointers into the snapshot: routine(argument) ends their use. An
// empty closure has no routine.
using CfgReleaseRoutine = VOID (*)(PVOID argument);
struct CfgReleaseClosure {
  CfgReleaseRoutine routine;
  PVOID argument;
};

// Runs the closure when it holds a routine and empties it; null is ignored.
inline VOID CfgReleaseClosure_Run(CfgReleaseClosure* closure) {
  if (closure == nullptr || closure->routine == nullptr) return;
  const CfgReleaseRoutine routine = closure->routine;
  closure->routine = nullptr;
  routine(closure->argument);
}

// The two bytes Config_AccessRule_Check hands out.
struct AccessCheckVerdict {
  UCHAR report;   // bit 0 of the matched rule's RuleActions flags
  UCHAR allowed;  // 1 allowed
};

// RuleActions: the rule identifier at 0 and the flag byte at 16, bit 0 report the decision.
constexpr ULONG kRuleActionsFlagsOffset = 16;
constexpr UCHAR kRuleActionsReport = 0x01;

extern "C" {

// Checks `request` against the access rules of `cfg` (null: the active snapshot) for `service`
// and the direction code (bit 0 set for inbound traffic; codes above 7 match no rule). `object`
// may be null. Outputs: *allowed always (1 when no rule matches); *result the matched rule's
// result word; *record the rule's record; *actions its RuleActions block (null when it has
// none); *closure what ends their use. Every output given is cleared first.
// STATUS_INVALID_PARAMETER, before any rule is read, for a record or RuleActions output without a
// closure output, no active snapshot, a null service, request, request address or allowed
// output. A rule whose facts cannot be had fails and the walk goes on.
DRIVER_EXPORT NTSTATUS Config_AccessRule_CheckEx2(AuthModCfg* cfg, const ServiceIdEntry* service,
                                                  PCUNICODE_STRING object, ULONG direction,
                                                  const AccessCheckRequest* request, const AccessTokenRecord* user,
                                                  AccessCheckCallbacks* callbacks, UCHAR* allowed, ULONG* result,
                                                  const UCHAR** record, const UCHAR** actions,
                                                  CfgReleaseClosure* closure);

// The same on the active snapshot, the service named by its zero-terminated name:
// STATUS_UNSUCCESSFUL for a name the service dictionary does not know.
DRIVER_EXPORT NTSTATUS Config_AccessRule_CheckEx(PCWSTR service_name, PCUNICODE_STRING object, ULONG direction,
                                                 const AccessCheckRequest* request, const AccessTokenRecord* user,
                                                 AccessCheckCallbacks* callbacks, UCHAR* allowed, ULONG* result,
                                                 const UCHAR** record, const UCHAR** actions,
                                                 CfgReleaseClosure* closure);

// The check of outside drivers: the subject is the access token `token_id` (0 or an unknown ID:
// anonymous), the EtherType follows the local address's family. `verdict` starts as {0, 1}.
// STATUS_UNSUCCESSFUL for an unknown service name; STATUS_INVALID_PARAMETER for a null verdict.
DRIVER_EXPORT NTSTATUS Config_AccessRule_Check(PCWSTR service_name, PCUNICODE_STRING object, ULONG direction,
                                               const NetAddr* local, const NetAddr* remote, ULONG64 token_id,
                                               AccessCheckCallbacks* callbacks, AccessCheckVerdict* verdict);

// 1 when the active snapshot has access rules for the service, 0 otherwise (an unknown name
// included).
DRIVER_EXPORT UCHAR Config_AccessRule_CheckThereAreRulesWithSuchSvcID(PCWSTR service_name);

}  // extern "C"
