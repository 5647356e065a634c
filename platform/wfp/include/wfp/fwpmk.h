// The filtering engine's management interface as kernel-mode callers see it: engine state and its
// notices, sessions, transactions, providers, sublayers, callout objects and filters. Every
// routine here runs at PASSIVE_LEVEL (FwpmBfeStateGet0 and FwpmFreeMemory0 at any IRQL up to
// DISPATCH_LEVEL) and answers an NTSTATUS: STATUS_FWP_* for the engine's own refusals,
// RPC_NT_SERVER_UNAVAILABLE while the engine's service is not running.
#pragma once

#include <cstddef>

#include "km/types.h"
#include "wfp/fwp_types.h"

// The engine's service state.
enum FWPM_SERVICE_STATE : UINT32 {
  FWPM_SERVICE_STOPPED = 0,
  FWPM_SERVICE_START_PENDING = 1,
  FWPM_SERVICE_STOP_PENDING = 2,
  FWPM_SERVICE_RUNNING = 3,
  FWPM_SERVICE_STATE_MAX = 4,
};

using FWPM_SERVICE_STATE_CHANGE_CALLBACK0 = void (*)(void* context, FWPM_SERVICE_STATE newState);

struct FWPM_DISPLAY_DATA0 {
  WCHAR* name;
  WCHAR* description;
};

// Sessions.
#define FWPM_SESSION_FLAG_DYNAMIC 0x00000001u
#define FWPM_SESSION_FLAG_RESERVED 0x10000000u

// The authentication services a kernel-mode caller may ask for.
#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  ULONG processId;
  SID* sid;
  WCHAR* username;
  INT kernelMode;
};
static_assert(sizeof(FWPM_SESSION0) == 72);

struct SEC_WINNT_AUTH_IDENTITY_W;

// Transactions.
#define FWPM_TXN_READ_ONLY 0x00000001u

// Providers.
#define FWPM_PROVIDER_FLAG_PERSISTENT 0x00000001u
#define FWPM_PROVIDER_FLAG_DISABLED 0x00000010u

struct FWPM_PROVIDER0 {
  GUID providerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  FWP_BYTE_BLOB providerData;
  WCHAR* serviceName;
};
static_assert(sizeof(FWPM_PROVIDER0) == 64);

// Sublayers.
#define FWPM_SUBLAYER_FLAG_PERSISTENT 0x00000001u

struct FWPM_SUBLAYER0 {
  GUID subLayerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  UINT16 weight;
};
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, weight) == 64);

// Callout objects.
#define FWPM_CALLOUT_FLAG_PERSISTENT 0x00010000u
#define FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT 0x00020000u
#define FWPM_CALLOUT_FLAG_REGISTERED 0x00040000u

struct FWPM_CALLOUT0 {
  GUID calloutKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID applicableLayer;
  UINT32 calloutId;
};
static_assert(sizeof(FWPM_CALLOUT0) == 88);

// Filters.
#define FWPM_FILTER_FLAG_NONE 0x00000000u
#define FWPM_FILTER_FLAG_PERSISTENT 0x00000001u
#define FWPM_FILTER_FLAG_BOOTTIME 0x00000002u
#define FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT 0x00000004u
#define FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT 0x00000008u
#define FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED 0x00000010u
#define FWPM_FILTER_FLAG_DISABLED 0x00000020u

// The weight ranges of FWP_UINT8 filter weights: 0 to 15, each 2^60 wide.
#define FWPM_WEIGHT_RANGE_MAX 15u

struct FWPM_FILTER_CONDITION0 {
  GUID fieldKey;
  FWP_MATCH_TYPE matchType;
  FWP_CONDITION_VALUE0 conditionValue;
};
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);

struct FWPM_ACTION0 {
  FWP_ACTION_TYPE type;
  union {
    GUID filterType;
    GUID calloutKey;
  };
};
static_assert(sizeof(FWPM_ACTION0) == 20);

struct FWPM_FILTER0 {
  GUID filterKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID layerKey;
  GUID subLayerKey;
  FWP_VALUE0 weight;
  UINT32 numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  FWPM_ACTION0 action;
  union {
    UINT64 rawContext;
    GUID providerContextKey;
  };
  GUID* reserved;
  UINT64 filterId;
  FWP_VALUE0 effectiveWeight;
};
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(offsetof(FWPM_FILTER0, weight) == 96);
static_assert(offsetof(FWPM_FILTER0, filterCondition) == 120);
static_assert(offsetof(FWPM_FILTER0, action) == 128);
static_assert(offsetof(FWPM_FILTER0, filterId) == 176);

extern "C" {

// Engine state and its notices. The callback runs at PASSIVE_LEVEL on a thread of the engine.
FWPM_SERVICE_STATE FwpmBfeStateGet0();
NTSTATUS FwpmBfeStateSubscribeChanges0(void* deviceObject, FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback, void* context,
                                       HANDLE* changeHandle);
NTSTATUS FwpmBfeStateUnsubscribeChanges0(HANDLE changeHandle);

// Sessions: a kernel-mode caller opens the local engine (serverName null).
NTSTATUS FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle);
NTSTATUS FwpmEngineClose0(HANDLE engineHandle);

NTSTATUS FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
NTSTATUS FwpmTransactionCommit0(HANDLE engineHandle);
NTSTATUS FwpmTransactionAbort0(HANDLE engineHandle);

NTSTATUS FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PVOID sd);
NTSTATUS FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key);

NTSTATUS FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PVOID sd);
NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key);
// The copy is one block from the engine's pool; FwpmFreeMemory0 frees it.
NTSTATUS FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer);

NTSTATUS FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PVOID sd, UINT32* id);
NTSTATUS FwpmCalloutDeleteById0(HANDLE engineHandle, UINT32 id);
NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key);

NTSTATUS FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PVOID sd, UINT64* id);
NTSTATUS FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id);
NTSTATUS FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key);

// Frees what the engine returned and clears the caller's pointer.
void FwpmFreeMemory0(void** p);

}  // extern "C"
