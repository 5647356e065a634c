// The content-base module: what every content base (IP lists, URL lists, block page, telemetry,
// IDS signature bases, packet signatures) does the same way, run for the base's descriptor. A
// content base is a reference-counted object built from SD87 blobs that the user-mode service
// writes next to the configuration and names by pointer values of Corbel's Parameters key. The
// module keeps the base now current, reloads it (one reload at a time) when a configuration load
// enables or disables it, and lets every snapshot keep a reference to the base current when it
// loaded. Each base brings its own loader and checks; this module owns the rest:
//
//   - the module steps EarlyInitialize_<base> (no base, the reload lock ready), LateCleanup_<base>
//     (the current base released), Initialize_<base> (a disabled reload unless a base is current)
//     and Cleanup_<base> (nothing: the base lives until the late clean-up);
//   - the reload: STATUS_INVALID_LEVEL above PASSIVE_LEVEL, success without a change in safe mode,
//     then each pointer value in turn, each over the base the one before made current; a failure
//     ("<base>_Reload failed: ...") leaves the current base whole and stops the values after it;
//   - the snapshot's piece: a reference to the base current when the snapshot loaded, and the
//     load-finished step that reloads the base with the snapshot's switches first.
//
// Kernel mode. Reloads at PASSIVE_LEVEL under the module's reload lock; the current pointer under
// its holder's spin lock, so a reference may be taken at up to DISPATCH_LEVEL.
#pragma once

#include "common/auto_init.h"
#include "common/current_obj.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "corbel/config.h"
#include "km/types.h"
#include "policy/config/config_store.h"

// A base read from more than one pointer value (the URL lists: black, then white) keeps a name per
// value; at most this many.
constexpr ULONG kContentBaseMaxValues = 2;

// What a content base's module keeps: the base now current (empty until a reload installs one)
// and the lock its reloads take.
struct ContentBaseModule {
  CurrentObj current;
  RecursiveWaitLock reload_lock;
};

// What differs between content bases: a plain constant record, one per base, defined next to the
// base's loader.
struct ContentBaseDescriptor {
  // The routine names as the module table and its log lines show them.
  const char* early_initialize_name;  // "EarlyInitialize_<base>"
  const char* late_cleanup_name;      // "LateCleanup_<base>"
  const char* initialize_name;        // "Initialize_<base>"
  const char* cleanup_name;           // "Cleanup_<base>"
  const char* reload_name;            // "<base>_Reload", in the line of a failed reload
  const char* part_name;              // the snapshot piece's name in the order list's "gvConfigParts"

  // The REG_SZ pointer values the base is read from, in load order, and where each value's name
  // (a UNICODE_STRING, empty while the value is not loaded) lies in the base object.
  ULONG value_count;
  PCWSTR pointer_names[kContentBaseMaxValues];
  ULONG name_offsets[kContentBaseMaxValues];
  // The pool of the blobs read: non-paged ("tArc") or paged ("tArp").
  BOOLEAN non_paged_blob;
  // A disabled reload without a base installs an empty one (else there stays none).
  BOOLEAN empty_base_when_none;

  // The base object's class: a fixed-size, zeroed object.
  const ObjClass* base_class;
  // The pool tag of the snapshot's piece; 0 when snapshots keep no reference (hand_over then gets
  // the current base for the time of the call).
  ULONG piece_tag;
  ContentBaseModule* module;

  // Fills a new base from the value's blob (only called with one). The blob is released after the
  // load: a loader that keeps pointers into it takes a reference. A failure refuses the blob.
  NTSTATUS (*load)(PVOID base, ULONG value, PVOID blob, ULONG64 blob_size);
  // What a new base takes over from the current one when one value loads (the other values'
  // content); null when nothing.
  NTSTATUS (*carry_over)(const VOID* current, PVOID base, ULONG value);
  // The switches of a snapshot's IDSConfig: whether each value is enabled.
  VOID (*enabled)(const AuthModCfg* cfg, BOOLEAN* enabled);
  // After the reload of a load-finished step, what the snapshot takes from the base (null when
  // nothing); its failure fails the load.
  NTSTATUS (*hand_over)(AuthModCfg* cfg, PVOID base);
};

