// The IDS signature bases (module IDSSigBases): the content base that the user-mode service writes
// next to the configuration, under the pointer value "USN-IDSSIG" of Corbel's Parameters key. Its
// blob is an SD87 container of one base information record (type 96) and any number of bases
// (type 97), each a set of IDS signatures with, per direction kind, a fast-match automaton over
// them. The module keeps the loaded blob current as one reference-counted object; every snapshot
// of the configuration takes a reference to it and receives its signatures and automata, from
// which the snapshot's signature table is built.
//
// Kernel mode. Reloads at PASSIVE_LEVEL, one at a time; the current pointer is read and swapped
// under a spin lock; a loaded object is never changed again, so readers share it by reference at
// up to DISPATCH_LEVEL (everything in it is non-paged).
#pragma once

#include "corbel/config.h"
#include "corbel/ids_signatures.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "policy/config/content_base.h"
#include "sd87/record_layout.h"

// One base (a type-97 record): a reference-counted object (pool tag "tIba").
struct IDSSigBase {
  IDSSignature** signatures;  // each referenced, none null; "tban"; null when there are none
  ULONG64 signature_count;
  // The fast-match object of each direction kind, referenced, or null; slots may share one object.
  PVOID automata[kIDSBaseSlots];
};

// The loaded blob: a reference-counted object (pool tag "tIbz").
struct IDSSigBases {
  ULONG64 count;
  IDSSigBase** bases;  // each referenced, in record order; "tban"
  // The registry value the blob was read from; empty for the object a disabled reload installs.
  UNICODE_STRING name;
};

// Loads the base anew (enabled) or replaces a loaded one with an empty object (disabled).
// `context` is not read. STATUS_INVALID_LEVEL above PASSIVE_LEVEL. Success without a change in
// safe mode, when the pointer value still names the current blob, or when a disabled reload finds
// no base or an empty one. A refused blob (STATUS_UNSUCCESSFUL; the allocator's status when a
// signature copy or a base could not be allocated) or a failed read leaves the current base.
NTSTATUS IDSSigBases_Reload(PVOID context, BOOLEAN enabled);

// Gives the snapshot every base's signatures and automata, base after base: the snapshot's list
// holds the signatures of all bases, and each direction kind's automaton is the one of the last
// base that has one. The first failure of Config_SigIDS_AddEx is logged and returned.
NTSTATUS IDSSigBases_AddSignaturesToConfig(IDSSigBases* bases, AuthModCfg* cfg);

// The current object with a new reference (released with obj_release), or null when no base has
// been loaded. Any IRQL up to DISPATCH_LEVEL.
IDSSigBases* IDSSigBases_GetCurrent();

// The snapshot's piece: its load-finished step reloads the base with the enable flag of the
// snapshot's IDSConfig (bytes 129 and 176, bit 0 of each), takes a reference to the current object
// and adds its content to the snapshot's IDS signatures; the piece's release drops the reference.
extern const ConfigPartHooks kIDSSigBasesPart;

// The object a snapshot took, or null.
IDSSigBases* IDSSigBases_OfConfig(const AuthModCfg* cfg);

// The base's descriptor: its module steps, reload and piece are the content-base module's.
extern const ContentBaseDescriptor kIDSSigBasesBase;
