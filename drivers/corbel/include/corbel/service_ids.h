// The service-ID dictionary: every part of the system that asks for a decision ("TDI&WFP" for
// connections, "NDIS_Auth" for packet authentication, "SMBFolders" for shares...) is named by a
// wide-string service name, and the dictionary gives each name once a small number and a stable
// entry, so that rules are grouped per service by number and callers hold the entry instead of
// the string. Thirteen names are built in with fixed numbers ("*" is 0); every other name takes
// the next number, from 14 on, the first time it is registered.
//
// Kernel mode, up to DISPATCH_LEVEL: registrations and lookups run under the dictionary list's
// spin lock. An entry never changes once handed out, so callers read it without a lock.
#pragma once

#include "common/export.h"
#include "km/types.h"

// The dictionary item that holds an entry (a reference-counted object of the common library's
// dictionary, owned by the dictionary list).
struct DicEntry;

// Valid from registration until Corbel unloads.
struct ServiceIdEntry {
  ULONG id;
  UNICODE_STRING name;  // Length = characters x 2, MaximumLength = Length + 2, the item's zero-terminated copy
  DicEntry* item;       // the dictionary item that holds this entry; null until the entry is filled
};
static_assert(sizeof(ServiceIdEntry) == 32);

// The built-in ids; names registered later take kServiceIdFirstRegistered and up.
enum ServiceId : ULONG {
  SERVICE_ID_ANY = 0,  // "*"
  SERVICE_ID_NDIS_ETH = 1,
  SERVICE_ID_NDIS_SYS = 2,
  SERVICE_ID_NDIS_NORM = 3,
  SERVICE_ID_NDIS_AUTH = 4,
  SERVICE_ID_NDIS_IPS = 5,
  SERVICE_ID_NDIS_TRANS = 6,
  SERVICE_ID_PIPES = 7,
  SERVICE_ID_SMB_FOLDERS = 8,
  SERVICE_ID_TDI_WFP = 9,
  SERVICE_ID_ISAKMP = 10,
  SERVICE_ID_CONFIG_GP = 11,
  SERVICE_ID_KDC_CFGSRV_UP_CHECKER = 12,
  SERVICE_ID_SMB_CLIENT = 13,
};
constexpr ULONG kServiceIdFirstRegistered = 14;

extern "C" {

// The entry of a zero-terminated name, made when the name is new; names are case-sensitive.
// STATUS_UNSUCCESSFUL (the out pointer then null) when the item cannot be found or made, for a null
// name or out pointer, and for a name whose length a UNICODE_STRING cannot carry (32767 characters
// or more).
DRIVER_EXPORT NTSTATUS Config_RegisterDicServiceID(PCWSTR name, ServiceIdEntry** entry);

// The entry of a registered name, or null when the name was never registered. Registers nothing.
DRIVER_EXPORT ServiceIdEntry* Config_LookupDicServiceID(PCWSTR name);

}  // extern "C"