// ---- The shared implementation, run for a descriptor

// Reloads the base, `enabled` holding one switch per pointer value. Enabled: the blob the pointer
// names, unless it still names the current base's value. Disabled: a loaded value gives way to an
// empty one. A refused blob (the loader's status), a failed read or a failed allocation leaves the
// current base whole and is logged.
NTSTATUS ContentBase_Reload(const ContentBaseDescriptor* base, const BOOLEAN* enabled);
// The current base with a new reference (obj_release it), or null while there is none.
PVOID ContentBase_GetCurrent(const ContentBaseDescriptor* base);
// The base a snapshot's piece holds, or null.
PVOID ContentBase_OfConfig(const AuthModCfg* cfg, const ConfigPartHooks* part);

VOID ContentBase_EarlyInitialize(const ContentBaseDescriptor* base);
VOID ContentBase_LateCleanup(const ContentBaseDescriptor* base);
NTSTATUS ContentBase_Initialize(const ContentBaseDescriptor* base);
NTSTATUS ContentBase_CreatePiece(const ContentBaseDescriptor* base, PVOID* piece);
VOID ContentBase_DestroyPiece(const ContentBaseDescriptor* base, PVOID piece);
// A failed reload keeps the current base (the reload logs it) and never fails the load.
NTSTATUS ContentBase_LoadFinished(const ContentBaseDescriptor* base, AuthModCfg* cfg, PVOID piece);

// ---- The routines the module table and the snapshot store call

// They take no context, so each descriptor gets its own instances, which only pass it on.
template <const ContentBaseDescriptor& kBase>
struct ContentBaseEntries {
  static NTSTATUS EarlyInitialize() {
    ContentBase_EarlyInitialize(&kBase);
    return STATUS_SUCCESS;
  }
  static VOID LateCleanup() { ContentBase_LateCleanup(&kBase); }
  static NTSTATUS Initialize() { return ContentBase_Initialize(&kBase); }
  static VOID Cleanup() {}
  static NTSTATUS CreatePiece(AuthModCfg*, PVOID* piece) { return ContentBase_CreatePiece(&kBase, piece); }
  static VOID DestroyPiece(AuthModCfg*, PVOID piece) { ContentBase_DestroyPiece(&kBase, piece); }
  static NTSTATUS LoadFinished(AuthModCfg* cfg, PVOID piece) { return ContentBase_LoadFinished(&kBase, cfg, piece); }

  // The snapshot's piece: no record types, the reference piece when the base has one, and the
  // load-finished step.
  static constexpr ConfigPartHooks kPart = {0,
                                            kBase.piece_tag != 0 ? CreatePiece : nullptr,
                                            kBase.piece_tag != 0 ? DestroyPiece : nullptr,
                                            nullptr,
                                            LoadFinished,
                                            nullptr,
                                            nullptr};
};

// Registers a base's two module steps and its snapshot piece (`part`, a ConfigPartHooks defined as
// ContentBaseEntries<descriptor>::kPart).
#define GVI_CONTENT_BASE(descriptor, part)                                                                 \
  GVI_MODULE((descriptor).early_initialize_name, nullptr, ContentBaseEntries<descriptor>::EarlyInitialize, \
             (descriptor).late_cleanup_name, ContentBaseEntries<descriptor>::LateCleanup);                 \
  GVI_MODULE((descriptor).initialize_name, nullptr, ContentBaseEntries<descriptor>::Initialize,            \
             (descriptor).cleanup_name, ContentBaseEntries<descriptor>::Cleanup);                          \
  GVI_CONFIG_PART((descriptor).part_name, part)
